"""Which model a run had: the one its manifest gives, the one the program that launched the
chart was built with, or the published one; and the words that say which."""

import os
import re
from collections import namedtuple

from .constants import published_values
from .decimals import bonus_value, decimal_text, threshold_value
from .files import STANDARD_INPUT, NotRegularFile, file_sha256, in_system_folder, read_regular_file
from .constants import WHOLE_CONSTANTS
from .errors import ScoreFileError
from .files import LARGEST_MANIFEST
from .manifest import MANIFEST, manifest_model
from .seeds import LARGEST_SEED
from .text import describe_variable, shown


# A run's model as the chart takes it, its seed where known, and where it came from: the
# run's manifest, the program that launched the chart, or the published model; and its defector
# bonus as text, None where its origin does not give it.
RunModel = namedtuple("RunModel", "renewed threshold generations seed origin bonus", defaults=(None,))


# What the summary says of each origin: in a sentence of its own, and beside one value.
ORIGINS = {
    "given": ("as given", "as given"),
    "manifest": ("as the run's run.json gives it", "from run.json"),
    "program": ("as the program that made this run was built", "the program's"),
    "published": ("the published one, assumed: neither a run.json beside the score file nor the program says"
                  " which model made it (for a changed program's run, give --renewed and --threshold)",
                  "published, assumed"),
}


def origin_text(renewed, threshold, origins):
    """The summary's words on the model: its two values, and where each came from."""
    if origins[0] == origins[1]:
        return f"renewed {renewed}, threshold {threshold}, {ORIGINS[origins[0]][0]}"
    return (f"renewed {renewed} ({ORIGINS[origins[0]][1]}), threshold {threshold}"
            f" ({ORIGINS[origins[1]][1]})")


def published_run():
    model = published_values()
    return RunModel(model["renewed"], model["threshold"], model["generations"], None, "published")


# What the program sets in its environment for the chart it launches: the model it was built
# with, and its seed when it was given one.
PROGRAM_VARIABLES = {"renewed": "COOPERATION_RENEWED", "threshold": "COOPERATION_THRESHOLD",
                     "generations": "COOPERATION_GENERATIONS", "width": "COOPERATION_WIDTH",
                     "height": "COOPERATION_HEIGHT"}


SEED_VARIABLE = "COOPERATION_SEED"
BONUS_VARIABLE = "COOPERATION_DEFECTOR_BONUS"


def program_model(environ, score, where):
    """The model that the program which launched the chart tells in its environment, or None
    where no program told one. Raises ScoreFileError, in one line, for values that cannot be
    its model, or that belong to another population than the score file's."""
    given = {name: environ.get(variable) for name, variable in PROGRAM_VARIABLES.items()}
    if all(value is None for value in given.values()):
        return None
    whole = {}
    for name in WHOLE_CONSTANTS:
        value = given[name]
        if value is None or not re.fullmatch(r"[1-9][0-9]*", value):
            raise ScoreFileError(f"the environment's {PROGRAM_VARIABLES[name]} is {describe_variable(value)}, not a"
                                 " whole number from 1: it cannot be the model of the program that made this run;"
                                 " unset the COOPERATION_ variables to draw it")
        whole[name] = int(value)
    try:
        threshold_value(given["threshold"] if given["threshold"] is not None else "")
    except ValueError:
        raise ScoreFileError(f"the environment's {PROGRAM_VARIABLES['threshold']} is"
                             f" {describe_variable(given['threshold'])}, not a decimal in [0, 1): it cannot be the"
                             " model of the program that made this run; unset the COOPERATION_ variables to draw"
                             " it") from None
    seed = environ.get(SEED_VARIABLE)
    if seed is not None:
        if not re.fullmatch(r"[0-9]+", seed) or int(seed) > LARGEST_SEED:
            raise ScoreFileError(f"the environment's {SEED_VARIABLE} is {describe_variable(seed)}, not a seed from 0"
                                 f" to {LARGEST_SEED}; unset it to draw this run")
        seed = int(seed)
    bonus = environ.get(BONUS_VARIABLE)
    if bonus is not None and bonus_value(bonus) is None:
        raise ScoreFileError(f"the environment's {BONUS_VARIABLE} is {describe_variable(bonus)}, not a decimal that a"
                             " float holds: it cannot be the model of the program that made this run; unset the"
                             " COOPERATION_ variables to draw it")
    population = whole["width"] * whole["height"]
    if population != score.population:
        raise ScoreFileError(f"the environment gives the model of a population of {whole['width']} x {whole['height']}"
                             f" = {population} (COOPERATION_WIDTH x COOPERATION_HEIGHT), and {where} holds"
                             f" {score.population}: it belongs to another program; unset the COOPERATION_ variables"
                             " to draw this run")
    return RunModel(whole["renewed"], given["threshold"], whole["generations"], seed, "program",
                    decimal_text(bonus) if bonus is not None else None)


def manifest_path(source):
    """Where the manifest of a score file lies: beside it, for a file in a folder."""
    if source in STANDARD_INPUT or in_system_folder(source):
        return None
    return os.path.join(os.path.dirname(source), MANIFEST)


def read_manifest(source, score):
    """The model that the manifest beside the score file gives, or None where there is none.
    Raises ScoreFileError, in one line, for a manifest that cannot say which model its run had:
    the chart would draw another one."""
    path = manifest_path(source)
    if path is None:
        return None
    where = shown(path)
    try:
        content = read_regular_file(path, LARGEST_MANIFEST + 1, follow=True)
    except FileNotFoundError:
        return None
    except NotRegularFile:
        raise ScoreFileError(f"{where} is no regular file, so it is no manifest: move it away to draw this run") from None
    except OSError as error:
        raise ScoreFileError(f"{where} cannot be read: {error.strerror or error}") from None
    try:
        data, whole, threshold = manifest_model(content)
    except (ValueError, RecursionError) as problem:
        raise ScoreFileError(f"{where}: {problem}, so the chart cannot tell which model its run had: mend the"
                             " manifest or move it away") from None
    population = whole["width"] * whole["height"]
    if population != score.population:
        raise ScoreFileError(f"{where} is the manifest of a population of {whole['width']} x {whole['height']} ="
                             f" {population}, and the score file beside it holds {score.population}: it belongs to"
                             " another run; move it away to draw this one")
    checksum = data.get("score_sha256")
    if isinstance(checksum, str) and checksum != file_sha256(source):
        raise ScoreFileError(f"{where} is the manifest of another run: the score file beside it is not the one it"
                             " gives the SHA-256 of; move it away to draw this one")
    seed = data.get("seed")
    return RunModel(whole["renewed"], threshold, whole["generations"],
                    seed if isinstance(seed, int) and not isinstance(seed, bool) and 0 <= seed <= LARGEST_SEED
                    else None, "manifest")
