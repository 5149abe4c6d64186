"""The runs of a sweep held together against the model's distributions: each model's set of
runs, its figures and the ensemble's table."""

import array
import csv
import io
import itertools
import math
import os
from fractions import Fraction

from .model_values import NAMES, ModelValues
from .files import write_whole
from .decline import Decline, rank
from .model import BAND, CollapseChances, binomial_pmf, quantile, step
from .build import sources_digest
from .examine_runs import KINDS, Problem, examine_all, run_folders, unstarted_runs
from .left_out import LISTED, LeftOut
from .run_table import NONE, RunTable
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
        variances = sum(variances)
        self.model_spread = math.sqrt(variances / self.runs)
        self.z = (self.mean - expected) / (math.sqrt(variances) / self.runs)
        self.spread = self.spread_p = None
        if self.runs >= 2:
            self.spread = math.sqrt(sum((v - self.mean) ** 2 for v in values) / (self.runs - 1))
            self.spread_p = two_sided_chi_square((self.runs - 1) * (self.spread / self.model_spread) ** 2,
                                                 self.runs - 1)


class SetFigures:
    """The runs of one model, side by side with the model's distributions."""

    def __init__(self, model, runs):
        """runs: a RunTable of the model's runs."""
        runs.sort()
        self.model, self.runs = model, runs
        self.chain = model_of(model.renewed, model.threshold)  # the chain the counts follow
        self.contradicting = len(runs) - sum(runs.follows)
        # The model culls cooperators first, which takes a defector earning more.
        self.applies = Fraction(model.defector_bonus) > 0 and not self.contradicting
        self.collapses = array.array("q", (collapse for collapse in runs.collapses if collapse != NONE))
        self.never = len(self.runs) - len(self.collapses)
        self.distribution = self.mixture() if self.applies else None
        self.fit = self.collapse_tests() if self.applies else None
        long = bytes(length >= FEWEST_FOR_TEST for length in runs.lengths)
        self.short = len(self.runs) - sum(long)
        if not self.applies:
            long = bytes(len(long))
        # The long runs' figures, in the order of their seeds.
        self.long_lengths, self.long_means, self.long_variances, fits = (
            array.array(column.typecode, itertools.compress(column, long))
            for column in (runs.lengths, runs.means, runs.variances, runs.fit_ps))
        self.means = self.variances = None
        if self.long_lengths:
            chain = self.chain
            self.means = Spread(self.long_means, chain.mean, (chain.variance / n for n in self.long_lengths))
            if chain.shape_testable:
                self.variances = Spread(self.long_variances, chain.variance,
                                        (chain.sample_variance_variance(n) for n in self.long_lengths))
            self.typical_length = sorted(self.long_lengths)[len(self.long_lengths) // 2]
        fits = array.array("d", (p for p in fits if not math.isnan(p)))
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
        for first in self.runs.firsts:
            self.starts[first] = self.starts.get(first, 0) + 1
        kept = self.runs.shortest - 1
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
        runs = self.runs
        return collapse_tests(zip(runs.firsts, map(runs.collapse, range(len(runs)))), self.own, self.distribution)

    def decline_end(self):
        """The last generation the runs are drawn through their decline to: a quarter past the
        latest collapse, the model's or a run's, within what every run keeps of its counts."""
        kept = self.runs.shortest - 1
        if not self.collapses and not self.applies:
            return kept
        return min(kept, round(self.latest_collapse() * 1.25) + 5)

    def latest_collapse(self):
        """The latest collapse a run had, or the model's 95% point where that is later."""
        latest = [max(self.collapses)] if self.collapses else []
        return max(latest + ([self.quantile(BAND[1])] if self.applies else []))

    def runs_over_time(self, end):
        """The runs' mean count and their 5% and 95% points in each generation 0..end, as the
        model's quantiles are taken: the smallest count that many of the runs reach."""
        figures = []
        runs = len(self.runs)
        ranks = [rank(q, runs) for q in BAND]
        for generation in range(end + 1):
            counts = sorted(self.runs.tallies[generation].items())
            figures.append((sum(count * n for count, n in counts) / runs, *(kth(counts, k) for k in ranks)))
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
        return seed_ranges(self.runs.seeds)

    def lines(self):
        """The set's figures, as the console and the chart give them."""
        values, chain = self.model, self.chain
        one = len(self.runs) == 1
        result = [f"{plural(len(self.runs), 'run')} ({'seed' if one else 'seeds'} {self.seeds_text()}), starting from"
                  f" {span(self.runs.firsts)} cooperators"]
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
            which = (f"{self.long_lengths[0]} generations after the collapse" if one else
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
    observed, starts, pairs = [0] * (generations + 1), {}, {}
    for first, collapse in runs:
        outcome = collapse if collapse is not None else generations
        observed[outcome] += 1
        starts[first] = starts.get(first, 0) + 1
        pairs[first, outcome] = pairs.get((first, outcome), 0) + 1
    # Only the generations that the model or a run gives a chance: the pooling then does the same.
    used = [g for g in range(generations + 1) if observed[g] or mixture[g] > 0]
    low, high = used[0], used[-1]
    categories = pooled_categories([p * sum(starts.values()) for p in mixture[low:high + 1]])
    if len(categories) < 2:
        return None
    # Seeded, and drawn, in the order of first counts, so that the runs in any order meet the same draws.
    pairs = sorted(pairs.items())
    # Each pair's text repeated whole, not joined piece by piece: a million runs would be a million strings.
    seed = "".join(f" {first}:{outcome}" * n for (first, outcome), n in pairs)[1:]
    outcomes = [outcome for (_, outcome), n in pairs for _ in range(n)]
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


def kth(counts, k):
    """The k-th least (1 the least) of values given as (value, how many) in order."""
    reached = 0
    for value, n in counts:
        reached += n
        if reached >= k:
            return value
    raise ValueError(f"fewer than {k} values")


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
        failures = failures or {}
        # Listed in this order, although the walk's come in while the folders are examined.
        self.problems = LeftOut(("walk", "plan", "failed", "examined", "builds"))
        named = set()  # the failed runs' folders counted as left out already (each folder found is)

        def leave_out(section):
            add = self.problems.adder(section)

            def left_out(problem):
                if problem.folder in failures:
                    named.add(problem.folder)
                add(problem)
            return left_out

        examined, tables = leave_out("examined"), {}
        for found in examine_all(run_folders(out, leave_out("walk")), jobs, verify):
            # A run that failed in this sweep is a failed run, whatever its folder could keep of it.
            if found.folder in failures:
                found = Problem(found.folder, "failed", failures[found.folder])
            if isinstance(found, Problem):
                examined(found)
                continue
            key = (found.model, found.sources)
            if key not in tables:
                tables[key] = RunTable(found.model, found.sources, LISTED)
            # Two folders of one seed hold one run (a copy; seeds 0 and 1 are one seed to glibc):
            # counted once. Seeds whose runs came out alike are two runs, each counted.
            same = tables[key].add(found, os.path.relpath(found.folder, out), found.seed or 1)
            if same is not None:
                examined(Problem(found.folder, "duplicate", f"the same run as {shown(same)}"))
        for problem in unstarted_runs(out):
            leave_out("plan")(problem)
        # A run that failed before its folder held anything of it is counted all the same.
        for folder, text in failures.items():
            if folder not in named:
                self.problems.add("failed", Problem(folder, "failed", text))
        by_model = {}
        for (model, _), table in tables.items():
            by_model.setdefault(model, []).append(table)
        self.sets = [SetFigures(model, self.one_build(by_model[model]))
                     for model in sorted(by_model, key=ModelValues.order)]
        self.runs = sum(len(s.runs) for s in self.sets)

    def one_build(self, tables):
        """The runs of one model that one build of its program made: those of the sources this
        checkout builds it from, or else those of the build that made the most. The runs of any other
        build are left out and named, never mixed in."""
        if len(tables) == 1:
            return tables[0]
        builds = {table.sources: table for table in tables}
        current = sources_digest()
        kept = current if current in builds else max(builds, key=lambda sources: (len(builds[sources]), sources or ""))
        for sources, others in builds.items():
            if sources == kept:
                continue
            for index in range(len(others)):
                self.problems.add("builds", Problem(
                    os.path.join(self.out, others.name(index)), "other sources",
                    f"made by the program built from sources {(sources or 'unknown')[:12]}, where"
                    f" {len(builds[kept])} of its model's runs were made from {(kept or 'unknown')[:12]}: run the"
                    " sweep again to run it with this checkout's program"))
        return builds[kept]

    def name(self, folder):
        return shown(os.path.relpath(folder, self.out))

    @property
    def varied(self):
        """The constants that differ between the sets."""
        return [name for name in NAMES if len({getattr(s.model, name) for s in self.sets}) > 1]

    def left_out_lines(self):
        counts = self.problems.counts()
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
            values = [getattr(figures.model, name) for name in NAMES]
            for run in figures.runs:
                long_run = run.long_run
                yield [shown(run.name), *values, run.seed, run.first,
                       "" if run.collapse is None else run.collapse,
                       long_run.generations if long_run else 0,
                       figure(long_run.mean) if long_run else "",
                       figure(long_run.variance) if long_run else "",
                       figure(long_run.fit_p) if long_run and long_run.fit_p is not None else "",
                       "yes" if run.follows else "no"]


def figure(value):
    return f"{value:.6g}"


def write_csv(path, rows):
    """Written whole or not at all, as the chart is, and a thousand rows at a time, so that no more
    of it is held."""
    def pieces():
        table = io.StringIO()
        writer = csv.writer(table, lineterminator="\n")
        for chunk in iter(lambda: list(itertools.islice(rows, 1000)), []):
            writer.writerows(chunk)
            yield table.getvalue()
            table.seek(0)
            table.truncate()
    rows = iter(rows)
    write_whole(path, pieces())
