"""A run's figures, as the aggregation needs them: taken once from its Score.csv by the sweep that
ran it, and kept beside it in figures.json, which names the Score.csv it was taken from by its
digest (and which the run's manifest names by its own), so that an aggregation only checks each
Score.csv's digest instead of parsing every record again, and never takes a figure it did not
check."""

import array
import hashlib
import json
import math
import os
from collections import namedtuple

from .decimals import is_whole
from .errors import InputError
from .files import NotRegularFile, open_regular, stream_sha256, write_whole
from .model import Model
from .program import SCORE_FILE as SCORE
from .scorefile import largest_score_file, read_records
from .stored_score import COMPRESSED_SCORE, compress_score, open_run_score
from .summary import LongRun
from .text import plural
from .workers import WorkerDied


FIGURES = "figures.json"
FIGURES_KIND = "cooperation run figures"  # what its "figures" field says
# Raised whenever what is kept, or how it is worked out, changes: figures of another version are
# taken again from Score.csv.
FIGURES_VERSION = 1


# first: the first count; collapse: its generation, or None; long_run: LongRunFigures, or None
# where nothing follows the collapse; follows: whether the model can make every count from the one
# before; decline: the first counts, as many as decline_kept gives.
Figures = namedtuple("Figures", "first collapse long_run follows decline")
LongRunFigures = namedtuple("LongRunFigures", "generations mean variance fit_p")


class ScoreProblem(Exception):
    """Why a Score.csv gives no figures: kind as the aggregation counts it, and the text."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind, self.text = kind, text


_models = {}


def model_of(renewed, threshold):
    key = (renewed, threshold)
    if key not in _models:
        _models[key] = Model(renewed, threshold)
    return _models[key]


def figures_of(source, model):
    """The figures of the score file open in source (binary, at its start) of a run of model;
    raises ScoreProblem where it is cut or malformed."""
    try:
        score = read_records(source, SCORE)
    except OSError as error:
        raise ScoreProblem("malformed", f"{SCORE} cannot be read: {error.strerror}") from None
    except InputError as error:
        raise ScoreProblem("malformed", str(error)) from None
    if score.cut_off is not None:
        raise ScoreProblem("malformed", f"{SCORE}, line {score.cut_off}: cut off before its end")
    if len(score.counts) != model.generations:
        raise ScoreProblem("malformed", f"{SCORE} holds {plural(len(score.counts), 'whole record')} of"
                                        f" {model.generations}")
    if score.population != model.population:
        raise ScoreProblem("malformed", f"{SCORE} holds {score.population} organisms, not {model.population}")
    counts = score.counts
    chain = model_of(model.renewed, model.threshold)
    follows = chain.first_contradiction(counts) is None
    # As a run's summary has them: the long run is every generation after the collapse.
    collapse = chain.collapse(counts)
    long_run = None
    if collapse is not None and collapse + 1 < len(counts):
        run = LongRun(counts[collapse + 1:], collapse + 1, chain, follows_model=follows)
        long_run = LongRunFigures(run.generations, run.mean, run.variance, run.fit.p if run.fit else None)
    # Two bytes a count where they fit: the aggregation keeps these of every run.
    kept = counts[:decline_kept(collapse, len(counts))]
    return Figures(counts[0], collapse, long_run, follows,
                   array.array("H" if model.population < 2 ** 16 else "L", kept))


def decline_kept(collapse, generations):
    """How many of a run's first counts the ensemble keeps to draw the runs through their decline:
    twice the collapse and more, which reaches past the collapse of every run of its model but
    the rarest; where it never collapses, the first thousand. Few, since a sweep's aggregation
    keeps them of every run."""
    return min(generations, DECLINE_KEPT if collapse is None else 2 * collapse + 100)


DECLINE_KEPT = 1000


def score_figures(folder, model):
    """The SHA-256 of the run's Score.csv, as the folder keeps it, and its figures (None where it
    gives none: the aggregation names why), from one reading; raises OSError where it cannot be
    read."""
    with open_run_score(folder, largest_score_file(model.generations)) as source:
        checksum = stream_sha256(source)
        source.seek(0)
        try:
            return checksum, figures_of(source, model)
        except ScoreProblem:
            return checksum, None


def take_and_keep(task):
    """For a run that has just ended, task (its folder, its model, and whether its Score.csv is kept
    compressed): the SHA-256 of its Score.csv and that of the figures it gives, kept beside it
    (None where it gives none, or they cannot be written: the aggregation then reads Score.csv
    instead); or, where Score.csv cannot be read or compressed, the OSError, returned as a worker
    returns it."""
    folder, model, compress = task
    try:
        checksum, figures = score_figures(folder, model)
    except OSError as error:
        return OSError(error.errno, error.strerror)
    kept = None
    if figures is not None:
        try:
            kept = keep_figures(folder, figures, checksum)
        except OSError:
            pass
    if compress:
        try:
            compress_score(folder)
        except OSError as error:
            return OSError(error.errno, error.strerror, COMPRESSED_SCORE)
    return checksum, kept


def figures_here(folder, model, compress=False):
    """take_and_keep, in this process; raises the OSError where Score.csv cannot be read or
    compressed."""
    outcome = take_and_keep((folder, model, compress))
    if isinstance(outcome, OSError):
        raise outcome
    return outcome


def figures_in(pool, folder, model, compress=False):
    """take_and_keep, in one of a pool's workers (workers.WorkerPool), so that a sweep's threads
    never wait on one another's reading; in this thread where its worker ends before it gives it."""
    try:
        outcome = pool.call(take_and_keep, (folder, model, compress), PATIENCE)
    except (WorkerDied, TimeoutError):
        return figures_here(folder, model, compress)
    if isinstance(outcome, OSError):
        raise outcome
    return outcome


