"""Tests of Visualize.py: reading score files, the model's prediction, the summary, the chart,
and the files and streams it writes to."""

import contextlib
import io
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "Visualize.py")
sys.path.insert(0, ROOT)

import Visualize  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def record(generation, cooperators):
    return f"{generation};{cooperators / 1024:.6g};{cooperators};{1024 - cooperators}\n"


def sampled_counts(generations, first=532, seed=1):
    """A run of the chain the simulation follows, drawn with Python's own generator."""
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        fresh = bin(rng.getrandbits(19)).count("1")
        counts.append(max(counts[-1] - 19, 0) + fresh)
    return counts


def sampled_run(generations, first=532, seed=1):
    return "".join(record(g, c) for g, c in enumerate(sampled_counts(generations, first, seed)))


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (512 * 2 ** 20, 512 * 2 ** 20))


class Folder:
    """A scratch working directory for one run of the script."""

    def __init__(self, test):
        self._folder = tempfile.TemporaryDirectory()
        test.addCleanup(self._folder.cleanup)
        self.path = self._folder.name

    def file(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(self.path, name), mode) as out:
            out.write(content)

    def run(self, *arguments, stdout=subprocess.PIPE, environment=None, preexec_fn=None):
        clean = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([sys.executable, SCRIPT, *arguments], cwd=self.path, env={**clean, **(environment or {})},
                              stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=120)

    def listing(self):
        return sorted(os.listdir(self.path))

    def chart(self, name="Score.svg"):
        return os.path.join(self.path, name)


def text_of(result):
    return result.stdout.decode(errors="replace") if isinstance(result.stdout, bytes) else (result.stdout or "")


class Reading(unittest.TestCase):
    def test_each_bad_file_gets_one_line_naming_what_is_wrong_and_status_one(self):
        good = record(0, 512) + record(1, 500)
        cases = [
            # name, Score.csv's content (None: absent, a path: read that instead), words the message holds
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
            ("windows line ends", "0;0.519531;532;492\r\n", ["line 1", "generation;share"]),
            ("a share with an exponent", "0;5.19531e-1;532;492\n", ["line 1", "share '5.19531e-1'", "(0.519531)"]),
            ("a share off by a little", "0;0.51953;532;492\n", ["line 1", "share '0.51953'"]),
            ("a share of other counts", good + "2;0.9;512;512\n", ["line 3", "share '0.9'", "512 cooperators"]),
            ("a share that is not a number", good + "2;half;512;512\n", ["line 3", "share 'half'"]),
            ("counts off", record(0, 512) + "1;0.5;512;500\n", ["line 2", "population of 1024"]),
            ("a generation skipped", good + record(3, 490), ["line 3", "expected generation 2, found '3'"]),
            ("bytes that are not text", good.encode() + b"\xff\xfe\n", ["line 3", "not text"]),
            ("control characters", good + "2;0.5\x1b[31m;512;512\n", ["line 3", "\\x1b[31m"]),
            ("only a cut-off record", "0;0.51", ["line 1", "cut off", "no whole record before it"]),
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
                # Bounded memory: reading without a bound would fail here, not after gigabytes.
                result = folder.run(*arguments, preexec_fn=limit_memory)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                message = result.stderr.decode()
                self.assertEqual(len(message.splitlines()), 1, message)
                self.assertTrue(message.startswith("Visualize.py: "), message)
                for word in words:
                    self.assertIn(word, message)
                self.assertEqual(folder.listing(), before, "no chart and nothing aside")

    def test_a_quoted_field_is_cut_short(self):
        folder = Folder(self)
        folder.file("Score.csv", "0;" + "9" * 50 + ";532;492\n")
        message = folder.run().stderr.decode()
        self.assertIn("'" + "9" * 40 + "'...", message)
        self.assertNotIn("9" * 41, message)

    def test_a_cut_off_last_line_is_left_out_and_the_rest_drawn(self):
        whole = sampled_run(100)
        for tail in ["1", "100;0.00", "100;0.0087890", "100;0.00878906;9;101", "garbage"]:
            with self.subTest(tail=tail):
                folder = Folder(self)
                folder.file("Score.csv", whole + tail)
                result = folder.run("--no-open")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines(),
                                 ["Visualize.py: Score.csv, line 101: cut off before its end, so it is left out;"
                                  " drawing the 100 whole records before it"])
                self.assertIn("Score.csv: 100 generations (0-99)", text_of(result))
                self.assertTrue(os.path.exists(folder.chart()))

    def test_a_last_record_without_its_line_end_is_whole(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100).rstrip("\n"))
        result = folder.run("--no-open")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn("100 generations (0-99)", text_of(result))

    def test_shares_are_read_exactly_as_the_simulation_writes_them(self):
        # As the program prints them (six significant digits, no exponent, ties to even).
        written = {0: "0", 1: "0.000976562", 2: "0.00195312", 19: "0.0185547", 512: "0.5", 532: "0.519531",
                   1023: "0.999023", 1024: "1"}
        for count, share in written.items():
            with self.subTest(count=count):
                line = f"7;{share};{count};{1024 - count}\n".encode()
                self.assertEqual(Visualize.parse_record(line, 7), count)
                with self.assertRaises(ValueError):
                    Visualize.parse_record(line.replace(share.encode(), share.encode() + b"0"), 7)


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
            (19, 5000, 9.5, 6, 13),  # long settled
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
        # 532 falls by 9.5 a generation on average and is at 19 or below in about 54; the
        # figures reach on until the model has settled, for the chart to draw.
        self.assertTrue(50 <= prediction.collapse_generation(0.5) <= 58, prediction.collapse_generation(0.5))
        self.assertLessEqual(prediction.collapse_generation(0.05), prediction.collapse_generation(0.95))
        self.assertGreater(prediction.settled, prediction.collapse_generation(0.95))
        self.assertEqual(len(prediction.mean), prediction.settled + 1)
        self.assertEqual(prediction.mean[-1], 9.5)


