"""Tests of sweep.py: aggregating a folder of runs, real sweeps of small models, resuming after a
kill, failed runs, printed commands and the command line; and Visualize.py's reading of the
manifest beside a run's score file.

Aggregation is held to small run folders written here, whose figures are worked out by hand.
The classes that sweep for real each build a small model once, in a temporary folder of their
own (with a space in its name), so that they can run side by side.
"""

import contextlib
import csv
import hashlib
import io
import json
import math
import os
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
import xml.etree.ElementTree as ElementTree
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_visualize import (ROOT, SVG, Folder, Refusals, Result, published_file, run_of, sampled_counts,  # noqa: E402
                            texts_of)

import sweep  # noqa: E402  (ROOT is on the path through test_visualize)
import Visualize  # noqa: E402

SCRIPT = os.path.join(ROOT, "sweep.py")
# Every constant given, so that the manifests' models are known here whatever src/ publishes.
SMALL = ["--threshold", "0.5", "--defector-bonus", "1", "--width", "32", "--height", "32", "--generations", "300"]


def small_model(renewed):
    return {"renewed": renewed, "threshold": "0.5", "defector_bonus": "1", "width": 32, "height": 32,
            "generations": 300}


def model_key(renewed):
    return f"renewed{renewed}_threshold0.5_bonus1_grid32x32_generations300"


def no_desktop():
    """The charts the runs draw are never opened on the tester's desktop."""
    return mock.patch.dict(os.environ, {"DISPLAY": "", "WAYLAND_DISPLAY": ""})


def clean_environment():
    """The caller's environment without its PYTHON* settings or desktop, as test_visualize runs the script."""
    return {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("PYTHON")}


def main(*arguments):
    """sweep.main in this process."""
    stdout, stderr = io.StringIO(), io.StringIO()
    with no_desktop():
        status = sweep.main([str(argument) for argument in arguments], stdout, stderr)
    return Result(status, stdout.getvalue().encode(), stderr.getvalue().encode())


def scratch(owner, cleanup):
    """A temporary folder of the owner's own, with a space in its name."""
    folder = tempfile.mkdtemp(prefix=f"sweep {owner.__name__} ")
    cleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


@contextlib.contextmanager
def inside(folder):
    previous = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(previous)


def sha256(content):
    return hashlib.sha256(content).hexdigest()


def read(path):
    with open(path, "rb") as source:
        return source.read()


def manifest(folder):
    with open(os.path.join(folder, "run.json"), encoding="utf-8") as source:
        return json.load(source)


def rows(out):
    with open(os.path.join(out, "ensemble.csv"), newline="", encoding="utf-8") as source:
        return list(csv.reader(source))


def lines(result):
    return result.stdout.decode().splitlines()


def left_out(result):
    """The summary's count of the left-out folders, by what left them out."""
    found = [line for line in lines(result) if line.startswith("Left out: ")]
    if not found:
        return {}
    counts = {}
    for part in found[0][len("Left out: "):].split("; "):
        match = re.fullmatch(r"([0-9]+) run folders? (.*)", part)
        counts[match.group(2)] = int(match.group(1))
    return counts


def report_counts(result):
    """The sweep's report: (runs, done before, run now)."""
    match = re.search(r"^([0-9]+) runs? in .*: ([0-9]+) done before, ([0-9]+) run now in ", result.stdout.decode(),
                      re.MULTILINE)
    return tuple(map(int, match.groups())) if match else None


def snapshot(folder):
    """What a run that is not run again keeps: its Score.csv's inode, time and bytes, and its manifest."""
    state = os.stat(os.path.join(folder, "Score.csv"))
    return (state.st_ino, state.st_mtime_ns, read(os.path.join(folder, "Score.csv")),
            read(os.path.join(folder, "run.json")))


def svg_texts(path):
    """The chart's texts, joined, with the pieces a wrapped line was cut into put back together."""
    return " ".join(texts_of(ElementTree.parse(path).getroot()))


# ---------------------------------------------------------------------------- an independent model of a run


def glibc_rand(seed):
    """The outputs of glibc's rand after srand(seed), worked out here: its additive feedback
    generator, r[i] = r[i - 3] + r[i - 31] mod 2^32, from 31 words seeded by the Park-Miller
    step and 310 outputs discarded; each output is r[i] >> 1."""
    def truncated(a, b):  # C's division and remainder, which round toward zero
        quotient = abs(a) // b * (1 if a >= 0 else -1)
        return quotient, a - quotient * b

    word = seed if seed < 2 ** 31 else seed - 2 ** 32  # srand keeps the seed as a signed 32-bit word
    if word == 0:
        word = 1
    r = [word]
    for _ in range(1, 31):
        high, low = truncated(r[-1], 127773)
        word = 16807 * low - 2836 * high
        r.append(word + 2147483647 if word < 0 else word)
    r = [value % 2 ** 32 for value in r] + [r[i] % 2 ** 32 for i in range(3)]
    for i in range(34, 344):
        r.append((r[i - 31] + r[i - 3]) % 2 ** 32)
    while True:
        r.append((r[-31] + r[-3]) % 2 ** 32)
        yield r[-1] >> 1
        del r[0]


def as_float(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def model_score_file(model, seed):
    """The Score.csv that a run of the model gives for the seed, by the chain of its counts: each
    generation the renewed lowest ranked, cooperators first, get fresh values."""
    draws = glibc_rand(seed)
    threshold = as_float(float(Fraction(model["threshold"])))
    population = model["width"] * model["height"]

    def cooperates():
        return as_float(float(next(draws))) / 2 ** 31 > threshold

    count = sum(cooperates() for _ in range(population))
    records = []
    for generation in range(model["generations"]):
        records.append(f"{generation};{Visualize.share_text(count, population).decode()};{count};{population - count}\n")
        for _ in range(population):
            next(draws)
        fresh = sum(cooperates() for _ in range(model["renewed"]))
        count = max(count - model["renewed"], 0) + fresh
    return "".join(records).encode()


# ---------------------------------------------------------------------------- hand-made run folders

def tiny(**changes):
    """A model of 4 organisms, small enough for its runs' figures to be worked out by hand."""
    return {"renewed": 2, "threshold": "0.5", "defector_bonus": "1", "width": 2, "height": 2, "generations": 6,
            **changes}


ABSENT = object()  # a manifest field left out


def write_run(out, name, model, seed, score, status="finished", raw=False, **fields):
    """A run folder as a sweep leaves it: its Score.csv (counts, bytes, or None for none) and its
    manifest, whose fields those given replace (ABSENT leaves one out); raw bytes are written
    instead of the manifest, and None leaves it out."""
    folder = os.path.join(out, *name.split("/"))
    os.makedirs(folder)
    if isinstance(score, list):
        score = run_of(score, model["width"] * model["height"]).encode()
    if score is not None:
        with open(os.path.join(folder, "Score.csv"), "wb") as out_file:
            out_file.write(score)
    data = {"manifest": Visualize.MANIFEST_KIND, "model": model, "seed": seed, "status": status,
            "exit_status": 0 if status == "finished" else None,
            "score_sha256": sha256(score) if score is not None and status == "finished" else None, **fields}
    if raw is not None:
        content = raw if raw is not False else json.dumps({k: v for k, v in data.items() if v is not ABSENT}).encode()
        with open(os.path.join(folder, "run.json"), "wb") as out_file:
            out_file.write(content)
    return folder


def worker_signals(folder):
    """What an aggregation's worker does on SIGTERM and on SIGINT, in place of examining a folder."""
    return signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)


EXAMINE = sweep.examine


def dying_examination(folder):
    """An examination whose process is killed: for seed3 the first time, for seed5 every time."""
    tried = os.path.join(os.path.dirname(os.path.dirname(folder)), "tried once")
    if folder.endswith("seed5") or (folder.endswith("seed3") and not os.path.exists(tried)):
        with open(tried, "w", encoding="utf-8"):
            pass
        os.kill(os.getpid(), signal.SIGKILL)
    return EXAMINE(folder)


