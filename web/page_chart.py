"""The chart in the page: a run's Score.csv drawn by the visualiser's own command line, under the
environment the console program gives it, in a folder of its own as python3 Visualize.py draws
it after a console run, and its slides as python3 Visualize.py --slides writes them. Run by the
chart's worker (chart-worker.js) in Pyodide, where the site's cooperation.zip is unpacked into
CHECKOUT."""

import io
import os
import shutil
import sys

CHECKOUT = "/home/pyodide/checkout"
RUN_FOLDER = "/home/pyodide/run"
SLIDES = "slides"

sys.path.insert(0, CHECKOUT)

from cooperation import chart_command  # noqa: E402


def slide_number(file_name):
    return int(file_name.split("-", 1)[0])


def draw_chart(score, environment):
    """The chart of the run whose Score.csv holds score (bytes from the page), as a dict: the
    visualiser's exit status, the SVG's bytes (None where none was drawn), the slides as
    [file name, bytes] in their order, the summary as the console shows it (less the lines that
    name the chart's file and the slides' folder here, which mean nothing on the page), and what
    the visualiser reported."""
    os.makedirs(RUN_FOLDER, exist_ok=True)
    os.chdir(RUN_FOLDER)
    with open("Score.csv", "wb") as out:
        out.write(bytes(score.to_py()))
    chart, slides = os.path.abspath("Score.svg"), os.path.abspath(SLIDES)
    if os.path.exists(chart):
        os.unlink(chart)
    # An earlier run's slides go, as this run may have fewer.
    shutil.rmtree(slides, ignore_errors=True)
    stdout, stderr = io.StringIO(), io.StringIO()
    status = chart_command.main(["--no-open", "--slides", SLIDES], stdout=stdout, stderr=stderr,
                                environ=dict(environment.to_py()))
    svg = None
    if os.path.exists(chart):
        with open(chart, "rb") as source:
            svg = source.read()
    pages = []
    for name in sorted(os.listdir(slides) if os.path.isdir(slides) else [], key=slide_number):
        with open(os.path.join(slides, name), "rb") as source:
            pages.append([name, source.read()])
    summary = "".join(line for line in stdout.getvalue().splitlines(keepends=True)
                      if chart not in line and slides + ":" not in line)
    return {"status": status, "svg": svg, "slides": pages, "summary": summary, "errors": stderr.getvalue()}