class Summary(unittest.TestCase):
    def lines(self, counts):
        return Visualize.Summary(counts, Visualize.Prediction(counts[0], len(counts))).lines("Score.csv")

    def test_a_small_run_in_percentages(self):
        text = "\n".join(self.lines([40, 25, 10, 12, 8]))
        self.assertIn("5 generations (0-4), a partial run", text)
        self.assertIn("Cooperator share 3.90625% in generation 0, 0.78125% in generation 4", text)
        self.assertIn("19 or fewer cooperators from generation 2", text)
        self.assertIn("mean share 0.977% (10.00 cooperators) over 2 generations", text)
        self.assertIn("range 0.781% to 1.17% (8 to 12 cooperators)", text)
        self.assertIn("model: mean share 0.928% (9.5 cooperators)", text)

    def test_the_collapse_is_the_first_count_of_19_or_fewer(self):
        cases = [([40, 21, 19, 9, 10], 2), ([40, 21, 20, 9], 3), ([19, 10], 0), ([40, 21, 20], None)]
        for counts, collapse in cases:
            with self.subTest(counts=counts):
                summary = Visualize.Summary(counts, Visualize.Prediction(counts[0], len(counts)))
                self.assertEqual(summary.collapse, collapse)
                self.assertEqual(summary.tail, counts[collapse + 1:] if collapse is not None else [])

    def test_only_a_run_short_of_ten_thousand_generations_is_partial(self):
        for generations, partial in [(10000, False), (9999, True), (10001, False)]:
            with self.subTest(generations=generations):
                first = self.lines(sampled_counts(generations))[0]
                self.assertEqual("partial" in first, partial, first)


