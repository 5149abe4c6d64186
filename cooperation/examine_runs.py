"""The aggregation's reading of a folder of runs: each run folder examined in isolation, in
processes of its own, into its figures or the problem that leaves it out."""

import collections
import functools
import itertools
import multiprocessing.connection
import os
import re
import time
from collections import namedtuple

from .files import NotRegularFile, TooLarge, is_regular, read_json, stream_sha256
from .folders import being_run
from .manifest import MANIFEST, Manifest
from .plan_file import PLANS, plans_in, read_plan
from .program import CHART_FILE, SCORE_FILE as SCORE
from .run_figures import FIGURES, ScoreProblem, figures_of, kept_figures, same_figures
from .scorefile import largest_score_file
from .seeds import SeedSet
from .stored_score import SCORE_NAMES, open_run_score
from .text import shown
from .workers import Worker, WorkerDied


# sources: the digest of the sources the run's program was built from, as its manifest gives it;
# uncharted: whether the chart its plan asks for is missing.
# kept: whether the figures kept beside the run checked out (and, where verified, agreed with its
# Score.csv); note: why they were not taken, where they were kept and were not.
Run = namedtuple("Run", "folder model seed first collapse long_run follows decline sources uncharted kept note")
Problem = namedtuple("Problem", "folder kind text")


# Why a run folder is left out, as the summary counts them.
KINDS = {"unrun": "not run yet", "running": "still running", "stopped": "stopped before their end",
         "failed": "failed", "manifest": "without a readable manifest",
         "mismatch": "whose manifest names another run than its folder",
         "malformed": "with a Score.csv that is cut or malformed", "changed": "with a Score.csv changed since its run",
         "duplicate": "the same draw as another run", "link": "behind a symbolic link, which is never followed",
         "unexamined": "that could not be examined", "plan": "of a plan that cannot be read",
         "unreadable": "that this user cannot read",
         "other sources": "made by another build of their model's program than its other runs"}


MODEL_KEY = re.compile(r"renewed[0-9]+_threshold[^_/]+_bonus[^_/]+_grid[0-9]+x[0-9]+_generations[0-9]+")
SEED_FOLDER = re.compile(r"seed[0-9]+")


def run_folders(out, leave_out):
    """The folders under out that hold a manifest or a score file, in order (a folder, then the
    folders in it: those named seed<N> by their seeds, then the others by their names), as the
    walk comes to them; each link to a folder found there, which is not followed, and each folder
    this user cannot list, given to leave_out as its Problem."""
    try:
        entries = os.scandir(out)
    except OSError as error:
        # A folder this user cannot list may hold runs: named, never passed over.
        leave_out(Problem(error.filename, "unreadable", f"cannot be read: {error.strerror}"))
        return
    holds, links, seeds, others = False, [], SeedFolders(), []
    with entries:
        for entry in entries:
            try:
                folder = entry.is_dir()
            except OSError:
                folder = False
            if not folder:
                holds = holds or entry.name == MANIFEST or entry.name in SCORE_NAMES
            elif entry.is_symlink():
                links.append(entry.name)
            elif not entry.name.startswith(".") and entry.name != PLANS and not seeds.add(entry.name):
                others.append(entry.name)
    for name in sorted(links):
        leave_out(Problem(os.path.join(out, name), "link", "a symbolic link to a folder, which is never followed:"
                                                           " put the runs themselves here"))
    if holds:
        yield out
    for name in itertools.chain(seeds, sorted(others)):
        yield from run_folders(os.path.join(out, name), leave_out)


class SeedFolders:
    """The names seed<N> of the folders in one, in the order of their seeds, held as a SeedSet: a
    folder of a sweep's model holds a million of them."""

    NAME = re.compile(r"seed(0|[1-9][0-9]{0,9})")

    def __init__(self):
        self.seeds = SeedSet()

    def add(self, name):
        """Takes the name where it is a seed's folder's; whether it is."""
        match = self.NAME.fullmatch(name)
        if match is not None:
            self.seeds.add(int(match.group(1)))
        return match is not None

    def __iter__(self):
        return (f"seed{seed}" for seed in self.seeds)


def unstarted_runs(out):
    """A Problem for each run that a plan in the folder names and that has no folder yet, each
    once whatever the plans that name it; and one for each plan that cannot be read."""
    planned = {}
    for path in plans_in(out):
        try:
            plan = read_plan(path)
        except (OSError, ValueError) as problem:
            text = getattr(problem, "strerror", None) or problem
            yield Problem(path, "plan", f"{shown(os.path.basename(path))} cannot be read: {text}")
            continue
        for model, ranges in plan.runs:
            planned.setdefault(model, []).extend(ranges)
    for model, ranges in planned.items():
        covered = -1  # the seeds up to this one are seen
        for first, last in sorted(ranges):
            for seed in range(max(first, covered + 1), last + 1):
                folder = os.path.join(out, model.key, f"seed{seed}")
                if not any(os.path.lexists(os.path.join(folder, name)) for name in (MANIFEST, *SCORE_NAMES)):
                    yield Problem(folder, "unrun", "not run yet (planned, and not started)")
            covered = max(covered, last)


DISAGREES = f"its {FIGURES} disagrees with its {SCORE}, although both digests match"


