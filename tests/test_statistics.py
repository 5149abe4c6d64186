"""The chi-square fit, its pooling and its p-value, the tests of runs drawn from different
distributions, and the chance of a sum of binomial counts."""

import itertools
import math
import random
import unittest

from helpers import PUBLISHED, analysed, sampled_counts
from cooperation.model import binomial_pmf
from cooperation.statistics import (EXACT_SUM_LIMIT, binomial, chi_square_fit, pooled_categories, simulated_tests,
                                    sum_at_most, upper_regularised_gamma)


class Fit(unittest.TestCase):
    @staticmethod
    def survival(statistic, freedom):
        """The chance that chi-square of the given degrees of freedom exceeds the statistic, by
        the closed forms for whole degrees of freedom."""
        half = statistic / 2
        if freedom % 2 == 0:
            return math.exp(-half) * sum(half ** i / math.factorial(i) for i in range(freedom // 2))
        return math.erfc(math.sqrt(half)) + math.exp(-half) * sum(
            half ** (i + 0.5) / math.gamma(i + 1.5) for i in range((freedom - 1) // 2))

    def test_p_values_against_closed_forms_and_tables(self):
        cases = [
            # degrees of freedom, chi-square, p, decimal places
            *[(2, x, math.exp(-x / 2), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # closed form for 2
            *[(1, x, math.erfc(math.sqrt(x / 2)), 14) for x in (0.1, 1.0, 4.0, 30.0)],  # and for 1
            *[(f, x, self.survival(x, f), 12) for f in (9, 13, 14) for x in (5.0, 12.3, 19.7, 40.0)],
            (1, 3.841, 0.05, 4),  # published critical values
            (10, 23.209, 0.01, 4),
            (13, 22.362, 0.05, 4),
            (13, 34.528, 0.001, 5),
            (13, 0.0, 1.0, 14),
        ]
        for freedom, statistic, p, places in cases:
            with self.subTest(freedom=freedom, statistic=statistic):
                self.assertAlmostEqual(upper_regularised_gamma(freedom / 2, statistic / 2), p, places=places)

    def test_pooling_and_the_statistic_of_a_hand_worked_sample(self):
        # 200 generations expect 200 C(19, k) / 2^19 of each count k: 6.357 for 0 to 5 together
        # (1.921 up to 4 alone), and as much for 14 to 19; every count between expects more than 5.
        stuck = [0] * 9 + [100, 100] + [0] * 9  # 100 generations at 9 and 100 at 10
        expected = [p * 200 for p in PUBLISHED.fresh]
        self.assertEqual(pooled_categories(expected), [(0, 5)] + [(k, k) for k in range(6, 14)] + [(14, 19)])
        # 35.239 expected at 9 and at 10 each, 129.521 in the eight empty categories:
        # 129.521 + 2 (100 - 35.239)^2 / 35.239 = 129.521 + 2 x 119.013 = 367.546 on 10 - 1
        # degrees of freedom.
        fit = chi_square_fit(stuck, PUBLISHED.fresh)
        self.assertAlmostEqual(fit.statistic, 367.546, places=3)
        self.assertEqual(fit.freedom, 9)
        self.assertLess(fit.p, 1e-70)
        # This run's length pools 0 to 3 and 16 to 19: 14 categories.
        self.assertEqual(len(pooled_categories([p * 9944 for p in PUBLISHED.fresh])), 14)

    def test_every_category_expects_five_wherever_the_counts_that_expect_less_lie(self):
        cases = [
            # expected, categories
            ([1, 4.2, 3.3, 10, 3.4, 1, 5.3], [(0, 1), (2, 3), (4, 6)]),  # a category below 5 beside a pooled end
            ([2, 2, 2, 2, 2, 2, 2, 2, 2, 2], [(0, 2), (3, 5), (6, 9)]),  # nowhere 5 alone
            ([0, 0, 6, 7, 0, 0, 0.2], [(0, 2), (3, 6)]),
            ([6, 6], [(0, 0), (1, 1)]),
            ([3, 3, 3], [(0, 2)]),  # too little for two categories
            ([9], [(0, 0)]),
        ]
        for expected, categories in cases:
            with self.subTest(expected=expected):
                self.assertEqual(pooled_categories(expected), categories)
                self.assertTrue(len(categories) == 1 or all(sum(expected[a:b + 1]) >= 5 for a, b in categories))
        # 100 generations of Binomial(400, 1/2) expect at most 4 of any count: pooled in the middle too.
        wide = [100 * math.comb(400, k) / 2 ** 400 for k in range(401)]
        categories = pooled_categories(wide)
        self.assertGreater(len(categories), 10)
        self.assertTrue(all(sum(wide[a:b + 1]) >= 5 for a, b in categories))

    def test_runs_of_different_distributions_are_held_to_their_exact_chance(self):
        # Two runs of one distribution over the outcomes 0-2 and one of another over 1-2, every
        # outcome of the three tallied: the exact chance of a chi-square, and of a total as far from
        # the model's, at least the observed one, which 9,999 drawn ensembles give within 0.02 (four
        # times their standard error at the worst).
        groups = [(0, [0.5, 0.3, 0.2], 2), (1, [0.4, 0.6], 1)]
        each = [[0.5, 0.3, 0.2], [0.5, 0.3, 0.2], [0.0, 0.4, 0.6]]
        expected_total = 2 * (0.3 + 0.4) + (0.4 + 1.2)  # 3.0
        variance = 2 * (0.3 + 0.8 - 0.7 ** 2) + (0.4 + 2.4 - 1.6 ** 2)
        for categories in ([(0, 0), (1, 2)], [(0, 0), (1, 1), (2, 2)]):
            expected = [sum(chances[o] for chances in each for o in range(a, b + 1)) for a, b in categories]

            def figures(outcomes):
                tallies = [sum(a <= o <= b for o in outcomes) for a, b in categories]
                return (sum((t - e) ** 2 / e for t, e in zip(tallies, expected)), abs(sum(outcomes) - expected_total))

            exact = [(math.prod(chances[o] for chances, o in zip(each, outcomes)), figures(outcomes))
                     for outcomes in itertools.product(range(3), repeat=3)]
            for observed in ([0, 0, 1], [0, 1, 2], [2, 2, 2], [1, 0, 1]):
                with self.subTest(categories=categories, observed=observed):
                    tests = simulated_tests(observed, groups, categories, seed="a sweep")
                    statistic, distance = figures(observed)
                    self.assertAlmostEqual(tests.statistic, statistic, places=12)
                    self.assertAlmostEqual(tests.z * math.sqrt(variance), sum(observed) - expected_total, places=12)
                    self.assertAlmostEqual((tests.mean, tests.expected), (sum(observed) / 3, 1.0))
                    fit_p = sum(chance for chance, (s, _) in exact if s >= statistic - 1e-9)
                    mean_p = sum(chance for chance, (_, d) in exact if d >= distance - 1e-9)
                    self.assertAlmostEqual(tests.p, fit_p, delta=0.02)
                    self.assertAlmostEqual(tests.mean_p, mean_p, delta=0.02)
                    self.assertEqual((tests.categories, tests.ensembles), (len(categories), 9999))
        # Runs beyond anything the draws reach: p is counted with the observed ensemble itself, so
        # that it is never below the 1 / (ensembles + 1) it stands for, and never 0.
        rare = [(0, [1 - 1e-9, 1e-9], 6)]
        for ensembles in (99, 9999):
            with self.subTest(ensembles=ensembles):
                tests = simulated_tests([1] * 6, rare, [(0, 0), (1, 1)], "a sweep", ensembles=ensembles)
                self.assertEqual((tests.p, tests.mean_p), (1 / (ensembles + 1), 1 / (ensembles + 1)))
                self.assertEqual(simulated_tests([0] * 6, rare, [(0, 0), (1, 1)], "a sweep", ensembles).p, 1.0,
                                 "runs as the model expects: every draw is as far")
        self.assertEqual(simulated_tests([0, 1, 2], groups, [(0, 0), (1, 2)], "a sweep"),
                         simulated_tests([0, 1, 2], groups, [(0, 0), (1, 2)], "a sweep"), "the same draws each time")
        self.assertNotEqual(simulated_tests([2, 2, 1], groups, [(0, 0), (1, 2)], "a sweep", ensembles=99),
                            simulated_tests([2, 2, 1], groups, [(0, 0), (1, 2)], "another", ensembles=99),
                            "drawn by the seed it is given")

    def test_many_runs_of_few_distributions_are_drawn_together_and_held_to_their_exact_chance(self):
        # Eight runs: six of one distribution over the outcomes 0-1, two of another over 1-3, so many
        # that each group's outcomes are drawn together, as a multinomial count. Against the exact
        # chances of every one of the 576 outcomes, as above.
        groups = [(0, [0.5, 0.5], 6), (1, [0.2, 0.3, 0.5], 2)]
        each = [[0.5, 0.5, 0.0, 0.0]] * 6 + [[0.0, 0.2, 0.3, 0.5]] * 2
        categories = [(0, 0), (1, 1), (2, 2), (3, 3)]
        expected = [sum(chances[o] for chances in each) for o in range(4)]
        expected_total = sum(sum(o * chances[o] for o in range(4)) for chances in each)

        def figures(outcomes):
            tallies = [outcomes.count(o) for o in range(4)]
            return (sum((t - e) ** 2 / e for t, e in zip(tallies, expected)), abs(sum(outcomes) - expected_total))

        exact = [(math.prod(chances[o] for chances, o in zip(each, outcomes)), figures(list(outcomes)))
                 for outcomes in itertools.product(*[[o for o in range(4) if chances[o] > 0] for chances in each])]
        for observed in ([0] * 6 + [1, 3], [1] * 6 + [3, 3], [0] * 6 + [1, 1], [0, 1, 0, 1, 0, 1, 2, 2]):
            with self.subTest(observed=observed):
                tests = simulated_tests(observed, groups, categories, seed="drawn together")
                statistic, distance = figures(observed)
                self.assertAlmostEqual(tests.statistic, statistic, places=12)
                self.assertAlmostEqual(tests.p, sum(c for c, (s, _) in exact if s >= statistic - 1e-9), delta=0.02)
                self.assertAlmostEqual(tests.mean_p, sum(c for c, (_, d) in exact if d >= distance - 1e-9), delta=0.02)

    def test_a_binomial_draw_follows_its_distribution(self):
        # 20,000 draws of each, by inversion (n p below 10) and by transformed rejection, held to the
        # exact chances by a chi-square fit: a fault in either gives p far below 0.001 here.
        draw = random.Random(2027).random
        for n, p in [(3, 0.2), (40, 0.1), (25, 0.97), (60, 0.5), (500, 0.3), (2000, 0.02), (100000, 0.25)]:
            with self.subTest(n=n, p=p):
                histogram = [0] * (n + 1)
                for _ in range(20000):
                    histogram[binomial(n, p, draw)] += 1
                fit = chi_square_fit(histogram, binomial_pmf(n, p))
                self.assertGreater(fit.p, 0.001, fit)

    def test_the_chance_of_a_sum_of_binomial_counts_at_most_a_limit(self):
        def exact(groups, limit):  # every way the counts can add up, one organism's chance at a time
            chances = [1.0]
            for n, p in groups:
                for _ in range(n):
                    chances = [a * (1 - p) + b * p for a, b in zip(chances + [0.0], [0.0] + chances)]
            return sum(chances[:limit + 1])

        cases = [
            # groups (runs, chance), limit
            ([(3, 0.5)], 1),  # (1 + 3) / 8
            ([(1, 0.2), (2, 0.7), (1, 0.0), (2, 1.0)], 3),  # two certain counts, one impossible
            ([(2, 1.0)], 1),  # certain beyond the limit
            ([(5, 0.1), (4, 0.9), (1, 1e-17)], 0),
            ([(1, 0.3)], -1),
            ([(40, 0.02), (160, 0.05)], 9),  # the sum a set of 200 runs' 5% point needs
        ]
        for groups, limit in cases:
            with self.subTest(groups=groups, limit=limit):
                self.assertAlmostEqual(sum_at_most(groups, limit), exact(groups, limit), places=12)
        self.assertAlmostEqual(sum_at_most([(3, 0.5)], 1), 0.5, places=15)
        # Past the exact limit, the normal with its skewness: within a thousandth for 2,000 runs.
        draw = random.Random(5).random
        groups = [(1, 0.1 * draw()) for _ in range(2000)]
        mean = sum(p for _, p in groups)
        for limit in (round(mean - 25), round(mean), round(mean + 20)):
            with self.subTest(limit=limit):
                self.assertGreater(limit, EXACT_SUM_LIMIT)
                self.assertAlmostEqual(sum_at_most(groups, limit), exact(groups, limit), delta=0.001)

    def test_a_run_of_the_model_fits_and_a_stuck_one_does_not(self):
        cases = [
            # the counts after the collapse, what the summary's line says
            (sampled_counts(10000)[60:], ", p = 0."),
            ([9, 10] * 2500, "p < 0.001: strong evidence against Binomial(19, 1/2)"),
            ([9] * 99, "too few generations after the collapse (99) for a test to say much; it takes 100"),
            ([9, 10] * 50, "fit to Binomial(19, 1/2): chi-square"),  # exactly enough
        ]
        for tail, words in cases:
            with self.subTest(words=words):
                self.assertIn(words, "\n".join(analysed([15] + tail)[2].lines("x")))
        run = analysed(sampled_counts(10000)[59:])[2].long_run
        self.assertGreater(run.fit.p, 0.01, "a run drawn from the model itself")
        self.assertAlmostEqual(run.fit.p, self.survival(run.fit.statistic, run.fit.freedom), places=12)


if __name__ == "__main__":
    unittest.main()
