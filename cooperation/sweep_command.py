"""The sweep's command line: models built, seeds run, and the folder aggregated."""

import argparse
import concurrent.futures
import os
import shlex
import signal
import sys
import time

from . import CHECKOUT
from .build import Build, commit_text, default_build_folder, require_build_tools, sources_digest
from .console import positive_whole
from .errors import ScoreFileError, SweepError
from .constants import CONSTANTS, NAMES, ModelValues, largest_population, published_model
from .decimals import decimal_text, whole_text
from .ensemble import Ensemble, write_csv
from .ensemblechart import EnsembleChart
from .files import is_regular, write_whole
from .folders import Lock, UnsafeFolder, real_folders, safe_folder
from .manifest import MANIFEST, finished_as_planned, is_done, manifest_run, plan_of, read_json, write_json
from .runner import Runner, visualiser_link
from .seeds import MOST_RUNS, seed_list, too_many_runs
from .console import ArgumentParser, report, write_text
from .text import plural, shown


ENSEMBLE_CSV, ENSEMBLE_SVG, FIGURES = "ensemble.csv", "ensemble.svg", "ensemble-figures"
SCRIPT = os.path.join(CHECKOUT, "sweep.py")  # the entry script, which printed commands run
LISTED_PROBLEMS = 20  # left-out runs named one by one, before only their count is given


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
        """Writes each run's plan into its folder, for the printed commands; returns the jobs still to
        do. A run that another sweep is running now keeps the manifest it has; one that another
        sweep finished since it was found to do is left as it is, and not printed."""
        planned = []
        for folder, plan in jobs:
            try:
                real_folders(self.out, folder, make=True)
                lock = Lock(folder)
                if not lock.held:
                    planned.append((folder, plan))
                    continue
                try:
                    if finished_as_planned(folder, read_json(os.path.join(folder, MANIFEST)), plan):
                        continue
                    write_json(os.path.join(folder, MANIFEST), plan)
                    # Here already, so that a printed command's run draws its chart as well.
                    visualiser_link(folder, self.charts)
                    planned.append((folder, plan))
                finally:
                    lock.release()
            except UnsafeFolder as problem:
                raise SweepError(f"cannot plan the run in {shown(folder)}: {problem}") from None
            except OSError as error:
                raise SweepError(f"cannot write the run folder {shown(folder)}: {error.strerror}") from None
        return planned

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
        text = f"sweep: {done} of {plural(total, 'run')}"
        if failed:
            text += f", {failed} failed"
        text += f", {duration(elapsed)}"
        if 0 < done < total:
            text += f", about {duration(elapsed / done * (total - done))} to go"
        self.progress.show(text)

    def relative(self, folder):
        return shown(os.path.relpath(folder))


def make_folder(path, what):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise SweepError(f"cannot make {what} {shown(path)}: {error.strerror}") from None


def one_line(path, what):
    """A path that a printed command of one line can carry; SweepError otherwise."""
    if any(ord(character) < 32 or ord(character) == 127 for character in path):
        raise SweepError(f"--print-commands: {what} {shown(path)} holds a line break or another control character,"
                         " which a command of one line cannot carry: choose one without")
    return path


