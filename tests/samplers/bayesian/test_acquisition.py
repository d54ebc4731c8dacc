"""Expected improvement times the trust factor, from local estimates or from a model."""
import math

import numpy as np
import pytest
from scipy.stats import norm

from bayes_helpers import box, points


@pytest.fixture
def s(BAS):
    X, f = points(31, 2)
    return BAS(X, f, 1, box(2), h=[0.2, 0.2])


class Trust:
    """Stands in for TrustWorthiness: records its keywords, returns `tau`."""

    def __init__(self, tau):
        self.tau = tau
        self.calls = []

    def __call__(self, **kw):
        self.calls.append(kw)
        outer = self

        class Made:
            def kendalltau_b_fast(self):
                return outer.tau

        return Made()


class Fixed:
    """A model with a fixed prediction and uncertainty that counts its calls."""

    def __init__(self, m, u):
        self.m, self.u = m, u
        self.calls = []

    def predict(self, x):
        self.calls.append("predict")
        return self.m

    def uncertainty(self, x):
        self.calls.append("uncertainty")
        return self.u


def test_acquisition_ei_formula(S, s, monkeypatch):
    trust = Trust(-0.5)
    monkeypatch.setattr(S, "TrustWorthiness", trust)
    x = np.array([0.3, 0.6])
    best = float(np.min(s._f_training))
    score, m, std = s.acquisition_ei(x, s._f_training, best)
    m2, v = s.estimate_local_f_and_uncertainty(x, s._f_training, s._data_training)
    assert m == m2 and std == math.sqrt(v)
    z = (best - m) / std
    ei = (best - m) * S.Sampling.normal_cdf(z) + std * S.Sampling.normal_pdf(z)
    assert score == ei * -0.5 and score < 0  # the trust factor is not floored here
    (kw,) = trust.calls
    assert kw["ref"] == s.estimate_testing_dataset()[0] and kw["pred"] is s._f_testing


def test_acquisition_ei_without_spread(s):
    # Every training weight 0: the local estimate is (inf, inf).
    s.kernels["Gaussian"] = 0
    assert s.acquisition_ei(np.array([0.3, 0.6]), s._f_training, 0.0) == (0.0, np.inf, 0.0)
    # One training point: zero variance, its own value as the mean.
    s.kernels["Gaussian"] = 1
    s._data_training = s._data_training[:1]
    score, m, std = s.acquisition_ei(np.array([0.3, 0.6]), s._f_training[:1], 0.0)
    assert (score, std) == (0.0, 0.0) and math.isclose(m, s._f_training[0])


def test_adjusted_expected_improvement(S, s, monkeypatch):
    trust = Trust(0.75)
    monkeypatch.setattr(S, "TrustWorthiness", trust)
    model = Fixed(np.float64(0.4), np.float64(0.2))
    score = s.adjusted_expected_improvement(np.array([0.1, 0.2]), model, 0.5)
    z = (0.5 - 0.4) / (0.2 + 1e-08)
    assert score == ((0.5 - 0.4) * norm.cdf(z) + 0.2 * norm.pdf(z)) * 0.75
    assert model.calls == ["predict", "uncertainty"] + ["predict"] * len(s._data_testing)
    (kw,) = trust.calls
    assert kw["ref"] is s._f_testing and np.array_equal(kw["pred"], np.full(len(s._data_testing), 0.4))


@pytest.mark.parametrize("tau, m, u, expected", [
    (-0.3, 0.4, 0.2, 0.0),                                         # floored at 0
    (1.0, 0.4, 0.0, (0.5 - 0.4) * norm.cdf((0.5 - 0.4) * 1e8)),      # no uncertainty
    (1.0, 0.6, 0.0, (0.5 - 0.6) * norm.cdf((0.5 - 0.6) * 1e8)),
])
def test_adjusted_expected_improvement_edges(S, s, monkeypatch, tau, m, u, expected):
    monkeypatch.setattr(S, "TrustWorthiness", Trust(tau))
    assert s.adjusted_expected_improvement(np.zeros(2), Fixed(m, u), 0.5) == expected


def test_nan_trust_passes_the_floor(S, s, monkeypatch):
    monkeypatch.setattr(S, "TrustWorthiness", Trust(float("nan")))
    assert math.isnan(s.adjusted_expected_improvement(np.zeros(2), Fixed(0.4, 0.2), 0.5))
