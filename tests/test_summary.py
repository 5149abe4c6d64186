"""A run's summary: the collapse, the long run and the tests against the model."""

import math
import random
import unittest

from helpers import HALF, PUBLISHED, analysed, sampled_counts
from cooperation.model import Model
from cooperation.summary import LongRun, Summary as RunSummary
from cooperation.statistics import p_value_text, two_sided_p


class Summary(unittest.TestCase):
    def lines(self, counts, model=PUBLISHED):
        return analysed(counts, model)[2].lines("Score.csv")

    def test_a_small_run_in_counts(self):
        text = "\n".join(self.lines([40, 25, 10, 12, 8]))
        self.assertIn("5 generations (0-4) of 1024 organisms, a partial run", text)
        self.assertIn("Cooperators: 40 of 1024 in generation 0, 8 in generation 4", text)
        self.assertIn("Collapse (19 or fewer cooperators): generation 2", text)
        self.assertIn("After it, generations 3-4: mean 10.00 cooperators, standard deviation 2.83", text)
        self.assertIn("model Binomial(19, 1/2): mean 9.5, standard deviation 2.18", text)
        self.assertIn("too few generations after the collapse (2) for a test", text)

    def test_the_collapse_is_the_first_count_of_renewed_or_fewer(self):
        cases = [([40, 21, 19, 9, 10], 2), ([40, 21, 20, 9], 3), ([19, 10], 0), ([40, 21, 20], None)]
        for counts, collapse in cases:
            with self.subTest(counts=counts):
                summary = analysed(counts)[2]
                self.assertEqual(summary.collapse, collapse)
                run = summary.long_run
                self.assertEqual(run.histogram if run else None,
                                 [counts[collapse + 1:].count(k) for k in range(20)] if collapse is not None
                                 and collapse + 1 < len(counts) else None)

    def test_the_predicted_collapse_with_the_chance_of_its_range(self):
        # From 532, as published: the model's median generation, and its 5% and 95% points in
        # order with the chance that the collapse falls between them.
        self.assertIn("  model: generation 54 (92.5% between 52 and 57)", self.lines(sampled_counts(200)))

    def test_only_a_run_short_of_a_whole_run_is_partial(self):
        for generations, partial in [(10000, False), (9999, True), (10001, False)]:
            with self.subTest(generations=generations):
                first = self.lines(sampled_counts(generations))[0]
                self.assertEqual("partial" in first, partial, first)

    def test_with_one_renewed_only_the_mean_is_tested(self):
        # Every count 0 or 1: the variance is a function of the mean, and its z-score could never
        # reach 1 near p = 1/2, and the fit on two counts is the mean's z squared; so neither gets a
        # test of its own. Two organisms renewed still do, and the three tests are also taken together.
        for renewed, shape_tested in [(1, False), (2, True)]:
            with self.subTest(renewed=renewed):
                model = Model(renewed, "0.5")
                lines = analysed(sampled_counts(400, first=3, renewed=renewed), model, population=4)[2].lines("x.csv")
                line = next(line for line in lines if line.startswith("  mean against the model: z = "))
                self.assertEqual(line.count("two-sided p"), 2 if shape_tested else 1, line)
                self.assertEqual("no tests of their own, since every count is 0 or 1" in line, not shape_tested, line)
                self.assertEqual(any(line.startswith("  fit to ") for line in lines), shape_tested, lines)
                self.assertEqual(any(line.startswith("  the three tests together: ") for line in lines), shape_tested)

    def test_the_three_tests_together_are_the_smallest_p_three_times(self):
        # The mean's p corrects for the counts' whole-number total: |total - n mu| less 1/2, over
        # its standard error. Bonferroni's bound then makes one p of the three. The last tail has the
        # model's mean and variance in a shape the model never gives: only its fit says so.
        wrong_shape = ([9, 10] * 5 + [6, 13] * 3) * 100
        for tail in [sampled_counts(3000, first=9)[1:], [9, 10] * 300, [8, 10, 11] * 200, wrong_shape]:
            with self.subTest(tail=tail[:4]):
                summary = analysed([20, 12] + tail)[2]
                run, n = summary.long_run, len(tail)
                mean_p = math.erfc(max(0.0, abs(sum(tail) - n * PUBLISHED.mean) - 0.5)
                                   / math.sqrt(n * PUBLISHED.variance) / math.sqrt(2))
                self.assertAlmostEqual(run.mean_p, mean_p, places=12)
                together = min(1.0, 3 * min(mean_p, two_sided_p(run.variance_z), run.fit.p))
                if tail is wrong_shape:
                    self.assertLess(3 * run.fit.p, min(mean_p, two_sided_p(run.variance_z)), "only the fit sees it")
                line = summary.lines("x.csv")[-1]
                self.assertTrue(line.startswith(f"  the three tests together: {p_value_text(together)}, three times"
                                                " the smallest p"), line)

    def test_the_mean_prints_the_z_its_p_comes_from(self):
        # 100 generations of Binomial(19, p), their total d away from 100 x 19p: the p takes the
        # correction for whole counts, (|d| - 1/2) / sd, and the z printed beside it is that one, to
        # three decimals, so that the p follows from it; the uncorrected z, d / sd, would not give it.
        sd = math.sqrt(100 * PUBLISHED.variance)
        cases = [
            # d, the z and p printed
            (-5, "z = -0.206, two-sided p = 0.84"),  # uncorrected -0.229 would give 0.82
            (4, "z = 0.161, two-sided p = 0.87"),
            (1, "z = 0.023, two-sided p = 0.98"),
            (0, "z = 0.000, two-sided p = 1.00"),  # within a half of the model: no departure at all
            (60, "z = 2.730, two-sided p = 0.006"),
            (-90, "z = -4.107, two-sided p < 0.001"),
        ]
        for d, printed in cases:
            with self.subTest(d=d):
                tail = [10] * 50 + [9] * 50
                for i in range(abs(d)):
                    tail[i] += 1 if d > 0 else -1
                away = sum(tail) - 100 * PUBLISHED.mean
                z = math.copysign(max(0.0, abs(away) - 0.5) / sd, away)
                line = next(line for line in self.lines([20, 12] + tail) if line.startswith("  mean against"))
                self.assertTrue(line.startswith(f"  mean against the model: {printed};"), line)
                self.assertEqual(printed, f"z = {z:.3f}, two-sided {p_value_text(two_sided_p(z))}".replace("-0.000",
                                                                                                          "0.000"))
                shown = float(printed.split(",")[0][len("z = "):])
                self.assertEqual(p_value_text(two_sided_p(shown)), printed.split("two-sided ")[1], "a p the z gives")

    def test_each_p_value_falls_below_5_percent_in_5_percent_of_the_models_runs(self):
        # 4,000 long runs of 100 generations drawn by the model, with 2 renewed, where whole counts
        # make normal approximations coarsest: each test's p is below 0.05 in 4% to 6% of them, and
        # the three together in no more than 5% and a little.
        model = Model(2, "0.5")
        draw = random.Random(3).random
        below = {"mean": 0, "variance": 0, "fit": 0, "together": 0}
        for _ in range(4000):
            counts = [(draw() < model.p) + (draw() < model.p) for _ in range(100)]
            run = LongRun(counts, 1, model, follows_model=True)
            chances = {"mean": run.mean_p, "variance": two_sided_p(run.variance_z), "fit": run.fit.p}
            chances["together"] = min(1.0, 3 * min(chances.values()))
            for name, p in chances.items():
                below[name] += p < 0.05
        for name in ("mean", "variance", "fit"):
            self.assertTrue(0.04 <= below[name] / 4000 <= 0.06, (name, below[name] / 4000))
        self.assertLessEqual(below["together"] / 4000, 0.055)

    def test_the_spread_against_the_models_exact_moments(self):
        # The sample variance of n draws of Binomial(19, p) has mean s2 = 19pq and variance
        # s2^2 (2 / (n - 1) + k / n), k the excess kurtosis (1 - 6pq) / (19pq).
        tail = sampled_counts(3000, first=9)[1:]
        summary = analysed([9] + tail)[2]
        run = summary.long_run
        n = len(tail)
        mean = sum(tail) / n
        variance = sum((c - mean) ** 2 for c in tail) / (n - 1)
        pq = HALF * (1 - HALF)
        s2 = 19 * pq
        kurtosis = (1 - 6 * pq) / s2
        self.assertAlmostEqual(run.variance, variance, places=9)
        self.assertAlmostEqual(run.variance_z, (variance - s2) / math.sqrt(s2 ** 2 * (2 / (n - 1) + kurtosis / n)),
                               places=9)
        self.assertAlmostEqual(run.mean_z, (mean - 19 * HALF) / math.sqrt(s2 / n), places=9)
        self.assertAlmostEqual(two_sided_p(-1.959964), 0.05, places=6)

    def test_runs_the_model_cannot_explain_are_named_where_they_part(self):
        published_full = [532, 541] + [1012] * (10000 - 2)
        cases = [
            # name, counts, the line's words
            ("a count above the renewed number after the collapse", [40, 21, 19, 25, 9],
             "from generation 3: 25 cooperators after 19, where the model allows 0 to 19"),
            ("cooperators rising before the collapse", [532, 541, 550],
             "from generation 1: 541 cooperators after 532, where the model allows 513 to 532"),
            ("cooperators falling faster than the model renews", [532, 500],
             "from generation 1: 500 cooperators after 532, where the model allows 513 to 532"),
            ("a whole run that never collapses", published_full, "from generation 1: 541 cooperators after 532"),
        ]
        for name, counts, words in cases:
            with self.subTest(name):
                lines = self.lines(counts)
                part = [line for line in lines if line.startswith("Not the model's run")]
                self.assertEqual(len(part), 1, lines)
                self.assertIn(words, part[0])
                self.assertIn("no prediction is drawn from there on", part[0])
                self.assertFalse(any("fit to" in line or "z =" in line for line in lines), lines)
        # Departing before any collapse, the run is described alone, where it keeps still: the
        # collapse and the long run, the model's, are left out.
        lines = self.lines(published_full)
        self.assertEqual(lines[-1], "Generations 2-9999: 1012 cooperators in every one")
        self.assertFalse(any(line.startswith(("Collapse", "After it")) for line in lines), lines)
        self.assertNotIn("  model: generation", "\n".join(lines), "no collapse predicted for a run that parts at 1")
        self.assertIn("Collapse (19 or fewer cooperators): generation 2", self.lines([40, 21, 19, 25, 9]))
        self.assertIn("Collapse (19 or fewer cooperators): not reached yet", self.lines([532, 520, 510]))

    def test_a_run_of_a_bonus_that_makes_the_model_inapplicable_is_described_alone(self):
        rising = [532, 600, 700, 1000, 1010, 1012, 1010, 1011]
        still = [532, 534, 531, 535, 533, 531]
        cases = [
            # bonus, counts, the line of why, the line of where the count keeps still
            ("-1", rising, "with a defector bonus of -1 a defector earns less than a cooperator, so the 19 renewed"
             " each generation are defectors first", "Generations 5-7: 1010 to 1012 cooperators, mean 1011.00,"
             " standard deviation 1"),
            # Within three standard deviations of where it ends, a run has not moved: all of it is told.
            ("0", still, "with a defector bonus of 0 every organism earns the same, so which 19 are renewed is left to"
             " the order the ranking leaves equals in", "Generations 0-5: 531 to 535 cooperators, mean 532.67,"
             " standard deviation 1.63"),
        ]
        for bonus, counts, why, where in cases:
            with self.subTest(bonus=bonus):
                score, prediction, _ = analysed(counts)
                summary = RunSummary(score, PUBLISHED, prediction, 10000, bonus=bonus)
                lines = summary.lines("Score.csv")
                self.assertEqual(lines[2], f"Not the model's run, in which a defector earns more: {why}; the run is"
                                           " drawn alone")
                self.assertEqual(lines[-1], where)
                self.assertEqual((summary.model_last, summary.contradiction), (-1, None))
                self.assertFalse(any(line.startswith(("Not the model's run from", "Collapse", "After it"))
                                     for line in lines))
        # Above 0, however small, the model is the chart's, and the counts say whether the run follows it.
        score, prediction, _ = analysed(rising)
        lines = RunSummary(score, PUBLISHED, prediction, 10000, bonus="0.001").lines("Score.csv")
        self.assertTrue(lines[2].startswith("Not the model's run from generation 1"), lines)


if __name__ == "__main__":
    unittest.main()