def sweep_main(arguments, out, err):
    published = published_model()
    values = {}
    for constant in CONSTANTS:
        given = getattr(arguments, constant.name)
        chosen = given if given else [getattr(published, constant.name)]
        values[constant.name] = list(dict.fromkeys(chosen))  # in the order given, each once
    models = [ModelValues(*combination) for combination in product([values[name] for name in NAMES])]
    seeds = arguments.seeds or []
    if len(models) * len(seeds) > MOST_RUNS:
        raise SweepError(too_many_runs(f"{plural(len(models), 'model')} of {plural(len(seeds), 'seed')} are"
                                       f" {len(models) * len(seeds)} runs"))
    progress = Progress(err)
    out_folder, build_root = os.path.abspath(arguments.out), os.path.abspath(arguments.build_folder)
    if arguments.print_commands:
        one_line(out_folder, "the sweep's folder")
        one_line(build_root, "the build folder")
        one_line(arguments.python, "the interpreter")
        if arguments.slurm_script is not None:
            # sbatch reads its options from the script's own lines, and drops a backslash there.
            if "\\" in one_line(os.path.abspath(arguments.slurm_script), "the Slurm script"):
                raise SweepError(f"--slurm-script: {shown(arguments.slurm_script)} holds a backslash, which a line"
                                 " of options to sbatch cannot carry: choose a path without")
    make_folder(arguments.build_folder, "the build folder")
    sweep = Sweep(models, seeds, out_folder, build_root, arguments.jobs, arguments.charts, progress)
    if arguments.build_only:
        require_build_tools(err)
        builds = sweep.build(models)
        lines = [f"built {model.label()}: {shown(build.program)}\n" for model, (build, _, _) in builds.items()]
        return 0 if write_text(out, "".join(lines)) else progress_failure(progress)
    make_folder(arguments.out, "the sweep's folder")
    waiting, uncharted = sweep.pending()
    total = len(models) * len(seeds)
    to_do = sum(len(s) for s in waiting.values())
    builds = {}
    if waiting and (arguments.build or not arguments.print_commands):
        require_build_tools(err)
        builds = sweep.build(list(waiting))
    jobs = [(sweep.folder(model, seed), sweep.plan(builds, model, seed)) for model, seeds in waiting.items()
            for seed in seeds]
    if arguments.print_commands:
        return print_commands(arguments, sweep.write_plans(jobs), build_root, total, out, progress)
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
    report = [f"{plural(total, 'run')} in {shown(arguments.out)}: {total - to_do} done before,"
              f" {counts['finished']} run now in {duration(elapsed)}"
              + (f", {counts['done']} run meanwhile by another sweep" if counts["done"] else "")
              + (f", {counts['failed']} failed (above)" if counts["failed"] else "")
              + (f"; {plural(len(unchartered), 'chart')} not drawn (above)" if unchartered else "")]
    status = aggregate_main(arguments.out, arguments.jobs, out, progress, report, failures)
    return 1 if failures or unchartered else status


def relative(path):
    """A path as printed commands give it: from the folder they are printed in."""
    return os.path.relpath(path)


def print_commands(arguments, jobs, build_root, total, out, progress):
    """One command per task of runs-per-task runs, every path relative to this folder, and the
    Slurm array job that runs them where asked for."""
    # The default build folder, in the checkout, is named from here as the checkout is.
    given = os.path.isabs(arguments.build_folder) and arguments.build_folder != default_build_folder()
    build = build_root if given else relative(build_root)
    command = [arguments.python, as_path(relative(SCRIPT)), "--build-folder", as_path(build), "--run"]
    folders = [folder if os.path.isabs(arguments.out) else relative(folder) for folder, _ in jobs]
    per_task = arguments.runs_per_task
    lines = [" ".join(shlex.quote(word) for word in command + [as_path(f) for f in folders[i:i + per_task]]) + "\n"
             for i in range(0, len(folders), per_task)]
    if arguments.slurm_script is not None and lines:
        write_slurm_script(arguments.slurm_script, lines, len(folders))
    if not write_text(out, "".join(lines)):
        return progress_failure(progress)
    tasks = f"{plural(len(lines), 'command')} printed, " + (
        "one a run" if per_task == 1 else f"{plural(per_task, 'run')} a command")
    aggregate = " ".join(shlex.quote(word) for word in command[:2] + ["--aggregate", as_path(arguments.out)])
    progress.say(f"{tasks} ({total - len(folders)} of {total} done already); once they have run, {aggregate}"
                 " draws the ensemble")
    if arguments.slurm_script is not None:
        script = shlex.quote(as_path(arguments.slurm_script))
        if not lines:
            progress.say(f"no run is left to do: {script} was not written")
        else:
            progress.say(f"wrote {script}: submit it from this folder with sbatch {script}")
        if len(lines) > SLURM_ARRAY_SIZE:
            progress.say(f"its array of {len(lines)} tasks is more than a Slurm of the default MaxArraySize takes"
                         f" ({SLURM_ARRAY_SIZE}): ask its administrator, or put more runs in a task (--runs-per-task)")
    return 0


