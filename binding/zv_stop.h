// How a long loop in a Python-free core learns that it must stop (Ctrl-C, a
// signal handler that raised, the interpreter shutting down).
//
// Plain C++; no Python here.  The glue (binding/zv_glue.h) makes the check:
// `zv::signal_stop()` with the interpreter lock held, `NoGil::stop()` with it
// released.  A core counts its work with `tick` and asks the check only once
// a budget of work is spent, so asking costs nothing measurable and the
// answer comes within a few milliseconds of work.  Once the check says stop,
// the core returns at once (its outputs are then incomplete) and the glue
// raises what stopped it.
#pragma once

#include <cstdint>

namespace zv {

class StopCheck {
public:
    using Fn = bool (*)(void* context);
    // A unit is about one arithmetic step of the loop; 2^22 of them take a
    // few milliseconds.
    static constexpr std::uint64_t kBudget = std::uint64_t{1} << 22;

    // Never stops.
    StopCheck() = default;
    StopCheck(Fn fn, void* context, std::uint64_t budget = kBudget)
        : fn_(fn), context_(context), budget_(budget), left_(budget) {}

    // Counts `units` of work; true when the loop must stop (and on every call
    // after that).
    bool tick(std::uint64_t units = 1) {
        // A core may go on ticking after a stop (a sum finishing its
        // recursion, a producer asked for one more buffer): each of those
        // calls must say stop too, or every budget refilled is more work done
        // after the user asked to stop.
        if (stopped_) return true;
        if (units < left_) {
            left_ -= units;
            return false;
        }
        left_ = budget_;
        return ask();
    }
    // Asks now, whatever the budget.
    bool ask() {
        if (!stopped_ && fn_ && fn_(context_)) stopped_ = true;
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    Fn fn_ = nullptr;
    void* context_ = nullptr;
    std::uint64_t budget_ = kBudget;
    std::uint64_t left_ = kBudget;
    bool stopped_ = false;
};

// For cores that take an optional check: a null pointer never stops.
inline bool tick(StopCheck* stop, std::uint64_t units = 1) { return stop && stop->tick(units); }

}  // namespace zv
