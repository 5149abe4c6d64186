"""Running the runs: each in its own folder, claimed, its outcome recorded in its manifest."""

import os
import signal
import subprocess
import sys
import threading
from collections import namedtuple

from . import CHECKOUT
from .build import Build, c_library, commit_text
from .files import is_regular, open_regular, regular_file_sha256
from .folders import Lock, UnsafeFolder, real_folders
from .manifest import MANIFEST, MESSAGES, finished_as_planned, manifest_or_none
from .program import CHART_FILE, COMPLETION, NO_CHART_OPTION, SCORE_FILE as SCORE, SEED_OPTION, VISUALISER
from .text import shown


# status: finished, done (by another sweep meanwhile), failed or interrupted; chart: why the
# run's chart is missing, or None.
Outcome = namedtuple("Outcome", "folder status text chart")


def visualiser_link(folder, charts):
    """Puts the visualiser in the run folder, where the program runs it, or takes out the one an
    earlier sweep put there. The link is relative, so that it holds wherever a machine mounts the
    folder, as long as the checkout stays where it is beside it."""
    link = os.path.join(folder, VISUALISER)
    visualiser = os.path.join(CHECKOUT, VISUALISER)
    # From where the folder really is: a link above it (a --out through a link) moves the start.
    target = os.path.relpath(visualiser, os.path.realpath(folder))
    found = os.readlink(link) if os.path.islink(link) else None
    ours = found in (target, visualiser)  # an earlier sweep's link was absolute
    if charts and found != target:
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
            return Outcome(folder, "failed", f"cannot use {shown(name)}: {error.strerror or error}", None)
        finally:
            lock.release()

    def plan_in(self, manifest):
        """A printed command's plan: its folder's manifest. The program it runs is the one its
        model's build folder holds, never a path the manifest names."""
        if manifest.sources_sha256 is None:
            return None
        build = Build(self.build_root, manifest.model)
        # A run planned before its build (--no-build) learns its provenance when it runs.
        return manifest.changed(program=build.program, commit=manifest.commit or commit_text(),
                                compiler=manifest.compiler or build.compiler())

    def _run_locked(self, folder, lock, plan):
        manifest_file = os.path.join(folder, MANIFEST)
        found = manifest_or_none(folder)
        if plan is None:
            plan = self.plan_in(found) if found is not None else None
            if plan is None:
                return Outcome(folder, "failed", f"no plan of a run in {shown(manifest_file)}", None)
        if finished_as_planned(folder, found, plan):
            return Outcome(folder, "done", "", self.chart_problem(folder))
        for name in (SCORE, CHART_FILE, MESSAGES):
            if os.path.lexists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        visualiser_link(folder, self.charts)
        plan = plan.changed(status="running", c_library=c_library(), exit_status=None, signal=None,
                            score_sha256=None, simulation_ms=None, problem=None)
        # Before the run, so that the chart the program draws reads the run's model from it.
        plan.write(manifest_file)
        if self.stopping.is_set():
            return Outcome(folder, "interrupted", "", None)
        messages_file = os.path.join(folder, MESSAGES)
        descriptor = os.open(messages_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        with open(descriptor, "wb") as messages:
            try:
                # Standard input at its end, so that the pause passes; the folder's lock goes to the
                # program, so that no other sweep takes the folder before the program has ended.
                # In a process group of its own, so that stopping it stops the visualiser it runs too.
                command = [plan.program, SEED_OPTION, str(plan.seed)] + ([] if self.charts else [NO_CHART_OPTION])
                program = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=messages, pass_fds=(lock.descriptor,),
                                           start_new_session=True)
            except OSError as error:
                return self._failed(folder, plan, None, f"cannot start {shown(plan.program)}: {error.strerror}")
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
        took = COMPLETION.search(output)
        plan = plan.changed(simulation_ms=int(took.group(1)) if took else None)
        problem = first_line(messages_file)
        if os.path.getsize(messages_file) == 0:
            os.unlink(messages_file)
        if status != 0:
            return self._failed(folder, plan, status, problem)
        try:
            plan = plan.changed(score_sha256=regular_file_sha256(os.path.join(folder, SCORE)))
        except OSError as error:
            return self._failed(folder, plan, status, f"{SCORE} cannot be read: {error.strerror}")
        plan = plan.changed(status="finished", exit_status=0)
        plan.write(manifest_file)
        return Outcome(folder, "finished", "", self.chart_problem(folder, problem))

    def chart_problem(self, folder, said=None):
        """None where the run's chart is there or none is wanted. Where it is missing (a full disk, a
        file-size limit), the chart is drawn once more; where it is still missing, why."""
        chart = os.path.join(folder, CHART_FILE)
        if not self.charts or is_regular(chart):
            return None
        if os.path.lexists(chart):
            # The visualiser would not replace it, and draw under another name.
            return (f"{CHART_FILE} is a symbolic link or no file, which the chart never replaces: remove it, and the"
                    " next sweep draws the chart")
        try:
            drawn = subprocess.run([sys.executable, os.path.join(CHECKOUT, VISUALISER), "--no-open", SCORE],
                                   cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=600)
            reason = drawn.stderr.decode("utf-8", "replace").strip().splitlines()
        except (OSError, subprocess.SubprocessError) as error:
            reason = [f"the visualiser could not be run: {error}"]
        if is_regular(chart):
            return None
        return shown((reason[0] if reason else said or "the visualiser drew none")[:300])

    def _failed(self, folder, plan, status, problem):
        if status is not None and status < 0:
            plan = plan.changed(signal=signal.Signals(-status).name)
            what = f"ended by {plan.signal}"
        else:
            plan = plan.changed(exit_status=status)
            what = f"exit status {status}" if status is not None else "not started"
        plan.changed(status="failed", problem=problem).write(os.path.join(folder, MANIFEST))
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
        with open_regular(path) as source:
            line = source.readline(limit).rstrip(b"\n")
    except OSError:
        return None
    return shown(line.decode("utf-8", "replace")) or None
