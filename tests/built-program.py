#!/usr/bin/env python3
"""The built program held to the Python side.

ProgramsChart: the chart that the built program draws after its run: the model it was built
with, whatever that is, and no other. The program runs as a user runs it, in a folder with a link
to the checkout's Visualize.py and the real python3; then the visualiser runs by hand on the same
Score.csv, with nothing to tell it the model, and must say which one it assumed.

ProgramInterface: the program's interface as the Python side names it (cooperation/program.py):
its file's name, its options and seed range, its completion message, the file it writes and the
chart named after it, the visualiser it runs and the variables it sets for it. The program runs
in a scratch folder with a stand-in visualiser that records what it was given.

Usage: python3 tests/built-program.py --program PROGRAM --renewed N --threshold T --bonus B
                                      --width W --height H --generations G [ProgramsChart | ProgramInterface]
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
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helpers import wait_until_reading_standard_input  # noqa: E402
from cooperation import program  # noqa: E402
from cooperation.chart_files import chart_names  # noqa: E402
from cooperation.model_values import ModelValues  # noqa: E402
from cooperation.scorefile import read_score_file  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
ARGUMENTS = None

# Records the visualiser's arguments and every COOPERATION_ variable it was given.
STAND_IN = """import json, os, sys
with open("visualiser.json", "w") as out:
    json.dump({"argv": sys.argv, "environment": {k: v for k, v in os.environ.items() if k.startswith("COOPERATION_")}}, out)
"""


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


class ProgramInterface(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="program interface ")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        with open(os.path.join(self.folder, program.VISUALISER), "w", encoding="utf-8") as stand_in:
            stand_in.write(STAND_IN)

    def run_program(self, *arguments):
        return subprocess.run([ARGUMENTS.program, *arguments], cwd=self.folder, env=environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

    def visualiser(self):
        with open(os.path.join(self.folder, "visualiser.json"), encoding="utf-8") as record:
            return json.load(record)

    def test_the_program_is_built_as_named(self):
        self.assertEqual(os.path.basename(ARGUMENTS.program), program.PROGRAM)

    def test_its_options_and_seed_range_are_as_named(self):
        usage = self.run_program("--help").stdout.decode()
        for option in (program.SEED_OPTION, program.NO_CHART_OPTION):
            self.assertIn(f"[{option}", usage)
        self.assertIn(f"from 0 to {program.LARGEST_SEED}", usage)
        refused = self.run_program(program.SEED_OPTION, str(program.LARGEST_SEED + 1), program.NO_CHART_OPTION)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder, program.SCORE_FILE)))

    def test_a_run_ends_writes_and_tells_its_visualiser_as_named(self):
        for seed in (None, program.LARGEST_SEED):
            with self.subTest(seed=seed):
                ran = self.run_program(*([program.SEED_OPTION, str(seed)] if seed is not None else []))
                self.assertEqual((ran.returncode, ran.stderr), (0, b""))
                # Its completion message is the last it writes, and the milliseconds are read from it.
                self.assertEqual(len(program.COMPLETION.findall(ran.stdout)), 1, ran.stdout[-200:])
                self.assertTrue(ran.stdout.endswith(program.COMPLETION.search(ran.stdout).group(0)))
                score = read_score_file(os.path.join(self.folder, program.SCORE_FILE), program.SCORE_FILE)
                self.assertEqual((len(score.counts), score.cut_off), (ARGUMENTS.generations, None))
                self.assertEqual(chart_names(program.SCORE_FILE)[0], program.CHART_FILE)
                told = self.visualiser()
                self.assertEqual(told["argv"], [program.VISUALISER])
                expected = set(program.MODEL_VARIABLES.values()) | ({program.SEED_VARIABLE} if seed is not None else set())
                self.assertEqual(set(told["environment"]), expected)
                if seed is not None:
                    self.assertEqual(told["environment"][program.SEED_VARIABLE], str(seed))
                model = ModelValues.from_environment(told["environment"])
                self.assertEqual((model.renewed, model.width, model.height, model.generations),
                                 (ARGUMENTS.renewed, ARGUMENTS.width, ARGUMENTS.height, ARGUMENTS.generations))
                self.assertEqual(as_float(model.threshold), as_float(ARGUMENTS.threshold))
                self.assertEqual(as_float(model.defector_bonus), as_float(ARGUMENTS.bonus))

    def test_without_a_chart_no_visualiser_runs(self):
        ran = self.run_program(program.NO_CHART_OPTION)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "visualiser.json")))


def main():
    global ARGUMENTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--program", required=True)
    for name in ("renewed", "width", "height", "generations"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--threshold", required=True)
    parser.add_argument("--bonus", required=True)
    ARGUMENTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
