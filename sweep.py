#!/usr/bin/env python3
"""Replicates and sweeps: many runs of changed models, side by side with the model's distributions.

Usage:
  ./sweep.py [--renewed N ...] [--threshold T ...] [--defector-bonus B ...] [--width W ...]
             [--height H ...] [--generations G ...] --seeds 1-200 [--jobs J] [--out FOLDER]
             [--build-folder FOLDER] [--charts | --no-charts] [--compress]
  ./sweep.py [the model's options] --build-only [--jobs J] [--build-folder FOLDER]
  ./sweep.py [the model's options] --seeds 1-200 --print-commands [--no-build] [--runs-per-task K]
             [--python PYTHON] [--slurm-script FILE [--max-array-size N]] [--out FOLDER]
             [--build-folder FOLDER] [--charts | --no-charts] [--compress]
  ./sweep.py --aggregate FOLDER [--verify] [--jobs J]
  ./sweep.py [--plan PLAN] --run RUN_FOLDER [RUN_FOLDER ...] [--build-folder FOLDER]
  ./sweep.py --plan PLAN --run-task TASK [--build-folder FOLDER]
(--help says more)

Each combination of the constants given is a model, built once as a program of its own (in the
model's own build folder, reused next time); each seed of each model is one run of that program
(--seed N), in a folder of its own with its manifest (run.json). The sweep then aggregates its
folder into ensemble.csv and ensemble.svg. The work is done by the package cooperation/ beside
this script's real path (cooperation/sweep_command.py, which hands each mode to its module).
Standard library only.
"""

import signal
import sys

if __name__ == "__main__":
    # Until the package can stop cleanly, Ctrl-C ends the sweep as the signal would, without a
    # traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import os  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))

if __name__ == "__main__":
    if not os.path.isfile(os.path.join(HERE, "cooperation", "sweep_command.py")):
        sys.stderr.write(f"sweep.py: its package, cooperation/, is not beside it in {HERE}: run the checkout's"
                         " sweep.py by its path, or link to it instead of copying it\n")
        sys.exit(1)
    sys.path.insert(0, HERE)
    from cooperation.sweep_command import run

    sys.exit(run())
