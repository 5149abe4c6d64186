"""The sweep's command line: its options read and checked, and each mode handed to its module."""

import argparse
import os
import signal
import sys

from .aggregation import aggregate
from .build import default_build_folder
from .cluster_commands import SLURM_ARRAY_SIZE, build_only, print_commands
from .console import ArgumentParser, positive_whole, report
from .model_values import CONSTANTS
from .decimals import decimal_text, whole_text
from .errors import InputError, SweepError
from .local_sweep import sweep_here
from .printed_runs import run_printed, run_task
from .progress import SWEEP, Progress
from .seeds import MOST_RUNS, seed_list
from .sweep_plan import CHARTED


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


def array_option(text):
    size = positive_whole(text, "tasks")
    if size < 2:
        raise argparse.ArgumentTypeError(f"expected a MaxArraySize of at least 2, found {text!r}")
    return size


def task_option(text):
    return positive_whole(text, "the task")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def parse_arguments(argv, out, err):
    parser = ArgumentParser(
        out, err, prog=SWEEP,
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
    charts = parser.add_mutually_exclusive_group()
    charts.add_argument("--charts", dest="charts", action="store_const", const=True,
                        help="draw every run's own chart (Score.svg); by default the sweep draws the charts of the"
                             f" first {CHARTED} seeds of each model, which a chart of a run is for, and no other")
    charts.add_argument("--no-charts", dest="charts", action="store_const", const=False,
                        help="draw no run's chart")
    parser.add_argument("--compress", action="store_true",
                        help="keep each run's Score.csv compressed, as Score.csv.gz (a seventh of its size), which"
                             " the aggregation and Visualize.py read as they read Score.csv; runs done before stay"
                             " as they are")
    cluster = parser.add_argument_group("on a cluster", "Printed commands name every path relative to the"
                                        " folder they are printed in, and run from there on any machine that sees"
                                        " it, wherever it is mounted (an array job runs in that folder, which its"
                                        " nodes see at the same path).")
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
                              " (sbatch FILE, from this folder), its log folder made beside it; where the tasks are"
                              " more than an array takes, several, FILE's name numbered")
    cluster.add_argument("--max-array-size", type=array_option, metavar="N",
                         help="with --slurm-script: the cluster's MaxArraySize (default: as scontrol shows it, else"
                              f" Slurm's default, {SLURM_ARRAY_SIZE})")
    cluster.add_argument("--plan", metavar="PLAN",
                         help="with --run or --run-task: the plan the commands were printed with, in the sweep's"
                              " folder, which gives each run")
    modes = parser.add_mutually_exclusive_group()
    modes.add_argument("--aggregate", metavar="FOLDER",
                       help="only aggregate a folder of runs (one a sweep or a cluster's nodes filled)")
    parser.add_argument("--verify", action="store_true",
                        help="with --aggregate: take every run's figures again from its Score.csv and compare them"
                             " with those kept beside it, instead of trusting the kept ones that check out")
    modes.add_argument("--run", metavar="RUN_FOLDER", nargs="+",
                       help="run the runs a printed command names, one after the other, each with the program of"
                            " its model that --build-folder holds; a run that has finished is left as it is")
    modes.add_argument("--run-task", type=task_option, metavar="TASK",
                       help="with --plan: run the runs of task TASK of the plan, as an array job's task does")
    arguments = parser.parse_args(argv)
    printing = {"--no-build": not arguments.build, "--runs-per-task": arguments.runs_per_task != 1,
                "--python": arguments.python != "python3", "--slurm-script": arguments.slurm_script is not None}
    given = [option for option, used in printing.items() if used]
    if given and not arguments.print_commands:
        parser.error(f"{' '.join(given)} belongs to --print-commands")
    if arguments.verify and arguments.aggregate is None:
        parser.error("--verify belongs to --aggregate")
    if arguments.max_array_size is not None and arguments.slurm_script is None:
        parser.error("--max-array-size belongs to --slurm-script")
    if arguments.plan is not None and arguments.run is None and arguments.run_task is None:
        parser.error("--plan belongs to --run and --run-task")
    if arguments.run_task is not None and arguments.plan is None:
        parser.error("--run-task takes the plan its task is of: give --plan")
    if arguments.build_only and arguments.print_commands:
        parser.error("--build-only and --print-commands are two steps: build first, then print the commands")
    sweeping = [c.option for c in CONSTANTS if getattr(arguments, c.name)]
    if arguments.seeds:
        sweeping.append("--seeds")
    if arguments.aggregate is not None or arguments.run is not None or arguments.run_task is not None:
        given = (sweeping + ["--print-commands"] * arguments.print_commands
                 + {True: ["--charts"], False: ["--no-charts"], None: []}[arguments.charts]
                 + ["--build-only"] * arguments.build_only + ["--compress"] * arguments.compress)
        if given:
            parser.error(f"--aggregate, --run and --run-task take no model: {' '.join(given)} belongs to a sweep")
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
            return run_printed(arguments.run, os.path.abspath(arguments.build_folder), err, arguments.plan)
        if arguments.run_task is not None:
            return run_task(arguments.plan, arguments.run_task, os.path.abspath(arguments.build_folder), err)
        if arguments.aggregate is not None:
            return aggregate(arguments.aggregate, arguments.jobs, out, Progress(err), verify=arguments.verify)
        if arguments.build_only:
            return build_only(arguments, out, err)
        if arguments.print_commands:
            return print_commands(arguments, out, err)
        return sweep_here(arguments, out, err)
    except (SweepError, InputError) as error:
        return report(err, SWEEP, error)
    except KeyboardInterrupt:
        # The runs a stopped sweep finished are kept, and the same command goes on from them.
        report(err, SWEEP, "stopped: what was done is kept, and the same command goes on from there")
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
