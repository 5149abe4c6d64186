"""The runs a printed command names (sweep.py --run), one after the other, each checked first
against the program its build folder holds."""

import os

from .build import Build
from .console import report
from .manifest import manifest_or_none
from .program import CHART_FILE
from .progress import SWEEP
from .runner import Runner
from .text import shown


def run_printed(folders, build_root, err):
    """The runs a command that --print-commands printed names, one after the other; silent where
    each finishes, or had finished already. Status 1 where any did not."""
    status = 0
    for folder in folders:
        status = max(status, run_one(folder, build_root, err))
    return status


def run_one(folder, build_root, err):
    if not os.path.isdir(folder):
        return report(err, SWEEP, f"{shown(folder)} is not a run folder")
    folder = os.path.abspath(folder)
    unbuilt = program_problem(folder, build_root)
    if unbuilt:
        return report(err, SWEEP, f"{shown(folder)}: not run: {unbuilt}")
    runner = Runner(os.path.dirname(folder), build_root)
    outcome = runner.run(folder)
    if outcome.status not in ("finished", "done"):
        return report(err, SWEEP, f"{shown(folder)}: {outcome.status}" + (f": {outcome.text}" if outcome.text else ""))
    if outcome.chart:
        return report(err, SWEEP, f"{shown(folder)}: its chart {CHART_FILE} was not drawn: {outcome.chart}")
    return 0


def program_problem(folder, build_root):
    """Why the program a planned run names is not the one to run it with, in words; None where it
    is: built to its end, unchanged since, from the sources the run was planned with. A run
    finished already needs none."""
    manifest = manifest_or_none(folder)
    if manifest is None:
        return None  # the run itself says what is wrong with its manifest
    if manifest.status == "finished":
        return None
    build = Build(build_root, manifest.model)
    rebuild = ("build it with sweep.py --build-only and the sweep's options (or print the commands again without"
               " --no-build)")
    if not os.path.exists(build.program):
        return f"its program {shown(build.program)} is not built: {rebuild}"
    if not build.ended_well():
        return f"its program {shown(build.program)} is not the one its build made (a build stopped?): {rebuild}"
    if build.sources() != manifest.sources_sha256:
        return (f"its program {shown(build.program)} was built from other sources than the run was planned"
                " with: build it again, and print the commands again")
    return None
