"""The cooperation simulation's Python side: the chart of one run, and sweeps of many runs held to
the model's distributions. Standard library only: the simulation runs whichever python3 the
user's shell finds. Visualize.py and sweep.py, at the checkout's root, are its entry scripts."""

import os

# The checkout this package belongs to: the program's sources, model.json and the entry scripts.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
