"""Tests of Visualize.py: reading Score.csv, the model's prediction and the chart."""

import math
import os
import random
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "Visualize.py")
sys.path.insert(0, ROOT)

import Visualize  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def record(generation, cooperators):
    return f"{generation};{cooperators / 1024:.6g};{cooperators};{1024 - cooperators}\n"


def sampled_run(generations, first=532, seed=1):
    """A run of the chain the simulation follows, drawn with Python's own generator."""
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        fresh = sum(rng.random() > 0.5 for _ in range(19))
        counts.append(max(counts[-1] - 19, 0) + fresh)
    return "".join(record(g, c) for g, c in enumerate(counts))


class Folder:
    """A scratch working directory holding one Score.csv (or whatever stands in its place)."""

    def __init__(self, test):
        self._folder = tempfile.TemporaryDirectory()
        test.addCleanup(self._folder.cleanup)
        self.path = self._folder.name

    def file(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(self.path, name), mode) as out:
            out.write(content)

    def run(self, *arguments):
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([sys.executable, SCRIPT, *arguments], cwd=self.path, env=environment,
                              capture_output=True, text=True, timeout=120)

    def chart(self):
        return os.path.join(self.path, "Score.svg")


class Prediction(unittest.TestCase):
    # Binomial(19, 1/2): P(X <= 5) = 0.0318 and P(X <= 6) = 0.0835, so its 5% point is 6 and,
    # by symmetry, its 95% point 13.
    def test_mean_band_and_collapse_for_small_starting_counts(self):
        cases = [
            # first count, generation, mean, lower, upper
            (0, 0, 0.0, 0, 0),
            (0, 1, 9.5, 6, 13),
            (20, 0, 20.0, 20, 20),
            (20, 1, 10.5, 7, 14),  # 1 survivor + Binomial(19, 1/2)
            (20, 2, 9.5 + 2 ** -19, 6, 13),  # only 1 + 19 fresh cooperators (2^-19) keeps one
            (40, 1, 30.5, 27, 34),  # 21 survivors + Binomial(19, 1/2)
            (40, 2, 21.0, None, None),  # 2 + Binomial(38, 1/2)
        ]
        for first, generation, mean, lower, upper in cases:
            with self.subTest(first=first, generation=generation):
                prediction = Visualize.Prediction(first, generation + 1)
                self.assertAlmostEqual(prediction.mean[generation], mean, places=12)
                if lower is not None:
                    self.assertEqual((prediction.lower[generation], prediction.upper[generation]), (lower, upper))

    def test_probability_of_collapse(self):
        from_twenty = Visualize.Prediction(20, 3)
        self.assertEqual(from_twenty.collapsed[0], 0.0)
        self.assertAlmostEqual(from_twenty.collapsed[1], 1 - 2 ** -19, places=15)
        from_forty = Visualize.Prediction(40, 3)
        self.assertEqual(from_forty.collapsed[1], 0.0)
        # 2 + Binomial(38, 1/2) <= 19
        self.assertAlmostEqual(from_forty.collapsed[2], sum(math.comb(38, k) for k in range(18)) / 2 ** 38,
                               places=12)

    def test_collapse_is_predicted_beyond_a_short_file(self):
        prediction = Visualize.Prediction(532, 3)
        self.assertEqual(len(prediction.mean), 3)
        # 532 falls by 9.5 a generation on average and is at 19 or below in about 54.
        self.assertTrue(50 <= prediction.collapse_generation(0.5) <= 58, prediction.collapse_generation(0.5))
        self.assertLessEqual(prediction.collapse_generation(0.05), prediction.collapse_generation(0.95))

    def test_summary_of_a_small_run(self):
        counts = [40, 25, 10, 12, 8]
        lines = Visualize.Summary(counts, Visualize.Prediction(counts[0], len(counts))).lines("Score.csv")
        text = "\n".join(lines)
        self.assertIn("5 generations (0-4), a partial run", text)
        self.assertIn("19 or fewer cooperators from generation 2", text)
        self.assertIn("mean share 0.00976562 (10.00 cooperators) over 2 generations", text)
        self.assertIn("range 0.0078125 to 0.0117188 (8 to 12 cooperators)", text)
        self.assertIn("model: mean share 0.00927734 (9.5 cooperators)", text)


