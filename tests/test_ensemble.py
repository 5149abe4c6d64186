"""Aggregating a folder of runs: small run folders written here, whose figures are worked
out by hand, and every kind of folder that is left out."""

import bisect
import gzip
import itertools
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from helpers import (ABSENT, HEADER, ROOT, SVG, SWEEP, clean_environment, dying_examination, left_out, lines,
                     process_alive, read, rows, run_of, sampled_counts, scratch, sha256, stuck_examination, svg_texts, sweep, time_limit,
                     tiny, write_run)
from cooperation.model_values import NAMES, ModelValues
from cooperation.build import sources_digest
from cooperation.folders import Lock
from cooperation.manifest import is_done
from cooperation.statistics import FEWEST_FOR_TEST, p_value_text, upper_regularised_gamma
from cooperation import examine_runs
from cooperation.run_figures import keep_figures, score_figures
from cooperation.decline import Decline, rank
from cooperation.ensemble import Ensemble, collapse_tests, generations_text, poor_fits_range, write_csv
from cooperation.seeds import SeedSet
from cooperation.ensemblechart import EnsembleChart
from cooperation.workers import Worker
from cooperation.model import CollapseChances, Model, Prediction


def collapse_chances(first, generations, renewed=2):
    """The model's chance that a run from this first count collapses in each generation, and (last)
    that it does not within the run: by every path of the chain c -> max(c - renewed, 0) + fresh."""
    p = 0.5 - 65 / 2 ** 31
    fresh = [math.comb(renewed, k) * p ** k * (1 - p) ** (renewed - k) for k in range(renewed + 1)]
    chances, alive = [0.0] * (generations + 1), {first: 1.0}
    for generation in range(generations):
        if generation:
            after = {}
            for count, chance in alive.items():
                for k, q in enumerate(fresh):
                    after[max(count - renewed, 0) + k] = after.get(max(count - renewed, 0) + k, 0.0) + chance * q
            alive = after
        chances[generation] = sum(q for count, q in alive.items() if count <= renewed)
        alive = {count: q for count, q in alive.items() if count > renewed}
    chances[generations] = sum(alive.values())
    return chances


def as_list(chances):
    """{count: chance} as (lowest count, the chances of it and each count above)."""
    lowest = min(chances)
    return lowest, [chances.get(count, 0.0) for count in range(lowest, max(chances) + 1)]


def count_chances(first, generations, renewed=2):
    """The model's distribution of the count in each generation from this first count, by every
    path of the chain c -> max(c - renewed, 0) + fresh: {count: chance} for each generation."""
    p = 0.5 - 65 / 2 ** 31
    fresh = [math.comb(renewed, k) * p ** k * (1 - p) ** (renewed - k) for k in range(renewed + 1)]
    result = [{first: 1.0}]
    for _ in range(generations - 1):
        after = {}
        for count, chance in result[-1].items():
            for k, q in enumerate(fresh):
                after[max(count - renewed, 0) + k] = after.get(max(count - renewed, 0) + k, 0.0) + chance * q
        result.append(after)
    return result