SLURM_ARRAY_SIZE = 1000  # the most tasks an array may have where MaxArraySize is Slurm's default


def as_path(path):
    """A path that no command line takes for an option."""
    return path if not path.startswith("-") else os.path.join(".", path)


SLURM_SCRIPT = """#!/bin/bash
# A Slurm array job of {tasks}: each runs one of the commands below, {runs_per_task}.
# Submit it with sbatch from the folder sweep.py printed it in: the paths are relative to that one.
#SBATCH --job-name=cooperation-sweep
#SBATCH --array=1-{count}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={output}
set -euo pipefail
if [ ! -f {script} ]; then
    echo "no {script} in $PWD: submit this job from the folder sweep.py printed it in" >&2
    exit 2
fi
case "$SLURM_ARRAY_TASK_ID" in
{cases}*) echo "no task $SLURM_ARRAY_TASK_ID in this job of {tasks}" >&2; exit 2 ;;
esac
"""


def write_slurm_script(path, lines, runs):
    """The array job of these commands, one task a line, and its log folder beside it."""
    logs = os.path.join(os.path.dirname(os.path.abspath(path)), "slurm-logs")
    make_folder(logs, "the job's log folder")
    per_task = "one run each" if len(lines) == runs else "its runs one after the other"
    cases = "".join(f"{number}) exec {line.rstrip()} ;;\n" for number, line in enumerate(lines, 1))
    # Slurm reads % in a file name as a pattern of its own: %% is a %.
    output = shlex.quote(as_path(relative(logs)).replace("%", "%%") + "/%A_%a.out")
    script = SLURM_SCRIPT.format(count=len(lines), tasks=plural(len(lines), "task"), runs_per_task=per_task,
                                 output=output, script=shlex.quote(as_path(relative(SCRIPT))), cases=cases)
    try:
        write_whole(path, script)
        os.chmod(path, 0o755)
    except OSError as error:
        raise SweepError(f"cannot write {shown(path)}: {error.strerror}") from None


def product(lists):
    combinations = [[]]
    for values in lists:
        combinations = [combination + [value] for combination in combinations for value in values]
    return combinations


def run_printed_main(folders, build_root, err):
    """The runs a command that --print-commands printed names, one after the other; silent where
    each finishes, or had finished already. Status 1 where any did not."""
    status = 0
    for folder in folders:
        status = max(status, run_one(folder, build_root, err))
    return status


def run_one(folder, build_root, err):
    if not os.path.isdir(folder):
        return report(err, f"{shown(folder)} is not a run folder")
    folder = os.path.abspath(folder)
    unbuilt = program_problem(folder, build_root)
    if unbuilt:
        return report(err, f"{shown(folder)}: not run: {unbuilt}")
    runner = Runner(os.path.dirname(folder), build_root, charts=os.path.islink(os.path.join(folder, "Visualize.py")))
    outcome = runner.run(folder)
    if outcome.status not in ("finished", "done"):
        return report(err, f"{shown(folder)}: {outcome.status}" + (f": {outcome.text}" if outcome.text else ""))
    if outcome.chart:
        return report(err, f"{shown(folder)}: its chart Score.svg was not drawn: {outcome.chart}")
    return 0


def program_problem(folder, build_root):
    """Why the program a planned run names is not the one to run it with, in words; None where it
    is: built to its end, unchanged since, from the sources the run was planned with. A run
    finished already needs none."""
    manifest = read_json(os.path.join(folder, MANIFEST))
    try:
        model, _ = manifest_run(manifest)
    except (TypeError, ValueError):
        return None  # the run itself says what is wrong with its manifest
    if manifest.get("status") == "finished":
        return None
    build = Build(build_root, model)
    rebuild = ("build it with sweep.py --build-only and the sweep's options (or print the commands again without"
               " --no-build)")
    if not os.path.exists(build.program):
        return f"its program {shown(build.program)} is not built: {rebuild}"
    if not build.ended_well():
        return f"its program {shown(build.program)} is not the one its build made (a build stopped?): {rebuild}"
    if build.sources() != manifest.get("sources_sha256"):
        return (f"its program {shown(build.program)} was built from other sources than the run was planned"
                " with: build it again, and print the commands again")
    return None


