"""The model through a set of runs' decline, generation by generation from their own first
counts: the counts mixed over the runs, and the pointwise envelopes of the figures the runs give."""

import itertools
import math
import operator

from .model import BAND, quantile
from .statistics import sum_at_most


class Decline:
    """The model through the runs' decline, generation by generation, from the runs' own first
    counts: the count mixed over the runs in their proportions (its mean, and its 5% and 95%
    points, the band), and the model's pointwise 95% envelope of each figure the runs give of a
    generation (their mean count, and the counts that 5% and 95% of them reach), for that many
    runs, each from its own first count. Kept for every stride-th generation up to `last` where
    there are more than `points` of them: a long decline of many runs would otherwise take long.
    figure() gives a generation's figure as the nearest one kept before it has it."""

    def __init__(self, model, starts, last, points=1000):
        self.model, self.starts = model, starts  # starts: {first count: runs}
        self.runs = sum(starts.values())
        self.last = last
        self.stride = max(1, -(-(last + 1) // points))
        self.ranks = [rank(q, self.runs) for q in BAND]
        self.mean, self.lower, self.upper = [], [], []
        self.mean_envelope, self.lower_envelope, self.upper_envelope = [], [], []
        self.generations = []  # those kept

    def wanted(self, generation):
        return generation <= self.last and generation % self.stride == 0

    def add(self, generation, distributions):
        """This generation's figures, from each first count's distribution of the count in it,
        {first count: (lowest, chances)}."""
        runs = self.runs
        low = min(lowest for lowest, _ in distributions.values())
        high = max(lowest + len(chances) - 1 for lowest, chances in distributions.values())
        mixed, mean, variance, groups = [0.0] * (high - low + 1), 0.0, 0.0, []
        offsets = range(high - low + 1)
        squares = [i * i for i in offsets]
        for first, (lowest, chances) in distributions.items():
            n = self.starts[first]
            # The moments about the distribution's lowest count, where they are small.
            moment, second = sum(map(operator.mul, chances, offsets)), sum(map(operator.mul, chances, squares))
            mean += n * (lowest + moment)
            variance += n * max(second - moment * moment, 0.0)
            weight, start = n / runs, lowest - low
            mixed[start:start + len(chances)] = [m + weight * c for m, c in zip(mixed[start:start + len(chances)],
                                                                                chances)]
            groups.append((n, lowest, list(itertools.accumulate(chances))))
        mean /= runs
        self.generations.append(generation)
        self.mean.append(mean)
        self.lower.append(quantile(mixed, low, BAND[0]))
        self.upper.append(quantile(mixed, low, BAND[1]))
        # The mean of many runs from their own first counts has the variance of their own
        # distributions, not the mixture's, whose spread of first counts the runs do not share.
        half = ENVELOPE_Z * math.sqrt(variance) / runs
        self.mean_envelope.append((mean - half, mean + half))
        for envelope, band, k in ((self.lower_envelope, self.lower, self.ranks[0]),
                                  (self.upper_envelope, self.upper, self.ranks[1])):
            # Each point sought from where it lay from the band's edge in the generation before.
            guesses = [band[-1] + point - band[-2] for point in envelope[-1]] if envelope else [band[-1]] * 2
            envelope.append(tuple(order_statistic_point(groups, runs, k, share, low, high, guess)
                                  for share, guess in zip(ENVELOPE, guesses)))

    def figure(self, values, generation):
        """This generation's figure of the values (any of the lists above)."""
        return values[min(generation // self.stride, len(values) - 1)]


# The envelopes' pointwise 95%: their 2.5% and 97.5% points.
ENVELOPE = (0.025, 0.975)
ENVELOPE_Z = 1.959964


def rank(share, runs):
    """Which of the runs' counts, in order from the least (1 the least), is the count that this
    share of them reaches: the smallest that at least that share of the runs have at or below it."""
    return max(math.ceil(share * runs - 1e-9), 1)


def order_statistic_point(groups, runs, k, share, low, high, guess):
    """The smallest count x at which the k-th least of the runs' counts is x or less with at least
    this chance, each run's count independent of the others' with its own group's distribution:
    groups as (runs, lowest count, cumulative chances from it). The k-th least is x or less where
    k runs or more are at x or less, a sum of binomial counts of the groups."""

    def chance(x):
        below = []
        for n, lowest, cumulative in groups:
            at = x - lowest
            below.append((n, 0.0 if at < 0 else min(1.0, cumulative[min(at, len(cumulative) - 1)])))
        # Whichever way the sum is shorter to count: at most k - 1 at x or less, or at most runs - k above.
        if k - 1 <= runs - k:
            return 1 - sum_at_most(below, k - 1)
        return sum_at_most([(n, 1 - b) for n, b in below], runs - k)

    # From the guess outward by doubling steps, then halving: a few chances each.
    if chance(guess) >= share - 1e-12:
        reached, step = guess, 1
        while reached > low:
            x = max(low, reached - step)
            if chance(x) < share - 1e-12:
                missed = x
                break
            reached, step = x, step * 2
        else:
            return low
    else:
        missed, step = guess, 1
        while True:
            x = min(high, missed + step)
            if chance(x) >= share - 1e-12 or x == high:
                reached = x
                break
            missed, step = x, step * 2
    while reached - missed > 1:
        middle = (reached + missed) // 2
        if chance(middle) >= share - 1e-12:
            reached = middle
        else:
            missed = middle
    return reached
