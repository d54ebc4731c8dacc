"""LHS written out step by step in NumPy/SciPy: the plain design, phi_p,
the exchange search and design expansion.

Kept plain and slow on purpose: every trial copies the working design and
updates phi_p through cdist, one NumPy call after another.  The benchmark
times it; the tests compare the native code against it design for design.
One generator, derived once per run from the stored random state, serves the
exchange and the acceptance draws.
"""
import numpy as np
from scipy.spatial.distance import cdist, pdist


def randomstate_to_generator(random_state):
    if isinstance(random_state, dict):
        name = random_state["bit_generator"]
        state = random_state
    else:
        name = random_state._bit_generator.state["bit_generator"]
        state = random_state._bit_generator.state
    kinds = {"MT19937": np.random.MT19937, "PCG64": np.random.PCG64,
             "Philox": np.random.Philox, "SFC64": np.random.SFC64}
    if name not in kinds:
        raise ValueError(f"Unsupported PRNG type: {name}")
    bitgen = kinds[name]()
    bitgen.state = state
    return np.random.Generator(bitgen)


def lhs_basic(n, samples, rng, centered=False):
    H = np.zeros((samples, n), dtype=float)
    for j in range(n):
        if centered:
            col = (np.arange(samples) + 0.5) / samples
        else:
            col = (np.arange(samples) + rng.random(samples)) / samples
        rng.shuffle(col)
        H[:, j] = col
    return H


def pairwise_sum(a):
    """np.add.reduce of a vector, in the order NumPy 2.3 and later add one
    contiguous run: pairwise halves (cut at a multiple of 8) down to runs of
    at most 128 terms.  NumPy adds runs of up to 8192 terms (its buffer) that
    way on every version, so those come from NumPy itself; NumPy 2.2 adds
    longer runs buffer by buffer, which can move the last bit.  The library
    sums in this order whatever NumPy is installed."""
    a = np.ascontiguousarray(a, dtype=np.float64).ravel()
    if len(a) <= 8192:
        return np.add.reduce(a)
    half = len(a) // 2
    half -= half % 8
    return pairwise_sum(a[:half]) + pairwise_sum(a[half:])


def min_pairwise_distance(H):
    """The maximin score row by row as written: each row's distances to the
    later rows in one NumPy expression, their np.min replacing the running
    minimum only when strictly smaller (a NaN never does)."""
    H = np.asarray(H, dtype=float)
    best = np.inf
    for i in range(len(H) - 1):
        D = H[i + 1:] - H[i]
        m = np.min(np.sqrt(np.sum(D ** 2, axis=1)))
        if m < best:
            best = m
    return best


def phi_p(x, p=10):
    """phi_p as the library computes it on every NumPy: SciPy's distances,
    NumPy's array power, the sum in the order of pairwise_sum."""
    D = pdist(x)
    return pairwise_sum(D ** (-p)) ** (1.0 / p)


def phi_p_literal(x, p=10):
    """phi_p with NumPy's own sum, as written; equal to phi_p on NumPy 2.3
    and later and wherever there are at most 8192 pairs."""
    D = pdist(x)
    return (D ** (-p)).sum() ** (1.0 / p)


def phi_p_transfer(x, k, phi, p, fixed_index, gen):
    n = x.shape[0]
    i1 = gen.integers(0, n)
    while i1 in fixed_index:
        i1 = gen.integers(0, n)
    i2 = gen.integers(0, n)
    while i2 == i1 or i2 in fixed_index:
        i2 = gen.integers(0, n)
    R = np.delete(x, [i1, i2], axis=0)
    dist1 = cdist([x[i1, :]], R)
    dist2 = cdist([x[i2, :]], R)
    a = x[i1, k] - R[:, k]
    b = x[i2, k] - R[:, k]
    d1 = np.sqrt(dist1 ** 2 + b ** 2 - a ** 2)
    d2 = np.sqrt(dist2 ** 2 - b ** 2 + a ** 2)
    res = (phi ** p + pairwise_sum(d1 ** (-p) - dist1 ** (-p) + d2 ** (-p) - dist2 ** (-p))) ** (1.0 / p)
    x[i1, k], x[i2, k] = x[i2, k], x[i1, k]
    return res