def progress_failure(progress):
    progress.say("standard output cannot be written")
    return 1


def aggregate_main(out_folder, jobs, out, progress, report_lines=(), failures=None):
    """Aggregates the folder into ensemble.csv, ensemble.svg and its figures one by one in
    ensemble-figures, and prints the summary; returns
    the exit status: 1 when a run folder was left out, or nothing could be written. failures:
    the reasons of the runs that failed in the sweep that aggregates, by folder."""
    # Read before the examining processes start, which each hold a manifest to it.
    largest_population()
    if not os.path.isdir(out_folder):
        progress.say(f"{shown(out_folder)} is not a folder of runs")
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
        progress.say(f"no finished run in {shown(out_folder)} to aggregate{counts}")
        if report_lines and not write_text(out, "\n".join(report_lines) + "\n"):
            return progress_failure(progress)
        return 1
    csv_path, svg_path = os.path.join(out_folder, ENSEMBLE_CSV), os.path.join(out_folder, ENSEMBLE_SVG)
    lines = list(report_lines) + ["  " * level + text for level, text in ensemble.summary_lines()]
    status = 1 if ensemble.problems else 0
    try:
        path = csv_path
        write_csv(path, ensemble.rows())
        path = svg_path
        chart = EnsembleChart(ensemble)
        write_whole(path, chart.svg())
        path = os.path.join(out_folder, FIGURES)
        write_figures(out_folder, path, chart.figure_files())
        lines.append(f"Wrote {shown(csv_path)} and {shown(svg_path)}, and each of its figures in {shown(path)}")
    except UnsafeFolder as error:
        progress.say(f"cannot write the figures: {error}")
        status = 1
    except OSError as error:
        # The summary is still printed: its figures do not need the files.
        progress.say(f"cannot write {shown(path)}: {error.strerror or error}; move away what is in its way, or free"
                     " room, and aggregate again with --aggregate")
        status = 1
    if not write_text(out, "\n".join(lines) + "\n"):
        return progress_failure(progress)
    return status


def write_figures(out_folder, folder, figures):
    """Each figure of the ensemble as a file of its own, in a folder of the sweep's that holds
    nothing else: a figure of an earlier aggregation that this one did not draw goes."""
    real_folders(out_folder, folder, make=True)
    written = set()
    for name, document in figures:
        write_whole(os.path.join(folder, name), document)
        written.add(name)
    for name in os.listdir(folder):
        if name.endswith(".svg") and name not in written and is_regular(os.path.join(folder, name)):
            os.unlink(os.path.join(folder, name))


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


MOST_JOBS = 1024  # far more runs at a time than any machine takes


def jobs_option(text):
    jobs = positive_whole(text, "jobs")
    if jobs > MOST_JOBS:
        raise argparse.ArgumentTypeError(f"expected at most {MOST_JOBS} jobs, found {text!r}")
    return jobs


