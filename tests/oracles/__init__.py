"""Step-by-step NumPy transliterations of the library's algorithms.

The tests compare the native code against these, and the benchmarks time the
native code beside them.  They are written for clarity, not speed: one Python
step per step of the algorithm.  Where the library deliberately differs from the
literal algorithm, DIFFERENCES.md says where and why, and the oracle follows
the library.
"""
