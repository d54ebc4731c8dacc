"""Seeded results are the same in a fresh interpreter."""
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    import Zorvane.samplers as S

    rng = np.random.default_rng(5)
    data = rng.uniform(-1.0, 1.0, (40, 5))
    y = np.column_stack([data[:, 0] ** 2, data[:, 1]])
    vlim = np.array([[-1.0, 1.0]] * 5)
    out = []
    out.append(S.ActiveSampling(data, 10, vlim, seed=3).resample())
    out.append(S.ActiveSampling(data[:, :2], 10, vlim[:2], seed=3, h=[0.1, 0.1]).resample())
    np.random.seed(12)
    out.append(S.TunablePSS(data, y, data[0], 7, vlim, num_particles=30, max_iter=20).resample(200))
    out.append(S.TunableSA(data, y, data[0], 7, vlim).resample())
    out.append(np.random.get_state()[1][:8].astype(float))
    print(hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in out)).hexdigest())
""")


def test_fresh_process_gives_the_same_points():
    runs = [subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=300)
            for _ in range(2)]
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout == runs[1].stdout
    here = {}
    exec(compile(SCRIPT.replace("print(", "here['digest'] = ("), "<script>", "exec"), {"here": here})
    assert here["digest"] == runs[0].stdout.strip()
