#!/usr/bin/env python3
"""The chart that the built program draws after its run: the model it was built with, whatever
that is, and no other. The program runs as a user runs it, in a folder with a link to the
checkout's Visualize.py and the real python3; then the visualiser runs by hand on the same
Score.csv, with nothing to tell it the model, and must say which one it assumed.

Usage: python3 tests/program-chart.py --program PROGRAM --renewed N --threshold T --bonus B
The model's values are the build's own, as CMake has them.
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from fractions import Fraction

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helpers import wait_until_reading_standard_input  # noqa: E402
SVG = "{http://www.w3.org/2000/svg}"
ARGUMENTS = None


def as_float(text):
    """A decimal as the program's float holds it."""
    return struct.unpack("f", struct.pack("f", float(Fraction(text))))[0]


def environment():
    """The caller's environment without a desktop, its PYTHON* settings or a program's model."""
    return {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith(("PYTHON", "COOPERATION_"))}


def chart_text(folder):
    root = ElementTree.parse(os.path.join(folder, "Score.svg")).getroot()
    return " ".join(" ".join(element.itertext()) for element in root.iter(SVG + "text")).replace("\u00a0", " ")


def model_line(summary):
    lines = [line for line in summary.splitlines() if line.startswith("Model: ")]
    return lines[0] if len(lines) == 1 else None


class ProgramsChart(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="program chart ")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.symlink(os.path.join(ROOT, "Visualize.py"), os.path.join(self.folder, "Visualize.py"))

    def run_program(self, *arguments):
        ran = subprocess.run([ARGUMENTS.program, *arguments], cwd=self.folder, env=environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stderr, b"")
        # The visualiser's summary follows the program's last line, its completion message.
        return ran.stdout.decode().rsplit(" ms)", 1)[1]

    def test_the_program_draws_the_model_it_was_built_with(self):
        renewed = ARGUMENTS.renewed
        summary = self.run_program("--seed", "7")
        line = model_line(summary)
        self.assertIsNotNone(line, summary)
        self.assertTrue(line.startswith(f"Model: renewed {renewed}, threshold "), line)
        self.assertTrue(line.endswith(", as the program that made this run was built"), line)
        told, bonus = line[len(f"Model: renewed {renewed}, threshold "):].split(",")[:2]
        self.assertEqual(as_float(told), as_float(ARGUMENTS.threshold), line)
        self.assertEqual(as_float(bonus.removeprefix(" bonus ")), as_float(ARGUMENTS.bonus), line)
        self.assertIn(", seed 7", summary.splitlines()[1])
        self.assertIn(f"Collapse ({renewed} or fewer cooperators)", summary)
        if Fraction(ARGUMENTS.bonus) > 0:
            # A model where defectors earn more is the chart's: the run follows it all the way.
            self.assertNotIn("Not the model's run", summary)
            self.assertIn(f"model Binomial({renewed}, ", summary)
        chart = chart_text(self.folder)
        self.assertIn(f"the {renewed} lowest ranked", chart)
        self.assertIn(line, chart)

    def test_a_run_stopped_at_its_pause_leaves_no_earlier_chart_and_says_how_to_draw_its_own(self):
        self.run_program("--seed", "7")
        chart = os.path.join(self.folder, "Score.svg")
        self.assertTrue(os.path.exists(chart))
        program = subprocess.Popen([ARGUMENTS.program], cwd=self.folder, env=environment(), stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until_reading_standard_input(program.pid)
            # The seed 7 run's chart went when this run emptied Score.csv.
            self.assertFalse(os.path.exists(chart), "the earlier run's chart would pass for this run's")
            program.send_signal(signal.SIGINT)
            _, errors = program.communicate(timeout=60)
        finally:
            program.kill()
            program.wait()
        self.assertEqual(program.returncode, -signal.SIGINT)
        line = errors.decode()
        self.assertTrue(line.startswith("cooperation: stopped by Ctrl-C at the pause: Score.csv holds the whole run"),
                        line)
        command = line.rstrip("\n").split("; the chart was not drawn, and ")[1]
        self.assertTrue(command.endswith(" draws it"), line)
        drawn = subprocess.run(shlex.split(command[:-len(" draws it")]) + ["--no-open"], cwd=self.folder,
                               env=environment(), stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual((drawn.returncode, drawn.stderr), (0, b""))
        model = model_line(drawn.stdout.decode())
        prefix = f"Model: renewed {ARGUMENTS.renewed}, threshold "
        self.assertTrue(model.startswith(prefix) and model.endswith(", as given"), model)
        threshold, bonus = model[len(prefix):-len(", as given")].split(", bonus ")
        self.assertEqual((as_float(threshold), as_float(bonus)), (as_float(ARGUMENTS.threshold),
                                                                   as_float(ARGUMENTS.bonus)))
        self.assertTrue(os.path.exists(chart))

    def test_drawn_again_by_hand_the_chart_says_which_model_it_assumed(self):
        self.run_program("--no-chart")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "Score.svg")))
        with open(os.path.join(ROOT, "model.json"), encoding="utf-8") as model:
            published = json.load(model)
        ran = subprocess.run([sys.executable, "Visualize.py", "--no-open"], cwd=self.folder, env=environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        line = model_line(ran.stdout.decode())
        self.assertIsNotNone(line, ran.stdout)
        self.assertTrue(line.startswith(f"Model: renewed {published['renewed']}, threshold {published['threshold']},"
                                        f" bonus {published['defector_bonus']}, the published one, assumed"), line)
        self.assertIn(line.split(" (for a changed")[0], chart_text(self.folder))


def main():
    global ARGUMENTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--renewed", type=int, required=True)
    parser.add_argument("--threshold", required=True)
    parser.add_argument("--bonus", required=True)
    ARGUMENTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
