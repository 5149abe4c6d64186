"""What the Python tests share: runs and score files made up here, scratch folders, the
visualiser and the sweep run in this process or in one of their own, and what they leave."""

import contextlib
import csv
import faulthandler
import functools
import hashlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from fractions import Fraction
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from cooperation.chart_command import main  # noqa: E402  (ROOT is on the path now)
from cooperation.floats import share_text  # noqa: E402
from cooperation.manifest import MANIFEST_KIND  # noqa: E402
from cooperation.model import Model, Prediction  # noqa: E402
from cooperation.runchart import render_svg  # noqa: E402
from cooperation.examine_runs import examine  # noqa: E402
from cooperation.scorefile import ScoreFile  # noqa: E402
from cooperation.summary import Summary  # noqa: E402
from cooperation.sweep_command import main as sweep_main  # noqa: E402

VISUALISER = os.path.join(ROOT, "Visualize.py")
SWEEP = os.path.join(ROOT, "sweep.py")
SVG = "{http://www.w3.org/2000/svg}"
# The model as published, named here so that the tests hold whatever model.json says.
PUBLISHED = Model(19, "0.5")
FULL_RUN = 10000
HALF = PUBLISHED.p  # 1/2 - 65/2^31
# Every constant given, so that the manifests' models are known here whatever model.json publishes.
SMALL_MODEL = ["--threshold", "0.5", "--defector-bonus", "1", "--width", "32", "--height", "32", "--generations", "300"]


def record(generation, cooperators, population=1024):
    share = share_text(cooperators, population).decode()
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


class TimeLimitExceeded(BaseException):
    """A test that ran past its own time limit; a BaseException, so that no handler of the code
    under test takes it for one of its own errors."""


def time_limit(seconds):
    """A test's own bound, for a test of a bound or of a read that must not wait: past it, the
    test fails there, instead of the suite hanging until CTest's limit. The alarm interrupts a wait
    in a system call, and comes again each second after, so that a subtest that takes it leaves the
    next no time to wait in turn; a computation that holds the interpreter (an unbounded exponent's
    arithmetic, say) cannot take it, and is ended a little later with every thread's traceback,
    which names the test."""
    def bound(test):
        @functools.wraps(test)
        def bounded(*arguments, **options):
            def expire(signum, frame):
                raise TimeLimitExceeded(f"{test.__name__} did not end within its {seconds} s")
            previous = signal.signal(signal.SIGALRM, expire)
            signal.setitimer(signal.ITIMER_REAL, seconds, 1)
            faulthandler.dump_traceback_later(seconds + 10, exit=True)
            try:
                return test(*arguments, **options)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                faulthandler.cancel_dump_traceback_later()
                signal.signal(signal.SIGALRM, previous)
        return bounded
    return bound


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (512 * 2 ** 20, 512 * 2 ** 20))


def score_of(counts, population=1024):
    return ScoreFile(counts, population, None)


def analysed(counts, model=PUBLISHED, population=1024):
    """The score, prediction and summary the script makes of these counts."""
    score = score_of(counts, population)
    prediction = Prediction(model, counts[0], len(counts))
    return score, prediction, Summary(score, model, prediction, FULL_RUN)


