"""Halton designs and their arithmetic helpers."""
from fractions import Fraction

import numpy as np
import pytest

from hostile import NumpyWith
from isolated import crashed, run
from oracles import halton as oracle

MSG_NEG = "A negative count is provided which might lead to an infinite loop. Assign the count to a positive value."


def unit(nx):
    return np.array([[0.0, 1.0]] * nx)


@pytest.fixture
def h(S):
    return S.Halton(10, unit(2))


# --- designs -----------------------------------------------------------------

def test_worked_rows_both_paths(S):
    X = S.Halton(4, unit(2)).generate_samples()
    np.testing.assert_array_equal(X, [[0, 0], [1 / 2, 1 / 3], [1 / 4, 2 / 3], [3 / 4, 1 / 9]])
    Y = S.Halton(4, unit(2), is_ham=False).generate_samples()
    np.testing.assert_array_equal(Y, [[1 / 2, 1 / 3], [1 / 4, 2 / 3], [3 / 4, 1 / 9], [1 / 8, 4 / 9]])
    assert X.dtype == Y.dtype == np.float64


@pytest.mark.parametrize("n", [1, 2, 3, 8, 9, 27, 64, 100, 257, 1000, 3000])
@pytest.mark.parametrize("nx", [1, 2, 4, 5, 10, 31, 170])
def test_paths_agree(S, n, nx):
    vlim = np.array([[-1.0 * i, 3.0 + i] for i in range(nx)])
    vdc = S.Halton(n, vlim, is_ham=False).generate_samples()
    dig = S.Halton(n + 1, vlim).generate_samples()
    np.testing.assert_array_equal(vdc, dig[1:])


@pytest.mark.parametrize("n, nx, ham", [
    (1, 1, True), (50, 3, True), (130, 12, True), (40, 5, False), (200, 4, False), (30, 170, False),
    (25, 7, True), (0, 3, True), (0, 3, False),
])
def test_designs_match_the_written_arithmetic(S, n, nx, ham):
    rng = np.random.default_rng(nx)
    vlim = np.sort(rng.uniform(-5, 5, size=(nx, 2)), axis=1)
    vlim[::2] = vlim[::2, ::-1]  # [high, low] rows too
    np.testing.assert_array_equal(S.Halton(n, vlim, is_ham=ham).generate_samples(), oracle.generate_samples(n, vlim, ham))


@pytest.mark.parametrize("n, nx, ham", [(9000, 3, True), (9000, 3, False), (2500, 12, True), (2500, 12, False)])
def test_long_designs_match_the_written_arithmetic(S, n, nx, ham):
    # Long enough that the lowest digits of every base roll over many times
    # (4096 = 2^12, 2187 = 3^7, 3125 = 5^5 ...), the high digits with them.
    vlim = np.array([[-1.0 - i, 2.0 + 3 * i] for i in range(nx)])
    np.testing.assert_array_equal(S.Halton(n, vlim, is_ham=ham).generate_samples(), oracle.generate_samples(n, vlim, ham))


