"""A run's manifest, run.json: what a sweep plans and records of each run, and how a reader
checks it."""

import json
import os

from .constants import ModelValues, largest_population, model_values
from .decimals import bonus_value, decimal_text
from .files import LARGEST_MANIFEST, read_regular_file, regular_file_sha256, write_whole
from .seeds import LARGEST_SEED


MANIFEST = "run.json"
MANIFEST_KIND = "cooperation run"  # what its "manifest" field says


def manifest_model(content):
    """A manifest's bytes read: (the manifest, its model's whole numbers by name, its threshold as
    text); raises ValueError saying what is wrong."""
    if len(content) > LARGEST_MANIFEST:
        raise ValueError(f"longer than {LARGEST_MANIFEST} bytes, which no manifest is")
    try:
        data = json.loads(content.decode("utf-8"))
    except UnicodeDecodeError:
        raise ValueError("not text") from None
    except ValueError as error:
        raise ValueError(f"not JSON ({error})") from None
    if not isinstance(data, dict) or data.get("manifest") != MANIFEST_KIND:
        raise ValueError(f'not the manifest of a run (it has no "manifest": "{MANIFEST_KIND}")')
    whole, threshold = model_values(data.get("model"), largest=largest_population())
    return data, whole, threshold


SCORE = "Score.csv"
MESSAGES = "messages.txt"  # what a run wrote on standard error, kept where it wrote anything


def plan_of(model, seed, program, sources, commit, compiler):
    return {"manifest": MANIFEST_KIND, "model": model.as_json(), "seed": seed, "program": program,
            "sources_sha256": sources, "commit": commit, "compiler": compiler, "c_library": None,
            "status": "planned", "exit_status": None, "signal": None, "score_sha256": None,
            "simulation_ms": None, "problem": None}


def read_json(path):
    """The JSON object in the regular file at path (a link is not followed, a pipe never waited
    on), or None where there is none to read."""
    try:
        content = read_regular_file(path, LARGEST_MANIFEST + 1)
        data = json.loads(content.decode("utf-8")) if len(content) <= LARGEST_MANIFEST else None
    except (OSError, ValueError, RecursionError):
        return None
    return data if isinstance(data, dict) else None


def write_json(path, data):
    """Written aside under a name of its own and renamed, so that a manifest is always whole."""
    write_whole(path, json.dumps(data, indent=2) + "\n")


def whole_from(value, lowest):
    """Whether a manifest's value is a whole number (JSON's true is none) of at least lowest."""
    return isinstance(value, int) and not isinstance(value, bool) and value >= lowest


def manifest_run(manifest):
    """The model and seed a manifest gives, checked as the visualiser checks a model, its numbers
    bounded; raises ValueError where it gives none."""
    if not isinstance(manifest, dict) or not isinstance(manifest.get("model"), dict):
        raise ValueError("no model")
    given = manifest["model"]
    whole, threshold = model_values(given, largest=largest_population())
    seed = manifest.get("seed")
    if not whole_from(seed, 0) or seed > LARGEST_SEED or bonus_value(given.get("defector_bonus")) is None:
        raise ValueError("no seed or bonus")
    model = ModelValues(renewed=whole["renewed"], threshold=decimal_text(threshold),
                  defector_bonus=decimal_text(given["defector_bonus"]), width=whole["width"],
                  height=whole["height"], generations=whole["generations"])
    return model, seed


def finished_as_planned(folder, manifest, plan):
    """Whether the manifest says that the folder holds the planned run, finished, and its
    checksum shows it."""
    if (manifest is None or manifest.get("model") != plan["model"] or manifest.get("seed") != plan["seed"]
            or manifest.get("sources_sha256") != plan["sources_sha256"] or manifest.get("status") != "finished"
            or manifest.get("exit_status") != 0 or not isinstance(manifest.get("score_sha256"), str)):
        return False
    try:
        return regular_file_sha256(os.path.join(folder, SCORE)) == manifest["score_sha256"]
    except OSError:
        return False


def is_done(folder, model, seed, sources):
    """Whether the folder holds this run, finished, as its manifest says and its checksum shows."""
    plan = {"model": model.as_json(), "seed": seed, "sources_sha256": sources}
    return finished_as_planned(folder, read_json(os.path.join(folder, MANIFEST)), plan)
