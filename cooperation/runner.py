"""Running the runs: each in its own folder, claimed, its outcome recorded in its manifest."""

import os
import resource
import signal
import subprocess
import tempfile
import threading
from collections import namedtuple

from .build import Build, c_library, commit_text
from .files import is_regular, open_regular
from .folders import Lock, UnsafeFolder, real_folders
from .manifest import MANIFEST, MESSAGES, finished_as_planned, manifest_or_none
from .program import CHART_FILE, COMPLETION, NO_CHART_OPTION, SCORE_FILE as SCORE, SEED_OPTION
from .run_figures import FIGURES, figures_check_out, figures_here
from .stored_score import SCORE_NAMES
from .sweep_charts import draw_here
from .workers import STOPPING_SIGNALS
from .text import shown


# status: finished, done (by another sweep meanwhile), failed or interrupted; chart: why the
# run's chart is missing, or None.
Outcome = namedtuple("Outcome", "folder status text chart")


class Runner:
    """Runs the runs of a sweep, each in its own folder under top, and keeps track of the programs
    running so that a stopped sweep stops them too. A run is claimed by its folder's lock: a run
    another sweep holds is waited for, and not run again once it has finished. The program runs
    with --no-chart; where the run's plan asks for its chart, draw_chart(folder, manifest) draws it
    and says why it could not (sweep_charts.draw_here, or draw_in a pool). take_figures(folder,
    model, compress) keeps a finished run's figures beside it, and its Score.csv compressed where
    its plan asks (run_figures.figures_here, or figures_in a pool)."""

    def __init__(self, top, build_root, draw_chart=draw_here, take_figures=figures_here):
        self.top, self.build_root = top, build_root
        self.draw_chart, self.take_figures = draw_chart, take_figures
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
            self.figures_again(folder, found)
            return Outcome(folder, "done", "", self.chart(folder, found.changed(chart=plan.chart)))
        build = Build(self.build_root, plan.model)
        try:
            # Shared, so that runs start side by side, while no build replaces the program meanwhile.
            using = Lock(build.folder, wait=True, stopping=self.stopping, shared=True)
        except OSError:
            using = None  # no build folder: the check below says so
        try:
            if using is not None and not using.held:
                return Outcome(folder, "interrupted", "", None)
            # Checked now that the run is claimed: a program built again while the run waited for
            # its folder is another program.
            unbuilt = build.problem(plan.sources_sha256)
            if unbuilt is not None:
                return Outcome(folder, "not run", unbuilt, None)
            started = self._start(folder, lock, plan)
        finally:
            if using is not None:
                using.release()
        if isinstance(started, Outcome):
            return started
        program, plan, console, messages_file, held = started
        output = self._wait(program, held, console)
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
            # Taken once, here, so that no aggregation parses every record again.
            checksum, figures_sha256 = self.take_figures(folder, plan.model, plan.compress is True)
            plan = plan.changed(score_sha256=checksum, figures_sha256=figures_sha256)
        except OSError as error:
            return self._failed(folder, plan, status, f"{shown(error.filename or SCORE)} cannot be"
                                                      f" {'written' if error.filename else 'read'}: {error.strerror}")
        plan = plan.changed(status="finished", exit_status=0)
        plan.write(manifest_file)
        return Outcome(folder, "finished", "", self.chart(folder, plan))

    def _start(self, folder, lock, plan):
        """Readies the folder and starts the run's program; returns the program, the plan as it now
        stands, the program's console and where its messages go, or the Outcome where it did not
        start."""
        manifest_file = os.path.join(folder, MANIFEST)
        for name in (*SCORE_NAMES, FIGURES, CHART_FILE, MESSAGES):
            if os.path.lexists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        plan = plan.changed(status="running", c_library=c_library(), exit_status=None, signal=None,
                            score_sha256=None, figures_sha256=None, simulation_ms=None, problem=None)
        # Before the run, so that a run stopped midway reads as stopped, not as never run.
        plan.write(manifest_file)
        if self.stopping.is_set():
            return Outcome(folder, "interrupted", "", None)
        messages_file = os.path.join(folder, MESSAGES)
        descriptor = os.open(messages_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        # The console goes to memory, not through a pipe into this process: only its last line, the
        # completion message, is read. Under a file-size limit it goes through a pipe all the same.
        console = console_file()
        stdout = console if console is not None else subprocess.PIPE
        # In the main thread, where a stop is raised, the stopping signals wait while the program
        # starts, until it is known to be stopped with the run: a stop that came between its start
        # and its record would leave it running. The program itself takes them as they were, since
        # it inherits the mask; another thread's runs need no wait, as the guard below covers them.
        in_main = threading.current_thread() is threading.main_thread()
        held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS) if in_main else None
        try:
            with open(descriptor, "wb") as messages:
                # Standard input at its end, so that the pause passes; the folder's lock goes to the
                # program, so that no other sweep takes the folder before the program has ended. In
                # a process group of its own, so that stopping it stops whatever it started too.
                command = [plan.program, SEED_OPTION, str(plan.seed), NO_CHART_OPTION]
                program = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout,
                                           stderr=messages, pass_fds=(lock.descriptor,), start_new_session=True,
                                           preexec_fn=None if held is None else lambda: unblock(held))
            with self.guard:
                self.running.add(program)
                if self.stopping.is_set():  # the stop came while it was starting
                    stop_group(program)
        except BaseException as error:
            unblock(held)
            if console is not None:
                console.close()
            if not isinstance(error, OSError):
                raise
            return self._failed(folder, plan, None, f"cannot start {shown(plan.program)}: {error.strerror}")
        # A stop that came meanwhile is taken in _wait, where the program is in hand.
        return program, plan, console, messages_file, held

    def _wait(self, program, held, console):
        """Waits for the program to end; returns the end of its console."""
        try:
            unblock(held)
            if console is None:
                return program.communicate()[0][-256:]
            program.wait()
            console.seek(max(0, os.fstat(console.fileno()).st_size - 256))
            return console.read()
        except BaseException:
            # Stopped here (a printed command's run, ended by a signal): its program with it.
            stop_group(program)
            program.wait()
            raise
        finally:
            with self.guard:
                self.running.discard(program)
            for stream in (console, program.stdout):
                if stream is not None:
                    stream.close()

    def figures_again(self, folder, manifest):
        """A finished run's figures taken again where those it kept no longer check out (deleted,
        say), its manifest naming the new ones; the run itself is not run again."""
        if figures_check_out(folder, manifest):
            return
        checksum, figures_sha256 = self.take_figures(folder, manifest.model, False)
        if checksum == manifest.score_sha256:
            manifest.changed(figures_sha256=figures_sha256).write(os.path.join(folder, MANIFEST))

    def chart(self, folder, manifest):
        """None where the run's chart is there, or its plan wants none, or the sweep is stopping;
        else the chart drawn, and why it could not be where it is still missing."""
        if manifest.chart is False or self.stopping.is_set() or is_regular(os.path.join(folder, CHART_FILE)):
            return None
        return self.draw_chart(folder, manifest)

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


def console_file():
    """A file in memory for a program's console, or a temporary file where there is none; None
    under a file-size limit, which a file would meet and a pipe does not."""
    if resource.getrlimit(resource.RLIMIT_FSIZE)[0] != resource.RLIM_INFINITY:
        return None
    try:
        return open(os.memfd_create("console", os.MFD_CLOEXEC), "w+b")
    except (AttributeError, OSError):
        return tempfile.TemporaryFile()


def unblock(held):
    """Takes the signal mask back to held, what it was before the program started (None: it was
    left as it was)."""
    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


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
