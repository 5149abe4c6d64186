"""A folder of runs aggregated: the ensemble's summary printed, and its files written beside the
runs (ensemble.csv, ensemble.svg and each figure on a page of its own)."""

import os

from .model_values import largest_population
from .ensemble import Ensemble, write_csv
from .ensemblechart import EnsembleChart
from .files import is_regular, read_regular_file, write_whole
from .folders import UnsafeFolder, real_folders
from .console import write_text
from .left_out import LISTED as LISTED_PROBLEMS
from .program import SCORE_FILE
from .text import plural, shown


ENSEMBLE_CSV, ENSEMBLE_SVG, FIGURES = "ensemble.csv", "ensemble.svg", "ensemble-figures"


def aggregate(out_folder, jobs, out, progress, report_lines=(), failures=None, verify=False):
    """Aggregates the folder into ensemble.csv, ensemble.svg and its figures one by one in
    ensemble-figures, and prints the summary; returns the exit status: 1 when a run folder was
    left out, a run's kept figures did not check out, or nothing could be written. failures: the
    reasons of the runs that failed in the sweep that aggregates, by folder; verify: every run's
    figures taken again from its Score.csv, and compared with those kept beside it."""
    # Read before the examining processes start, which each hold a manifest to it.
    largest_population()
    if not os.path.isdir(out_folder):
        progress.say(f"{shown(out_folder)} is not a folder of runs")
        return 1
    progress.show("reading the runs")
    ensemble = Ensemble(out_folder, jobs, failures, verify)
    progress.clear()
    for problem in ensemble.problems.listed():
        progress.say(f"left out {ensemble.name(problem.folder)}: {problem.text}")
    if len(ensemble.problems) > LISTED_PROBLEMS:
        progress.say(f"and {len(ensemble.problems) - LISTED_PROBLEMS} more run folders left out")
    tables = [figures.runs for figures in ensemble.sets]
    # Figures that did not check out are taken again, so the ensemble stands; what changed them is named.
    retaken = sum(table.retaken.count for table in tables)
    for name, note in [item for table in tables for item in table.retaken.items()][:LISTED_PROBLEMS]:
        progress.say(f"took the figures of {shown(name)} again from its {SCORE_FILE}: {note}")
    if retaken > LISTED_PROBLEMS:
        progress.say(f"and {retaken - LISTED_PROBLEMS} more runs whose figures were taken again")
    if retaken:
        progress.say("the sweep's command, or its printed commands printed again, keeps their figures again"
                     " without running them again")
    if verify:
        disagree = sum(table.disagree for table in tables)
        checked = sum(table.kept for table in tables) + disagree
        progress.say(f"checked the figures kept beside {plural(checked, 'run')} against their {SCORE_FILE}: "
                     + (f"{disagree} {'disagrees' if disagree == 1 else 'disagree'} (above)" if disagree else "all agree"))
    uncharted = sum(table.uncharted.count for table in tables)
    if uncharted:
        names = [name for table in tables for name in table.uncharted.items()]
        named = ", ".join(shown(name) for name in names[:3]) + (", ..." if uncharted > 3 else "")
        lacks = "lacks its" if uncharted == 1 else "lack their"
        progress.say(f"{plural(uncharted, 'run')} of the ensemble {lacks} chart ({named}): the sweep's command,"
                     " or its printed commands printed again, draws them")
    if not ensemble.sets:
        # The counts, which the summary of an ensemble would give, so that they are never lost.
        counts = "".join(f" ({line[0].lower()}{line[1:]})" for line in ensemble.left_out_lines())
        progress.say(f"no finished run in {shown(out_folder)} to aggregate{counts}")
        if report_lines and not write_text(out, "\n".join(report_lines) + "\n"):
            return progress.failure()
        return 1
    csv_path, svg_path = os.path.join(out_folder, ENSEMBLE_CSV), os.path.join(out_folder, ENSEMBLE_SVG)
    lines = list(report_lines) + ["  " * level + text for level, text in ensemble.summary_lines()]
    status = 1 if ensemble.problems or uncharted or retaken else 0
    try:
        path = csv_path
        write_csv(path, ensemble.rows())
        path = svg_path
        chart = EnsembleChart(ensemble)
        write_whole(path, chart.svg())
        path = os.path.join(out_folder, FIGURES)
        unread = "unreadable" in ensemble.problems.counts()
        write_figures(out_folder, path, chart.figure_files(), remove=not unread)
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
        return progress.failure()
    return status


WRITTEN = ".written"  # the names of the figures the last aggregation wrote, one a line


def write_figures(out_folder, folder, figures, remove=True):
    """Each figure of the ensemble as a file of its own, in a folder of the sweep's: a figure that
    an earlier aggregation wrote and this one did not draw goes (where remove: not where some runs
    could not be read, whose figures would go for want of them); any other file stays."""
    real_folders(out_folder, folder, make=True)
    record = os.path.join(folder, WRITTEN)
    try:
        earlier = set(read_regular_file(record, 1 << 20).decode("utf-8", "replace").splitlines())
    except OSError:
        earlier = set()
    written = []
    for name, document in figures:
        write_whole(os.path.join(folder, name), document)
        written.append(name)
    if remove:
        for name in sorted(earlier - set(written)):
            if os.path.basename(name) == name and name.endswith(".svg") and is_regular(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
    else:
        written += sorted(earlier - set(written))
    write_whole(record, "".join(f"{name}\n" for name in written))
