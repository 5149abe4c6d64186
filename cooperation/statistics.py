"""The tests the summaries print: Pearson's chi-square with its pooling, the regularised gamma
function behind its p-value, the normal's tails, p-values drawn for runs of different
distributions, and the chance of a sum of binomial counts behind the runs' envelopes."""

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
SimulatedTests = namedtuple("SimulatedTests", "statistic categories p mean expected z mean_p ensembles")


# Ensembles drawn for a simulated p-value: its smallest is 1 / (ENSEMBLES + 1), and at 0.05 it is
# within 0.0043 of the exact one in 19 cases of 20 (drawn_error).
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


def simulated_tests(outcomes, groups, categories, seed, ensembles=ENSEMBLES):
    """Two tests of runs whose outcome is a whole number (a collapse generation), each run drawn
    from its own group's distribution, given as (its lowest outcome, the chances of that outcome
    and of each one above it, its number of runs):

    - Pearson's chi-square of the runs tallied in categories, the ranges (first, last) of outcomes
      that together hold every outcome a run had or could have: an omnibus test of the shape;
    - the runs' mean outcome against the mean of their own distributions, as z by the exact
      variance of that mean: a directed test, which sees a shift that the chi-square spreads over
      its categories and misses.

    The chi-square law holds for runs that share one distribution; runs of different ones spread
    less across the categories, so its p-value would be too large, and a mean of few runs or of
    skewed distributions is not normal. So each p-value is the share of ensembles, each run drawn
    from its own distribution, whose figure is at least as far from the model's as the observed
    one, counted with the observed itself: (1 + at least as far) / (1 + ensembles), never below
    the chance it stands for. The same draws serve both tests. They are seeded with the runs' own
    content (seed, any text or number): the same runs give the same p, and yet the tests of
    different sets of runs are not all held to one fixed set of draws, which would make the
    chance of p <= 0.05 a fixed figure near 5%, above it as often as below."""
    first_outcome = categories[0][0]
    category_of = [0] * (categories[-1][1] - first_outcome + 1)
    for index, (first, last) in enumerate(categories):
        category_of[first - first_outcome:last - first_outcome + 1] = [index] * (last - first + 1)
    expected = [0.0] * len(categories)
    expected_total = variance = 0.0
    runs, base, trimmed = 0, 0, []
    for lowest, chances, n in groups:
        start = next((i for i, c in enumerate(chances) if c > 0), 0)
        end = len(chances) - next((i for i, c in enumerate(reversed(chances)) if c > 0), 0)
        lowest, chances = lowest + start, chances[start:end]
        trimmed.append((lowest, chances, n))
        mean = sum((lowest + i) * c for i, c in enumerate(chances))
        expected_total += n * mean
        variance += n * sum((lowest + i - mean) ** 2 * c for i, c in enumerate(chances))
        offsets = category_of[lowest - first_outcome:lowest - first_outcome + len(chances)]
        for offset, chance in zip(offsets, chances):
            expected[offset] += n * chance
        runs += n
        base += n * lowest
    weights = [1 / e for e in expected]
    # Runs by their group, each group's outcomes drawn together (a multinomial count of them) where
    # that takes fewer draws than one a run: the same law either way, in a time that does not grow
    # with the runs.
    together = [(n, lowest, chances, category_of[lowest - first_outcome:lowest - first_outcome + len(chances)])
                for lowest, chances, n in trimmed]
    by_group = sum(len(chances) for _, _, chances, _ in together) < runs
    if not by_group:
        # A table for each run; the last outcome takes what rounding leaves of the chances.
        tables = [table for n, _, chances, offsets in together
                  for table in [(list(itertools.accumulate(chances))[:-1], offsets)] * n]

    def chi_square(tallies):
        return sum((t - e) ** 2 * w for t, e, w in zip(tallies, expected, weights))

    observed = [0] * len(categories)
    for outcome in outcomes:
        observed[category_of[outcome - first_outcome]] += 1
    statistic, total = chi_square(observed), sum(outcomes)
    distance = abs(total - expected_total)
    draw, place = random.Random(seed).random, bisect.bisect
    # Equal figures count as at least as far, not lost to rounding in a different order of sums.
    reach, far = statistic * (1 - 1e-12), distance * (1 - 1e-12) - 1e-9
    beyond = shifted = 0
    for _ in range(ensembles):
        tallies, drawn = [0] * len(categories), base
        if by_group:
            for n, lowest, chances, offsets in together:
                left, mass = n, 1.0
                for index, chance in enumerate(chances):
                    if left == 0:
                        break
                    count = binomial(left, min(1.0, chance / mass), draw) if mass > chance else left
                    tallies[offsets[index]] += count
                    drawn += index * count
                    left -= count
                    mass -= chance
        else:
            for edges, offsets in tables:
                index = place(edges, draw())
                tallies[offsets[index]] += 1
                drawn += index
        beyond += chi_square(tallies) >= reach
        shifted += abs(drawn - expected_total) >= far
    z = (total - expected_total) / math.sqrt(variance) if variance > 0 else 0.0
    return SimulatedTests(statistic, len(categories), (1 + beyond) / (1 + ensembles), total / runs,
                          expected_total / runs, z, (1 + shifted) / (1 + ensembles), ensembles)


