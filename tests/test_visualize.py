"""Tests of Visualize.py: reading score files, the model and its prediction, the summary, the
chart, the files and streams it writes to, and its command line.

Most cases call Visualize.main in this process; a child process is used where the process is
the behaviour: exit statuses, closed or failing streams, memory limits and the real command line.
"""

import contextlib
import hashlib
import io
import json
import math
import os
import random
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from fractions import Fraction
from unittest import mock
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "Visualize.py")
sys.path.insert(0, ROOT)

import Visualize  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
# The model as published, named here so that the tests hold whatever Visualize.py's defaults are.
PUBLISHED = Visualize.Model(19, "0.5")
FULL_RUN = 10000
HALF = PUBLISHED.p  # 1/2 - 65/2^31


def record(generation, cooperators, population=1024):
    share = Visualize.share_text(cooperators, population).decode()
    return f"{generation};{share};{cooperators};{population - cooperators}\n"


def run_of(counts, population=1024):
    return "".join(record(g, c, population) for g, c in enumerate(counts))


def sampled_counts(generations, first=532, seed=1, renewed=19):
    """A run of the chain the simulation follows, drawn with Python's own generator."""
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        fresh = bin(rng.getrandbits(renewed)).count("1")
        counts.append(max(counts[-1] - renewed, 0) + fresh)
    return counts


def sampled_run(generations, first=532, seed=1):
    return run_of(sampled_counts(generations, first, seed))


def ending_at_its_collapse():
    counts = sampled_counts(200)
    return counts[:next(g for g, c in enumerate(counts) if c <= 19) + 1]


def wait_until_reading_standard_input(pid):
    """Until the process sits in a read of its standard input (read is system call 0 on x86-64,
    63 on ARM), as /proc shows; where /proc cannot tell, a generous wait instead."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/syscall") as state:
                call = state.read().split()
        except OSError:
            time.sleep(3)
            return
        if call[:2] in (["0", "0x0"], ["63", "0x0"]):
            return
        time.sleep(0.01)


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (512 * 2 ** 20, 512 * 2 ** 20))


def score_of(counts, population=1024):
    return Visualize.ScoreFile(counts, population, None)


def analysed(counts, model=PUBLISHED, population=1024):
    """The score, prediction and summary the script makes of these counts."""
    score = score_of(counts, population)
    prediction = Visualize.Prediction(model, counts[0], len(counts))
    return score, prediction, Visualize.Summary(score, model, prediction, FULL_RUN)


def chart_of(counts, model=PUBLISHED, population=1024, name="x.csv"):
    score, prediction, summary = analysed(counts, model, population)
    return ElementTree.fromstring(Visualize.render_svg(score, model, prediction, summary, name))


def texts_of(svg):
    return [" ".join(element.itertext()) for element in svg.iter(SVG + "text")]


def classes_of(svg):
    return {element.get("class") for element in svg.iter() if element.get("class")}


class Result:
    def __init__(self, status, stdout, stderr):
        self.returncode, self.stdout, self.stderr = status, stdout, stderr

    @property
    def messages(self):
        return self.stderr.decode(errors="replace").splitlines()


def without_programs_model(environ):
    """The environment without the variables in which the program tells the chart its model."""
    return {k: v for k, v in environ.items() if not k.startswith("COOPERATION_")}


def hashlib_sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def published_file():
    """model.json as the checkout has it, read here rather than by the script under test."""
    with open(os.path.join(ROOT, "model.json"), encoding="utf-8") as model:
        return json.load(model)


class Folder:
    """A scratch working directory for runs of the script."""

    def __init__(self, test):
        self._folder = tempfile.TemporaryDirectory()
        test.addCleanup(self._folder.cleanup)
        self.path = self._folder.name
        self.test = test

    def file(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(self.path, name), mode) as out:
            out.write(content)

    def main(self, *arguments, stdin=b"", environment=None):
        """Visualize.main in this process, in the folder, with no desktop to open a chart on and
        no program's model in the environment but the one given."""
        stdout, stderr = io.StringIO(), io.StringIO()
        previous = os.getcwd()
        os.chdir(self.path)
        environ = {**without_programs_model(os.environ), "DISPLAY": "", "WAYLAND_DISPLAY": "", **(environment or {})}
        try:
            with mock.patch.dict(os.environ, {"DISPLAY": "", "WAYLAND_DISPLAY": ""}):
                status = Visualize.main(list(arguments), stdout, stderr, io.BytesIO(stdin), environ)
        finally:
            os.chdir(previous)
        return Result(status, stdout.getvalue().encode(), stderr.getvalue().encode())

    def run(self, *arguments, stdout=subprocess.PIPE, environment=None, preexec_fn=None, stdin=None):
        """The script in a process of its own, without the caller's PYTHON* settings, desktop or
        program's model."""
        clean = {k: v for k, v in without_programs_model(os.environ).items()
                 if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("PYTHON")}
        return subprocess.run([sys.executable, SCRIPT, *arguments], cwd=self.path, env={**clean, **(environment or {})},
                              stdout=stdout, stderr=subprocess.PIPE, stdin=stdin, preexec_fn=preexec_fn, timeout=120)

    def listing(self):
        return sorted(os.listdir(self.path))

    def chart(self, name="Score.svg"):
        return os.path.join(self.path, name)


def text_of(result):
    return result.stdout.decode(errors="replace") if isinstance(result.stdout, bytes) else (result.stdout or "")


