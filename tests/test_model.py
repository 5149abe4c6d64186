"""The model's prediction: the chain of the count of cooperators, propagated exactly."""

import math
import unittest
from fractions import Fraction

from helpers import HALF, PUBLISHED
from cooperation.model import Prediction
from cooperation.floats import cooperator_probability
from cooperation.model import Model


class ThePrediction(unittest.TestCase):
    # Binomial(19, 1/2): P(X <= 5) = 0.0318 and P(X <= 6) = 0.0835, so its 5% point is 6 and,
    # by symmetry, its 95% point 13.
    def test_mean_band_and_collapse_for_small_starting_counts(self):
        p = HALF
        cases = [
            # first count, generation, mean, lower, upper
            (0, 0, 0.0, 0, 0),
            (0, 1, 19 * p, 6, 13),
            (20, 0, 20.0, 20, 20),
            (20, 1, 1 + 19 * p, 7, 14),  # 1 survivor + Binomial(19, p)
            (20, 2, 19 * p + p ** 19, 6, 13),  # only 1 + 19 fresh cooperators keeps one
            (40, 1, 21 + 19 * p, 27, 34),  # 21 survivors + Binomial(19, p)
            (40, 2, 2 + 38 * p, None, None),  # 2 + Binomial(38, p)
            (19, 5000, 19 * p, 6, 13),  # long settled
        ]
        for first, generation, mean, lower, upper in cases:
            with self.subTest(first=first, generation=generation):
                prediction = Prediction(PUBLISHED, first, generation + 1)
                self.assertAlmostEqual(prediction.figure_at(prediction.mean, generation), mean, places=12)
                if lower is not None:
                    self.assertEqual((prediction.figure_at(prediction.lower, generation),
                                      prediction.figure_at(prediction.upper, generation)), (lower, upper))

    def test_probability_of_collapse(self):
        p, q = HALF, 1 - HALF
        from_twenty = Prediction(PUBLISHED, 20, 3)
        self.assertEqual(from_twenty.collapsed[0], 0.0)
        self.assertAlmostEqual(from_twenty.collapsed[1], 1 - p ** 19, places=15)
        from_forty = Prediction(PUBLISHED, 40, 3)
        self.assertEqual(from_forty.collapsed[1], 0.0)
        # 2 + Binomial(38, p) <= 19
        self.assertAlmostEqual(from_forty.collapsed[2], sum(math.comb(38, k) * p ** k * q ** (38 - k)
                                                            for k in range(18)), places=12)

    def test_the_collapse_generation_matches_an_exhaustive_chain(self):
        # Small models followed state by state with exact fractions: the distribution of the
        # first generation at `renewed` or fewer.
        for renewed, first in [(2, 9), (3, 14), (5, 23)]:
            with self.subTest(renewed=renewed, first=first):
                model = Model(renewed, "0.5")
                p = Fraction(model.p)
                prediction = Prediction(model, first, 40)
                states, collapsed = {first: Fraction(1)}, []
                for generation in range(25):
                    collapsed.append(float(sum(w for c, w in states.items() if c <= renewed)))
                    following = {}
                    for count, weight in states.items():
                        for fresh in range(renewed + 1):
                            chance = math.comb(renewed, fresh) * p ** fresh * (1 - p) ** (renewed - fresh)
                            after = max(count - renewed, 0) + fresh
                            following[after] = following.get(after, 0) + weight * chance
                    states = following
                for generation, chance in enumerate(collapsed):
                    self.assertAlmostEqual(prediction.figure_at(prediction.collapsed, generation), chance, places=12)

    def test_collapse_is_predicted_beyond_a_short_file(self):
        prediction = Prediction(PUBLISHED, 532, 3)
        # 532 falls by 9.5 a generation on average and is at 19 or below in about 54; the
        # figures reach on until the model has settled, for the chart to draw.
        self.assertTrue(50 <= prediction.collapse_generation(0.5) <= 58, prediction.collapse_generation(0.5))
        self.assertLessEqual(prediction.collapse_generation(0.05), prediction.collapse_generation(0.95))
        self.assertGreater(prediction.settled, prediction.collapse_generation(0.95))
        self.assertEqual(prediction.horizon, prediction.settled)
        self.assertAlmostEqual(prediction.mean[-1], 19 * HALF, places=12)

    def test_a_fresh_value_is_a_cooperator_as_often_as_the_programs_floats_say(self):
        # Floats near a threshold t * 2^31 lie s apart; an output rounds onto t * 2^31 up to
        # half of s past it, ties going to the even one of the two.
        cases = [
            ("0.5", 2 ** 30 + 65),  # s = 128, and 2^30 / 128 is even: 2^30 + 64 rounds down
            ("0.75", 3 * 2 ** 29 + 65),  # s = 128 again
            ("0.25", 2 ** 29 + 33),  # s = 64
            ("0", 1),  # only output 0 is not above 0
            ("0.9999999", 2 ** 31 - 191),  # the float 1 - 2^-23, s = 128: 2^31 - 192 rounds down
            # The float 1 - 2^-24, where the double 0.99999994 lies below it by more than an output:
            # only the outputs that round to 2^31 cooperate, 2^31 - 64 (the tie, to even) the first.
            ("0.99999994", 2 ** 31 - 64),
        ]
        for threshold, first_cooperator in cases:
            with self.subTest(threshold=threshold):
                self.assertEqual(cooperator_probability(Fraction(threshold)),
                                 (2 ** 31 - first_cooperator) / 2 ** 31)
        self.assertAlmostEqual(0.5 - HALF, 3.0e-8, places=9)

    def test_the_band_of_whole_counts_holds_more_than_ninety_percent(self):
        # 1 - 2 P(X <= 5) for Binomial(19, 1/2); the collapse of a run from 532 in the band's
        # 52-57 with 92.5% (published figures).
        self.assertEqual(PUBLISHED.band, (6, 13))
        self.assertAlmostEqual(PUBLISHED.band_share, 1 - 2 * sum(math.comb(19, k) for k in range(6)) / 2 ** 19,
                               places=6)
        prediction = Prediction(PUBLISHED, 532, 10000)
        self.assertEqual((prediction.collapse_generation(0.05), prediction.collapse_generation(0.95)), (52, 57))
        self.assertEqual(f"{prediction.collapse_within(52, 57):.3f}", "0.925")


if __name__ == "__main__":
    unittest.main()
