"""A sweep's plan: its models (every combination of the values given), its seeds, a folder for
each run, the runs not done yet, and the programs that run them built."""

import itertools
import os

from .build import Build, commit_text, require_build_tools, sources_digest
from .build_rules import model_refusal
from .model_values import CONSTANTS, ModelValues, largest_population, published_model
from .errors import SweepError
from .files import is_regular
from .folders import LocksUnsupported, check_locks, safe_folder
from .manifest import Manifest, is_done, manifest_or_none
from .program import CHART_FILE
from .run_figures import figures_check_out
from .seeds import MOST_RUNS, too_many_runs
from .text import plural, shown


def sweep_models(arguments):
    """Every combination of the constants' values given, in the order given; a constant not given
    keeps its published value."""
    published = published_model()
    values = []
    for constant in CONSTANTS:
        given = getattr(arguments, constant.name)
        chosen = given if given else [getattr(published, constant.name)]
        values.append(list(dict.fromkeys(chosen)))  # in the order given, each once
    return [ModelValues(*combination) for combination in itertools.product(*values)]


CHARTED = 3  # the seeds of each model whose runs' charts a sweep draws, unless told otherwise


def make_folder(path, what):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise SweepError(f"cannot make {what} {shown(path)}: {error.strerror}") from None


class Sweep:
    def __init__(self, models, seeds, out, build_root, jobs, charts, progress, compress=False):
        """charts: True for every run's chart, False for none, None for those of the first CHARTED
        seeds; compress: whether each run's Score.csv is kept compressed."""
        self.models, self.seeds, self.out, self.build_root = models, seeds, out, build_root
        self.jobs, self.progress, self.compress = jobs, progress, compress
        # The seeds whose runs' charts are drawn; None: every one.
        self.charted = None if charts else tuple(seeds[:CHARTED]) if charts is None else ()
        self.sources = sources_digest()

    @classmethod
    def from_arguments(cls, arguments, progress):
        """The sweep the command line asks for; SweepError where it plans more runs than a sweep
        takes at once, or a model that the build would refuse, in the build's own line, before
        anything is built."""
        models = sweep_models(arguments)
        seeds = arguments.seeds or []
        if len(models) * len(seeds) > MOST_RUNS:
            raise SweepError(too_many_runs(f"{plural(len(models), 'model')} of {plural(len(seeds), 'seed')} are"
                                           f" {len(models) * len(seeds)} runs"))
        for model in models:
            refusal = model_refusal(model, largest_population())
            if refusal is not None:
                raise SweepError(f"the model {model.label()} is not built: {refusal}")
        return cls(models, seeds, os.path.abspath(arguments.out), os.path.abspath(arguments.build_folder),
                   arguments.jobs, arguments.charts, progress, arguments.compress)

    def check_locks(self, out_too=True):
        """SweepError, in one line, where the folders' file system takes no locks, which claim each
        run and build; a line of warning where they hold on this machine alone."""
        for folder in ([self.out] if out_too else []) + [self.build_root]:
            try:
                check_locks(folder, self.progress.say)
            except LocksUnsupported as error:
                raise SweepError(error.strerror) from None

    @property
    def total(self):
        return len(self.models) * len(self.seeds)

    def folder(self, model, seed):
        return os.path.join(self.out, model.key, f"seed{seed}")

    def done(self, model, seed):
        folder = self.folder(model, seed)
        return safe_folder(self.out, folder) and is_done(folder, model, seed, self.sources)

    def not_done(self):
        """Each run not done yet, or done without the chart the sweep draws or the figures it keeps,
        (model, seed), in order."""
        return ((model, seed) for model in self.models for seed in self.seeds
                if not self.done(model, seed) or self.incomplete(model, seed))

    @property
    def charts(self):
        """Whether the sweep draws any run's chart."""
        return self.charted is None or bool(self.charted)

    def chart_of(self, seed):
        return self.charted is None or seed in self.charted

    def uncharted(self, model, seed):
        return self.chart_of(seed) and not is_regular(os.path.join(self.folder(model, seed), CHART_FILE))

    def incomplete(self, model, seed):
        """Whether a run done lacks its chart, or the figures it kept no longer check out: the
        sweep draws or takes them again without running the run again."""
        if self.uncharted(model, seed):
            return True
        folder = self.folder(model, seed)
        manifest = manifest_or_none(folder)
        return manifest is not None and not figures_check_out(folder, manifest)

    def pending(self):
        """The runs not done yet, by model; and the runs done whose chart or figures are missing."""
        waiting, uncharted = {}, []
        for model in self.models:
            for seed in self.seeds:
                if not self.done(model, seed):
                    waiting.setdefault(model, []).append(seed)
                elif self.incomplete(model, seed):
                    uncharted.append((model, seed))
        return waiting, uncharted

    def to_do(self, build, err):
        """The runs not done yet, by model, with the programs of their models built first where
        build; the runs done whose chart is missing; and the builds made."""
        waiting, uncharted = self.pending()
        builds = {}
        if waiting and build:
            require_build_tools(err)
            builds = self.build(list(waiting))
        return waiting, uncharted, builds

    def runners_jobs(self, builds, runs):
        """Each of the runs, (model, seed), as the (folder, plan) a runner takes, made when it is
        wanted: a sweep of a million runs holds only those it is running."""
        for model, seed in runs:
            yield self.folder(model, seed), self.plan(builds, model, seed)

    def build(self, models):
        """Builds the programs of these models; returns each one's Build."""
        commit, builds = commit_text(), {}
        for number, model in enumerate(models, 1):
            build = Build(self.build_root, model)
            what = f"building {model.label()} ({number} of {len(models)})"
            self.progress.show(what)
            build.make(self.jobs, lambda percent: self.progress.show(f"{what}: {percent}%"))
            builds[model] = (build, commit, build.compiler())
        self.progress.clear()
        return builds

    def plan(self, builds, model, seed):
        build, commit, compiler = builds.get(model) or (Build(self.build_root, model), None, None)
        return Manifest(model, seed, self.chart_of(seed), build.program, self.sources, commit, compiler,
                        status="planned", compress=self.compress)