def optimize_exact_se(xf, random_state, t0=None, outer_loop=None, inner_loop=None, jj=20,
                      tol=0.001, p=10, return_hist=False, fixed_index=()):
    if t0 is None:
        t0 = 0.005 * phi_p(xf, p=p)
    c = xf.shape[1]
    if inner_loop is None:
        inner_loop = min(20 * c, 100)
    if outer_loop is None:
        outer_loop = min(int(1.5 * c), 30)
    T = t0
    X = xf[:]
    B = X[:]
    working = best = phi_p(B, p=p)
    hist = {"PhiP": [best], "T": [], "proba": []}
    gen = randomstate_to_generator(random_state)
    n = xf.shape[0]
    if n - len(set(fixed_index) & set(range(n))) >= 2:
        for _ in range(outer_loop):
            old_best = best
            accepted = improved = 0
            for i in range(inner_loop):
                k = (i + 1) % c
                trials, values = [], []
                for _j in range(jj):
                    trial = X.copy()
                    values.append(phi_p_transfer(trial, k, working, p, fixed_index, gen))
                    trials.append(trial)
                idx = np.argmin(np.asarray(values))
                value = values[idx]
                u = gen.random(1)[0]
                if value - working <= T * u:
                    working = value
                    accepted += 1
                    X = trials[idx]
                    if working < best:
                        B = X
                        best = working
                        improved += 1
                hist["PhiP"].append(best)
            pa = float(accepted) / inner_loop
            pi = float(improved) / inner_loop
            hist["T"].extend([T] * inner_loop)
            hist["proba"].extend([pa] * inner_loop)
            if best - old_best < tol:
                if pa >= 0.1 and pi < pa:
                    T = 0.8 * T
                elif pa >= 0.1 and pi == pa:
                    pass
                else:
                    T = T / 0.8
            else:
                if pa <= 0.1:
                    T = T / 0.7
                else:
                    T = 0.9 * T
    return (B, hist) if return_hist else B


def exactse(random_state, dim, nt):
    start = lhs_basic(dim, nt, randomstate_to_generator(random_state))
    outer = min(int(1.5 * dim), 30)
    inner = min(20 * dim, 100)
    return optimize_exact_se(start, random_state, outer_loop=outer, inner_loop=inner, jj=20,
                             tol=0.001, p=10, return_hist=True)


def default_design(ns, vlim, seed=10000):
    """What LHS(ns, vlim).generate_samples() returns, with its history."""
    random_state = np.random.default_rng(seed=seed).bit_generator.state
    design, hist = exactse(random_state, vlim.shape[0], ns)
    design = design.copy()
    for i in range(vlim.shape[0]):
        design[:, i] = vlim[i][0] + design[:, i] * (vlim[i][1] - vlim[i][0])
    return design, hist


def expand_lhs(x, n_points, limits):
    """The basic expansion of an existing design: free cells, a unit design
    (default_design on the unit cube, as a new LHS object gives), then the
    permutations drawn from NumPy's global generator."""
    nx = len(limits)
    N = len(x) + n_points
    edges = [np.linspace(limits[i][0], limits[i][1], N + 1) for i in range(nx)]
    free = []
    for i in range(nx):
        occ = [any(edges[i][j] < x[r][i] < edges[i][j + 1] for r in range(len(x))) for j in range(N)]
        free.append([[edges[i][j], edges[i][j + 1]] for j in range(N) if not occ[j]])
    U, _ = default_design(n_points, np.array([[0.0, 1.0]] * nx))
    S = U[np.argsort(U[:, 0])]
    for j in range(nx):
        for i in range(n_points):
            lo, hi = free[j][i]
            S[i, j] = lo + S[i, j] * (hi - lo)
    H = np.zeros_like(S)
    for j in range(nx):
        H[:, j] = S[np.random.permutation(n_points), j]
    return np.concatenate((x, H), axis=0)
