"""The visualiser's command line: a score file drawn as a chart beside the model's prediction."""

import argparse
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys

from .chart_files import STANDARD_INPUT, chart_path, input_name
from .chart_model import manifest_model, model_text, program_model, published_run
from .console import ArgumentParser, Console, positive_whole
from .decimals import bonus_value, decimal_text, threshold_value
from .errors import InputError
from .files import write_whole
from .manifest import MANIFEST
from .model import Model, Prediction
from .model_values import published_model
from .program import VISUALISER
from .runchart import render_slides, render_svg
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


def bonus_option(text):
    if bonus_value(text) is None:
        raise argparse.ArgumentTypeError(f"expected a decimal number that a float holds, found {text!r}")
    return decimal_text(text)


# What a chart may be written as: SVG, or PNG where a converter is found.
CONVERTER, CONVERTER_PACKAGE = "rsvg-convert", "librsvg2-bin"


def chart_format(path):
    """The format a chart's name asks for; raises InputError, in one line, for any other."""
    extension = os.path.splitext(path)[1].lower()
    if extension in (".svg", ".png"):
        return extension[1:]
    raise InputError(f"cannot write the chart {shown(path)}: a chart is an SVG file (.svg) or, with"
                         f" {CONVERTER}, a PNG (.png); name it so")


def png_of(document, zoom, environ):
    """The SVG document as a PNG, drawn by rsvg-convert where it is found; raises InputError
    saying how to get one where it is not, or why it failed."""
    converter = shutil.which(CONVERTER, path=environ.get("PATH", os.defpath))
    if converter is None:
        raise InputError(f"a PNG needs {CONVERTER}, which is not installed (Debian's package {CONVERTER_PACKAGE}:"
                             f" sudo apt-get install {CONVERTER_PACKAGE}); or name the chart .svg, which browsers and"
                             " presentation programs open")
    try:
        drawn = subprocess.run([converter, "--format", "png", "--zoom", str(zoom)], input=document.encode("utf-8"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, check=False)
    except (OSError, subprocess.SubprocessError) as error:
        raise InputError(f"{CONVERTER} could not be run: {error}") from None
    if drawn.returncode != 0 or not drawn.stdout.startswith(PNG_SIGNATURE):
        said = drawn.stderr.decode("utf-8", "replace").strip().splitlines()
        raise InputError(f"{CONVERTER} drew no PNG: {shown(said[0][:200]) if said else 'it said nothing'}")
    return drawn.stdout


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHART_ZOOM = 2  # a PNG of the whole chart at twice its size, sharp on a projector or in print


def write_chart(path, document, environ, zoom=CHART_ZOOM):
    """The chart written whole in the format its name asks for."""
    if chart_format(path) == "png":
        write_whole(path, png_of(document, zoom, environ))
    else:
        write_whole(path, document)


def write_slides(folder, pages, extension, environ):
    """Each slide in the folder, made where missing, as NAME.svg or NAME.png; the names written."""
    os.makedirs(folder, exist_ok=True)
    written = []
    for name, document in pages:
        path = os.path.join(folder, f"{name}.{extension}")
        write_chart(path, document, environ, zoom=1)
        written.append(path)
    return written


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
                        help="the chart's file, CHART.svg or, with rsvg-convert, CHART.png (default: beside"
                             " SCORE_FILE and named after it; for standard input, stdin.svg in the working directory)")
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
    parser.add_argument("--defector-bonus", type=bonus_option, metavar="B",
                        help="what a defector earns beyond a cooperator in the model (default: the manifest's; else"
                             " the program's; else model.json's); the chart's model holds only where it is above 0")
    parser.add_argument("--slides", metavar="FOLDER",
                        help="also write each panel, the summary and the notes as a slide of 1920 x 1080 pixels in"
                             " FOLDER (made where missing), in the chart's format: 1-decline.svg, ...")
    parser.add_argument("--no-open", action="store_true",
                        help="do not open the chart; without this it opens in the desktop's viewer,"
                             " where there is a desktop")
    return parser.parse_args(argv)


def chart_parts(score, run, renewed=None, threshold=None, bonus=None):
    """The model a score file is drawn against, its prediction and its summary, with the model that
    run gives (a ChartModel), the options renewed, threshold and bonus in place of its values
    where given."""
    values = [("renewed", renewed, run.values.renewed), ("threshold", threshold, run.values.threshold),
              ("bonus", bonus, run.values.defector_bonus)]
    renewed, threshold, bonus = (given if given is not None else own for _, given, own in values)
    origins = [(word, given if given is not None else own, "given" if given is not None else run.origin)
               for word, given, own in values]
    model = Model(renewed, threshold)
    prediction = Prediction(model, score.counts[0], len(score.counts))
    return model, prediction, Summary(score, model, prediction, run.values.generations, model_text(origins), run.seed,
                                      bonus)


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
    model, prediction, summary = chart_parts(score, run, arguments.renewed, arguments.threshold,
                                             arguments.defector_bonus)
    chart = arguments.output
    try:
        chart = chart_path(source, name, chart)
        write_chart(chart, render_svg(score, model, prediction, summary, name), environ)
    except InputError as error:
        return console.report(error)
    except OSError as error:
        return console.report(f"cannot write the chart {shown(chart)}: {error.strerror or error}")
    written = [f"Chart written to {shown(os.path.abspath(chart))}"]
    if arguments.slides is not None:
        try:
            slides = write_slides(arguments.slides, render_slides(score, model, prediction, summary, name),
                                  chart_format(chart), environ)
        except InputError as error:
            return console.report(error)
        except OSError as error:
            return console.report(f"cannot write the slides in {shown(arguments.slides)}: {error.strerror or error}")
        written.append(f"Slides written to {shown(os.path.abspath(arguments.slides))}: "
                       + ", ".join(shown(os.path.basename(path)) for path in slides))
    if not arguments.no_open and not open_in_viewer(os.path.abspath(chart)):
        where = shown(pathlib.Path(os.path.abspath(chart)).as_uri())
        how = f"open {where} in a web browser"
        if chart_format(chart) == "svg":
            given = [] if source == "Score.csv" else [source]
            command = ["python3", "Visualize.py", *given, "-o", os.path.splitext(chart)[0] + ".png"]
            how += f", or draw it as a PNG: {shown(shlex.join(command))}"
        written.append(f"No desktop here to show it: {how}")
    return console.print_summary(summary.lines(name) + written)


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