class Refusals:
    def assertRefused(self, result, words, status=1, folder=None, before=None):
        """Refused with one line on standard error that holds the words, nothing on standard
        output, and, where a folder and its listing before the run are given, nothing written
        there."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertTrue(result.messages[0].startswith("Visualize.py: "), result.messages)
        for word in words:
            self.assertIn(word, result.messages[0])
        if folder is not None:
            self.assertEqual(folder.listing(), before, "no chart and nothing aside")


class Reading(unittest.TestCase, Refusals):
    def test_each_bad_file_gets_one_line_naming_what_is_wrong_and_status_one(self):
        good = record(0, 512) + record(1, 500)
        cases = [
            # name, Score.csv's content (None: absent, "directory", or a /dev path to read instead), words
            ("missing", None, ["Score.csv not found", "in the folder it runs in", "says so when it cannot"]),
            ("a directory", "directory", ["Score.csv", "is a directory"]),
            ("empty", "", ["Score.csv is empty"]),
            ("endless zeros", "/dev/zero", ["/dev/zero, line 1", "longer than any record"]),
            ("endless noise", "/dev/urandom", ["/dev/urandom, line 1"]),
            ("a line longer than any record", good + "2;" + "0" * 200 + "\n", ["line 3", "longer than any record"]),
            ("a field missing", good + "2;0.5;512\n", ["line 3", "generation;share;cooperators;defectors"]),
            ("spaces around the share", "0; 0.519531 ;532;492\n", ["line 1", "share ' 0.519531 '"]),
            ("a plus sign", "+0;0.519531;532;492\n", ["line 1", "generation;share"]),
            ("a digit separator", good + "0_2;0.5;512;512\n", ["line 3", "generation;share"]),
            ("a leading zero", good + "02;0.5;512;512\n", ["line 3", "generation;share"]),
            ("a negative count", good + "2;0;-1;1025\n", ["line 3", "generation;share"]),
            ("windows line ends", "0;0.519531;532;492\r\n", ["line 1", "found '0;0.519531;532;492\\x0d'"]),
            ("a share with an exponent", "0;5.19531e-1;532;492\n", ["line 1", "share '5.19531e-1'", "(0.519531)"]),
            ("a share off by a little", "0;0.51953;532;492\n", ["line 1", "share '0.51953'"]),
            ("a share of other counts", good + "2;0.9;512;512\n", ["line 3", "share '0.9'", "512 cooperators"]),
            ("a share of the defectors", "0;0.480469;532;492\n", ["line 1", "share '0.480469'", "(0.519531)"]),
            ("a share that is not a number", good + "2;half;512;512\n", ["line 3", "share 'half'"]),
            ("counts off", record(0, 512) + "1;0.5;512;500\n", ["line 2", "population of 1024"]),
            ("no population", "0;0;0;0\n", ["line 1", "a population of no organisms"]),
            ("a first generation other than 0", record(1, 512), ["line 1", "expected generation 0, found '1'"]),
            ("a generation skipped", good + record(3, 490), ["line 3", "expected generation 2, found '3'"]),
            ("bytes that are not text", good.encode() + b"\xff\xfe\n", ["line 3", "not text"]),
            ("control characters", good + "2;0.5\x1b[31m;512;512\n", ["line 3", "'0.5\\x1b[31m'"]),
            ("only a cut-off record", "0;0.51", ["line 1", "cut off", "no whole record before it"]),
            # After the last whole record, only the beginning of the next one is a cut record.
            ("junk after the last record", good + "\x1a", ["line 3", "\\x1a", "not the beginning of one"]),
            ("bytes after the last record", good.encode() + b"~X\xa4", ["line 3", "not the beginning of one"]),
            ("a record of the wrong generation, cut", good + "1;0.510742;523;", ["line 3", "not the beginning"]),
            ("a cut record with a wrong count", good + "2;0.5;511", ["line 3", "not the beginning of one"]),
            ("words after the last record", good + "garbage", ["line 3", "'garbage'", "not the beginning"]),
        ]
        for name, content, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                arguments = []
                if content == "directory":
                    os.mkdir(os.path.join(folder.path, "Score.csv"))
                elif isinstance(content, str) and content.startswith("/dev/"):
                    arguments = [content]
                elif content is not None:
                    folder.file("Score.csv", content)
                before = folder.listing()
                self.assertRefused(folder.main(*arguments), words, folder=folder, before=before)

    def test_endless_input_is_refused_in_bounded_memory(self):
        # Reading without a bound would fail here, not after gigabytes.
        folder = Folder(self)
        result = folder.run("/dev/zero", preexec_fn=limit_memory)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn("longer than any record", result.stderr.decode())

    def test_a_quoted_field_is_cut_short_after_forty_characters(self):
        cases = [("9" * 50, "'" + "9" * 40 + "'..."), ("9" * 40, "'" + "9" * 40 + "'"), ("9" * 41, "'" + "9" * 40 + "'...")]
        for share, shown in cases:
            with self.subTest(length=len(share)):
                message = Folder(self).main("-", stdin=f"0;{share};532;492\n".encode()).stderr.decode()
                self.assertIn(f"share {shown} is not", message)
                self.assertNotIn("9" * 41, message)
        self.assertEqual(Visualize.quoted(b"2;0.5;512\n"), "'2;0.5;512'")

    def test_a_cut_off_last_line_is_left_out_and_the_rest_drawn(self):
        whole = sampled_run(100)
        # The beginnings of generation 100's record, as a full disk leaves them: 9 cooperators.
        for tail in ["1", "10", "100;", "100;0.00", "100;0.0087890", "100;0.00878906;", "100;0.00878906;9;101"]:
            with self.subTest(tail=tail):
                folder = Folder(self)
                folder.file("Score.csv", whole + tail)
                result = folder.main()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.messages,
                                 ["Visualize.py: Score.csv, line 101: cut off before its end, so it is left out;"
                                  " drawing the 100 whole records before it"])
                self.assertIn("Score.csv: 100 generations (0-99)", text_of(result))
                self.assertTrue(os.path.exists(folder.chart()))

    def test_a_last_record_without_its_line_end_is_whole(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100).rstrip("\n"))
        result = folder.main()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn("100 generations (0-99)", text_of(result))

    def test_shares_are_read_exactly_as_the_simulation_writes_them(self):
        # As the program prints the float count / population: six significant digits, no
        # exponent, ties to even; 5 of 999 as a float is 0.005005, not the double's 0.00500501.
        written = {(0, 1024): "0", (1, 1024): "0.000976562", (2, 1024): "0.00195312", (19, 1024): "0.0185547",
                   (512, 1024): "0.5", (532, 1024): "0.519531", (1023, 1024): "0.999023", (1024, 1024): "1",
                   (5, 999): "0.005005", (1, 4096): "0.000244141"}
        for (count, population), share in written.items():
            with self.subTest(count=count, population=population):
                self.assertEqual(Visualize.share_text(count, population), share.encode())
                records = Visualize.Records(population)
                line = f"7;{share};{count};{population - count}\n".encode()
                self.assertEqual(records.count(line, 7), count)
                self.assertEqual(records.count(line, 7), count, "accepted again once known")
                with self.assertRaises(ValueError):
                    records.count(line.replace(share.encode(), share.encode() + b"0"), 7)

    def test_the_population_is_the_files_own(self):
        for population, counts in [(4096, [2048, 2030, 2011]), (999, [500, 481, 470]), (19, [19, 0, 19])]:
            with self.subTest(population=population):
                folder = Folder(self)
                folder.file("Score.csv", run_of(counts, population))
                # The published model, whatever RENEWED is: it fits a population of 19.
                result = folder.main("--renewed", "19")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"3 generations (0-2) of {population} organisms", text_of(result))

    def test_standard_input_is_read_for_a_dash(self):
        folder = Folder(self)
        result = folder.main("-", stdin=sampled_run(60).encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("standard input: 60 generations", text_of(result))
        self.assertEqual(folder.listing(), ["stdin.svg"])


class Prediction(unittest.TestCase):
    # Binomial(19, 1/2): P(X <= 5) = 0.0318 and P(X <= 6) = 0.0835, so its 5% point is 6 and,
    # by symmetry, its 95% point 13.
    def test_mean_band_and_collapse_for_small_starting_counts(self):
        p = HALF
        cases = [
            # first count, generation, mean, lower, upper
            (0, 0, 0.0, 0, 0),
            (0, 1, 19 * p, 6, 13),
            (20, 0, 20.0, 20, 20),
            (20, 1, 1 + 19 * p, 7, 14),  # 1 survivor + Binomial(19, p)
            (20, 2, 19 * p + p ** 19, 6, 13),  # only 1 + 19 fresh cooperators keeps one
            (40, 1, 21 + 19 * p, 27, 34),  # 21 survivors + Binomial(19, p)
            (40, 2, 2 + 38 * p, None, None),  # 2 + Binomial(38, p)
            (19, 5000, 19 * p, 6, 13),  # long settled
        ]
        for first, generation, mean, lower, upper in cases:
            with self.subTest(first=first, generation=generation):
                prediction = Visualize.Prediction(PUBLISHED, first, generation + 1)
                self.assertAlmostEqual(prediction.figure_at(prediction.mean, generation), mean, places=12)
                if lower is not None:
                    self.assertEqual((prediction.figure_at(prediction.lower, generation),
                                      prediction.figure_at(prediction.upper, generation)), (lower, upper))

    def test_probability_of_collapse(self):
        p, q = HALF, 1 - HALF
        from_twenty = Visualize.Prediction(PUBLISHED, 20, 3)
        self.assertEqual(from_twenty.collapsed[0], 0.0)
        self.assertAlmostEqual(from_twenty.collapsed[1], 1 - p ** 19, places=15)
        from_forty = Visualize.Prediction(PUBLISHED, 40, 3)
        self.assertEqual(from_forty.collapsed[1], 0.0)
        # 2 + Binomial(38, p) <= 19
        self.assertAlmostEqual(from_forty.collapsed[2], sum(math.comb(38, k) * p ** k * q ** (38 - k)
                                                            for k in range(18)), places=12)

    def test_the_collapse_generation_matches_an_exhaustive_chain(self):
        # Small models followed state by state with exact fractions: the distribution of the
        # first generation at `renewed` or fewer.
        for renewed, first in [(2, 9), (3, 14), (5, 23)]:
            with self.subTest(renewed=renewed, first=first):
                model = Visualize.Model(renewed, "0.5")
                p = Fraction(model.p)
                prediction = Visualize.Prediction(model, first, 40)
                states, collapsed = {first: Fraction(1)}, []
                for generation in range(25):
                    collapsed.append(float(sum(w for c, w in states.items() if c <= renewed)))
                    following = {}
                    for count, weight in states.items():
                        for fresh in range(renewed + 1):
                            chance = math.comb(renewed, fresh) * p ** fresh * (1 - p) ** (renewed - fresh)
                            after = max(count - renewed, 0) + fresh
                            following[after] = following.get(after, 0) + weight * chance
                    states = following
                for generation, chance in enumerate(collapsed):
                    self.assertAlmostEqual(prediction.figure_at(prediction.collapsed, generation), chance, places=12)

    def test_collapse_is_predicted_beyond_a_short_file(self):
        prediction = Visualize.Prediction(PUBLISHED, 532, 3)
        # 532 falls by 9.5 a generation on average and is at 19 or below in about 54; the
        # figures reach on until the model has settled, for the chart to draw.
        self.assertTrue(50 <= prediction.collapse_generation(0.5) <= 58, prediction.collapse_generation(0.5))
        self.assertLessEqual(prediction.collapse_generation(0.05), prediction.collapse_generation(0.95))
        self.assertGreater(prediction.settled, prediction.collapse_generation(0.95))
        self.assertEqual(prediction.horizon, prediction.settled)
        self.assertAlmostEqual(prediction.mean[-1], 19 * HALF, places=12)

    def test_a_fresh_value_is_a_cooperator_as_often_as_the_programs_floats_say(self):
        # Floats near a threshold t * 2^31 lie s apart; an output rounds onto t * 2^31 up to
        # half of s past it, ties going to the even one of the two.
        cases = [
            ("0.5", 2 ** 30 + 65),  # s = 128, and 2^30 / 128 is even: 2^30 + 64 rounds down
            ("0.75", 3 * 2 ** 29 + 65),  # s = 128 again
            ("0.25", 2 ** 29 + 33),  # s = 64
            ("0", 1),  # only output 0 is not above 0
            ("0.9999999", 2 ** 31 - 191),  # the float 1 - 2^-23, s = 128: 2^31 - 192 rounds down
        ]
        for threshold, first_cooperator in cases:
            with self.subTest(threshold=threshold):
                self.assertEqual(Visualize.cooperator_probability(Fraction(threshold)),
                                 (2 ** 31 - first_cooperator) / 2 ** 31)
        self.assertAlmostEqual(0.5 - HALF, 3.0e-8, places=9)

    def test_the_band_of_whole_counts_holds_more_than_ninety_percent(self):
        # 1 - 2 P(X <= 5) for Binomial(19, 1/2); the collapse of a run from 532 in the band's
        # 52-57 with 92.5% (published figures).
        self.assertEqual(PUBLISHED.band, (6, 13))
        self.assertAlmostEqual(PUBLISHED.band_share, 1 - 2 * sum(math.comb(19, k) for k in range(6)) / 2 ** 19,
                               places=6)
        prediction = Visualize.Prediction(PUBLISHED, 532, 10000)
        self.assertEqual((prediction.collapse_generation(0.05), prediction.collapse_generation(0.95)), (52, 57))
        self.assertEqual(f"{prediction.collapse_within(52, 57):.3f}", "0.925")


class Summary(unittest.TestCase):
    def lines(self, counts, model=PUBLISHED):
        return analysed(counts, model)[2].lines("Score.csv")

    def test_a_small_run_in_counts(self):
        text = "\n".join(self.lines([40, 25, 10, 12, 8]))
        self.assertIn("5 generations (0-4) of 1024 organisms, a partial run", text)
        self.assertIn("Cooperators: 40 of 1024 in generation 0, 8 in generation 4", text)
        self.assertIn("Collapse (19 or fewer cooperators): generation 2", text)
        self.assertIn("After it, generations 3-4: mean 10.00 cooperators, standard deviation 2.83", text)
        self.assertIn("model Binomial(19, 1/2): mean 9.5, standard deviation 2.18", text)
        self.assertIn("too few generations after the collapse (2) for a test", text)

    def test_the_collapse_is_the_first_count_of_renewed_or_fewer(self):
        cases = [([40, 21, 19, 9, 10], 2), ([40, 21, 20, 9], 3), ([19, 10], 0), ([40, 21, 20], None)]
        for counts, collapse in cases:
            with self.subTest(counts=counts):
                summary = analysed(counts)[2]
                self.assertEqual(summary.collapse, collapse)
                run = summary.long_run
                self.assertEqual(run.histogram if run else None,
                                 Visualize.tally(counts[collapse + 1:], 20) if collapse is not None
                                 and collapse + 1 < len(counts) else None)

    def test_the_predicted_collapse_with_the_chance_of_its_range(self):
        # From 532, as published: the model's median generation, and its 5% and 95% points in
        # order with the chance that the collapse falls between them.
        self.assertIn("  model: generation 54 (92.5% between 52 and 57)", self.lines(sampled_counts(200)))

    def test_only_a_run_short_of_a_whole_run_is_partial(self):
        for generations, partial in [(10000, False), (9999, True), (10001, False)]:
            with self.subTest(generations=generations):
                first = self.lines(sampled_counts(generations))[0]
                self.assertEqual("partial" in first, partial, first)

    def test_the_spread_against_the_models_exact_moments(self):
        # The sample variance of n draws of Binomial(19, p) has mean s2 = 19pq and variance
        # s2^2 (2 / (n - 1) + k / n), k the excess kurtosis (1 - 6pq) / (19pq).
        tail = sampled_counts(3000, first=9)[1:]
        summary = analysed([9] + tail)[2]
        run = summary.long_run
        n = len(tail)
        mean = sum(tail) / n
        variance = sum((c - mean) ** 2 for c in tail) / (n - 1)
        pq = HALF * (1 - HALF)
        s2 = 19 * pq
        kurtosis = (1 - 6 * pq) / s2
        self.assertAlmostEqual(run.variance, variance, places=9)
        self.assertAlmostEqual(run.variance_z, (variance - s2) / math.sqrt(s2 ** 2 * (2 / (n - 1) + kurtosis / n)),
                               places=9)
        self.assertAlmostEqual(run.mean_z, (mean - 19 * HALF) / math.sqrt(s2 / n), places=9)
        self.assertAlmostEqual(Visualize.two_sided_p(-1.959964), 0.05, places=6)

    def test_runs_the_model_cannot_explain_are_named_where_they_part(self):
        published_full = [532, 541] + [1012] * (10000 - 2)
        cases = [
            # name, counts, the line's words
            ("a count above the renewed number after the collapse", [40, 21, 19, 25, 9],
             "from generation 3: 25 cooperators after 19, where the model allows 0 to 19"),
            ("cooperators rising before the collapse", [532, 541, 550],
             "from generation 1: 541 cooperators after 532, where the model allows 513 to 532"),
            ("cooperators falling faster than the model renews", [532, 500],
             "from generation 1: 500 cooperators after 532, where the model allows 513 to 532"),
            ("a whole run that never collapses", published_full, "from generation 1: 541 cooperators after 532"),
        ]
        for name, counts, words in cases:
            with self.subTest(name):
                lines = self.lines(counts)
                part = [line for line in lines if line.startswith("Not the model's run")]
                self.assertEqual(len(part), 1, lines)
                self.assertIn(words, part[0])
                self.assertIn("no prediction is drawn from there on", part[0])
                self.assertFalse(any("fit to" in line or "z =" in line for line in lines), lines)
        lines = self.lines(published_full)
        self.assertIn("Collapse (19 or fewer cooperators): not reached in this run", lines)
        self.assertNotIn("  model: generation", "\n".join(lines), "no collapse predicted for a run that parts at 1")
        self.assertIn("Collapse (19 or fewer cooperators): not reached yet", self.lines([532, 520, 510]))


class Fit(unittest.TestCase):
    @staticmethod
    def survival(statistic, freedom):
        """The chance that chi-square of the given degrees of freedom exceeds the statistic, by
        the closed forms for whole degrees of freedom."""
        half = statistic / 2
        if freedom % 2 == 0:
            return math.exp(-half) * sum(half ** i / math.factorial(i) for i in range(freedom // 2))
        return math.erfc(math.sqrt(half)) + math.exp(-half) * sum(
            half ** (i + 0.5) / math.gamma(i + 1.5) for i in range((freedom - 1) // 2))

    def test_p_values_against_closed_forms_and_tables(self):
        cases = [
            # degrees of freedom, chi-square, p, decimal places
            *[(2, x, math.exp(-x / 2), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # closed form for 2
            *[(1, x, math.erfc(math.sqrt(x / 2)), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # and for 1
            *[(f, x, self.survival(x, f), 12) for f in (9, 13, 14) for x in (5.0, 12.3, 19.7, 40.0)],
            (1, 3.841, 0.05, 4),  # published critical values
            (10, 23.209, 0.01, 4),
            (13, 22.362, 0.05, 4),
            (13, 34.528, 0.001, 5),
            (13, 0.0, 1.0, 14),
        ]
        for freedom, statistic, p, places in cases:
            with self.subTest(freedom=freedom, statistic=statistic):
                self.assertAlmostEqual(Visualize.upper_regularised_gamma(freedom / 2, statistic / 2), p, places=places)

    def test_pooling_and_the_statistic_of_a_hand_worked_sample(self):
        # 200 generations expect 200 C(19, k) / 2^19 of each count k: 6.357 for 0 to 5 together
        # (1.921 up to 4 alone), and as much for 14 to 19; every count between expects more than 5.
        stuck = Visualize.tally([9] * 100 + [10] * 100, 20)
        expected = [p * 200 for p in PUBLISHED.fresh]
        self.assertEqual(Visualize.pooled_categories(expected), [(0, 5)] + [(k, k) for k in range(6, 14)] + [(14, 19)])
        # 35.239 expected at 9 and at 10 each, 129.521 in the eight empty categories:
        # 129.521 + 2 (100 - 35.239)^2 / 35.239 = 129.521 + 2 x 119.013 = 367.546 on 10 - 1
        # degrees of freedom.
        fit = Visualize.chi_square_fit(stuck, PUBLISHED.fresh)
        self.assertAlmostEqual(fit.statistic, 367.546, places=3)
        self.assertEqual(fit.freedom, 9)
        self.assertLess(fit.p, 1e-70)
        # This run's length pools 0 to 3 and 16 to 19: 14 categories.
        self.assertEqual(len(Visualize.pooled_categories([p * 9944 for p in PUBLISHED.fresh])), 14)

    def test_a_run_of_the_model_fits_and_a_stuck_one_does_not(self):
        cases = [
            # the counts after the collapse, what the summary's line says
            (sampled_counts(10000)[60:], ", p = 0."),
            ([9, 10] * 2500, "p < 0.001: strong evidence against Binomial(19, 1/2)"),
            ([9] * 99, "too few generations after the collapse (99) for a test to say much; it takes 100"),
            ([9, 10] * 50, "fit to Binomial(19, 1/2): chi-square"),  # exactly enough
        ]
        for tail, words in cases:
            with self.subTest(words=words):
                self.assertIn(words, "\n".join(analysed([15] + tail)[2].lines("x")))
        run = analysed(sampled_counts(10000)[59:])[2].long_run
        self.assertGreater(run.fit.p, 0.01, "a run drawn from the model itself")
        self.assertAlmostEqual(run.fit.p, self.survival(run.fit.statistic, run.fit.freedom), places=12)


class Chart(unittest.TestCase):
    def read_chart(self, path):
        with open(path, encoding="utf-8") as source:
            document = source.read()
        return document, ElementTree.fromstring(document)

    def test_an_axis_of_generations_or_counts_has_whole_ticks_only(self):
        # Generations and counts are whole: a step of 2.5 (spans of 13-20 in 6 or 8 ticks, as a
        # histogram of collapse generations has) would label ticks between them.
        for span in range(1, 400):
            for xticks in (6, 8):
                panel = Visualize.Panel(Visualize.Box(0, 0, 500, 200), (40.5, 40.5 + span), 10)
                parts = Visualize.frame(panel, "t", "x", ("y", Visualize.count_label), xticks)
                svg = ElementTree.fromstring(f'<svg xmlns="http://www.w3.org/2000/svg">{"".join(parts)}</svg>')
                ticks = [" ".join(t.itertext()) for t in svg.iter(SVG + "text") if t.get("y") == "222.0"]
                with self.subTest(span=span, xticks=xticks):
                    self.assertTrue(ticks)
                    self.assertTrue(all(re.fullmatch("[0-9]+", tick) for tick in ticks), ticks)

    def test_full_and_partial_runs_are_drawn(self):
        cases = [
            # name, records, histogram bars, phrases in the chart and the summary, legend labels
            ("full run", sampled_run(10000), 20,
             ["10000 generations (0-9999)", "Collapse (19 or fewer cooperators): generation",
              "fit to Binomial(19, 1/2): chi-square"],
             ["this run", "model: mean", "model: 5%-95% of the count each generation",
              "this run's collapse: generation", "model's collapse: generation 54, 92.5% within 52-57",
              "this run: generations at each count (darker: more)", "this run: mean over 201 generations",
              "model: mean 9.5", "model: 6-13 cooperators, 93.6% of generations", "this run",
              "model: Binomial(19, 1/2)"]),
            ("partial run", sampled_run(40), 0, ["40 generations (0-39) of 1024 organisms, a partial run",
                                                 "not reached yet"],
             ["this run", "model: mean", "model: 5%-95% of the count each generation", "model's collapse"]),
        ]
        for name, content, bars, phrases, legends in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", content)
                result = folder.main("--renewed", "19", "--threshold", "0.5")  # the sampled runs' model
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertIn(f"Chart written to {folder.chart()}", text_of(result))

                document, svg = self.read_chart(folder.chart())
                self.assertEqual(svg.tag, SVG + "svg")
                texts = [t.replace("\u00a0", " ") for t in texts_of(svg)]
                for phrase in phrases:
                    self.assertTrue(any(phrase in t for t in texts), phrase)
                    self.assertIn(phrase, text_of(result))
                # The legends name what is drawn, and nothing else.
                labels = [" ".join(t.itertext()) for g in svg.iter(SVG + "g") if g.get("class") == "legend"
                          for t in g.iter(SVG + "text")]
                for legend in legends:
                    self.assertTrue(any(label.startswith(legend) for label in labels), (legend, labels))
                self.assertEqual(len(labels), len(legends), labels)
                # One line per series, however many records: the file stays small.
                for path in svg.iter(SVG + "path"):
                    self.assertLess(path.get("d", "").count("L"), 4000)
                self.assertLess(len(document), 200_000)
                # Self-contained: nothing fetched from elsewhere when it is opened.
                self.assertNotIn("href", document)
                self.assertNotIn("<script", document)
                self.assertEqual(sum(1 for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"), bars)

    def test_each_panels_legend_names_what_it_draws_and_nothing_else(self):
        # A label by its opening words, and the class of what it stands for.
        meanings = [("this run: generations at each count", "observed-density"),
                    ("this run: mean over", "observed-mean"), ("this run's collapse", "observed-collapse"),
                    ("this run", "observed"), ("model's collapse", "model-collapse"), ("model: mean", "model-mean"),
                    ("model: 5%-95%", "model-band"), ("model: 6-13", "model-band"), ("model: Binomial", "model-mark")]
        cases = [("a whole run", sampled_counts(10000)), ("a partial run", sampled_counts(40)),
                 ("collapsed from the start", [12] + sampled_counts(300, first=12)[1:]),
                 ("a short long run", [30, 15] + [1, 2, 3] * 20), ("one record", [532]),
                 ("never collapsing", [532, 541] + [1012] * 500), ("ending at its collapse", ending_at_its_collapse())]
        for name, counts in cases:
            for region in (g for g in chart_of(counts).iter(SVG + "g") if g.get("class") == "region"):
                with self.subTest(name, region=region.get("id")):
                    labels = [t.text for g in region.iter(SVG + "g") if g.get("class") == "legend"
                              for t in g.iter(SVG + "text")]
                    named = {next(css for words, css in meanings if label.startswith(words)) for label in labels}
                    drawn = {css for css in classes_of(region) if css in {css for _, css in meanings}}
                    if "observed-bar" in classes_of(region):
                        drawn = (drawn | {"observed"}) if any(float(r.get("height")) > 0 for r in region.iter(SVG + "rect")
                                                              if r.get("class") == "observed-bar") else drawn
                    self.assertEqual(named, drawn, labels)

    def test_every_text_fits_its_part_of_the_page_by_the_fonts_widths(self):
        # The browser check (chart-layout.py) asks a real font engine; this holds the chart to
        # the widths it measures with.
        long_name = "experiment_2024-06-01_seed42_population1024_long_run_" + "x" * 160 + ".csv"
        cases = [("a long name", sampled_counts(10000), long_name),
                 ("a realistic name", sampled_counts(10000), "experiment_2024-06-01_seed42_population1024_long_run.csv"),
                 ("a partial run", sampled_counts(40), long_name), ("one record", [532], long_name)]
        for name, counts, file_name in cases:
            score, prediction, summary = analysed(counts)
            svg = ElementTree.fromstring(Visualize.render_svg(score, PUBLISHED, prediction, summary, file_name))
            for region in (g for g in svg.iter(SVG + "g") if g.get("class") == "region"):
                x, _, width, _ = (float(v) for v in region.get("data-box").split())
                for element in region.iter(SVG + "text"):
                    if element.get("transform"):
                        continue
                    with self.subTest(name, region=region.get("id"), text=element.text[:40]):
                        size, left = float(element.get("font-size")), float(element.get("x"))
                        extent = Visualize.text_width(element.text, size, element.get("font-weight") == "bold")
                        anchor = element.get("text-anchor")
                        start = left - (extent if anchor == "end" else extent / 2 if anchor == "middle" else 0)
                        self.assertGreaterEqual(start, x - 0.5)
                        self.assertLessEqual(start + extent, x + width + 0.5)

    def test_the_long_runs_ink_outside_the_band_is_as_rare_as_its_generations(self):
        counts = sampled_counts(10000)
        score, prediction, summary = analysed(counts)
        svg = ElementTree.fromstring(Visualize.render_svg(score, PUBLISHED, prediction, summary, "x.csv"))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        band = next(r for r in whole.iter(SVG + "rect") if r.get("class") == "model-band")
        top, bottom = float(band.get("y")), float(band.get("y")) + float(band.get("height"))
        inside = outside = 0.0
        for path in whole.iter(SVG + "path"):
            if path.get("class") != "observed-density":
                continue
            opacity = min(float(path.get("fill-opacity")), 1.0)  # as a renderer takes it
            for cell in re.findall(r"M([-\d.]+),([-\d.]+)h([-\d.]+)v([-\d.]+)", path.get("d")):
                x, y, width, height = (float(v) for v in cell)
                ink = width * height * opacity
                if top - 0.5 <= y and y + height <= bottom + 0.5:
                    inside += ink
                else:
                    outside += ink
        data = summary.long_run.outside_band
        self.assertAlmostEqual(outside / (inside + outside), data, delta=0.1 * data)

    def test_the_long_run_holds_the_run_against_the_fresh_values_alone(self):
        svg = chart_of(sampled_counts(2000))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        drawn = [element.get("class") for element in whole.iter() if element.get("class")]
        # The model under the run, its mean over it; every model line flat across the panel.
        self.assertLess(drawn.index("model-band"), drawn.index("observed-density"))
        self.assertLess(drawn.index("observed-mean"), drawn.index("model-mean"))
        for element in whole.iter(SVG + "line"):
            if element.get("class", "").startswith("model"):
                self.assertEqual(element.get("y1"), element.get("y2"))

    def test_the_moving_mean_is_centred_and_narrows_at_the_ends(self):
        counts = [1024, 0, 10, 20, 30, 40, 1024]
        means = list(Visualize.centred_mean(counts, 1, 5, 3))
        self.assertEqual([g for g, _ in means], [1, 2, 3, 4, 5])
        self.assertEqual([m for _, m in means], [5, 10, 20, 30, 35])

    def test_histogram_bars_follow_the_long_run_counts(self):
        svg = chart_of([30, 15] + [9] * 3 + [10])  # the collapse in generation 1, then 9, 9, 9, 10
        heights = [float(r.get("height")) for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"]
        self.assertEqual(len(heights), 20)
        self.assertAlmostEqual(heights[9], 3 * heights[10], places=0)
        self.assertEqual([h for i, h in enumerate(heights) if i not in (9, 10)], [0.0] * 18)

    def test_the_histogram_stays_inside_its_panel_whatever_the_counts(self):
        # A short or stuck long run makes bars far taller than the model's marks.
        for name, counts in [("stuck", [30, 15] + [9] * 50), ("short", [30, 15, 3]), ("model", sampled_counts(3000))]:
            with self.subTest(name):
                svg = chart_of(counts)
                frame = next(r for r in svg.iter(SVG + "rect") if r.get("class") is None and
                             any(g.get("id") == "histogram" for g in svg.iter(SVG + "g") if r in list(g.iter())))
                top = float(frame.get("y"))
                for bar in svg.iter(SVG + "rect"):
                    if bar.get("class") == "observed-bar":
                        self.assertGreaterEqual(float(bar.get("y")), top - 0.05)

    def test_a_changed_model_is_named_in_every_label(self):
        cases = [
            # name, counts, population, model, words every model label holds, words none may hold
            ("50 renewed", sampled_counts(3000, renewed=50), 1024, Visualize.Model(50, "0.5"),
             ["50"], ["Binomial(19", "- 19,", "the 19 lowest", "(19 or fewer", "19 or fewer cooperators"]),
            ("a 64 x 64 grid", sampled_counts(3000, first=2048), 4096, PUBLISHED, ["4096"], ["1024"]),
        ]
        for name, counts, population, model, words, absent in cases:
            with self.subTest(name):
                svg = chart_of(counts, model, population)
                texts = [t.replace("\u00a0", " ") for t in texts_of(svg)]
                whole = "\n".join(texts)
                for word in absent:
                    self.assertNotIn(word, whole)
                labels = [t for t in texts if "Binomial" in t or "renew" in t or "lowest" in t or "organisms" in t
                          or "fewer" in t]
                self.assertGreater(len(labels), 3, texts)
                for label in labels:
                    if "Binomial" in label or "fewer" in label or "lowest" in label:
                        self.assertTrue(any(word in label for word in words) or population != 1024, label)
                if population != 1024:
                    self.assertIn(f"of {population} organisms", whole)

    def test_runs_the_model_cannot_explain_are_drawn_whole_without_the_model_after_they_part(self):
        cases = [
            # name, counts, whether any prediction is drawn
            ("cooperators rising from the start", [532] + [1012] * 9999, False),
            ("above the renewed number after the collapse", sampled_counts(500)[:300] + [25] + [9] * 100, True),
        ]
        for name, counts, predicted in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                early = next(g for g in svg.iter(SVG + "g") if g.get("id") == "early")
                observed = [p for p in early.iter() if p.get("class") == "observed"]
                self.assertEqual(len(observed), 1)
                self.assertEqual(any(p.get("class", "").startswith("model") for p in early.iter()), predicted)
                whole = next((g for g in svg.iter(SVG + "g") if g.get("id") == "whole"), None)
                if whole is not None:
                    self.assertFalse(any(p.get("class", "").startswith("model") for p in whole.iter()))
                texts = "\n".join(texts_of(svg))
                self.assertIn("Not the model's run from generation", texts.replace("\u00a0", " "))
                self.assertNotIn("not reached yet", texts)
        # Drawn whole: the first panel spans the whole run that never collapses.
        svg = chart_of([532] + [1012] * 9999)
        self.assertTrue(any(t.startswith("Generations 0-9999") for t in texts_of(svg)), texts_of(svg))
        self.assertTrue(any("not reached in this run" in t for t in texts_of(svg)))

    def test_every_series_the_legend_names_is_visible(self):
        cases = [
            # name, counts
            ("one record", [532]),
            ("the collapse the last record", ending_at_its_collapse()),
            ("collapsed from the start", [12, 9, 10, 11]),
        ]
        for name, counts in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                early = next(g for g in svg.iter(SVG + "g") if g.get("id") == "early")
                observed = next(p for p in early.iter() if p.get("class") == "observed")
                if len(counts) == 1:
                    self.assertEqual(observed.tag, SVG + "circle")
                else:
                    self.assertGreater(observed.get("d").count("L"), 0)
        self.assertIn("The long run: none after the collapse", texts_of(chart_of(ending_at_its_collapse())))

    def test_the_histogram_legend_covers_no_bar(self):
        cases = [("low counts common", [30, 15] + [1, 2, 3] * 40), ("one bar at 100%", [30, 15] + [4] * 40),
                 ("a run of the model", sampled_counts(400))]
        for name, counts in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                histogram = next(g for g in svg.iter(SVG + "g") if g.get("id") == "histogram")
                legend = next(g for g in histogram.iter(SVG + "g") if g.get("class") == "legend")
                labels = list(legend.iter(SVG + "text"))
                left = min(float(t.get("x")) for t in labels) - 38
                right = max(float(t.get("x")) + Visualize.text_width(t.text, Visualize.SMALL) for t in labels)
                top = min(float(t.get("y")) for t in labels) - Visualize.SMALL
                for bar in histogram.iter(SVG + "rect"):
                    if bar.get("class") == "observed-bar" and float(bar.get("height")) > 0:
                        x, y, width = (float(bar.get(k)) for k in ("x", "y", "width"))
                        apart = x + width < left or x > right or y + float(bar.get("height")) < top
                        self.assertTrue(apart or y > max(float(t.get("y")) for t in labels) + 6, (name, x, y))

    def test_long_names_are_shortened_in_the_chart_and_whole_in_its_title(self):
        name = "experiment_2024-06-01_seed42_population1024_long_run_" + "x" * 150 + ".csv"
        score, prediction, summary = analysed(sampled_counts(200))
        svg = ElementTree.fromstring(Visualize.render_svg(score, PUBLISHED, prediction, summary, name))
        self.assertEqual(svg.find(SVG + "title").text, "Cooperation under selection: " + name)
        for element in svg.iter(SVG + "text"):
            self.assertNotIn(name, element.text)
        self.assertTrue(any("\u2026" in t for t in texts_of(svg)))

    def test_text_is_measured_and_wrapped_by_width(self):
        self.assertEqual(Visualize.text_width("MM", 16), 2 * 1767 * 16 / 2048)
        self.assertGreater(Visualize.text_width("ab", 16, bold=True), Visualize.text_width("ab", 16))
        lines = Visualize.wrapped("one two three four five six", Visualize.text_width("one two three", 16), 16)
        self.assertEqual(lines, ["one two three", "four five six"])
        short = Visualize.shortened("a" * 100 + "b" * 100, 200, 16)
        self.assertLessEqual(Visualize.text_width(short, 16), 200)
        self.assertTrue(short.startswith("a") and short.endswith("b") and "\u2026" in short, short)
        self.assertEqual(Visualize.wrapped(f"p{Visualize.KEEP}={Visualize.KEEP}0.10", 10, 16),
                         [Visualize.shortened(f"p{Visualize.KEEP}={Visualize.KEEP}0.10", 10, 16)])

    def test_a_name_with_control_characters_or_bytes_that_are_not_text_makes_a_well_formed_chart(self):
        folder = Folder(self)
        name = b"run\x01\x1b\x7f\xff<&>.csv"
        with open(os.path.join(folder.path.encode(), name), "w") as out:
            out.write(sampled_run(100))
        result = folder.main(os.fsdecode(name))
        self.assertEqual(result.returncode, 0, result.stderr)
        document, svg = self.read_chart(os.path.join(folder.path.encode(), b"run\x01\x1b\x7f\xff<&>.svg"))
        title = svg.find(SVG + "title").text
        self.assertEqual(title, "Cooperation under selection: run\\x01\\x1b\\x7f\\xff<&>.csv")
        self.assertIn("run\\x01\\x1b\\x7f\\xff<&>.csv: 100 generations", text_of(result))


class Writing(unittest.TestCase, Refusals):
    def test_a_chart_that_cannot_be_written_leaves_nothing_aside(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        folder = Folder(self)
        folder.file("Score.csv", sampled_run(10000))
        before = folder.listing()
        result = folder.run("--no-open", preexec_fn=small_files)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["Visualize.py: cannot write the chart Score.svg: File too large"])
        self.assertEqual(folder.listing(), before)

    def test_a_refused_rename_leaves_nothing_aside(self):
        folder = Folder(self)
        chart = folder.chart()
        with mock.patch.object(os, "replace", side_effect=PermissionError(13, "Permission denied")):
            with self.assertRaises(PermissionError):
                Visualize.write_whole(chart, "<svg/>")
        self.assertEqual(folder.listing(), [])

    def test_the_chart_takes_the_umask_and_is_written_aside_beside_itself(self):
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)):
                folder, elsewhere = Folder(self), Folder(self)
                chart = os.path.join(folder.path, "Score.svg")
                renamed = []
                real_replace = os.replace
                previous = os.umask(mask)
                try:
                    with mock.patch.object(os, "replace", side_effect=lambda a, b: (renamed.append(a),
                                                                                   real_replace(a, b))):
                        with working_folder(elsewhere.path):
                            Visualize.write_whole(chart, "<svg/>")
                finally:
                    os.umask(previous)
                self.assertEqual(folder.listing(), ["Score.svg"])
                self.assertEqual(oct(os.stat(chart).st_mode & 0o777), oct(0o666 & ~mask))
                self.assertEqual(os.path.dirname(renamed[0]), folder.path, "aside in the chart's own folder")
                self.assertLess(len(os.path.basename(renamed[0])), 40)

    def test_the_chart_is_utf8_whatever_the_locale(self):
        # A name too long for a line is shortened with an ellipsis, which ASCII cannot hold.
        folder = Folder(self)
        name = "r" * 200 + ".csv"
        folder.file(name, sampled_run(100))
        result = folder.run(name, "--no-open", environment={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(folder.chart("r" * 200 + ".svg"), encoding="utf-8") as chart:
            self.assertIn("\u2026", chart.read())


@contextlib.contextmanager
def working_folder(path):
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


class Names(unittest.TestCase, Refusals):
    def test_the_chart_is_named_after_its_input_beside_it(self):
        cases = [("Score.csv", "Score.svg"), ("p300.csv", "p300.svg"), ("runs/first.csv", "runs/first.svg"),
                 ("data", "data.svg"), ("run.txt", "run.txt.svg"), ("drawn.svg", "drawn.svg.svg"),
                 ("drawn.SVG", "drawn.SVG.svg"), ("RUN.CSV", "RUN.svg")]
        for source, chart in cases:
            with self.subTest(source=source):
                folder = Folder(self)
                os.makedirs(os.path.join(folder.path, "runs"))
                folder.file(source, sampled_run(60))
                result = folder.main(source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(folder.chart(chart)), folder.listing())
                self.assertIn(f"Chart written to {folder.chart(chart)}", text_of(result))
                self.assertIn(f"{os.path.basename(source)}: 60 generations", text_of(result))
                with open(os.path.join(folder.path, source)) as kept:
                    self.assertEqual(kept.read(), sampled_run(60), "the input is left as it was")

    def test_a_chart_replaces_only_its_own_inputs_chart(self):
        folder = Folder(self)
        for name, generations in [("run.csv", 60), ("run", 70), ("run.txt", 80)]:
            folder.file(name, sampled_run(generations))
        folder.file("mine.svg", "<svg>a chart of the user's own</svg>")
        folder.file("mine.csv", sampled_run(90))
        steps = [
            # input, chart written, or None where refused
            ("run.csv", "run.svg"), ("run.txt", "run.txt.svg"), ("run.csv", "run.svg"),
            ("run", None),  # run.svg is run.csv's chart
            ("mine.csv", "mine.csv.svg"),  # mine.svg is another file
            ("mine.csv", "mine.csv.svg"),
        ]
        for source, chart in steps:
            with self.subTest(source=source):
                result = folder.main(source)
                if chart is None:
                    self.assertRefused(result, ["run.svg holds another file, not a chart of run", "-o"])
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"Chart written to {folder.chart(chart)}", text_of(result))
        with open(folder.chart("mine.svg")) as mine:
            self.assertEqual(mine.read(), "<svg>a chart of the user's own</svg>")
        with open(folder.chart("run.svg")) as chart:
            self.assertIn("<title>Cooperation under selection: run.csv</title>", chart.read())
        self.assertEqual(folder.listing(), sorted(["run.csv", "run", "run.txt", "mine.svg", "mine.csv", "run.svg",
                                                   "run.txt.svg", "mine.csv.svg"]))

    def test_a_name_taken_twice_is_refused_with_nothing_written(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        for taken in ("Score.svg", "Score.csv.svg"):
            os.mkdir(folder.chart(taken))
        before = folder.listing()
        self.assertRefused(folder.main(), ["Score.svg and Score.csv.svg hold another file", "-o"], folder=folder,
                           before=before)

    def test_any_chart_name_the_system_takes_works(self):
        for length in (200, 232, 251):
            with self.subTest(length=length):
                folder = Folder(self)
                source = "r" * (length - 4) + ".csv"  # its chart's name is as long
                folder.file(source, sampled_run(60))
                result = folder.main(source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(folder.chart("r" * (length - 4) + ".svg")))

    def test_inputs_that_are_not_files_in_a_folder_are_charted_in_the_working_folder(self):
        cases = [
            # arguments, standard input, the chart in the working folder, the summary's name
            (["-"], True, "stdin.svg", "standard input"),
            (["/dev/stdin"], True, "stdin.svg", "standard input"),
            (["-", "-o", "elsewhere.svg"], True, "elsewhere.svg", "standard input"),
            (["Score.csv", "--output", "named.svg"], False, "named.svg", "Score.csv"),
        ]
        for arguments, piped, chart, name in cases:
            with self.subTest(arguments=arguments):
                folder = Folder(self)
                folder.file("Score.csv", sampled_run(60))
                with open(os.path.join(folder.path, "Score.csv"), "rb") as source:
                    result = folder.run(*arguments, "--no-open", stdin=source if piped else subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{name}: 60 generations", text_of(result))
                self.assertEqual(folder.listing(), sorted(["Score.csv", chart]))

    def test_a_process_substitution_is_charted_in_the_working_folder(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        result = subprocess.run(["bash", "-c", f'"{sys.executable}" "{SCRIPT}" <(cat Score.csv) --no-open'],
                                cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        charts = [name for name in folder.listing() if name.endswith(".svg")]
        self.assertEqual(len(charts), 1, folder.listing())
        self.assertRegex(charts[0], r"^[0-9]+\.svg$")
        self.assertIn("/dev/fd/", text_of(result))

    def test_a_chart_is_never_written_among_the_systems_files(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        for output in ("/dev/null", "/dev/shm/chart.svg", "/proc/self/chart.svg"):
            with self.subTest(output=output):
                self.assertRefused(folder.main("-o", output), ["will not write the chart", output])


class Streams(unittest.TestCase):
    def test_a_summary_that_cannot_be_printed_still_leaves_the_chart(self):
        def close_standard_output():
            os.close(1)

        def read_only_standard_output():
            # What the simulation leaves on a standard output that was closed when it started.
            os.dup2(os.open(os.devnull, os.O_RDONLY), 1)

        cases = [
            # name, standard output, set-up in the child, exit status, words on standard error
            ("closed", None, close_standard_output, 1, ["standard output is closed"]),
            ("not writable", None, read_only_standard_output, 1,
             ["summary could not be printed", "Bad file descriptor"]),
            ("full", "/dev/full", None, 1, ["summary could not be printed", "No space left on device"]),
        ]
        for name, output, setup, status, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", sampled_run(200))
                with contextlib.ExitStack() as stack:
                    stdout = stack.enter_context(open(output, "wb")) if output else None
                    result = folder.run("--no-open", stdout=stdout, preexec_fn=setup)
                self.assertEqual(result.returncode, status)
                message = result.stderr.decode()
                self.assertEqual(len(message.splitlines()), 1, message)
                for word in words:
                    self.assertIn(word, message)
                self.assertTrue(os.path.isfile(folder.chart()))

    def test_a_reader_that_stops_early_ends_it_quietly(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(200))
        reader, writer = os.pipe()
        os.close(reader)
        with open(writer, "wb") as stdout:
            result = folder.run("--no-open", stdout=stdout)
        self.assertEqual((result.returncode, result.stderr), (1, b""))
        self.assertTrue(os.path.isfile(folder.chart()))

    def test_an_interrupted_run_exits_as_interrupted(self):
        folder = Folder(self)
        # Standard input a pipe that stays open: the script reads its records and waits for more.
        reader, writer = os.pipe()
        try:
            child = subprocess.Popen([sys.executable, SCRIPT, "-", "--no-open"], cwd=folder.path, stdin=reader,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.write(writer, sampled_run(10).encode())
            wait_until_reading_standard_input(child.pid)
            child.send_signal(signal.SIGINT)
            _, errors = child.communicate(timeout=60)
        finally:
            os.close(reader)
            os.close(writer)
        self.assertEqual((child.returncode, errors), (130, b""))

    def test_a_name_the_console_cannot_show_is_escaped(self):
        cases = [
            # file name, console encoding, the name as the summary shows it
            (b"p\xff.csv", "utf-8", "p\\xff.csv"),  # a byte that is not text in any encoding
            (b"p\xff.csv", "ascii", "p\\xff.csv"),
            ("p\u00e9.csv".encode(), "utf-8", "p\u00e9.csv"),
            ("p\u00e9.csv".encode(), "ascii", "p\\xe9.csv"),  # text the console cannot encode
        ]
        for name, encoding, shown in cases:
            with self.subTest(name=name, encoding=encoding):
                folder = Folder(self)
                with open(os.path.join(folder.path.encode(), name), "w") as out:
                    out.write(sampled_run(100))
                result = folder.run(os.fsdecode(name), "--no-open",
                                    environment={"PYTHONIOENCODING": encoding, "LC_ALL": "C.UTF-8"})
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertIn(f"{shown}: 100 generations", text_of(result))
                self.assertIn(name[:-4] + b".svg", os.listdir(folder.path.encode()))


class Arguments(unittest.TestCase, Refusals):
    def test_help_and_bad_usage(self):
        folder = Folder(self)
        result = folder.run("--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for word in ("usage: Visualize.py", "SCORE_FILE", "--no-open", "Score.svg", "--renewed", "--threshold",
                     "--output"):
            self.assertIn(word, text_of(result))
        for arguments in (["--bogus"], ["a.csv", "b.csv"], ["-x"], ["--renewed", "0"], ["--renewed", "many"],
                          ["--threshold", "1"], ["--threshold", "-0.1"], ["--threshold", "half"],
                          ["--threshold", "0.99999999"], ["--threshold", "1e1000000"], ["--threshold", "1/2"]):
            with self.subTest(arguments=arguments):
                result = folder.main(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage: Visualize.py", result.stderr.decode())
                self.assertEqual(folder.listing(), [])

    def test_the_model_follows_the_options(self):
        folder = Folder(self)
        folder.file("Score.csv", run_of(sampled_counts(600, renewed=50)))
        result = folder.main("--renewed", "50", "--threshold", "0.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Collapse (50 or fewer cooperators)", text_of(result))
        self.assertIn("model Binomial(50, 1/2): mean 25", text_of(result))
        self.assertNotIn("Not the model's run", text_of(result))
        folder.file("Score.csv", sampled_run(600))
        result = folder.main("--threshold", "0.75")
        self.assertIn(f"model Binomial({published_file()['renewed']}, 0.25): mean", text_of(result))
        self.assertRefused(folder.main("--renewed", "1025"),
                           ["cannot renew 1025 organisms a generation in the population of 1024"])


def programs_model(**changes):
    """The environment in which a program built with 50 renewed and 300 generations launches the
    chart, with the changes given (None unsets one)."""
    environment = {"COOPERATION_RENEWED": "50", "COOPERATION_THRESHOLD": "0.5", "COOPERATION_DEFECTOR_BONUS": "1",
                   "COOPERATION_GENERATIONS": "300", "COOPERATION_WIDTH": "32", "COOPERATION_HEIGHT": "32",
                   "COOPERATION_SEED": "7"}
    environment.update({f"COOPERATION_{name.upper()}": value for name, value in changes.items()})
    return {name: value for name, value in environment.items() if value is not None}


class ModelOrigin(unittest.TestCase, Refusals):
    """Which model a chart draws, and that its summary says where that model came from."""

    def test_the_chart_draws_the_model_it_is_told_and_says_who_told_it(self):
        published = published_file()
        renewed, threshold = published["renewed"], published["threshold"]
        manifest = {"manifest": Visualize.MANIFEST_KIND, "seed": 9,
                    "model": {"renewed": 50, "threshold": "0.75", "defector_bonus": "1", "width": 32, "height": 32,
                              "generations": 300}}
        # options, environment, manifest, the summary's model line, words it holds, words it must not
        cases = [
            ([], {}, None,
             f"Model: renewed {renewed}, threshold {threshold}, the published one, assumed: neither a run.json",
             [f"Collapse ({renewed} or fewer cooperators)"], ["seed"]),
            ([], programs_model(), None,
             "Model: renewed 50, threshold 0.5, as the program that made this run was built",
             ["Collapse (50 or fewer cooperators)", "model Binomial(50, 1/2)", "300 generations (0-299) of 1024"
              " organisms, seed 7"], ["Not the model's run", "partial"]),
            ([], programs_model(seed=None, generations="10000"), None,
             "Model: renewed 50, threshold 0.5, as the program that made this run was built",
             ["a partial run (a whole one holds 10000)"], ["seed"]),
            (["--renewed", "19"], programs_model(), None,
             "Model: renewed 19 (as given), threshold 0.5 (the program's)", ["Collapse (19 or fewer"], []),
            (["--renewed", "19", "--threshold", "0.75"], programs_model(), None,
             "Model: renewed 19, threshold 0.75, as given", ["Collapse (19 or fewer"], []),
            ([], programs_model(), manifest, "Model: renewed 50, threshold 0.75, as the run's run.json gives it",
             ["model Binomial(50, 0.25)", "organisms, seed 9"], []),
            (["--threshold", "0.5"], {}, None,
             f"Model: renewed {renewed} (published, assumed), threshold 0.5 (as given)", [], []),
        ]
        for options, environment, data, line, words, absent in cases:
            with self.subTest(options=options, environment=environment, manifest=data is not None):
                folder = Folder(self)
                score = run_of(sampled_counts(300, renewed=50))
                folder.file("Score.csv", score)
                if data is not None:
                    folder.file("run.json", json.dumps({**data, "score_sha256": hashlib_sha256(score)}))
                result = folder.main(*options, environment=environment)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                # The model's line follows the first: a prefix of it where it goes on.
                summary = text_of(result).splitlines()
                self.assertEqual(len([text for text in summary if text.startswith("Model: ")]), 1, summary)
                self.assertTrue(summary[2].startswith(line), summary)
                for word in words:
                    self.assertIn(word, text_of(result))
                for word in absent:
                    self.assertNotIn(word, text_of(result))
                # The chart says it too.
                chart = " ".join(texts_of(ElementTree.parse(folder.chart()).getroot()))
                self.assertIn(line.split(":")[0] + ":", chart)
                self.assertIn(" ".join(line.split()[1:4]), chart.replace("\u00a0", " "))

    def test_a_program_model_that_cannot_be_this_runs_is_refused_in_one_line(self):
        cases = [
            (programs_model(renewed="fifty"), ["COOPERATION_RENEWED is 'fifty', not a whole number from 1"]),
            (programs_model(renewed="0"), ["COOPERATION_RENEWED is '0'"]),
            (programs_model(generations=None), ["COOPERATION_GENERATIONS is unset"]),
            (programs_model(threshold="1"), ["COOPERATION_THRESHOLD is '1', not a decimal in [0, 1)"]),
            (programs_model(threshold="x" * 50), ["COOPERATION_THRESHOLD is '" + "x" * 40 + "'..."]),
            (programs_model(seed="-1"), ["COOPERATION_SEED is '-1', not a seed from 0 to 4294967295"]),
            (programs_model(seed="4294967296"), ["COOPERATION_SEED is '4294967296'"]),
            (programs_model(width="16", height="16"), ["a population of 16 x 16 = 256", "Score.csv holds 1024"]),
        ]
        for environment, words in cases:
            with self.subTest(environment=environment):
                folder = Folder(self)
                folder.file("Score.csv", run_of(sampled_counts(300, renewed=50)))
                before = folder.listing()
                self.assertRefused(folder.main(environment=environment), words, folder=folder, before=before)

    def test_a_published_model_that_cannot_be_read_is_refused_only_where_it_is_needed(self):
        cases = [(None, "cannot be read: No such file or directory"), (b"{", "model.json: not JSON"),
                 (b"[19]", "model.json: not a JSON object"),
                 (json.dumps({**published_file(), "renewed": 0}).encode(), 'its "renewed" is 0'),
                 (json.dumps({**published_file(), "threshold": "1.5"}).encode(), 'its "threshold" is "1.5"'),
                 (json.dumps({**published_file(), "defector_bonus": 1}).encode(), 'its "defector_bonus" is 1')]
        for content, words in cases:
            with self.subTest(content=content), tempfile.TemporaryDirectory() as checkout:
                if content is not None:
                    with open(os.path.join(checkout, "model.json"), "wb") as model:
                        model.write(content)
                with mock.patch.object(Visualize, "ROOT", checkout), mock.patch.object(Visualize, "_published", []):
                    folder = Folder(self)
                    folder.file("Score.csv", run_of(sampled_counts(300, renewed=50)))
                    self.assertRefused(folder.main(), [words, "the published model"], folder=folder,
                                       before=folder.listing())
                    self.assertEqual(folder.main(environment=programs_model()).returncode, 0)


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
                    # Detached and silent, so the run neither waits on the viewer nor prints its words.
                    self.assertTrue(options["start_new_session"])
                    for stream in ("stdin", "stdout", "stderr"):
                        self.assertEqual(options[stream], subprocess.DEVNULL)

    def test_a_missing_viewer_is_not_an_error(self):
        def missing(command, **options):
            raise FileNotFoundError(command[0])

        self.assertFalse(Visualize.open_in_viewer("/tmp/Score.svg", "linux", {"DISPLAY": ":0"}, missing))

    def test_no_open_is_honoured_where_a_desktop_is_present(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100))
        source = os.path.join(folder.path, "Score.csv")
        for arguments, opened in (([source], [folder.chart()]), ([source, "--no-open"], [])):
            with self.subTest(arguments=arguments):
                launched = []
                with mock.patch.dict(os.environ, {"DISPLAY": ":0"}), \
                        mock.patch.object(Visualize, "open_in_viewer", side_effect=launched.append):
                    self.assertEqual(Visualize.main(arguments, io.StringIO(), io.StringIO()), 0)
                self.assertEqual(launched, opened)


class Fuzz(unittest.TestCase):
    """Mutations of real runs, seeded: each ends in a chart that parses as SVG, or in one clear
    refusal, never in an exception."""

    def mutants(self, rng):
        base = sampled_run(300).encode()
        lines = base.splitlines(keepends=True)
        for _ in range(300):
            kind = rng.randrange(7)
            data = bytearray(base)
            if kind == 0:  # a byte changed
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif kind == 1:  # a byte dropped or doubled
                at = rng.randrange(len(data))
                data[at:at + 1] = b"" if rng.random() < 0.5 else bytes([data[at]]) * 2
            elif kind == 2:  # cut anywhere
                data = data[:rng.randrange(1, len(data))]
            elif kind == 3:  # lines swapped, dropped or repeated
                mixed = list(lines)
                i, j = rng.randrange(len(mixed)), rng.randrange(len(mixed))
                mixed[i], mixed[j] = mixed[j], mixed[i] if rng.random() < 0.5 else mixed[i]
                data = bytearray(b"".join(mixed))
            elif kind == 4:  # a field replaced by another record's
                i = rng.randrange(len(lines))
                fields = lines[i].rstrip(b"\n").split(b";")
                fields[rng.randrange(4)] = rng.choice(lines).split(b";")[rng.randrange(4)].rstrip(b"\n")
                data = bytearray(b"".join(lines[:i] + [b";".join(fields) + b"\n"] + lines[i + 1:]))
            elif kind == 5:  # well formed but unlikely: counts of any size, other populations
                population = rng.choice([1, 2, 19, 20, 999, 1024, 4096])
                counts = [rng.randrange(population + 1) for _ in range(rng.randrange(1, 200))]
                data = bytearray(run_of(counts, population).encode())
            else:  # synthetic runs of other models
                renewed = rng.choice([1, 5, 19, 50, 300])
                counts = sampled_counts(rng.randrange(1, 600), first=rng.randrange(1025), seed=rng.random(),
                                        renewed=renewed)
                data = bytearray(run_of([min(c, 1024) for c in counts]).encode())
            yield kind, bytes(data)

    def test_mutated_runs_give_a_chart_or_one_clear_refusal(self):
        rng = random.Random(20261222)
        folder = Folder(self)
        for number, (kind, data) in enumerate(self.mutants(rng)):
            with self.subTest(number=number, kind=kind):
                result = folder.main("-", "-o", "fuzz.svg", stdin=data)
                if result.returncode == 0:
                    ElementTree.parse(folder.chart("fuzz.svg"))
                    os.unlink(folder.chart("fuzz.svg"))
                else:
                    self.assertEqual(result.returncode, 1)
                    refusals = [m for m in result.messages if "cut off before its end, so it is left out" not in m]
                    self.assertEqual(len(refusals), 1, result.messages)
                    self.assertEqual(folder.listing(), [])


if __name__ == "__main__":
    unittest.main()