def process_alive(pid):
    """Whether the process runs, neither gone nor a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as state:
            return state.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


HEADER = ["run", "renewed", "threshold", "defector_bonus", "width", "height", "generations", "seed", "starting_count",
          "collapse_generation", "long_run_generations", "long_run_mean", "long_run_variance", "fit_p", "follows_model"]


class Aggregation(unittest.TestCase):
    def test_the_ensemble_holds_each_runs_figures_as_worked_out_by_hand(self):
        out = scratch(type(self), self.addCleanup)
        renewed_one, six, longer = tiny(renewed=1), tiny(), tiny(generations=110)
        # name, model, seed, counts; then the row's starting count, collapse, long-run generations, mean,
        # variance (n - 1 below it) and whether the model can reach each count from the one before.
        runs = [
            ("renewed1/seed4", renewed_one, 4, [4, 3, 2, 1, 0, 1], "4", "3", "2", "0.5", "0.5", "yes"),
            # 4 -> 2 is no step of the model: with one renewed, the count falls by one at most.
            ("renewed1/seed5", renewed_one, 5, [4, 2, 1, 1, 0, 0], "4", "2", "3", "0.333333", "0.333333", "no"),
            ("renewed2/seed1", six, 1, [3, 2, 1, 2, 0, 1], "3", "1", "4", "1", "0.666667", "yes"),
            ("renewed2/seed2", six, 2, [4, 3, 3, 1, 2, 2], "4", "3", "2", "2", "0", "yes"),
            ("renewed2/seed3", six, 3, [4] * 6, "4", "", "0", "", "", "yes"),
            ("long/seed1", longer, 1, [3, 2] + [0, 1, 2, 1] * 27, "3", "1", "108", "1", "0.504673", "yes"),  # 54/107
            ("long/seed2", longer, 2, [3, 2] + [2, 1] * 54, "3", "1", "108", "1.5", "0.252336", "yes"),  # 27/107
        ]
        for name, model, seed, counts, *_ in runs:
            write_run(out, name, model, seed, counts)
        result = main("--aggregate", out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        table = rows(out)
        self.assertEqual(table[0], HEADER)
        # By model (renewed, then generations), and by seed within one.
        self.assertEqual([row[0] for row in table[1:]], [run[0] for run in runs])
        for row, (name, model, seed, counts, *figures) in zip(table[1:], runs):
            with self.subTest(run=name):
                fit = row[13]
                self.assertEqual(row[:13] + row[14:], [name, *(str(model[key]) for key in sweep.NAMES), str(seed),
                                                       *figures])
                if int(row[10]) < Visualize.FEWEST_FOR_TEST:
                    self.assertEqual(fit, "", "no fit of a long run this short")
        # Each long run's own fit on the 3 counts of Binomial(2, 1/2), 108 generations: expected
        # 27, 54, 27. Observed 27, 54, 27 gives chi-square 0; 0, 54, 54 gives 27 + 0 + 27 = 54, and on
        # 2 degrees of freedom p = exp(-54 / 2).
        self.assertAlmostEqual(float(table[6][13]), 1.0, places=6)
        self.assertAlmostEqual(float(table[7][13]) / math.exp(-27), 1.0, places=3)

        summary = lines(result)
        self.assertEqual(summary[0], "7 runs of 3 models in " + os.path.basename(out))
        for line in ["Renewed 2, threshold 0.5, bonus 1, 2 x 2, 6 generations:",
                     "  3 runs (seeds 1-3), starting from 3-4 cooperators",
                     "  Collapse (2 or fewer cooperators): generations 1-3 across the runs, median 2;"
                     " 1 did not collapse within 6 generations",
                     "  2 runs (seeds 4-5), starting from 4-4 cooperators"]:
            self.assertIn(line, summary)
        self.assertTrue(any(line.startswith("  1 of them are not the model's runs") for line in summary), summary)
        # The long set's means of the runs' means (1 and 1.5) and variances (54/107 and 27/107).
        long_lines = "\n".join(summary)
        self.assertIn("mean of their means 1.2500 against the model's 1, z = ", long_lines)
        self.assertIn("mean of their variances 0.379 against the model's 0.5, z = ", long_lines)
        self.assertIn("gives p below 0.05: 1 of 2 (50%)", long_lines)
        self.assertEqual(summary[-1], f"Wrote {out}/ensemble.csv and {out}/ensemble.svg")

        chart = ElementTree.parse(os.path.join(out, "ensemble.svg")).getroot()
        self.assertEqual(chart.tag, SVG + "svg")
        self.assertIn("the ensemble of " + os.path.basename(out), chart.find(SVG + "title").text)
        # One dot for each run that collapsed, in the panel across the models.
        self.assertEqual(sum(element.get("class") == "observed-collapse" for element in chart.iter()), 6)
        self.assertIn("Renewed 2, threshold 0.5, bonus 1, 2 x 2, 110 generations",
                      svg_texts(os.path.join(out, "ensemble.svg")))

    def test_each_folder_left_out_is_named_and_counted_by_why(self):
        out = scratch(type(self), self.addCleanup)
        whole = run_of([3, 2, 1, 2, 0, 1], 4)
        write_run(out, "good/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        # name, how the folder is written, the summary's reason, words of the folder's own line
        cases = [
            ("cut/seed2", dict(score=(whole.rsplit("\n", 2)[0] + "\n5;0.2").encode()),
             "with a Score.csv that is cut or malformed", "Score.csv, line 6: cut off before its end"),
            ("short/seed3", dict(score=[3, 2, 1, 2, 0]), "with a Score.csv that is cut or malformed",
             "holds 5 whole records of 6"),
            ("cut after its last record/seed21", dict(score=(whole + "6;0.2").encode()),
             "with a Score.csv that is cut or malformed", "Score.csv, line 7: cut off before its end"),
            ("malformed/seed4", dict(score=whole.replace("2;0.25;1;3", "2;0.5;1;3").encode()),
             "with a Score.csv that is cut or malformed", "line 3: share '0.5'"),
            ("population/seed5", dict(score=run_of([3, 2, 1, 2, 0, 1], 8).encode()),
             "with a Score.csv that is cut or malformed", "holds 8 organisms, not 4"),
            ("failed/seed6", dict(score=b"0;0.75;3;1\n", status="failed", exit_status=1,
                                  problem="Score.csv: the record of generation 1 could not be written"),
             "failed", "Score.csv: the record of generation 1 could not be written"),
            ("planned/seed7", dict(score=None, status="planned"), "not run yet", "run.json says planned"),
            ("running/seed8", dict(score=b"0;0.75;3;1\n", status="running"), "stopped before their end",
             "run.json says running, and no run goes on in it"),
            ("changed/seed9", dict(score=whole.encode(), score_sha256=sha256(b"another run")),
             "with a Score.csv changed since its run", "its SHA-256 differs"),
            ("no manifest/seed10", dict(score=whole.encode(), raw=None), "without a readable manifest",
             "no readable run.json"),
            ("not json/seed11", dict(score=whole.encode(), raw=b'{"manifest": '), "without a readable manifest",
             "no readable run.json"),
            ("no seed/seed12", dict(score=whole.encode(), seed=ABSENT), "without a readable manifest",
             "does not give the run's model and seed"),
            ("renewed as text/seed13", dict(score=whole.encode(), model=tiny(renewed="2")),
             "without a readable manifest", "does not give the run's model and seed"),
            ("seed as text/seed14", dict(score=whole.encode(), seed="14"), "without a readable manifest",
             "does not give the run's model and seed"),
            ("no seed at all/seed15", dict(score=whole.encode(), seed=None), "without a readable manifest",
             "does not give the run's model and seed"),
            ("negative seed/seed16", dict(score=whole.encode(), seed=-1), "without a readable manifest",
             "does not give the run's model and seed"),
            ("renewed true/seed17", dict(score=whole.encode(), model=tiny(renewed=True)),
             "without a readable manifest", "does not give the run's model and seed"),
            ("renewed 0/seed18", dict(score=whole.encode(), model=tiny(renewed=0)),
             "without a readable manifest", "does not give the run's model and seed"),
            ("threshold below 0/seed19", dict(score=whole.encode(), model=tiny(threshold="-0.5")),
             "without a readable manifest", "does not give the run's model and seed"),
            ("threshold 1/seed20", dict(score=whole.encode(), model=tiny(threshold="1")),
             "without a readable manifest", "does not give the run's model and seed"),
        ]
        for name, fields, _, _ in cases:
            fields = {"model": tiny(), "seed": int(name.rsplit("seed", 1)[1]), **fields}
            write_run(out, name, fields.pop("model"), fields.pop("seed"), fields.pop("score"), **fields)
        result = main("--aggregate", out)
        self.assertEqual(result.returncode, 1, "a folder left out makes the status 1")
        expected = {}
        for _, _, reason, _ in cases:
            expected[reason] = expected.get(reason, 0) + 1
        self.assertEqual(left_out(result), expected)
        named = {}
        for line in result.messages:
            match = re.fullmatch(r"sweep\.py: left out (.*?): (.*)", line)
            self.assertIsNotNone(match, line)
            named[match.group(1)] = match.group(2)
        self.assertEqual(sorted(named), sorted(name for name, *_ in cases))
        for name, _, _, words in cases:
            self.assertIn(words, named[name], name)
        self.assertEqual([row[0] for row in rows(out)[1:]], ["good/seed1"])
        self.assertIn("Left out: ", svg_texts(os.path.join(out, "ensemble.svg")))

    def test_past_twenty_folders_left_out_the_rest_are_counted(self):
        out = scratch(type(self), self.addCleanup)
        write_run(out, "good/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        for seed in range(2, 25):
            write_run(out, f"good/seed{seed}", tiny(), seed, None, status="planned")
        result = main("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.messages), 21, result.messages)
        self.assertEqual(result.messages[-1], "sweep.py: and 3 more run folders left out")
        self.assertEqual(left_out(result), {"not run yet": 23})

    def test_one_draw_in_two_folders_is_counted_once(self):
        out = scratch(type(self), self.addCleanup)
        counts = [4, 3, 2, 1, 0, 1]
        # glibc's srand takes 0 as 1; a folder copied by hand is the same draw too. The same counts
        # under another model are another model's run.
        for name, seed, model in [("renewed2/seed0", 0, tiny()), ("renewed2/seed1", 1, tiny()),
                                  ("renewed2/seed1 copy", 1, tiny()), ("renewed1/seed1", 1, tiny(renewed=1))]:
            write_run(out, name, model, seed, counts)
        result = main("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"the same draw as another run": 2})
        self.assertEqual(result.messages, ["sweep.py: left out renewed2/seed1: the same run as renewed2/seed0",
                                           "sweep.py: left out renewed2/seed1 copy: the same run as renewed2/seed0"])
        self.assertEqual([row[0] for row in rows(out)[1:]], ["renewed1/seed1", "renewed2/seed0"])

    def test_the_workers_end_with_the_pool_without_the_sweeps_own_handlers(self):
        # The script's handler, which the workers inherit through fork: on the SIGTERM that the
        # pool's end sends them, it would print a traceback.
        previous = signal.signal(signal.SIGTERM, sweep.stop_on_terminate)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        with mock.patch.object(sweep, "examine", worker_signals):
            found = list(sweep.examine_all([f"seed{seed}" for seed in range(8)], 2))
        self.assertEqual(found, [(signal.SIG_DFL, signal.SIG_IGN)] * 8, "Ctrl-C is the sweep's to handle")

    def test_a_bad_file_or_manifest_is_one_line_of_the_report_and_never_a_hang(self):
        out = scratch(type(self), self.addCleanup)
        counts = [3, 2, 1, 2, 0, 1]
        whole = run_of(counts, 4).encode()
        write_run(out, "renewed2/seed1", tiny(), 1, counts)
        outside = os.path.join(out, "..", os.path.basename(out) + " outside.csv")
        with open(outside, "wb") as out_file:
            out_file.write(whole)
        self.addCleanup(os.unlink, outside)

        def fifo(name):
            def plant(folder):
                os.unlink(os.path.join(folder, name))
                os.mkfifo(os.path.join(folder, name))
            return plant

        def link(folder):
            os.unlink(os.path.join(folder, "Score.csv"))
            os.symlink(outside, os.path.join(folder, "Score.csv"))

        # name, the manifest's changes, what is done to the folder after, the summary's reason, words of its line
        cases = [
            ("fifo manifest/seed2", {}, fifo("run.json"), "without a readable manifest", "run.json is no regular file"),
            ("fifo score/seed3", {}, fifo("Score.csv"), "with a Score.csv that is cut or malformed",
             "Score.csv cannot be read: no regular file"),
            ("linked score/seed4", {}, link, "with a Score.csv that is cut or malformed",
             "Score.csv cannot be read: a symbolic link, which is not followed"),
            ("tiny threshold/seed5", {"model": tiny(threshold="1e-999999999")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("huge bonus/seed6", {"model": tiny(defector_bonus="1e4300")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("huger bonus/seed7", {"model": tiny(defector_bonus="1e1000000")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("bonus beyond a float/seed8", {"model": tiny(defector_bonus="340282356779733661637539395458142568448")},
             None, "without a readable manifest", "does not give the run's model and seed"),
            ("renewed beyond counting/seed9", {"model": tiny(renewed=10 ** 30)}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("renewed beyond the population/seed10", {"model": tiny(renewed=5)}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            (f"{sweep.Model(**tiny()).key}/seed11", {"model": tiny(renewed=1)}, None,
             "whose manifest names another run than its folder",
             f"run.json gives {sweep.Model(**tiny(renewed=1)).key}/seed11, and its folder is"
             f" {sweep.Model(**tiny()).key}/seed11"),
            ("seed edited/seed12", {"seed": 13}, None, "whose manifest names another run than its folder",
             "run.json gives"),
        ]
        for name, changes, after, _, _ in cases:
            data = {"model": tiny(), "seed": int(name.rsplit("seed", 1)[1]), **changes}
            folder = write_run(out, name, data.pop("model"), data.pop("seed"), whole, **data)
            if after is not None:
                after(folder)
        result = main("--aggregate", out, "--jobs", "2")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr.decode())
        expected = {}
        for _, _, _, reason, _ in cases:
            expected[reason] = expected.get(reason, 0) + 1
        self.assertEqual(left_out(result), expected)
        named = dict(re.fullmatch(r"sweep\.py: left out (.*?): (.*)", line).groups() for line in result.messages)
        for name, _, _, _, words in cases:
            self.assertIn(words, named[name], name)
        self.assertEqual([row[0] for row in rows(out)[1:]], ["renewed2/seed1"])
        with open(outside, "rb") as source:
            self.assertEqual(source.read(), whole, "the file a link points to was changed")

    def test_a_run_going_on_is_told_from_one_stopped_before_its_end(self):
        out = scratch(type(self), self.addCleanup)
        write_run(out, "renewed2/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        running = write_run(out, "renewed2/seed2", tiny(), 2, b"0;0.75;3;1\n", status="running")
        write_run(out, "renewed2/seed3", tiny(), 3, b"0;0.75;3;1\n", status="running")
        held = sweep.Lock(running)
        self.addCleanup(held.release)
        result = main("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"still running": 1, "stopped before their end": 1})
        self.assertIn("sweep.py: left out renewed2/seed3: run.json says running, and no run goes on in it: it stopped"
                      " before its end (its sweep was stopped), and the same sweep command runs it again",
                      result.messages)

    def test_a_worker_that_dies_costs_its_folders_one_more_try_and_never_hangs_the_aggregation(self):
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 9):
            write_run(out, f"renewed2/seed{seed}", tiny(), seed, [4, 3, 2, seed % 3, seed // 3, 1])
        with mock.patch.object(sweep, "examine", dying_examination):
            result = main("--aggregate", out, "--jobs", "2")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"that could not be examined": 1})
        self.assertEqual(result.messages, ["sweep.py: left out renewed2/seed5: the process examining it ended"
                                           " abnormally: run --aggregate again"])
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "2", "3", "4", "6", "7", "8"])

    def test_the_workers_of_a_killed_aggregation_end_with_it(self):
        # A sweep killed in its aggregation cannot end its pool: the workers must see to it.
        script = ("import concurrent.futures, multiprocessing, sys, time\n"
                  f"sys.path.insert(0, {ROOT!r})\n"
                  "import sweep\n"
                  "pool = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context('fork'),"
                  " initializer=sweep.quiet_worker)\n"
                  "futures = [pool.submit(time.sleep, 60), pool.submit(time.sleep, 0)]\n"
                  "futures[1].result()\n"
                  "print(' '.join(str(pid) for pid in pool._processes), flush=True)\n"
                  "time.sleep(60)\n")
        process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
        workers = [int(pid) for pid in process.stdout.readline().split()]
        process.stdout.close()
        for pid in workers:
            self.addCleanup(lambda pid=pid: process_alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertEqual(len(workers), 2)
        process.kill()
        process.wait()
        deadline = time.monotonic() + 30
        alive = workers
        while alive and time.monotonic() < deadline:
            time.sleep(0.1)
            alive = [pid for pid in workers if process_alive(pid)]
        self.assertEqual(alive, [], "workers outlived their sweep")

    def test_a_folder_without_a_finished_run_is_no_ensemble(self):
        out = scratch(type(self), self.addCleanup)
        for arguments, words in [(["--aggregate", os.path.join(out, "absent")], "is not a folder of runs"),
                                 (["--aggregate", out], "no finished run in")]:
            with self.subTest(arguments=arguments):
                result = main(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.messages), 1, result.messages)
                self.assertIn(words, result.messages[0])
                self.assertEqual(os.listdir(out), [])


# ---------------------------------------------------------------------------- real sweeps


class EndToEnd(unittest.TestCase):
    """A sweep of two models, three seeds each, built and run once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.out = os.path.join(cls.scratch, "runs")
        cls.result = main("--renewed", "19", "50", *SMALL, "--seeds", "1-3", "--jobs", "2", "--out", cls.out,
                          "--build-folder", cls.build)
        if cls.result.returncode != 0:
            raise AssertionError(cls.result.stderr.decode())

    def folders(self, out=None):
        return {(renewed, seed): os.path.join(out or self.out, model_key(renewed), f"seed{seed}")
                for renewed in (19, 50) for seed in (1, 2, 3)}

    def test_each_run_has_its_folder_and_a_manifest_of_its_model_seed_and_score_file(self):
        self.assertEqual((self.result.returncode, self.result.stderr), (0, b""))
        self.assertEqual(report_counts(self.result), (6, 0, 6))
        self.assertEqual(sorted(os.listdir(self.out)), ["ensemble.csv", "ensemble.svg", model_key(19), model_key(50)])
        checksums = set()
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                data = manifest(folder)
                self.assertEqual(data["model"], small_model(renewed))
                self.assertEqual((data["seed"], data["status"], data["exit_status"], data["signal"], data["problem"]),
                                 (seed, "finished", 0, None, None))
                self.assertEqual(data["score_sha256"], sha256(read(os.path.join(folder, "Score.csv"))))
                self.assertEqual(data["program"], os.path.join(self.build, model_key(renewed), "src", "cooperation"))
                self.assertTrue(os.access(data["program"], os.X_OK))
                self.assertRegex(data["sources_sha256"], "^[0-9a-f]{64}$")
                self.assertTrue(data["c_library"].startswith("glibc "), data["c_library"])
                self.assertIsInstance(data["compiler"], str)
                self.assertIsInstance(data["simulation_ms"], int)
                self.assertFalse(os.path.exists(os.path.join(folder, "messages.txt")), "nothing on standard error")
                checksums.add(data["score_sha256"])
        self.assertEqual(len(checksums), 6, "each seed is another draw")

    def test_each_runs_score_file_is_the_models_for_its_seed(self):
        if not (sweep.c_library() or "").startswith("glibc "):
            self.skipTest("the model here follows glibc's rand")
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                self.assertEqual(read(os.path.join(folder, "Score.csv")), model_score_file(small_model(renewed), seed))

    def test_each_model_is_one_program(self):
        programs = sorted(os.path.relpath(os.path.join(folder, name), self.build)
                          for folder, _, names in os.walk(self.build) for name in names
                          if name.startswith("cooperation") and os.access(os.path.join(folder, name), os.X_OK)
                          and os.path.isfile(os.path.join(folder, name)))
        self.assertEqual(programs, [os.path.join(model_key(19), "src", "cooperation"),
                                    os.path.join(model_key(50), "src", "cooperation")])

    def test_the_ensemble_holds_the_figures_of_each_runs_score_file(self):
        table = rows(self.out)
        self.assertEqual(table[0], HEADER)
        self.assertEqual(len(table), 7)
        for row in table[1:]:
            record = dict(zip(HEADER, row))
            renewed, seed = int(record["renewed"]), int(record["seed"])
            with self.subTest(renewed=renewed, seed=seed):
                self.assertEqual(record["run"], f"{model_key(renewed)}/seed{seed}")
                score = Visualize.read_score_file(os.path.join(self.out, record["run"], "Score.csv"), "Score.csv")
                counts = score.counts
                self.assertEqual(len(counts), 300)
                collapse = next(g for g, c in enumerate(counts) if c <= renewed)
                after = counts[collapse + 1:]
                mean = sum(after) / len(after)
                variance = sum((c - mean) ** 2 for c in after) / (len(after) - 1)
                self.assertEqual([record[key] for key in ("starting_count", "collapse_generation",
                                                          "long_run_generations", "follows_model")],
                                 [str(counts[0]), str(collapse), str(len(after)), "yes"])
                self.assertAlmostEqual(float(record["long_run_mean"]), mean, delta=abs(mean) * 1e-5)
                self.assertAlmostEqual(float(record["long_run_variance"]), variance, delta=variance * 1e-5)
        ElementTree.parse(os.path.join(self.out, "ensemble.svg"))

    def test_the_ensemble_aggregated_again_is_the_same_documents(self):
        before = {name: read(os.path.join(self.out, name)) for name in ("ensemble.csv", "ensemble.svg")}
        again = main("--aggregate", self.out)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual({name: read(os.path.join(self.out, name)) for name in before}, before)

    def test_each_run_draws_its_own_models_chart(self):
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                texts = svg_texts(os.path.join(folder, "Score.svg"))
                self.assertIn(f"300 generations of 1024 organisms; each generation the {renewed} lowest ranked", texts)
                self.assertIn(f"Binomial({renewed}, 1/2)", texts)
                self.assertNotIn("partial", texts)

    def test_runs_without_charts_launch_no_visualiser_and_leave_nothing_of_it(self):
        out = os.path.join(self.scratch, "no charts")
        # An interpreter first on the path that says something whenever it is started, as a pyenv
        # shim does when it finds no script.
        interpreters = os.path.join(self.scratch, "interpreters")
        os.makedirs(interpreters, exist_ok=True)
        with open(os.path.join(interpreters, "python3"), "w", encoding="utf-8") as stand_in:
            stand_in.write(f"#!/bin/sh\necho started >>'{interpreters}/started'\necho 'pyenv: python3: not found' >&2\n")
        os.chmod(os.path.join(interpreters, "python3"), 0o755)
        with mock.patch.dict(os.environ, {"PATH": interpreters + os.pathsep + os.environ["PATH"]}):
            result = main("--renewed", "19", *SMALL, "--seeds", "1", "--jobs", "2", "--out", out,
                          "--build-folder", self.build, "--no-charts")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        folder = os.path.join(out, model_key(19), "seed1")
        self.assertEqual(sorted(os.listdir(folder)), ["Score.csv", "run.json"])
        self.assertFalse(os.path.exists(os.path.join(interpreters, "started")), "a visualiser was launched")
        self.assertEqual(read(os.path.join(folder, "Score.csv")), read(self.folders()[19, 1] + "/Score.csv"))

    def test_a_build_folder_that_an_earlier_sweep_built_a_program_per_seed_in_is_used_again(self):
        # The cache of such a folder holds the seeds that the build now refuses as options.
        cache = os.path.join(self.build, model_key(19), "CMakeCache.txt")
        with open(cache, "a", encoding="utf-8") as out_file:
            out_file.write("COOPERATION_SEEDS:STRING=1;2;3\nCOOPERATION_SEED:STRING=3\n")
        out = os.path.join(self.scratch, "after the old design")
        result = main("--renewed", "19", *SMALL, "--seeds", "4", "--jobs", "2", "--out", out,
                      "--build-folder", self.build, "--no-charts")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(cache, encoding="utf-8") as source:
            self.assertNotIn("COOPERATION_SEED", source.read())

    def test_printed_commands_run_from_a_shell_repeat_the_sweeps_runs(self):
        out = os.path.join(self.scratch, "printed runs")
        printed = main("--renewed", "19", "50", *SMALL, "--seeds", "1-3", "--jobs", "2", "--out", out,
                       "--build-folder", self.build, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        commands = lines(printed)
        self.assertEqual(len(commands), 6)
        self.assertEqual([shlex.split(command)[1:3] for command in commands], [[SCRIPT, "--run"]] * 6)
        for command in commands[:2]:
            ran = subprocess.run(command, shell=True, env=clean_environment(), cwd=self.scratch,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""), command)
        again = main("--renewed", "19", "50", *SMALL, "--seeds", "1-3", "--jobs", "2", "--out", out,
                     "--build-folder", self.build, "--print-commands")
        self.assertEqual(lines(again), commands[2:], "only the runs not done")
        self.assertIn("4 commands printed, one a run (2 of 6 done already)", again.messages[0])
        for command in commands[2:]:
            ran = subprocess.run(command, shell=True, env=clean_environment(), cwd=self.scratch,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
        aggregated = main("--aggregate", out)
        self.assertEqual((aggregated.returncode, aggregated.stderr), (0, b""))
        self.assertEqual(rows(out), rows(self.out))
        for key, folder in self.folders(out).items():
            with self.subTest(run=key):
                # The same seed of the same model, run twice: the same bytes.
                self.assertEqual(read(os.path.join(folder, "Score.csv")),
                                 read(os.path.join(self.folders()[key], "Score.csv")))
                self.assertIn(f"the {key[0]} lowest ranked", svg_texts(os.path.join(folder, "Score.svg")))

    def test_seeds_zero_and_one_are_one_draw(self):
        out = os.path.join(self.scratch, "seeds 0 and 1")
        for seed in ("0", "1"):
            result = main("--renewed", "19", *SMALL, "--seeds", seed, "--jobs", "2", "--out", out,
                          "--build-folder", self.build)
        folder = os.path.join(out, model_key(19))
        self.assertEqual(read(os.path.join(folder, "seed0", "Score.csv")),
                         read(os.path.join(folder, "seed1", "Score.csv")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"the same draw as another run": 1})
        self.assertEqual(len(rows(out)), 2)


class Resume(unittest.TestCase):
    """Sweeps of six seeds of one model, stopped and started again; built once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        planned = main("--renewed", "19", *SMALL, "--seeds", "1-6", "--jobs", "2", "--out",
                       os.path.join(cls.scratch, "planned"), "--build-folder", cls.build, "--print-commands")
        if planned.returncode != 0:
            raise AssertionError(planned.stderr.decode())

    def arguments(self, out, seeds="1-6"):
        return ["--renewed", "19", *SMALL, "--seeds", seeds, "--jobs", "2", "--out", out, "--build-folder", self.build]

    def command(self, out):
        return [sys.executable, SCRIPT, *self.arguments(out)]

    def statuses(self, out):
        """Each run folder's manifest status, by seed."""
        found = {}
        for seed in range(1, 7):
            try:
                found[seed] = manifest(os.path.join(out, model_key(19), f"seed{seed}"))["status"]
            except (OSError, ValueError):
                found[seed] = None
        return found

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def stopped_sweep(self, name, stop):
        """A sweep run in a process of its own and stopped once a run has finished and another is
        running; returns its folder, exit status, standard error and the finished runs' snapshots."""
        out = os.path.join(self.scratch, f"stopped by {name}")
        with open(os.path.join(self.scratch, f"{name}.err"), "w+b") as messages:
            process = subprocess.Popen(self.command(out), cwd=self.scratch, env=clean_environment(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=messages,
                                       start_new_session=True)
            try:
                deadline = time.monotonic() + 120
                while True:
                    states = list(self.statuses(out).values())
                    if "finished" in states and "running" in states:
                        break
                    self.assertIsNone(process.poll(), "the sweep ended before it could be stopped")
                    self.assertLess(time.monotonic(), deadline, "no run finished")
                    time.sleep(0.005)
                stop(process)
                status = process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            messages.seek(0)
            stderr = messages.read().decode()
        # A stopped program's visualiser draws on, holding the folder as the program did, until it ends.
        for seed in range(1, 7):
            if os.path.isdir(self.folder(out, seed)):
                sweep.Lock(self.folder(out, seed), wait=True).release()
        finished = {seed: snapshot(self.folder(out, seed))
                    for seed, state in self.statuses(out).items() if state == "finished"}
        self.assertLess(len(finished), 6, "the sweep was stopped before its end")
        return out, status, stderr, finished

    def resumed(self, out, finished):
        """The same command again: it goes on from where the sweep stopped."""
        again = subprocess.run(self.command(out), cwd=self.scratch, env=clean_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(report_counts(again), (6, len(finished), 6 - len(finished)))
        for seed, before in finished.items():
            self.assertEqual(snapshot(self.folder(out, seed)), before, f"seed {seed} was run again")
        self.assertEqual(set(self.statuses(out).values()), {"finished"})
        self.assertEqual(len(rows(out)), 7)

    def test_a_stopped_sweep_goes_on_from_its_finished_runs(self):
        out, status, stderr, finished = self.stopped_sweep("SIGTERM", lambda process: process.terminate())
        self.assertEqual(status, 130)
        self.assertIn("sweep.py: stopped: the runs finished so far are kept, and the same command goes on from there",
                      stderr)
        # A run stopped with the sweep is no failed run: its manifest still says running (unless it
        # ended before the stop reached it).
        self.assertNotIn("failed", self.statuses(out).values())
        self.assertNotIn("Traceback", stderr)
        self.resumed(out, finished)

    def test_a_run_left_running_by_a_kill_is_run_again(self):
        def kill(process):
            # The whole group, as a machine that goes down takes the runs with the sweep.
            os.killpg(process.pid, signal.SIGKILL)

        out, status, _, finished = self.stopped_sweep("SIGKILL", kill)
        self.assertEqual(status, -signal.SIGKILL)
        running = [seed for seed, state in self.statuses(out).items() if state == "running"]
        self.assertTrue(running)
        self.resumed(out, finished)
        for seed in running:
            data = manifest(self.folder(out, seed))
            self.assertEqual(data["score_sha256"], sha256(read(os.path.join(self.folder(out, seed), "Score.csv"))))

    def test_a_run_whose_score_file_changed_or_whose_program_changed_is_run_again(self):
        out = os.path.join(self.scratch, "changed")
        first = main(*self.arguments(out, "1-3"))
        self.assertEqual(first.returncode, 0, first.stderr)
        original = read(os.path.join(self.folder(out, 2), "Score.csv"))
        with open(os.path.join(self.folder(out, 2), "Score.csv"), "wb") as changed:
            changed.write(original.replace(b"\n", b"\r\n", 1))
        kept = {seed: snapshot(self.folder(out, seed)) for seed in (1, 3)}
        again = main(*self.arguments(out, "1-3"))
        self.assertEqual((again.returncode, report_counts(again)), (0, (3, 2, 1)))
        self.assertEqual(read(os.path.join(self.folder(out, 2), "Score.csv")), original)
        self.assertEqual({seed: snapshot(self.folder(out, seed)) for seed in (1, 3)}, kept)
        # Another build of the program (its sources changed) makes other runs.
        with mock.patch.object(sweep, "sources_digest", return_value="0" * 64):
            other = main(*self.arguments(out, "1-3"))
        self.assertEqual((other.returncode, report_counts(other)), (0, (3, 0, 3)))


class FailedRuns(unittest.TestCase):
    """Runs that fail, in a sweep of three seeds of one model built once for the class, and
    printed commands whose run cannot run."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.sweep = ["--renewed", "19", *SMALL, "--seeds", "1-3", "--jobs", "2", "--build-folder", cls.build]
        planned = main(*cls.sweep, "--out", os.path.join(cls.scratch, "planned"), "--print-commands")
        if planned.returncode != 0:
            raise AssertionError(planned.stderr.decode())

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def test_a_run_that_fails_is_reported_kept_and_left_out_and_runs_again_next_time(self):
        out = os.path.join(self.scratch, "file size limit")
        program = os.path.join(self.build, model_key(19), "src", "cooperation")
        popen = subprocess.Popen

        def limit_file_size():
            # Far short of the run's Score.csv: a node's quota, say.
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        def limited(command, *arguments, **options):
            if command[:3] == [program, "--seed", "2"]:
                options["preexec_fn"] = limit_file_size
            return popen(command, *arguments, **options)

        with mock.patch.object(subprocess, "Popen", limited):
            result = main(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        failed = self.folder(out, 2)
        shown = os.path.relpath(failed)
        self.assertIn(f"sweep.py: {shown}: failed: exit status 1: Score.csv: the record of generation",
                      result.messages[0])
        self.assertIn("(File too large)", result.messages[0])
        self.assertEqual(report_counts(result), (3, 0, 2))
        self.assertIn(", 1 failed (above)", lines(result)[0])
        self.assertEqual(left_out(result), {"failed": 1})
        self.assertTrue(any(line.startswith(f"sweep.py: left out {model_key(19)}/seed2: exit status 1: Score.csv: the record")
                            for line in result.messages), result.messages)
        data = manifest(failed)
        self.assertEqual((data["status"], data["exit_status"], data["score_sha256"]), ("failed", 1, None))
        self.assertTrue(data["problem"].startswith("Score.csv: the record of generation"), data["problem"])
        self.assertIn(data["problem"], read(os.path.join(failed, "messages.txt")).decode())
        self.assertTrue(os.path.exists(os.path.join(failed, "Score.csv")), "what the run wrote is kept")
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "3"])

        again = main(*self.sweep, "--out", out)
        self.assertEqual((again.returncode, report_counts(again)), (0, (3, 2, 1)))
        self.assertEqual(manifest(failed)["status"], "finished")
        self.assertFalse(os.path.exists(os.path.join(failed, "messages.txt")))

    def test_a_run_folder_the_run_cannot_be_readied_in_fails_that_run_only(self):
        out = os.path.join(self.scratch, "taken name")
        # A folder where the run's Score.csv goes, which the sweep does not remove.
        os.makedirs(os.path.join(self.folder(out, 2), "Score.csv", "inside"))
        result = main(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr.decode())
        self.assertIn(f"sweep.py: {os.path.relpath(self.folder(out, 2))}: failed: ", result.messages[0])
        self.assertIn("cannot use Score.csv: Is a directory", result.messages[0])
        self.assertEqual(report_counts(result), (3, 0, 2))
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "3"])
        self.assertEqual(sum(left_out(result).values()), 1)

    def test_a_printed_run_that_cannot_run_is_reported_in_one_line(self):
        out = os.path.join(self.scratch, "printed")
        # A build folder of stand-in programs, one for each model below.
        programs = os.path.join(self.scratch, "programs")
        marker = os.path.join(self.scratch, "planted program ran")
        scripts = {20: "echo 'Score.csv: cannot be opened' >&2; echo more >&2; exit 3", 21: "kill -SEGV $$"}
        for renewed, script in scripts.items():
            program = sweep.Build(programs, sweep.Model(**small_model(renewed))).program
            os.makedirs(os.path.dirname(program))
            with open(program, "w", encoding="utf-8") as out_file:
                out_file.write(f"#!/bin/sh\n{script}\n")
            os.chmod(program, 0o755)
        planted = os.path.join(self.scratch, "planted")
        with open(planted, "w", encoding="utf-8") as out_file:
            out_file.write(f"#!/bin/sh\ntouch '{marker}'\n")
        os.chmod(planted, 0o755)
        # name, the model's renewed count (None: no manifest), words of the line, the manifest's status
        # and exit status. Each manifest names the planted program, which is never run: a manifest
        # is data, and the program is the one its model's build folder holds.
        cases = [
            ("seed1", 19, "failed: not started: cannot start", ("failed", None)),
            ("seed2", 20, "failed: exit status 3: Score.csv: cannot be opened", ("failed", 3)),
            ("seed3", 21, "failed: ended by SIGSEGV", ("failed", None)),
            ("seed4", None, "failed: no plan of a run in", None),
        ]
        for name, renewed, words, recorded in cases:
            with self.subTest(run=name):
                folder = os.path.join(out, "model", name)
                os.makedirs(folder)
                if renewed is not None:
                    with open(os.path.join(folder, "run.json"), "w", encoding="utf-8") as out_file:
                        json.dump(sweep.plan_of(sweep.Model(**small_model(renewed)), int(name[4:]), planted, "0" * 64,
                                                None, None), out_file)
                result = main("--run", folder, "--build-folder", programs)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(len(result.messages), 1, result.messages)
                self.assertTrue(result.messages[0].startswith(f"sweep.py: {folder}: {words}"), result.messages)
                if recorded is not None:
                    data = manifest(folder)
                    self.assertEqual((data["status"], data["exit_status"]), recorded)
        self.assertFalse(os.path.exists(marker), "the program a manifest names was run")
        self.assertEqual(manifest(os.path.join(out, "model", "seed3"))["signal"], "SIGSEGV")
        self.assertEqual(read(os.path.join(out, "model", "seed2", "messages.txt")),
                         b"Score.csv: cannot be opened\nmore\n")
        for arguments, words in [(["--run", os.path.join(out, "absent")], "is not a run folder")]:
            result = main(*arguments)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(len(result.messages), 1)
            self.assertIn(words, result.messages[0])
        aggregated = main("--aggregate", out)
        self.assertEqual(aggregated.returncode, 1)
        self.assertEqual([line.split(":")[1] for line in aggregated.messages[:3]],
                         [" left out model/seed1", " left out model/seed2", " left out model/seed3"])
        # With no ensemble to give them, the counts come with the last line.
        self.assertEqual(aggregated.messages[3],
                         f"sweep.py: no finished run in {out} to aggregate (left out: 3 run folders failed)")


# ---------------------------------------------------------------------------- what a hostile user or a flaky cluster does


def run_in_process(arguments, **options):
    """sweep.py in a process of its own, in a session of its own; its Popen."""
    return subprocess.Popen([sys.executable, SCRIPT, *arguments], env=clean_environment(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, **options)


class Hostile(unittest.TestCase):
    """Sweeps that users and clusters interrupt, run twice at once, plant links in and feed odd
    names; one model of four seeds, built once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.sweep = ["--renewed", "19", *SMALL, "--seeds", "1-4", "--jobs", "2", "--build-folder", cls.build]
        cls.reference = os.path.join(cls.scratch, "reference")
        done = main(*cls.sweep, "--out", cls.reference)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode())

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def assertSameRuns(self, out, seeds=range(1, 5)):
        for seed in seeds:
            self.assertEqual(read(os.path.join(self.folder(out, seed), "Score.csv")),
                             read(os.path.join(self.folder(self.reference, seed), "Score.csv")), f"seed {seed}")
            self.assertEqual(manifest(self.folder(out, seed))["status"], "finished")

    def test_a_build_stopped_midway_is_built_again_from_clean(self):
        build = os.path.join(self.scratch, "interrupted build")
        out = os.path.join(self.scratch, "after an interrupted build")
        arguments = ["--renewed", "19", *SMALL, "--seeds", "1-4", "--jobs", "2", "--build-folder", build, "--out", out]
        program = sweep.Build(build, sweep.Model(**small_model(19))).program
        # Killed, with the whole group, the moment the linker has made the program's file and
        # before it has written it; or where the build is quicker than that, at its end.
        process = run_in_process(arguments)
        try:
            while process.poll() is None and not (os.path.exists(program) and os.path.getsize(program) == 0):
                pass
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
        again = main(*arguments)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertSameRuns(out)
        # What a stop leaves, made on purpose: an empty program newer than its sources, and no
        # mark of a build that ended well; then a program cut short behind the mark's back.
        for damage in ("stopped", "cut"):
            with self.subTest(damage=damage):
                with open(program, "wb"):
                    pass
                if damage == "stopped":
                    os.unlink(os.path.join(os.path.dirname(os.path.dirname(program)), sweep.Build.STAMP))
                shutil.rmtree(out)
                again = main(*arguments)
                self.assertEqual((again.returncode, again.stderr), (0, b""))
                self.assertGreater(os.path.getsize(program), 0)
                self.assertSameRuns(out)

    def test_sweeps_at_once_on_one_folder_run_each_run_once(self):
        out = os.path.join(self.scratch, "at once")
        sweeps = [run_in_process([*self.sweep, "--out", out]) for _ in range(3)]
        results = [process.communicate(timeout=300) + (process.returncode,) for process in sweeps]
        ran = 0
        for stdout, stderr, status in results:
            self.assertEqual((status, stderr), (0, b""))
            report = stdout.decode().splitlines()[0]
            match = re.fullmatch(r"4 runs in .*: 0 done before, ([0-9]) run now in [0-9:]+"
                                 r"(?:, ([0-9]) run meanwhile by another sweep)?", report)
            self.assertIsNotNone(match, report)
            now, meanwhile = int(match.group(1)), int(match.group(2) or 0)
            self.assertEqual(now + meanwhile, 4, report)
            ran += now
        self.assertEqual(ran, 4, "each run run once, by one of the sweeps")
        self.assertSameRuns(out)

    def test_links_planted_in_the_sweeps_folder_are_never_followed(self):
        outside = os.path.join(self.scratch, "outside")

        def into_folder(out, seed):
            os.makedirs(os.path.join(outside, "folder"), exist_ok=True)
            with open(os.path.join(outside, "folder", "Score.csv"), "w", encoding="utf-8") as out_file:
                out_file.write("someone else's file\n")
            shutil.rmtree(self.folder(out, seed))
            os.symlink(os.path.join(outside, "folder"), self.folder(out, seed))

        def model_folder(out, seed):
            os.makedirs(outside, exist_ok=True)
            shutil.move(os.path.dirname(self.folder(out, seed)), os.path.join(outside, "model"))
            os.symlink(os.path.join(outside, "model"), os.path.dirname(self.folder(out, seed)))

        def files(out, seed):
            os.makedirs(outside, exist_ok=True)
            for name in ("Score.csv", "Score.svg", "messages.txt", "run.json", "run.json.partial"):
                with open(os.path.join(outside, name), "w", encoding="utf-8") as out_file:
                    out_file.write("someone else's file\n")
                path = os.path.join(self.folder(out, seed), name)
                if os.path.exists(path):
                    os.unlink(path)
                os.symlink(os.path.join(outside, name), path)

        # name, the plant, the runs that fail, the sweep's exit status
        cases = [("a seed folder", into_folder, 1, 1), ("a model folder", model_folder, 4, 1),
                 ("files of a run", files, 0, 0)]
        for name, plant, failed, status in cases:
            with self.subTest(name):
                shutil.rmtree(outside, ignore_errors=True)
                out = os.path.join(self.scratch, f"planted {name}")
                self.assertEqual(main(*self.sweep, "--out", out).returncode, 0)
                plant(out, 2)
                before = {os.path.join(folder, file): read(os.path.join(folder, file))
                          for folder, _, names in os.walk(outside) for file in names}
                result = main(*self.sweep, "--out", out)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr.decode())
                after = {os.path.join(folder, file): read(os.path.join(folder, file))
                         for folder, _, names in os.walk(outside) for file in names}
                self.assertEqual(after, before, "a file outside the sweep's folder was changed")
                said = [line for line in result.messages if ": failed: " in line]
                self.assertEqual(len(said), failed, result.messages)
                for line in said:
                    self.assertIn("is a symbolic link, which a sweep never follows", line)
                if failed:
                    self.assertIn(f"{failed} failed (above)", lines(result)[0])
                else:
                    self.assertSameRuns(out)

    def test_a_printed_run_of_a_finished_folder_leaves_it_as_it_is(self):
        out = os.path.join(self.scratch, "finished")
        self.assertEqual(main(*self.sweep, "--out", out).returncode, 0)
        before = snapshot(self.folder(out, 2))
        result = main("--run", self.folder(out, 2), "--build-folder", self.build)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(snapshot(self.folder(out, 2)), before)

    def test_a_printed_run_stopped_by_the_scheduler_stops_its_program_too(self):
        out = os.path.join(self.scratch, "printed and stopped")
        printed = main(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        command = shlex.split(lines(printed)[0])
        folder = command[3]
        process = subprocess.Popen(command, env=clean_environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while read_status(folder) != "running":
            self.assertIsNone(process.poll(), "the run ended before it could be stopped")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.002)
        process.terminate()
        self.assertNotIn(b"Traceback", process.communicate(timeout=60)[1])
        # The lock the program held is free once the program is gone: no run goes on in the folder.
        self.assertFalse(sweep.being_run(folder), "the program ran on after its run was stopped")
        stopped = folder_state(folder)
        time.sleep(0.5)
        self.assertEqual(folder_state(folder), stopped, "the folder changed after the stop")
        result = main(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertSameRuns(out)

    def test_a_lost_chart_is_reported_and_drawn_again_when_the_sweep_is_resumed(self):
        out = os.path.join(self.scratch, "charts lost")
        popen = subprocess.Popen

        def limit_file_size():
            # Room for Score.csv, not for the chart: a node's quota, say.
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        def limited(command, *arguments, **options):
            if os.path.basename(command[0]) == "cooperation" or any("Visualize.py" in word for word in command):
                options["preexec_fn"] = limit_file_size
            return popen(command, *arguments, **options)

        with mock.patch.object(subprocess, "Popen", limited):
            result = main(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        missing = [line for line in result.messages if "its chart Score.svg was not drawn:" in line]
        self.assertEqual(len(missing), 4, result.messages)
        self.assertIn("4 charts not drawn (above)", lines(result)[0])
        kept = {seed: snapshot(self.folder(out, seed)) for seed in range(1, 5)}
        again = main(*self.sweep, "--out", out)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(report_counts(again), (4, 4, 0))
        for seed in range(1, 5):
            self.assertEqual(snapshot(self.folder(out, seed)), kept[seed], "a run was run again for its chart")
            ElementTree.parse(os.path.join(self.folder(out, seed), "Score.svg"))

    def test_printed_commands_name_any_folder_a_shell_can_reach(self):
        # A name of bytes that are no text: each command carries them as they are.
        out = os.fsdecode(os.path.join(os.fsencode(self.scratch), b"runs \xff"))
        printed = run_in_process([*self.sweep, "--out", out, "--print-commands"])
        stdout, stderr = printed.communicate(timeout=300)
        self.assertEqual(printed.returncode, 0, stderr)
        commands = stdout.splitlines()
        self.assertEqual(len(commands), 4)
        self.assertIn(b"runs \xff", commands[0])
        for command in commands:
            ran = subprocess.run(command, shell=True, env=clean_environment(), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
            self.assertEqual((ran.returncode, ran.stderr), (0, b""), command)
        self.assertSameRuns(out)
        # A line break in a name cannot ride a command of one line.
        broken = os.path.join(self.scratch, "runs\nsecond line")
        result = main(*self.sweep, "--out", broken, "--print-commands")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertIn("holds a line break or another control character", result.messages[0])
        self.assertFalse(os.path.exists(broken))


def folder_state(folder):
    """Each file of the folder with its size and time of change."""
    return {name: (os.lstat(os.path.join(folder, name)).st_size, os.lstat(os.path.join(folder, name)).st_mtime_ns)
            for name in sorted(os.listdir(folder))}


def read_status(folder):
    try:
        return manifest(folder).get("status")
    except (OSError, ValueError):
        return None


# ---------------------------------------------------------------------------- the command line


class Arguments(unittest.TestCase):
    def test_bad_arguments_are_refused_in_one_line_with_status_two_and_nothing_made(self):
        cases = [
            ([], "give --seeds"),
            (["--renewed", "19"], "give --seeds"),
            (["--seeds", "5-1"], "the range 5-1 runs backwards"),
            (["--seeds", "many"], "found 'many'"),
            (["--seeds", "1.5"], "found '1.5'"),
            (["--seeds", "1-"], "found '1-'"),
            (["--seeds", "4294967296"], "4294967296 is not a seed"),
            (["--seeds", "0-1"], "seeds 0 and 1 give the same run"),
            (["--seeds", "0", "1"], "seeds 0 and 1 give the same run"),
            (["--seeds", "1", "--renewed", "x"], "expected a whole number, found 'x'"),
            (["--seeds", "1", "--width", "-3"], "--width"),
            (["--seeds", "1", "--threshold", "half"], "expected a decimal number, found 'half'"),
            (["--seeds", "1", "--threshold", "1e1000000"], "expected a decimal number, found '1e1000000'"),
            (["--seeds", "1", "--defector-bonus", "1e4300"], "expected a decimal number, found '1e4300'"),
            (["--seeds", "1", "--jobs", "0"], "at least 1, found '0'"),
            (["--aggregate", "runs", "--renewed", "19"], "take no model: --renewed belongs to a sweep"),
            (["--aggregate", "runs", "--seeds", "1"], "take no model: --seeds belongs to a sweep"),
            (["--aggregate", "runs", "--no-charts"], "--no-charts belongs to a sweep"),
            (["--run", "runs/x", "--print-commands"], "--print-commands belongs to a sweep"),
            (["--aggregate", "runs", "--run", "runs/x"], "not allowed with"),
        ]
        folder = scratch(type(self), self.addCleanup)
        for arguments, words in cases:
            with self.subTest(arguments=arguments), inside(folder):
                result = main(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                said = [line for line in result.messages if line.startswith("sweep.py:")]
                self.assertEqual(len(said), 1, result.messages)
                self.assertTrue(said[0].startswith("sweep.py: error: "), said)
                self.assertIn(words, said[0])
                self.assertIn("usage: sweep.py", result.stderr.decode())
                self.assertEqual(os.listdir(folder), [])

    def test_a_system_without_the_build_tools_is_told_what_to_install(self):
        folder = scratch(type(self), self.addCleanup)
        tools = os.path.join(folder, "tools")
        os.makedirs(tools)
        # A system with a compiler and make but no cmake, and a user who is not root.
        for tool in ("bash", "basename", "g++", "make"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        with open(os.path.join(tools, "id"), "w", encoding="utf-8") as stand_in:
            stand_in.write("#!/bin/sh\necho 1000\n")
        os.chmod(os.path.join(tools, "id"), 0o755)
        out, build = os.path.join(folder, "runs"), os.path.join(folder, "build folder")
        with mock.patch.dict(os.environ, {"PATH": tools}), mock.patch.dict(os.environ, {"CXX": ""}):
            result = main("--seeds", "1", "--out", out, "--build-folder", build)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.messages[0], "Missing packages: cmake", result.messages)
        self.assertEqual(result.messages[-1], "sweep.py: the models cannot be built without the packages above")
        self.assertNotIn("Traceback", result.stderr.decode())
        self.assertEqual(os.listdir(build), [])

    def test_an_interrupt_while_the_sweep_starts_ends_it_without_a_traceback(self):
        # The script beside a visualiser whose import is interrupted, as Ctrl-C at the start would.
        folder = scratch(type(self), self.addCleanup)
        shutil.copy(SCRIPT, folder)
        with open(os.path.join(folder, "Visualize.py"), "w", encoding="utf-8") as stand_in:
            stand_in.write("import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)\n")
        ran = subprocess.run([sys.executable, os.path.join(folder, "sweep.py"), "--seeds", "1"], env=clean_environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (-signal.SIGINT, b"", b""))

    def test_a_compiler_that_fails_is_reported_in_cmakes_own_words(self):
        folder = scratch(type(self), self.addCleanup)
        compiler = os.path.join(folder, "c++")
        with open(compiler, "w", encoding="utf-8") as stand_in:
            stand_in.write("#!/bin/sh\nexit 1\n")
        os.chmod(compiler, 0o755)
        with mock.patch.dict(os.environ, {"CXX": compiler}):
            result = main("--seeds", "1", "--out", os.path.join(folder, "runs"), "--build-folder",
                          os.path.join(folder, "build folder"))
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertIn(f'is not built: The C++ compiler "{compiler}" is not able to compile a simple test program.',
                      result.messages[0])

    def test_a_model_the_build_refuses_is_reported_in_cmakes_line(self):
        folder = scratch(type(self), self.addCleanup)
        for option, value, words in [("--renewed", "0", "COOPERATION_RENEWED"),
                                     ("--renewed", "2000", "COOPERATION_RENEWED"),
                                     ("--threshold", "1", "COOPERATION_THRESHOLD")]:
            with self.subTest(option=option, value=value):
                out, build = os.path.join(folder, "runs"), os.path.join(folder, "build folder")
                result = main(option, value, "--seeds", "1", "--out", out, "--build-folder", build)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(len(result.messages), 1, result.messages)
                line = result.messages[0]
                self.assertRegex(line, r"^sweep\.py: the model .* is not built: ")
                refusal = line.split(" is not built: ", 1)[1]
                self.assertTrue(refusal.startswith(words), line)
                self.assertIn(value, refusal)
                self.assertIn("sweep-build.log", line)
                self.assertEqual(os.listdir(out), [], "no run folder for a model that is not built")


# ---------------------------------------------------------------------------- the visualiser and a run's manifest


class RunManifest(unittest.TestCase, Refusals):
    """Visualize.py drawing a score file that has a sweep's manifest beside it."""

    def folder_with_run(self, renewed=50, **changes):
        folder = Folder(self)
        score = run_of(sampled_counts(300, renewed=renewed))
        folder.file("Score.csv", score)
        data = {"manifest": Visualize.MANIFEST_KIND, "model": small_model(renewed), "seed": 7,
                "score_sha256": sha256(score.encode()), **changes}
        folder.file("run.json", json.dumps(data))
        return folder

    def test_the_chart_draws_the_manifests_model_and_the_options_override_it(self):
        # options, manifest changes, words of the summary, words it must not hold
        cases = [
            ([], {}, ["Collapse (50 or fewer cooperators)", "model Binomial(50, 1/2)", "300 generations"],
             ["partial"]),
            # During the run, the manifest has no checksum yet.
            ([], {"score_sha256": None}, ["Collapse (50 or fewer cooperators)"], []),
            ([], {"model": {**small_model(50), "threshold": 0.75}}, ["model Binomial(50, 0.25)"], []),
            (["--renewed", "19"], {}, ["Collapse (19 or fewer cooperators)"], ["Collapse (50"]),
            (["--threshold", "0.75"], {}, ["Collapse (50 or fewer cooperators)", "model Binomial(50, 0.25)"], []),
        ]
        for options, changes, words, absent in cases:
            with self.subTest(options=options, changes=changes):
                folder = self.folder_with_run(**changes)
                result = folder.main(*options)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                summary = result.stdout.decode()
                for word in words:
                    self.assertIn(word, summary)
                for word in absent:
                    self.assertNotIn(word, summary)
                self.assertTrue(os.path.exists(folder.chart()))
        # Without the manifest, the published model and run length, which this run falls short of.
        folder = self.folder_with_run()
        os.unlink(os.path.join(folder.path, "run.json"))
        summary = folder.main().stdout.decode()
        self.assertIn(f"Collapse ({published_file()['renewed']} or fewer cooperators)", summary)
        self.assertIn("partial", summary)

    def test_a_manifest_that_cannot_say_the_runs_model_is_refused_in_one_line(self):
        model = small_model(50)
        cases = [
            # manifest's content (a dict replaces its fields), words of the refusal
            ({"model": {**model, "width": 16, "height": 16}},
             ["run.json is the manifest of a population of 16 x 16 = 256", "holds 1024"]),
            ({"score_sha256": sha256(b"another run")}, ["run.json is the manifest of another run", "SHA-256"]),
            (b'{"manifest": ', ["run.json: not JSON"]),
            (b"\xff\xfe", ["run.json: not text"]),
            (b"[]", ["not the manifest of a run"]),
            ({"manifest": "something else"}, ["not the manifest of a run"]),
            ({"model": None}, ['no "model" in it']),
            ({"model": {**model, "renewed": "50"}}, ['"renewed" is "50", not a whole number from 1']),
            ({"model": {**model, "renewed": 0}}, ['"renewed" is 0']),
            ({"model": {**model, "renewed": True}}, ['"renewed" is true']),
            ({"model": {**model, "generations": 300.5}}, ['"generations" is 300.5']),
            ({"model": {k: v for k, v in model.items() if k != "height"}}, ['"height" is null']),
            ({"model": {**model, "threshold": "1"}}, ['"threshold" is "1", not a decimal in [0, 1)']),
            ({"model": {**model, "threshold": "half"}}, ['"threshold" is "half"']),
            ({"model": {**model, "threshold": None}}, ['"threshold" is null']),
            ({"model": {**model, "threshold": "1e-999999999"}}, ['"threshold" is "1e-999999999"']),
            ({"model": {**model, "renewed": 1025}}, ['"renewed" is 1025, more than the population of 32 x 32']),
            ("fifo", ["run.json is no regular file, so it is no manifest"]),
        ]
        for content, words in cases:
            with self.subTest(content=content):
                folder = self.folder_with_run()
                if content == "fifo":
                    os.unlink(os.path.join(folder.path, "run.json"))
                    os.mkfifo(os.path.join(folder.path, "run.json"))
                elif isinstance(content, bytes):
                    folder.file("run.json", content)
                else:
                    data = json.loads(read(os.path.join(folder.path, "run.json")))
                    data.update(content)
                    folder.file("run.json", json.dumps(data))
                before = folder.listing()
                self.assertRefused(folder.main(), words, folder=folder, before=before)
                # The options do not make such a manifest's run another's.
                self.assertRefused(folder.main("--renewed", "50", "--threshold", "0.5"), words[:1])


if __name__ == "__main__":
    unittest.main()
