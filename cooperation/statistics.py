"""The tests the summaries print: Pearson's chi-square with its pooling, the regularised gamma
function behind its p-value, and the normal's tails."""

import math
from collections import namedtuple


# Fewer generations after the collapse than this, and a test would say little.
FEWEST_FOR_TEST = 100


POOR_FIT = 0.001  # a p-value below this is strong evidence against the model
SMALLEST_EXPECTED = 5  # the usual floor for the chi-square approximation to hold
Fit = namedtuple("Fit", "statistic freedom p")


def tally(counts, size):
    """How many generations had each count, 0 to at least size - 1, in one pass."""
    observed = [0] * max(size, max(counts, default=0) + 1)
    for count in counts:
        observed[count] += 1
    return observed


def pooled_categories(expected):
    """Categories of the counts for Pearson's chi-square, as (lowest, highest) count ranges.

    Where the expected number of generations with a count is below 5, as at both ends of the
    binomial, the counts at that end are pooled, from the end inward, until the pooled category
    expects at least 5; every other count is a category of its own.
    """
    low, high = 0, len(expected) - 1
    while low < high and sum(expected[: low + 1]) < SMALLEST_EXPECTED:
        low += 1
    while high > low and sum(expected[high:]) < SMALLEST_EXPECTED:
        high -= 1
    return [(0, low)] + [(k, k) for k in range(low + 1, high)] + [(high, len(expected) - 1)]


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