def chart_of(counts, model=PUBLISHED, population=1024, name="x.csv"):
    score, prediction, summary = analysed(counts, model, population)
    return ElementTree.fromstring(render_svg(score, model, prediction, summary, name))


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
        """main in this process, in the folder, with no desktop to open a chart on and
        no program's model in the environment but the one given."""
        stdout, stderr = io.StringIO(), io.StringIO()
        previous = os.getcwd()
        os.chdir(self.path)
        environ = {**without_programs_model(os.environ), "DISPLAY": "", "WAYLAND_DISPLAY": "", **(environment or {})}
        try:
            with mock.patch.dict(os.environ, {"DISPLAY": "", "WAYLAND_DISPLAY": ""}):
                status = main(list(arguments), stdout, stderr, io.BytesIO(stdin), environ)
        finally:
            os.chdir(previous)
        return Result(status, stdout.getvalue().encode(), stderr.getvalue().encode())

    def run(self, *arguments, stdout=subprocess.PIPE, environment=None, preexec_fn=None, stdin=None):
        """The script in a process of its own, without the caller's PYTHON* settings, desktop or
        program's model."""
        clean = {k: v for k, v in without_programs_model(os.environ).items()
                 if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("PYTHON")}
        return subprocess.run([sys.executable, VISUALISER, *arguments], cwd=self.path, env={**clean, **(environment or {})},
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


@contextlib.contextmanager
def working_folder(path):
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def programs_model(**changes):
    """The environment in which a program built with 50 renewed and 300 generations launches the
    chart, with the changes given (None unsets one)."""
    environment = {"COOPERATION_RENEWED": "50", "COOPERATION_THRESHOLD": "0.5", "COOPERATION_DEFECTOR_BONUS": "1",
                   "COOPERATION_GENERATIONS": "300", "COOPERATION_WIDTH": "32", "COOPERATION_HEIGHT": "32",
                   "COOPERATION_SEED": "7"}
    environment.update({f"COOPERATION_{name.upper()}": value for name, value in changes.items()})
    return {name: value for name, value in environment.items() if value is not None}


def small_model(renewed):
    return {"renewed": renewed, "threshold": "0.5", "defector_bonus": "1", "width": 32, "height": 32,
            "generations": 300}


def model_key(renewed):
    return f"renewed{renewed}_threshold0.5_bonus1_grid32x32_generations300"


def no_desktop():
    """The charts the runs draw are never opened on the tester's desktop."""
    return mock.patch.dict(os.environ, {"DISPLAY": "", "WAYLAND_DISPLAY": ""})


def clean_environment():
    """The caller's environment without its PYTHON* settings or desktop, as Folder.run runs the visualiser."""
    return {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("PYTHON")}


def sweep(*arguments):
    """sweep_main in this process."""
    stdout, stderr = io.StringIO(), io.StringIO()
    with no_desktop():
        status = sweep_main([str(argument) for argument in arguments], stdout, stderr)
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
        records.append(f"{generation};{share_text(count, population).decode()};{count};{population - count}\n")
        for _ in range(population):
            next(draws)
        fresh = sum(cooperates() for _ in range(model["renewed"]))
        count = max(count - model["renewed"], 0) + fresh
    return "".join(records).encode()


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
    data = {"manifest": MANIFEST_KIND, "model": model, "seed": seed, "status": status,
            "exit_status": 0 if status == "finished" else None,
            "score_sha256": sha256(score) if score is not None and status == "finished" else None, **fields}
    if raw is not None:
        content = raw if raw is not False else json.dumps({k: v for k, v in data.items() if v is not ABSENT}).encode()
        with open(os.path.join(folder, "run.json"), "wb") as out_file:
            out_file.write(content)
    return folder


EXAMINE = examine  # as the workers find it, before a test patches it


def dying_examination(folder):
    """An examination whose process is killed: for seed3 the first time, for seed5 every time."""
    tried = os.path.join(os.path.dirname(os.path.dirname(folder)), "tried once")
    if folder.endswith("seed5") or (folder.endswith("seed3") and not os.path.exists(tried)):
        with open(tried, "w", encoding="utf-8"):
            pass
        os.kill(os.getpid(), signal.SIGKILL)
    return EXAMINE(folder)


def stuck_examination(folder):
    """An examination that never ends for seed4, as in a process that was stopped."""
    if folder.endswith("seed4"):
        signal.pause()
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


def run_in_process(arguments, **options):
    """sweep.py in a process of its own, in a session of its own; its Popen."""
    return subprocess.Popen([sys.executable, SWEEP, *arguments], env=clean_environment(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, **options)


def pausing_sweep(test, except_seed=None):
    """The command that runs sweep.py (its arguments to follow) with each run's program, but that
    of except_seed, pausing itself midway (SIGSTOP at its 100th write to Score.csv, by the fault
    library), so that a moment with a run going on comes for certain and lasts; skips the test
    without the library."""
    library = os.environ.get("SCORE_FILE_FAULTS_LIBRARY")
    if not library:
        test.skipTest("needs the build's fault library, which ctest names in SCORE_FILE_FAULTS_LIBRARY")
    script = ("import os, runpy, subprocess, sys\n"
              "popen = subprocess.Popen.__init__\n"
              "def pausing(self, command, *arguments, **options):\n"
              f"    if os.path.basename(str(command[0])) == 'cooperation' and command[2] != {str(except_seed)!r}:\n"
              # LD_PRELOAD splits at spaces: the library bare, found through LD_LIBRARY_PATH.
              f"        options['env'] = {{**os.environ, 'LD_PRELOAD': {os.path.basename(library)!r},"
              f" 'LD_LIBRARY_PATH': {os.path.dirname(library)!r}, 'SCORE_FILE_FAULTS': 'write100=stop'}}\n"
              "    popen(self, command, *arguments, **options)\n"
              "subprocess.Popen.__init__ = pausing\n"
              "sys.argv = sys.argv[1:]\n"
              "runpy.run_path(sys.argv[0], run_name='__main__')\n")
    return [sys.executable, "-c", script, SWEEP]


def paused_programs(top, stopped_only=True):
    """The pids of the runs' programs in top or under it that stopped themselves (or of all those
    running there), by the folders they run in."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            folder = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/stat", encoding="utf-8") as state:
                stopped = state.read().rsplit(")", 1)[1].split()[0] == "T"
        except OSError:
            continue
        if (stopped or not stopped_only) and (folder + os.sep).startswith(os.path.realpath(top) + os.sep):
            found.append(int(entry))
    return sorted(found)


def terminating(pid):
    """Whether a SIGTERM waits for the process (one stopped, say), or it has ended."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except OSError:
        return True
    return any(int(fields[name], 16) & (1 << (signal.SIGTERM - 1)) for name in ("SigPnd", "ShdPnd"))


def folder_state(folder):
    """Each file of the folder with its size and time of change."""
    return {name: (os.lstat(os.path.join(folder, name)).st_size, os.lstat(os.path.join(folder, name)).st_mtime_ns)
            for name in sorted(os.listdir(folder))}


def read_status(folder):
    try:
        return manifest(folder).get("status")
    except (OSError, ValueError):
        return None


def copy_of_checkout(folder):
    """A checkout of the program and its Python side, copied: what a sweep builds from."""
    checkout = os.path.join(folder, "checkout")
    os.makedirs(checkout)
    for name in ("CMakeLists.txt", "model.json", "sweep.py", "Visualize.py"):
        shutil.copy2(os.path.join(ROOT, name), checkout)
    for name in ("cmake", "src", "cooperation", "scripts"):
        shutil.copytree(os.path.join(ROOT, name), os.path.join(checkout, name), symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
    return checkout
