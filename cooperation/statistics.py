"""The tests the summaries print: Pearson's chi-square with its pooling, the regularised gamma
function behind its p-value, and the normal's tails."""

import bisect
import itertools
import math
import random
from collections import namedtuple


# Fewer generations after the collapse than this, and a test would say little.
FEWEST_FOR_TEST = 100


POOR_FIT = 0.001  # a p-value below this is strong evidence against the model
SMALLEST_EXPECTED = 5  # the usual floor for the chi-square approximation to hold
Fit = namedtuple("Fit", "statistic freedom p")
SimulatedFit = namedtuple("SimulatedFit", "statistic categories p ensembles")


# Ensembles drawn for a simulated p-value: its smallest is 1 / (ENSEMBLES + 1), and at 0.05 it is
# within 0.005 of the exact one in 19 cases of 20.
ENSEMBLES = 9999


def tally(counts, size):
    """How many generations had each count, 0 to at least size - 1, in one pass."""
    observed = [0] * max(size, max(counts, default=0) + 1)
    for count in counts:
        observed[count] += 1
    return observed


def pooled_categories(expected):
    """Categories of the counts for Pearson's chi-square, as (lowest, highest) count ranges, each
    expecting at least 5.

    Where the expected number of generations with a count is below 5, as at both ends of the
    binomial, the counts at that end are pooled, from the end inward, until the pooled category
    expects 5. Between the two ends each count is a category of its own where it expects 5 or
    more; counts next to each other that expect less are pooled, from the lower end up, until
    they do, and what is left joins the upper end. Too little in all leaves one category.
    """
    low, pooled = 0, expected[0]
    while low < len(expected) - 1 and pooled < SMALLEST_EXPECTED:
        low += 1
        pooled += expected[low]
    high, pooled = len(expected) - 1, expected[-1]
    while high > low + 1 and pooled < SMALLEST_EXPECTED:
        high -= 1
        pooled += expected[high]
    if high <= low or pooled < SMALLEST_EXPECTED:
        return [(0, len(expected) - 1)]
    categories, start, pooled = [(0, low)], low + 1, 0.0
    for count in range(low + 1, high):
        pooled += expected[count]
        if pooled >= SMALLEST_EXPECTED:
            categories.append((start, count))
            start, pooled = count + 1, 0.0
    return categories + [(start, len(expected) - 1)]


def chi_square_fit(histogram, fresh):
    """Pearson's chi-square of the tallied counts against the fresh values' distribution. The
    model has no parameter fitted to the data, so the degrees of freedom are the categories
    less one."""
    generations = sum(histogram)
    expected = [p * generations for p in fresh]
    statistic = 0.0
    categories = pooled_categories(expected)
    for low, high in categories:
        o, e = sum(histogram[low:high + 1]), sum(expected[low:high + 1])
        statistic += (o - e) ** 2 / e
    freedom = len(categories) - 1
    return Fit(statistic, freedom, upper_regularised_gamma(freedom / 2, statistic / 2))


def simulated_fit(observed, groups, ensembles=ENSEMBLES, seed=1):
    """Pearson's chi-square of runs tallied in categories, where each group of runs has its own
    distribution over them, given as (its chances, its number of runs).

    The chi-square law holds for runs that share one distribution; runs of different ones spread
    less across the categories, so its p-value would be too large. The p-value is instead the
    share of ensembles, each run drawn from its own distribution, whose chi-square is at least
    the observed one, counted with the observed itself: (1 + at least as far) / (1 + ensembles),
    never below the chance it stands for. The same draws each time, so the same runs give the
    same p."""
    expected = [sum(n * chances[k] for chances, n in groups) for k in range(len(observed))]
    weights = [1 / e for e in expected]

    def chi_square(tallies):
        return sum((t - e) ** 2 * w for t, e, w in zip(tallies, expected, weights))

    statistic = chi_square(observed)
    cumulative = []
    for chances, n in groups:
        edges = list(itertools.accumulate(chances))[:-1]  # the last category takes the rest
        cumulative += [edges] * n
    draw, place = random.Random(seed).random, bisect.bisect
    # Equal statistics count as at least as far, not lost to rounding in a different order of sums.
    reach = statistic * (1 - 1e-12)
    beyond = 0
    for _ in range(ensembles):
        tallies = [0] * len(observed)
        for edges in cumulative:
            tallies[place(edges, draw())] += 1
        beyond += chi_square(tallies) >= reach
    return SimulatedFit(statistic, len(observed), (1 + beyond) / (1 + ensembles), ensembles)


def upper_regularised_gamma(a, x):
    """Q(a, x) = Gamma(a, x) / Gamma(a), which is the chance that a chi-square variable of 2a
    degrees of freedom exceeds 2x: by its power series below x = a + 1, where that converges
    fast, and by its continued fraction above."""
    if x <= 0:
        return 1.0
    scale = math.exp(a * math.log(x) - x - math.lgamma(a))
    if x < a + 1:
        # P(a, x) = scale * (1/a + x/(a(a+1)) + x^2/(a(a+1)(a+2)) + ...)
        term = total = 1.0 / a
        n = 0
        while term > total * 1e-17:
            n += 1
            term *= x / (a + n)
            total += term
        return max(0.0, 1.0 - scale * total)
    # Q(a, x) = scale / (x + 1 - a - 1(1 - a) / (x + 3 - a - 2(2 - a) / (x + 5 - a - ...))),
    # evaluated front to back by the modified Lentz method.
    tiny = 1e-300
    b = x + 1 - a
    c, d = 1 / tiny, 1 / b
    fraction = d
    for n in range(1, 10000):
        numerator = -n * (n - a)
        b += 2
        d = numerator * d + b
        d = d if abs(d) > tiny else tiny
        c = b + numerator / c
        c = c if abs(c) > tiny else tiny
        d = 1 / d
        fraction *= c * d
        if abs(c * d - 1) < 1e-16:
            break
    return scale * fraction


def two_sided_p(z):
    """The chance that a standard normal variable lies further from 0 than z."""
    return math.erfc(abs(z) / math.sqrt(2))


def p_value_text(p):
    if p < POOR_FIT:
        return f"p < {POOR_FIT}"
    return f"p = {p:.2f}" if p >= 0.01 else f"p = {p:.3f}"


def two_sided_chi_square(statistic, freedom):
    """How unusual a chi-square figure is either way: twice the smaller tail."""
    upper = upper_regularised_gamma(freedom / 2, statistic / 2)
    return min(1.0, 2 * min(upper, 1 - upper))


def normal_below(x):
    return 0.5 * math.erfc(-x / math.sqrt(2))
