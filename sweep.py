#!/usr/bin/env python3
"""Replicates and sweeps: many runs of changed models, side by side with the model's distributions.

Usage:
  ./sweep.py [--renewed N ...] [--threshold T ...] [--defector-bonus B ...] [--width W ...]
             [--height H ...] [--generations G ...] --seeds 1-200 [--jobs J] [--out FOLDER]
             [--build-folder FOLDER] [--no-charts] [--print-commands]
  ./sweep.py --aggregate FOLDER [--jobs J]
  ./sweep.py --run RUN_FOLDER [--build-folder FOLDER]
(--help says more)

Each combination of the constants given is a model, built once as a program of its own (in the
model's own build folder, reused next time); each seed of each model is one run of that program
(--seed N), in a folder of its own with its manifest (run.json). The sweep then aggregates its
folder into ensemble.csv and ensemble.svg. Standard library only, like the visualiser, whose
model and drawing it reuses.
"""

import signal
import sys

if __name__ == "__main__":
    # Until the sweep can stop cleanly, Ctrl-C ends it as the signal would, without a traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse  # noqa: E402
import concurrent.futures
import csv
import fcntl
import hashlib
import io
import json
import math
import multiprocessing
import os
import re
import shlex
import shutil
import stat
import subprocess
import threading
import time
from collections import namedtuple
from decimal import Decimal
from fractions import Fraction

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ROOT)

import Visualize as V  # noqa: E402

SCORE = "Score.csv"
MANIFEST = V.MANIFEST
MESSAGES = "messages.txt"  # what a run wrote on standard error, kept where it wrote anything
ENSEMBLE_CSV, ENSEMBLE_SVG = "ensemble.csv", "ensemble.svg"
# glibc takes a seed of 0 as 1, and a generator never seeded is in the state that seed 1 gives.
SAME_RUN_SEEDS = (0, 1)
LISTED_PROBLEMS = 20  # left-out runs named one by one, before only their count is given


class SweepError(Exception):
    """What stops the sweep; the message is meant for the user."""


# ---------------------------------------------------------------------------- the model's constants

Constant = namedtuple("Constant", "name option cmake kind metavar help")
CONSTANTS = (
    Constant("renewed", "--renewed", "COOPERATION_RENEWED", "whole", "N",
             "organisms given fresh genome values each generation"),
    Constant("threshold", "--threshold", "COOPERATION_THRESHOLD", "decimal", "T",
             "genome value above which an organism cooperates"),
    Constant("defector_bonus", "--defector-bonus", "COOPERATION_DEFECTOR_BONUS", "decimal", "B",
             "what a defector earns beyond a cooperator"),
    Constant("width", "--width", "COOPERATION_WIDTH", "whole", "W", "columns of the grid"),
    Constant("height", "--height", "COOPERATION_HEIGHT", "whole", "H", "rows of the grid"),
    Constant("generations", "--generations", "COOPERATION_GENERATIONS", "whole", "G",
             "generations in a run"),
)
NAMES = tuple(constant.name for constant in CONSTANTS)


class Model(namedtuple("Model", NAMES)):
    """One combination of the constants: whole numbers as int, decimals as their canonical text."""

    @property
    def key(self):
        """The model's folder name, the same whichever sweep asks for it."""
        return (f"renewed{self.renewed}_threshold{self.threshold}_bonus{self.defector_bonus}"
                f"_grid{self.width}x{self.height}_generations{self.generations}")

    @property
    def population(self):
        return self.width * self.height

    def label(self, names=NAMES):
        words = {"renewed": f"renewed {self.renewed}", "threshold": f"threshold {self.threshold}",
                 "defector_bonus": f"bonus {self.defector_bonus}", "width": f"{self.width} wide",
                 "height": f"{self.height} high", "generations": f"{self.generations} generations"}
        if "width" in names and "height" in names:
            words["width"], names = f"{self.width} x {self.height}", [n for n in names if n != "height"]
        return ", ".join(words[name] for name in names)

    def as_json(self):
        return dict(self._asdict())

    def order(self):
        return (self.renewed, Fraction(self.threshold), Fraction(self.defector_bonus), self.width, self.height,
                self.generations)


def whole_text(text):
    if not re.fullmatch(r"[0-9]+", text):
        raise ValueError(f"expected a whole number, found {text!r}")
    return int(text)


def decimal_text(text):
    """A decimal in its canonical text: no exponent, no trailing zeros (0.50 and 5e-1 are 0.5)."""
    if V.exact_decimal(text) is None:
        raise ValueError(f"expected a decimal number, found {V.shown(repr(text[:40]))}")
    value = Decimal(text)
    canonical = format(value.normalize(), "f")
    return canonical if canonical != "-0" else "0"


def published_model():
    """The constants as model.json publishes them, which a sweep takes for those it is not given."""
    try:
        values = V.published_model()
    except V.ScoreFileError as problem:
        raise SweepError(str(problem)) from None
    return Model(**{constant.name: values[constant.name] if constant.kind == "whole"
                    else decimal_text(values[constant.name]) for constant in CONSTANTS})


def seed_list(words):
    """The seeds that words such as 7, 1-200 or 1-10 20-29 name, in order, each once."""
    seeds = set()
    for word in words:
        match = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", word)
        if match is None:
            raise SweepError(f"--seeds takes whole numbers and ranges such as 1-200, found {word!r}")
        low = int(match.group(1))
        high = int(match.group(2)) if match.group(2) is not None else low
        if high < low:
            raise SweepError(f"--seeds: the range {word} runs backwards")
        if high >= 2 ** 32:
            raise SweepError(f"--seeds: {high} is not a seed: seeds run from 0 to 4294967295")
        seeds.update(range(low, high + 1))
    if all(seed in seeds for seed in SAME_RUN_SEEDS):
        raise SweepError("seeds 0 and 1 give the same run (glibc's srand takes 0 as 1), which would count one draw"
                         " twice: leave one of them out")
    return sorted(seeds)


def seed_ranges(seeds):
    """The seeds as ranges, the way --seeds takes them: 1-200 203."""
    words, start = [], None
    for i, seed in enumerate(seeds):
        if start is None:
            start = seed
        if i + 1 == len(seeds) or seeds[i + 1] != seed + 1:
            words.append(f"{start}-{seed}" if seed > start else f"{seed}")
            start = None
    return " ".join(words)


# ---------------------------------------------------------------------------- the program's identity


def sources_digest():
    """The SHA-256 of everything the program is built from: a run whose manifest names another
    was made by another program, and is run again."""
    digest = hashlib.sha256()
    files = ["CMakeLists.txt", V.MODEL_FILE]
    for folder in ("cmake", "src"):
        files += sorted(os.path.join(folder, name) for name in os.listdir(os.path.join(ROOT, folder)))
    for name in files:
        path = os.path.join(ROOT, name)
        if os.path.isfile(path):
            with open(path, "rb") as source:
                digest.update(name.encode() + b"\0" + source.read() + b"\0")
    return digest.hexdigest()


def commit_text():
    """The checkout's commit, and whether the program's sources differ from it; None outside git."""
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=30)
        if head.returncode != 0:
            return None
        changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src", "cmake", "CMakeLists.txt",
                                  V.MODEL_FILE],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    commit = head.stdout.strip()
    return commit + (" with changes to the program not committed" if changed.stdout.strip() else "")


def c_library():
    try:
        return os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError, AttributeError):
        return None


# ---------------------------------------------------------------------------- folders and files


class UnsafeFolder(Exception):
    """A folder the sweep will not use: the message is meant for the user."""


def real_folders(top, folder, make=False):
    """Checks, and with make creates, each folder from top down to folder: none may be a symbolic
    link or anything but a folder, so that nothing a sweep writes lands outside top. Raises
    UnsafeFolder naming the first that is; FileNotFoundError where one is missing and not made."""
    path = top
    for part in os.path.relpath(folder, top).split(os.sep):
        if part in ("", "."):
            continue
        path = os.path.join(path, part)
        if make:
            try:
                os.mkdir(path)
            except FileExistsError:
                pass
        mode = os.lstat(path).st_mode
        name = V.shown(os.path.relpath(path, top))
        if stat.S_ISLNK(mode):
            raise UnsafeFolder(f"{name} is a symbolic link, which a sweep never follows: remove it, or sweep into"
                               " another --out")
        if not stat.S_ISDIR(mode):
            raise UnsafeFolder(f"{name} is no folder: move it away, or sweep into another --out")


