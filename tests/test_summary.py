"""A run's summary: the collapse, the long run and the tests against the model."""

import math
import unittest

from helpers import HALF, PUBLISHED, analysed, sampled_counts
from cooperation.model import Model
from cooperation.statistics import two_sided_p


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
        # reach 1 near p = 1/2, so it gets no test of its own; two organisms renewed still do.
        for renewed, variance_tested in [(1, False), (2, True)]:
            with self.subTest(renewed=renewed):
                model = Model(renewed, "0.5")
                summary = analysed(sampled_counts(400, first=3, renewed=renewed), model, population=4)[2]
                line = next(line for line in summary.lines("x.csv") if line.startswith("  mean against the model: z = "))
                self.assertEqual("two-sided p" in line, variance_tested, line)
                self.assertEqual(summary.long_run.variance_z is not None, variance_tested)
                self.assertIsNotNone(summary.long_run.fit)
                if not variance_tested:
                    self.assertIn("no test of its own, since every count is 0 or 1", line)
                    fit = next(line for line in summary.lines("x.csv") if line.startswith("  fit to "))
                    self.assertIn(" on 1 degree of freedom, ", fit)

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
        lines = self.lines(published_full)
        self.assertIn("Collapse (19 or fewer cooperators): not reached in this run", lines)
        self.assertNotIn("  model: generation", "\n".join(lines), "no collapse predicted for a run that parts at 1")
        self.assertIn("Collapse (19 or fewer cooperators): not reached yet", self.lines([532, 520, 510]))


if __name__ == "__main__":
    unittest.main()
