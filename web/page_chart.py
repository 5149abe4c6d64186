"""The chart in the page: a run's Score.csv drawn by the visualiser's own command line, under the
environment the console program gives it, in a folder of its own as python3 Visualize.py draws
it after a console run. Run by the chart's worker (chart-worker.js) in Pyodide, where the site's
cooperation.zip is unpacked into CHECKOUT."""

import io
import os
import sys

CHECKOUT = "/home/pyodide/checkout"
RUN_FOLDER = "/home/pyodide/run"

sys.path.insert(0, CHECKOUT)

from cooperation import chart_command  # noqa: E402


def draw_chart(score, environment):
    """The chart of the run whose Score.csv holds score (bytes from the page), as a dict: the
    visualiser's exit status, the SVG's bytes (None where none was drawn), the summary as the
    console shows it (less the line that names the chart's file here, which means nothing on the
    page), and what the visualiser reported."""
    os.makedirs(RUN_FOLDER, exist_ok=True)
    os.chdir(RUN_FOLDER)
    with open("Score.csv", "wb") as out:
        out.write(bytes(score.to_py()))
    chart = os.path.abspath("Score.svg")
    if os.path.exists(chart):
        os.unlink(chart)
    stdout, stderr = io.StringIO(), io.StringIO()
    status = chart_command.main(["--no-open"], stdout=stdout, stderr=stderr, environ=dict(environment.to_py()))
    svg = None
    if os.path.exists(chart):
        with open(chart, "rb") as source:
            svg = source.read()
    summary = "".join(line for line in stdout.getvalue().splitlines(keepends=True) if chart not in line)
    return {"status": status, "svg": svg, "summary": summary, "errors": stderr.getvalue()}
