"""A sweep run here: its runs, jobs at a time, with a progress line, then its report and the
folder aggregated."""

import concurrent.futures
import functools
import os
import time

from .aggregation import aggregate
from .program import CHART_FILE
from .progress import Progress, duration
from .runner import Runner
from .run_figures import figures_in
from .sweep_charts import draw_in
from .sweep_plan import Sweep, make_folder
from .text import plural, shown
from .workers import WorkerPool


def sweep_here(arguments, out, err):
    """Builds the sweep's models, runs each run not done yet (and draws each missing chart), then
    aggregates the folder; returns the exit status."""
    progress = Progress(err)
    sweep = Sweep.from_arguments(arguments, progress)
    make_folder(arguments.build_folder, "the build folder")
    make_folder(arguments.out, "the sweep's folder")
    sweep.check_locks()
    waiting, uncharted, builds = sweep.to_do(True, err)
    runs = [(model, seed) for model, seeds in waiting.items() for seed in seeds]
    to_do = len(runs)
    started = time.monotonic()
    try:
        tally = run_all(sweep, sweep.runners_jobs(builds, runs + uncharted), to_do + len(uncharted),
                        {sweep.folder(model, seed) for model, seed in uncharted})
    except KeyboardInterrupt:
        progress.say("stopped: the runs finished so far are kept, and the same command goes on from there")
        return 130
    elapsed = time.monotonic() - started
    counts, failures, unchartered = tally.counts, tally.failures, tally.uncharted
    total = sweep.total
    report = [f"{plural(total, 'run')} in {shown(arguments.out)}: {total - to_do} done before,"
              f" {counts['finished']} run now in {duration(elapsed)}"
              + (f", {counts['done']} run meanwhile by another sweep" if counts["done"] else "")
              + (f", {counts['failed']} failed (above)" if counts["failed"] else "")
              + (f", {counts['not run']} not run (above)" if counts["not run"] else "")
              + (f"; {plural(len(unchartered), 'chart')} not drawn (above)" if unchartered else "")]
    report += charts_to_open(sweep, arguments.out)
    status = aggregate(arguments.out, arguments.jobs, out, progress, report, failures)
    return 1 if failures or unchartered else status


def charts_to_open(sweep, out):
    """Where a sweep has one seed a model, the charts of its runs, named first (as the sweep was
    given its folder), since those are what to open; the ensemble's own figures say little of
    one run."""
    if not sweep.charts or len(sweep.seeds) != 1:
        return []
    charts = [os.path.join(out, model.key, f"seed{sweep.seeds[0]}", CHART_FILE) for model in sweep.models]
    charts = [chart for chart in charts if os.path.isfile(chart)]
    if len(charts) == 1:
        return [f"The run's chart: {shown(charts[0])}"]
    return ["The runs' charts, one of each model:"] + [f"  {shown(chart)}" for chart in charts] if charts else []


class Tally:
    """What the runs of a sweep came to: a count of each outcome (but for the runs only drawn
    again, charted), the reasons of those that failed, and the outcomes whose chart is missing."""

    def __init__(self, charted):
        self.charted = charted
        self.counts = {status: 0 for status in ("finished", "done", "failed", "not run", "interrupted")}
        self.failures, self.uncharted, self.seen = {}, [], 0

    def add(self, outcome):
        self.seen += 1
        if outcome.folder not in self.charted:
            self.counts[outcome.status] += 1
        if outcome.status in ("failed", "not run"):
            self.failures[outcome.folder] = outcome.text
        if outcome.chart:
            self.uncharted.append(outcome)


def run_all(sweep, jobs, total, charted):
    """Runs the jobs, the sweep's jobs at a time, and takes their figures and draws their charts
    in worker processes; returns their Tally, or raises KeyboardInterrupt once the running
    programs are stopped."""
    workers = WorkerPool(min(sweep.jobs, total))
    try:
        return run_with(sweep, jobs, total, Tally(charted), workers)
    finally:
        workers.end()


def run_with(sweep, jobs, total, tally, workers):
    runner = Runner(sweep.out, sweep.build_root, functools.partial(draw_in, workers),
                    functools.partial(figures_in, workers))
    started, progress = time.monotonic(), sweep.progress
    waiting = iter(jobs)
    with concurrent.futures.ThreadPoolExecutor(max_workers=sweep.jobs) as pool:
        running = set()
        try:
            while True:
                # A few runs ahead of the threads, never all of them: waiting on a few is quick.
                while len(running) < 2 * sweep.jobs:
                    job = next(waiting, None)
                    if job is None:
                        break
                    running.add(pool.submit(runner.run, *job))
                if not running:
                    break
                done, running = concurrent.futures.wait(running, timeout=0.5,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    outcome = future.result()
                    tally.add(outcome)
                    if outcome.status in ("failed", "not run"):
                        progress.say(f"{shown_from_here(outcome.folder)}: {outcome.status}: {outcome.text}")
                    if outcome.chart:
                        progress.say(f"{shown_from_here(outcome.folder)}: its chart {CHART_FILE} was not drawn:"
                                     f" {outcome.chart}")
                if done:
                    show_progress(progress, tally.seen, total, len(tally.failures), started)
        except BaseException:
            runner.stop()
            workers.stop()
            for future in running:
                future.cancel()
            raise
    progress.clear()
    return tally


def show_progress(progress, done, total, failed, started):
    elapsed = time.monotonic() - started
    text = f"sweep: {done} of {plural(total, 'run')}"
    if failed:
        text += f", {failed} failed"
    text += f", {duration(elapsed)}"
    if 0 < done < total:
        text += f", about {duration(elapsed / done * (total - done))} to go"
    progress.show(text)


def shown_from_here(folder):
    return shown(os.path.relpath(folder))