def runs_option(text):
    runs = positive_whole(text, "runs")
    if runs > MOST_RUNS:
        raise argparse.ArgumentTypeError(f"expected at most {MOST_RUNS} runs, found {text!r}")
    return runs


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def parse_arguments(argv, out, err):
    parser = ArgumentParser(
        out, err, prog="sweep.py",
        description="Runs the simulation's model for many seeds and for each combination of the constants"
                    " given, each run in a folder of its own with its manifest, and aggregates the folder into"
                    " ensemble.csv and ensemble.svg (each of its figures also in ensemble-figures): the runs side"
                    " by side with the model's distributions. A run"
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
    cluster = parser.add_argument_group("on a cluster", "Printed commands name every path relative to the"
                                        " folder they are printed in, and run from there on any machine that sees"
                                        " it, wherever it is mounted.")
    cluster.add_argument("--build-only", action="store_true",
                         help="only build the programs of the sweep's models, for a build of its own (a job on a"
                              " node, say, rather than on a login node)")
    cluster.add_argument("--print-commands", action="store_true",
                         help="build the programs and plan the runs, then print one shell command per task of runs"
                              " not done (for a cluster's scheduler) instead of running them; --aggregate then reads"
                              " the folder")
    cluster.add_argument("--no-build", dest="build", action="store_false",
                         help="with --print-commands: plan the runs without building, for programs that --build-only"
                              " builds before the runs run; each command checks that its program is there")
    cluster.add_argument("--runs-per-task", type=runs_option, default=1, metavar="K",
                         help="with --print-commands: K runs in each command, one after the other, so that a"
                              " scheduler that starts its tasks slowly starts fewer (default: 1)")
    cluster.add_argument("--python", default="python3", metavar="PYTHON",
                         help="with --print-commands: the interpreter the commands name (default: python3, the one"
                              " each machine's PATH finds)")
    cluster.add_argument("--slurm-script", metavar="FILE",
                         help="with --print-commands: also write FILE, a Slurm array job of one task per command"
                              " (sbatch FILE, from this folder), its log folder made beside it")
    modes = parser.add_mutually_exclusive_group()
    modes.add_argument("--aggregate", metavar="FOLDER",
                       help="only aggregate a folder of runs (one a sweep or a cluster's nodes filled)")
    modes.add_argument("--run", metavar="RUN_FOLDER", nargs="+",
                       help="run the runs a printed command names, one after the other, each with the program of"
                            " its model that --build-folder holds; a run that has finished is left as it is")
    arguments = parser.parse_args(argv)
    printing = {"--no-build": not arguments.build, "--runs-per-task": arguments.runs_per_task != 1,
                "--python": arguments.python != "python3", "--slurm-script": arguments.slurm_script is not None}
    given = [option for option, used in printing.items() if used]
    if given and not arguments.print_commands:
        parser.error(f"{' '.join(given)} belongs to --print-commands")
    if arguments.build_only and arguments.print_commands:
        parser.error("--build-only and --print-commands are two steps: build first, then print the commands")
    sweeping = [c.option for c in CONSTANTS if getattr(arguments, c.name)]
    if arguments.seeds:
        sweeping.append("--seeds")
    if arguments.aggregate is not None or arguments.run is not None:
        given = (sweeping + ["--print-commands"] * arguments.print_commands + ["--no-charts"] * (not arguments.charts)
                 + ["--build-only"] * arguments.build_only)
        if given:
            parser.error(f"--aggregate and --run take no model: {' '.join(given)} belongs to a sweep")
    elif not arguments.seeds and not arguments.build_only:
        parser.error("give --seeds (such as --seeds 1-200): each seed is one run of each model")
    else:
        # Here, so that seeds that are no seeds are a usage error like any other (status 2).
        try:
            arguments.seeds = seed_list(arguments.seeds) if arguments.seeds else []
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
        if arguments.run is not None:
            return run_printed_main(arguments.run, os.path.abspath(arguments.build_folder), err)
        if arguments.aggregate is not None:
            return aggregate_main(arguments.aggregate, arguments.jobs, out, Progress(err))
        return sweep_main(arguments, out, err)
    except (SweepError, ScoreFileError) as error:
        return report(err, error)
    except KeyboardInterrupt:
        # The runs a stopped sweep finished are kept, and the same command goes on from them.
        report(err, "stopped: what was done is kept, and the same command goes on from there")
        return 130


def stop_on_terminate(signum, frame):
    raise KeyboardInterrupt


def run():
    """The entry script's run: the process's own arguments and streams; returns the exit status."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    # A closed terminal stops the sweep as Ctrl-C does, its runs with it.
    for stopping in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stopping, stop_on_terminate)
    return main(sys.argv[1:])