PATIENCE = 600  # seconds: a run's figures take a few hundredths of a second


def figures_document(figures, score_sha256):
    """figures.json's content, as bytes."""
    long_run = figures.long_run
    data = {"figures": FIGURES_KIND, "version": FIGURES_VERSION, "score_sha256": score_sha256,
            "first": figures.first, "collapse": figures.collapse, "follows": figures.follows,
            "long_run": None if long_run is None else long_run._asdict(), "decline": figures.decline.tolist()}
    return (json.dumps(data, separators=(",", ":"), allow_nan=False) + "\n").encode()


def keep_figures(folder, figures, score_sha256):
    """Writes the run's figures beside its Score.csv; returns figures.json's SHA-256, which the
    run's manifest records."""
    document = figures_document(figures, score_sha256)
    write_whole(os.path.join(folder, FIGURES), document)
    return hashlib.sha256(document).hexdigest()


def kept_figures(folder, manifest, checksum):
    """The figures kept beside a finished run whose Score.csv has this checksum, and None; or None
    and why they cannot be taken (None where the run kept none, as runs of earlier sweeps did)."""
    path = os.path.join(folder, FIGURES)
    if manifest.figures_sha256 is None:
        return None, None
    try:
        with open_regular(path) as source:
            largest = largest_figures(manifest.model)
            content = source.read(largest + 1)
    except NotRegularFile as error:
        return None, f"its {FIGURES} is {error.strerror}"
    except FileNotFoundError:
        return None, f"its {FIGURES} is missing"
    except OSError as error:
        return None, f"its {FIGURES} cannot be read: {error.strerror}"
    if len(content) > largest or hashlib.sha256(content).hexdigest() != manifest.figures_sha256:
        return None, f"its {FIGURES} is not the one its run wrote (its SHA-256 differs)"
    try:
        data = json.loads(content.decode("utf-8"))
        if not isinstance(data, dict) or data.get("figures") != FIGURES_KIND:
            raise ValueError(f"no run's {FIGURES}")
        if data.get("version") != FIGURES_VERSION:
            return None, f"its {FIGURES} was written by another version of the sweep"
        if data.get("score_sha256") != checksum:
            return None, f"its {FIGURES} was taken from another {SCORE}"
        return figures_from(data, manifest.model), None
    except (ValueError, TypeError, KeyError, RecursionError) as error:
        return None, f"its {FIGURES} does not hold a run's figures ({error})"


def figures_check_out(folder, manifest):
    """Whether a finished run's figures are kept beside it as its manifest says, or it kept none
    (as runs of earlier sweeps did): where not, a sweep takes them again."""
    return manifest.figures_sha256 is None or kept_figures(folder, manifest, manifest.score_sha256)[0] is not None


def largest_figures(model):
    """Bytes: more than the figures of any run of the model hold, whose counts through its decline
    may be as many as its generations, each as long as its population's."""
    return model.generations * (len(str(model.population)) + 1) + 4096


def figures_from(data, model):
    """The figures that figures.json's data gives for a run of model; raises ValueError where
    any of them is no figure of such a run."""
    population, generations = model.population, model.generations

    def count(value):
        return is_whole(value, 0) and value <= population

    first, collapse, follows, decline = data["first"], data["collapse"], data["follows"], data["decline"]
    if not count(first) or not isinstance(follows, bool):
        raise ValueError("its first count or whether it follows the model is wrong")
    if collapse is not None and not (is_whole(collapse, 0) and collapse < generations):
        raise ValueError("its collapse is no generation of the run")
    if (not isinstance(decline, list) or len(decline) != decline_kept(collapse, generations)
            or not all(count(value) for value in decline) or decline[0] != first):
        raise ValueError("its first counts are not the ones kept of such a run")
    long_run = data["long_run"]
    if long_run is not None:
        long_run = LongRunFigures(**long_run)
        numbers = (long_run.mean, long_run.variance) + (() if long_run.fit_p is None else (long_run.fit_p,))
        if (collapse is None or not is_whole(long_run.generations, 1) or long_run.generations != generations - collapse - 1
                or not all(isinstance(value, float) and math.isfinite(value) for value in numbers)):
            raise ValueError("its long run is not the one after its collapse")
        # Only what a long run can give: a mean of counts, a variance, a p-value.
        if (not 0 <= long_run.mean <= population or long_run.variance < 0
                or not (long_run.fit_p is None or 0 <= long_run.fit_p <= 1)):
            raise ValueError("its long run holds figures that no run has")
    elif collapse is not None and collapse + 1 < generations:
        raise ValueError("its long run is missing")
    return Figures(first, collapse, long_run, follows,
                   array.array("H" if population < 2 ** 16 else "L", decline))


def same_figures(one, other):
    """Whether two runs' figures are the same, to the last bit of each number."""
    return figures_document(one, "") == figures_document(other, "")

