"""Halton designs and their helpers written out step by step, as the
arithmetic is defined: trial division, digit strings, the 6m +- 1 sieve, the
van der Corput loop."""
import numpy as np


def prime_generator(n):
    out, c = [], 2
    while len(out) < n:
        for d in range(2, c):
            if c % d == 0:
                break
        else:
            out.append(c)
        c += 1
    return out


def base_conv(a, b):
    if a < b:
        return [str(a)]
    out = []
    while a > 0:
        out.append(str(a % b))
        a = a // b
    return out[::-1]


def pb_to_dec(num, base):
    total = 0
    for i in range(1, len(num)):
        total = total + int(num[i]) / base ** i
    return total


def data_sequencing(n_s, pb):
    idx = np.arange(0, n_s)
    X = np.zeros((n_s, 1))
    for i in range(n_s):
        X[i, 0] = pb_to_dec(["0."] + base_conv(idx[i], pb)[::-1], pb)
    return X.reshape(X.shape[0])


def van_der_corput(n_sample, base=2):
    out = []
    for i in range(n_sample):
        value, denom = 0.0, 1.0
        while i > 0:
            i, r = divmod(i, base)
            denom *= base
            value += r / denom
        out.append(value)
    return out


def primes_from_2_to(n):
    sieve = np.ones(n // 3 + (n % 6 == 2), dtype=np.bool)
    for i in range(1, int(n ** 0.5) // 3 + 1):
        if sieve[i]:
            k = 3 * i + 1 | 1
            sieve[k * k // 3::2 * k] = False
            sieve[k * (k - 2 * (i & 1) + 4) // 3::2 * k] = False
    return np.r_[2, 3, ((3 * np.nonzero(sieve)[0][1:] + 1) | 1)]


def generate_samples(n_s, vlim, ham):
    nx = vlim.shape[0]
    if ham:
        P = prime_generator(nx)
        X = np.zeros((n_s, nx))
        for i in range(nx):
            X[:, i] = data_sequencing(n_s, P[i])
    else:
        bound = 10
        while True:
            base = primes_from_2_to(bound)[:nx]
            if len(base) == nx:
                break
            bound += 1000
        X = np.stack([van_der_corput(n_s + 1, b) for b in base], axis=-1)[1:]
    lo, hi = np.min(vlim, axis=1), np.max(vlim, axis=1)
    return X * (hi - lo) + lo
