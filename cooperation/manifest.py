"""A run's manifest, run.json: what a sweep plans and records of each run, one type (Manifest)
with one reader and one writer."""

import dataclasses
import os
from typing import Optional

from .decimals import is_whole
from .files import read_json, stream_sha256, write_json
from .model_values import ModelValues, largest_population
from .program import LARGEST_SEED
from .scorefile import largest_score_file
from .stored_score import open_run_score


MANIFEST = "run.json"
MANIFEST_KIND = "cooperation run"  # what its "manifest" field says
MESSAGES = "messages.txt"  # what a run wrote on standard error, kept where it wrote anything


@dataclasses.dataclass(frozen=True)
class Manifest:
    """A run's manifest: the run (its model and seed, whether the sweep draws its chart, and whether
    it keeps its Score.csv compressed), how it
    was made (the program, the digest of the sources it was built from, the commit, the compiler
    and the C library), and its outcome. status is planned, running, finished or failed; a
    finished run records its Score.csv's SHA-256, that of the figures kept beside it and the
    milliseconds its generations took; a
    failed one its exit status or signal and the first line it wrote on standard error."""

    model: ModelValues
    seed: int
    chart: Optional[bool] = None
    program: Optional[str] = None
    sources_sha256: Optional[str] = None
    commit: Optional[str] = None
    compiler: Optional[str] = None
    c_library: Optional[str] = None
    status: Optional[str] = None
    exit_status: Optional[int] = None
    signal: Optional[str] = None
    score_sha256: Optional[str] = None
    figures_sha256: Optional[str] = None
    simulation_ms: Optional[int] = None
    problem: Optional[str] = None
    compress: Optional[bool] = None

    def changed(self, **fields):
        return dataclasses.replace(self, **fields)

    def as_json(self):
        data = {"manifest": MANIFEST_KIND}
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            data[field.name] = value.as_json() if field.name == "model" else value
        return data

    def write(self, path):
        write_json(path, self.as_json())

    @classmethod
    def from_json(cls, data):
        """The manifest that a JSON value is; raises ValueError saying what is wrong where it is no
        run's manifest. The run's model and seed are checked as every reader needs them, the
        population bounded; a field of the wrong type reads as missing."""
        if not isinstance(data, dict) or data.get("manifest") != MANIFEST_KIND:
            raise ValueError(f'not the manifest of a run (it has no "manifest": "{MANIFEST_KIND}")')
        model = ModelValues.from_json(data.get("model"), largest=largest_population())
        seed = data.get("seed")
        if not is_whole(seed, 0) or seed > LARGEST_SEED:
            raise ValueError(f"its seed is no whole number from 0 to {LARGEST_SEED}")
        fields = {}
        for field in dataclasses.fields(cls)[2:]:
            value = data.get(field.name)
            if field.name in ("chart", "compress"):
                taken = isinstance(value, bool)
            elif field.name in ("exit_status", "simulation_ms"):
                taken = is_whole(value, -2 ** 63)
            else:
                taken = isinstance(value, str)
            if taken:
                fields[field.name] = value
        return cls(model, seed, **fields)

    def is_finished_run_of(self, plan, folder):
        """Whether this manifest, in folder, says that the folder holds the planned run (its model,
        its seed, from the same sources), finished, and its checksum shows it."""
        if (self.model != plan.model or self.seed != plan.seed or self.sources_sha256 != plan.sources_sha256
                or self.status != "finished" or self.exit_status != 0 or self.score_sha256 is None):
            return False
        try:
            with open_run_score(folder, largest_score_file(self.model.generations)) as source:
                return stream_sha256(source) == self.score_sha256
        except OSError:
            return False


def read_manifest(path, follow=False):
    """The manifest in the regular file at path. Raises OSError where it cannot be read
    (NotRegularFile where it is none), ValueError saying what is wrong where it is no run's
    manifest."""
    return Manifest.from_json(read_json(path, "manifest", follow))


def manifest_or_none(folder):
    """The folder's manifest, or None where there is none to read."""
    try:
        return read_manifest(os.path.join(folder, MANIFEST))
    except (OSError, ValueError):
        return None


def finished_as_planned(folder, manifest, plan):
    """Whether the folder's manifest (None where it has none) says that it holds the planned run,
    finished, and its checksum shows it."""
    return manifest is not None and manifest.is_finished_run_of(plan, folder)


def is_done(folder, model, seed, sources):
    """Whether the folder holds this run, finished, as its manifest says and its checksum shows."""
    return finished_as_planned(folder, manifest_or_none(folder), Manifest(model, seed, sources_sha256=sources))
