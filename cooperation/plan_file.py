"""A printed sweep's plan: one file in the sweep's folder that names the models and the runs its
printed commands run, in order, so many a task. A printed command finds each run it names there
by the run's folder, and a task of an array job finds its runs by its number; the aggregation
finds there the runs planned that have not started. No run folder is made before its run."""

import hashlib
import json
import os

from .decimals import is_whole
from .files import read_json, write_whole
from .folders import real_folders
from .manifest import Manifest
from .model_values import ModelValues, largest_population
from .program import LARGEST_SEED
from .seeds import MOST_RUNS


PLANS = "sweep-plans"  # the folder of the plans, in the sweep's folder
PLAN_KIND = "cooperation sweep plan"
# Bytes: a plan names each run's seed in ranges, and a range takes far fewer than 32 bytes.
LARGEST_PLAN = 32 * MOST_RUNS + (1 << 20)


class Plan:
    """The runs of a printed sweep, in order: each model's seeds as ranges, so many runs a task.
    runs: (model, [(first seed, last seed), ...]) in the order the tasks take them; charts: True
    where every run's chart is drawn, else the seeds whose runs' charts are; compress: whether each
    run's Score.csv is kept compressed."""

    def __init__(self, runs, runs_per_task, sources, charts, compress=False):
        self.runs, self.runs_per_task, self.sources, self.charts = runs, runs_per_task, sources, charts
        self.compress = compress

    @classmethod
    def of(cls, jobs, runs_per_task, sources, charts, compress=False):
        """The plan of these runs, (model, seed) in order."""
        runs = []
        for model, seed in jobs:
            if runs and runs[-1][0] == model and runs[-1][1][-1][1] + 1 == seed:
                runs[-1][1][-1] = (runs[-1][1][-1][0], seed)
            elif runs and runs[-1][0] == model:
                runs[-1][1].append((seed, seed))
            else:
                runs.append((model, [(seed, seed)]))
        return cls(runs, runs_per_task, sources, charts, compress)

    @property
    def total(self):
        return sum(last - first + 1 for _, ranges in self.runs for first, last in ranges)

    @property
    def tasks(self):
        return -(-self.total // self.runs_per_task)

    def every_run(self):
        """Each (model, seed), in order."""
        for model, ranges in self.runs:
            for first, last in ranges:
                for seed in range(first, last + 1):
                    yield model, seed

    def task_runs(self, number):
        """The runs of task number (1 to tasks), in order."""
        start, runs = (number - 1) * self.runs_per_task, []
        for model, ranges in self.runs:
            for first, last in ranges:
                size = last - first + 1
                if start >= size:
                    start -= size
                    continue
                for seed in range(first + start, last + 1):
                    runs.append((model, seed))
                    if len(runs) == self.runs_per_task:
                        return runs
                start = 0
        return runs

    def run_in(self, folder):
        """The model whose run the folder (<model>/seed<N>) is in this plan, and its seed; None
        where the plan holds no such run."""
        key, name = os.path.basename(os.path.dirname(folder)), os.path.basename(folder)
        if not name.startswith("seed") or not name[4:].isdigit():
            return None
        seed = int(name[4:])
        for model, ranges in self.runs:
            if model.key == key and any(first <= seed <= last for first, last in ranges):
                return model, seed
        return None

    def manifest(self, model, seed, program):
        """The planned run's manifest, before it runs."""
        return Manifest(model, seed, self.charts is True or seed in self.charts, program, self.sources,
                        status="planned", compress=self.compress)

    def as_json(self):
        models = []
        for model, _ in self.runs:
            if model not in models:
                models.append(model)
        # A plan that keeps Score.csv as it is says nothing of it, as plans did before.
        return {"plan": PLAN_KIND, "sources_sha256": self.sources,
                **({"compress": True} if self.compress else {}),
                "charts": True if self.charts is True else sorted(self.charts),
                "runs_per_task": self.runs_per_task, "models": [model.as_json() for model in models],
                "runs": [[models.index(model), [list(pair) for pair in ranges]] for model, ranges in self.runs]}

    def write(self, out):
        """Writes the plan into the sweep's folder, under a name of its content (a plan written
        again is the same file); returns its path."""
        content = json.dumps(self.as_json(), separators=(",", ":")) + "\n"
        folder = os.path.join(out, PLANS)
        real_folders(out, folder, make=True)
        path = os.path.join(folder, f"plan-{hashlib.sha256(content.encode()).hexdigest()[:16]}.json")
        if not os.path.isfile(path):
            write_whole(path, content)
        return path

    @classmethod
    def from_json(cls, data):
        """The plan a JSON value is; raises ValueError saying what is wrong where it is none."""
        if not isinstance(data, dict) or data.get("plan") != PLAN_KIND:
            raise ValueError(f'not the plan of a sweep (it has no "plan": "{PLAN_KIND}")')
        largest = largest_population()
        models = data.get("models")
        if not isinstance(models, list):
            raise ValueError('no "models" in it')
        models = [ModelValues.from_json(model, largest=largest) for model in models]
        runs, total = [], 0
        for entry in data.get("runs") if isinstance(data.get("runs"), list) else [None]:
            if (not isinstance(entry, list) or len(entry) != 2 or not is_whole(entry[0], 0)
                    or entry[0] >= len(models) or not isinstance(entry[1], list)):
                raise ValueError('its "runs" are no list of a model and its seeds')
            ranges = []
            for pair in entry[1]:
                if (not isinstance(pair, list) or len(pair) != 2 or not all(is_whole(s, 0) for s in pair)
                        or not pair[0] <= pair[1] <= LARGEST_SEED):
                    raise ValueError('its "runs" hold a range of seeds that is none')
                ranges.append((pair[0], pair[1]))
                total += pair[1] - pair[0] + 1
            runs.append((models[entry[0]], ranges))
        if total > MOST_RUNS:
            raise ValueError(f"it plans more than the {MOST_RUNS} runs a sweep plans at once")
        per_task, sources, charts = data.get("runs_per_task"), data.get("sources_sha256"), data.get("charts")
        if isinstance(charts, list) and all(is_whole(seed, 0) for seed in charts):
            charts = frozenset(charts)
        elif charts is not True:
            charts = None
        if not is_whole(per_task, 1) or not isinstance(sources, str) or charts is None:
            raise ValueError('its "runs_per_task", "sources_sha256" or "charts" is missing')
        if data.get("compress", False) not in (True, False):
            raise ValueError('its "compress" is neither true nor false')
        return cls(runs, per_task, sources, charts, data.get("compress", False) is True)


def read_plan(path):
    """The plan in the regular file at path. Raises OSError where it cannot be read, ValueError
    saying what is wrong where it is no plan."""
    return Plan.from_json(read_json(path, "plan", largest=LARGEST_PLAN))


def plans_in(out):
    """The paths of the plans in a sweep's folder, in order."""
    folder = os.path.join(out, PLANS)
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    return [os.path.join(folder, name) for name in names if name.startswith("plan-") and name.endswith(".json")]
