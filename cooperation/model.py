"""The model the chart holds a run against, and its exact distributions: the chain of the count
of cooperators, followed from a run's first count."""

import math
from collections import namedtuple
from fractions import Fraction

from .floats import cooperator_probability
from .text import decimal


BAND = (0.05, 0.95)  # the model's band, as quantiles of the count


def binomial_pmf(trials, p):
    if p <= 0 or p >= 1:
        return [1.0 if k == (0 if p <= 0 else trials) else 0.0 for k in range(trials + 1)]
    log_p, log_q = math.log(p), math.log1p(-p)
    whole = math.lgamma(trials + 1)
    return [math.exp(whole - math.lgamma(k + 1) - math.lgamma(trials - k + 1) + k * log_p + (trials - k) * log_q)
            for k in range(trials + 1)]


def quantile(distribution, lowest, probability):
    """Smallest count whose cumulative probability reaches the given one."""
    total = 0.0
    for offset, p in enumerate(distribution):
        total += p
        if total >= probability - 1e-12:
            return lowest + offset
    return lowest + len(distribution) - 1


Contradiction = namedtuple("Contradiction", "generation count previous low high")


class Model:
    """What the chart holds a run against. Each generation the `renewed` lowest ranked get
    fresh values, cooperators first (a defector earns more), and each fresh value is a
    cooperator with probability p. So the count of cooperators follows
    c -> max(c - renewed, 0) + Binomial(renewed, p), and once it is at `renewed` or fewer (the
    collapse) every later count is Binomial(renewed, p) alone."""

    def __init__(self, renewed, threshold):
        self.renewed = renewed
        self.threshold = Fraction(threshold)
        self.p = cooperator_probability(self.threshold)
        self.fresh = binomial_pmf(renewed, self.p)
        q = 1 - self.p
        self.mean = renewed * self.p
        self.variance = renewed * self.p * q
        self.fourth_moment = self.variance * (1 + 3 * (renewed - 2) * self.p * q)  # central
        self.band = (quantile(self.fresh, 0, BAND[0]), quantile(self.fresh, 0, BAND[1]))
        self.band_share = sum(self.fresh[self.band[0]:self.band[1] + 1])
        # With one organism renewed every count is 0 or 1, so a run's sample variance is a function
        # of its mean: it holds nothing the mean's test does not, and near p = 1/2 (where that
        # function peaks) its z-score can never reach 1, so a normal p-value of it means nothing.
        # And the fit's chi-square on the two counts is the mean's z squared: the mean's test
        # again, without its correction for whole counts. Only the mean is tested then.
        self.shape_testable = renewed > 1

    def collapse(self, counts):
        """The collapse: the first generation with the renewed count of cooperators or fewer, after
        which every count is the fresh values alone; None where the counts never get there."""
        return next((generation for generation, count in enumerate(counts) if count <= self.renewed), None)

    def sample_variance_variance(self, draws):
        """The variance of the sample variance of this many independent counts of the fresh values,
        from their fourth central moment."""
        return (self.fourth_moment - self.variance ** 2 * (draws - 3) / (draws - 1)) / draws

    @property
    def p_text(self):
        return "1/2" if abs(self.p - 0.5) < 1e-6 else decimal(self.p)

    @property
    def fresh_name(self):
        return f"Binomial({self.renewed}, {self.p_text})"

    @property
    def chain(self):
        return f"c \u2192 max(c \u2212 {self.renewed}, 0) + {self.fresh_name}"

    def allowed(self, count):
        """The counts that can follow this one."""
        survivors = max(count - self.renewed, 0)
        return survivors, survivors + self.renewed

    def first_contradiction(self, counts):
        """The first generation whose count cannot follow its predecessor's under the model."""
        for generation in range(1, len(counts)):
            low, high = self.allowed(counts[generation - 1])
            if not low <= counts[generation] <= high:
                return Contradiction(generation, counts[generation], counts[generation - 1], low, high)
        return None


# Probabilities below this are dropped from the model's distribution: they move no figure the
# chart or the summary shows, and following them until they underflow is most of the work.
NEGLIGIBLE = 1e-16


# How far past a short file the model is followed, to show the collapse ahead of it.
LOOK_AHEAD = 1000


