"""TunablePSS and TunableSA: construction, importance weights, target density, entry."""
import numpy as np
import pytest

from oracles import resamplers as O

W = "`weights` passed in to the `activeSampling`"
DATA_MSG = ("`data` passed in to the `activeSampling`" + " " * 32 + "constructor should include multiple sample points.",
            "`data` passed in to the `activeSampling`" + " " * 30 + "constructor should include multiple sample points.")
DIM_SPACED = W + " " * 33 + "constructor should be on-diemsional vector."
DIM_PSS = (W + " constructor should be on-diemsional vector.", DIM_SPACED)
DIM_SA = (DIM_SPACED, DIM_SPACED)
LEN_MSG = (W + " " * 33 + "constructor should have the same size of" + " " * 33 + "the input `data` array.",
           W + " " * 33 + "constructor should have the same size of the input `data` array.")


def problem(n=12, d=2, outputs=1, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.uniform(0.0, 1.0, (n, d))
    y = np.column_stack([np.sin(3 * data[:, 0]) + k * data[:, -1] for k in range(outputs)])
    return data, y, data[0].copy(), np.array([[0.0, 1.0]] * d)


@pytest.fixture(params=["TunablePSS", "TunableSA"])
def cls_name(request):
    return request.param


def test_defaults_and_attribute_order(S, cls_name):
    data, y, x, vlim = problem()
    obj = getattr(S, cls_name)(data, y, x, 3, vlim)
    head = ["_cov_decomp"] if cls_name == "TunablePSS" else ["n_r"]
    tail = (["num_particles", "max_iter", "inertia_weight", "social_weight", "cognitive_weight"]
            if cls_name == "TunablePSS" else ["initial_temp", "cooling_rate", "max_iter"])
    assert list(vars(obj)) == head + ["_msgs", "it", "data", "x_incumbent", "selector", "_ns", "n_d", "_weights",
                                      "_ne", "seed", "_var_limits", "data_normalized"] + tail
    if cls_name == "TunablePSS":
        assert obj._cov_decomp == "svd"
        assert (obj.num_particles, obj.max_iter, obj.inertia_weight, obj.cognitive_weight, obj.social_weight) == \
            (100, 100, 0.1, 1, 1)
    else:
        assert (obj.n_r, obj.initial_temp, obj.cooling_rate, obj.max_iter) == (0, 100, 0.99, 100)
    assert obj.seed == 10000 and obj._msgs == [] and obj.it == 3
    assert obj.data is not data and np.array_equal(obj.data, data)
    assert obj.x_incumbent is not x and np.array_equal(obj.x_incumbent, x)
    assert (obj.n_s, obj.n_d) == (12, 2)
    np.testing.assert_array_equal(obj.data_normalized, data)


def test_importances_of_every_output_are_summed(S, cls_name):
    data, y, x, vlim = problem(n=30, d=3, outputs=2)
    obj = getattr(S, cls_name)(data, y, x, 0, vlim)
    assert len(obj.selector) == 2 and obj.selector[0] is obj.selector[1]
    f = S.RF(n_estimators=10, max_depth=3)
    a = f.fit(data, y[:, 0]).get_feature_importance(data, y[:, 0])
    b = f.fit(data, y[:, 1]).get_feature_importance(data, y[:, 1])
    np.testing.assert_allclose(obj._weights, (a + b) / sum(a + b), rtol=0, atol=0)
    assert obj.selector[0].feature_importances_ is not None       # holds the last column's fit
    np.testing.assert_array_equal(obj._weights, O.TunablePSS(data, y, x, 0, vlim)._weights)


@pytest.mark.parametrize("weights, expect, ne", [([2, 2], [0.5, 0.5], 2.0), ([0, 0], [0.0, 0.0], None),
                                                 ([3, -1], [1.5, -0.5], 0.4)])
def test_given_weights_normalised_only_with_a_positive_sum(S, cls_name, weights, expect, ne):
    data, y, x, vlim = problem()
    caller = np.array(weights)
    with np.errstate(divide="ignore"):
        obj = getattr(S, cls_name)(data, y, x, 0, vlim, weights=caller)
    np.testing.assert_array_equal(obj._weights, expect)
    np.testing.assert_array_equal(caller, weights)
    assert obj.selector[0].trees_ is None
    if ne is not None:
        assert obj._ne == pytest.approx(ne, rel=1e-15)


def test_limits_rebuilt_as_two_rows(S, cls_name):
    data, y, x, _ = problem()
    vlim = np.array([[0, 1], [2, 5]])
    obj = getattr(S, cls_name)(data, y, x, 0, vlim, weights=[1, 1])
    np.testing.assert_array_equal(obj.var_limits, [[0, 2], [1, 5]])
    np.testing.assert_array_equal(vlim, [[0, 1], [2, 5]])
    np.testing.assert_array_equal(obj.data_normalized, data / np.array([1, 3]))


@pytest.mark.parametrize("cls_name, weights, msgs", [
    ("TunablePSS", [1, 1, 1], LEN_MSG), ("TunableSA", [1, 1, 1], LEN_MSG),
    ("TunablePSS", np.ones((2, 1)), DIM_PSS), ("TunableSA", np.ones((2, 1)), DIM_SA),
])
def test_weight_checks_record_then_raise(S, cls_name, weights, msgs):
    data, y, x, vlim = problem()
    cls = getattr(S, cls_name)
    obj = cls.__new__(cls)
    with pytest.raises(ValueError) as e:
        obj.__init__(data, y, x, 0, vlim, weights=weights)
    assert str(e.value) == msgs[1] and obj._msgs == [[2, msgs[0]]]


def test_pss_needs_two_points_sa_does_not(S):
    data, y, x, vlim = problem(n=1, d=4)
    obj = S.TunablePSS.__new__(S.TunablePSS)
    with pytest.raises(ValueError) as e:
        obj.__init__(data, y, x, 0, vlim, weights=[1, 1, 1, 1])
    assert str(e.value) == DATA_MSG[1] and obj._msgs == [[2, DATA_MSG[0]]]
    assert S.TunableSA(data, y, x, 0, vlim, weights=[1, 1, 1, 1]).n_s == 1
    two = problem(n=2)
    assert S.TunablePSS(*two[:3], 0, two[3], weights=[1, 1]).n_s == 2


@pytest.mark.parametrize("it, error", [(-1, ValueError), (-1.5, ValueError), (-2, ValueError), (-2.5, ValueError),
                                       (float("nan"), ValueError), ("a", TypeError), (None, TypeError)])
def test_an_it_that_cannot_seed_the_first_row_is_refused_at_construction(S, cls_name, it, error):
    # Row j of the recombination is seeded from int(it + j): an it whose first row NumPy would refuse stops the
    # constructor, before anything but the first attributes is set, rather than every later resample.
    data, y, x, vlim = problem()
    cls = getattr(S, cls_name)
    obj = cls.__new__(cls)
    with pytest.raises(error):
        obj.__init__(data, y, x, it, vlim, weights=[1, 1])
    assert list(vars(obj)) == (["_cov_decomp"] if cls_name == "TunablePSS" else ["n_r"]) + ["_msgs"]
    with pytest.raises(error):
        getattr(O, cls_name)(data, y, x, it, vlim, weights=[1, 1])


@pytest.mark.parametrize("it", [-0.5, 0, 7.9])
def test_an_it_that_seeds_every_row_is_kept_and_resamples(S, cls_name, it):
    data, y, x, vlim = problem()
    kw = dict(num_particles=4, max_iter=2) if cls_name == "TunablePSS" else {}
    obj = getattr(S, cls_name)(data, y, x, it, vlim, weights=[1, 1], **kw)
    ref = getattr(O, cls_name)(data, y, x, it, vlim, weights=[1, 1], **kw)
    assert obj.it == it
    np.random.seed(3)
    out = obj.resample(5)
    np.random.seed(3)
    np.testing.assert_array_equal(out, ref.resample(5))


@pytest.mark.parametrize("bad, error", [
    (dict(data=[[0.0, 1.0], [1.0, 0.0]]), AttributeError),
    (dict(data=np.zeros((2, 2, 2))), ValueError),
    (dict(y=np.ones(12)), IndexError),
    (dict(vlim=np.array([[0.0], [1.0]])), IndexError),
    (dict(vlim=[[0.0, 1.0], [0.0, 1.0]]), TypeError),
    (dict(vlim=np.array([[0.0, 1.0]] * 3)), ValueError),
])
def test_other_bad_input_raises_the_underlying_error(S, cls_name, bad, error):
    data, y, x, vlim = problem()
    kw = dict(data=data, y=y, x_inc=x, it=0, vlim=vlim, weights=[1, 1]) | bad
    with pytest.raises(error):
        getattr(S, cls_name)(**kw)


def test_no_output_column_and_no_weights(S, cls_name):
    data, y, x, vlim = problem()
    for cls in (getattr(S, cls_name), getattr(O, cls_name)):
        with pytest.raises(ValueError, match="at least one output column"):
            cls(data, y[:, :0], x, 0, vlim)


@pytest.mark.parametrize("x, value", [(np.zeros(2), 0.15915494309189535), (np.array([1.0]), 0.24197072451914337),
                                      (np.zeros(3), 0.06349363593424097)])
def test_target_density(S, cls_name, x, value):
    data, y, xi, vlim = problem()
    obj = getattr(S, cls_name)(data, y, xi, 0, vlim, weights=[1, 1])
    out = obj.target_distribution(x)
    assert out == value and isinstance(out, np.floating)
    with pytest.raises(AttributeError):
        obj.target_distribution([0.0, 0.0])


def test_resample_keeps_only_its_seed_argument(S, cls_name):
    data, y, x, vlim = problem()
    obj = getattr(S, cls_name)(data, y, x, 5, vlim, num_particles=5, max_iter=3) if cls_name == "TunablePSS" \
        else getattr(S, cls_name)(data, y, x, 5, vlim)
    np.random.seed(1)
    first = obj.resample(4, seed=7)
    assert obj.seed == 7
    np.random.seed(1)
    np.testing.assert_array_equal(obj.resample(4), first)
    assert obj.seed is None


def test_zero_weight_sum_returns_the_candidates(S, cls_name):
    data, y, x, vlim = problem()
    kw = dict(num_particles=4, max_iter=2) if cls_name == "TunablePSS" else {}
    with np.errstate(divide="ignore"):
        obj = getattr(S, cls_name)(data, y, x, 5, vlim, weights=[0, 0], **kw)
    sample = "particle_swarm_sampling" if cls_name == "TunablePSS" else "simulated_annealing_sampling"
    np.random.seed(4)
    out = obj.resample(6)
    np.random.seed(4)
    np.testing.assert_array_equal(out, getattr(obj, sample)(6))


NO_CANDIDATES = [("TunablePSS", {}, 0), ("TunableSA", {}, 0), ("TunablePSS", dict(num_particles=0), 5),
                 ("TunablePSS", dict(max_iter=0), None), ("TunablePSS", dict(max_iter=0), 3), ("TunableSA", {}, -13),
                 # counts below any 64-bit integer run no step, as range() runs none
                 ("TunablePSS", dict(num_particles=-2**64), 5), ("TunablePSS", dict(max_iter=-2**70), None)]


@pytest.mark.parametrize("cls_name, kw, size", NO_CANDIDATES)
def test_no_candidates_are_returned_as_they_are(S, same_global_state, cls_name, kw, size):
    # Nothing to recombine: the empty candidates come back as the branch without weights returns them.
    data, y, x, vlim = problem()
    kw = dict(num_particles=4, max_iter=2) | kw if cls_name == "TunablePSS" else kw
    obj = getattr(S, cls_name)(data, y, x, 5, vlim, **kw)
    assert sum(obj._weights) > 0
    np.random.seed(5)
    out = obj.resample(size)
    after = np.random.get_state()
    assert out.shape == (0,) and out.dtype == np.float64
    np.random.seed(5)
    sample = "particle_swarm_sampling" if cls_name == "TunablePSS" else "simulated_annealing_sampling"
    np.testing.assert_array_equal(out, getattr(obj, sample)(size))
    np.random.seed(5)
    np.testing.assert_array_equal(out, getattr(O, cls_name)(data, y, x, 5, vlim, **kw).resample(size))
    same_global_state(after, np.random.get_state())


def test_resample_without_size_recombines_every_candidate(S, cls_name, same_global_state):
    data, y, x, vlim = problem(n=20)
    kw = dict(num_particles=6, max_iter=4) if cls_name == "TunablePSS" else {}
    obj = getattr(S, cls_name)(data, y, x, 5, vlim, **kw)
    ref = getattr(O, cls_name)(data, y, x, 5, vlim, **kw)
    np.random.seed(2)
    out = obj.resample()
    after = np.random.get_state()
    np.random.seed(2)
    np.testing.assert_array_equal(out, ref.resample())
    same_global_state(after, np.random.get_state())
    n = 24 if cls_name == "TunablePSS" else 21
    np.random.seed(2)
    cands = obj.particle_swarm_sampling(None) if cls_name == "TunablePSS" else obj.simulated_annealing_sampling(None)
    assert len(cands) == n
    np.testing.assert_array_equal(out, obj.resample_multidimensional_variables(cands, obj._weights, n))


def test_forest_calls_and_importances_summed_in_place(S, monkeypatch, cls_name):
    log, returned = [], []

    class Forest:
        def __init__(self, **kw):
            log.append(("RF", list(kw.items())))

        def fit(self, X, column):
            log.append(("fit", X, column.tolist()))

        def get_feature_importance(self, X, column):
            log.append(("importance", X, column.tolist()))
            returned.append(np.array([1.0, 2.0]) * (len(returned) + 1))
            return returned[-1]

    monkeypatch.setattr(S, "RF", Forest)
    data, y, x, vlim = problem(outputs=2)
    obj = getattr(S, cls_name)(data, y, x, 0, vlim)
    c0, c1 = y[:, 0].tolist(), y[:, 1].tolist()
    assert log == [("RF", [("n_estimators", 10), ("max_depth", 3)]), ("fit", data, c0), ("importance", data, c0),
                   ("fit", data, c1), ("importance", data, c1)]
    assert all(entry[1] is data for entry in log[1:])          # the argument itself, not the stored copy
    np.testing.assert_array_equal(returned[0], [3.0, 6.0])      # the second column's importances added into it
    np.testing.assert_array_equal(obj._weights, [1 / 3, 2 / 3])
    log.clear()
    getattr(S, cls_name)(data, y, x, 0, vlim, weights=[1, 1])
    assert log == [("RF", [("n_estimators", 10), ("max_depth", 3)])]
