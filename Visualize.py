#!/usr/bin/env python3
"""Draws a score file of the simulation as a chart beside the model's own prediction.

Usage: python3 Visualize.py [SCORE_FILE] [-o CHART] [--renewed N] [--threshold T] [--defector-bonus B]
                            [--slides FOLDER] [--no-open]
(--help says more)

The chart is an SVG file named after the score file and written beside it: Score.csv gives
Score.svg (or a PNG, where -o names one and rsvg-convert is found); --slides also writes each
panel as a page of 1920 x 1080. The model it draws is, in this order: the one --renewed,
--threshold and --defector-bonus give; the one
a manifest beside the score file gives (run.json, which sweep.py writes for each run); the one
the program that launched it was built with, which it tells in its environment; else the
published one, in model.json beside this script. The work is done by the package cooperation/
beside this script's real path (cooperation/chart_command.py); a link to this script works from
any folder. Standard library only: the simulation runs whichever python3 the user's shell finds.
"""

import signal
import sys

if __name__ == "__main__":
    # Until the package can stop cleanly, Ctrl-C ends the script as the signal would, without a
    # traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import os  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))

if __name__ == "__main__":
    if not os.path.isfile(os.path.join(HERE, "cooperation", "chart_command.py")):
        sys.stderr.write(f"Visualize.py: its package, cooperation/, is not beside it in {HERE}: link to the"
                         " checkout's Visualize.py instead of copying it (ln -s /path/to/checkout/Visualize.py .),"
                         " or run it by its path (python3 /path/to/checkout/Visualize.py)\n")
        sys.exit(1)
    sys.path.insert(0, HERE)
    from cooperation.chart_command import run

    sys.exit(run())