def step(model, lowest, distribution):
    """The count's distribution one generation on, from this one (the chances of lowest, lowest + 1,
    ...): the chain's step, with the chances that fall below NEGLIGIBLE at either end dropped."""
    renewed, p = model.renewed, model.p
    # Survivors: every count loses `renewed`, and all at `renewed` or fewer end at 0.
    if lowest >= renewed:
        lowest -= renewed
    else:
        culled = renewed - lowest + 1
        distribution = [sum(distribution[:culled])] + distribution[culled:]
        lowest = 0
    # Then each fresh value adds a cooperator with probability p.
    q = 1 - p
    for _ in range(renewed):
        distribution = [a * q + b * p for a, b in zip(distribution + [0.0], [0.0] + distribution)]
    start, end = 0, len(distribution)
    while start < end - 1 and distribution[start] < NEGLIGIBLE:
        start += 1
    while end > start + 1 and distribution[end - 1] < NEGLIGIBLE:
        end -= 1
    return lowest + start, distribution[start:end]


class Prediction:
    """The model's chain propagated exactly from the run's first count.

    mean[g], lower[g] and upper[g] describe the count in generation g (its mean, and its 5% and
    95% points), and collapsed[g] is the chance that it is `renewed` or fewer by then, which is
    absorbing. They run until the model has settled, from generation `settled` on, at the
    fresh values alone (figure_at gives any generation's), or LOOK_AHEAD past the file.
    """

    def __init__(self, model, first_count, generations, each=None):
        self.model = model
        self.each = each  # given each generation's distribution, as (generation, lowest, chances)
        self.mean, self.lower, self.upper, self.collapsed = [], [], [], []
        self.settled = None
        lowest, distribution = first_count, [1.0]  # probabilities of lowest, lowest + 1, ...
        for generation in range(max(generations, 1) + LOOK_AHEAD):
            self._record(lowest, distribution)
            if lowest + len(distribution) - 1 <= model.renewed:
                # Every count is `renewed` or fewer: from the next generation on only the fresh
                # values make the count.
                self.settled = generation + 1
                self._record(0, model.fresh)
                break
            lowest, distribution = step(model, lowest, distribution)

    def _record(self, lowest, distribution):
        if self.each is not None:
            self.each(len(self.mean), lowest, distribution)
        self.mean.append(sum((lowest + i) * p for i, p in enumerate(distribution)))
        self.lower.append(quantile(distribution, lowest, BAND[0]))
        self.upper.append(quantile(distribution, lowest, BAND[1]))
        self.collapsed.append(sum(p for i, p in enumerate(distribution) if lowest + i <= self.model.renewed))

    @property
    def horizon(self):
        """The last generation the figures describe: any generation after it, once settled."""
        return len(self.mean) - 1

    def figure_at(self, figures, generation):
        return figures[min(generation, len(figures) - 1)]

    def collapse_generation(self, probability):
        """First generation by which the count has collapsed with this probability, if within reach."""
        return next((g for g, p in enumerate(self.collapsed) if p >= probability - 1e-12), None)

    def collapse_within(self, early, late):
        """The chance that the collapse comes in generations early to late."""
        return self.collapsed[late] - (self.collapsed[early - 1] if early > 0 else 0.0)

    def steady_from(self, tolerance=0.01):
        """The first generation from which the model looks settled: its band at its final counts,
        its mean within a hundredth of a cooperator of the final one."""
        final = (self.lower[-1], self.upper[-1])
        for generation in range(len(self.mean)):
            if (abs(self.mean[generation] - self.mean[-1]) <= tolerance
                    and (self.lower[generation], self.upper[generation]) == final):
                return generation
        return self.horizon


class CollapseChances:
    """A run's chance of collapsing in each generation 0..G-1, and at G of not collapsing within
    the run, from the model's chance of having collapsed by each generation. Only as far as the
    model reaches: kept for every first count of a sweep's runs."""

    def __init__(self, collapsed, generations):
        self.generations = generations
        self.early, previous = [], 0.0
        for generation in range(min(generations, len(collapsed))):
            self.early.append(collapsed[generation] - previous)
            previous = collapsed[generation]
        # What rounding leaves of a certain collapse (the chain drops a few chances below
        # NEGLIGIBLE each generation) is no chance of none.
        never = 1 - previous
        self.never = never if never >= 1e-12 else 0.0

    def items(self):
        """(generation, chance) where the chance may be other than 0."""
        yield from enumerate(self.early)
        yield self.generations, self.never

    def outcomes(self):
        """The first generation with a chance, and the chance of each from it on (the run's
        length G for no collapse)."""
        chances = self.early + ([0.0] * (self.generations - len(self.early)) + [self.never] if self.never else [])
        first = next((g for g, chance in enumerate(chances) if chance > 0), 0)
        return first, chances[first:]

    def within(self, first, end):
        """The chance of generations first..end - 1 (G: no collapse)."""
        return sum(self.early[first:end]) + (self.never if first <= self.generations < end else 0.0)
