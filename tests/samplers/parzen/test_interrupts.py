"""Ctrl-C during the native kernel sums of the Parzen samplers: each point's
work is counted as the kernel spends it, so a kernel whose points are costly
(whitening in many dimensions, many inducing points) answers as soon as one
whose points are cheap."""
from isolated import ctrl_c_delay

# A FITC kernel evaluates every inducing point at every sample point.  The
# class picks ten; its geometry cache takes any number, and with twenty
# thousand each point of one variable costs what whitening in a few hundred
# variables costs, without the factorisations such a kernel would need first.
SETUP = """
import numpy as np
import Zorvane.samplers as S
import Zorvane.kernels as K
rng = np.random.default_rng(0)
k = K.SparseGpFitc(data=rng.random((50, 1)))
lower, whiten, norm = k._geometry()[1:4]
z = rng.normal(size=(20_000, 1))
k._geom = (k.data, lower, whiten, norm, (whiten, 1.0, None, z, rng.random(20_000)))
V = rng.random((120_000, 1))
c = np.full(1, 0.5)
"""


def test_a_density_over_costly_points_answers_ctrl_c():
    # One kernel row over 120,000 points: about fifteen seconds of work.
    assert ctrl_c_delay(SETUP, "S.TPE._get_density([k], c, V)") < 1.0
