"""The visualiser's command line: a score file drawn as a chart beside the model's prediction."""

import argparse
import os
import signal
import subprocess
import sys

from .chart_model import manifest_model, origin_text, program_model, published_run
from .console import ArgumentParser, Console, positive_whole
from .decimals import threshold_value
from .errors import InputError
from .chart_files import STANDARD_INPUT, chart_path, input_name
from .files import write_whole
from .manifest import MANIFEST
from .model import Model, Prediction
from .model_values import published_model
from .program import VISUALISER
from .runchart import render_svg
from .scorefile import read_score_file
from .summary import Summary
from .text import plural, shown


def open_in_viewer(path, platform=sys.platform, environ=os.environ, launch=subprocess.Popen):
    """Shows the chart when a desktop is there to show it; never waits for the viewer."""
    if platform == "darwin":
        command = ["open", path]
    elif platform.startswith("linux") and (environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY")):
        command = ["xdg-open", path]
    else:
        return False
    try:
        launch(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               start_new_session=True)
    except OSError:
        return False
    return True


def threshold_option(text):
    try:
        return threshold_value(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def renewed_count(text):
    return positive_whole(text, "organisms")


def parse_arguments(argv, console):
    parser = ArgumentParser(
        console.stdout, console.stderr,
        prog=VISUALISER,
        description="Draws a score file of the cooperation simulation as a chart beside the model's"
                    " prediction, and prints a summary. The chart is an SVG file named after the score"
                    " file, beside it: Score.csv gives Score.svg.")
    parser.add_argument("score_file", nargs="?", default="Score.csv", metavar="SCORE_FILE",
                        help="the run to draw (default: Score.csv in the working directory; - reads"
                             " standard input)")
    parser.add_argument("-o", "--output", metavar="CHART",
                        help="the chart's file (default: beside SCORE_FILE and named after it; for standard"
                             " input, stdin.svg in the working directory)")
    try:
        published = published_model()
        renewed, threshold = f"model.json's {published.renewed}", f"model.json's {published.threshold}"
    except InputError:
        renewed = threshold = "model.json's"
    parser.add_argument("--renewed", type=renewed_count, metavar="N",
                        help=f"organisms the model renews each generation (default: the manifest's, {MANIFEST}"
                             f" beside SCORE_FILE; else that of the program that launched this; else {renewed})")
    parser.add_argument("--threshold", type=threshold_option, metavar="T",
                        help="genome value above which the model's fresh values are cooperators (default: the"
                             f" manifest's; else the program's; else {threshold})")
    parser.add_argument("--no-open", action="store_true",
                        help="do not open the chart; without this it opens in the desktop's viewer,"
                             " where there is a desktop")
    return parser.parse_args(argv)


def drawn(score, run, name, renewed=None, threshold=None):
    """A score file's chart (its SVG document) and its summary (the lines), drawn with the model
    that run gives (a ChartModel), the options renewed and threshold in place of its values where
    given."""
    origins = ["given" if option is not None else run.origin for option in (renewed, threshold)]
    renewed = renewed if renewed is not None else run.values.renewed
    threshold = threshold if threshold is not None else run.values.threshold
    model = Model(renewed, threshold)
    prediction = Prediction(model, score.counts[0], len(score.counts))
    summary = Summary(score, model, prediction, run.values.generations, origin_text(renewed, threshold, origins),
                      run.seed)
    return render_svg(score, model, prediction, summary, name), summary.lines(name)


def main(argv, stdout=None, stderr=None, stdin=None, environ=None):
    """Draws the chart the arguments ask for; returns the exit status. The streams and the
    environment default to the process's own."""
    environ = environ if environ is not None else os.environ
    console = Console(stdout if stdout is not None else sys.stdout, stderr if stderr is not None else sys.stderr,
                      VISUALISER)
    try:
        arguments = parse_arguments(argv, console)
    except SystemExit as stop:
        return stop.code
    source = arguments.score_file
    name = shown(input_name(source))
    where = "standard input" if source in STANDARD_INPUT else shown(source)
    try:
        score = read_score_file(source, where, stdin)
    except InputError as error:
        return console.report(error)
    if score.cut_off is not None:
        console.report(f"{where}, line {score.cut_off}: cut off before its end, so it is left out;"
                       f" drawing the {plural(len(score.counts), 'whole record')} before it")
    try:
        run = manifest_model(source, score) or program_model(environ, score, where) or published_run()
    except InputError as error:
        return console.report(error)
    renewed = arguments.renewed if arguments.renewed is not None else run.values.renewed
    if renewed > score.population:
        return console.report(f"the model cannot renew {renewed} organisms a generation in the population"
                              f" of {score.population} that {where} holds")
    document, summary = drawn(score, run, name, arguments.renewed, arguments.threshold)
    try:
        chart = chart_path(source, name, arguments.output)
        write_whole(chart, document)
    except InputError as error:
        return console.report(error)
    except OSError as error:
        return console.report(f"cannot write the chart {shown(chart)}: {error.strerror or error}")
    status = console.print_summary(summary + [f"Chart written to {shown(os.path.abspath(chart))}"])
    if not arguments.no_open:
        open_in_viewer(os.path.abspath(chart))
    return status


def run():
    """The entry script's run: the process's own arguments and streams; returns the exit status."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for stream in (sys.stdout, sys.stderr):
        # A name the console's encoding cannot show is escaped rather than fatal.
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    try:
        return main(sys.argv[1:])
    except KeyboardInterrupt:
        return 130