class Aggregation(unittest.TestCase):
    def test_the_ensemble_holds_each_runs_figures_as_worked_out_by_hand(self):
        out = scratch(type(self), self.addCleanup)
        renewed_one, six, longer = tiny(renewed=1), tiny(), tiny(generations=110)
        # name, model, seed, counts; then the row's starting count, collapse, long-run generations, mean,
        # variance (n - 1 below it) and whether the model can reach each count from the one before.
        runs = [
            ("renewed1/seed4", renewed_one, 4, [4, 3, 2, 1, 0, 1], "4", "3", "2", "0.5", "0.5", "yes"),
            # 4 -> 2 is no step of the model: with one renewed, the count falls by one at most.
            ("renewed1/seed5", renewed_one, 5, [4, 2, 1, 1, 0, 0], "4", "2", "3", "0.333333", "0.333333", "no"),
            ("renewed2/seed1", six, 1, [3, 2, 1, 2, 0, 1], "3", "1", "4", "1", "0.666667", "yes"),
            ("renewed2/seed2", six, 2, [4, 3, 3, 1, 2, 2], "4", "3", "2", "2", "0", "yes"),
            ("renewed2/seed3", six, 3, [4] * 6, "4", "", "0", "", "", "yes"),
            ("long/seed1", longer, 1, [3, 2] + [0, 1, 2, 1] * 27, "3", "1", "108", "1", "0.504673", "yes"),  # 54/107
            ("long/seed2", longer, 2, [3, 2] + [2, 1] * 54, "3", "1", "108", "1.5", "0.252336", "yes"),  # 27/107
        ]
        for name, model, seed, counts, *_ in runs:
            write_run(out, name, model, seed, counts)
        result = sweep("--aggregate", out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        table = rows(out)
        self.assertEqual(table[0], HEADER)
        # By model (renewed, then generations), and by seed within one.
        self.assertEqual([row[0] for row in table[1:]], [run[0] for run in runs])
        for row, (name, model, seed, counts, *figures) in zip(table[1:], runs):
            with self.subTest(run=name):
                fit = row[13]
                self.assertEqual(row[:13] + row[14:], [name, *(str(model[key]) for key in NAMES), str(seed),
                                                       *figures])
                if int(row[10]) < FEWEST_FOR_TEST:
                    self.assertEqual(fit, "", "no fit of a long run this short")
        # Each long run's own fit on the 3 counts of Binomial(2, 1/2), 108 generations: expected
        # 27, 54, 27. Observed 27, 54, 27 gives chi-square 0; 0, 54, 54 gives 27 + 0 + 27 = 54, and on
        # 2 degrees of freedom p = exp(-54 / 2).
        self.assertAlmostEqual(float(table[6][13]), 1.0, places=6)
        self.assertAlmostEqual(float(table[7][13]) / math.exp(-27), 1.0, places=3)

        summary = lines(result)
        self.assertEqual(summary[0], "7 runs of 3 models in " + os.path.basename(out))
        for line in ["Renewed 2, threshold 0.5, bonus 1, 2 x 2, 6 generations:",
                     "  3 runs (seeds 1-3), starting from 3-4 cooperators",
                     "  Collapse (2 or fewer cooperators): generations 1-3 across the runs, median 2;"
                     " 1 did not collapse within 6 generations",
                     "  2 runs (seeds 4-5), starting from 4 cooperators"]:
            self.assertIn(line, summary)
        self.assertTrue(any(line.startswith("  1 of them is not a run of the model") for line in summary), summary)
        # The long set's means of the runs' means (1 and 1.5) and variances (54/107 and 27/107).
        long_lines = "\n".join(summary)
        self.assertIn("mean of their means 1.2500 against the model's 1, z = ", long_lines)
        self.assertIn("mean of their variances 0.379 against the model's 0.5, z = ", long_lines)
        self.assertIn("gives p below 0.05: 1 of 2 (50%), where the model expects 5%, and 0-1 of 2 in 99.8% of sweeps",
                      long_lines)
        self.assertEqual(summary[-1], f"Wrote {out}/ensemble.csv and {out}/ensemble.svg, and each of its figures in"
                                      f" {out}/ensemble-figures")

        chart = ElementTree.parse(os.path.join(out, "ensemble.svg")).getroot()
        self.assertEqual(chart.tag, SVG + "svg")
        self.assertIn("the ensemble of " + os.path.basename(out), chart.find(SVG + "title").text)
        # One dot for each run that collapsed, in the panel across the models.
        self.assertEqual(sum(element.get("class") == "observed-collapse" for element in chart.iter()), 6)
        self.assertIn("Renewed 2, threshold 0.5, bonus 1, 2 x 2, 110 generations",
                      svg_texts(os.path.join(out, "ensemble.svg")))

    def test_the_collapse_mixture_and_its_fit_as_worked_out_exhaustively(self):
        # Runs of 6 generations, 30 from 4 cooperators and 10 from 3: each collapse generation, and
        # runs that never collapse. Their tails after the collapse differ, so each is its own draw.
        tails = itertools.product(range(3), repeat=5)
        runs = []
        for first, collapses in [(4, [1] * 10 + [2] * 8 + [3] * 6 + [4] * 3 + [None] * 3), (3, [1] * 8 + [2] * 2)]:
            for number, collapse in enumerate(collapses):
                if collapse is None:  # 4 cooperators kept, then 3 kept: from 3 the count stays 3 at most
                    kept = number - collapses.index(None) + 2
                    counts = [4] * kept + [3] * (6 - kept)
                else:
                    before = [first] + [3] * (collapse - 1)
                    tail = list(next(tails))
                    counts = before + [2] + tail[len(tail) - (6 - len(before) - 1):]
                runs.append(counts)
        figures = self.aggregated(tiny(), runs)
        self.assertEqual(len(figures.runs), 40)
        mixture = [(30 * a + 10 * b) / 40 for a, b in zip(collapse_chances(4, 6), collapse_chances(3, 6))]
        for got, want in zip(figures.distribution, mixture):
            self.assertAlmostEqual(got, want, places=12)
        self.assertEqual(len(figures.distribution), 7)
        self.assertFit(figures, runs, mixture)
        # Drawn as every version draws them, seeded by the runs' first counts and collapses as text:
        # a sweep aggregated again gives the same p-values.
        self.assertEqual((figures.fit.p, figures.fit.mean_p), (0.2418, 0.3182))
        # The model's range of collapse generations, from its 5% to its 95% point, with the exact
        # chance that range holds, which whole generations make more than 90%.
        cumulative = list(itertools.accumulate(mixture))
        early, late = (next(g for g, c in enumerate(cumulative) if c >= q - 1e-12) for q in (0.05, 0.95))
        line = next(line for line in figures.lines() if line.startswith("the model, from each run's own first count"))
        held = re.search(r", ([0-9.]+)% within (\d+)-(\d+)$", line)
        self.assertIsNotNone(held, line)
        self.assertEqual((int(held[2]), int(held[3])), (early, late), line)
        self.assertAlmostEqual(float(held[1]), 100 * sum(mixture[early:late + 1]), delta=0.05)
        self.assertGreater(sum(mixture[early:late + 1]), 0.9)
        # The chart's histogram: the model's marks are the numbers of runs it expects, on the scale
        # of the bars of the runs seen.
        chart = ElementTree.fromstring(EnsembleChart(self.ensemble).svg())
        panel = next(group for group in chart.iter(SVG + "g") if group.get("id") == "set-1-collapse")
        bars = sorted((float(bar.get("x")) + float(bar.get("width")) / 2, float(bar.get("y")), float(bar.get("height")))
                      for bar in panel.iter(SVG + "rect") if bar.get("class") == "observed-bar")
        seen = [sum(next(g for g, c in enumerate(counts) if c <= 2) == generation for counts in runs if min(counts) <= 2)
                for generation in range(1, 5)]
        self.assertEqual(len(bars), len(seen))
        bottom = bars[0][1] + bars[0][2]
        per_run = bars[0][2] / seen[0]
        for (_, _, height), runs_seen in zip(bars, seen):
            self.assertAlmostEqual(height / per_run, runs_seen, delta=0.05)
        marks = sorted(((float(mark.get("x1")) + float(mark.get("x2"))) / 2, float(mark.get("y1")))
                       for mark in panel.iter(SVG + "line") if mark.get("class") == "model-mark")
        generations = [g for g in range(6) if 40 * mixture[g] >= 0.005]
        self.assertEqual(len(marks), len(generations))
        for (_, y), generation in zip(marks, generations):
            with self.subTest(mark=generation):
                self.assertAlmostEqual((bottom - y) / per_run, 40 * mixture[generation], delta=0.05)
        # 3 generations of 8 organisms: 20 runs that never collapse, from 5 to 8 cooperators, stand
        # in a category of their own, apart from those that collapse in the last generation.
        never = [[first, a, b] for first in (5, 6, 7, 8) for a in range(first - 2, first + 1) if a > 2
                 for b in range(a - 2, a + 1) if b > 2][:20]
        early = [[3, a, b] for a in (1, 2) for b in range(3)] + [[4, 2, b] for b in range(3)]
        late = [[4, 3, 1], [4, 3, 2], [4, 4, 2], [5, 3, 1]]
        runs = never + early + late
        figures = self.aggregated(tiny(height=4, generations=3), runs)
        starts = [counts[0] for counts in runs]
        mixture = [sum(starts.count(first) * q for first, q in
                       ((first, collapse_chances(first, 3)[g]) for first in set(starts))) / len(runs) for g in range(4)]
        for got, want in zip(figures.distribution, mixture):
            self.assertAlmostEqual(got, want, places=12)
        self.assertFit(figures, runs, mixture)
        # Six runs expect too few for two categories of 5 each: their ends would overlap, so no test.
        self.assertIsNone(self.aggregated(tiny(), [[4, 2, 0, 0, 0, 0], [4, 2, 1, 0, 0, 0], [4, 2, 2, 0, 0, 0],
                                                   [4, 3, 2, 0, 0, 0], [3, 2, 0, 0, 0, 0], [3, 1, 0, 0, 0, 0]]).fit)

    def aggregated(self, model, runs):
        """The set of figures of these runs of the model, each in a folder of its own."""
        out = scratch(type(self), self.addCleanup)
        for seed, counts in enumerate(runs, 1):
            write_run(out, f"model/seed{seed}", model, seed, counts)
        self.ensemble = ensemble = Ensemble(out, 1)
        self.assertEqual((len(ensemble.problems), ensemble.problems.listed()), (0, []))
        return ensemble.sets[0]

    def assertFit(self, figures, runs, mixture):
        """Pearson's chi-square, the categories at either end pooled until each expects 5 runs and
        those between that expect less pooled upward, a run that never collapsed in a category
        after those of the generations."""
        generations = len(mixture) - 1
        observed = [0] * (generations + 1)
        for counts in runs:
            observed[next((g for g, c in enumerate(counts) if c <= 2), generations)] += 1
        expected = [len(runs) * q for q in mixture]
        used = [g for g in range(generations + 1) if observed[g] or expected[g] > 0]
        groups = [[g] for g in range(used[0], used[-1] + 1)]
        while len(groups) > 1 and sum(expected[g] for g in groups[0]) < 5:
            groups[0:2] = [groups[0] + groups[1]]
        while len(groups) > 2 and sum(expected[g] for g in groups[-1]) < 5:
            groups[-2:] = [groups[-2] + groups[-1]]
        i = 1
        while i < len(groups) - 1:
            if sum(expected[g] for g in groups[i]) < 5:
                groups[i:i + 2] = [groups[i] + groups[i + 1]]
            else:
                i += 1
        statistic = sum((sum(observed[g] for g in group) - sum(expected[g] for g in group)) ** 2
                        / sum(expected[g] for g in group) for group in groups)
        self.assertEqual(figures.fit.categories, len(groups))
        self.assertAlmostEqual(figures.fit.statistic, statistic, places=9)
        line = next(line for line in figures.lines() if line.startswith("fit of the collapse generations"))
        self.assertIn(f"over {len(groups)} categories, p = ", line)
        self.assertIn("(each p here drawn from 9,999 ensembles of these runs by the model, each from its own first"
                      " count, to within its draws' 95% error)", line)
        # The directed test: the runs' mean collapse generation (the run's length for none) against
        # the mean of their own distributions, by the variance of a mean of such runs.
        outcomes = [next((g for g, c in enumerate(counts) if c <= 2), generations) for counts in runs]
        own = {first: collapse_chances(first, generations) for first in {counts[0] for counts in runs}}
        means = {first: sum(g * q for g, q in enumerate(chances)) for first, chances in own.items()}
        variances = {first: sum((g - means[first]) ** 2 * q for g, q in enumerate(chances))
                     for first, chances in own.items()}
        expected_mean = sum(means[counts[0]] for counts in runs) / len(runs)
        spread = math.sqrt(sum(variances[counts[0]] for counts in runs)) / len(runs)
        self.assertAlmostEqual(figures.fit.mean, sum(outcomes) / len(runs), places=12)
        self.assertAlmostEqual(figures.fit.expected, expected_mean, places=9)
        self.assertAlmostEqual(figures.fit.z, (sum(outcomes) / len(runs) - expected_mean) / spread, places=9)
        lines = figures.lines()
        line = lines[lines.index(line) + 1]
        self.assertTrue(line.startswith(f"their mean collapse generation {sum(outcomes) / len(runs):.2f} against the"
                                        f" model's {expected_mean:.2f}"), line)
        self.assertIn(f": z = {figures.fit.z:.2f}, p = ", line)
        together = min(1, 2 * min(figures.fit.p, figures.fit.mean_p))
        self.assertEqual(lines[lines.index(line) + 1],
                         f"the two collapse tests together: {p_value_text(together)},"
                         " twice the smaller p (at most 1), since by chance alone one of two tests or both give p below"
                         " 0.05 in up to 10% of sweeps")
        # The same runs, in any order, give the same p-values: the draws are seeded by the runs.
        pairs = [(counts[0], outcome if outcome < generations else None) for counts, outcome in zip(runs, outcomes)]
        self.assertEqual(collapse_tests(pairs[::-1], figures.own, figures.distribution), figures.fit)

    def test_the_runs_and_the_model_through_the_decline_as_worked_out_by_hand(self):
        out = scratch(type(self), self.addCleanup)
        model = tiny(height=4, generations=8)
        # The last starts collapsed, so that its model settles at once and the others' do not.
        # The first three fall slowly at first, as the model's runs together rarely do.
        runs = [[6, 6, 5, 4, 2, 1, 0, 1], [6, 6, 6, 5, 3, 2, 0, 1], [5, 5, 4, 3, 1, 0, 1, 2], [2, 1, 2, 0, 1, 2, 2, 1]]
        for seed, counts in enumerate(runs, 1):
            write_run(out, f"model/seed{seed}", model, seed, counts)
        figures = Ensemble(out, 1).sets[0]
        # The runs: their mean, and the smallest count that 5% and that 95% of them reach (of four
        # runs the least and the most).
        end = figures.decline_end()
        self.assertEqual(end, 7, "a quarter past the last collapse, within the runs")
        for generation, (mean, low, high) in enumerate(figures.runs_over_time(end)):
            counts = [run[generation] for run in runs]
            self.assertAlmostEqual(mean, sum(counts) / 4, places=12)
            self.assertEqual((low, high), (min(counts), max(counts)))
        # The model: two runs' chains from 6, one from 5 and one from 2, mixed 2:1:1, each generation.
        mixed = [{} for _ in range(8)]
        for first, weight in ((6, 2 / 4), (5, 1 / 4), (2, 1 / 4)):
            for generation, chances in enumerate(count_chances(first, 8)):
                for count, chance in chances.items():
                    mixed[generation][count] = mixed[generation].get(count, 0.0) + weight * chance
        decline = figures.decline
        # Kept for every generation here, or, where the runs are long, for every stride-th (the third,
        # below, of a decline kept for 3 points), each the same as it is where all are kept.
        paths = {first: count_chances(first, 8) for first in (6, 5, 2)}
        sparse = Decline(figures.chain, {6: 2, 5: 1, 2: 1}, 7, points=3)
        for generation in range(8):
            if sparse.wanted(generation):
                sparse.add(generation, {first: as_list(chances[generation]) for first, chances in paths.items()})
        self.assertEqual((decline.stride, sparse.stride, sparse.generations), (1, 3, [0, 3, 6]))
        each = [paths[6], paths[6], paths[5], paths[2]]  # each run's own, by every path of its chain
        outside = [([], []), ([], []), ([], [])]
        for generation, chances in enumerate(mixed):
            with self.subTest(generation=generation):
                ordered = sorted(chances.items())
                cumulative = list(itertools.accumulate(q for _, q in ordered))
                wanted = (sum(c * q for c, q in chances.items()),
                          *(next(c for (c, _), total in zip(ordered, cumulative) if total >= q - 1e-12)
                            for q in (0.05, 0.95)))
                got = [decline.figure(values, generation) for values in (decline.mean, decline.lower, decline.upper)]
                self.assertAlmostEqual(got[0], wanted[0], places=12)
                self.assertEqual(got[1:], list(wanted[1:]))
                if generation % 3 == 0:
                    self.assertAlmostEqual(sparse.figure(sparse.mean, generation), got[0], places=12)
                    self.assertEqual([sparse.figure(values, generation) for values in (sparse.lower, sparse.upper)],
                                     got[1:])
                # The envelope of the runs' mean: the normal's, by the variance of a mean of these
                # four runs from their own first counts (not the mixture's, which is wider).
                variance = sum(sum((c - sum(k * q for k, q in own[generation].items())) ** 2 * q
                                   for c, q in own[generation].items()) for own in each) / 16
                low, high = decline.figure(decline.mean_envelope, generation)
                self.assertAlmostEqual(low, wanted[0] - 1.959964 * math.sqrt(variance), places=9)
                self.assertAlmostEqual(high, wanted[0] + 1.959964 * math.sqrt(variance), places=9)
                # Of their 5% and 95% points, here the least and the most of the four: the 2.5% and
                # 97.5% points of the least and the most, over every count each run can have.
                least, most = {}, {}
                for counts in itertools.product(*(sorted(own[generation].items()) for own in each)):
                    chance = math.prod(q for _, q in counts)
                    values = [c for c, _ in counts]
                    least[min(values)] = least.get(min(values), 0.0) + chance
                    most[max(values)] = most.get(max(values), 0.0) + chance
                for name, of, envelope in (("5%", least, decline.lower_envelope), ("95%", most, decline.upper_envelope)):
                    ordered = sorted(of.items())
                    cumulative = list(itertools.accumulate(q for _, q in ordered))
                    points = tuple(next(c for (c, _), total in zip(ordered, cumulative) if total >= share - 1e-12)
                                   for share in (0.025, 0.975))
                    self.assertEqual(decline.figure(envelope, generation), points, name)
                observed = figures.runs_over_time(end)[generation]
                for index, envelope in enumerate((decline.mean_envelope, decline.lower_envelope,
                                                  decline.upper_envelope)):
                    low, high = decline.figure(envelope, generation)
                    if observed[index] < low - 1e-9:
                        outside[index][0].append(generation)
                    elif observed[index] > high + 1e-9:
                        outside[index][1].append(generation)
        self.assertEqual(figures.departures(end), outside)
        self.assertTrue(any(below or above for below, above in outside), "the fixture leaves no envelope")
        self.assertLessEqual(len(decline.mean), max(len(run) for run in runs), "the model kept beyond every run")
        # Drawn in their panel, and each figure also a page of its own.
        self.assertEqual(sweep("--aggregate", out).returncode, 0)
        chart = ElementTree.parse(os.path.join(out, "ensemble.svg")).getroot()
        panel = next(group for group in chart.iter(SVG + "g") if group.get("id") == "set-1-over-time")
        drawn = [element.get("class") for element in panel]
        for css in ("model-band", "runs-lower", "runs-upper", "runs-mean", "model-mean-casing", "model-mean"):
            self.assertIn(css, drawn)
        self.assertLess(drawn.index("runs-mean"), drawn.index("model-mean"), "the model's mean over the runs'")
        # Below it, each of the three less the model's inside its envelope, a mark where it leaves it.
        for index, key in enumerate(("mean", "lower", "upper")):
            with self.subTest(departure=key):
                strip = next(group for group in chart.iter(SVG + "g") if group.get("id") == f"set-1-{key}-departure")
                drawn = [element.get("class") for element in strip]
                for css in ("envelope", "envelope-edge", "model-mean", "runs-departure"):
                    self.assertIn(css, drawn)
                self.assertEqual(drawn.count("outside-envelope"), sum(map(len, outside[index])))

    def test_runs_of_one_generation_are_aggregated(self):
        out = scratch(type(self), self.addCleanup)
        for seed in (1, 2, 3):
            write_run(out, f"model/seed{seed}", tiny(generations=1), seed, [seed + 1])
        result = sweep("--aggregate", out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn("Generations 0-0: the runs through their collapse", svg_texts(os.path.join(out, "ensemble.svg")))

    def test_each_figure_is_also_a_page_of_its_own(self):
        out = scratch(type(self), self.addCleanup)
        for seed, (model, counts) in enumerate([(tiny(), [4, 3, 2, 1, 0, 1]), (tiny(), [4, 2, 2, 0, 1, 2]),
                                                 (tiny(renewed=1), [4, 3, 2, 1, 0, 1])], 1):
            write_run(out, f"model{model['renewed']}/seed{seed}", model, seed, counts)
        figures = os.path.join(out, "ensemble-figures")
        os.makedirs(figures)
        # A figure an earlier aggregation wrote (as its record says), a user's own, and notes.
        for name in ("an earlier model-collapse.svg", "my annotated figure.svg", "notes.txt"):
            with open(os.path.join(figures, name), "w", encoding="utf-8") as out_file:
                out_file.write("<svg/>\n")
        with open(os.path.join(figures, ".written"), "w", encoding="utf-8") as out_file:
            out_file.write("an earlier model-collapse.svg\n")
        self.assertEqual(sweep("--aggregate", out).returncode, 0)
        titles = {"collapse": "Collapse generation of each run", "long-run": "The long run of each run",
                  "over-time": ": the runs through their collapse",
                  "collapse-across-models": "Collapse generation against the renewed count"}
        pages = {f"{ModelValues(**model).key}-{kind}.svg": (label, kind) for model, label in
                 ((tiny(renewed=1), "Renewed 1, threshold 0.5"), (tiny(), "Renewed 2, threshold 0.5"))
                 for kind in ("collapse", "long-run", "over-time")}
        pages["collapse-across-models.svg"] = ("Collapse across the models", "collapse-across-models")
        # A figure an aggregation wrote and this one did not draw is gone; what no aggregation wrote stays.
        self.assertEqual(sorted(os.listdir(figures)), sorted([*pages, ".written", "my annotated figure.svg",
                                                              "notes.txt"]))
        for name, (label, kind) in pages.items():
            with self.subTest(page=name):
                path = os.path.join(figures, name)
                page = ElementTree.parse(path).getroot()
                self.assertEqual(page.get("viewBox"), f"0 0 {page.get('width')} {page.get('height')}")
                texts = svg_texts(path)
                self.assertTrue(texts.startswith(label), texts[:80])
                self.assertEqual([title for title in titles.values() if title in texts], [titles[kind]],
                                 "its own figure, and no other")

    def test_where_the_runs_leave_an_envelope_is_told_in_ranges(self):
        cases = [
            ([28], "generation 28"),
            ([17, 23], "generations 17 and 23"),
            ([28, 29, 30, 52, 60, 61], "generations 28-30, 52 and 60-61"),
            ([8, 40, 45, 46, 57], "5 generations between 8 and 57"),  # past three ranges
        ]
        for generations, said in cases:
            with self.subTest(generations=generations):
                self.assertEqual(generations_text(generations), said)

    def test_the_models_range_of_runs_whose_own_fit_is_poor(self):
        # The central range of Binomial(runs, 0.05) that leaves at most 2.5% out at either end.
        for runs, low, high in [(2, 0, 1), (20, 0, 3), (200, 4, 16), (1000, 37, 64)]:
            with self.subTest(runs=runs):
                chances = [math.comb(runs, k) * 0.05 ** k * 0.95 ** (runs - k) for k in range(runs + 1)]
                self.assertLess(sum(chances[:low]), 0.025)
                self.assertGreaterEqual(sum(chances[:low + 1]), 0.025)
                self.assertLess(sum(chances[high + 1:]), 0.025)
                self.assertGreaterEqual(sum(chances[high:]), 0.025)
                got = poor_fits_range(runs)
                self.assertEqual(got[:2], (low, high))
                self.assertAlmostEqual(got[2], sum(chances[low:high + 1]), places=9)

    def test_the_collapse_tests_p_values_hold_their_level_for_runs_of_different_starts(self):
        # 2,000 ensembles of 40 runs of the chain itself, from first counts of 6 to 40: runs from
        # different starts spread less over the categories than the chi-square law assumes, so its
        # p-value falls below 0.05 in well under 5% of them, and the drawn p-values of the fit and of
        # the mean in 5% (4% to 6%, two standard errors either way), each ensemble's draws seeded by
        # its own runs.
        model, generations = Model(2, 0.5), 60
        own = {first: CollapseChances(Prediction(model, first, generations).collapsed, generations)
               for first in range(6, 41)}
        draw = random.Random(7).random
        below = mean_below = law_below = 0
        for _ in range(2000):
            runs = []
            for _ in range(40):
                first = count = 6 + int(draw() * 35)
                generation = 0
                while count > 2 and generation < generations - 1:
                    generation += 1
                    count = max(count - 2, 0) + (draw() < model.p) + (draw() < model.p)
                runs.append((first, generation if count <= 2 else None))
            starts = [first for first, _ in runs]
            mixture = [sum(own[first].within(g, g + 1) for first in starts) / 40 for g in range(generations + 1)]
            tests = collapse_tests(runs, own, mixture, ensembles=199)
            below += tests.p <= 0.05
            mean_below += tests.mean_p <= 0.05
            law_below += upper_regularised_gamma((tests.categories - 1) / 2, tests.statistic / 2) <= 0.05
        self.assertTrue(0.04 <= below / 2000 <= 0.06, below / 2000)
        self.assertTrue(0.04 <= mean_below / 2000 <= 0.06, mean_below / 2000)
        self.assertLess(law_below / 2000, 0.03)

    def test_the_mean_collapse_sees_a_shift_of_half_a_generation_that_the_fit_misses(self):
        # 60 ensembles of 200 runs of the published model, from first counts 500 to 536, each run's
        # collapse drawn from its own distribution and half of them a generation late: the directed
        # test gives p of 0.05 or less in most of them, the chi-square, which spreads the shift over
        # its categories, in fewer.
        model, generations = Model(19, 0.5), 10000
        firsts = [500 + 4 * i for i in range(10)]
        own = {first: CollapseChances(Prediction(model, first, 200).collapsed, generations) for first in firsts}
        tables = {first: (own[first].outcomes()[0], list(itertools.accumulate(own[first].outcomes()[1])))
                  for first in firsts}
        mixture = [sum(own[first].within(g, g + 1) for first in firsts) / 10 for g in range(generations + 1)]
        draw = random.Random(11).random
        seen = fit_seen = 0
        for _ in range(60):
            runs = []
            for first in firsts * 20:
                lowest, cumulative = tables[first]
                late = draw() < 0.5
                runs.append((first, lowest + bisect.bisect(cumulative, draw()) + late))
            tests = collapse_tests(runs, own, mixture, ensembles=99)
            seen += tests.mean_p <= 0.05
            fit_seen += tests.p <= 0.05
        self.assertGreater(seen, 45, (seen, fit_seen))
        self.assertLess(fit_seen, seen)

    def test_the_envelopes_hold_the_model_runs_figures_in_95_percent_of_ensembles(self):
        # 400 ensembles of 40 runs of the chain from fixed first counts, each run followed
        # generation by generation: in each generation the runs' mean, and their 5% and 95% points,
        # lie within the model's pointwise envelope of them in about 95% of the ensembles (the two
        # points, of whole counts, in 95% or more), and the mean through the decline as often.
        out = scratch(type(self), self.addCleanup)
        model, firsts = tiny(height=25, generations=40), [20 + i % 11 for i in range(40)]
        tiny_chain = Model(2, "0.5")
        draw = random.Random(13).random

        def chain(first):
            counts = [first]
            while len(counts) < 40:
                counts.append(max(counts[-1] - 2, 0) + (draw() < tiny_chain.p) + (draw() < tiny_chain.p))
            return counts

        for seed, first in enumerate(firsts, 1):
            write_run(out, f"model/seed{seed}", model, seed, chain(first))
        figures = Ensemble(out, 1).sets[0]
        decline, end = figures.decline, figures.decline_end()
        self.assertGreater(end, 20, "through the collapse")
        inside = [[0] * (end + 1) for _ in range(3)]
        for _ in range(400):
            paths = [chain(first) for first in firsts]
            for generation in range(end + 1):
                counts = sorted(path[generation] for path in paths)
                seen = (sum(counts) / 40, counts[rank(0.05, 40) - 1], counts[rank(0.95, 40) - 1])
                for index, envelope in enumerate((decline.mean_envelope, decline.lower_envelope,
                                                  decline.upper_envelope)):
                    low, high = decline.figure(envelope, generation)
                    inside[index][generation] += low - 1e-9 <= seen[index] <= high + 1e-9
        for index, name in enumerate(("mean", "5% point", "95% point")):
            with self.subTest(figure=name):
                # Each generation's share within three standard errors of 95% (or above, for the
                # points); from generation 1 on, where the model's runs differ at all.
                shares = [n / 400 for n in inside[index][1:]]
                self.assertGreater(min(shares), 0.95 - 3 * 0.011, shares)
                if index == 0:
                    self.assertAlmostEqual(sum(shares) / len(shares), 0.95, delta=0.01)
                else:
                    self.assertGreater(sum(shares) / len(shares), 0.95 - 0.005)

    def test_with_one_renewed_the_variances_have_no_test_of_their_own(self):
        # Counts of 0 or 1: a run's variance is m(1 - m) n/(n - 1) of its mean m, so only the means
        # are tested, in the summary and in the chart.
        out = scratch(type(self), self.addCleanup)
        model = tiny(renewed=1, generations=110)
        for seed, tail in enumerate([[1, 0] * 54, [1] * 60 + [0] * 48, [0, 0, 1] * 36], 1):
            write_run(out, f"model/seed{seed}", model, seed, [3, 2, 1] + tail[:107])
        summary = lines(sweep("--aggregate", out))
        self.assertTrue(any(line.startswith("  Long run (3 runs") for line in summary), summary)
        self.assertIn("  Collapse (1 or fewer cooperators): generation 2 in every run", summary)
        self.assertIn("  their variances and own fits: no tests of their own, since every count is 0 or 1, so that a"
                      " run's variance and fit follow from its mean", summary)
        self.assertFalse(any("mean of their variances" in line or "own fit to" in line for line in summary), summary)
        chart = os.path.join(out, "ensemble.svg")
        self.assertIn("every count is 0 or 1: the variance follows from the mean", svg_texts(chart))
        groups = {element.get("id") for element in ElementTree.parse(chart).getroot().iter(SVG + "g")}
        self.assertIn("set-1-mean", groups)
        self.assertNotIn("set-1-variance", groups)

    def test_the_long_runs_spreads_as_worked_out_by_hand(self):
        out = scratch(type(self), self.addCleanup)
        model = tiny(generations=110)
        # Three runs that collapse in generation 1, then 108 generations of 0 to 2 cooperators.
        tails = [[1] * 54 + [2] * 27 + [0] * 27, [2] * 60 + [0] * 48, [1] * 100 + [0] * 4 + [2] * 4]
        for seed, (first, tail) in enumerate(zip((4, 3, 4), tails), 1):
            write_run(out, f"model/seed{seed}", model, seed, [first, 2] + tail)
        figures = Ensemble(out, 1).sets[0]
        p = 0.5 - 65 / 2 ** 31
        chances = [(1 - p) ** 2, 2 * p * (1 - p), p ** 2]
        mu = sum(k * q for k, q in enumerate(chances))
        sigma2 = sum((k - mu) ** 2 * q for k, q in enumerate(chances))
        mu4 = sum((k - mu) ** 4 * q for k, q in enumerate(chances))
        n = 108
        means = [sum(tail) / n for tail in tails]
        variances = [sum((c - m) ** 2 for c in tail) / (n - 1) for tail, m in zip(tails, means)]

        def two_sided_on_two_degrees(statistic):  # the chi-square law of 2 degrees: P(X > x) = exp(-x / 2)
            upper = math.exp(-statistic / 2)
            return min(1.0, 2 * min(upper, 1 - upper))

        # The mean of the means against the model's, by its standard error over the three runs.
        mean = sum(means) / 3
        self.assertAlmostEqual(figures.means.mean, mean, places=12)
        self.assertAlmostEqual(figures.means.z, (mean - mu) / (math.sqrt(3 * sigma2 / n) / 3), places=9)
        spread = math.sqrt(sum((m - mean) ** 2 for m in means) / 2)
        self.assertAlmostEqual(figures.means.spread_p, two_sided_on_two_degrees(2 * spread ** 2 / (sigma2 / n)),
                               places=9)
        # The variances, against the exact variance of a sample variance of 108 draws.
        exact = (mu4 - sigma2 ** 2 * (n - 3) / (n - 1)) / n
        self.assertAlmostEqual(figures.variances.model_spread, math.sqrt(exact), places=12)
        mean_variance = sum(variances) / 3
        self.assertAlmostEqual(figures.variances.z, (mean_variance - sigma2) / (math.sqrt(3 * exact) / 3), places=9)
        spread = math.sqrt(sum((v - mean_variance) ** 2 for v in variances) / 2)
        self.assertAlmostEqual(figures.variances.spread_p, two_sided_on_two_degrees(2 * spread ** 2 / exact), places=9)

    def test_each_folder_left_out_is_named_and_counted_by_why(self):
        out = scratch(type(self), self.addCleanup)
        whole = run_of([3, 2, 1, 2, 0, 1], 4)
        write_run(out, "good/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        # name, how the folder is written, the summary's reason, words of the folder's own line
        cases = [
            ("cut/seed2", dict(score=(whole.rsplit("\n", 2)[0] + "\n5;0.2").encode()),
             "with a Score.csv that is cut or malformed", "Score.csv, line 6: cut off before its end"),
            ("short/seed3", dict(score=[3, 2, 1, 2, 0]), "with a Score.csv that is cut or malformed",
             "holds 5 whole records of 6"),
            ("cut after its last record/seed21", dict(score=(whole + "6;0.2").encode()),
             "with a Score.csv that is cut or malformed", "Score.csv, line 7: cut off before its end"),
            ("malformed/seed4", dict(score=whole.replace("2;0.25;1;3", "2;0.5;1;3").encode()),
             "with a Score.csv that is cut or malformed", "line 3: share '0.5'"),
            ("population/seed5", dict(score=run_of([3, 2, 1, 2, 0, 1], 8).encode()),
             "with a Score.csv that is cut or malformed", "holds 8 organisms, not 4"),
            ("failed/seed6", dict(score=b"0;0.75;3;1\n", status="failed", exit_status=1,
                                  problem="Score.csv: the record of generation 1 could not be written"),
             "failed", "Score.csv: the record of generation 1 could not be written"),
            ("planned/seed7", dict(score=None, status="planned"), "not run yet", "run.json says planned"),
            ("running/seed8", dict(score=b"0;0.75;3;1\n", status="running"), "stopped before their end",
             "run.json says running, and no run goes on in it"),
            ("changed/seed9", dict(score=whole.encode(), score_sha256=sha256(b"another run")),
             "with a Score.csv changed since its run", "its SHA-256 differs"),
            ("no manifest/seed10", dict(score=whole.encode(), raw=None), "without a readable manifest",
             "no readable run.json"),
            ("not json/seed11", dict(score=whole.encode(), raw=b'{"manifest": '), "without a readable manifest",
             "no readable run.json"),
            ("no seed/seed12", dict(score=whole.encode(), seed=ABSENT), "without a readable manifest",
             "does not give the run's model and seed"),
            ("renewed as text/seed13", dict(score=whole.encode(), model=tiny(renewed="2")),
             "without a readable manifest", "does not give the run's model and seed"),
            ("seed as text/seed14", dict(score=whole.encode(), seed="14"), "without a readable manifest",
             "does not give the run's model and seed"),
            ("no seed at all/seed15", dict(score=whole.encode(), seed=None), "without a readable manifest",
             "does not give the run's model and seed"),
            ("negative seed/seed16", dict(score=whole.encode(), seed=-1), "without a readable manifest",
             "does not give the run's model and seed"),
            ("renewed true/seed17", dict(score=whole.encode(), model=tiny(renewed=True)),
             "without a readable manifest", "does not give the run's model and seed"),
            ("renewed 0/seed18", dict(score=whole.encode(), model=tiny(renewed=0)),
             "without a readable manifest", "does not give the run's model and seed"),
            ("threshold below 0/seed19", dict(score=whole.encode(), model=tiny(threshold="-0.5")),
             "without a readable manifest", "does not give the run's model and seed"),
            ("threshold 1/seed20", dict(score=whole.encode(), model=tiny(threshold="1")),
             "without a readable manifest", "does not give the run's model and seed"),
        ]
        for name, fields, _, _ in cases:
            fields = {"model": tiny(), "seed": int(name.rsplit("seed", 1)[1]), **fields}
            write_run(out, name, fields.pop("model"), fields.pop("seed"), fields.pop("score"), **fields)
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1, "a folder left out makes the status 1")
        expected = {}
        for _, _, reason, _ in cases:
            expected[reason] = expected.get(reason, 0) + 1
        self.assertEqual(left_out(result), expected)
        named = {}
        for line in result.messages:
            match = re.fullmatch(r"sweep\.py: left out (.*?): (.*)", line)
            self.assertIsNotNone(match, line)
            named[match.group(1)] = match.group(2)
        self.assertEqual(sorted(named), sorted(name for name, *_ in cases))
        for name, _, _, words in cases:
            self.assertIn(words, named[name], name)
        self.assertEqual([row[0] for row in rows(out)[1:]], ["good/seed1"])
        self.assertIn("Left out: ", svg_texts(os.path.join(out, "ensemble.svg")))

    def test_seeds_are_runs_each_counted_and_one_seed_twice_is_one_run(self):
        out = scratch(type(self), self.addCleanup)
        # Seeds 1 and 2 came out alike, as few generations often do; seed 1 is also copied, and
        # seed 0, which glibc takes as 1, is one run with it.
        for name, seed in (("model/seed1", 1), ("model/seed2", 2), ("copy/seed1", 1), ("model/seed0", 0)):
            write_run(out, name, tiny(), seed, [4, 3, 2, 1, 0, 1])
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"the same draw as another run": 2})
        self.assertEqual(sorted(row[0] for row in rows(out)[1:]), ["copy/seed1", "model/seed2"])

    def test_runs_of_two_builds_of_a_model_are_never_mixed(self):
        out = scratch(type(self), self.addCleanup)
        here, other = sources_digest(), "0" * 64
        for seed, sources in ((1, here), (2, here), (3, other)):
            write_run(out, f"model/seed{seed}", tiny(), seed, [4, 3, 2, 1, 0, 1], sources_sha256=sources)
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"made by another build of their model's program than its other runs": 1})
        self.assertIn("left out model/seed3: made by the program built from sources 000000000000, where 2 of its"
                      f" model's runs were made from {here[:12]}", "\n".join(result.messages))
        self.assertEqual([row[0] for row in rows(out)[1:]], ["model/seed1", "model/seed2"])

    def test_a_set_of_one_run_gives_its_figures_not_ranges(self):
        out = scratch(type(self), self.addCleanup)
        write_run(out, "one/seed7", tiny(), 7, [4, 3, 2, 1, 2, 0])
        summary = lines(sweep("--aggregate", out))
        self.assertIn("  1 run (seed 7), starting from 4 cooperators", summary)
        self.assertIn("  Collapse (2 or fewer cooperators): generation 2", summary)
        self.assertTrue(any(line.startswith("  the model, from its first count: median ") for line in summary), summary)
        # One run with a long run: its own fit, not a share of one run. 108 generations of 0, 1
        # and 2 cooperators in the proportions 27:54:27 fit Binomial(2, 1/2) almost exactly.
        write_run(out, "long/seed3", tiny(generations=110), 3, [4, 2] + [0, 1, 1, 2] * 27)
        summary = lines(sweep("--aggregate", out))
        self.assertIn("  its own fit to Binomial(2, 1/2): p = 1.00", summary)
        self.assertFalse(any("runs whose own fit" in line for line in summary), summary)
        self.assertTrue(any(line.startswith("  Long run (108 generations after the collapse): its mean 1.0000 against"
                                            " the model's 1, z = ") for line in summary), summary)
        self.assertTrue(any(line.startswith("  its variance 0.505 against the model's 0.5") for line in summary),
                        summary)
        # Runs that start collapsed: the model has every collapse in generation 0, and nothing to test.
        for seed in (1, 2, 3, 4, 5, 6):
            write_run(out, f"collapsed/seed{seed}", tiny(generations=5), seed, [2, 1, 0, 2, 1])
        summary = lines(sweep("--aggregate", out))
        self.assertIn("  no test of the collapse generations: the model puts every run's collapse in generation 0",
                      summary)
        # One run the model cannot explain: 4 -> 1 loses more than the 2 it renews.
        write_run(out, "outside/seed4", tiny(height=4), 4, [4, 1, 0, 1, 2, 0])
        summary = lines(sweep("--aggregate", out))
        self.assertTrue(any(line.startswith("  it is not a run of the model (") for line in summary), summary)

    def test_a_model_in_which_no_defector_earns_more_is_not_drawn(self):
        # The model culls cooperators first, which takes a defector earning more: with a bonus of 0
        # or below, its chain, collapse and tests would be held to runs it does not describe.
        runs = ([[4, 2, *tail] for tail in itertools.product(range(3), repeat=4)][:8]
                + [[4, 3, 2, *tail] for tail in itertools.product(range(3), repeat=3)][:4])
        for bonus, applies in [("0", False), ("-1", False), ("0.001", True)]:
            with self.subTest(bonus=bonus):
                figures = self.aggregated(tiny(defector_bonus=bonus), runs)
                said = figures.lines()
                self.assertEqual(figures.applies, applies)
                self.assertEqual(f"a defector bonus of {bonus}: the model holds only where a defector earns more,"
                                 " so it is not drawn for this set" in said, not applies, said)
                self.assertEqual(any(line.startswith(("the model, from", "fit of the collapse", "Through the decline"))
                                     for line in said), applies, said)
                self.assertEqual(figures.distribution is None, not applies)

    def test_past_twenty_folders_left_out_the_rest_are_counted(self):
        out = scratch(type(self), self.addCleanup)
        write_run(out, "good/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        for seed in range(2, 25):
            write_run(out, f"good/seed{seed}", tiny(), seed, None, status="planned")
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.messages), 21, result.messages)
        self.assertEqual(result.messages[-1], "sweep.py: and 3 more run folders left out")
        self.assertEqual(left_out(result), {"not run yet": 23})

    def test_one_draw_in_two_folders_is_counted_once(self):
        out = scratch(type(self), self.addCleanup)
        counts = [4, 3, 2, 1, 0, 1]
        # glibc's srand takes 0 as 1; a folder copied by hand is the same draw too. The same counts
        # under another model are another model's run.
        for name, seed, model in [("renewed2/seed0", 0, tiny()), ("renewed2/seed1", 1, tiny()),
                                  ("renewed2/seed1 copy", 1, tiny()), ("renewed1/seed1", 1, tiny(renewed=1))]:
            write_run(out, name, model, seed, counts)
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"the same draw as another run": 2})
        self.assertEqual(result.messages, ["sweep.py: left out renewed2/seed1: the same run as renewed2/seed0",
                                           "sweep.py: left out renewed2/seed1 copy: the same run as renewed2/seed0"])
        self.assertEqual([row[0] for row in rows(out)[1:]], ["renewed1/seed1", "renewed2/seed0"])

    def test_the_runs_are_in_the_order_of_their_seeds_whatever_their_folders_are_named(self):
        out = scratch(type(self), self.addCleanup)
        counts = [[4, 3, 2, 1, 0, 1], [3, 2, 1, 2, 0, 1], [4, 3, 3, 1, 2, 2], [4, 4, 3, 2, 1, 0]]
        # The walk comes to them as their names sort, which is not the order of their seeds; the
        # largest seed is beyond those kept as bits.
        for name, seed, score in [("m/b odd", 3, 0), ("m/seed10", 10, 1), ("m/seed9", 9, 2), ("m/a odd", 12, 3),
                                  ("m/seed4294967295", 4294967295, 0), ("m/z copy", 4294967295, 0),
                                  ("m/seed2", 2, 1), ("n/seed3", 3, 2), ("sweep itself", 7, 3)]:
            folder = write_run(out, name, tiny(), seed, counts[score])
        # A run whose folder is the sweep's own.
        for file in os.listdir(folder):
            os.rename(os.path.join(folder, file), os.path.join(out, file))
        os.rmdir(folder)
        result = sweep("--aggregate", out, "--jobs", "1")
        self.assertEqual(result.messages, ["sweep.py: left out m/z copy: the same run as m/seed4294967295",
                                           "sweep.py: left out n/seed3: the same run as m/b odd"])
        table = rows(out)[1:]
        self.assertEqual([(row[0], row[7], row[8]) for row in table],
                         [("m/seed2", "2", "3"), ("m/b odd", "3", "4"), (".", "7", "4"), ("m/seed9", "9", "4"),
                          ("m/seed10", "10", "3"), ("m/a odd", "12", "4"), ("m/seed4294967295", "4294967295", "4")])
        # Each run's figures stay with it: the collapse and the long run, as each one's counts give them.
        self.assertEqual([row[9:12] for row in table],
                         [["1", "4", "1"], ["2", "3", "0.666667"], ["3", "2", "0.5"], ["3", "2", "2"], ["1", "4", "1"],
                          ["3", "2", "0.5"], ["2", "3", "0.666667"]])

    def test_the_runs_that_lack_their_charts_are_named_by_their_seeds_first_and_all_counted(self):
        out = scratch(type(self), self.addCleanup)
        # The walk comes to seeds 3-5 before 1 and 2.
        for name, seed in [("b/seed1", 1), ("b/seed2", 2), ("a/seed3", 3), ("a/seed4", 4), ("a/seed5", 5)]:
            write_run(out, name, tiny(), seed, [3, 2, 1, 2, 0, 1], chart=True)
        result = sweep("--aggregate", out, "--jobs", "1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.messages, ["sweep.py: 5 runs of the ensemble lack their chart (b/seed1, b/seed2, a/seed3,"
                                           " ...): the sweep's command, or its printed commands printed again, draws"
                                           " them"])

    def test_what_the_walk_leaves_out_is_listed_first_and_the_seeds_folders_in_their_order(self):
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 26):
            write_run(out, f"a/seed{seed}", tiny(), seed, None, status="planned")
        write_run(out, "b/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        # Found by the walk once the folders before it are examined.
        os.makedirs(os.path.join(out, "z"))
        os.symlink(os.path.join(out, "b"), os.path.join(out, "z", "linked"))
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                result = sweep("--aggregate", out, "--jobs", jobs)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.messages[0], "sweep.py: left out z/linked: a symbolic link to a folder, which is"
                                                     " never followed: put the runs themselves here")
                self.assertEqual(result.messages[1:], [f"sweep.py: left out a/seed{seed}: not run yet (run.json says"
                                                       " planned)" for seed in range(1, 20)]
                                 + ["sweep.py: and 6 more run folders left out"])
                self.assertEqual(lines(result)[1], "Left out: 1 run folder behind a symbolic link, which is never"
                                                   " followed; 25 run folders not run yet")

    def test_an_aggregation_in_processes_ends_quietly(self):
        # As a user runs it, with the script's own handlers, which the workers inherit: the pool's
        # end stops them without a word.
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 25):
            write_run(out, f"model/seed{seed}", tiny(), seed, [4, 3, 2, seed % 3, seed // 3 % 3, seed // 9])
        for attempt in range(5):
            ran = subprocess.run([sys.executable, SWEEP, "--aggregate", out, "--jobs", "4"], env=clean_environment(),
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual((ran.returncode, ran.stderr), (0, b""), attempt)

    @time_limit(20)
    def test_a_bad_file_or_manifest_is_one_line_of_the_report_and_never_a_hang(self):
        out = scratch(type(self), self.addCleanup)
        counts = [3, 2, 1, 2, 0, 1]
        whole = run_of(counts, 4).encode()
        write_run(out, "renewed2/seed1", tiny(), 1, counts)
        # What lies at the edge of a range is read: the threshold 0, as text and as a JSON number.
        write_run(out, "threshold0/seed1", tiny(threshold="0"), 1, counts)
        write_run(out, "threshold0/seed2", tiny(threshold=0), 2, [3, 2, 1, 2, 0, 2])
        outside = os.path.join(out, "..", os.path.basename(out) + " outside.csv")
        with open(outside, "wb") as out_file:
            out_file.write(whole)
        self.addCleanup(os.unlink, outside)

        def fifo(name):
            def plant(folder):
                os.unlink(os.path.join(folder, name))
                os.mkfifo(os.path.join(folder, name))
            return plant

        def link(folder):
            os.unlink(os.path.join(folder, "Score.csv"))
            os.symlink(outside, os.path.join(folder, "Score.csv"))

        # name, the manifest's changes, what is done to the folder after, the summary's reason, words of its line
        cases = [
            ("fifo manifest/seed2", {}, fifo("run.json"), "without a readable manifest", "run.json is no regular file"),
            ("fifo score/seed3", {}, fifo("Score.csv"), "with a Score.csv that is cut or malformed",
             "Score.csv cannot be read: no regular file"),
            ("linked score/seed4", {}, link, "with a Score.csv that is cut or malformed",
             "Score.csv cannot be read: a symbolic link, which is not followed"),
            ("tiny threshold/seed5", {"model": tiny(threshold="1e-999999999")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("huge bonus/seed6", {"model": tiny(defector_bonus="1e4300")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("huger bonus/seed7", {"model": tiny(defector_bonus="1e1000000")}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("bonus beyond a float/seed8", {"model": tiny(defector_bonus="340282356779733661637539395458142568448")},
             None, "without a readable manifest", "does not give the run's model and seed"),
            ("renewed beyond counting/seed9", {"model": tiny(renewed=10 ** 30)}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            ("population beyond the program/seed22", {"model": tiny(renewed=10 ** 25, width=2 * 10 ** 12,
                                                                    height=10 ** 13)},
             None, "without a readable manifest", "does not give the run's model and seed"),
            ("renewed beyond the population/seed10", {"model": tiny(renewed=5)}, None, "without a readable manifest",
             "does not give the run's model and seed"),
            (f"{ModelValues(**tiny()).key}/seed11", {"model": tiny(renewed=1)}, None,
             "whose manifest names another run than its folder",
             f"run.json gives {ModelValues(**tiny(renewed=1)).key}/seed11, and its folder is"
             f" {ModelValues(**tiny()).key}/seed11"),
            ("seed edited/seed12", {"seed": 13}, None, "whose manifest names another run than its folder",
             "run.json gives"),
        ]
        for name, changes, after, _, _ in cases:
            data = {"model": tiny(), "seed": int(name.rsplit("seed", 1)[1]), **changes}
            folder = write_run(out, name, data.pop("model"), data.pop("seed"), whole, **data)
            if after is not None:
                after(folder)
        result = sweep("--aggregate", out, "--jobs", "2")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr.decode())
        expected = {}
        for _, _, _, reason, _ in cases:
            expected[reason] = expected.get(reason, 0) + 1
        self.assertEqual(left_out(result), expected)
        named = dict(re.fullmatch(r"sweep\.py: left out (.*?): (.*)", line).groups() for line in result.messages)
        for name, _, _, _, words in cases:
            self.assertIn(words, named[name], name)
        self.assertEqual([row[0] for row in rows(out)[1:]], ["threshold0/seed1", "threshold0/seed2", "renewed2/seed1"])
        with open(outside, "rb") as source:
            self.assertEqual(source.read(), whole, "the file a link points to was changed")

    def test_a_run_going_on_is_told_from_one_stopped_before_its_end(self):
        out = scratch(type(self), self.addCleanup)
        write_run(out, "renewed2/seed1", tiny(), 1, [3, 2, 1, 2, 0, 1])
        running = write_run(out, "renewed2/seed2", tiny(), 2, b"0;0.75;3;1\n", status="running")
        write_run(out, "renewed2/seed3", tiny(), 3, b"0;0.75;3;1\n", status="running")
        held = Lock(running)
        self.addCleanup(held.release)
        result = sweep("--aggregate", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"still running": 1, "stopped before their end": 1})
        self.assertIn("sweep.py: left out renewed2/seed3: run.json says running, and no run goes on in it: it stopped"
                      " before its end (its sweep was stopped), and the same sweep command runs it again",
                      result.messages)

    @time_limit(20)
    def test_a_worker_that_dies_costs_its_folders_one_more_try_and_never_hangs_the_aggregation(self):
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 9):
            write_run(out, f"renewed2/seed{seed}", tiny(), seed, [4, 3, 2, seed % 3, seed // 3, 1])
        # However few folders may be given out ahead of the earliest one not yet back.
        for ahead in (examine_runs.AHEAD, 1):
            with self.subTest(ahead=ahead):
                os.unlink(os.path.join(out, "tried once")) if os.path.exists(os.path.join(out, "tried once")) else None
                with mock.patch.object(examine_runs, "examine", dying_examination), \
                        mock.patch.object(examine_runs, "AHEAD", ahead):
                    result = sweep("--aggregate", out, "--jobs", "2")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(left_out(result), {"that could not be examined": 1})
                self.assertEqual(result.messages, ["sweep.py: left out renewed2/seed5: the process examining it ended"
                                                   " abnormally: run --aggregate again"])
                self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "2", "3", "4", "6", "7", "8"])

    @time_limit(30)
    def test_a_worker_that_stops_costs_its_folder_and_never_hangs_the_aggregation(self):
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 9):
            write_run(out, f"renewed2/seed{seed}", tiny(), seed, [4, 3, 2, seed % 3, seed // 3, 1])
        with mock.patch.object(examine_runs, "examine", stuck_examination), mock.patch.object(examine_runs, "PATIENCE", 3):
            result = sweep("--aggregate", out, "--jobs", "2")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.messages, ["sweep.py: left out renewed2/seed4: its examination did not end within 3 s"
                                           " (its process was stopped, or it is stuck): run --aggregate again"])
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "2", "3", "5", "6", "7", "8"])

    @time_limit(40)
    def test_a_worker_ends_by_the_sigterm_its_end_sends_it_and_a_stopped_one_by_sigkill(self):
        # Its stopping signals are held only while it is forked: held for good, a SIGTERM would wait,
        # and every end would take SIGKILL two seconds later.
        for state, ended_by in [("idle", signal.SIGTERM), ("busy", signal.SIGTERM), ("stopped", signal.SIGKILL)]:
            with self.subTest(state):
                worker = Worker(lambda seconds: time.sleep(seconds) or seconds)
                self.addCleanup(lambda pid=worker.pid: process_alive(pid) and os.kill(pid, signal.SIGKILL))
                self.assertTrue(worker.give(0, 30))
                self.assertEqual(worker.outcome(30), 0, "serving, its own handlers in place")
                if state == "busy":
                    self.assertTrue(worker.give(60, 60))
                elif state == "stopped":
                    # In a group of its own, so that nothing sent to the suite's group while it is stopped
                    # reaches it (such as the hang-up and continue that an orphaned group is sent).
                    os.setpgid(worker.pid, worker.pid)
                    os.kill(worker.pid, signal.SIGSTOP)
                    os.waitpid(worker.pid, os.WUNTRACED)  # until it is stopped, not while the stop is on its way
                worker.end()
                self.assertEqual(worker.process.exitcode, -ended_by)

    @time_limit(45)
    def test_the_workers_of_a_killed_aggregation_end_with_it(self):
        # A sweep killed in its aggregation cannot end its pool: the workers must see to it.
        script = ("import sys, time\n"
                  f"sys.path.insert(0, {ROOT!r})\n"
                  "from cooperation.workers import Worker\n"
                  "examiners = [Worker(time.sleep), Worker(time.sleep)]\n"
                  "examiners[0].give(60, 60)\n"
                  "print(' '.join(str(examiner.pid) for examiner in examiners), flush=True)\n"
                  "time.sleep(60)\n")
        process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
        workers = [int(pid) for pid in process.stdout.readline().split()]
        process.stdout.close()
        for pid in workers:
            self.addCleanup(lambda pid=pid: process_alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertEqual(len(workers), 2)
        process.kill()
        process.wait()
        deadline = time.monotonic() + 30
        alive = workers
        while alive and time.monotonic() < deadline:
            time.sleep(0.1)
            alive = [pid for pid in workers if process_alive(pid)]
        self.assertEqual(alive, [], "workers outlived their sweep")

    def test_a_folder_without_a_finished_run_is_no_ensemble(self):
        out = scratch(type(self), self.addCleanup)
        for arguments, words in [(["--aggregate", os.path.join(out, "absent")], "is not a folder of runs"),
                                 (["--aggregate", out], "no finished run in")]:
            with self.subTest(arguments=arguments):
                result = sweep(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.messages), 1, result.messages)
                self.assertIn(words, result.messages[0])
                self.assertEqual(os.listdir(out), [])


def keep(folder, model, **edits):
    """The figures its Score.csv gives kept beside a run written by write_run, as a sweep keeps
    them, with its manifest naming them; edits change figures.json's fields first (and the
    manifest follows, so that only a check of the figures themselves can tell)."""
    values = ModelValues.from_json(model)
    checksum, figures = score_figures(folder, values)
    digest = keep_figures(folder, figures, checksum)
    if edits:
        path = os.path.join(folder, "figures.json")
        data = json.loads(read(path))
        data.update(edits)
        with open(path, "wb") as out:
            out.write(json.dumps(data).encode())
        digest = sha256(read(path))
    path = os.path.join(folder, "run.json")
    data = json.loads(read(path))
    data["figures_sha256"] = digest
    with open(path, "w") as out:
        json.dump(data, out)
    return figures


KEPT_AGAIN = ("the sweep's command, or its printed commands printed again, keeps their figures again without running"
              " them again")


class HeldCompactly(unittest.TestCase):
    """What an aggregation of a million runs holds of each in a few bytes."""

    def test_a_seed_set_holds_each_seed_once_and_gives_them_back_in_order(self):
        seeds = SeedSet()
        # Bits below SeedSet.DENSE, a set above it; 0 and the ends of both.
        given = [7, 0, SeedSet.DENSE, 4294967295, SeedSet.DENSE - 1, 8, SeedSet.DENSE + 9, 1, 2 ** 31,
                 SeedSet.DENSE + 2 ** 20, 3 * SeedSet.DENSE + 5]
        self.assertEqual([seeds.add(seed) for seed in given], [False] * len(given))
        self.assertEqual([seeds.add(seed) for seed in given], [True] * len(given))
        self.assertFalse(seeds.add(9))
        self.assertEqual(list(seeds), sorted(given + [9]))

    def test_the_table_is_written_whole_past_the_rows_written_at_a_time(self):
        out = scratch(type(self), self.addCleanup)
        path = os.path.join(out, "table.csv")
        for count in (0, 1, 999, 1000, 1001, 2500):
            with self.subTest(rows=count):
                table = [["run", "seed"]] + [[f"m/seed{n}", n] for n in range(count)]
                write_csv(path, iter(table))
                self.assertEqual(read(path).decode(), "".join(f"{a},{b}\n" for a, b in table))


class KeptFigures(unittest.TestCase):
    """The figures a run keeps beside its Score.csv, which an aggregation reads instead of it."""

    def test_the_figures_kept_beside_a_run_are_those_its_score_file_gives(self):
        out = scratch(type(self), self.addCleanup)
        published = {"renewed": 19, "threshold": "0.5", "defector_bonus": "1", "width": 32, "height": 32,
                     "generations": 3000}
        never = [600] * 1500  # no collapse: the first thousand counts are kept
        cases = [("published", published, sampled_counts(3000)),
                 ("bonus 0", {**published, "defector_bonus": "0"}, sampled_counts(3000, seed=2)),
                 ("bonus -1", {**published, "defector_bonus": "-1", "generations": 1500}, never),
                 ("renewed 1", {**published, "renewed": 1, "generations": 1200},
                  sampled_counts(1200, first=500, renewed=1)),
                 ("renewed 1024", {**published, "renewed": 1024, "generations": 400},
                  sampled_counts(400, first=530, renewed=1024)),
                 ("one generation", {**published, "generations": 1}, [532]),
                 ("collapse at the end", tiny(), [4, 4, 4, 4, 4, 2]),
                 ("not the model's", tiny(), [4, 2, 1, 1, 0, 0]),
                 # Its counts through the decline are 20,000 (more than 64 KiB of figures).
                 ("a late collapse", {**published, "generations": 20000}, [600] * 15000 + [10] * 5000)]
        for name, model, counts in cases:
            with self.subTest(model=name):
                folder = write_run(out, name.replace(" ", "-") + "/seed1", model, 1, counts)
                keep(folder, model)
                kept = examine_runs.examine(folder)
                self.assertTrue(kept.kept, kept.note)
                self.assertIsNone(kept.note)
                os.unlink(os.path.join(folder, "figures.json"))
                with open(os.path.join(folder, "run.json")) as source:
                    data = json.load(source)
                del data["figures_sha256"]
                with open(os.path.join(folder, "run.json"), "w") as manifest_file:
                    json.dump(data, manifest_file)
                taken = examine_runs.examine(folder)
                self.assertEqual((taken.kept, taken.note), (False, None), "a run that kept none is taken quietly")
                self.assertEqual(kept._replace(kept=False), taken)
                self.assertEqual(list(kept.decline), counts[:len(kept.decline)])

    def test_an_aggregation_takes_the_kept_figures_and_reads_no_score_file_again(self):
        out = scratch(type(self), self.addCleanup)
        for seed in range(1, 5):
            keep(write_run(out, f"renewed2/seed{seed}", tiny(), seed, [4, 3 - seed % 2, 2, 1, 2, 0]), tiny())
        with mock.patch.object(examine_runs, "figures_of", side_effect=AssertionError("read again")):
            self.assertEqual(Ensemble(out, 1).runs, 4)
            result = sweep("--aggregate", out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with mock.patch.object(examine_runs, "figures_of", side_effect=AssertionError("read again")):
            self.assertRaisesRegex(AssertionError, "read again", Ensemble, out, 1, verify=True)

    def test_kept_figures_that_do_not_check_out_are_taken_again_and_named(self):
        out = scratch(type(self), self.addCleanup)
        counts = [[4, 3, 2, 2, 1, 0], [4, 3, 3, 2, 0, 1], [3, 2, 1, 0, 0, 1]]
        folders = [write_run(out, f"renewed2/seed{seed}", tiny(), seed, counts[seed - 1]) for seed in (1, 2, 3)]
        for folder in folders:
            keep(folder, tiny())
        clean = sweep("--aggregate", out)
        self.assertEqual((clean.returncode, clean.stderr), (0, b""))
        before = read(os.path.join(out, "ensemble.csv"))
        figures = os.path.join(folders[0], "figures.json")
        kept = read(figures)

        def tampered():
            with open(figures, "wb") as out_file:
                out_file.write(kept.replace(b'"first":4', b'"first":3'))

        def truncated():
            with open(figures, "wb") as out_file:
                out_file.write(kept[:len(kept) // 2])

        def planted_link():
            os.rename(figures, figures + ".kept")
            os.symlink(os.path.basename(figures) + ".kept", figures)

        def restore():
            for path in (figures, figures + ".kept"):
                if os.path.lexists(path):
                    os.unlink(path)
            keep(folders[0], tiny())

        named = "took the figures of renewed2/seed1 again from its Score.csv: its figures.json "
        cases = [("tampered", tampered, "is not the one its run wrote (its SHA-256 differs)"),
                 ("truncated", truncated, "is not the one its run wrote (its SHA-256 differs)"),
                 ("deleted", lambda: os.unlink(figures), "is missing"),
                 ("a link", planted_link, "is a symbolic link, which is not followed"),
                 ("stale", lambda: keep(folders[0], tiny(), score_sha256=sha256(b"an earlier Score.csv")),
                  "was taken from another Score.csv"),
                 ("another version", lambda: keep(folders[0], tiny(), version=0),
                  "was written by another version of the sweep"),
                 ("no figures", lambda: keep(folders[0], tiny(), decline=[4, 3]),
                  "does not hold a run's figures (its first counts are not the ones kept of such a run)"),
                 ("a wrong long run", lambda: keep(folders[0], tiny(), long_run=None),
                  "does not hold a run's figures (its long run is missing)"),
                 ("a variance no run has", lambda: keep(folders[0], tiny(), long_run={
                     "generations": 3, "mean": 1.0, "variance": -4.0, "fit_p": None}),
                  "does not hold a run's figures (its long run holds figures that no run has)")]
        for name, change, text in cases:
            with self.subTest(figures=name):
                change()
                result = sweep("--aggregate", out, "--jobs", "2")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.messages, ["sweep.py: " + named + text, "sweep.py: " + KEPT_AGAIN])
                self.assertEqual(read(os.path.join(out, "ensemble.csv")), before, "the ensemble stands")
                restore()

    def test_verify_finds_kept_figures_that_disagree_although_their_digests_match(self):
        out = scratch(type(self), self.addCleanup)
        folders = [write_run(out, f"renewed2/seed{seed}", tiny(), seed, [4, 3, 2, seed % 3, 1, 0]) for seed in range(1, 5)]
        for folder in folders:
            keep(folder, tiny())
        verified = sweep("--aggregate", out, "--verify", "--jobs", "2")
        self.assertEqual(verified.returncode, 0)
        self.assertEqual(verified.messages,
                         ["sweep.py: checked the figures kept beside 4 runs against their Score.csv: all agree"])
        before = read(os.path.join(out, "ensemble.csv"))
        # Forged with its digests, figures.json is trusted; only a verification reads past it.
        keep(folders[1], tiny(), collapse=2, long_run={"generations": 3, "mean": 1.0, "variance": 0.0, "fit_p": None})
        forged = sweep("--aggregate", out)
        self.assertEqual(forged.returncode, 0)
        self.assertNotEqual(read(os.path.join(out, "ensemble.csv")), before)
        result = sweep("--aggregate", out, "--verify", "--jobs", "2")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.messages,
                         ["sweep.py: took the figures of renewed2/seed2 again from its Score.csv: its figures.json"
                          " disagrees with its Score.csv, although both digests match",
                          "sweep.py: " + KEPT_AGAIN,
                          "sweep.py: checked the figures kept beside 4 runs against their Score.csv: 1 disagrees"
                          " (above)"])
        self.assertEqual(read(os.path.join(out, "ensemble.csv")), before)


class CompressedScoreFiles(unittest.TestCase):
    """A run's Score.csv kept as Score.csv.gz: read as the file itself, and refused where it is no
    such file, never unpacked past what one can hold."""

    def test_a_compressed_score_file_is_read_as_the_file_and_a_bad_one_left_out(self):
        out = scratch(type(self), self.addCleanup)
        counts = [[4, 3, 2, 2, 1, 0], [4, 3, 3, 2, 0, 1], [3, 2, 1, 0, 0, 1]]
        plain = scratch(type(self), self.addCleanup)
        for seed, run in enumerate(counts, 1):
            write_run(plain, f"renewed2/seed{seed}", tiny(), seed, run)
        self.assertEqual(sweep("--aggregate", plain).returncode, 0)
        content = [run_of(run, 4).encode() for run in counts]
        packed = gzip.compress(content[1], mtime=0)
        middle = len(content[1]) // 2
        members = gzip.compress(content[1][:middle]) + gzip.compress(content[1][middle:])
        cases = [("whole", packed, None),
                 ("cut off", packed[:-9], "with a Score.csv that is cut or malformed"),
                 ("no gzip file", b"4;1;3;1\n" * 6, "with a Score.csv that is cut or malformed"),
                 ("in two members, as gzip may write it", members, None),
                 ("junk after it", packed + b"junk", "with a Score.csv that is cut or malformed"),
                 ("twice the records", packed + packed, "with a Score.csv changed since its run"),
                 # Far more than six records can take, unpacked from a few hundred bytes.
                 ("a bomb", gzip.compress(content[1] + b"0" * 10 ** 6), "with a Score.csv changed since its run")]
        for name, stored, left in cases:
            with self.subTest(stored=name):
                shutil.rmtree(out)
                os.makedirs(out)
                for seed, run in enumerate(counts, 1):
                    if seed != 2:
                        write_run(out, f"renewed2/seed{seed}", tiny(), seed, run)
                folder = write_run(out, "renewed2/seed2", tiny(), 2, None, score_sha256=sha256(content[1]),
                                   compress=True)
                with open(os.path.join(folder, "Score.csv.gz"), "wb") as out_file:
                    out_file.write(stored)
                result = sweep("--aggregate", out)
                self.assertEqual(is_done(folder, ModelValues.from_json(tiny()), 2, None), left is None)
                if left is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(rows(out), rows(plain))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(left_out(result), {left: 1})
        # A compressed Score.csv whose manifest is gone is still a run folder, named as one.
        os.unlink(os.path.join(folder, "run.json"))
        self.assertEqual(left_out(sweep("--aggregate", out)), {"without a readable manifest": 1})


if __name__ == "__main__":
    unittest.main()
