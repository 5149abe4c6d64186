"""The program's interface as the Python side meets it: the file it is built as, its options,
the seed's range, its completion message, the files it writes, the visualiser it runs and the
variables it sets for it. tests/built-program.py holds each to the built program."""

import re


PROGRAM = "cooperation"  # the program's file, in its build folder's src
SEED_OPTION, NO_CHART_OPTION = "--seed", "--no-chart"
LARGEST_SEED = 2 ** 32 - 1  # srand takes an unsigned int
# Its last words on standard output, with the milliseconds its generations took.
COMPLETION = re.compile(rb"Done \(took (-?[0-9]+) ms\)")
SCORE_FILE = "Score.csv"  # its records, in the folder it runs in
CHART_FILE = "Score.svg"  # the chart of them, beside them
VISUALISER = "Visualize.py"  # what it runs after the pause, with python3, from the folder it runs in
# What it sets in the visualiser's environment: the model it was built with, by the constant's
# name, and the seed it was given (unset where it was given none).
MODEL_VARIABLES = {"renewed": "COOPERATION_RENEWED", "threshold": "COOPERATION_THRESHOLD",
                   "defector_bonus": "COOPERATION_DEFECTOR_BONUS", "width": "COOPERATION_WIDTH",
                   "height": "COOPERATION_HEIGHT", "generations": "COOPERATION_GENERATIONS"}
SEED_VARIABLE = "COOPERATION_SEED"
