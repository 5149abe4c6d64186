"""Each run's chart, drawn by the sweep with the run's model in hand: in this process for the runs
a printed command names, in a pool of worker processes for the threads of a sweep here. The program runs
with --no-chart, so no run folder needs the visualiser and no viewer is ever opened."""

import os

from .chart_command import chart_parts
from .chart_model import ChartModel
from .errors import InputError
from .files import is_regular, write_whole
from .program import CHART_FILE, SCORE_FILE
from .runchart import render_svg
from .scorefile import read_score_file
from .stored_score import COMPRESSED_SCORE
from .text import shown
from .workers import WorkerDied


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
    path = os.path.join(folder, SCORE_FILE)
    if not os.path.lexists(path) and os.path.lexists(os.path.join(folder, COMPRESSED_SCORE)):
        path = os.path.join(folder, COMPRESSED_SCORE)
    try:
        score = read_score_file(path, SCORE_FILE)
        parts = chart_parts(score, ChartModel(manifest.model, manifest.seed, "manifest"))
        write_whole(chart, render_svg(score, *parts, SCORE_FILE))
    except InputError as error:
        return shown(str(error))[:300]
    except OSError as error:
        return shown(f"cannot write the chart {CHART_FILE}: {error.strerror or error}")[:300]
    return None


def draw_here(folder, manifest):
    return draw((folder, manifest))


def draw_in(pool, folder, manifest):
    """draw, in one of a pool's workers; None where it is drawn, else why not, in words."""
    try:
        return pool.call(draw, (folder, manifest), PATIENCE)
    except WorkerDied:
        return "the process drawing it ended before it was drawn: run the sweep again, which draws it"
    except TimeoutError:
        return f"it was not drawn within {PATIENCE} s: run the sweep again, which draws it"