class Lock:
    """An exclusive lock on a folder itself (never on what a link there points to), held while the
    object lives: two sweeps never build in one build folder, or run one run, at the same time.
    A run's program holds its folder's lock for as long as it runs, so a run folder whose lock is
    free has no run going on in it. Waiting polls, so that a stop is never held up by it."""

    def __init__(self, folder, wait=False, stopping=None):
        self.descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            while True:
                try:
                    fcntl.flock(self.descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return
                except BlockingIOError:
                    if not wait or (stopping is not None and stopping.is_set()):
                        break
                    time.sleep(0.05)
        except BaseException:
            os.close(self.descriptor)
            raise
        os.close(self.descriptor)
        self.descriptor = None

    @property
    def held(self):
        return self.descriptor is not None

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


def safe_folder(top, folder):
    """Whether every folder from top down to folder is a real folder, where there is one."""
    try:
        real_folders(top, folder)
    except UnsafeFolder:
        return False
    except OSError:
        pass
    return True


def being_run(folder):
    """Whether a run is going on in the folder now: its lock is held."""
    try:
        lock = Lock(folder)
    except OSError:
        return False
    held = lock.held
    lock.release()
    return not held


def read_json(path):
    """The JSON object in the regular file at path (a link is not followed, a pipe never waited
    on), or None where there is none to read."""
    try:
        content = V.read_regular_file(path, V.LARGEST_MANIFEST + 1)
        data = json.loads(content.decode("utf-8")) if len(content) <= V.LARGEST_MANIFEST else None
    except (OSError, ValueError, RecursionError):
        return None
    return data if isinstance(data, dict) else None


def write_json(path, data):
    """Written aside under a name of its own and renamed, so that a manifest is always whole."""
    V.write_whole(path, json.dumps(data, indent=2) + "\n")


def file_sha256(path):
    """The SHA-256 of the regular file at path, a link not followed."""
    with V.open_regular(path) as source:
        return V.stream_sha256(source)


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


# ---------------------------------------------------------------------------- building


def default_build_folder():
    """Under the checkout's build folder, one for each compiler named through CXX, as test.sh does."""
    compiler = os.environ.get("CXX")
    return os.path.join(ROOT, "build", "sweep" + (f"-{os.path.basename(compiler)}" if compiler else ""))


def require_build_tools(err):
    """What building a model takes, checked as run.sh checks it (scripts/dependencies.sh): as root
    the missing Debian packages are installed; anyone else is told the command that installs them."""
    compiler = os.environ.get("CXX") or "g++"
    if all(shutil.which(tool) for tool in ("cmake", "make", compiler)):
        return
    checked = subprocess.run([shutil.which("bash") or "/bin/bash", "-c",
                              '. "$1" && require_packages cmake make $(compiler_package "$2")', "sweep.py",
                              os.path.join(ROOT, "scripts", "dependencies.sh"), compiler],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace")
    write_text(err, checked.stdout)
    if checked.returncode != 0:
        raise SweepError("the models cannot be built without the packages above")


class Build:
    """A model's build folder: its configuration, and the one program built in it."""

    # Written once a build has ended well, with the program it made; a build that was stopped
    # leaves none, and the next one starts clean, since make would take a file cut short by the
    # stop (an empty program or object) for one up to date.
    STAMP = "sweep-built.json"

    def __init__(self, root, model):
        self.root, self.model = root, model
        self.folder = os.path.join(root, model.key)

    @property
    def program(self):
        return os.path.join(self.folder, "src", "cooperation")

    def cached(self, name):
        try:
            with open(os.path.join(self.folder, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
                for line in cache:
                    if line.startswith(name + ":"):
                        return line.rstrip("\n").split("=", 1)[1]
        except OSError:
            pass
        return None

    def compiler(self):
        compiler = self.cached("CMAKE_CXX_COMPILER")
        if not compiler:
            return None
        try:
            version = subprocess.run([compiler, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            return compiler
        return f"{compiler}: {version.splitlines()[0]}" if version else compiler

    def ended_well(self):
        """Whether the last build here ended well and its program is still the one it made."""
        stamp = read_json(os.path.join(self.folder, self.STAMP))
        try:
            return stamp is not None and stamp.get("program_sha256") == file_sha256(self.program)
        except OSError:
            return False

    def make(self, jobs, show):
        """Configures the folder for the model and builds its program where it is not up to date;
        raises SweepError with CMake's own words when the model is refused, or the log's place when
        the build fails."""
        try:
            real_folders(self.root, self.folder, make=True)
        except UnsafeFolder as problem:
            raise SweepError(f"the build folder {V.shown(self.folder)} cannot be used: {problem}") from None
        except OSError as error:
            raise SweepError(f"cannot make the build folder {V.shown(self.folder)}: {error.strerror}; name another"
                             " with --build-folder") from None
        lock = Lock(self.folder, wait=True)
        try:
            clean = os.path.exists(os.path.join(self.folder, "CMakeCache.txt")) and not self.ended_well()
            stamp = os.path.join(self.folder, self.STAMP)
            if os.path.lexists(stamp):
                os.unlink(stamp)
            options = {"CMAKE_BUILD_TYPE": "Release", "COOPERATION_BUILD_TESTS": "OFF",
                       "COOPERATION_BUILD_BENCHMARKS": "OFF"}
            options.update({constant.cmake: str(getattr(self.model, constant.name)) for constant in CONSTANTS})
            script = os.path.join(self.folder, "sweep-options.cmake")
            V.write_whole(script, "".join(f'set({name} "{value}" CACHE STRING "set by sweep.py" FORCE)\n'
                                          for name, value in options.items()))
            log_path = os.path.join(self.folder, "sweep-build.log")
            with open(log_path, "w", encoding="utf-8") as log:
                # A folder an earlier sweep built one program per seed in still holds their seeds.
                configured = subprocess.run(["cmake", "-U", "COOPERATION_SEED", "-U", "COOPERATION_SEEDS",
                                             "-C", script, "-S", ROOT, "-B", self.folder],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                            errors="replace", stdin=subprocess.DEVNULL)
                log.write(configured.stdout)
                if configured.returncode != 0:
                    raise SweepError(f"the model {self.model.label()} is not built: {cmake_refusal(configured.stdout)}"
                                     f" (the whole output is in {V.shown(log_path)})")
                status = self.compile(jobs, log, show, clean)
            if status != 0:
                raise SweepError(f"the build of {self.model.label()} failed: its output is in {V.shown(log_path)}")
            write_json(stamp, {"program_sha256": file_sha256(self.program)})
        except OSError as error:
            raise SweepError(f"cannot build in {V.shown(self.folder)}: {error.strerror or error}") from None
        finally:
            lock.release()

    def compile(self, jobs, log, show, clean):
        command = ["cmake", "--build", self.folder, "--target", "cooperation", "--parallel", str(jobs)]
        build = subprocess.Popen(command + (["--clean-first"] if clean else []), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace", stdin=subprocess.DEVNULL)
        try:
            for line in build.stdout:
                log.write(line)
                done = re.match(r"\[ *([0-9]+)%\]", line)
                if done:
                    show(int(done.group(1)))
        finally:
            build.stdout.close()
            status = build.wait()
        return status


def cmake_refusal(output, longest=300):
    """What CMake said when it stopped: the paragraphs after its "CMake Error" line, up to the
    first of its own lines or a quoted output, in one line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("CMake Error"):
            words, paragraphs, blank = [], 0, True
            for text in lines[i + 1:]:
                if text.startswith(("--", "CMake ", "Call Stack")) or text.strip().endswith("following output:"):
                    break
                if not text.strip():
                    blank = True
                    continue
                if blank:
                    paragraphs += 1
                    if paragraphs > 3:
                        break
                blank = False
                words.append(text.strip())
            said = " ".join(words) or line
            return said if len(said) <= longest else said[:longest - 3] + "..."
    return "CMake stopped"


# ---------------------------------------------------------------------------- runs

# status: finished, done (by another sweep meanwhile), failed or interrupted; chart: why the
# run's chart is missing, or None.
Outcome = namedtuple("Outcome", "folder status text chart")


def plan_of(model, seed, program, sources, commit, compiler):
    return {"manifest": V.MANIFEST_KIND, "model": model.as_json(), "seed": seed, "program": program,
            "sources_sha256": sources, "commit": commit, "compiler": compiler, "c_library": None,
            "status": "planned", "exit_status": None, "signal": None, "score_sha256": None,
            "simulation_ms": None, "problem": None}


def finished_as_planned(folder, manifest, plan):
    """Whether the manifest says that the folder holds the planned run, finished, and its
    checksum shows it."""
    if (manifest is None or manifest.get("model") != plan["model"] or manifest.get("seed") != plan["seed"]
            or manifest.get("sources_sha256") != plan["sources_sha256"] or manifest.get("status") != "finished"
            or manifest.get("exit_status") != 0 or not isinstance(manifest.get("score_sha256"), str)):
        return False
    try:
        return file_sha256(os.path.join(folder, SCORE)) == manifest["score_sha256"]
    except OSError:
        return False


def is_done(folder, model, seed, sources):
    """Whether the folder holds this run, finished, as its manifest says and its checksum shows."""
    plan = {"model": model.as_json(), "seed": seed, "sources_sha256": sources}
    return finished_as_planned(folder, read_json(os.path.join(folder, MANIFEST)), plan)


def visualiser_link(folder, charts):
    """Puts the visualiser in the run folder, where the program runs it, or takes out the one an
    earlier sweep put there."""
    link = os.path.join(folder, "Visualize.py")
    target = os.path.join(ROOT, "Visualize.py")
    ours = os.path.islink(link) and os.readlink(link) == target
    if charts and not ours:
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
    elif not charts and ours:
        os.unlink(link)


class Runner:
    """Runs the runs of a sweep, each in its own folder under top, and keeps track of the programs
    running so that a stopped sweep stops them too. A run is claimed by its folder's lock: a run
    another sweep holds is waited for, and not run again once it has finished."""

    def __init__(self, top, build_root, charts=False):
        self.top, self.build_root, self.charts = top, build_root, charts
        self.stopping = threading.Event()
        self.running = set()
        self.guard = threading.Lock()

    def run(self, folder, plan=None):
        """Runs the run that plan gives (None: the one the folder's manifest gives, as a printed
        command does); returns its Outcome."""
        try:
            real_folders(self.top, folder, make=plan is not None)
            lock = Lock(folder, wait=True, stopping=self.stopping)
        except UnsafeFolder as problem:
            return Outcome(folder, "failed", str(problem), None)
        except OSError as error:
            return Outcome(folder, "failed", f"the run folder cannot be opened: {error.strerror}", None)
        if not lock.held:
            return Outcome(folder, "interrupted", "", None)
        try:
            return self._run_locked(folder, lock, plan)
        except OSError as error:
            # A folder the run cannot write in (a name taken by a folder, a full disk) fails that
            # run, not the whole sweep.
            name = os.path.basename(error.filename) if error.filename else "the run folder"
            return Outcome(folder, "failed", f"cannot use {V.shown(name)}: {error.strerror or error}", None)
        finally:
            lock.release()

    def plan_in(self, manifest):
        """A printed command's plan: its folder's manifest, read as data. The program it runs is the
        one its model's build folder holds, never a path the manifest names."""
        try:
            model, seed = manifest_run(manifest)
        except ValueError:
            return None
        if not isinstance(manifest.get("sources_sha256"), str):
            return None
        return {**manifest, "program": Build(self.build_root, model).program}

    def _run_locked(self, folder, lock, plan):
        manifest_file = os.path.join(folder, MANIFEST)
        found = read_json(manifest_file)
        if plan is None:
            plan = self.plan_in(found) if found is not None else None
            if plan is None:
                return Outcome(folder, "failed", f"no plan of a run in {V.shown(manifest_file)}", None)
        if finished_as_planned(folder, found, plan):
            return Outcome(folder, "done", "", self.chart_problem(folder))
        for name in (SCORE, "Score.svg", MESSAGES):
            if os.path.lexists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        visualiser_link(folder, self.charts)
        plan = {**plan, "status": "running", "c_library": c_library(), "exit_status": None, "signal": None,
                "score_sha256": None, "simulation_ms": None, "problem": None}
        # Before the run, so that the chart the program draws reads the run's model from it.
        write_json(manifest_file, plan)
        if self.stopping.is_set():
            return Outcome(folder, "interrupted", "", None)
        messages_file = os.path.join(folder, MESSAGES)
        descriptor = os.open(messages_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        with open(descriptor, "wb") as messages:
            try:
                # Standard input at its end, so that the pause passes; the folder's lock goes to the
                # program, so that no other sweep takes the folder before the program has ended.
                # In a process group of its own, so that stopping it stops the visualiser it runs too.
                command = [plan["program"], "--seed", str(plan["seed"])] + ([] if self.charts else ["--no-chart"])
                program = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=messages, pass_fds=(lock.descriptor,),
                                           start_new_session=True)
            except OSError as error:
                return self._failed(folder, plan, None, f"cannot start {V.shown(plan['program'])}: {error.strerror}")
            with self.guard:
                self.running.add(program)
                if self.stopping.is_set():  # the stop came while it was starting
                    stop_group(program)
            try:
                output = program.communicate()[0]
            except BaseException:
                # Stopped here (a printed command's run, ended by a signal): its program with it.
                stop_group(program)
                program.wait()
                raise
            finally:
                with self.guard:
                    self.running.discard(program)
        status = program.returncode
        if status in (-signal.SIGINT, -signal.SIGTERM) or (self.stopping.is_set() and status < 0):
            # Stopped with the sweep: the manifest still says running, and the run is run again.
            return Outcome(folder, "interrupted", "", None)
        took = re.search(rb"Done \(took ([0-9]+) ms\)", output)
        plan["simulation_ms"] = int(took.group(1)) if took else None
        problem = first_line(messages_file)
        if os.path.getsize(messages_file) == 0:
            os.unlink(messages_file)
        if status != 0:
            return self._failed(folder, plan, status, problem)
        try:
            plan["score_sha256"] = file_sha256(os.path.join(folder, SCORE))
        except OSError as error:
            return self._failed(folder, plan, status, f"{SCORE} cannot be read: {error.strerror}")
        plan.update(status="finished", exit_status=0)
        write_json(manifest_file, plan)
        return Outcome(folder, "finished", "", self.chart_problem(folder, problem))

    def chart_problem(self, folder, said=None):
        """None where the run's chart is there or none is wanted. Where it is missing (a full disk, a
        file-size limit), the chart is drawn once more; where it is still missing, why."""
        chart = os.path.join(folder, "Score.svg")
        if not self.charts or is_regular(chart):
            return None
        try:
            drawn = subprocess.run([sys.executable, os.path.join(ROOT, "Visualize.py"), "--no-open", SCORE],
                                   cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=600)
            reason = drawn.stderr.decode("utf-8", "replace").strip().splitlines()
        except (OSError, subprocess.SubprocessError) as error:
            reason = [f"the visualiser could not be run: {error}"]
        if is_regular(chart):
            return None
        return V.shown((reason[0] if reason else said or "the visualiser drew none")[:300])

    def _failed(self, folder, plan, status, problem):
        if status is not None and status < 0:
            plan["signal"] = signal.Signals(-status).name
            what = f"ended by {plan['signal']}"
        else:
            plan["exit_status"] = status
            what = f"exit status {status}" if status is not None else "not started"
        plan.update(status="failed", problem=problem)
        write_json(os.path.join(folder, MANIFEST), plan)
        return Outcome(folder, "failed", what + (f": {problem}" if problem else ""), None)

    def stop(self):
        self.stopping.set()
        with self.guard:
            for program in self.running:
                stop_group(program)


def stop_group(program):
    """Stops a run's program and whatever it started (its visualiser)."""
    try:
        os.killpg(program.pid, signal.SIGTERM)
    except OSError:  # ended and gone already
        pass


def first_line(path, limit=300):
    """The first line a run wrote on standard error, as a report quotes it."""
    try:
        with V.open_regular(path) as source:
            line = source.readline(limit).rstrip(b"\n")
    except OSError:
        return None
    return V.shown(line.decode("utf-8", "replace")) or None


class Progress:
    """The progress line on standard error, at a terminal only; messages go above it."""

    def __init__(self, stream):
        self.stream = stream
        self.live = stream is not None and hasattr(stream, "isatty") and stream.isatty()
        self.shown = False

    def show(self, text):
        if self.live:
            self._write(f"\r\x1b[K{text}")
            self.shown = True

    def say(self, text):
        """A line of its own, above the progress line."""
        if self.stream is None:
            return
        self.clear()
        self._write(f"sweep.py: {text}\n")

    def clear(self):
        if self.shown:
            self._write("\r\x1b[K")
            self.shown = False

    def _write(self, text):
        write_text(self.stream, text)


def duration(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 else \
        f"{seconds // 60}:{seconds % 60:02d}"


# ---------------------------------------------------------------------------- the sweep


class Sweep:
    def __init__(self, models, seeds, out, build_root, jobs, charts, progress):
        self.models, self.seeds, self.out, self.build_root = models, seeds, out, build_root
        self.jobs, self.charts, self.progress = jobs, charts, progress
        self.sources = sources_digest()

    def folder(self, model, seed):
        return os.path.join(self.out, model.key, f"seed{seed}")

    def pending(self):
        """The runs not done yet, by model; and the runs done whose chart is missing."""
        waiting, uncharted = {}, []
        for model in self.models:
            for seed in self.seeds:
                folder = self.folder(model, seed)
                if not safe_folder(self.out, folder) or not is_done(folder, model, seed, self.sources):
                    waiting.setdefault(model, []).append(seed)
                elif self.charts and not is_regular(os.path.join(folder, "Score.svg")):
                    uncharted.append((model, seed))
        return waiting, uncharted

    def build(self, models):
        """Builds the programs of these models; returns each one's Build."""
        commit, builds = commit_text(), {}
        for number, model in enumerate(models, 1):
            build = Build(self.build_root, model)
            what = f"building {model.label()} ({number} of {len(models)})"
            self.progress.show(what)
            build.make(self.jobs, lambda percent: self.progress.show(f"{what}: {percent}%"))
            builds[model] = (build, commit, build.compiler())
        self.progress.clear()
        return builds

    def plan(self, builds, model, seed):
        build, commit, compiler = builds.get(model) or (Build(self.build_root, model), None, None)
        return plan_of(model, seed, build.program, self.sources, commit, compiler)

    def write_plans(self, jobs):
        """Writes each run's plan into its folder, for the printed commands; a run that another sweep
        is running now keeps the manifest it has."""
        for folder, plan in jobs:
            try:
                real_folders(self.out, folder, make=True)
                lock = Lock(folder)
                if lock.held:
                    try:
                        write_json(os.path.join(folder, MANIFEST), plan)
                        # Here already, so that a printed command's run draws its chart as well.
                        visualiser_link(folder, self.charts)
                    finally:
                        lock.release()
            except UnsafeFolder as problem:
                raise SweepError(f"cannot plan the run in {V.shown(folder)}: {problem}") from None
            except OSError as error:
                raise SweepError(f"cannot write the run folder {V.shown(folder)}: {error.strerror}") from None

    def run(self, jobs):
        """Runs them, jobs at a time; returns the outcomes, or raises KeyboardInterrupt once the
        running programs are stopped."""
        runner, outcomes, started = Runner(self.out, self.build_root, self.charts), [], time.monotonic()
        failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs) as pool:
            futures = [pool.submit(runner.run, folder, plan) for folder, plan in jobs]
            try:
                remaining = set(futures)
                while remaining:
                    done, remaining = concurrent.futures.wait(remaining, timeout=0.5,
                                                              return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in done:
                        outcome = future.result()
                        outcomes.append(outcome)
                        if outcome.status == "failed":
                            failed += 1
                            self.progress.say(f"{self.relative(outcome.folder)}: failed: {outcome.text}")
                        if outcome.chart:
                            self.progress.say(f"{self.relative(outcome.folder)}: its chart Score.svg was not drawn:"
                                              f" {outcome.chart}")
                    if done:
                        self.show_progress(len(outcomes), len(jobs), failed, started)
            except BaseException:
                runner.stop()
                for future in futures:
                    future.cancel()
                raise
        self.progress.clear()
        return outcomes

    def show_progress(self, done, total, failed, started):
        elapsed = time.monotonic() - started
        text = f"sweep: {done} of {V.plural(total, 'run')}"
        if failed:
            text += f", {failed} failed"
        text += f", {duration(elapsed)}"
        if 0 < done < total:
            text += f", about {duration(elapsed / done * (total - done))} to go"
        self.progress.show(text)

    def relative(self, folder):
        return V.shown(os.path.relpath(folder))


def make_folder(path, what):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise SweepError(f"cannot make {what} {V.shown(path)}: {error.strerror}") from None


def one_line(path, what):
    """A path that a printed command of one line can carry; SweepError otherwise."""
    if any(ord(character) < 32 or ord(character) == 127 for character in path):
        raise SweepError(f"--print-commands: {what} {V.shown(path)} holds a line break or another control character,"
                         " which a command of one line cannot carry: choose one without")
    return path


def sweep_main(arguments, out, err):
    published = published_model()
    values = {}
    for constant in CONSTANTS:
        given = getattr(arguments, constant.name)
        chosen = given if given else [getattr(published, constant.name)]
        values[constant.name] = list(dict.fromkeys(chosen))  # in the order given, each once
    models = [Model(*combination) for combination in product([values[name] for name in NAMES])]
    seeds = arguments.seeds
    progress = Progress(err)
    out_folder, build_root = os.path.abspath(arguments.out), os.path.abspath(arguments.build_folder)
    if arguments.print_commands:
        command = [one_line(sys.executable, "the interpreter"), one_line(os.path.abspath(__file__), "the script"),
                   "--run", "--build-folder", one_line(build_root, "the build folder")]
        one_line(out_folder, "the sweep's folder")
    make_folder(arguments.out, "the sweep's folder")
    make_folder(arguments.build_folder, "the build folder")
    sweep = Sweep(models, seeds, out_folder, build_root, arguments.jobs, arguments.charts, progress)
    waiting, uncharted = sweep.pending()
    total = len(models) * len(seeds)
    to_do = sum(len(s) for s in waiting.values())
    builds = {}
    if waiting:
        require_build_tools(err)
        builds = sweep.build(list(waiting))
    jobs = [(sweep.folder(model, seed), sweep.plan(builds, model, seed)) for model, seeds in waiting.items()
            for seed in seeds]
    if arguments.print_commands:
        sweep.write_plans(jobs)
        lines = [" ".join(shlex.quote(word) for word in command[:3] + [folder] + command[3:]) + "\n"
                 for folder, _ in jobs]
        if not write_text(out, "".join(lines)):
            return progress_failure(progress)
        progress.say(f"{V.plural(len(lines), 'command')} printed, one a run ({total - to_do} of {total} done"
                     f" already); once they have run, {shlex.quote(os.path.relpath(__file__))} --aggregate"
                     f" {shlex.quote(arguments.out)} draws the ensemble")
        return 0
    jobs += [(sweep.folder(model, seed), sweep.plan(builds, model, seed)) for model, seed in uncharted]
    started = time.monotonic()
    try:
        outcomes = sweep.run(jobs)
    except KeyboardInterrupt:
        progress.say("stopped: the runs finished so far are kept, and the same command goes on from there")
        return 130
    elapsed = time.monotonic() - started
    counts = {status: 0 for status in ("finished", "done", "failed", "interrupted")}
    charted = {sweep.folder(model, seed) for model, seed in uncharted}
    for outcome in outcomes:
        if outcome.folder not in charted:
            counts[outcome.status] += 1
    failures = {o.folder: o.text for o in outcomes if o.status == "failed"}
    unchartered = [o for o in outcomes if o.chart]
    report = [f"{V.plural(total, 'run')} in {V.shown(arguments.out)}: {total - to_do} done before,"
              f" {counts['finished']} run now in {duration(elapsed)}"
              + (f", {counts['done']} run meanwhile by another sweep" if counts["done"] else "")
              + (f", {counts['failed']} failed (above)" if counts["failed"] else "")
              + (f"; {V.plural(len(unchartered), 'chart')} not drawn (above)" if unchartered else "")]
    status = aggregate_main(arguments.out, arguments.jobs, out, progress, report, failures)
    return 1 if failures or unchartered else status


def product(lists):
    combinations = [[]]
    for values in lists:
        combinations = [combination + [value] for combination in combinations for value in values]
    return combinations


def run_one_main(folder, build_root, err):
    """One run that --print-commands printed; silent when it finishes, and when it had finished
    already."""
    if not os.path.isdir(folder):
        return report(err, f"{V.shown(folder)} is not a run folder")
    folder = os.path.abspath(folder)
    runner = Runner(os.path.dirname(folder), build_root, charts=os.path.islink(os.path.join(folder, "Visualize.py")))
    outcome = runner.run(folder)
    if outcome.status not in ("finished", "done"):
        return report(err, f"{V.shown(folder)}: {outcome.status}" + (f": {outcome.text}" if outcome.text else ""))
    if outcome.chart:
        return report(err, f"{V.shown(folder)}: its chart Score.svg was not drawn: {outcome.chart}")
    return 0


def write_text(stream, text):
    """Writes text whole; a name the file system gave as bytes that are no text goes out as those
    bytes, so that a printed command names the folder it means."""
    try:
        if hasattr(stream, "buffer") and any("\udc80" <= character <= "\udcff" for character in text):
            stream.flush()
            stream.buffer.write(os.fsencode(text))
            stream.buffer.flush()
        else:
            stream.write(text)
            stream.flush()
    except (OSError, ValueError):
        return False
    return True


def report(stream, message):
    write_text(stream, f"sweep.py: {message}\n")
    return 1


def progress_failure(progress):
    progress.say("standard output cannot be written")
    return 1


# ---------------------------------------------------------------------------- reading the runs

Run = namedtuple("Run", "folder model seed checksum first collapse long_run follows")
LongRunFigures = namedtuple("LongRunFigures", "generations mean variance fit_p")
Problem = namedtuple("Problem", "folder kind text")

# Why a run folder is left out, as the summary counts them.
KINDS = {"unrun": "not run yet", "running": "still running", "stopped": "stopped before their end",
         "failed": "failed", "manifest": "without a readable manifest",
         "mismatch": "whose manifest names another run than its folder",
         "malformed": "with a Score.csv that is cut or malformed", "changed": "with a Score.csv changed since its run",
         "duplicate": "the same draw as another run", "link": "behind a symbolic link, which is never followed",
         "unexamined": "that could not be examined"}
MODEL_KEY = re.compile(r"renewed[0-9]+_threshold[^_/]+_bonus[^_/]+_grid[0-9]+x[0-9]+_generations[0-9]+")
SEED_FOLDER = re.compile(r"seed[0-9]+")


def run_folders(out):
    """The folders under out that hold a manifest or a score file, in order; and the links to
    folders found there, which are not followed, each as its Problem."""
    found, links = [], []
    for folder, subfolders, files in os.walk(out):
        subfolders.sort()
        for name in subfolders:
            if os.path.islink(os.path.join(folder, name)):
                links.append(Problem(os.path.join(folder, name), "link",
                                     "a symbolic link to a folder, which is never followed: put the runs themselves"
                                     " here"))
        subfolders[:] = [name for name in subfolders if not name.startswith(".")
                         and not os.path.islink(os.path.join(folder, name))]
        if MANIFEST in files or SCORE in files:
            found.append(folder)
    return found, links


_models = {}


def model_of(renewed, threshold):
    key = (renewed, threshold)
    if key not in _models:
        _models[key] = V.Model(renewed, threshold)
    return _models[key]


def whole_from(value, lowest):
    """Whether a manifest's value is a whole number (JSON's true is none) of at least lowest."""
    return isinstance(value, int) and not isinstance(value, bool) and value >= lowest


def manifest_run(manifest):
    """The model and seed a manifest gives, checked as the visualiser checks a model, its numbers
    bounded; raises ValueError where it gives none."""
    if not isinstance(manifest, dict) or not isinstance(manifest.get("model"), dict):
        raise ValueError("no model")
    given = manifest["model"]
    whole, threshold = V.model_values(given)
    seed = manifest.get("seed")
    if not whole_from(seed, 0) or seed > V.LARGEST_SEED or V.bonus_value(given.get("defector_bonus")) is None:
        raise ValueError("no seed or bonus")
    model = Model(renewed=whole["renewed"], threshold=decimal_text(threshold),
                  defector_bonus=decimal_text(given["defector_bonus"]), width=whole["width"],
                  height=whole["height"], generations=whole["generations"])
    return model, seed


def examine(folder):
    """What one run folder holds: a Run, or the Problem that leaves it out."""
    path = os.path.join(folder, MANIFEST)
    try:
        content = V.read_regular_file(path, V.LARGEST_MANIFEST + 1)
        manifest = json.loads(content.decode("utf-8")) if len(content) <= V.LARGEST_MANIFEST else None
    except V.NotRegularFile as error:
        return Problem(folder, "manifest", f"{MANIFEST} is {error.strerror}")
    except (OSError, ValueError, RecursionError):
        manifest = None
    if not isinstance(manifest, dict):
        return Problem(folder, "manifest", f"no readable {MANIFEST}")
    try:
        model, seed = manifest_run(manifest)
    except (KeyError, TypeError, ValueError):
        return Problem(folder, "manifest", f"{MANIFEST} does not give the run's model and seed")
    # A folder a sweep named for its model and seed holds that run: a manifest edited since says
    # another, and which of the two is right cannot be told.
    named_model, named_seed = os.path.basename(os.path.dirname(folder)), os.path.basename(folder)
    if ((MODEL_KEY.fullmatch(named_model) and named_model != model.key)
            or (SEED_FOLDER.fullmatch(named_seed) and named_seed != f"seed{seed}")):
        return Problem(folder, "mismatch", f"{MANIFEST} gives {model.key}/seed{seed}, and its folder is"
                                           f" {V.shown(named_model)}/{V.shown(named_seed)}: one of them was changed")
    status = manifest.get("status")
    if status == "failed":
        return Problem(folder, "failed", V.shown(str(manifest.get("problem") or "failed"))[:300])
    if status != "finished":
        if being_run(folder):
            return Problem(folder, "running", "still running")
        if status == "running":
            return Problem(folder, "stopped", f"{MANIFEST} says running, and no run goes on in it: it stopped before"
                                              " its end (its sweep was stopped), and the same sweep command runs it"
                                              " again")
        return Problem(folder, "unrun", f"not run yet ({MANIFEST} says {V.shown(str(status))[:40]})")
    path = os.path.join(folder, SCORE)
    try:
        with V.open_regular(path) as source:
            checksum = V.stream_sha256(source)
            if checksum != manifest.get("score_sha256"):
                return Problem(folder, "changed", f"{SCORE} is not the one its run wrote (its SHA-256 differs)")
            source.seek(0)
            score = V.read_records(source, SCORE)
    except OSError as error:
        return Problem(folder, "malformed", f"{SCORE} cannot be read: {error.strerror}")
    except V.ScoreFileError as error:
        return Problem(folder, "malformed", str(error))
    if score.cut_off is not None:
        return Problem(folder, "malformed", f"{SCORE}, line {score.cut_off}: cut off before its end")
    if len(score.counts) != model.generations:
        return Problem(folder, "malformed", f"{SCORE} holds {V.plural(len(score.counts), 'whole record')} of"
                                            f" {model.generations}")
    if score.population != model.population:
        return Problem(folder, "malformed", f"{SCORE} holds {score.population} organisms, not {model.population}")
    counts = score.counts
    vmodel = model_of(model.renewed, model.threshold)
    follows = vmodel.first_contradiction(counts) is None
    # As the visualiser's summary: the collapse is the first count of `renewed` or fewer, and the
    # long run every generation after it.
    collapse = next((g for g, c in enumerate(counts) if c <= model.renewed), None)
    long_run = None
    if collapse is not None and collapse + 1 < len(counts):
        run = V.LongRun(counts[collapse + 1:], collapse + 1, vmodel, follows_model=follows)
        long_run = LongRunFigures(run.generations, run.mean, run.variance, run.fit.p if run.fit else None)
    return Run(folder, model, seed, checksum, counts[0], collapse, long_run, follows)


def examine_all(folders, jobs):
    """Each folder examined, in order, by jobs processes; only the figures of each run come back.
    A process that dies (killed, say) takes the folders it was given down with it: those are
    examined again, each in a process of its own, and one whose process dies again is left out as
    unexamined, so that one bad folder never stops or hangs the rest."""
    if jobs <= 1 or len(folders) < 2 * jobs:
        yield from map(examine, folders)
        return
    results = {}
    pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=FORK, initializer=quiet_worker)
    try:
        futures = {pool.submit(examine, folder): folder for folder in folders}
        for future in concurrent.futures.as_completed(futures):
            try:
                results[futures[future]] = future.result()
            except concurrent.futures.process.BrokenProcessPool:
                break
        remaining = [folder for folder in folders if folder not in results]
        if remaining:
            with concurrent.futures.ThreadPoolExecutor(jobs) as threads:
                results.update(zip(remaining, threads.map(examine_alone, remaining)))
    finally:
        end_pool(pool)
    yield from (results[folder] for folder in folders)


FORK = multiprocessing.get_context("fork")


def examine_alone(folder):
    """The folder examined in a process of its own; a Problem where that process dies."""
    pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=FORK, initializer=quiet_worker)
    try:
        return pool.submit(examine, folder).result()
    except concurrent.futures.process.BrokenProcessPool:
        return Problem(folder, "unexamined", "the process examining it ended abnormally: run --aggregate again")
    finally:
        end_pool(pool)


def end_pool(pool):
    """Ends a pool at once, its workers with it, busy or idle."""
    workers = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for worker in workers:
        if worker.is_alive():
            worker.terminate()
    for worker in workers:
        worker.join(5)


def quiet_worker():
    """A worker ends by the SIGTERM that the pool's end sends it, not by the sweep's own handler
    (which it inherits, and which would print a traceback), and leaves Ctrl-C to the sweep. It
    ends with the sweep too: a sweep that is killed cannot end its pool, whose idle workers would
    wait for work for ever."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=end_with, args=(os.getppid(),), daemon=True).start()


def end_with(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(1)


# ---------------------------------------------------------------------------- the ensemble

LONG_RUN_BAND = 1.6448536269514722  # the normal's 95% point: 90% of runs lie within this many spreads
FIT_LEVEL = 0.05  # the share of runs whose own fit falls below this is held to this share


def two_sided_chi_square(statistic, freedom):
    """How unusual a chi-square figure is either way: twice the smaller tail."""
    upper = V.upper_regularised_gamma(freedom / 2, statistic / 2)
    return min(1.0, 2 * min(upper, 1 - upper))


class Spread:
    """One long-run figure of many runs (their means, or their variances) against the model's
    exact mean of it and its variance for each run."""

    def __init__(self, values, expected, variances):
        self.runs = len(values)
        self.mean = sum(values) / self.runs
        self.expected = expected
        self.model_spread = math.sqrt(sum(variances) / self.runs)
        self.z = (self.mean - expected) / (math.sqrt(sum(variances)) / self.runs)
        self.spread = self.spread_p = None
        if self.runs >= 2:
            self.spread = math.sqrt(sum((v - self.mean) ** 2 for v in values) / (self.runs - 1))
            self.spread_p = two_sided_chi_square((self.runs - 1) * (self.spread / self.model_spread) ** 2,
                                                 self.runs - 1)


class SetFigures:
    """The runs of one model, side by side with the model's distributions."""

    def __init__(self, model, runs):
        self.model, self.runs = model, sorted(runs, key=lambda run: run.seed)
        self.vmodel = model_of(model.renewed, model.threshold)
        self.contradicting = sum(not run.follows for run in self.runs)
        # The model culls cooperators first, which takes a defector earning more.
        self.applies = Fraction(model.defector_bonus) > 0 and not self.contradicting
        self.collapses = [run.collapse for run in self.runs if run.collapse is not None]
        self.never = len(self.runs) - len(self.collapses)
        self.distribution = self.mixture() if self.applies else None
        self.fit = self.collapse_fit() if self.applies else None
        long = [run for run in self.runs if run.long_run and run.long_run.generations >= V.FEWEST_FOR_TEST]
        self.long_runs = long if self.applies else []
        self.short = len(self.runs) - len(long)
        self.means = self.variances = None
        if self.long_runs:
            m = self.vmodel
            lengths = [run.long_run.generations for run in self.long_runs]
            self.means = Spread([run.long_run.mean for run in self.long_runs], m.mean,
                                [m.variance / n for n in lengths])
            self.variances = Spread([run.long_run.variance for run in self.long_runs], m.variance,
                                    [(m.fourth_moment - m.variance ** 2 * (n - 3) / (n - 1)) / n for n in lengths])
            self.typical_length = sorted(lengths)[len(lengths) // 2]
        fits = [run.long_run.fit_p for run in self.long_runs if run.long_run.fit_p is not None]
        self.fits, self.poor_fits = len(fits), sum(p < FIT_LEVEL for p in fits)

    def mixture(self):
        """The model's chance that a run collapses in each generation 0..G-1, and at G that it does
        not within the run: each run's own from its first count, mixed in the runs' proportions."""
        generations, runs = self.model.generations, len(self.runs)
        mixture = [0.0] * (generations + 1)
        starts = {}
        for run in self.runs:
            starts[run.first] = starts.get(run.first, 0) + 1
        for first, count in starts.items():
            collapsed = V.Prediction(self.vmodel, first, generations).collapsed
            previous = 0.0
            for generation in range(min(generations, len(collapsed))):
                mixture[generation] += count / runs * (collapsed[generation] - previous)
                previous = collapsed[generation]
            mixture[generations] += count / runs * (1 - previous)
        return mixture

    def collapse_fit(self):
        """Pearson's chi-square of the runs' collapse generations against the mixture, pooled as the
        visualiser pools a run's counts; None with too few runs for two categories."""
        generations = self.model.generations
        observed = [0] * (generations + 1)
        for run in self.runs:
            observed[run.collapse if run.collapse is not None else generations] += 1
        # Only the generations that the model or a run gives a chance: the pooling then does the same.
        used = [g for g in range(generations + 1) if observed[g] or self.distribution[g] > 0]
        low, high = used[0], used[-1]
        observed, expected = observed[low:high + 1], self.distribution[low:high + 1]
        if len(expected) < 2:
            return None
        categories = V.pooled_categories([p * len(self.runs) for p in expected])
        if len(categories) < 2 or categories[0][1] >= categories[-1][0]:
            return None
        return V.chi_square_fit(observed, expected)

    def quantile(self, probability):
        """The model's collapse generation at this quantile; the run's length where it is beyond it."""
        return V.quantile(self.distribution, 0, probability)

    def seeds_text(self):
        return seed_ranges([run.seed for run in self.runs])

    def lines(self):
        """The set's figures, as the console and the chart give them."""
        m, vm = self.model, self.vmodel
        result = [f"{V.plural(len(self.runs), 'run')} (seeds {self.seeds_text()}), starting from"
                  f" {min(r.first for r in self.runs)}-{max(r.first for r in self.runs)} cooperators"]
        if self.contradicting:
            result.append(f"{self.contradicting} of them are not the model's runs (a count the model cannot reach"
                          " from the one before): the model is not drawn for this set")
        elif not self.applies:
            result.append(f"a defector bonus of {m.defector_bonus}: the model holds only where a defector earns more,"
                          " so it is not drawn for this set")
        collapse = f"Collapse ({m.renewed} or fewer cooperators): "
        if self.collapses:
            collapse += (f"generations {min(self.collapses)}-{max(self.collapses)} across the runs, median"
                         f" {median(self.collapses)}")
        else:
            collapse += "no run collapsed"
        if self.never:
            collapse += f"; {self.never} did not collapse within {m.generations} generations"
        result.append(collapse)
        if self.applies:
            early, middle, late = (self.quantile(q) for q in (V.BAND[0], 0.5, V.BAND[1]))
            result.append(f"the model, from each run's own first count: median {self.generation_text(middle)},"
                          f" 90% within {self.generation_text(early)}-{self.generation_text(late)}")
            if self.fit is None:
                result.append("too few runs for a test of the collapse generations against the model")
            else:
                result.append(f"fit of the collapse generations to the model: chi-square {self.fit.statistic:.1f} on"
                              f" {V.plural(self.fit.freedom, 'degree')} of freedom, {V.p_value_text(self.fit.p)}")
        if self.means is not None:
            a, b = self.means, self.variances
            result.append(f"Long run ({V.plural(a.runs, 'run')} with at least {V.FEWEST_FOR_TEST} generations after"
                          f" the collapse): mean of their means {a.mean:.4f} against the model's"
                          f" {V.decimal(a.expected, 4)}, z = {a.z:.2f}" + spread_text(a, 4))
            result.append(f"mean of their variances {b.mean:.3f} against the model's {V.decimal(b.expected, 4)},"
                          f" z = {b.z:.2f}" + spread_text(b, 3))
            if self.fits:
                result.append(f"runs whose own fit to {vm.fresh_name} gives p below {FIT_LEVEL}: {self.poor_fits} of"
                              f" {self.fits} ({V.percent(self.poor_fits / self.fits, 2)}), where the model expects"
                              f" {V.percent(FIT_LEVEL)}")
        elif self.applies:
            result.append(f"Long run: no run has {V.FEWEST_FOR_TEST} generations after its collapse")
        return result

    def generation_text(self, generation):
        return f"{generation}" if generation < self.model.generations else f"beyond {self.model.generations - 1}"


def spread_text(spread, digits):
    if spread.spread is None:
        return ""
    return (f"; their spread {spread.spread:.{digits}f} against the model's {spread.model_spread:.{digits}f},"
            f" {V.p_value_text(spread.spread_p)}")


def median(values):
    """The median of whole numbers, as text: 52, or 52.5 between two."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    return f"{ordered[middle]}" if len(ordered) % 2 else V.decimal((ordered[middle - 1] + ordered[middle]) / 2, 9)


ONE_DRAW = ("One run is one draw. Each seed runs the same model with other random numbers, so its collapse"
            " generation, its long-run mean and variance and its own fit differ from run to run by chance alone;"
            " a model is held to how the runs spread, against its distributions, never to one run.")


class Ensemble:
    """The runs of a sweep's folder, read, grouped by model and held to the model's distributions."""

    def __init__(self, out, jobs, failures=None):
        self.out = out
        folders, self.problems = run_folders(out)
        # A run that failed before its folder held anything of it is counted all the same.
        named = set(folders) | {problem.folder for problem in self.problems}
        self.problems += [Problem(folder, "failed", text) for folder, text in (failures or {}).items()
                          if folder not in named]
        runs, seen = {}, {}
        for found in examine_all(folders, jobs):
            # A run that failed in this sweep is a failed run, whatever its folder could keep of it.
            if failures and found.folder in failures:
                found = Problem(found.folder, "failed", failures[found.folder])
            if isinstance(found, Problem):
                self.problems.append(found)
                continue
            # Two folders with one Score.csv hold one draw (a copy, or seeds 0 and 1): counted once.
            key = (found.model, found.checksum)
            if key in seen:
                self.problems.append(Problem(found.folder, "duplicate", f"the same run as {self.name(seen[key])}"))
                continue
            seen[key] = found.folder
            runs.setdefault(found.model, []).append(found)
        self.sets = [SetFigures(model, runs[model]) for model in sorted(runs, key=Model.order)]
        self.runs = sum(len(s.runs) for s in self.sets)

    def name(self, folder):
        return V.shown(os.path.relpath(folder, self.out))

    @property
    def varied(self):
        """The constants that differ between the sets."""
        return [name for name in NAMES if len({getattr(s.model, name) for s in self.sets}) > 1]

    def left_out_lines(self):
        counts = {}
        for problem in self.problems:
            counts[problem.kind] = counts.get(problem.kind, 0) + 1
        if not counts:
            return []
        return ["Left out: " + "; ".join(f"{V.plural(n, 'run folder')} {KINDS[kind]}" for kind, n in counts.items())]

    def summary_lines(self):
        """The ensemble in words, as the console and the chart give it: (level, text)."""
        lines = [(0, f"{V.plural(self.runs, 'run')} of {V.plural(len(self.sets), 'model')}"
                     f" in {V.shown(os.path.basename(os.path.abspath(self.out)))}")]
        lines += [(0, line) for line in self.left_out_lines()]
        lines.append((0, ONE_DRAW))
        for figures in self.sets:
            lines.append((0, figures.model.label().capitalize() + ":"))
            lines += [(1, line) for line in figures.lines()]
        return lines

    def rows(self):
        """ensemble.csv: a row per run."""
        header = ["run", *NAMES, "seed", "starting_count", "collapse_generation", "long_run_generations",
                  "long_run_mean", "long_run_variance", "fit_p", "follows_model"]
        yield header
        for figures in self.sets:
            for run in figures.runs:
                long_run = run.long_run
                yield [self.name(run.folder), *(getattr(run.model, name) for name in NAMES), run.seed, run.first,
                       "" if run.collapse is None else run.collapse,
                       long_run.generations if long_run else 0,
                       figure(long_run.mean) if long_run else "",
                       figure(long_run.variance) if long_run else "",
                       figure(long_run.fit_p) if long_run and long_run.fit_p is not None else "",
                       "yes" if run.follows else "no"]


def figure(value):
    return f"{value:.6g}"


def write_csv(path, rows):
    """Written whole or not at all, as the chart is."""
    table = io.StringIO()
    csv.writer(table, lineterminator="\n").writerows(rows)
    V.write_whole(path, table.getvalue())


def aggregate_main(out_folder, jobs, out, progress, report_lines=(), failures=None):
    """Aggregates the folder into ensemble.csv and ensemble.svg and prints the summary; returns
    the exit status: 1 when a run folder was left out, or nothing could be written. failures:
    the reasons of the runs that failed in the sweep that aggregates, by folder."""
    if not os.path.isdir(out_folder):
        progress.say(f"{V.shown(out_folder)} is not a folder of runs")
        return 1
    progress.show("reading the runs")
    ensemble = Ensemble(out_folder, jobs, failures)
    progress.clear()
    for problem in ensemble.problems[:LISTED_PROBLEMS]:
        progress.say(f"left out {ensemble.name(problem.folder)}: {problem.text}")
    if len(ensemble.problems) > LISTED_PROBLEMS:
        progress.say(f"and {len(ensemble.problems) - LISTED_PROBLEMS} more run folders left out")
    if not ensemble.sets:
        # The counts, which the summary of an ensemble would give, so that they are never lost.
        counts = "".join(f" ({line[0].lower()}{line[1:]})" for line in ensemble.left_out_lines())
        progress.say(f"no finished run in {V.shown(out_folder)} to aggregate{counts}")
        if report_lines and not write_text(out, "\n".join(report_lines) + "\n"):
            return progress_failure(progress)
        return 1
    csv_path, svg_path = os.path.join(out_folder, ENSEMBLE_CSV), os.path.join(out_folder, ENSEMBLE_SVG)
    try:
        write_csv(csv_path, ensemble.rows())
        V.write_whole(svg_path, EnsembleChart(ensemble).svg())
    except OSError as error:
        progress.say(f"cannot write the ensemble in {V.shown(out_folder)}: {error.strerror or error}")
        return 1
    lines = list(report_lines) + ["  " * level + text for level, text in ensemble.summary_lines()]
    lines.append(f"Wrote {V.shown(csv_path)} and {V.shown(svg_path)}")
    if not write_text(out, "\n".join(lines) + "\n"):
        return progress_failure(progress)
    return 1 if ensemble.problems else 0


# ---------------------------------------------------------------------------- the ensemble's chart

Box = V.Box
SET_HISTOGRAM_HEIGHT, SPREAD_HEIGHT, ACROSS_HEIGHT = 200, 80, 280
SPREAD_BINS = 24


def normal_below(x):
    return 0.5 * math.erfc(-x / math.sqrt(2))


def dot_symbol():
    return f'<circle cx="15" cy="0" r="3.5" fill="{V.BLUE}" fill-opacity="0.6"/>'


def bar_symbol():
    return V.rect(8, -7, 14, 14, V.BLUE, ' fill-opacity="0.85"')


def mark_symbol():
    return V.line(2, 0, 28, 0, V.ORANGE, 3.5)


def decimal_axes(panel, title, xlabel, ylabel):
    """The panel's title, plotting area and axes, for x in decimals (the visualiser's frame takes
    whole numbers on x) and y in runs."""
    parts = [V.text(panel.x, panel.y - 12, title, size=V.HEADING, weight="bold"),
             V.rect(panel.x, panel.y, panel.width, panel.height, "white", f' stroke="{V.GREY}"')]
    for value in V.ticks_between(0, panel.ymax, panel.ystep):
        y = panel.py(value)
        parts.append(V.line(panel.x, y, panel.right, y, V.GRID))
        parts.append(V.text(panel.x - 8, y + 5, V.tick_label(value, panel.ystep), size=V.SMALL, anchor="end"))
    step = V.nice_step(panel.xmax - panel.xmin, 5)
    for value in V.ticks_between(panel.xmin, panel.xmax, step):
        x = panel.px(value)
        parts.append(V.line(x, panel.bottom, x, panel.bottom + 5, V.INK))
        parts.append(V.text(x, panel.bottom + 22, V.tick_label(value, step), size=V.SMALL, anchor="middle"))
    parts.append(V.text(panel.x + panel.width / 2, panel.bottom + 46, xlabel, anchor="middle"))
    parts.append(V.rotated(panel.x - 56, panel.y + panel.height / 2, ylabel, -90))
    return parts


class EnsembleChart:
    """ensemble.svg, laid out from the top down as the visualiser lays out a run's chart, with its
    drawing pieces and its measured text."""

    def __init__(self, ensemble):
        self.ensemble = ensemble
        self.width = V.WIDTH - 2 * V.MARGIN

    def svg(self):
        parts, y = self.heading()
        drawn, y = self.summary(y)
        parts += drawn
        for index, figures in enumerate(self.ensemble.sets):
            drawn, y = self.set_block(index, figures, y + 12)
            parts += drawn
        if len(self.ensemble.sets) >= 2:
            drawn, y = self.across(y + 12)
            parts += drawn
        drawn, height = self.notes(y + 12)
        parts += drawn
        title = f"Cooperation under selection: the ensemble of {self.folder_name()}"
        document = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{V.WIDTH}" height="{height:.0f}"'
            f' viewBox="0 0 {V.WIDTH} {height:.0f}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
            f"<title>{V.escape(title)}</title>",
            f'<rect width="{V.WIDTH}" height="{height:.0f}" fill="{V.PAGE}"/>',
        ]
        return "\n".join(document + parts + ["</svg>"]) + "\n"

    def folder_name(self):
        return V.shown(os.path.basename(os.path.abspath(self.ensemble.out)))

    def paragraph(self, x, y, content, width, size=V.LABEL, **style):
        """The text wrapped to width from baseline y; returns the parts and the next baseline."""
        parts = []
        for piece in V.wrapped(content, width, size, style.get("weight") == "bold"):
            parts.append(V.text(x, y, piece.replace(V.KEEP, " "), size=size, **style))
            y += V.LINE[size]
        return parts, y

    def heading(self):
        e = self.ensemble
        parts = [V.text(V.MARGIN, 44, "Cooperation under selection: an ensemble of runs", size=V.TITLE,
                        weight="bold")]
        name = V.shortened(self.folder_name(), self.width / 2, V.SUBTITLE)
        subtitle = (f"{V.plural(e.runs, 'run')} of {V.plural(len(e.sets), 'model')} in the folder {name}, each run"
                    " held to the model's distributions from its own first count of cooperators")
        drawn, y = self.paragraph(V.MARGIN, 44 + V.LINE[V.SUBTITLE] + 4, subtitle, self.width, V.SUBTITLE,
                                  fill=V.MUTED)
        return V.region("heading", Box(0, 0, V.WIDTH, y), parts + drawn), y + 12

    def summary(self, top):
        parts = []
        y = top + 20
        for line in self.ensemble.left_out_lines() + [ONE_DRAW]:
            drawn, y = self.paragraph(V.MARGIN, y, line, self.width)
            parts += drawn
        return V.region("summary", Box(0, top, V.WIDTH, y - top), parts), y

    def set_block(self, index, figures, top):
        parts, y = self.paragraph(V.MARGIN, top + 26, figures.model.label().capitalize(), self.width, V.HEADING,
                                  weight="bold")
        panels_top = y + 36
        left, left_bottom = self.collapse_histogram(figures, V.COLUMNS[0], panels_top, f"set-{index + 1}")
        right, right_bottom = self.spreads(figures, V.COLUMNS[1], panels_top, f"set-{index + 1}")
        y = max(left_bottom, right_bottom) + 24
        for line in figures.lines():
            drawn, y = self.paragraph(V.MARGIN, y, line, self.width)
            parts += drawn
        return V.region(f"set-{index + 1}", Box(0, top, V.WIDTH, y - top), parts + left + right), y

    def collapse_histogram(self, figures, column, top, name):
        box = Box(column.x + V.PLOT_LEFT, top, column.width - V.PLOT_LEFT - 30, SET_HISTOGRAM_HEIGHT)
        runs, generations = len(figures.runs), figures.model.generations
        observed = {}
        for generation in figures.collapses:
            observed[generation] = observed.get(generation, 0) + 1
        expected = {}
        if figures.distribution is not None:
            expected = {g: p * runs for g, p in enumerate(figures.distribution[:generations]) if p * runs >= 0.005}
        shown = list(observed) + list(expected)
        low, high = (min(shown), max(shown)) if shown else (0, 1)
        tallest = max(list(observed.values()) + list(expected.values()) + [1])
        panel = V.Panel(box, (low - 0.5, high + 0.5), tallest * 1.15, yticks=4)
        parts = V.frame(panel, "Collapse generation of each run", "generation of the collapse",
                        ("runs", V.count_label), xticks=8)
        bar = panel.width / (panel.xmax - panel.xmin) * 0.7
        drawn = []
        for generation, count in sorted(observed.items()):
            y = panel.py(count)
            drawn.append(V.rect(panel.px(generation) - bar / 2, y, bar, panel.bottom - y, V.BLUE,
                                ' class="observed-bar" fill-opacity="0.85"'))
        for generation, count in sorted(expected.items()):
            x, y = panel.px(generation), panel.py(count)
            drawn.append(V.line(x - bar / 2 - 3, y, x + bar / 2 + 3, y, "white", 6))
            drawn.append(V.line(x - bar / 2 - 3, y, x + bar / 2 + 3, y, V.ORANGE, 3.5, ' class="model-mark"'))
        parts += V.clipped(f"{name}-collapse", panel, drawn)
        if not figures.collapses:
            parts.append(V.text(panel.x + panel.width / 2, panel.y + panel.height / 2, "no run collapsed",
                                anchor="middle", fill=V.GREY))
        entries = [(bar_symbol(), "these runs")]
        if expected:
            entries.append((mark_symbol(), "model, from each run's own first count"))
        legend, height = V.legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        return parts + legend, panel.bottom + 76 + height

    def spreads(self, figures, column, top, name):
        """The long-run mean and variance of each run, against the model's distribution of each."""
        if figures.means is None:
            box = Box(column.x + V.PLOT_LEFT, top, column.width - V.PLOT_LEFT - 30, SET_HISTOGRAM_HEIGHT)
            message = ("the model is not drawn for this set" if not figures.applies else
                       f"no run has {V.FEWEST_FOR_TEST} generations after its collapse")
            parts = [V.text(box.x, box.y - 12, "The long run of each run", size=V.HEADING, weight="bold"),
                     V.rect(box.x, box.y, box.width, box.height, "white", f' stroke="{V.GREY}"')]
            for i, piece in enumerate(V.wrapped(message, box.width - 40, V.LABEL)):
                parts.append(V.text(box.x + box.width / 2, box.y + box.height / 2 + i * V.LINE[V.LABEL], piece,
                                    anchor="middle", fill=V.GREY))
            return parts, box.y + box.height + 20
        vm, n = figures.vmodel, figures.typical_length
        mean_spread = math.sqrt(vm.variance / n)
        variance_spread = math.sqrt((vm.fourth_moment - vm.variance ** 2 * (n - 3) / (n - 1)) / n)
        parts, y = [], top
        for figure, title, xlabel, values, centre, spread in (
                ("mean", "Long-run mean of each run", "mean count of cooperators after the collapse",
                 [run.long_run.mean for run in figures.long_runs], vm.mean, mean_spread),
                ("variance", "Long-run variance of each run", "variance of the count after the collapse",
                 [run.long_run.variance for run in figures.long_runs], vm.variance, variance_spread)):
            drawn, bottom = self.spread_panel(column, y, title, xlabel, values, centre, spread, f"{name}-{figure}")
            parts += drawn
            y = bottom + 12 + 36
        entries = [(bar_symbol(), "these runs"), (mark_symbol(), "model: one run's distribution"),
                   (V.model_mean_symbol(), "model: its mean")]
        legend, height = V.legend(column.x + 20, y - 36 + 14, column.width - 20, entries)
        return parts + legend, y - 36 + 14 + height

    def spread_panel(self, column, top, title, xlabel, values, centre, spread, name):
        box = Box(column.x + V.PLOT_LEFT, top, column.width - V.PLOT_LEFT - 30, SPREAD_HEIGHT)
        low = min(min(values), centre - 3.5 * spread)
        high = max(max(values), centre + 3.5 * spread)
        width = (high - low) / SPREAD_BINS or 1.0
        counts = [0] * SPREAD_BINS
        for value in values:
            counts[min(int((value - low) / width), SPREAD_BINS - 1)] += 1
        expected = [len(values) * (normal_below((low + (i + 1) * width - centre) / spread)
                                   - normal_below((low + i * width - centre) / spread)) for i in range(SPREAD_BINS)]
        panel = V.Panel(box, (low, high), max(counts + expected) * 1.15, yticks=2)
        parts = decimal_axes(panel, title, xlabel, "runs")
        drawn = []
        for i, count in enumerate(counts):
            if count:
                y = panel.py(count)
                drawn.append(V.rect(panel.px(low + i * width) + 0.5, y, panel.px(low + width) - panel.px(low) - 1,
                                    panel.bottom - y, V.BLUE, ' class="observed-bar" fill-opacity="0.85"'))
        curve = [(low + (i + 0.5) * width, count) for i, count in enumerate(expected)]
        drawn.append(V.series(curve, panel, "model-distribution", V.ORANGE, 2.5))
        x = panel.px(centre)
        drawn.append(V.line(x, panel.y, x, panel.bottom, V.ORANGE, 2, V.DASHED + ' class="model-mean"'))
        parts += V.clipped(name, panel, drawn)
        return parts, panel.bottom + 46

    def across(self, top):
        sets, varied = self.ensemble.sets, self.ensemble.varied
        box = Box(V.MARGIN + V.PLOT_LEFT, top + 36, self.width - V.PLOT_LEFT - 30, ACROSS_HEIGHT)
        highest = max([max(s.collapses, default=0) for s in sets]
                      + [s.quantile(V.BAND[1]) for s in sets if s.applies] + [1])
        panel = V.Panel(box, (-0.5, len(sets) - 0.5), min(highest, max(s.model.generations for s in sets)) * 1.08)
        against = "the renewed count" if varied == ["renewed"] else "the model"
        parts = [V.text(panel.x, panel.y - 12, f"Collapse generation against {against}", size=V.HEADING,
                        weight="bold"),
                 V.rect(panel.x, panel.y, panel.width, panel.height, "white", f' stroke="{V.GREY}"')]
        for value in V.ticks_between(0, panel.ymax, panel.ystep):
            y = panel.py(value)
            parts.append(V.line(panel.x, y, panel.right, y, V.GRID))
            parts.append(V.text(panel.x - 8, y + 5, V.tick_label(value, panel.ystep), size=V.SMALL, anchor="end"))
        parts.append(V.rotated(panel.x - 62, panel.y + panel.height / 2, "generation of the collapse", -90))
        slot = panel.width / len(sets)
        half = min(slot * 0.3, 60)  # half the width of a model's band
        drawn, label_bottom = [], panel.bottom
        for i, figures in enumerate(sets):
            x = panel.px(i)
            if figures.applies:
                early, late = panel.py(figures.quantile(V.BAND[1])), panel.py(figures.quantile(V.BAND[0]))
                drawn.append(V.rect(x - half, early, 2 * half, late - early, V.BAND_FILL, ' class="model-band"'))
                for edge in (early, late):
                    drawn.append(V.line(x - half, edge, x + half, edge, V.ORANGE, 1.2,
                                        V.DOTTED + ' class="model-band-edge"'))
            for j, generation in enumerate(figures.collapses):
                # Apart across the band, in an order that never repeats, so that equal ones do not hide each other.
                spread = ((j * 0.6180339887) % 1 - 0.5) * 1.6 * half
                drawn.append(f'<circle class="observed-collapse" cx="{x + spread:.1f}"'
                             f' cy="{panel.py(generation):.1f}" r="2.5" fill="{V.BLUE}" fill-opacity="0.5"/>')
            if figures.applies:
                middle = panel.py(figures.quantile(0.5))
                drawn.append(V.line(x - 1.2 * half, middle, x + 1.2 * half, middle, V.ORANGE, 2.5,
                                    V.DASHED + ' class="model-median"'))
            label = figures.model.label(varied) if varied else figures.model.label()
            y = panel.bottom + 22
            for piece in V.wrapped(label, slot - 8, V.SMALL):
                parts.append(V.text(x, y, piece, size=V.SMALL, anchor="middle"))
                y += V.LINE[V.SMALL]
            label_bottom = max(label_bottom, y)
        parts += V.clipped("across", panel, drawn)
        entries = [(dot_symbol(), "a run's collapse"), (V.model_mean_symbol(), "model: median"),
                   (V.band_symbol(), "model: 5%-95% of runs")]
        legend, height = V.legend(V.MARGIN + 20, label_bottom + 14, self.width - 20, entries)
        bottom = label_bottom + 14 + height
        return V.region("across", Box(0, top, V.WIDTH, bottom - top), parts + legend), bottom

    def notes(self, top):
        notes = ["Each model is one program, built once and run with each seed in a folder of its own; a run's"
                 " collapse is its first generation with the renewed count or fewer cooperators, and its long run"
                 " every generation after that.",
                 "The model's distribution of the collapse generation is the visualiser's, propagated exactly from"
                 " each run's own first count and mixed in the runs' proportions; after the collapse each count is"
                 " the renewed organisms' fresh values alone, whose exact mean and variance give a run's long-run"
                 " figures their distributions (drawn as normal curves)."]
        parts, y = [], top
        for note in notes:
            for piece in V.wrapped(note, self.width, V.SMALL):
                y += V.LINE[V.SMALL]
                parts.append(V.text(V.MARGIN, y - 5, piece, size=V.SMALL, fill=V.MUTED))
            y += 6
        return V.region("notes", Box(0, top, V.WIDTH, y - top), parts), y + 14


# ---------------------------------------------------------------------------- the command line


def whole_option(text):
    try:
        return whole_text(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def decimal_option(text):
    try:
        return decimal_text(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def jobs_option(text):
    return V.positive_whole(text, "jobs")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class ArgumentParser(argparse.ArgumentParser):
    """Usage and errors go to the streams given, and exit with status 2 as argparse's do."""

    def __init__(self, out, err, **options):
        super().__init__(**options)
        self.streams = out, err

    def _print_message(self, message, file=None):
        if message:
            write_text(self.streams[1] if file is sys.stderr else self.streams[0], message)


def parse_arguments(argv, out, err):
    parser = ArgumentParser(
        out, err, prog="sweep.py",
        description="Runs the simulation's model for many seeds and for each combination of the constants"
                    " given, each run in a folder of its own with its manifest, and aggregates the folder into"
                    " ensemble.csv and ensemble.svg: the runs side by side with the model's distributions. A run"
                    " already done is not run again, so the same command resumes a stopped sweep.",
        epilog="Example: ./sweep.py --renewed 10 19 50 --seeds 1-200 --jobs 8 --out runs")
    model = parser.add_argument_group("the model", "Each constant takes one or more values, and every"
                                      " combination is a model of the sweep; one not given keeps its published"
                                      " value, in model.json.")
    for constant in CONSTANTS:
        model.add_argument(constant.option, dest=constant.name, nargs="+", metavar=constant.metavar,
                           type=whole_option if constant.kind == "whole" else decimal_option,
                           help=f"{constant.help} (the CMake option {constant.cmake})")
    parser.add_argument("--seeds", nargs="+", metavar="SEEDS",
                        help="the replicates: seeds such as 7, 1-200 or 1-100 300-399, 0 to 4294967295")
    parser.add_argument("--out", default="runs", metavar="FOLDER",
                        help="where the runs go, a folder for each model and in it one for each seed (default: runs)")
    parser.add_argument("--jobs", type=jobs_option, default=cores(), metavar="J",
                        help=f"runs and builds at a time (default: the cores this process may use, {cores()})")
    parser.add_argument("--build-folder", default=default_build_folder(), metavar="FOLDER",
                        help="where each model's build folder goes, reused by later sweeps (default:"
                             " build/sweep in the checkout, build/sweep-<compiler> for a compiler named in CXX)")
    parser.add_argument("--no-charts", dest="charts", action="store_false",
                        help="leave out each run's own chart (Score.svg), which the program draws after its run as it"
                             " always does, with the run's model from its manifest")
    parser.add_argument("--print-commands", action="store_true",
                        help="build the programs and plan the runs, then print one shell command per run not done"
                             " (for a cluster's scheduler) instead of running them; --aggregate then reads the folder")
    modes = parser.add_mutually_exclusive_group()
    modes.add_argument("--aggregate", metavar="FOLDER",
                       help="only aggregate a folder of runs (one a sweep or a cluster's nodes filled)")
    modes.add_argument("--run", metavar="RUN_FOLDER",
                       help="run the one run a printed command names, with the program of its model that"
                            " --build-folder holds; a run that has finished is left as it is")
    arguments = parser.parse_args(argv)
    sweeping = [c.option for c in CONSTANTS if getattr(arguments, c.name)]
    if arguments.seeds:
        sweeping.append("--seeds")
    if arguments.aggregate or arguments.run:
        given = sweeping + ["--print-commands"] * arguments.print_commands + ["--no-charts"] * (not arguments.charts)
        if given:
            parser.error(f"--aggregate and --run take no model: {' '.join(given)} belongs to a sweep")
    elif not arguments.seeds:
        parser.error("give --seeds (such as --seeds 1-200): each seed is one run of each model")
    else:
        # Here, so that seeds that are no seeds are a usage error like any other (status 2).
        try:
            arguments.seeds = seed_list(arguments.seeds)
        except SweepError as problem:
            parser.error(str(problem))
    return arguments


def main(argv, out=None, err=None):
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    try:
        arguments = parse_arguments(argv, out, err)
    except SystemExit as stop:
        return stop.code
    try:
        if arguments.run:
            return run_one_main(arguments.run, os.path.abspath(arguments.build_folder), err)
        if arguments.aggregate:
            return aggregate_main(arguments.aggregate, arguments.jobs, out, Progress(err))
        return sweep_main(arguments, out, err)
    except SweepError as error:
        return report(err, error)
    except KeyboardInterrupt:
        return 130


def stop_on_terminate(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    # A closed terminal stops the sweep as Ctrl-C does, its runs with it.
    for stopping in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stopping, stop_on_terminate)
    sys.exit(main(sys.argv[1:]))
