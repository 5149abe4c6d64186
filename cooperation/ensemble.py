"""The runs of a sweep held together against the model's distributions: each model's set of
runs, its figures and the ensemble's table."""

import csv
import io
import math
import os
from fractions import Fraction

from .constants import NAMES, ModelValues
from .files import write_whole
from .model import BAND, CollapseChances, Prediction, binomial_pmf, quantile
from .runfolders import KINDS, Problem, examine_all, model_of, run_folders
from .seeds import seed_ranges
from .statistics import (ENSEMBLES, FEWEST_FOR_TEST, p_value_text, pooled_categories, simulated_fit,
                         two_sided_chi_square)
from .text import decimal, percent, plural, shown


FIT_LEVEL = 0.05  # the share of runs whose own fit falls below this is held to this share


class MixedCounts:
    """The count of cooperators in each generation, mixed over runs from different first counts
    in their proportions: each run's distribution from its own Prediction, and after it has
    settled the fresh values'. Kept for the first generations only, and for every stride-th of
    them where they are many, enough to draw: a long decline of a large population would
    otherwise keep a wide distribution for each of thousands of generations. figure() gives the
    mean, or the 5% or 95% point, of a generation as the nearest one kept before it has it."""

    def __init__(self, model, generations, points=2000):
        self.model, self.generations = model, generations
        self.stride = max(1, -(-generations // points))
        self.lowest, self.chances = [], []
        self.added = []  # [weight, last generation given] of each run's Prediction

    def adder(self, weight):
        """What a Prediction calls with each generation's distribution, to add it at this weight."""
        entry = [weight, -1]
        self.added.append(entry)

        def add(generation, lowest, distribution):
            entry[1] = generation
            self.add(generation, lowest, distribution, weight)
        return add

    def add(self, generation, lowest, distribution, weight):
        if generation >= self.generations or generation % self.stride:
            return
        index = generation // self.stride
        while len(self.chances) <= index:
            self.lowest.append(lowest)
            self.chances.append([])
        low, chances = self.lowest[index], self.chances[index]
        if lowest < low:
            chances[:0] = [0.0] * (low - lowest)
            self.lowest[index] = low = lowest
        end = lowest - low + len(distribution)
        if len(chances) < end:
            chances.extend([0.0] * (end - len(chances)))
        for i, chance in enumerate(distribution, lowest - low):
            chances[i] += weight * chance

    def figures(self):
        """Each kept generation's mean and 5% and 95% points, every run's distribution added."""
        # A Prediction stops once its run has settled at the fresh values, which hold from then on.
        for weight, given in self.added:
            for index in range(given // self.stride + 1, len(self.chances)):
                self.add(index * self.stride, 0, self.model.fresh, weight)
        self.mean = [sum((low + i) * p for i, p in enumerate(chances))
                     for low, chances in zip(self.lowest, self.chances)]
        self.lower = [quantile(chances, low, BAND[0]) for low, chances in zip(self.lowest, self.chances)]
        self.upper = [quantile(chances, low, BAND[1]) for low, chances in zip(self.lowest, self.chances)]
        self.lowest = self.chances = None  # the figures are all that is drawn
        return self

    def figure(self, values, generation):
        """This generation's figure of the values (mean, lower or upper)."""
        return values[min(generation // self.stride, len(values) - 1)]


class Spread:
    """One long-run figure of many runs (their means, or their variances) against the model's
    exact mean of it and its variance for each run."""

    def __init__(self, values, expected, variances):
        self.runs = len(values)
        self.mean = sum(values) / self.runs
        self.expected = expected
        self.model_spread = math.sqrt(sum(variances) / self.runs)
        self.z = (self.mean - expected) / (math.sqrt(sum(variances)) / self.runs)
        self.spread = self.spread_p = None
        if self.runs >= 2:
            self.spread = math.sqrt(sum((v - self.mean) ** 2 for v in values) / (self.runs - 1))
            self.spread_p = two_sided_chi_square((self.runs - 1) * (self.spread / self.model_spread) ** 2,
                                                 self.runs - 1)


class SetFigures:
    """The runs of one model, side by side with the model's distributions."""

    def __init__(self, model, runs):
        self.model, self.runs = model, sorted(runs, key=lambda run: run.seed)
        self.vmodel = model_of(model.renewed, model.threshold)
        self.contradicting = sum(not run.follows for run in self.runs)
        # The model culls cooperators first, which takes a defector earning more.
        self.applies = Fraction(model.defector_bonus) > 0 and not self.contradicting
        self.collapses = [run.collapse for run in self.runs if run.collapse is not None]
        self.never = len(self.runs) - len(self.collapses)
        self.distribution = self.mixture() if self.applies else None
        self.fit = self.collapse_fit() if self.applies else None
        long = [run for run in self.runs if run.long_run and run.long_run.generations >= FEWEST_FOR_TEST]
        self.long_runs = long if self.applies else []
        self.short = len(self.runs) - len(long)
        self.means = self.variances = None
        if self.long_runs:
            m = self.vmodel
            lengths = [run.long_run.generations for run in self.long_runs]
            self.means = Spread([run.long_run.mean for run in self.long_runs], m.mean,
                                [m.variance / n for n in lengths])
            if m.shape_testable:
                self.variances = Spread([run.long_run.variance for run in self.long_runs], m.variance,
                                        [m.sample_variance_variance(n) for n in lengths])
            self.typical_length = sorted(lengths)[len(lengths) // 2]
        fits = [run.long_run.fit_p for run in self.long_runs if run.long_run.fit_p is not None]
        self.fits, self.poor_fits = len(fits), sum(p < FIT_LEVEL for p in fits)
        self.only_fit = fits[0] if len(fits) == 1 else None

    def mixture(self):
        """The model's chance that a run collapses in each generation 0..G-1, and at G that it does
        not within the run: each run's own from its first count (kept in self.own), mixed in the
        runs' proportions."""
        generations, runs = self.model.generations, len(self.runs)
        self.starts = {}
        for run in self.runs:
            self.starts[run.first] = self.starts.get(run.first, 0) + 1
        # The count in each generation too, mixed alike, for the runs drawn through their decline.
        self.counts_model = MixedCounts(self.vmodel, max(len(run.decline) for run in self.runs))
        self.own = {first: CollapseChances(Prediction(self.vmodel, first, generations,
                                                      self.counts_model.adder(count / runs)).collapsed, generations)
                    for first, count in self.starts.items()}
        self.counts_model.figures()
        mixture = [0.0] * (generations + 1)
        for first, count in self.starts.items():
            for generation, chance in self.own[first].items():
                if chance:
                    mixture[generation] += count / runs * chance
        return mixture

    def collapse_fit(self):
        return collapse_fit([(run.first, run.collapse) for run in self.runs], self.own, self.distribution)

    def decline_end(self):
        """The last generation the runs are drawn through their decline to: a quarter past the
        latest collapse, the model's or a run's, within what every run keeps of its counts."""
        kept = min(len(run.decline) for run in self.runs) - 1
        if not self.collapses and not self.applies:
            return kept
        return min(kept, round(self.latest_collapse() * 1.25) + 5)

    def latest_collapse(self):
        """The latest collapse a run had, or the model's 95% point where that is later."""
        return max(self.collapses + ([self.quantile(BAND[1])] if self.applies else []))

    def runs_over_time(self, end):
        """The runs' mean count and their 5% and 95% points in each generation 0..end, as the
        model's quantiles are taken: the smallest count that many of the runs reach."""
        figures = []
        runs = len(self.runs)
        for generation in range(end + 1):
            counts = sorted(run.decline[generation] for run in self.runs)
            figures.append((sum(counts) / runs, *(counts[max(math.ceil(q * runs - 1e-9), 1) - 1] for q in BAND)))
        return figures

    def quantile(self, probability):
        """The model's collapse generation at this quantile; the run's length where it is beyond it."""
        return quantile(self.distribution, 0, probability)

    def seeds_text(self):
        return seed_ranges([run.seed for run in self.runs])

    def lines(self):
        """The set's figures, as the console and the chart give them."""
        m, vm = self.model, self.vmodel
        one = len(self.runs) == 1
        result = [f"{plural(len(self.runs), 'run')} ({'seed' if one else 'seeds'} {self.seeds_text()}), starting from"
                  f" {span([r.first for r in self.runs])} cooperators"]
        if self.contradicting:
            which = ("it is not a run of the model" if one else
                     f"{self.contradicting} of them {'is not a run' if self.contradicting == 1 else 'are not runs'}"
                     " of the model")
            result.append(f"{which} (a count the model cannot reach"
                          " from the one before): the model is not drawn for this set")
        elif not self.applies:
            result.append(f"a defector bonus of {m.defector_bonus}: the model holds only where a defector earns more,"
                          " so it is not drawn for this set")
        collapse = f"Collapse ({m.renewed} or fewer cooperators): "
        if self.collapses:
            if len(self.runs) == 1:
                collapse += f"generation {self.collapses[0]}"
            elif min(self.collapses) == max(self.collapses):
                collapse += f"generation {self.collapses[0]} in every run" + (" that collapsed" if self.never else "")
            else:
                collapse += f"generations {span(self.collapses)} across the runs, median {median(self.collapses)}"
        else:
            collapse += "no run collapsed"
        if self.never:
            collapse += f"; {self.never} did not collapse within {m.generations} generations"
        result.append(collapse)
        if self.applies:
            early, middle, late = (self.quantile(q) for q in (BAND[0], 0.5, BAND[1]))
            # Whole generations hold more than the 90% between the 5% and 95% points: the range's
            # own chance is what it holds.
            within = percent(sum(self.distribution[early:late + 1]))
            where = (f"at {self.generation_text(early)}" if early == late else
                     f"within {self.generation_text(early)}-{self.generation_text(late)}")
            source = "its first count" if one else "each run's own first count"
            result.append(f"the model, from {source}: median {self.generation_text(middle)}, {within} {where}")
            certain = self.distribution.index(max(self.distribution))
            if self.fit is None and self.distribution[certain] >= 1 - 1e-9:
                when = f"in generation {certain}" if certain < m.generations else "after the run's end"
                result.append(f"no test of the collapse generations: the model puts every run's collapse {when}")
            elif self.fit is None:
                result.append("too few runs for a test of the collapse generations against the model")
            else:
                fit = self.fit
                result.append(f"fit of the collapse generations to the model: chi-square {fit.statistic:.1f} over"
                              f" {fit.categories} categories, {p_value_text(fit.p)} (from {fit.ensembles:,} ensembles"
                              " of these runs drawn by the model, each from its own first count)")
        if self.means is not None:
            a, b = self.means, self.variances
            which = (f"{self.long_runs[0].long_run.generations} generations after the collapse" if one else
                     f"{plural(a.runs, 'run')} with at least {FEWEST_FOR_TEST} generations after the collapse")
            result.append(f"Long run ({which}): {'its mean' if one else 'mean of their means'} {a.mean:.4f} against"
                          f" the model's {decimal(a.expected, 4)}, z = {a.z:.2f}" + spread_text(a, 4))
            if b is None:
                whose = "its variance and own fit" if one else "their variances and own fits"
                result.append(f"{whose}: no tests of their own, since every count is 0 or 1, so that a run's variance"
                              " and fit follow from its mean")
            else:
                result.append(f"{'its variance' if one else 'mean of their variances'} {b.mean:.3f} against the model's {decimal(b.expected, 4)},"
                              f" z = {b.z:.2f}" + spread_text(b, 3))
            if self.only_fit is not None:
                result.append(f"its own fit to {vm.fresh_name}: {p_value_text(self.only_fit)}")
            elif self.fits:
                low, high, chance = poor_fits_range(self.fits)
                result.append(f"runs whose own fit to {vm.fresh_name} gives p below {FIT_LEVEL}: {self.poor_fits} of"
                              f" {self.fits} ({percent(self.poor_fits / self.fits, 2)}), where the model expects"
                              f" {percent(FIT_LEVEL)}, and {span([low, high])} of {self.fits} in {percent(chance)} of"
                              " sweeps")
        elif self.applies:
            result.append(f"Long run: no run has {FEWEST_FOR_TEST} generations after its collapse")
        return result

    def generation_text(self, generation):
        return f"{generation}" if generation < self.model.generations else f"beyond {self.model.generations - 1}"


def poor_fits_range(fits):
    """How many of this many runs' own fits the model puts below FIT_LEVEL: the central range of
    Binomial(fits, FIT_LEVEL) that leaves at most 2.5% out at either end, and its exact chance."""
    chances = binomial_pmf(fits, FIT_LEVEL)
    low, high = quantile(chances, 0, 0.025), quantile(chances, 0, 0.975)
    return low, high, sum(chances[low:high + 1])


def collapse_fit(runs, own, mixture, ensembles=ENSEMBLES):
    """Pearson's chi-square of the runs' collapse generations (first count, collapse or None)
    against the mixture of their own distributions (own, by first count), pooled as the visualiser
    pools a run's counts, its p-value from ensembles drawn from each run's own distribution; None
    with too few runs for two categories."""
    generations = len(mixture) - 1
    observed, starts = [0] * (generations + 1), {}
    for first, collapse in runs:
        observed[collapse if collapse is not None else generations] += 1
        starts[first] = starts.get(first, 0) + 1
    # Only the generations that the model or a run gives a chance: the pooling then does the same.
    used = [g for g in range(generations + 1) if observed[g] or mixture[g] > 0]
    low, high = used[0], used[-1]
    categories = pooled_categories([p * len(runs) for p in mixture[low:high + 1]])
    if len(categories) < 2:
        return None
    ranges = [(low + first, low + last + 1) for first, last in categories]
    groups = [([own[first].within(a, b) for a, b in ranges], count) for first, count in starts.items()]
    return simulated_fit([sum(observed[a:b]) for a, b in ranges], groups, ensembles)


def span(values):
    """The range of the values, or the one value they all are."""
    low, high = min(values), max(values)
    return f"{low}" if low == high else f"{low}-{high}"


def spread_text(spread, digits):
    if spread.spread is None:
        return ""
    return (f"; their spread {spread.spread:.{digits}f} against the model's {spread.model_spread:.{digits}f},"
            f" {p_value_text(spread.spread_p)}")


def median(values):
    """The median of whole numbers, as text: 52, or 52.5 between two."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    return f"{ordered[middle]}" if len(ordered) % 2 else decimal((ordered[middle - 1] + ordered[middle]) / 2, 9)


ONE_DRAW = ("One run is one draw. Each seed runs the same model with other random numbers, so its collapse"
            " generation, its long-run mean and variance and its own fit differ from run to run by chance alone;"
            " a model is held to how the runs spread, against its distributions, never to one run.")


class Ensemble:
    """The runs of a sweep's folder, read, grouped by model and held to the model's distributions."""

    def __init__(self, out, jobs, failures=None):
        self.out = out
        folders, self.problems = run_folders(out)
        # A run that failed before its folder held anything of it is counted all the same.
        named = set(folders) | {problem.folder for problem in self.problems}
        self.problems += [Problem(folder, "failed", text) for folder, text in (failures or {}).items()
                          if folder not in named]
        runs, seen = {}, {}
        for found in examine_all(folders, jobs):
            # A run that failed in this sweep is a failed run, whatever its folder could keep of it.
            if failures and found.folder in failures:
                found = Problem(found.folder, "failed", failures[found.folder])
            if isinstance(found, Problem):
                self.problems.append(found)
                continue
            # Two folders with one Score.csv hold one draw (a copy, or seeds 0 and 1): counted once.
            key = (found.model, found.checksum)
            if key in seen:
                self.problems.append(Problem(found.folder, "duplicate", f"the same run as {self.name(seen[key])}"))
                continue
            seen[key] = found.folder
            runs.setdefault(found.model, []).append(found)
        self.sets = [SetFigures(model, runs[model]) for model in sorted(runs, key=ModelValues.order)]
        self.runs = sum(len(s.runs) for s in self.sets)

    def name(self, folder):
        return shown(os.path.relpath(folder, self.out))

    @property
    def varied(self):
        """The constants that differ between the sets."""
        return [name for name in NAMES if len({getattr(s.model, name) for s in self.sets}) > 1]

    def left_out_lines(self):
        counts = {}
        for problem in self.problems:
            counts[problem.kind] = counts.get(problem.kind, 0) + 1
        if not counts:
            return []
        return ["Left out: " + "; ".join(f"{plural(n, 'run folder')} {KINDS[kind]}" for kind, n in counts.items())]

    def summary_lines(self):
        """The ensemble in words, as the console and the chart give it: (level, text)."""
        lines = [(0, f"{plural(self.runs, 'run')} of {plural(len(self.sets), 'model')}"
                     f" in {shown(os.path.basename(os.path.abspath(self.out)))}")]
        lines += [(0, line) for line in self.left_out_lines()]
        lines.append((0, ONE_DRAW))
        for figures in self.sets:
            lines.append((0, figures.model.label().capitalize() + ":"))
            lines += [(1, line) for line in figures.lines()]
        return lines

    def rows(self):
        """ensemble.csv: a row per run."""
        header = ["run", *NAMES, "seed", "starting_count", "collapse_generation", "long_run_generations",
                  "long_run_mean", "long_run_variance", "fit_p", "follows_model"]
        yield header
        for figures in self.sets:
            for run in figures.runs:
                long_run = run.long_run
                yield [self.name(run.folder), *(getattr(run.model, name) for name in NAMES), run.seed, run.first,
                       "" if run.collapse is None else run.collapse,
                       long_run.generations if long_run else 0,
                       figure(long_run.mean) if long_run else "",
                       figure(long_run.variance) if long_run else "",
                       figure(long_run.fit_p) if long_run and long_run.fit_p is not None else "",
                       "yes" if run.follows else "no"]


def figure(value):
    return f"{value:.6g}"


def write_csv(path, rows):
    """Written whole or not at all, as the chart is."""
    table = io.StringIO()
    csv.writer(table, lineterminator="\n").writerows(rows)
    write_whole(path, table.getvalue())
