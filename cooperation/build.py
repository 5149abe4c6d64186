"""Building a model's program: its build folder, the tools it takes, and the program's identity."""

import hashlib
import os
import re
import shutil
import subprocess

from . import CHECKOUT
from .errors import SweepError
from .files import json_object_or_none, open_regular, regular_file_sha256, write_json, write_whole
from .folders import Lock, UnsafeFolder, real_folders
from .model_values import CONSTANTS, MODEL_FILE
from .progress import SWEEP
from .console import write_text
from .text import shown


def sources_digest():
    """The SHA-256 of what a sweep's program is built from: the build's lists and the program's
    sources, and nothing else (an editor's file beside them, model.json, whose values a sweep gives
    its build every one of). A run whose manifest names another was made by another program, and
    is run again; a build whose stamp names another is built again from clean."""
    digest = hashlib.sha256()
    files = ["CMakeLists.txt"]
    for folder, kept in (("cmake", (".cmake",)), ("src", (".cpp", ".h", "CMakeLists.txt"))):
        files += sorted(os.path.join(folder, name) for name in os.listdir(os.path.join(CHECKOUT, folder))
                        if name.endswith(kept) and not name.startswith("."))
    for name in files:
        path = os.path.join(CHECKOUT, name)
        if os.path.isfile(path):
            with open(path, "rb") as source:
                digest.update(name.encode() + b"\0" + source.read() + b"\0")
    return digest.hexdigest()


def read_text(path):
    """A small file of the build's own as text, or None where there is none."""
    try:
        with open_regular(path) as source:
            return source.read(1 << 16).decode("utf-8", "replace")
    except OSError:
        return None