class Chart(unittest.TestCase):
    def read_chart(self, folder):
        with open(folder.chart(), encoding="utf-8") as source:
            document = source.read()
        return document, ElementTree.fromstring(document)

    def test_full_and_partial_runs_are_drawn(self):
        cases = [
            # name, records, histogram bars, text that must be in the chart and the summary
            ("full run", sampled_run(10000), 20, ["10000 generations (0-9999)", "19 or fewer cooperators from"]),
            ("partial run", sampled_run(40), 0, ["40 generations (0-39), a partial run", "not reached"]),
        ]
        for name, content, bars, phrases in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", content)
                result = folder.run("--no-open")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn(f"Chart written to {folder.chart()}", result.stdout)

                document, svg = self.read_chart(folder)
                self.assertEqual(svg.tag, SVG + "svg")
                texts = " ".join("".join(element.itertext()) for element in svg.iter(SVG + "text"))
                for phrase in phrases:
                    self.assertIn(phrase, texts)
                    self.assertIn(phrase, result.stdout)
                for legend in ("this run", "model: mean", "model: 90% band", "Binomial(19, 1/2)"):
                    self.assertIn(legend, texts)
                self.assertIn("generation", texts)
                paths = {}
                for path in svg.iter(SVG + "path"):
                    paths.setdefault(path.get("class"), []).append(path.get("d"))
                # One line per series panel, however many records: the file stays small.
                self.assertEqual(len(paths["observed"]), 2)
                self.assertEqual(len(paths["model-mean"]), 2)
                self.assertEqual(len(paths["model-band"]), 2)
                for d in paths["observed"]:
                    self.assertLess(d.count("L"), 4000)
                self.assertLess(len(document), 200_000)
                # Self-contained: nothing fetched from elsewhere when it is opened.
                self.assertNotIn("href", document)
                self.assertNotIn("<script", document)
                self.assertEqual(sum(1 for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"), bars)

    def test_histogram_bars_follow_the_long_run_counts(self):
        counts = [30, 15] + [9] * 3 + [10]  # the collapse in generation 1, then 9, 9, 9, 10
        svg = ElementTree.fromstring(
            Visualize.render_svg(counts, Visualize.Prediction(30, len(counts)),
                                 Visualize.Summary(counts, Visualize.Prediction(30, len(counts))), "x.csv"))
        heights = [float(r.get("height")) for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"]
        self.assertEqual(len(heights), 20)
        self.assertAlmostEqual(heights[9], 3 * heights[10], places=0)
        self.assertEqual([h for i, h in enumerate(heights) if i not in (9, 10)], [0.0] * 18)


class BadInput(unittest.TestCase):
    def test_each_bad_file_gets_one_clear_line_and_status_one(self):
        good = record(0, 512) + record(1, 500)
        cases = [
            # name, how Score.csv is made (None: absent), words the message must hold
            ("missing", None, ["Score.csv", "not found"]),
            ("a directory", "directory", ["Score.csv", "directory"]),
            ("empty", "", ["Score.csv", "empty"]),
            ("malformed line", good + "2;0.5;512\n", ["Score.csv, line 3", "generation;share;cooperators;defectors"]),
            ("not a number", good + "2;half;512;512\n", ["Score.csv, line 3", "not a number"]),
            ("counts off", record(0, 512) + "1;0.5;512;500\n", ["Score.csv, line 2", "population of 1024"]),
            ("generation skipped", good + record(3, 490), ["Score.csv, line 3", "expected generation 2"]),
            ("share off the counts", good + "2;0.9;512;512\n", ["Score.csv, line 3", "share 0.9"]),
            ("binary", good.encode() + b"\xff\xfe\n", ["Score.csv, line 3", "not text"]),
        ]
        for name, content, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                if content == "directory":
                    os.mkdir(os.path.join(folder.path, "Score.csv"))
                elif content is not None:
                    folder.file("Score.csv", content)
                result = folder.run()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertFalse(os.path.exists(folder.chart()))

    def test_path_argument_names_the_file_and_places_the_chart_beside_it(self):
        folder = Folder(self)
        os.mkdir(os.path.join(folder.path, "runs"))
        folder.file("runs/first.csv", sampled_run(100))
        result = folder.run("runs/first.csv", "--no-open")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(folder.path, "runs", "Score.svg")))
        self.assertIn("first.csv: 100 generations", result.stdout)


class Viewer(unittest.TestCase):
    def test_opens_only_where_a_desktop_can_show_it(self):
        cases = [
            ("linux", {}, None),
            ("linux", {"DISPLAY": ":0"}, "xdg-open"),
            ("linux", {"WAYLAND_DISPLAY": "wayland-0"}, "xdg-open"),
            ("darwin", {}, "open"),
            ("win32", {"DISPLAY": ":0"}, None),
        ]
        for platform, environ, viewer in cases:
            with self.subTest(platform=platform, environ=environ):
                launched = []
                opened = Visualize.open_in_viewer("/tmp/Score.svg", platform, environ,
                                                  lambda command, **options: launched.append((command, options)))
                self.assertEqual(opened, viewer is not None)
                if viewer is None:
                    self.assertEqual(launched, [])
                else:
                    (command, options), = launched
                    self.assertEqual(command, [viewer, "/tmp/Score.svg"])
                    # Detached, so the run does not wait on the viewer.
                    self.assertTrue(options["start_new_session"])

    def test_a_missing_viewer_is_not_an_error(self):
        def missing(command, **options):
            raise FileNotFoundError(command[0])

        self.assertFalse(Visualize.open_in_viewer("/tmp/Score.svg", "linux", {"DISPLAY": ":0"}, missing))


if __name__ == "__main__":
    unittest.main()
