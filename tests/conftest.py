import os

# Plots must never open a window while the suite runs.
os.environ.setdefault("MPLBACKEND", "Agg")