class Fit(unittest.TestCase):
    def test_p_values_against_closed_forms_and_tables(self):
        cases = [
            # degrees of freedom, chi-square, p, decimal places
            *[(2, x, math.exp(-x / 2), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # closed form for 2
            *[(1, x, math.erfc(math.sqrt(x / 2)), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # and for 1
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
        stuck = [9] * 100 + [10] * 100
        expected = [p * 200 for p in Visualize.binomial_pmf(19)]
        self.assertEqual(Visualize.pooled_categories(expected), [(0, 5)] + [(k, k) for k in range(6, 14)] + [(14, 19)])
        # 35.239 expected at 9 and at 10 each, 129.521 in the eight empty categories:
        # 129.521 + 2 (100 - 35.239)^2 / 35.239 = 129.521 + 2 x 119.013 = 367.546 on 10 - 1
        # degrees of freedom.
        statistic, freedom, p = Visualize.chi_square_fit(stuck)
        self.assertAlmostEqual(statistic, 367.546, places=3)
        self.assertEqual(freedom, 9)
        self.assertLess(p, 1e-70)
        # This run's length pools 0 to 3 and 16 to 19: 14 categories.
        self.assertEqual(len(Visualize.pooled_categories([p * 9944 for p in Visualize.binomial_pmf(19)])), 14)

    def test_a_run_of_the_model_fits_and_a_stuck_one_does_not(self):
        cases = [
            # the counts after the collapse, what the summary's line says
            (sampled_counts(10000)[60:], ", p = 0."),
            ([9, 10] * 2500, "p < 0.001: a poor fit, these counts do not follow the model"),
            ([9] * 99, "too few generations after the collapse (99) for a test to say much; it takes 100"),
        ]
        for tail, words in cases:
            with self.subTest(words=words):
                line = Visualize.fit_line(tail)
                self.assertTrue(line.startswith("fit to Binomial(19, 1/2): "), line)
                self.assertIn(words, line)
        statistic, freedom, p = Visualize.chi_square_fit(sampled_counts(10000)[60:])
        self.assertGreater(p, 0.01, "a run drawn from the model itself")


class Chart(unittest.TestCase):
    def read_chart(self, path):
        with open(path, encoding="utf-8") as source:
            document = source.read()
        return document, ElementTree.fromstring(document)

    def test_full_and_partial_runs_are_drawn(self):
        cases = [
            # name, records, histogram bars, phrases in the chart and the summary, legend labels
            ("full run", sampled_run(10000), 20, ["10000 generations (0-9999)", "19 or fewer cooperators from",
                                                  "fit to Binomial(19, 1/2): chi-square"],
             ["this run", "long run: each generation", "long run: mean over 201 generations", "model: mean",
              "model: 90% band, dotted at its 5% and 95% points", "this run", "Binomial(19, 1/2)"]),
            ("partial run", sampled_run(40), 0, ["40 generations (0-39), a partial run", "not reached"],
             ["this run", "model: mean", "model: 90% band, dotted at its 5% and 95% points"]),
        ]
        for name, content, bars, phrases, legends in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", content)
                result = folder.run("--no-open")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertIn(f"Chart written to {folder.chart()}", text_of(result))

                document, svg = self.read_chart(folder.chart())
                self.assertEqual(svg.tag, SVG + "svg")
                texts = [" ".join(element.itertext()) for element in svg.iter(SVG + "text")]
                for phrase in phrases:
                    self.assertTrue(any(phrase in t for t in texts), phrase)
                    self.assertIn(phrase, text_of(result))
                # The legends name what is drawn, and nothing else.
                labels = [" ".join(t.itertext()) for g in svg.iter(SVG + "g") if g.get("class") == "legend"
                          for t in g.iter(SVG + "text")]
                self.assertEqual(sorted(labels), sorted(legends))
                paths = {}
                for path in svg.iter(SVG + "path"):
                    paths.setdefault(path.get("class"), []).append(path.get("d"))
                # One line per series panel, however many records: the file stays small.
                for d in paths["observed"]:
                    self.assertLess(d.count("L"), 4000)
                self.assertLess(len(document), 200_000)
                # Self-contained: nothing fetched from elsewhere when it is opened.
                self.assertNotIn("href", document)
                self.assertNotIn("<script", document)
                self.assertEqual(sum(1 for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"), bars)

    def test_the_long_run_shows_the_model_once_it_has_settled(self):
        counts = sampled_counts(2000)
        prediction = Visualize.Prediction(counts[0], len(counts))
        svg = ElementTree.fromstring(Visualize.render_svg(counts, prediction, Visualize.Summary(counts, prediction),
                                                          "x.csv"))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        for path in whole.iter(SVG + "path"):
            if path.get("class", "").startswith("model"):
                # Flat from its first point: no model falling at the panel's left edge.
                heights = {point.split(",")[1] for point in path.get("d").strip(" Z").replace("M", "").split(" L")}
                self.assertLessEqual(len(heights), 2, path.get("class"))

    def test_the_moving_mean_is_centred_and_narrows_at_the_ends(self):
        counts = [1024, 0, 10, 20, 30, 40, 1024]
        means = list(Visualize.centred_mean(counts, 1, 5, 3))
        self.assertEqual([g for g, _ in means], [1, 2, 3, 4, 5])
        self.assertEqual([m * 1024 for _, m in means], [5, 10, 20, 30, 35])

    def test_histogram_bars_follow_the_long_run_counts(self):
        counts = [30, 15] + [9] * 3 + [10]  # the collapse in generation 1, then 9, 9, 9, 10
        prediction = Visualize.Prediction(30, len(counts))
        svg = ElementTree.fromstring(
            Visualize.render_svg(counts, prediction, Visualize.Summary(counts, prediction), "x.csv"))
        heights = [float(r.get("height")) for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"]
        self.assertEqual(len(heights), 20)
        self.assertAlmostEqual(heights[9], 3 * heights[10], places=0)
        self.assertEqual([h for i, h in enumerate(heights) if i not in (9, 10)], [0.0] * 18)

    def test_a_name_with_control_characters_or_bytes_that_are_not_text_makes_a_well_formed_chart(self):
        folder = Folder(self)
        name = b"run\x01\x1b\x7f\xff<&>.csv"
        with open(os.path.join(folder.path.encode(), name), "w") as out:
            out.write(sampled_run(100))
        result = folder.run(os.fsdecode(name), "--no-open")
        self.assertEqual(result.returncode, 0, result.stderr)
        document, svg = self.read_chart(os.path.join(folder.path.encode(), b"run\x01\x1b\x7f\xff<&>.svg"))
        title = svg.find(SVG + "title").text
        self.assertEqual(title, "Cooperation under selection: run\\x01\\x1b\\x7f\\xff<&>.csv")
        self.assertIn("run\\x01\\x1b\\x7f\\xff<&>.csv: 100 generations", text_of(result))

    def test_the_chart_is_named_after_its_input_beside_it(self):
        cases = [("Score.csv", "Score.svg"), ("p300.csv", "p300.svg"), ("runs/first.csv", "runs/first.svg"),
                 ("data", "data.svg"), ("drawn.svg", "drawn.svg.svg")]
        for source, chart in cases:
            with self.subTest(source=source):
                folder = Folder(self)
                os.makedirs(os.path.join(folder.path, "runs"))
                folder.file(source, sampled_run(60))
                result = folder.run(source, "--no-open")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(folder.chart(chart)), folder.listing())
                self.assertIn(f"Chart written to {folder.chart(chart)}", text_of(result))
                self.assertIn(f"{os.path.basename(source)}: 60 generations", text_of(result))
                with open(os.path.join(folder.path, source)) as kept:
                    self.assertEqual(kept.read(), sampled_run(60), "the input is left as it was")


class Writing(unittest.TestCase):
    def test_a_chart_that_cannot_be_written_leaves_nothing_aside(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        cases = [
            # name, what is in the way, how the script runs, words of the message
            ("the chart's name a directory", lambda folder: os.mkdir(folder.chart()), None,
             ["cannot write the chart Score.svg", "Is a directory"]),
            ("a disk too full for it", lambda folder: None, small_files,
             ["cannot write the chart Score.svg", "File too large"]),
        ]
        for name, prepare, limit, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", sampled_run(10000))
                prepare(folder)
                before = folder.listing()
                result = folder.run("--no-open", preexec_fn=limit)
                self.assertEqual(result.returncode, 1)
                message = result.stderr.decode()
                self.assertEqual(len(message.splitlines()), 1, message)
                for word in words:
                    self.assertIn(word, message)
                self.assertEqual(folder.listing(), before)

    def test_a_refused_rename_leaves_nothing_aside(self):
        folder = Folder(self)
        chart = folder.chart()
        with mock.patch.object(os, "replace", side_effect=PermissionError(13, "Permission denied")):
            with self.assertRaises(PermissionError):
                Visualize.write_chart(chart, "<svg/>")
        self.assertEqual(folder.listing(), [])
        Visualize.write_chart(chart, "<svg/>")
        self.assertEqual(folder.listing(), ["Score.svg"])
        self.assertEqual(oct(os.stat(chart).st_mode & 0o777), oct(0o666 & ~current_umask()))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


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


class Arguments(unittest.TestCase):
    def test_help_and_bad_usage(self):
        folder = Folder(self)
        result = folder.run("--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for word in ("usage: Visualize.py", "SCORE_FILE", "--no-open", "Score.svg"):
            self.assertIn(word, text_of(result))
        for arguments in (["--bogus"], ["a.csv", "b.csv"], ["-x"]):
            with self.subTest(arguments=arguments):
                result = folder.run(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage: Visualize.py", result.stderr.decode())
                self.assertEqual(folder.listing(), [])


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

    def test_no_open_is_honoured_where_a_desktop_is_present(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100))
        source = os.path.join(folder.path, "Score.csv")
        for arguments, opened in (([source], [folder.chart()]), ([source, "--no-open"], [])):
            with self.subTest(arguments=arguments):
                launched = []
                with mock.patch.dict(os.environ, {"DISPLAY": ":0"}), \
                        mock.patch.object(Visualize, "open_in_viewer", side_effect=launched.append), \
                        contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(Visualize.main(arguments), 0)
                self.assertEqual(launched, opened)


if __name__ == "__main__":
    unittest.main()