def binomial(n, p, draw):
    """A draw of Binomial(n, p), from uniform draws on [0, 1): by inversion where n p is small,
    else by Hormann's transformed rejection (BTRS), exact either way."""
    if n <= 0 or p <= 0.0:
        return 0
    if p >= 1.0:
        return n
    if p > 0.5:
        return n - binomial(n, 1.0 - p, draw)
    if n * p < 10.0:
        q = 1.0 - p
        ratio, chance, u, k = p / q, q ** n, draw(), 0
        while u > chance and k < n:
            u -= chance
            k += 1
            chance *= ratio * (n - k + 1) / k
        return k
    spread = math.sqrt(n * p * (1.0 - p))
    b = 1.15 + 2.53 * spread
    a = -0.0873 + 0.0248 * b + 0.01 * p
    c = n * p + 0.5
    v_r = 0.92 - 4.2 / b
    alpha = (2.83 + 5.1 / b) * spread
    log_odds = math.log(p / (1.0 - p))
    m = math.floor((n + 1) * p)
    h = math.lgamma(m + 1) + math.lgamma(n - m + 1)
    while True:
        u = draw() - 0.5
        v = draw()
        us = 0.5 - abs(u)
        if us <= 0.0:
            continue
        k = math.floor((2.0 * a / us + b) * u + c)
        if k < 0 or k > n:
            continue
        if us >= 0.07 and v <= v_r:
            return k
        if v <= 0.0:
            continue
        bound = h - math.lgamma(k + 1) - math.lgamma(n - k + 1) + (k - m) * log_odds
        if math.log(v * alpha / (a / (us * us) + b)) <= bound:
            return k


def drawn_error(p, ensembles):
    """The 95% Monte Carlo error of a p-value drawn from this many ensembles: the half-width of its
    normal interval about the exact p."""
    return 1.959964 * math.sqrt(p * (1 - p) / ensembles)


def sum_at_most(groups, limit):
    """The chance that a sum of independent binomial counts, Binomial(n, p) for each (n, p) of the
    groups, is at most limit: exactly, by the distribution of the sum below limit + 1, while that
    is short; beyond, by the normal with the correction for the sum's skewness (which, with a
    limit that large near the sum's mean, is within a thousandth of the exact chance)."""
    if limit < 0:
        return 0.0
    if limit > EXACT_SUM_LIMIT:
        mean = sum(n * p for n, p in groups)
        variance = sum(n * p * (1 - p) for n, p in groups)
        if variance <= 0:
            return 1.0 if mean <= limit + 1e-9 else 0.0
        skew = sum(n * p * (1 - p) * (1 - 2 * p) for n, p in groups) / variance ** 1.5
        x = (limit + 0.5 - mean) / math.sqrt(variance)
        density = math.exp(-x * x / 2) / math.sqrt(2 * math.pi)
        return min(1.0, max(0.0, normal_below(x) + skew * (1 - x * x) * density / 6))
    chances = [1.0] + [0.0] * limit  # of each sum 0..limit; what passes limit is dropped
    for n, p in groups:
        if p <= CERTAIN_TAIL:
            continue
        if p >= 1 - CERTAIN_TAIL:
            chances = [0.0] * min(n, limit + 1) + chances[:max(limit + 1 - n, 0)]
            continue
        q = 1 - p
        for _ in range(n):
            chances = [chances[0] * q] + [a * q + b * p for a, b in zip(chances[1:], chances)]
    return sum(chances)


# Sums at most this are worked out exactly: the envelopes of the counts that 5% and 95% of a set's
# runs reach take them so for sets of up to 1,219 runs.
EXACT_SUM_LIMIT = 60
# A chance this close to 0 or 1 is taken as 0 or 1: with any number of runs it moves a sum's chance
# by less than the last digit that is ever shown.
CERTAIN_TAIL = 1e-15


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
