"""The runs a printed command names (sweep.py --run, with the plan it was printed with) or a task
of an array job runs (--run-task), one after the other, each checked first against the program
its build folder holds."""

import functools
import os

from .build import Build, commit_text
from .console import report
from .folders import LocksUnsupported, check_locks
from .manifest import is_done
from .plan_file import read_plan
from .program import CHART_FILE
from .progress import SWEEP
from .runner import Runner
from .text import shown


def run_printed(folders, build_root, err, plan_path=None):
    """The runs that a command which --print-commands printed names, one after the other, each
    as the plan gives it (where no plan is named, as the folder's manifest gives it); silent
    where each finishes, or had finished already. Status 1 where any did not."""
    plan = load_plan(plan_path, err) if plan_path is not None else None
    if plan is False:
        return 1
    unlockable = locks_problem([os.path.dirname(os.path.dirname(os.path.abspath(folder))) for folder in folders[:1]],
                               build_root)
    if unlockable is not None:
        return report(err, SWEEP, unlockable)
    status = 0
    for folder in folders:
        if plan is None:
            status = max(status, run_one(folder, build_root, err))
            continue
        run = plan.run_in(os.path.abspath(folder))
        if run is None:
            status = max(status, report(err, SWEEP, f"{shown(folder)}: not run: the plan {shown(plan_path)} holds no"
                                                    " such run"))
            continue
        status = max(status, run_planned(plan, *run, os.path.abspath(folder), build_root, err))
    return status


def run_task(plan_path, number, build_root, err):
    """The runs of task number of the plan, one after the other, as run_printed runs them; status
    2 where the plan has no such task."""
    plan = load_plan(plan_path, err)
    if plan is False:
        return 1
    if not 1 <= number <= plan.tasks:
        report(err, SWEEP, f"no task {number} in the plan {shown(plan_path)} of {plan.tasks} tasks")
        return 2
    out = os.path.dirname(os.path.dirname(os.path.abspath(plan_path)))
    unlockable = locks_problem([out], build_root)
    if unlockable is not None:
        return report(err, SWEEP, unlockable)
    status = 0
    for model, seed in plan.task_runs(number):
        folder = os.path.join(out, model.key, f"seed{seed}")
        status = max(status, run_planned(plan, model, seed, folder, build_root, err))
    return status


def locks_problem(folders, build_root):
    """Why runs cannot be claimed in these folders (their file system takes no locks), in words;
    None where they can. A folder not there yet is the run's to make."""
    for folder in [*folders, build_root]:
        try:
            check_locks(folder, lambda problem: None)
        except LocksUnsupported as error:
            return error.strerror
        except OSError:
            pass
    return None


def load_plan(path, err):
    """The plan at path, or False, said in one line, where there is none to read."""
    try:
        return read_plan(path)
    except OSError as error:
        report(err, SWEEP, f"the plan {shown(path)} cannot be read: {error.strerror or error}")
    except ValueError as problem:
        report(err, SWEEP, f"{shown(path)}: {problem}, so its runs cannot be run: print the commands again")
    return False


def run_planned(plan, model, seed, folder, build_root, err):
    """A planned run, in its folder (made where it is missing); the folder's manifest is written
    only when it runs."""
    build = Build(build_root, model)
    # Said before the run's folder is made, where it can be; the run says it again once it holds
    # its folder, in case a build replaced the program meanwhile.
    if not is_done(folder, model, seed, plan.sources):
        unbuilt = build.problem(plan.sources)
        if unbuilt is not None:
            return report(err, SWEEP, f"{shown(folder)}: not run: {unbuilt}")
    manifest = plan.manifest(model, seed, build.program).changed(commit=commit(), compiler=compiler(build_root, model))
    outcome = Runner(os.path.dirname(os.path.dirname(folder)), build_root).run(folder, manifest)
    return outcome_status(folder, outcome, err)


# Once a process, not once a run: a task of many runs would ask git and the compiler each time.
@functools.lru_cache(maxsize=None)
def commit():
    return commit_text()


@functools.lru_cache(maxsize=None)
def compiler(build_root, model):
    return Build(build_root, model).compiler()


def run_one(folder, build_root, err):
    """A run whose folder's manifest gives it."""
    if not os.path.isdir(folder):
        return report(err, SWEEP, f"{shown(folder)} is not a run folder")
    folder = os.path.abspath(folder)
    # From the sweep's folder down: a model folder replaced by a link is never followed either.
    return outcome_status(folder, Runner(os.path.dirname(os.path.dirname(folder)), build_root).run(folder), err)


def outcome_status(folder, outcome, err):
    if outcome.status == "not run":
        return report(err, SWEEP, f"{shown(folder)}: not run: {outcome.text}")
    if outcome.status not in ("finished", "done"):
        return report(err, SWEEP, f"{shown(folder)}: {outcome.status}" + (f": {outcome.text}" if outcome.text else ""))
    if outcome.chart:
        return report(err, SWEEP, f"{shown(folder)}: its chart {CHART_FILE} was not drawn: {outcome.chart}")
    return 0