def examine(folder, verify=False):
    """What one run folder holds: a Run, or the Problem that leaves it out. Its figures are the
    ones kept beside it where they check out; they are taken again from its Score.csv where not,
    or where verify (and compared with those kept)."""
    try:
        data = read_json(os.path.join(folder, MANIFEST), "manifest")
    except NotRegularFile as error:
        return Problem(folder, "manifest", f"{MANIFEST} is {error.strerror}")
    except (OSError, ValueError):
        data = None
    if not isinstance(data, dict):
        return Problem(folder, "manifest", f"no readable {MANIFEST}")
    try:
        manifest = Manifest.from_json(data)
    except ValueError:
        return Problem(folder, "manifest", f"{MANIFEST} does not give the run's model and seed")
    model, seed = manifest.model, manifest.seed
    # A folder a sweep named for its model and seed holds that run: a manifest edited since says
    # another, and which of the two is right cannot be told.
    named_model, named_seed = os.path.basename(os.path.dirname(folder)), os.path.basename(folder)
    if ((MODEL_KEY.fullmatch(named_model) and named_model != model.key)
            or (SEED_FOLDER.fullmatch(named_seed) and named_seed != f"seed{seed}")):
        return Problem(folder, "mismatch", f"{MANIFEST} gives {model.key}/seed{seed}, and its folder is"
                                           f" {shown(named_model)}/{shown(named_seed)}: one of them was changed")
    status = manifest.status
    if status == "failed":
        return Problem(folder, "failed", shown(manifest.problem or "failed")[:300])
    if status != "finished":
        if being_run(folder):
            return Problem(folder, "running", "still running")
        if status == "running":
            return Problem(folder, "stopped", f"{MANIFEST} says running, and no run goes on in it: it stopped before"
                                              " its end (its sweep was stopped), and the same sweep command runs it"
                                              " again")
        return Problem(folder, "unrun", f"not run yet ({MANIFEST} says {shown(str(status))[:40]})")
    try:
        with open_run_score(folder, largest_score_file(model.generations)) as source:
            checksum = stream_sha256(source)
            if checksum != manifest.score_sha256:
                return Problem(folder, "changed", f"{SCORE} is not the one its run wrote (its SHA-256 differs)")
            figures, note = kept_figures(folder, manifest, checksum)
            kept = figures is not None
            if not kept or verify:
                source.seek(0)
                taken = figures_of(source, model)
                if kept and not same_figures(figures, taken):
                    kept, note = False, DISAGREES
                figures = taken
    except TooLarge as error:
        return Problem(folder, "changed", f"{SCORE} is not the one its run wrote: it holds {error.strerror}")
    except OSError as error:
        return Problem(folder, "malformed", f"{SCORE} cannot be read: {error.strerror}")
    except ScoreProblem as problem:
        return Problem(folder, problem.kind, problem.text)
    return Run(folder, model, seed, *figures, manifest.sources_sha256,
               manifest.chart is True and not is_regular(os.path.join(folder, CHART_FILE)), kept, note)



# Seconds that one folder's examination may take before its process is taken for stopped or
# stuck (one examination takes a few hundredths of a second).
PATIENCE = 300
# Folders given out ahead of the earliest one not yet back: the most figures held here at once.
AHEAD = 10000


def examine_all(folders, jobs, verify=False):
    """Each folder (of an iterable, taken as it goes) examined, in order, by jobs processes, a
    folder at a time each (where verify, every run's figures taken again from its Score.csv); only
    the figures of each run come back, each as soon as those before it have, so that no more are
    held here than are under way. A process that dies (killed, say), or that takes PATIENCE seconds
    over a folder (stopped, say), is ended, and its folder tried once more in a new one; a folder
    that fails twice is left out as unexamined, so that one bad folder or process never stops or
    hangs the rest."""
    examination = functools.partial(examine, verify=True) if verify else examine
    folders = iter(folders)
    first = list(itertools.islice(folders, 2 * jobs))
    if jobs <= 1 or len(first) < 2 * jobs:
        yield from map(examination, itertools.chain(first, folders))
        return
    folders = itertools.chain(first, folders)
    # order: the folders given out, until theirs is handed on; again: those to be tried once more.
    order, results, tried, again = collections.deque(), {}, set(), []
    idle, busy, more = [], [], True
    try:
        while more or again or busy:
            while order and order[0] in results:
                yield results.pop(order.popleft())
            while len(busy) < jobs:
                if again:
                    folder = again.pop()
                elif more and len(order) < AHEAD:
                    folder = next(folders, None)
                    if folder is None:
                        more = False
                        break
                    order.append(folder)
                else:
                    break
                try:
                    examiner = idle.pop() if idle else Worker(examination)
                except OSError:
                    # No process can be started now (too many, say): the folder is examined here.
                    results[folder] = examination(folder)
                    continue
                if examiner.give(folder, PATIENCE):
                    busy.append(examiner)
                else:  # it died while idle: the folder goes to another
                    examiner.end()
                    again.append(folder)
            if not busy:
                continue
            now = time.monotonic()
            timeout = max(0.0, min(examiner.deadline for examiner in busy) - now)
            ready = multiprocessing.connection.wait([examiner.connection for examiner in busy], timeout)
            for examiner in list(busy):
                if examiner.connection in ready:
                    try:
                        outcome, failure = examiner.outcome(), None
                    except WorkerDied:
                        outcome, failure = None, "died"
                elif time.monotonic() >= examiner.deadline:
                    outcome, failure = None, "stuck"
                else:
                    continue
                busy.remove(examiner)
                folder = examiner.argument
                if failure is None:
                    # The folder's name as given here, not a copy of it from the worker's.
                    results[folder] = outcome._replace(folder=folder)
                    idle.append(examiner)
                    continue
                examiner.end()
                if folder in tried:
                    results[folder] = Problem(folder, "unexamined", UNEXAMINED[failure].format(patience=PATIENCE))
                else:
                    tried.add(folder)
                    again.append(folder)
    finally:
        for examiner in idle + busy:
            examiner.end()
    while order:
        yield results.pop(order.popleft())


UNEXAMINED = {"died": "the process examining it ended abnormally: run --aggregate again",
              "stuck": "its examination did not end within {patience} s (its process was stopped, or it is stuck):"
                       " run --aggregate again"}
