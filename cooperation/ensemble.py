"""The runs of a sweep held together against the model's distributions: each model's set of
runs, its figures and the ensemble's table."""

import csv
import io
import math
import os
from fractions import Fraction

from .model_values import NAMES, ModelValues
from .files import write_whole
from .decline import Decline, rank
from .model import BAND, CollapseChances, binomial_pmf, quantile, step
from .build import sources_digest
from .examine_runs import KINDS, Problem, examine_all, run_folders
from .run_figures import model_of
from .seeds import seed_ranges
from .statistics import (ENSEMBLES, FEWEST_FOR_TEST, POOR_FIT, drawn_error, p_value_text, pooled_categories,
                         simulated_tests, two_sided_chi_square)
from .text import decimal, percent, plural, shown


FIT_LEVEL = 0.05  # the share of runs whose own fit falls below this is held to this share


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
        self.chain = model_of(model.renewed, model.threshold)  # the chain the counts follow
        self.contradicting = sum(not run.follows for run in self.runs)
        # The model culls cooperators first, which takes a defector earning more.
        self.applies = Fraction(model.defector_bonus) > 0 and not self.contradicting
        self.collapses = [run.collapse for run in self.runs if run.collapse is not None]
        self.never = len(self.runs) - len(self.collapses)
        self.distribution = self.mixture() if self.applies else None
        self.fit = self.collapse_tests() if self.applies else None
        long = [run for run in self.runs if run.long_run and run.long_run.generations >= FEWEST_FOR_TEST]
        self.long_runs = long if self.applies else []
        self.short = len(self.runs) - len(long)
        self.means = self.variances = None
        if self.long_runs:
            chain = self.chain
            lengths = [run.long_run.generations for run in self.long_runs]
            self.means = Spread([run.long_run.mean for run in self.long_runs], chain.mean,
                                [chain.variance / n for n in lengths])
            if chain.shape_testable:
                self.variances = Spread([run.long_run.variance for run in self.long_runs], chain.variance,
                                        [chain.sample_variance_variance(n) for n in lengths])
            self.typical_length = sorted(lengths)[len(lengths) // 2]
        fits = [run.long_run.fit_p for run in self.long_runs if run.long_run.fit_p is not None]
        self.fits, self.poor_fits = len(fits), sum(p < FIT_LEVEL for p in fits)
        self.only_fit = fits[0] if len(fits) == 1 else None

    def mixture(self):
        """The model's chance that a run collapses in each generation 0..G-1, and at G that it does
        not within the run: each run's own from its first count (kept in self.own), mixed in the
        runs' proportions. With it, the model through the runs' decline (self.decline): each first
        count's chain is followed a generation at a time, all of them side by side, so that each
        generation's figures of the runs together come from every run's distribution in it."""
        generations, runs, model = self.model.generations, len(self.runs), self.chain
        self.starts = {}
        for run in self.runs:
            self.starts[run.first] = self.starts.get(run.first, 0) + 1
        kept = min(len(run.decline) for run in self.runs) - 1
        # Followed as far as decline_end will draw, which the model's 95% point of the collapse
        # fixes: until that is known, as far as every run is kept. (Taken a little late and with
        # two more, so that rounding never leaves a generation out.)
        self.decline = Decline(model, self.starts, kept)
        chains = {first: (first, [1.0]) for first in self.starts}  # the chances of lowest, lowest + 1, ...
        collapsed = {first: [] for first in self.starts}
        latest, placed = max(self.collapses, default=0), False
        for generation in range(generations):
            if not chains and generation > self.decline.last:
                break
            wanted, now = self.decline.wanted(generation), {}
            for first in self.starts:
                if first not in chains:
                    now[first] = (0, model.fresh)
                    continue
                lowest, chances = now[first] = chains[first]
                collapsed[first].append(sum(c for i, c in enumerate(chances) if lowest + i <= model.renewed))
                if lowest + len(chances) - 1 <= model.renewed:
                    # Every count is `renewed` or fewer: from the next generation on only the fresh
                    # values make the count, as a Prediction has it.
                    del chains[first]
                    collapsed[first].append(sum(model.fresh))
                else:
                    chains[first] = step(model, lowest, chances)
            if wanted:
                self.decline.add(generation, now)
            if not placed:
                by = sum(n * collapsed[first][min(generation, len(collapsed[first]) - 1)]
                         for first, n in self.starts.items()) / runs
                if by >= BAND[1] + 1e-9:
                    placed = True
                    self.decline.last = min(kept, round(max(latest, generation) * 1.25) + 7)
        self.own = {first: CollapseChances(collapsed[first], generations) for first in self.starts}
        mixture = [0.0] * (generations + 1)
        for first, count in self.starts.items():
            for generation, chance in self.own[first].items():
                if chance:
                    mixture[generation] += count / runs * chance
        return mixture

    def collapse_tests(self):
        return collapse_tests([(run.first, run.collapse) for run in self.runs], self.own, self.distribution)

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
        ranks = [rank(q, runs) for q in BAND]
        for generation in range(end + 1):
            counts = sorted(run.decline[generation] for run in self.runs)
            figures.append((sum(counts) / runs, *(counts[k - 1] for k in ranks)))
        return figures

    def departures(self, end):
        """Where the runs' figures of each generation up to end leave the model's envelopes of them:
        for their mean, their 5% point and their 95% point (the order of runs_over_time), the
        generations below the envelope and those above it."""
        decline, observed = self.decline, self.runs_over_time(end)
        result = []
        for index, envelope in enumerate((decline.mean_envelope, decline.lower_envelope, decline.upper_envelope)):
            below, above = [], []
            for generation, (low, high) in zip(decline.generations, envelope):
                if generation > end:
                    break
                value = observed[generation][index]
                tolerance = 1e-9 * max(1.0, abs(value))
                if value < low - tolerance:
                    below.append(generation)
                elif value > high + tolerance:
                    above.append(generation)
            result.append((below, above))
        return result

    def departures_text(self):
        """Where the runs leave the model's envelopes through their decline, in one line."""
        end, runs, decline = self.decline_end(), len(self.runs), self.decline
        names = ["its count"] if runs == 1 else ["their mean", "their 5% point", "their 95% point"]
        said = []
        for name, (below, above) in zip(names, self.departures(end)):
            where = [f"{side} it in {generations_text(generations)}"
                     for side, generations in (("below", below), ("above", above)) if generations]
            said.append(f"{name} {' and '.join(where) if where else 'within it throughout'}")
        checked = f", every {ordinal(decline.stride)} generation" if decline.stride > 1 else ""
        whose = "its first count" if runs == 1 else "their own first counts"
        return (f"Through the decline (generations 0-{end}{checked}), against the model's pointwise 95% envelope"
                f" for {plural(runs, 'run')} from {whose}: {'; '.join(said)} (pointwise: by chance alone the"
                " model's own runs leave each in about 1 generation in 20, so that a generation or two outside,"
                " here or there, says little)")

    def quantile(self, probability):
        """The model's collapse generation at this quantile; the run's length where it is beyond it."""
        return quantile(self.distribution, 0, probability)

    def seeds_text(self):
        return seed_ranges([run.seed for run in self.runs])

    def lines(self):
        """The set's figures, as the console and the chart give them."""
        values, chain = self.model, self.chain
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
            result.append(f"a defector bonus of {values.defector_bonus}: the model holds only where a defector earns more,"
                          " so it is not drawn for this set")
        collapse = f"Collapse ({values.renewed} or fewer cooperators): "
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
            collapse += f"; {self.never} did not collapse within {values.generations} generations"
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
                when = f"in generation {certain}" if certain < values.generations else "after the run's end"
                result.append(f"no test of the collapse generations: the model puts every run's collapse {when}")
            elif self.fit is None:
                result.append("too few runs for a test of the collapse generations against the model")
            else:
                fit, drawn = self.fit, self.fit.ensembles
                result.append(f"fit of the collapse generations to the model: chi-square {fit.statistic:.1f} over"
                              f" {fit.categories} categories, {drawn_p_text(fit.p, drawn)} (each p here drawn from"
                              f" {drawn:,} ensembles of these runs by the model, each from its own first count, to"
                              " within its draws' 95% error)")
                counted = (f" (a run that did not collapse counted as {values.generations})"
                           if self.never or self.distribution[values.generations] > 1e-9 else "")
                result.append(f"their mean collapse generation {fit.mean:.2f} against the model's {fit.expected:.2f}"
                              f"{counted}: z = {fit.z:.2f}, {drawn_p_text(fit.mean_p, drawn)}")
                together = min(1.0, 2 * min(fit.p, fit.mean_p))
                result.append(f"the two collapse tests together: {p_value_text(together)}, twice the smaller p (at most"
                              " 1), since by chance alone one of two tests or both give p below 0.05 in up to 10% of"
                              " sweeps")
            result.append(self.departures_text())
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
                result.append(f"its own fit to {chain.fresh_name}: {p_value_text(self.only_fit)}")
            elif self.fits:
                low, high, chance = poor_fits_range(self.fits)
                result.append(f"runs whose own fit to {chain.fresh_name} gives p below {FIT_LEVEL}: {self.poor_fits} of"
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


def collapse_tests(runs, own, mixture, ensembles=ENSEMBLES):
    """The runs' collapse generations (first count, collapse or None) against their own
    distributions (own, by first count) and their mixture: Pearson's chi-square, pooled as the
    visualiser pools a run's counts, and their mean against the model's, with p-values drawn from
    ensembles of the runs, each from its own distribution, seeded with the runs themselves; None
    with too few runs for two categories. A run that does not collapse counts as the run's length
    in the mean, as in the model's."""
    generations = len(mixture) - 1
    observed, starts, outcomes = [0] * (generations + 1), {}, []
    for first, collapse in runs:
        outcomes.append(collapse if collapse is not None else generations)
        observed[outcomes[-1]] += 1
        starts[first] = starts.get(first, 0) + 1
    # Only the generations that the model or a run gives a chance: the pooling then does the same.
    used = [g for g in range(generations + 1) if observed[g] or mixture[g] > 0]
    low, high = used[0], used[-1]
    categories = pooled_categories([p * len(runs) for p in mixture[low:high + 1]])
    if len(categories) < 2:
        return None
    seed = " ".join(f"{first}:{outcome}" for first, outcome in sorted(zip((first for first, _ in runs), outcomes)))
    # In the order of first counts, so that the runs in any order meet the same draws.
    return simulated_tests(outcomes, [(*own[first].outcomes(), starts[first]) for first in sorted(starts)],
                           [(low + first, low + last) for first, last in categories], seed, ensembles)


def drawn_p_text(p, ensembles):
    """A drawn p-value with its draws' 95% error, to one more decimal than the p."""
    if p < POOR_FIT:
        return p_value_text(p)
    return f"{p_value_text(p)} to within {drawn_error(p, ensembles):.{3 if p >= 0.01 else 4}f}"


def generations_text(generations):
    """Generations as ranges of consecutive ones (28-49, 52 and 60-61), or past three ranges, how
    many there are and between which."""
    ranges = []
    for generation in generations:
        if ranges and generation == ranges[-1][1] + 1:
            ranges[-1][1] = generation
        else:
            ranges.append([generation, generation])
    if len(ranges) > 3:
        return f"{len(generations)} generations between {generations[0]} and {generations[-1]}"
    shown = [f"{a}" if a == b else f"{a}-{b}" for a, b in ranges]
    word = "generation" if len(generations) == 1 else "generations"
    return f"{word} " + (shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1])


def ordinal(number):
    suffix = "th" if 10 <= number % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    return f"{number}{suffix}"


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

    def __init__(self, out, jobs, failures=None, verify=False):
        self.out = out
        folders, self.problems = run_folders(out)
        # A run that failed before its folder held anything of it is counted all the same.
        named = set(folders) | {problem.folder for problem in self.problems}
        self.problems += [Problem(folder, "failed", text) for folder, text in (failures or {}).items()
                          if folder not in named]
        runs, seen, canonical = {}, {}, {}
        for found in examine_all(folders, jobs, verify):
            # A run that failed in this sweep is a failed run, whatever its folder could keep of it.
            if failures and found.folder in failures:
                found = Problem(found.folder, "failed", failures[found.folder])
            if isinstance(found, Problem):
                self.problems.append(found)
                continue
            # Two folders of one seed hold one run (a copy; seeds 0 and 1 are one seed to glibc):
            # counted once. Seeds whose runs came out alike are two runs, each counted.
            key = (found.model, found.sources, found.seed or 1)
            if key in seen:
                self.problems.append(Problem(found.folder, "duplicate", f"the same run as {self.name(seen[key])}"))
                continue
            seen[key] = found.folder
            # One model and one digest for all the runs that share them, as a worker sends each its own.
            found = found._replace(model=canonical.setdefault(found.model, found.model),
                                   sources=canonical.setdefault(found.sources, found.sources))
            runs.setdefault(found.model, []).append(found)
        for model, found in runs.items():
            runs[model] = self.one_build(found)
        self.sets = [SetFigures(model, runs[model]) for model in sorted(runs, key=ModelValues.order)]
        self.runs = sum(len(s.runs) for s in self.sets)

    def one_build(self, runs):
        """The runs of one model that one build of its program made: those of the sources this
        checkout builds it from, or else those of the build that made the most. The runs of any other
        build are left out and named, never mixed in."""
        builds = {}
        for run in runs:
            builds.setdefault(run.sources, []).append(run)
        if len(builds) == 1:
            return runs
        current = sources_digest()
        kept = current if current in builds else max(builds, key=lambda sources: (len(builds[sources]), sources or ""))
        for sources, others in builds.items():
            if sources == kept:
                continue
            for run in others:
                self.problems.append(Problem(run.folder, "other sources", f"made by the program built from sources"
                                             f" {(sources or 'unknown')[:12]}, where {len(builds[kept])} of its"
                                             f" model's runs were made from {(kept or 'unknown')[:12]}: run the sweep"
                                             " again to run it with this checkout's program"))
        return builds[kept]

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
