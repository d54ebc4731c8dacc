"""The README's usage blocks run as written, so they stay true."""
import re
from pathlib import Path

import numpy as np

README = Path(__file__).resolve().parents[1] / "README.md"


def test_usage_blocks_run_in_order_and_give_points_within_the_limits(capsys):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert len(blocks) >= 2
    ns = {}
    for i, block in enumerate(blocks):
        before = len(ns.get("X", ()))
        exec(compile(block, f"README block {i + 1}", "exec"), ns)
        if "for round_no" in block:
            grown, rounds = len(ns["X"]) - before, ns["X"]
    vlim = ns["vlim"]
    for name in ("new", "fresh", "K", "T", "P", "S"):
        pts = np.asarray(ns[name])
        assert pts.ndim == 2 and pts.shape[1] == vlim.shape[0], name
        if name != "K":  # kernel-density resampling may land outside the box
            assert np.all((pts >= vlim[:, 0]) & (pts <= vlim[:, 1])), name
    assert "Running BO with model" in capsys.readouterr().out
    # The rounds loop grows the evaluated points by whole batches, without repeats.
    assert grown == 3 * ns["batch"]
    assert len(np.unique(rounds, axis=0)) == len(rounds)
