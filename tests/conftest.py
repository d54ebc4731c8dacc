import os
import sys

# Plots must never open a window while the suite runs.
os.environ.setdefault("MPLBACKEND", "Agg")

# The step-by-step oracles (tests/oracles) import as `oracles.<topic>`,
# whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
