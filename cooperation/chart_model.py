"""Which model a chart draws: the one its run's manifest gives, the one the program that
launched the chart was built with, or the published one; and the words that say which."""

import os
import re
from collections import namedtuple

from .errors import InputError
from .chart_files import STANDARD_INPUT, in_system_folder
from .files import NotRegularFile, file_sha256
from .manifest import MANIFEST, read_manifest
from .model_values import ModelValues, published_model
from .program import LARGEST_SEED, SEED_VARIABLE
from .text import describe_variable, shown


# The model a chart draws, its run's seed where known, and where they came from: the run's
# manifest, the program that launched the chart, or the published model.
ChartModel = namedtuple("ChartModel", "values seed origin")


# What the summary says of each origin: in a sentence of its own, and beside one value.
ORIGINS = {
    "given": ("as given", "as given"),
    "manifest": ("as the run's run.json gives it", "from run.json"),
    "program": ("as the program that made this run was built", "the program's"),
    "published": ("the published one, assumed: neither a run.json beside the score file nor the program says"
                  " which model made it (for a changed program's run, give --renewed, --threshold and"
                  " --defector-bonus)", "published, assumed"),
}


def model_text(values):
    """The summary's words on the model: each value (name, value, origin) and where it came from."""
    if len({origin for _, _, origin in values}) == 1:
        return ", ".join(f"{name} {value}" for name, value, _ in values) + f", {ORIGINS[values[0][2]][0]}"
    return ", ".join(f"{name} {value} ({ORIGINS[origin][1]})" for name, value, origin in values)


def published_run():
    return ChartModel(published_model(), None, "published")


def program_model(environ, score, where):
    """The model that the program which launched the chart tells in its environment, or None
    where no program told one. Raises InputError, in one line, for values that cannot be its
    model, or that belong to another population than the score file's."""
    values = ModelValues.from_environment(environ)
    if values is None:
        return None
    seed = environ.get(SEED_VARIABLE)
    if seed is not None:
        if not re.fullmatch(r"[0-9]+", seed) or int(seed) > LARGEST_SEED:
            raise InputError(f"the environment's {SEED_VARIABLE} is {describe_variable(seed)}, not a seed from 0"
                             f" to {LARGEST_SEED}; unset it to draw this run")
        seed = int(seed)
    if values.population != score.population:
        raise InputError(f"the environment gives the model of a population of {values.width} x {values.height}"
                         f" = {values.population} (COOPERATION_WIDTH x COOPERATION_HEIGHT), and {where} holds"
                         f" {score.population}: it belongs to another program; unset the COOPERATION_ variables"
                         " to draw this run")
    return ChartModel(values, seed, "program")


def manifest_path(source):
    """Where the manifest of a score file lies: beside it, for a file in a folder."""
    if source in STANDARD_INPUT or in_system_folder(source):
        return None
    return os.path.join(os.path.dirname(source), MANIFEST)


def manifest_model(source, score):
    """The model that the manifest beside the score file gives, or None where there is none.
    Raises InputError, in one line, for a manifest that cannot say which model its run had: the
    chart would draw another one."""
    path = manifest_path(source)
    if path is None:
        return None
    where = shown(path)
    try:
        manifest = read_manifest(path, follow=True)
    except FileNotFoundError:
        return None
    except NotRegularFile:
        raise InputError(f"{where} is no regular file, so it is no manifest: move it away to draw this run") from None
    except OSError as error:
        raise InputError(f"{where} cannot be read: {error.strerror or error}") from None
    except ValueError as problem:
        raise InputError(f"{where}: {problem}, so the chart cannot tell which model its run had: mend the"
                         " manifest or move it away") from None
    values = manifest.model
    if values.population != score.population:
        raise InputError(f"{where} is the manifest of a population of {values.width} x {values.height} ="
                         f" {values.population}, and the score file beside it holds {score.population}: it belongs"
                         " to another run; move it away to draw this one")
    if manifest.score_sha256 is not None and manifest.score_sha256 != file_sha256(source):
        raise InputError(f"{where} is the manifest of another run: the score file beside it is not the one it"
                         " gives the SHA-256 of; move it away to draw this one")
    return ChartModel(values, manifest.seed, "manifest")
