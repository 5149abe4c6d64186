"""Each run's chart, drawn by the sweep with the run's model in hand: in this process for the runs
a printed command names, in worker processes for the threads of a sweep here. The program runs
with --no-chart, so no run folder needs the visualiser and no viewer is ever opened."""

import os
import threading

from .chart_command import chart_parts
from .chart_model import ChartModel
from .errors import InputError
from .files import is_regular, write_whole
from .program import CHART_FILE, SCORE_FILE
from .runchart import render_svg
from .scorefile import read_score_file
from .text import shown
from .workers import Worker, WorkerDied


PATIENCE = 600  # seconds a chart may take (one takes a tenth of a second)
IN_THE_WAY = (f"{CHART_FILE} is a symbolic link or no file, which the chart never replaces: remove it, and the"
              " next sweep draws the chart")


def draw(task):
    """Draws the chart of the run in a folder, beside its Score.csv, with its manifest's model:
    task is (folder, manifest). None where it is drawn, else why not, in words."""
    folder, manifest = task
    chart = os.path.join(folder, CHART_FILE)
    if os.path.lexists(chart) and not is_regular(chart):
        return IN_THE_WAY
    try:
        score = read_score_file(os.path.join(folder, SCORE_FILE), SCORE_FILE)
        parts = chart_parts(score, ChartModel(manifest.model, manifest.seed, "manifest"))
        write_whole(chart, render_svg(score, *parts, SCORE_FILE))
    except InputError as error:
        return shown(str(error))[:300]
    except OSError as error:
        return shown(f"cannot write the chart {CHART_FILE}: {error.strerror or error}")[:300]
    return None


def draw_here(folder, manifest):
    return draw((folder, manifest))


class ChartWorkers:
    """Worker processes that draw the charts of a sweep's runs for its threads, one chart at a time
    each, so that drawing never holds up the runs; started before the threads, to fork from a
    process of one thread."""

    def __init__(self, count):
        self.guard = threading.Lock()
        self.idle, self.busy = [], set()
        try:
            for _ in range(count):
                self.idle.append(Worker(draw))
        except OSError:
            pass  # fewer: the rest are started when wanted, or the chart is drawn in the thread

    def draw(self, folder, manifest):
        with self.guard:
            worker = self.idle.pop() if self.idle else None
        if worker is None:
            try:
                worker = Worker(draw)
            except OSError:
                return draw((folder, manifest))
        with self.guard:
            self.busy.add(worker)
        try:
            if not worker.give((folder, manifest), PATIENCE):
                raise WorkerDied
            problem = worker.outcome(PATIENCE)
        except WorkerDied:
            problem = "the process drawing it ended before it was drawn: run the sweep again, which draws it"
        except TimeoutError:
            problem = f"it was not drawn within {PATIENCE} s: run the sweep again, which draws it"
        else:
            with self.guard:
                self.busy.discard(worker)
                self.idle.append(worker)
            return problem
        with self.guard:
            self.busy.discard(worker)
        worker.end()
        return problem

    def stop(self):
        """Ends the busy workers' processes, so that the threads waiting on them go on."""
        with self.guard:
            for worker in self.busy:
                worker.process.kill()

    def end(self):
        with self.guard:
            workers, self.idle = self.idle + list(self.busy), []
            self.busy = set()
        for worker in workers:
            worker.end()