@pytest.mark.parametrize("ham", [True, False])
def test_very_long_designs_match_the_arithmetic_done_by_numpy(S, ham):
    # The same sums, lowest digit first, over whole columns at once; every
    # power of the base involved is below 2^53, so each term is the exact
    # quotient rounded, on both paths.
    n, primes = 300_000, oracle.prime_generator(12)
    k = np.arange(0 if ham else 1, n + (0 if ham else 1), dtype=np.int64)
    want = np.zeros((n, len(primes)))
    for j, b in enumerate(primes):
        t = 0
        while b ** t <= k[-1]:
            want[:, j] = want[:, j] + ((k // b ** t) % b) / float(b ** (t + 1))
            t += 1
    np.testing.assert_array_equal(S.Halton(n, unit(len(primes)), is_ham=ham).generate_samples(), want)


@pytest.mark.parametrize("ham", [True, False])
def test_reversed_rows_and_first_row(S, ham):
    vlim = np.array([[2.0, -1.0], [5.0, 7.0]])
    a = S.Halton(9, vlim, is_ham=ham).generate_samples()
    b = S.Halton(9, vlim[:, ::-1].copy(), is_ham=ham).generate_samples()
    np.testing.assert_array_equal(a, b)
    assert (a >= [-1.0, 5.0]).all() and (a < [2.0, 7.0]).all()
    if ham:
        np.testing.assert_array_equal(a[0], [-1.0, 5.0])
    else:
        assert (a > [-1.0, 5.0]).all()


def test_integer_limits_follow_numpy_arithmetic(S):
    vlim = np.array([[0, 10], [-3, 3]])
    X = S.Halton(5, vlim).generate_samples()
    np.testing.assert_array_equal(X, oracle.generate_samples(5, vlim, True))


@pytest.mark.parametrize("flag, vdc", [
    (True, False), ("x", False), ([0], False), (0, True), (None, True), ("", True), ([], True),
])
def test_flag_truth_selects_the_path(S, flag, vdc):
    h = S.Halton(3, unit(1), is_ham=flag)
    assert h.ishammersley is flag
    first = h.generate_samples()[0, 0]
    assert first == (0.5 if vdc else 0.0)


@pytest.mark.parametrize("name, helper, ham, expected", [
    ("prime_generator", lambda self, n: [3, 2][:n], True, [[0, 0], [1 / 3, 1 / 2], [2 / 3, 1 / 4]]),
    ("data_sequencing", lambda self, pb: np.full(self.n_s, 1 / pb), True, [[1 / 2, 1 / 3]] * 3),
    ("base_conv", lambda self, a, b: ["1"], True, [[1 / 2, 1 / 3]] * 3),
    ("pb_to_dec", lambda self, num, base: 0.25, True, [[0.25, 0.25]] * 3),
    ("primes_from_2_to", lambda self, n: np.array([2, 5, 7]), False, [[1 / 2, 1 / 5], [1 / 4, 2 / 5], [3 / 4, 3 / 5]]),
    ("van_der_corput", lambda self, n, base=2: [i / base for i in range(n)], False,
     [[1 / 2, 1 / 3], [1, 2 / 3], [3 / 2, 1]]),
])
def test_designs_use_helpers_that_a_subclass_replaces(S, name, helper, ham, expected):
    sub = type("Sub", (S.Halton,), {name: helper})
    np.testing.assert_allclose(sub(3, unit(2), ham).generate_samples(), expected, rtol=0, atol=1e-15)
    plain = S.Halton(3, unit(2), ham)
    setattr(plain, name, helper.__get__(plain))
    np.testing.assert_allclose(plain.generate_samples(), expected, rtol=0, atol=1e-15)


def test_flag_is_read_on_every_call_and_nothing_is_cached(S):
    h = S.Halton(3, unit(1))
    a = h.generate_samples()
    h.ishammersley = False
    b = h.generate_samples()
    assert a[0, 0] == 0.0 and b[0, 0] == 0.5
    c = h.generate_samples()
    assert c is not b and (c == b).all()


def test_constructor_state_and_no_randomness(S):
    vl = unit(2)
    np.random.seed(3)
    st = np.random.get_state()[1].copy()
    h = S.Halton(5, vl, "yes")
    h.generate_samples(RS=123)
    assert (np.random.get_state()[1] == st).all()
    assert h.options == {} and h.n_s == 5 and h.var_limits is not vl
    vl[0, 0] = 7
    assert h.var_limits[0, 0] == 0.0
    h.options["msize"] = 0.5  # not used by Halton
    np.testing.assert_array_equal(h.generate_samples(), oracle.generate_samples(5, unit(2), True))
    assert h.methods() is None and h.utilities() is None and h.set_options() is None


@pytest.mark.parametrize("ham, n, nx, result", [
    (True, 0, 3, (0, 3)),
    (False, 0, 3, (0, 3)),
    (True, 4, 0, (4, 0)),
    (True, 10 ** 13, 0, (10 ** 13, 0)),  # very many rows of nothing
    (False, -5, 2, (0, 2)),
    (False, -1, 2, (0, 2)),
])
def test_edge_shapes(S, ham, n, nx, result):
    vlim = np.zeros((nx, 2)) + [0.0, 1.0]
    assert S.Halton(n, vlim, is_ham=ham).generate_samples().shape == result


@pytest.mark.parametrize("ham, n, vlim, exc, match", [
    (True, -1, unit(2), ValueError, "negative"),
    (False, 3, np.zeros((0, 2)), ValueError, "at least one array"),
    (True, 2.5, unit(2), TypeError, None),
    (False, 2.5, unit(2), TypeError, "cannot be interpreted as an integer"),
    (True, "3", unit(2), TypeError, None),
    (True, 10 ** 30, unit(2), ValueError, None),
    (False, 10 ** 30, unit(2), ValueError, None),
    (True, 2 ** 62, unit(2), (MemoryError, ValueError), None),
    (False, 2 ** 62, unit(2), (MemoryError, ValueError), None),
    (True, 3, np.array([0.0, 1.0]), ValueError, None),  # no second axis
    (False, 3, np.array([0.0, 1.0]), ValueError, None),
])
def test_bad_sizes_raise(S, ham, n, vlim, exc, match):
    with pytest.raises(exc, match=match):
        S.Halton(n, vlim, is_ham=ham).generate_samples()


# --- helpers -----------------------------------------------------------------

@pytest.mark.parametrize("n, expected", [
    (0, []), (1, [2]), (5, [2, 3, 5, 7, 11]), (2.5, [2, 3, 5]), (float("nan"), []), (True, [2]),
    (np.int64(4), [2, 3, 5, 7]),
])
def test_prime_generator(h, n, expected):
    out = h.prime_generator(n)
    assert out == expected
    assert all(type(p) is int for p in out)


def test_prime_generator_long_list_and_errors(h):
    assert h.prime_generator(600) == oracle.prime_generator(600)
    assert len(h.prime_generator(100000)) == 100000 and h.prime_generator(100000)[-1] == 1299709
    with pytest.raises(ValueError) as e:
        h.prime_generator(-1)
    assert str(e.value) == MSG_NEG
    with pytest.raises(ValueError):
        h.prime_generator(-0.5)
    with pytest.raises(ValueError):
        h.prime_generator(10 ** 12)
    with pytest.raises(ValueError):
        h.prime_generator(float("inf"))
    with pytest.raises(TypeError):
        h.prime_generator("5")


@pytest.mark.parametrize("a, b, expected", [
    (6, 2, ["1", "1", "0"]), (12, 11, ["1", "1"]), (10, 11, ["10"]), (0, 7, ["0"]),
    (np.int64(6), 2, ["1", "1", "0"]), (255, 16, ["15", "15"]), (2 ** 70, 3, oracle.base_conv(2 ** 70, 3)),
    (-4, 3, ["-4"]), (True, 2, ["True"]), (7.0, 2.0, ["1.0", "1.0", "1.0"]), (1009 * 1009 + 5, 1009, ["1", "0", "5"]),
])
def test_base_conv(h, a, b, expected):
    assert h.base_conv(a, b) == expected


@pytest.mark.parametrize("call", [
    lambda h: h.base_conv(5, 1),
    lambda h: h.base_conv(5, 0.5),
    # a floating-point zero base: x // 0 is inf, the digit loop would never end
    lambda h: h.base_conv(np.float64(5), 0),
    lambda h: h.base_conv(5.0, np.float64(0.0)),
    lambda h: h.van_der_corput(4, np.float64(0.0)),
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy's own, for the division by zero
def test_bases_that_never_end_the_digit_loop_are_refused(h, call):
    with pytest.raises(ValueError, match="base must be at least 2"):
        call(h)


def test_base_conv_needs_a_real_base(h):
    with pytest.raises(ZeroDivisionError):
        h.base_conv(5, 0)
    assert h.base_conv(0, 1) == ["0"]


@pytest.mark.parametrize("num, base", [
    (["0.", "10"], 11), (["0.", "1", "1"], 2), (["0.", "2", "0", "1"], 3), (["0.", 3, "12"], 13),
    (["0."] + ["1"] * 20, 7), (["0.", "5"], np.int64(7)), (["0.", "-1"], 2),
])
def test_pb_to_dec(h, num, base):
    out = h.pb_to_dec(num, base)
    assert out == oracle.pb_to_dec(num, base)
    assert type(out) is type(oracle.pb_to_dec(num, base))


def test_pb_to_dec_short_lists_give_int_zero(h):
    for num in (["0."], [], ["x"]):
        out = h.pb_to_dec(num, 2)
        assert out == 0 and type(out) is int
    assert h.pb_to_dec(["0.", "10"], 11) == 10 / 11


@pytest.mark.parametrize("pb", [2, 3, 5, 11, 13, 97, 1009, np.int64(3), np.int32(7), 2 ** 61 - 1,
                                np.int64(2 ** 61 - 1), 2 ** 63 - 25,
                                # powers of narrow NumPy integers wrap at their own width
                                np.int16(211), np.uint8(7), np.uint16(263)])
def test_data_sequencing(S, pb):
    h = S.Halton(300, unit(1))
    out = h.data_sequencing(pb)
    assert out.dtype == np.float64 and out.shape == (300,)
    np.testing.assert_array_equal(out, oracle.data_sequencing(300, pb))


@pytest.mark.parametrize("call", [
    lambda h: h.data_sequencing(np.uint64(3)),  # int64 % uint64 gives floats: "1.0" is no digit
    lambda h: h.van_der_corput(300, np.uint8(7)),  # 256 does not fit the base's type
])
def test_helpers_with_narrow_numpy_bases_fail_as_numpy_does(S, call):
    with pytest.raises((ValueError, OverflowError)):
        call(S.Halton(300, unit(1)))


def test_data_sequencing_rounds_each_term_exactly(S):
    # A base above 2^53: every term is i / base, correctly rounded.
    b = 2 ** 61 - 1
    out = S.Halton(2000, unit(1)).data_sequencing(b)
    assert all(out[i] == float(Fraction(i, b)) for i in range(2000))


@pytest.mark.parametrize("n_s, exc", [(-1, ValueError), (2.5, TypeError)])
def test_data_sequencing_bad_sizes(S, n_s, exc):
    with pytest.raises(exc):
        S.Halton(n_s, unit(1)).data_sequencing(2)


def test_data_sequencing_unusual_bases(S):
    h = S.Halton(4, unit(1))
    with pytest.raises(ValueError, match="base"):
        h.data_sequencing(1)
    np.testing.assert_array_equal(h.data_sequencing(3), [0, 1 / 3, 2 / 3, 1 / 9])


@pytest.mark.parametrize("n, base", [
    (0, 2), (1, 2), (1, 1), (1, 97), (40, 2), (40, 3), (300, 7), (50, 1009), (20, 2 ** 61 - 1), (10, 2 ** 70),
    (30, 2.0), (30, 2.5), (10, -3),
])
def test_van_der_corput_python_bases(h, n, base):
    out = h.van_der_corput(n, base)
    ref = oracle.van_der_corput(n, base)
    assert out == ref
    assert [type(v) for v in out] == [type(v) for v in ref]


def test_van_der_corput_default_and_examples(h):
    assert h.van_der_corput(5) == [0.0, 0.5, 0.25, 0.75, 0.125]
    assert h.van_der_corput(5, 3) == [0, 1 / 3, 2 / 3, 1 / 9, 4 / 9]
    assert h.van_der_corput(-3) == []
    with pytest.raises(TypeError):
        h.van_der_corput(2.0)


@pytest.mark.parametrize("base", [np.int64(3), np.int32(5), np.uint64(2), np.int64(1009)])
def test_van_der_corput_numpy_bases_give_numpy_doubles(h, base):
    out = h.van_der_corput(60, base)
    ref = oracle.van_der_corput(60, base)
    assert out == ref
    assert type(out[0]) is float
    assert all(type(v) is np.float64 for v in out[1:])


def test_van_der_corput_small_bases(h):
    with pytest.raises(ValueError, match="base"):
        h.van_der_corput(3, 1)
    with pytest.raises(ValueError, match="base"):
        h.van_der_corput(3, 0.5)
    with pytest.raises(ZeroDivisionError):
        h.van_der_corput(3, 0)
    assert h.van_der_corput(1, 0) == [0.0]
    with pytest.raises((MemoryError, ValueError)):
        h.van_der_corput(2 ** 62)


@pytest.mark.parametrize("n, expected", [
    (10, [2, 3, 5, 7]), (5, [2, 3]), (0, [2, 3]), (1, [2, 3]), (2, [2, 3]), (6, [2, 3, 5]), (7, [2, 3, 5]),
    (8, [2, 3, 5, 7]), (26, [2, 3, 5, 7, 11, 13, 17, 19, 23]), (np.int64(12), [2, 3, 5, 7, 11]),
])
def test_primes_from_2_to_examples(h, n, expected):
    out = h.primes_from_2_to(n)
    assert isinstance(out, np.ndarray) and out.ndim == 1 and out.dtype == np.int64
    assert out.tolist() == expected


def test_primes_from_2_to_matches_sieve_and_primes(h):
    p1010 = h.primes_from_2_to(1010)
    assert len(p1010) == 169 and p1010[-1] == 1009
    assert len(h.primes_from_2_to(2010)) == 304 and len(h.primes_from_2_to(3010)) == 431
    for n in list(range(0, 400)) + [1009, 1010, 4097, 10 ** 5 + 3]:
        np.testing.assert_array_equal(h.primes_from_2_to(n), oracle.primes_from_2_to(n))
    primes = set(oracle.prime_generator(1300))
    for n in (6, 97, 98, 1000):
        assert h.primes_from_2_to(n).tolist() == sorted(p for p in primes if p < n)


@pytest.mark.parametrize("n, exc", [(-1, ValueError), (-4, ValueError), (10.0, TypeError), ("9", TypeError)])
def test_primes_from_2_to_errors(h, n, exc):
    with pytest.raises(exc):
        h.primes_from_2_to(n)


@pytest.mark.parametrize("ham", [True, False])
@pytest.mark.parametrize("limits", [[0.0, np.inf], [-1e308, 1e308], [-np.inf, 0.0], [1e308, -np.inf]])
def test_mapping_into_the_limits_warns_as_numpy_does(S, ham, limits):
    import warnings

    vlim = np.array([limits, [0.0, 1.0]])
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = S.Halton(5, vlim, ham).generate_samples()
    with warnings.catch_warnings(record=True) as want:
        warnings.simplefilter("always")
        ref = oracle.generate_samples(5, vlim, ham)
    np.testing.assert_array_equal(out, ref)
    assert sorted(str(w.message) for w in got) == sorted(str(w.message) for w in want)


# --- hostile callers ----------------------------------------------------------

def test_module_names_rebound_to_other_array_types():
    # np.zeros and np.empty handing back float32 arrays: the design is made
    # step by step (never written as raw doubles past the arrays' ends), with
    # the digit path's values rounded to float32 as NumPy's assignment does.
    proc = run("""
        import numpy as np
        import Zorvane.samplers as S
        from hostile import NumpyWith, float32_arrays

        vlim = np.array([[2.0, 3.0], [-1.0, 1.0], [0.0, 10.0]])
        lo, span = vlim.min(axis=1), vlim.max(axis=1) - vlim.min(axis=1)
        unit = S.Halton(500, np.array([[0.0, 1.0]] * 3)).generate_samples()
        corput = S.Halton(500, vlim, False).generate_samples()
        S.np = NumpyWith(zeros=float32_arrays, empty=float32_arrays)
        digits = S.Halton(500, vlim).generate_samples()
        print(np.array_equal(digits, unit.astype(np.float32) * span + lo))
        print(np.array_equal(S.Halton(500, vlim, False).generate_samples(), corput))
        """)
    assert proc.stdout.split() == ["True", "True"] and not crashed(proc), proc.stderr[-2000:]


class HugeLimits:
    """Limits that claim very many variables."""

    def __init__(self, n):
        self.shape = (n, 2)

    def __deepcopy__(self, memo):
        return self


@pytest.mark.parametrize("ham", [True, False])
@pytest.mark.parametrize("n", [2**62, 2**40])
def test_limits_claiming_huge_shapes_are_refused_in_plain_words(S, ham, n):
    with pytest.raises(ValueError, match="^prime_generator: count is too large$"):
        S.Halton(3, HugeLimits(n), ham).generate_samples()


@pytest.mark.parametrize("ham", [True, False])
def test_long_designs_answer_ctrl_c(S, monkeypatch, alarm, ham):
    # Twenty million points: a few tenths of a second of native work.  The
    # array the design is written into is kept, so that the test sees the
    # interruption come before the last point was written.
    made = []

    def zeros(shape, *args, **kwargs):
        made.append(np.zeros(shape))
        alarm(0.02)  # from the moment the design's array exists
        return made[-1]

    monkeypatch.setattr(S, "np", NumpyWith(zeros=zeros, empty=zeros))
    with pytest.raises(KeyboardInterrupt):
        S.Halton(20_000_000, np.array([[2.0, 3.0]]), ham).generate_samples()
    assert made[-1][-1, 0] == 0.0