def commit_text():
    """The checkout's commit, and whether the program's sources differ from it; None outside git."""
    try:
        head = subprocess.run(["git", "-C", CHECKOUT, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=30)
        if head.returncode != 0:
            return None
        changed = subprocess.run(["git", "-C", CHECKOUT, "status", "--porcelain", "--", "src", "cmake", "CMakeLists.txt",
                                  MODEL_FILE],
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


def default_build_folder():
    """Under the checkout's build folder, one for each compiler named through CXX, as test.sh does."""
    compiler = os.environ.get("CXX")
    return os.path.join(CHECKOUT, "build", "sweep" + (f"-{os.path.basename(compiler)}" if compiler else ""))


def require_build_tools(err):
    """What building a model takes, checked as run.sh checks it (scripts/dependencies.sh): as root
    the missing Debian packages are installed; anyone else is told the command that installs them."""
    compiler = os.environ.get("CXX") or "g++"
    if all(shutil.which(tool) for tool in ("cmake", "make", compiler)):
        return
    checked = subprocess.run([shutil.which("bash") or "/bin/bash", "-c",
                              '. "$1" && require_packages cmake make $(compiler_package "$2")', SWEEP,
                              os.path.join(CHECKOUT, "scripts", "dependencies.sh"), compiler],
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
        stamp = json_object_or_none(os.path.join(self.folder, self.STAMP))
        try:
            return stamp is not None and stamp.get("program_sha256") == regular_file_sha256(self.program)
        except OSError:
            return False

    def sources(self):
        """The digest of the sources the program here was built from, where its build recorded it."""
        stamp = json_object_or_none(os.path.join(self.folder, self.STAMP))
        return stamp.get("sources_sha256") if stamp is not None else None

    def problem(self, sources):
        """Why this build's program is not the one to run a run planned with these sources with, in
        words; None where it is: built to its end, unchanged since, from those sources."""
        rebuild = ("build it with sweep.py --build-only and the sweep's options (or print the commands again"
                   " without --no-build)")
        if not os.path.exists(self.program):
            return f"its program {shown(self.program)} is not built: {rebuild}"
        if not self.ended_well():
            return f"its program {shown(self.program)} is not the one its build made (a build stopped?): {rebuild}"
        if self.sources() != sources:
            return (f"its program {shown(self.program)} was built from other sources than the run was planned"
                    " with: build it again, and print the commands again")
        return None

    def make(self, jobs, show):
        """Configures the folder for the model and builds its program where it is not up to date;
        raises SweepError with CMake's own words when the model is refused, or the log's place when
        the build fails."""
        try:
            real_folders(self.root, self.folder, make=True)
        except UnsafeFolder as problem:
            raise SweepError(f"the build folder {shown(self.folder)} cannot be used: {problem}") from None
        except OSError as error:
            raise SweepError(f"cannot make the build folder {shown(self.folder)}: {error.strerror}; name another"
                             " with --build-folder") from None
        lock = Lock(self.folder, wait=True)
        try:
            self.refuse_links()
            sources = sources_digest()
            options = {"CMAKE_BUILD_TYPE": "Release", "COOPERATION_BUILD_TESTS": "OFF",
                       "COOPERATION_BUILD_BENCHMARKS": "OFF"}
            options.update({constant.cmake: str(getattr(self.model, constant.name)) for constant in CONSTANTS})
            script = os.path.join(self.folder, "sweep-options.cmake")
            settings = "".join(f'set({name} "{value}" CACHE STRING "set by sweep.py" FORCE)\n'
                               for name, value in options.items())
            built = self.ended_well() and self.sources() == sources
            if built and read_text(script) == settings:
                return  # this model's program, built from these sources: a build would change nothing
            # A program built from other sources is built again from clean, whatever the files' times
            # say (a source copied with its older time would not be rebuilt).
            clean = os.path.exists(os.path.join(self.folder, "CMakeCache.txt")) and not built
            stamp = os.path.join(self.folder, self.STAMP)
            if os.path.lexists(stamp):
                os.unlink(stamp)
            if read_text(script) != settings:
                write_whole(script, settings)
            log_path = os.path.join(self.folder, "sweep-build.log")
            descriptor = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o666)
            with open(descriptor, "w", encoding="utf-8") as log:
                # The seed options the build refuses are cleared, since a folder may hold them in its
                # cache, and the run's seed goes to the program. CMake and make hold the folder's lock
                # too: a sweep killed while they build leaves them building, and the next waits for them.
                configured = subprocess.run(["cmake", "-U", "COOPERATION_SEED", "-U", "COOPERATION_SEEDS",
                                             "-C", script, "-S", CHECKOUT, "-B", self.folder],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                            errors="replace", stdin=subprocess.DEVNULL, pass_fds=(lock.descriptor,))
                log.write(configured.stdout)
                if configured.returncode != 0:
                    refusal = cmake_refusal(configured.stdout)
                    # A build folder copied or moved from where CMake made it is of no use here.
                    advice = (f"; remove the build folder {shown(self.folder)}, and the sweep builds it again"
                              if "CMakeCache.txt" in refusal else "")
                    raise SweepError(f"the model {self.model.label()} is not built: {refusal}{advice}"
                                     f" (the whole output is in {shown(log_path)})")
                status = self.compile(jobs, log, show, clean, lock)
            if status != 0:
                raise SweepError(f"the build of {self.model.label()} failed: its output is in {shown(log_path)}")
            if sources_digest() != sources:
                raise SweepError(f"the program's sources changed while {self.model.label()} was built, so its program"
                                 " is of neither: build it again")
            write_json(stamp, {"program_sha256": regular_file_sha256(self.program), "sources_sha256": sources})
        except OSError as error:
            raise SweepError(f"cannot build in {shown(self.folder)}: {error.strerror or error}") from None
        finally:
            lock.release()

    def refuse_links(self):
        """A link anywhere in the build folder (its src, its log) would have the build write where
        it points: SweepError naming the first."""
        for top, folders, files in os.walk(self.folder):
            for name in sorted(folders + files):
                if os.path.islink(os.path.join(top, name)):
                    raise SweepError(f"the build folder {shown(self.folder)} holds a symbolic link,"
                                     f" {shown(os.path.relpath(os.path.join(top, name), self.folder))}, which a sweep"
                                     " never follows: remove the folder, and the sweep builds it again")

    def compile(self, jobs, log, show, clean, lock):
        command = ["cmake", "--build", self.folder, "--target", "cooperation", "--parallel", str(jobs)]
        build = subprocess.Popen(command + (["--clean-first"] if clean else []), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace", stdin=subprocess.DEVNULL,
                                 pass_fds=(lock.descriptor,))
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
            own = line.split(":", 1)[1].strip() if line.startswith("CMake Error:") else ""
            words, paragraphs, blank = ([own] if own else []), 0, True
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
