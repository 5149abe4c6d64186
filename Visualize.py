#!/usr/bin/env python3
"""Draws a score file of the simulation as a chart beside the model's own prediction.

Usage: python3 Visualize.py [SCORE_FILE] [-o CHART] [--renewed N] [--threshold T] [--no-open]
(--help says more)

The chart is an SVG file named after the score file and written beside it: Score.csv gives
Score.svg. The model it draws is, in this order: the one --renewed and --threshold give; the one
a manifest beside the score file gives (run.json, which sweep.py writes for each run); the one
the program that launched it was built with, which it tells in its environment; else the
published one, in model.json beside this script. Standard library only: the simulation runs
whichever python3 the user's shell finds.
"""

import signal
import sys

if __name__ == "__main__":
    # Until main can stop cleanly, Ctrl-C ends the script as the signal would, without a traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse  # noqa: E402
import errno
import hashlib
import json
import math
import os
import re
import stat
import subprocess
from collections import namedtuple
from fractions import Fraction

# The checkout this script belongs to, through any link to it (a run folder's Visualize.py).
ROOT = os.path.dirname(os.path.realpath(__file__))
MODEL_FILE = "model.json"  # the published model, which the program's build reads too
BAND = (0.05, 0.95)  # the model's band, as quantiles of the count
RAND_OUTPUTS = 2 ** 31  # rand gives 0 to 2^31 - 1, as glibc's does


class ScoreFileError(Exception):
    """Input the chart cannot be drawn from; the message is meant for the user."""


# ---------------------------------------------------------------------------- text for people

# Joins the words of a phrase that a line must not break apart ("p = 0.10"); printed as a space.
KEEP = "\u00a0"


def unbroken(phrase):
    return phrase.replace(" ", KEEP)


def shown(text):
    """Text that is safe to print and to put in an SVG: control characters, and bytes of a
    file name that are not text, are written as escapes."""
    return "".join(character if character.isprintable() else escaped(character) for character in text)


def escaped(character):
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that did not decode, as the file system gave it
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def quoted(raw, limit=40):
    """A field or line of the input as a message quotes it: without its line end, cut short
    after limit bytes, and escaped once."""
    raw = raw[:-1] if raw.endswith(b"\n") else raw
    text = shown(raw[:limit].decode("ascii", "surrogateescape"))
    return f"'{text}'" + ("..." if len(raw) > limit else "")


def escape(content):
    """Text as XML character data (xml.sax.saxutils would cost more to import than all else)."""
    return content.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def percent(share, digits=3):
    return decimal(share * 100, digits) + "%"


def plural(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def decimal(value, digits=3):
    """A figure to the given significant digits (whole numbers kept whole), with no exponent and
    no trailing zeros."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    decimals = max(digits - 1 - math.floor(math.log10(abs(value))), 0)
    text = f"{value:.{decimals}f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


# ---------------------------------------------------------------------------- the program's numbers


def nearest_float(numerator, denominator=1):
    """The 32-bit float nearest numerator / denominator (ties to even), as a Python float: what
    the program's float arithmetic makes of the quotient of two exact values."""
    if numerator == 0:
        return 0.0
    shift = 24 - (numerator.bit_length() - denominator.bit_length())
    while True:
        scaled, scale = (numerator << shift, denominator) if shift >= 0 else (numerator, denominator << -shift)
        quotient, remainder = divmod(scaled, scale)
        if quotient >= 1 << 24:
            shift -= 1
        elif quotient < 1 << 23:
            shift += 1
        else:
            break
    if 2 * remainder > scale or (2 * remainder == scale and quotient & 1):
        quotient += 1
    return math.ldexp(quotient, -shift)


def share_text(count, population):
    """The share exactly as the program writes it: the float count / population in the stream's
    default format, which is C's %g."""
    return b"%.6g" % nearest_float(count, population)


def cooperator_probability(threshold):
    """The chance that a fresh genome value makes a cooperator: the share of rand's outputs whose
    value (converted to float, then divided by 2^31 in float) lies above the threshold, itself a
    float in the program. At 0.5 it is 1/2 - 65/2^31, as outputs up to 2^30 + 64 round to one half."""
    limit = nearest_float(threshold.numerator, threshold.denominator) * RAND_OUTPUTS
    # The conversion never decreases: find the first output above the limit by bisection.
    low, high = 0, RAND_OUTPUTS
    while low < high:
        middle = (low + high) // 2
        if nearest_float(middle) > limit:
            high = middle
        else:
            low = middle + 1
    return (RAND_OUTPUTS - low) / RAND_OUTPUTS


# ---------------------------------------------------------------------------- reading

RECORD = re.compile(rb"(0|[1-9][0-9]*);([^;\n]*);(0|[1-9][0-9]*);(0|[1-9][0-9]*)\n?")
# What a record cut off before its end can look like when its population is not known yet.
FIRST_RECORD_BEGINNING = re.compile(rb"0(;([0-9.]*)(;([0-9]*)(;[0-9]*)?)?)?")
# Far longer than any record, even one of generation 10^30; a longer line ends the reading.
LONGEST_LINE = 64

ScoreFile = namedtuple("ScoreFile", "counts population cut_off")


def first_record_population(line):
    """The population that the first record's two counts make; raises ValueError saying what is
    wrong with it."""
    match = RECORD.fullmatch(line)
    if match is None:
        raise ValueError(record_shape_problem(line))
    if match.group(1) != b"0":
        raise ValueError(f"expected generation 0, found {quoted(match.group(1))}")
    population = int(match.group(3)) + int(match.group(4))
    if population == 0:
        raise ValueError("0 cooperators and 0 defectors: a population of no organisms")
    return population


def record_shape_problem(line):
    if not line.isascii():
        return f"holds bytes that are not text: {quoted(line)}"
    return f"expected generation;share;cooperators;defectors, found {quoted(line)}"


class Records:
    """Reads the records of one population exactly as the program writes them."""

    def __init__(self, population):
        self.population = population
        # What follows the generation in each whole record seen so far, by its count: most
        # records are accepted by one look-up, and only a new one is taken apart.
        self._tails = {}

    def count(self, line, generation):
        """The count of cooperators in one record, expected to be of this generation; raises
        ValueError saying what is wrong."""
        opening = b"%d;" % generation
        if line.startswith(opening):
            count = self._tails.get(line[len(opening):] if line.endswith(b"\n") else line[len(opening):] + b"\n")
            if count is not None:
                return count
        count = self._parse(line, generation)
        self._tails[b"%s;%d;%d\n" % (share_text(count, self.population), count, self.population - count)] = count
        return count

    def _parse(self, line, generation):
        match = RECORD.fullmatch(line)
        if match is None:
            raise ValueError(record_shape_problem(line))
        found, share, cooperators, defectors = match.groups()
        if int(found) != generation:
            raise ValueError(f"expected generation {generation}, found {quoted(found)}")
        cooperators, defectors = int(cooperators), int(defectors)
        if cooperators + defectors != self.population:
            raise ValueError(f"{cooperators} cooperators and {defectors} defectors do not make the population of"
                             f" {self.population} that the first record gives")
        written = share_text(cooperators, self.population)
        if share != written:
            raise ValueError(f"share {quoted(share)} is not the share of {cooperators} cooperators as the"
                             f" simulation writes it ({written.decode()})")
        return cooperators

    def begins_record(self, line, generation):
        """Whether the line is the beginning of this generation's record, as a record that was
        cut off before its end leaves it."""
        opening = b"%d;" % generation
        if len(line) <= len(opening):
            return opening.startswith(line)
        if not line.startswith(opening):
            return False
        share, separator, rest = line[len(opening):].partition(b";")
        if not separator:
            return any(share_text(count, self.population).startswith(share) for count in range(self.population + 1))
        count = self._count_of_share(share)
        return count is not None and (b"%d;%d" % (count, self.population - count)).startswith(rest)

    def _count_of_share(self, share):
        try:
            near = round(float(share) * self.population)
        except ValueError:
            return None
        return next((count for count in range(max(near - 2, 0), min(near + 2, self.population) + 1)
                     if share_text(count, self.population) == share), None)


def read_records(source, name):
    """The score file read from a binary stream, line by line with a bound on a line's length,
    so that endless or binary input ends at once. A last line without its end that begins a
    record is what a full disk or a cut-off copy leaves: it is left out, and its number given
    as cut_off."""
    counts = []
    records = None
    number = 0
    while True:
        line = source.readline(LONGEST_LINE + 1)
        if not line:
            break
        number += 1
        where = f"{name}, line {number}"
        ended = line.endswith(b"\n")
        if not ended and len(line) > LONGEST_LINE:
            raise ScoreFileError(f"{where}: longer than any record ({LONGEST_LINE} bytes or more), so this is not a score file")
        try:
            if records is None:
                records = Records(first_record_population(line))
            counts.append(records.count(line, len(counts)))
        except ValueError as problem:
            if ended:
                raise ScoreFileError(f"{where}: {problem}") from None
            # The line has no end, so it is the last: a record cut off within it, or junk.
            if records is None and FIRST_RECORD_BEGINNING.fullmatch(line):
                raise ScoreFileError(f"{where}: cut off before its end, and there is no whole record before it") from None
            if records is None or not records.begins_record(line, len(counts)):
                raise ScoreFileError(f"{where}: {problem}, and not the beginning of one either") from None
            return ScoreFile(counts, records.population, number)
    if not counts:
        raise ScoreFileError(f"{name} is empty: it holds no generation to draw")
    return ScoreFile(counts, records.population, None)


def read_score_file(path, name, standard_input=None):
    try:
        if path == "-":
            return read_records(standard_input or sys.stdin.buffer, name)
        with open(path, "rb") as source:
            return read_records(source, name)
    except FileNotFoundError:
        raise ScoreFileError(f"{name} not found, so there is no run to draw: the simulation writes"
                             " Score.csv in the folder it runs in, and says so when it cannot") from None
    except IsADirectoryError:
        raise ScoreFileError(f"{name} cannot be read: it is a directory") from None
    except (OSError, AttributeError) as error:
        raise ScoreFileError(f"{name} cannot be read: {getattr(error, 'strerror', None) or error}") from None


# ---------------------------------------------------------------------------- the model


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


class Prediction:
    """The model's chain propagated exactly from the run's first count.

    mean[g], lower[g] and upper[g] describe the count in generation g (its mean, and its 5% and
    95% points), and collapsed[g] is the chance that it is `renewed` or fewer by then, which is
    absorbing. They run until the model has settled, from generation `settled` on, at the
    fresh values alone (figure_at gives any generation's), or LOOK_AHEAD past the file.
    """

    def __init__(self, model, first_count, generations):
        self.model = model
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
            lowest, distribution = self._step(lowest, distribution)

    def _record(self, lowest, distribution):
        self.mean.append(sum((lowest + i) * p for i, p in enumerate(distribution)))
        self.lower.append(quantile(distribution, lowest, BAND[0]))
        self.upper.append(quantile(distribution, lowest, BAND[1]))
        self.collapsed.append(sum(p for i, p in enumerate(distribution) if lowest + i <= self.model.renewed))

    def _step(self, lowest, distribution):
        renewed, p = self.model.renewed, self.model.p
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


# ---------------------------------------------------------------------------- the long run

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


class LongRun:
    """The generations after the collapse, where the model makes each count the fresh values
    alone: independent draws of Binomial(renewed, p). The figures compare the run with the
    model's exact moments; the tests need FEWEST_FOR_TEST generations and a run the model can
    explain (follows_model)."""

    def __init__(self, counts, first, model, follows_model):
        self.first, self.last = first, first + len(counts) - 1
        self.generations = len(counts)
        self.histogram = tally(counts, model.renewed + 1)
        self.follows_model = follows_model
        n = self.generations
        self.mean = sum(counts) / n
        self.variance = sum((c - self.mean) ** 2 for c in counts) / (n - 1) if n > 1 else 0.0
        self.low, self.high = self.quantile(BAND[0]), self.quantile(BAND[1])
        self.highest = len(self.histogram) - 1 - next(i for i, n in enumerate(reversed(self.histogram)) if n)
        low, high = model.band
        self.outside_band = 1 - sum(self.histogram[low:high + 1]) / n
        self.fit = self.mean_z = self.variance_z = None
        if follows_model and n >= FEWEST_FOR_TEST:
            self.fit = chi_square_fit(self.histogram, model.fresh)
            self.mean_z = (self.mean - model.mean) / math.sqrt(model.variance / n)
            # The variance of the sample variance of n independent draws, from the fourth moment.
            spread = (model.fourth_moment - model.variance ** 2 * (n - 3) / (n - 1)) / n
            self.variance_z = (self.variance - model.variance) / math.sqrt(spread)

    def quantile(self, probability):
        return quantile([n / self.generations for n in self.histogram], 0, probability)


# ---------------------------------------------------------------------------- summary

# One line of the summary: its level (0 a heading, 1 below one) and its text, in which KEEP
# joins what must stay on one line.
Entry = namedtuple("Entry", "level text")


class Summary:
    """The run's figures beside the model's, computed once, for the console and the chart."""

    def __init__(self, score, model, prediction, full_run, origin=None, seed=None):
        counts = score.counts
        self.model, self.prediction = model, prediction
        self.full_run = full_run  # generations in a whole run of this model
        self.origin = origin  # where the model comes from, in words; None where that goes unsaid
        self.seed = seed  # the run's seed, where it is known
        self.population = score.population
        self.generations = len(counts)
        self.first_count, self.last_count = counts[0], counts[-1]
        self.contradiction = model.first_contradiction(counts)
        # The last generation the model's prediction is drawn for: none after a contradiction.
        self.model_last = (self.contradiction.generation - 1 if self.contradiction else
                           max(self.generations - 1, prediction.horizon))
        self.collapse = next((g for g, c in enumerate(counts) if c <= model.renewed), None)
        self.predicted = prediction.collapse_generation(0.5)
        self.predicted_early = prediction.collapse_generation(BAND[0])
        self.predicted_late = prediction.collapse_generation(BAND[1])
        # After the collapse generation every count is the fresh values alone.
        self.long_run = None
        if self.collapse is not None and self.collapse + 1 < self.generations:
            first = self.collapse + 1
            self.long_run = LongRun(counts[first:], first, model, follows_model=self.contradiction is None)

    @property
    def partial(self):
        return self.generations < self.full_run

    @property
    def predicts_collapse(self):
        """Whether the model's collapse is drawn: the run follows the model that far."""
        return self.predicted is not None and self.predicted <= self.model_last

    def entries(self, name):
        model, last = self.model, self.generations - 1
        held = f"{plural(self.generations, 'generation')} ({f'0-{last}' if last else '0'})"
        held += f" of {self.population} organisms"
        if self.partial:
            held += f", a partial run (a whole one holds {self.full_run})"
        if self.seed is not None:
            held += f", seed {self.seed}"
        result = [Entry(0, f"{name}: {held}")]
        if self.origin is not None:
            result.append(Entry(0, f"Model: {self.origin}"))
        result += [
                  Entry(0, f"Cooperators: {self.first_count} of {self.population} in generation 0,"
                           f" {self.last_count} in generation {last}")]
        if self.contradiction is not None:
            c = self.contradiction
            result.append(Entry(0, f"Not the model's run from generation {c.generation}: {c.count} cooperators"
                                   f" after {c.previous}, where the model allows {c.low} to {c.high} (it renews"
                                   f" {model.renewed} a generation, cooperators first); no prediction is drawn"
                                   " from there on"))
        collapse = f"Collapse ({model.renewed} or fewer cooperators): "
        if self.collapse is not None:
            collapse += f"generation {self.collapse}"
        else:
            collapse += "not reached yet" if self.partial else "not reached in this run"
        result.append(Entry(0, collapse))
        if self.predicts_collapse:
            spread = ""
            if self.predicted_early != self.predicted_late and self.predicted_late is not None:
                within = self.prediction.collapse_within(self.predicted_early, self.predicted_late)
                spread = f" ({percent(within)} between {self.predicted_early} and {self.predicted_late})"
            result.append(Entry(1, f"model: generation {self.predicted}{spread}"))
        result += self.long_run_entries()
        return result

    def long_run_entries(self):
        model, run = self.model, self.long_run
        if run is None:
            return [Entry(0, "After it: no generations" + (" yet" if self.partial else " in this run"))]
        spread = decimal(math.sqrt(run.variance))
        result = [Entry(0, f"After it, generations {run.first}-{run.last}: mean {run.mean:.2f} cooperators,"
                           f" standard deviation {spread}")]
        if not run.follows_model:
            result.append(Entry(1, "no comparison with the model, which does not explain this run"))
            return result
        result.append(Entry(1, f"model {unbroken(model.fresh_name)}: mean {decimal(model.mean)}, standard"
                               f" deviation {decimal(math.sqrt(model.variance))}"))
        low, high = model.band
        result.append(Entry(1, f"outside {low}-{high} cooperators: {percent(run.outside_band, 2)} of generations,"
                               f" the model {percent(1 - model.band_share, 2)}"))
        if run.fit is None:
            result.append(Entry(1, f"too few generations after the collapse ({run.generations}) for a test to say"
                                   f" much; it takes {FEWEST_FOR_TEST}"))
            return result
        result.append(Entry(1, f"mean against the model: {unbroken(f'z = {run.mean_z:.2f}')}; variance"
                               f" {run.variance:.2f} against {decimal(model.variance)}:"
                               f" {unbroken(f'z = {run.variance_z:.2f}')},"
                               f" {unbroken('two-sided ' + p_value_text(two_sided_p(run.variance_z)))}"))
        result.append(Entry(1, self.fit_text()))
        return result

    def fit_text(self):
        fit, name = self.long_run.fit, self.model.fresh_name
        figures = (f"fit to {unbroken(name)}: chi-square {fit.statistic:.1f} on {fit.freedom} degrees of freedom,"
                   f" {unbroken(p_value_text(fit.p))}")
        if fit.p < POOR_FIT:
            figures += f": strong evidence against {unbroken(name)}"
        return figures

    def lines(self, name):
        """The summary as the console shows it."""
        return ["  " * entry.level + entry.text.replace(KEEP, " ") for entry in self.entries(name)]


def p_value_text(p):
    if p < POOR_FIT:
        return f"p < {POOR_FIT}"
    return f"p = {p:.2f}" if p >= 0.01 else f"p = {p:.3f}"


# ---------------------------------------------------------------------------- measuring text

# Advance widths of DejaVu Sans, the chart's first font, in 1/2048 em, for the characters from
# space to tilde. The browsers' fallbacks (Helvetica, Arial, Liberation Sans) are narrower, so
# text that fits by these fits wherever the chart is shown. Other characters count as an em.
REGULAR_WIDTHS = (
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716, 651, 739, 651, 690, 1303, 1303, 1303, 1303,
    1303, 1303, 1303, 1303, 1303, 1303, 690, 690, 1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430, 1577, 1294, 1178,
    1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251,
    1403, 799, 690, 799, 1716, 1024, 1024, 1255, 1300, 1126, 1300, 1260, 721, 1300, 1298, 569, 569, 1186, 569, 1995,
    1298, 1253, 1300, 1300, 842, 1067, 803, 1298, 1212, 1675, 1212, 1212, 1075, 1303, 690, 1303, 1716)
BOLD_WIDTHS = (
    713, 934, 1067, 1716, 1425, 2052, 1786, 627, 936, 936, 1071, 1716, 778, 850, 778, 748, 1425, 1425, 1425, 1425,
    1425, 1425, 1425, 1425, 1425, 1425, 819, 819, 1716, 1716, 1716, 1188, 2048, 1585, 1561, 1503, 1700, 1399, 1399,
    1681, 1714, 762, 762, 1587, 1305, 2038, 1714, 1741, 1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483,
    1485, 936, 748, 936, 1716, 1024, 1024, 1382, 1466, 1214, 1466, 1389, 891, 1466, 1458, 702, 702, 1362, 702, 2134,
    1458, 1407, 1466, 1466, 1010, 1219, 979, 1458, 1335, 1892, 1321, 1335, 1192, 1458, 748, 1458, 1716)
OTHER_WIDTHS = {KEEP: 713, "\u2026": 2048, "\u2013": 1024, "\u2212": 1716}
ELLIPSIS = "\u2026"


def text_width(content, size, bold=False):
    widths = BOLD_WIDTHS if bold else REGULAR_WIDTHS
    units = 0
    for character in content:
        code = ord(character) - 32
        units += widths[code] if 0 <= code < len(widths) else OTHER_WIDTHS.get(character, 2048)
    return units * size / 2048


def shortened(content, width, size, bold=False):
    """The text, its middle given up for an ellipsis where it is wider than width."""
    if text_width(content, size, bold) <= width:
        return content
    for keep in range(len(content) - 1, 0, -1):
        candidate = content[: (keep + 1) // 2] + ELLIPSIS + content[len(content) - keep // 2:]
        if text_width(candidate, size, bold) <= width:
            return candidate
    return ELLIPSIS


def wrapped(content, width, size, bold=False, rest_width=None):
    """The text as lines that each fit in width (the lines after the first in rest_width),
    broken at spaces; a word too wide for a line of its own is shortened in its middle."""
    lines, current = [], ""
    for word in content.split(" "):
        limit = width if not lines else (rest_width or width)
        candidate = f"{current} {word}" if current else word
        if text_width(candidate, size, bold) <= limit:
            current = candidate
            continue
        if current:
            lines.append(current)
            limit = rest_width or width
        current = shortened(word, limit, size, bold)
    return lines + [current]


# ---------------------------------------------------------------------------- drawing

Box = namedtuple("Box", "x y width height")

WIDTH = 1240
# Font sizes in pixels: the smallest stays readable with the chart shrunk to half its width.
TITLE, SUBTITLE, HEADING, LABEL, SMALL = 24, 17, 18, 16, 15
LINE = {TITLE: 30, SUBTITLE: 23, HEADING: 24, LABEL: 22, SMALL: 20}
MARGIN = 24
# The two columns of panels; each panel keeps its tick labels and axis titles inside its column.
COLUMNS = (Box(MARGIN, 0, 580, 0), Box(WIDTH - MARGIN - 580, 0, 580, 0))  # 48 apart
PLOT_LEFT, PLOT_RIGHT = 80, 80  # room beside a plot for its axes' ticks and titles
SERIES_HEIGHT, HISTOGRAM_HEIGHT = 300, 210
DENSITY_CELL = 6  # pixels of a column of the long run's density
DENSITY_FROM = 400  # generations from which the long run is drawn as a density
ROLLING_WINDOW = 201  # generations in the run's moving mean over the long run

# The run in a dark blue, solid; the model in a lighter orange, dashed or dotted: apart by
# lightness and line style in greyscale, and by hue for readers who see no red or green.
BLUE, ORANGE, BAND_FILL = "#1e3a8a", "#e8730c", "#fcd9b6"
GREY, GRID, INK, MUTED, PAGE = "#6b7280", "#e5e7eb", "#111827", "#374151", "#ffffff"
DASHED = ' stroke-dasharray="8 5"'
DOTTED = ' stroke-dasharray="2 3"'


def nice_step(span, ticks):
    raw = span / max(ticks, 1)
    magnitude = 10 ** math.floor(math.log10(raw))
    for multiple in (1, 2, 2.5, 5):
        if multiple * magnitude >= raw * (1 - 1e-9):
            return multiple * magnitude
    return 10 * magnitude


def whole_step(span, ticks):
    """A tick step for whole numbers: never below 1, and never 2.5, which would put ticks between them."""
    step = nice_step(span, ticks)
    return 1 if step < 1 else 5 if step == 2.5 else step


def nice_axis(top, ticks, whole=False):
    """An axis from 0 that reaches top, ending on a tick: (end, tick step)."""
    top = top if top > 0 else 1.0
    step = nice_step(top, ticks)
    if whole:
        step = max(round(step), 1)
    return math.ceil(top / step - 1e-9) * step, step


def tick_label(value, step):
    """As many decimals as the tick step needs, no more."""
    decimals = 0
    while decimals < 9 and abs(round(step, decimals) - step) > 1e-9 * step:
        decimals += 1
    return f"{value:.{decimals}f}"


def ticks_between(low, high, step):
    k = math.ceil(low / step - 1e-9)
    values = []
    while k * step <= high + 1e-9 * step:
        values.append(k * step)
        k += 1
    return values


class Panel:
    """A plotting area: x in generations or counts, y in counts of cooperators (or, for the
    histogram, shares of generations)."""

    def __init__(self, box, xrange, ytop, yticks=5, whole=True):
        self.x, self.y, self.width, self.height = box
        self.xmin, self.xmax = xrange
        self.ymax, self.ystep = nice_axis(ytop, yticks, whole)

    @property
    def bottom(self):
        return self.y + self.height

    @property
    def right(self):
        return self.x + self.width

    def px(self, value):
        span = (self.xmax - self.xmin) or 1
        return self.x + (value - self.xmin) / span * self.width

    def py(self, value):
        return self.y + self.height - value / self.ymax * self.height


def text(x, y, content, size=LABEL, anchor="start", weight="normal", fill=INK, extra=""):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}"'
            f' font-weight="{weight}" fill="{fill}"{extra}>{escape(content)}</text>')


def line(x1, y1, x2, y2, stroke, width=1.0, extra=""):
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}"'
            f' stroke-width="{width}"{extra}/>')


def rect(x, y, width, height, fill, extra=""):
    return f'<rect x="{x:.1f}" y="{y:.1f}" width="{width:.1f}" height="{height:.1f}" fill="{fill}"{extra}/>'


def region(name, box, parts):
    """A part of the page whose texts all lie within box: the layout check holds them to it."""
    x, y, width, height = box
    return ([f'<g id="{name}" class="region" data-box="{x:.1f} {y:.1f} {width:.1f} {height:.1f}">'] + parts
            + ["</g>"])


def path_data(points, panel):
    return "M" + " L".join(f"{panel.px(x):.1f},{panel.py(y):.1f}" for x, y in points)


def series(points, panel, css, stroke, width, extra=""):
    """A line through the points; a single point, which a line would not show, as a dot."""
    if len(points) == 1:
        (x, y), = points
        return (f'<circle class="{css}" cx="{panel.px(x):.1f}" cy="{panel.py(y):.1f}" r="{width + 2:.1f}"'
                f' fill="{stroke}"/>')
    return (f'<path class="{css}" d="{path_data(points, panel)}" fill="none" stroke="{stroke}"'
            f' stroke-width="{width}" stroke-linejoin="round"{extra}/>')


def decimate(points, size, panel):
    """Keeps, per pixel column, the first, lowest, highest and last of the size points given
    (an iterable, so that a long run never needs them all at once): at the chart's size the
    line looks exactly as if every point were drawn."""
    if size <= 4 * panel.width:
        return list(points)
    origin, scale = panel.xmin, panel.width / ((panel.xmax - panel.xmin) or 1)
    kept, column, current = [], [], None
    for point in points:
        index = int((point[0] - origin) * scale)
        if index != current and column:
            kept.extend(column_extremes(column))
            column = []
        current = index
        column.append(point)
    kept.extend(column_extremes(column))
    return kept


def column_extremes(column):
    values = [value for _, value in column]
    chosen = {0, len(column) - 1, values.index(min(values)), values.index(max(values))}
    return [column[i] for i in sorted(chosen)]


def without_repeats(points):
    """Drops the inner points of a flat stretch: only its two ends shape the line."""
    return [point for i, point in enumerate(points)
            if i in (0, len(points) - 1) or not points[i - 1][1] == point[1] == points[i + 1][1]]


def centred_mean(counts, first, last, window):
    """The mean count over the window centred on each generation first..last (narrower at the
    ends, so there is no lag), one point at a time."""
    half = window // 2
    low = high = first
    total = 0
    for generation in range(first, last + 1):
        while high <= min(last, generation + half):
            total += counts[high]
            high += 1
        while low < generation - half:
            total -= counts[low]
            low += 1
        yield generation, total / (high - low)


def frame(panel, title, xlabel, ylabel, xticks=6):
    """The panel's title, its plotting area with grid lines, and its bottom and left axes."""
    parts = [text(panel.x, panel.y - 12, title, size=HEADING, weight="bold"),
             rect(panel.x, panel.y, panel.width, panel.height, "white", f' stroke="{GREY}"')]
    for value in ticks_between(0, panel.ymax, panel.ystep):
        y = panel.py(value)
        parts.append(line(panel.x, y, panel.right, y, GRID))
        parts.append(text(panel.x - 8, y + 5, ylabel[1](value, panel.ystep), size=SMALL, anchor="end"))
    xstep = whole_step(panel.xmax - panel.xmin, xticks)  # generations and counts are whole
    for value in ticks_between(panel.xmin, panel.xmax, xstep):
        x = panel.px(value)
        parts.append(line(x, panel.bottom, x, panel.bottom + 5, INK))
        parts.append(text(x, panel.bottom + 22, tick_label(value, xstep), size=SMALL, anchor="middle"))
    parts.append(text(panel.x + panel.width / 2, panel.bottom + 46, xlabel, anchor="middle"))
    parts.append(rotated(panel.x - 62, panel.y + panel.height / 2, ylabel[0], -90))
    return parts


def rotated(x, y, content, angle):
    return text(x, y, content, anchor="middle", extra=f' transform="rotate({angle} {x:.1f} {y:.1f})"')


def count_label(value, step):
    return tick_label(value, step)


def share_axis(panel, population):
    """The share of the population on the right edge, beside the counts on the left."""
    top = panel.ymax / population
    step = nice_step(top, 4)
    parts = []
    # From the first tick above 0, whose label would meet the last generation's at the corner.
    for share in ticks_between(step, top, step):
        y = panel.py(share * population)
        parts.append(line(panel.right, y, panel.right + 5, y, INK))
        parts.append(text(panel.right + 8, y + 5, tick_label(share * 100, step * 100) + "%", size=SMALL))
    parts.append(rotated(panel.right + 64, panel.y + panel.height / 2, "share of the population", 90))
    return parts


def clipped(name, panel, parts):
    return ([f'<clipPath id="{name}-clip"><rect x="{panel.x}" y="{panel.y}" width="{panel.width}"'
             f' height="{panel.height}"/></clipPath>', f'<g id="{name}" clip-path="url(#{name}-clip)">']
            + parts + ["</g>"])


# Legend symbols, drawn 30 pixels wide with their middle at the origin's height.
def run_symbol():
    return line(0, 0, 30, 0, BLUE, 2.5)


def model_mean_symbol():
    return line(0, 0, 30, 0, ORANGE, 2.5, DASHED)


def band_symbol():
    return (rect(0, -7, 30, 14, BAND_FILL) + line(0, -7, 30, -7, ORANGE, 1.2, DOTTED)
            + line(0, 7, 30, 7, ORANGE, 1.2, DOTTED))


def legend(x, y, width, entries):
    """The entries (symbol, label) in rows from (x, y), as many to a row as fit in width;
    returns the parts and the height taken."""
    parts = ['<g class="legend">']
    column, row = 0.0, 0
    for symbol, label in entries:
        label_width = text_width(label, SMALL)
        needed = 38 + label_width
        if column and column + needed > width:
            column, row = 0.0, row + 1
        label = shortened(label, width - 38, SMALL)
        top = y + row * LINE[SMALL]
        parts.append(f'<g transform="translate({x + column:.1f},{top - 5:.1f})">{symbol}</g>')
        parts.append(text(x + column + 38, top, label, size=SMALL))
        column += needed + 24
    parts.append("</g>")
    return parts, (row + 1) * LINE[SMALL] if entries else 0


def legend_size(entries):
    width = max((38 + text_width(label, SMALL) for _, label in entries), default=0)
    return width, len(entries) * LINE[SMALL]


class Chart:
    """The whole chart, laid out from the top down."""

    def __init__(self, score, model, prediction, summary, name):
        self.score, self.model, self.prediction, self.summary, self.name = score, model, prediction, summary, name

    def svg(self):
        parts, y = self.heading()
        top_row, top_bottom = [], y
        for column, draw in zip(COLUMNS, (self.decline, self.long_run)):
            drawn, bottom = draw(column, y)
            top_row += drawn
            top_bottom = max(top_bottom, bottom)
        y = top_bottom + 24
        histogram, histogram_bottom = self.histogram(COLUMNS[0], y)
        summary, summary_bottom = self.summary_block(COLUMNS[1], y)
        notes, height = self.notes(max(histogram_bottom, summary_bottom) + 24)
        document = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height:.0f}"'
            f' viewBox="0 0 {WIDTH} {height:.0f}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
            f"<title>{escape(chart_title(self.name))}</title>",
            f'<rect width="{WIDTH}" height="{height:.0f}" fill="{PAGE}"/>',
        ]
        return "\n".join(document + parts + top_row + histogram + summary + notes + ["</svg>"]) + "\n"

    def heading(self):
        model, summary = self.model, self.summary
        width = WIDTH - 2 * MARGIN
        parts = [text(MARGIN, 44, "Cooperation under selection: the cooperators of each generation", size=TITLE,
                      weight="bold")]
        name = shortened(self.name, width / 2, SUBTITLE)
        subtitle = (f"{name}: {plural(summary.generations, 'generation')} of {summary.population} organisms;"
                    f" each generation the {model.renewed} lowest ranked get fresh random genome values")
        y = 44 + LINE[SUBTITLE] + 4
        for piece in wrapped(subtitle, width, SUBTITLE):
            parts.append(text(MARGIN, y, piece, size=SUBTITLE, fill=MUTED))
            y += LINE[SUBTITLE]
        return region("heading", Box(0, 0, WIDTH, y), parts), y + 12

    def series_panel_box(self, column, y):
        return Box(column.x + PLOT_LEFT, y + 36, column.width - PLOT_LEFT - PLOT_RIGHT, SERIES_HEIGHT)

    def decline(self, column, y):
        summary, model, prediction, counts = self.summary, self.model, self.prediction, self.score.counts
        last = len(counts) - 1
        if summary.collapse is not None:
            reference = summary.collapse
        elif summary.predicts_collapse:
            reference = summary.predicted_late or summary.predicted
        else:
            reference = None
        # A run the model cannot see collapse is drawn whole; otherwise the collapse and a little after.
        if reference is None:
            end = max(last, 1)
        else:
            end = max(nice_axis(reference * 1.4 + 1, 5)[0], 10)
            end = int(min(end, max(last, summary.model_last if summary.predicts_collapse else last, 1)))
        run_end, model_end = min(last, end), min(summary.model_last, end)
        top = max(counts[: run_end + 1])
        if model_end > 0:
            top = max(top, max(prediction.figure_at(prediction.upper, g) for g in range(model_end + 1)))
        panel = Panel(self.series_panel_box(column, y), (0, end), top)
        if summary.collapse == 0:
            title = f"Generations 0-{end}: {model.renewed} or fewer from the start"
        elif summary.collapse is not None:
            title = f"Generations 0-{end}: the collapse"
        elif end > last:
            title = f"Generations 0-{end}: the model's collapse ahead"
        else:
            title = f"Generations 0-{end}: no collapse"
        parts = frame(panel, title, "generation", ("cooperators", count_label))
        parts += share_axis(panel, summary.population)
        inset = self.inset_box(panel, end)
        marks_top = inset.y + inset.height + 6 if inset else panel.y
        drawn = self.model_series(panel, 0, model_end) + self.collapse_marks(panel, marks_top)
        drawn.append(series(self.points(panel, 0, run_end), panel, "observed", BLUE, 2.2))
        parts += clipped("early", panel, drawn)
        entries = [(run_symbol(), "this run")]
        if model_end > 0:
            entries += [(model_mean_symbol(), "model: mean"),
                        (band_symbol(), "model: 5%-95% of the count each generation")]
        entries += self.collapse_legend()
        if inset:
            parts += self.inset(inset, summary.collapse, end)
        legend_parts, height = legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        parts += legend_parts
        bottom = panel.bottom + 76 + height
        return region("decline", Box(column.x, y, column.width, bottom - y), parts), bottom

    def points(self, panel, first, last):
        counts = self.score.counts
        return decimate(((g, counts[g]) for g in range(first, last + 1)), last - first + 1, panel)

    def model_series(self, panel, first, last):
        """The model's band and mean over generations first..last, to go under the run; nothing
        where the model describes no more than the run's first count."""
        if last < max(first, 1):
            return []
        prediction = self.prediction
        figures = [without_repeats([(g, prediction.figure_at(values, g)) for g in range(first, last + 1)])
                   for values in (prediction.mean, prediction.lower, prediction.upper)]
        mean, lower, upper = figures
        parts = []
        if len(upper) > 1:
            parts.append(f'<path class="model-band" d="{path_data(upper + lower[::-1], panel)} Z"'
                         f' fill="{BAND_FILL}" stroke="none"/>')
            for edge in (lower, upper):
                parts.append(series(edge, panel, "model-band-edge", ORANGE, 1.2, DOTTED))
        parts.append(series(mean, panel, "model-mean", ORANGE, 2.5, DASHED))
        return parts

    def collapse_marks(self, panel, top):
        """The run's collapse as a solid line, the model's as a dashed one in its 90% range."""
        summary, parts = self.summary, []
        if summary.predicts_collapse and summary.predicted_late is not None:
            early, late = panel.px(summary.predicted_early), panel.px(summary.predicted_late)
            parts.append(rect(early, top, max(late - early, 1), panel.bottom - top, ORANGE,
                              ' class="model-collapse-range" fill-opacity="0.18"'))
            x = panel.px(summary.predicted)
            parts.append(line(x, top, x, panel.bottom, ORANGE, 2, DASHED + ' class="model-collapse"'))
        if summary.collapse is not None and summary.collapse > 0:
            x = panel.px(summary.collapse)
            parts.append(line(x, top, x, panel.bottom, BLUE, 1.5, ' class="observed-collapse"'))
        return parts

    def collapse_legend(self):
        summary, entries = self.summary, []
        if summary.collapse is not None and summary.collapse > 0:
            entries.append((line(15, -8, 15, 8, BLUE, 1.5), f"this run's collapse: generation {summary.collapse}"))
        if summary.predicts_collapse and summary.predicted_late is not None:
            symbol = rect(6, -8, 18, 16, ORANGE, ' fill-opacity="0.18"') + line(15, -8, 15, 8, ORANGE, 2, DASHED)
            label = f"model's collapse: generation {summary.predicted}"
            if summary.predicted_early != summary.predicted_late:
                within = summary.prediction.collapse_within(summary.predicted_early, summary.predicted_late)
                label += f", {percent(within)} within {summary.predicted_early}-{summary.predicted_late}"
            entries.append((symbol, label))
        return entries

    def inset_box(self, panel, end):
        """Where the generations after the collapse are shown magnified: in the empty top right of
        the panel, when the panel's scale squeezes them to its bottom."""
        collapse = self.summary.collapse
        if collapse is None or panel.ymax < 5 * (self.model.renewed + 1) or end - collapse < 8:
            return None
        # Above the fall, which reaches a little over half the panel's height by then.
        left = max(panel.px(collapse * 0.55), panel.x + panel.width * 0.3)
        return Box(left, panel.y + 34, panel.right - 14 - left, panel.height * 0.4)

    def inset(self, box, collapse, end):
        """The generations from just before the collapse to the panel's end, on a count scale that
        shows the model's band after it."""
        counts, summary = self.score.counts, self.summary
        first = collapse
        run_end, model_end = min(len(counts) - 1, end), min(summary.model_last, end)
        top = max(max(counts[first:run_end + 1]), self.model.band[1] + 1)
        panel = Panel(box, (first, end), top * 1.1, yticks=2)
        parts = [rect(box.x, box.y, box.width, box.height, "white", f' stroke="{GREY}"'),
                 text(box.x, box.y - 8, f"from generation {first}, magnified", size=SMALL, fill=MUTED)]
        for value in ticks_between(0, panel.ymax, panel.ystep):
            y = panel.py(value)
            parts.append(line(box.x, y, box.x + box.width, y, GRID))
            parts.append(text(box.x - 6, y + 5, tick_label(value, panel.ystep), size=SMALL, anchor="end"))
        drawn = self.model_series(panel, first, model_end) + self.collapse_marks(panel, panel.y)
        drawn.append(series([(g, counts[g]) for g in range(first, run_end + 1)], panel, "observed", BLUE, 2))
        return parts + clipped("inset", panel, drawn)

    def long_run(self, column, y):
        box = self.series_panel_box(column, y)
        run, summary, model = self.summary.long_run, self.summary, self.model
        if run is None:
            message = (f"the cooperators have not fallen to {model.renewed} or fewer" if summary.collapse is None
                       else "no generations after the collapse")
            message += " yet" if summary.partial else " in this run"
            parts = [text(box.x, box.y - 12, "The long run: " + ("not reached yet" if summary.partial else
                                                                 "not reached in this run")
                          if summary.collapse is None else "The long run: none after the collapse",
                          size=HEADING, weight="bold"),
                     rect(box.x, box.y, box.width, box.height, "white", f' stroke="{GREY}"')]
            pieces = wrapped(message, box.width - 40, LABEL)
            for i, piece in enumerate(pieces):
                middle = box.y + box.height / 2 + (i - (len(pieces) - 1) / 2) * LINE[LABEL]
                parts.append(text(box.x + box.width / 2, middle, piece, anchor="middle", fill=GREY))
            bottom = box.y + box.height + 20
            return region("long-run", Box(column.x, y, column.width, bottom - y), parts), bottom
        counts = self.score.counts
        band_low, band_high = model.band
        top = max(run.highest, band_high + 1 if run.follows_model else 0) * 1.05
        panel = Panel(box, (run.first, max(run.last, run.first + 1)), top + 0.5, yticks=4)
        parts = frame(panel, f"The long run: generations {run.first}-{run.last}", "generation",
                      ("cooperators", count_label))
        parts += share_axis(panel, summary.population)
        drawn, entries = [], []
        if run.follows_model:
            low, high = panel.py(band_high + 0.5), panel.py(band_low - 0.5)
            drawn.append(rect(panel.x, low, panel.width, high - low, BAND_FILL, ' class="model-band"'))
            for edge in (low, high):
                drawn.append(line(panel.x, edge, panel.right, edge, ORANGE, 1.2, DOTTED + ' class="model-band-edge"'))
            entries += [(model_mean_symbol(), f"model: mean {decimal(model.mean)}"),
                        (band_symbol(), f"model: {band_low}-{band_high} cooperators, {percent(model.band_share)}"
                                        f" of generations (this run {percent(1 - run.outside_band)})")]
        if run.generations >= DENSITY_FROM:
            drawn += self.density(panel, run)
            entries.insert(0, (density_symbol(), "this run: generations at each count (darker: more)"))
        else:
            drawn.append(series(self.points(panel, run.first, run.last), panel, "observed", BLUE, 2))
            entries.insert(0, (run_symbol(), "this run"))
        # The run's mean on a white casing, to stand out of the density; the model's, a dashed
        # line, over it, so that each shows where the two meet.
        if run.generations >= 2 * ROLLING_WINDOW:
            smoothed = decimate(centred_mean(counts, run.first, run.last, ROLLING_WINDOW), run.generations, panel)
            drawn.append(series(smoothed, panel, "observed-mean-casing", "white", 5))
            drawn.append(series(smoothed, panel, "observed-mean", BLUE, 2.2))
            entries.insert(1, (run_symbol(), f"this run: mean over {ROLLING_WINDOW} generations"))
        if run.follows_model:
            mean = panel.py(model.mean)
            drawn.append(line(panel.x, mean, panel.right, mean, ORANGE, 2.5, DASHED + ' class="model-mean"'))
        parts += clipped("whole", panel, drawn)
        legend_parts, height = legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        parts += legend_parts
        bottom = panel.bottom + 76 + height
        return region("long-run", Box(column.x, y, column.width, bottom - y), parts), bottom

    def density(self, panel, run):
        """How many generations of each pixel column had each count: a cell per count, its darkness
        in proportion to its share of the column's generations, so that the ink outside the band is
        as rare as the generations there are."""
        counts = self.score.counts
        columns = max(int(panel.width // DENSITY_CELL), 1)
        per_column = math.ceil(run.generations / columns)
        cells = []
        for start in range(run.first, run.last + 1, per_column):
            end = min(start + per_column, run.last + 1)
            # Whole pixels, so that the crisp cells meet without seams.
            left, right = round(panel.px(start)), round(panel.px(end) if end <= run.last else panel.right)
            cells += [(left, right, count, n / (end - start))
                      for count, n in enumerate(tally(counts[start:end], 1)) if n]
        darkest = max(share for _, _, _, share in cells)
        levels = {}
        for left, right, count, share in cells:
            level = max(1, round(share / darkest * DENSITY_LEVELS))
            top, bottom = round(panel.py(count + 0.5)), round(panel.py(count - 0.5))
            levels.setdefault(level, []).append(f"M{left},{top}h{right - left}v{bottom - top}h{left - right}z")
        return [f'<path class="observed-density" d="{"".join(shapes)}" fill="{BLUE}" shape-rendering="crispEdges"'
                f' fill-opacity="{level / DENSITY_LEVELS:.3f}"/>' for level, shapes in sorted(levels.items())]

    def histogram(self, column, y):
        run, model = self.summary.long_run, self.model
        box = Box(column.x + PLOT_LEFT, y + 36, column.width - PLOT_LEFT - 30, HISTOGRAM_HEIGHT)
        size = max(model.renewed + 1, len(run.histogram) if run else 0)
        observed = [n / run.generations for n in run.histogram] if run else []
        expected = model.fresh if run is None or run.follows_model else []
        entries = [(rect(8, -7, 14, 14, BLUE, ' fill-opacity="0.85"'), "this run")]
        if expected:
            entries.append((line(2, 0, 28, 0, ORANGE, 3.5), f"model: {model.fresh_name}"))
        width, height = legend_size(entries)
        # Room above the tallest bar for the legend, where the scale allows it.
        tallest = max(observed + expected)
        panel = Panel(box, (-0.5, size - 0.5), tallest, yticks=4, whole=False)
        if self.free_corner(panel, self.histogram_shapes(panel, observed, expected), width, height) is None:
            panel = Panel(box, (-0.5, size - 0.5), tallest * 1.3, yticks=4, whole=False)
        parts = frame(panel, "Cooperators per generation after the collapse", "cooperators in a generation",
                      ("share of generations", lambda value, step: tick_label(value * 100, step * 100) + "%"),
                      xticks=10)
        if run is None:
            parts.append(text(panel.x + panel.width / 2, panel.y + panel.height / 2,
                              "no generations after the collapse" + (" yet" if self.summary.partial else ""),
                              anchor="middle", fill=GREY))
            bottom = panel.bottom + 60
            return region("histogram", Box(column.x, y, column.width, bottom - y), parts), bottom
        bar = self.bar_width(panel)
        parts.append('<g id="bars">')
        for count, share in enumerate(observed):
            top = panel.py(share)
            parts.append(rect(panel.px(count) - bar / 2, top, bar, panel.bottom - top, BLUE,
                              ' class="observed-bar" fill-opacity="0.85"'))
        for count, p in enumerate(expected):
            x, top = panel.px(count), panel.py(p)
            parts.append(line(x - bar / 2 - 3, top, x + bar / 2 + 3, top, "white", 6))
            parts.append(line(x - bar / 2 - 3, top, x + bar / 2 + 3, top, ORANGE, 3.5, ' class="model-mark"'))
        parts.append("</g>")
        place = self.free_corner(panel, self.histogram_shapes(panel, observed, expected), width, height)
        bottom = panel.bottom + 60
        if place is None:
            place = (column.x + 20, bottom + 16)
            bottom += height + 10
        legend_parts, _ = legend(place[0], place[1], width + 1, entries)
        parts += legend_parts
        return region("histogram", Box(column.x, y, column.width, bottom - y), parts), bottom

    @staticmethod
    def bar_width(panel):
        return panel.width / (panel.xmax - panel.xmin) * 0.7

    def histogram_shapes(self, panel, observed, expected):
        """What the bars and the model's marks cover: (left, top, right), each reaching down to the axis."""
        half = self.bar_width(panel) / 2
        return ([(panel.px(count) - half - 4, panel.py(share) - 4, panel.px(count) + half + 4)
                 for count, share in enumerate(observed)]
                + [(panel.px(count) - half - 8, panel.py(p) - 6, panel.px(count) + half + 8)
                   for count, p in enumerate(expected)])

    @staticmethod
    def free_corner(panel, occupied, width, height):
        """A top corner of the panel where the legend covers no bar or mark, if there is one:
        the legend's first row at the returned height."""
        for left in (panel.right - width - 12, panel.x + 12):
            top = panel.y + 10
            right = left + width
            if all(x2 < left or x1 > right or y > top + height for x1, y, x2 in occupied):
                return left, top + LINE[SMALL] - 6
        return None

    def summary_block(self, column, y):
        parts = [text(column.x, y + 26, "Summary", size=HEADING, weight="bold")]
        y_text = y + 26 + LINE[HEADING] + 4
        width = column.width
        for entry in self.summary.entries(self.name):
            indent = 22 * entry.level
            content = entry.text
            if entry.level == 0 and content.startswith(self.name + ":"):
                content = shortened(self.name, width / 2, LABEL) + content[len(self.name):]
            for i, piece in enumerate(wrapped(content, width - indent, LABEL, rest_width=width - indent - 22)):
                parts.append(text(column.x + indent + (22 if i else 0), y_text, piece.replace(KEEP, " ")))
                y_text += LINE[LABEL]
        bottom = y_text
        return region("summary", Box(column.x, y, column.width, bottom - y), ['<g id="summary">'] + parts + ["</g>"]), bottom

    def notes(self, y):
        model, summary = self.model, self.summary
        notes = [f"Model: each generation the {model.renewed} lowest-ranked organisms get fresh random values,"
                 f" cooperators first as long as a defector earns more, and each fresh value is a cooperator with"
                 f" probability {model.p_text}. The count c of cooperators then follows {model.chain},"
                 f" propagated exactly from the observed {summary.first_count} in generation 0.",
                 f"Band: the model's 5% to 95% points of the count in each generation; after the collapse"
                 f" ({model.renewed} or fewer) every count is {model.fresh_name} alone."]
        parts, top = [], y
        for note in notes:
            for piece in wrapped(note, WIDTH - 2 * MARGIN, SMALL):
                y += LINE[SMALL]
                parts.append(text(MARGIN, y - 5, piece, size=SMALL, fill=MUTED))
            y += 6
        return region("notes", Box(0, top, WIDTH, y - top), parts), y + 14


DENSITY_LEVELS = 100


def density_symbol():
    return "".join(rect(i * 6, -7, 6, 14, BLUE, f' fill-opacity="{(i + 1) / 5:.2f}"') for i in range(5))


def chart_title(name):
    return f"Cooperation under selection: {name}"


def render_svg(score, model, prediction, summary, name):
    """The whole chart as one self-contained SVG document; name is already safe to show."""
    return Chart(score, model, prediction, summary, name).svg()


# ---------------------------------------------------------------------------- the run's model

MANIFEST = "run.json"
MANIFEST_KIND = "cooperation run"  # what its "manifest" field says
LARGEST_MANIFEST = 1 << 20  # bytes: far more than any manifest or model file holds
WHOLE_CONSTANTS = ("renewed", "generations", "width", "height")

# A run's model as the chart takes it, its seed where known, and where it came from: the
# run's manifest, the program that launched the chart, or the published model.
RunModel = namedtuple("RunModel", "renewed threshold generations seed origin")

# What the summary says of each origin: in a sentence of its own, and beside one value.
ORIGINS = {
    "given": ("as given", "as given"),
    "manifest": ("as the run's run.json gives it", "from run.json"),
    "program": ("as the program that made this run was built", "the program's"),
    "published": ("the published one, assumed: neither a run.json beside the score file nor the program says"
                  " which model made it (for a changed program's run, give --renewed and --threshold)",
                  "published, assumed"),
}


def origin_text(renewed, threshold, origins):
    """The summary's words on the model: its two values, and where each came from."""
    if origins[0] == origins[1]:
        return f"renewed {renewed}, threshold {threshold}, {ORIGINS[origins[0]][0]}"
    return (f"renewed {renewed} ({ORIGINS[origins[0]][1]}), threshold {threshold}"
            f" ({ORIGINS[origins[1]][1]})")


def model_values(model, owner="its model's"):
    """A model's whole numbers by name and its threshold as text, from a manifest's "model" or the
    model file; raises ValueError saying what is wrong, of the owner's values."""
    if not isinstance(model, dict):
        raise ValueError('no "model" in it')
    whole = {name: model.get(name) for name in WHOLE_CONSTANTS}
    for name, value in whole.items():
        if not isinstance(value, int) or isinstance(value, bool) or value < 1:
            raise ValueError(f'{owner} "{name}" is {json_text(value)}, not a whole number from 1')
    if whole["renewed"] > whole["width"] * whole["height"]:
        raise ValueError(f'{owner} "renewed" is {whole["renewed"]}, more than the population of'
                         f' {whole["width"]} x {whole["height"]}')
    threshold = model.get("threshold")
    if isinstance(threshold, (int, float)) and not isinstance(threshold, bool):
        threshold = repr(threshold)
    try:
        threshold_value(threshold if isinstance(threshold, str) else "")
    except argparse.ArgumentTypeError:
        raise ValueError(f'{owner} "threshold" is {json_text(threshold)}, not a decimal in [0, 1) as the'
                         " program's float holds it") from None
    return whole, threshold


_published = []


def published_model():
    """The published model, as model.json beside this script gives it: its whole numbers by name,
    and "threshold" and "defector_bonus" as text. Raises ScoreFileError, in one line, where the
    file cannot give it."""
    if not _published:
        path = os.path.join(ROOT, MODEL_FILE)
        where = shown(path)
        try:
            with open(path, "rb") as source:
                content = source.read(LARGEST_MANIFEST + 1)
        except OSError as error:
            raise ScoreFileError(f"{where} cannot be read: {error.strerror or error}; it holds the published model,"
                                 " which the chart draws where nothing else says which model made the run") from None
        try:
            try:
                data = json.loads(content.decode("utf-8")) if len(content) <= LARGEST_MANIFEST else None
            except (UnicodeDecodeError, ValueError, RecursionError):
                raise ValueError("not JSON") from None
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            whole, threshold = model_values(data, owner="its")
            bonus = data.get("defector_bonus")
            if bonus_value(bonus) is None:
                raise ValueError(f'its "defector_bonus" is {json_text(bonus)}, not a decimal in quotes that a float'
                                 " holds")
        except ValueError as problem:
            raise ScoreFileError(f"{where}: {problem}, so the published model is unknown: mend the file") from None
        _published.append({**whole, "threshold": threshold, "defector_bonus": bonus})
    return _published[0]


# From the midpoint between the largest float and 2^128 up, a decimal rounds to infinity.
FLOAT_LIMIT = 2 ** 128 - 2 ** 103


def bonus_value(text):
    """A defector bonus's exact value, or None where it is no decimal that a finite float holds."""
    value = exact_decimal(text) if isinstance(text, str) else None
    return value if value is not None and abs(value) < FLOAT_LIMIT else None


def published_run():
    model = published_model()
    return RunModel(model["renewed"], model["threshold"], model["generations"], None, "published")


# What the program sets in its environment for the chart it launches: the model it was built
# with, and its seed when it was given one.
PROGRAM_VARIABLES = {"renewed": "COOPERATION_RENEWED", "threshold": "COOPERATION_THRESHOLD",
                     "generations": "COOPERATION_GENERATIONS", "width": "COOPERATION_WIDTH",
                     "height": "COOPERATION_HEIGHT"}
SEED_VARIABLE = "COOPERATION_SEED"
LARGEST_SEED = 2 ** 32 - 1


def program_model(environ, score, where):
    """The model that the program which launched the chart tells in its environment, or None
    where no program told one. Raises ScoreFileError, in one line, for values that cannot be
    its model, or that belong to another population than the score file's."""
    given = {name: environ.get(variable) for name, variable in PROGRAM_VARIABLES.items()}
    if all(value is None for value in given.values()):
        return None
    whole = {}
    for name in WHOLE_CONSTANTS:
        value = given[name]
        if value is None or not re.fullmatch(r"[1-9][0-9]*", value):
            raise ScoreFileError(f"the environment's {PROGRAM_VARIABLES[name]} is {describe_variable(value)}, not a"
                                 " whole number from 1: it cannot be the model of the program that made this run;"
                                 " unset the COOPERATION_ variables to draw it")
        whole[name] = int(value)
    try:
        threshold_value(given["threshold"] if given["threshold"] is not None else "")
    except argparse.ArgumentTypeError:
        raise ScoreFileError(f"the environment's {PROGRAM_VARIABLES['threshold']} is"
                             f" {describe_variable(given['threshold'])}, not a decimal in [0, 1): it cannot be the"
                             " model of the program that made this run; unset the COOPERATION_ variables to draw"
                             " it") from None
    seed = environ.get(SEED_VARIABLE)
    if seed is not None:
        if not re.fullmatch(r"[0-9]+", seed) or int(seed) > LARGEST_SEED:
            raise ScoreFileError(f"the environment's {SEED_VARIABLE} is {describe_variable(seed)}, not a seed from 0"
                                 f" to {LARGEST_SEED}; unset it to draw this run")
        seed = int(seed)
    population = whole["width"] * whole["height"]
    if population != score.population:
        raise ScoreFileError(f"the environment gives the model of a population of {whole['width']} x {whole['height']}"
                             f" = {population} (COOPERATION_WIDTH x COOPERATION_HEIGHT), and {where} holds"
                             f" {score.population}: it belongs to another program; unset the COOPERATION_ variables"
                             " to draw this run")
    return RunModel(whole["renewed"], given["threshold"], whole["generations"], seed, "program")


def describe_variable(value):
    return "unset" if value is None else f"'{shown(value[:40])}'" + ("..." if len(value) > 40 else "")


def manifest_path(source):
    """Where the manifest of a score file lies: beside it, for a file in a folder."""
    if source in STANDARD_INPUT or in_system_folder(source):
        return None
    return os.path.join(os.path.dirname(source), MANIFEST)


def read_manifest(source, score):
    """The model that the manifest beside the score file gives, or None where there is none.
    Raises ScoreFileError, in one line, for a manifest that cannot say which model its run had:
    the chart would draw another one."""
    path = manifest_path(source)
    if path is None:
        return None
    where = shown(path)
    try:
        content = read_regular_file(path, LARGEST_MANIFEST + 1, follow=True)
    except FileNotFoundError:
        return None
    except NotRegularFile:
        raise ScoreFileError(f"{where} is no regular file, so it is no manifest: move it away to draw this run") from None
    except OSError as error:
        raise ScoreFileError(f"{where} cannot be read: {error.strerror or error}") from None
    try:
        data, whole, threshold = manifest_model(content)
    except (ValueError, RecursionError) as problem:
        raise ScoreFileError(f"{where}: {problem}, so the chart cannot tell which model its run had: mend the"
                             " manifest or move it away") from None
    population = whole["width"] * whole["height"]
    if population != score.population:
        raise ScoreFileError(f"{where} is the manifest of a population of {whole['width']} x {whole['height']} ="
                             f" {population}, and the score file beside it holds {score.population}: it belongs to"
                             " another run; move it away to draw this one")
    checksum = data.get("score_sha256")
    if isinstance(checksum, str) and checksum != file_sha256(source):
        raise ScoreFileError(f"{where} is the manifest of another run: the score file beside it is not the one it"
                             " gives the SHA-256 of; move it away to draw this one")
    seed = data.get("seed")
    return RunModel(whole["renewed"], threshold, whole["generations"],
                    seed if isinstance(seed, int) and not isinstance(seed, bool) and 0 <= seed <= LARGEST_SEED
                    else None, "manifest")


def manifest_model(content):
    """A manifest's bytes read: (the manifest, its model's whole numbers by name, its threshold as
    text); raises ValueError saying what is wrong."""
    if len(content) > LARGEST_MANIFEST:
        raise ValueError(f"longer than {LARGEST_MANIFEST} bytes, which no manifest is")
    try:
        data = json.loads(content.decode("utf-8"))
    except UnicodeDecodeError:
        raise ValueError("not text") from None
    except ValueError as error:
        raise ValueError(f"not JSON ({error})") from None
    if not isinstance(data, dict) or data.get("manifest") != MANIFEST_KIND:
        raise ValueError(f'not the manifest of a run (it has no "manifest": "{MANIFEST_KIND}")')
    whole, threshold = model_values(data.get("model"))
    return data, whole, threshold


class NotRegularFile(OSError):
    """A name that holds a folder, a pipe, a device or a link where a file is read."""


def open_regular(path, follow=False):
    """The regular file at path, open for reading in binary, never waiting on a pipe or a device;
    a symbolic link is followed only where asked. Raises NotRegularFile for anything else."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise NotRegularFile(errno.ELOOP, "a symbolic link, which is not followed", path) from None
        raise
    source = open(descriptor, "rb")
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        source.close()
        raise NotRegularFile(errno.EINVAL, "no regular file", path)
    return source


def read_regular_file(path, limit, follow=False):
    """The first limit bytes of the regular file at path, as open_regular opens it."""
    with open_regular(path, follow) as source:
        return source.read(limit)


def stream_sha256(source):
    digest = hashlib.sha256()
    for block in iter(lambda: source.read(1 << 16), b""):
        digest.update(block)
    return digest.hexdigest()


def json_text(value, limit=40):
    """A value of a manifest as a message quotes it: as JSON, cut short after limit characters."""
    text = json.dumps(value)
    return text[:limit] + ("..." if len(text) > limit else "")


def file_sha256(path):
    try:
        with open(path, "rb") as source:
            return stream_sha256(source)
    except OSError as error:
        raise ScoreFileError(f"{shown(path)} cannot be read: {error.strerror or error}") from None


# ---------------------------------------------------------------------------- writing

# Inputs that are standard input, and the folders of the system's own files, where a chart is
# never written: a chart of such an input goes to the working folder.
STANDARD_INPUT = ("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")
SYSTEM_FOLDERS = ("/dev", "/proc", "/sys")


def in_system_folder(path):
    absolute = os.path.abspath(path)
    return any(absolute == folder or absolute.startswith(folder + os.sep) for folder in SYSTEM_FOLDERS)


def input_name(source):
    """The input as the summary and the chart name it: a file by its own name."""
    if source in STANDARD_INPUT:
        return "standard input"
    return source if in_system_folder(source) else os.path.basename(source)


def chart_names(source):
    """The names the chart of this input may take, in turn: beside a file, named after it
    (p300.csv gives p300.svg, and p300.csv.svg where p300.svg is another file), and in the
    working folder for standard input and for inputs in the system's folders."""
    if source in STANDARD_INPUT:
        return ["stdin.svg"]
    if in_system_folder(source):
        return [os.path.basename(source) + ".svg"]
    root, extension = os.path.splitext(source)
    return [root + ".svg", source + ".svg"] if extension.lower() == ".csv" else [source + ".svg"]


def holds_chart_of(path, name):
    """Whether the file at path is missing or is a chart this script drew of the input named."""
    try:
        with open(path, "rb") as existing:
            head = existing.read(4096)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return f"<title>{escape(chart_title(name))}</title>".encode() in head


def chart_path(source, name, output=None):
    """The chart's file: the one named, or the first of the input's own names that holds no file
    but its chart; raises ScoreFileError where there is none to take."""
    if output is not None:
        chart = output
    else:
        names = chart_names(source)
        chart = next((candidate for candidate in names if holds_chart_of(candidate, name)), None)
        if chart is None:
            taken = " and ".join(shown(candidate) for candidate in names)
            raise ScoreFileError(f"cannot write the chart: {taken} {'hold' if len(names) > 1 else 'holds'} another"
                                 f" file, not a chart of {name}; name the chart with -o")
    if in_system_folder(chart):
        raise ScoreFileError(f"will not write the chart {shown(chart)} among the system's files: name one"
                             " elsewhere with -o")
    return chart


def write_whole(path, document):
    """Writes a file whole or not at all: it is written aside and renamed, so that a reader never
    meets half of it, and the file aside never outlives a failure. The name aside is short, so
    that any name the system takes works, and new: a link planted under it is never followed."""
    folder = os.path.dirname(path) or "."
    while True:
        partial = os.path.join(folder, f".{os.urandom(6).hex()}.partial")
        try:
            descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with open(descriptor, "w", encoding="utf-8") as out:
            out.write(document)
        os.replace(partial, path)
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


def open_in_viewer(path, platform=sys.platform, environ=os.environ, launch=subprocess.Popen):
    """Shows the chart when a desktop is there to show it; never waits for the viewer."""
    if platform == "darwin":
        command = ["open", path]
    elif platform.startswith("linux") and (environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY")):
        command = ["xdg-open", path]
    else:
        return False
    try:
        launch(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               start_new_session=True)
    except OSError:
        return False
    return True


# ---------------------------------------------------------------------------- running


class Console:
    """The streams the summary and the messages go to; None where a stream is closed."""

    def __init__(self, stdout, stderr):
        self.stdout, self.stderr = stdout, stderr

    def report(self, message):
        """One line on standard error, where there is one to write to; returns exit status 1."""
        try:
            if self.stderr is not None:
                self.stderr.write(f"Visualize.py: {message}\n")
                self.stderr.flush()
        except (OSError, ValueError):
            pass
        return 1

    def print_summary(self, lines):
        """Prints the summary; returns exit status 1, saying so once, when it cannot."""
        if self.stdout is None:
            return self.report("standard output is closed, so the summary was not printed")
        try:
            self.stdout.write("\n" + "\n".join(lines) + "\n")
            self.stdout.flush()
        except BrokenPipeError:
            # Whoever read the summary stopped early, as `| head` does: nothing to tell them.
            discard_output(self.stdout)
            return 1
        except (OSError, ValueError) as error:
            discard_output(self.stdout)
            return self.report(f"the summary could not be printed: {getattr(error, 'strerror', None) or error}")
        return 0


def discard_output(stream):
    """After a failed write, lets the interpreter's last flush of the stream succeed instead of
    ending in a message of its own."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def positive_whole(text, what):
    """An option's whole number of what, at least 1; an argparse error otherwise."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of {what}, at least 1, found {text!r}")
    return value


def renewed_count(text):
    return positive_whole(text, "organisms")


# A decimal as the program, the build and the model files write one, of bounded size: a float
# needs far fewer digits, and an exponent of four digits or more would take the exact arithmetic
# beyond any sensible time and memory.
DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]{1,3})?")
LONGEST_DECIMAL = 100


def exact_decimal(text):
    """The exact value of a decimal text, or None where it is none of bounded size."""
    if not isinstance(text, str) or len(text) > LONGEST_DECIMAL or not DECIMAL.fullmatch(text):
        return None
    return Fraction(text)


def threshold_value(text):
    value = exact_decimal(text)
    if value is None or value < 0 or nearest_float(value.numerator, value.denominator) >= 1:
        raise argparse.ArgumentTypeError(f"expected a number in [0, 1) as the program's float holds it,"
                                         f" found {text!r}")
    return text


class ArgumentParser(argparse.ArgumentParser):
    """Writes its usage and errors to the given console rather than to sys's streams."""

    def __init__(self, console, **options):
        super().__init__(**options)
        self.console = console

    def _print_message(self, message, file=None):
        stream = self.console.stderr if file is sys.stderr else self.console.stdout
        if message and stream is not None:
            try:
                stream.write(message)
            except (OSError, ValueError):
                pass


def parse_arguments(argv, console):
    parser = ArgumentParser(
        console,
        prog="Visualize.py",
        description="Draws a score file of the cooperation simulation as a chart beside the model's"
                    " prediction, and prints a summary. The chart is an SVG file named after the score"
                    " file, beside it: Score.csv gives Score.svg.")
    parser.add_argument("score_file", nargs="?", default="Score.csv", metavar="SCORE_FILE",
                        help="the run to draw (default: Score.csv in the working directory; - reads"
                             " standard input)")
    parser.add_argument("-o", "--output", metavar="CHART",
                        help="the chart's file (default: beside SCORE_FILE and named after it; for standard"
                             " input, stdin.svg in the working directory)")
    try:
        published = published_model()
        renewed, threshold = f"model.json's {published['renewed']}", f"model.json's {published['threshold']}"
    except ScoreFileError:
        renewed = threshold = "model.json's"
    parser.add_argument("--renewed", type=renewed_count, metavar="N",
                        help=f"organisms the model renews each generation (default: the manifest's, {MANIFEST}"
                             f" beside SCORE_FILE; else that of the program that launched this; else {renewed})")
    parser.add_argument("--threshold", type=threshold_value, metavar="T",
                        help="genome value above which the model's fresh values are cooperators (default: the"
                             f" manifest's; else the program's; else {threshold})")
    parser.add_argument("--no-open", action="store_true",
                        help="do not open the chart; without this it opens in the desktop's viewer,"
                             " where there is a desktop")
    return parser.parse_args(argv)


def main(argv, stdout=None, stderr=None, stdin=None, environ=None):
    """Draws the chart the arguments ask for; returns the exit status. The streams and the
    environment default to the process's own."""
    environ = environ if environ is not None else os.environ
    console = Console(stdout if stdout is not None else sys.stdout, stderr if stderr is not None else sys.stderr)
    try:
        arguments = parse_arguments(argv, console)
    except SystemExit as stop:
        return stop.code
    source = arguments.score_file
    name = shown(input_name(source))
    where = "standard input" if source in STANDARD_INPUT else shown(source)
    try:
        score = read_score_file(source, where, stdin)
    except ScoreFileError as error:
        return console.report(error)
    if score.cut_off is not None:
        console.report(f"{where}, line {score.cut_off}: cut off before its end, so it is left out;"
                       f" drawing the {plural(len(score.counts), 'whole record')} before it")
    try:
        run = read_manifest(source, score) or program_model(environ, score, where) or published_run()
    except ScoreFileError as error:
        return console.report(error)
    # The options override whatever else says.
    renewed = arguments.renewed if arguments.renewed is not None else run.renewed
    threshold = arguments.threshold if arguments.threshold is not None else run.threshold
    origins = ["given" if option is not None else run.origin for option in (arguments.renewed, arguments.threshold)]
    if renewed > score.population:
        return console.report(f"the model cannot renew {renewed} organisms a generation in the population"
                              f" of {score.population} that {where} holds")
    model = Model(renewed, threshold)
    prediction = Prediction(model, score.counts[0], len(score.counts))
    summary = Summary(score, model, prediction, run.generations, origin_text(renewed, threshold, origins), run.seed)
    try:
        chart = chart_path(source, name, arguments.output)
        write_whole(chart, render_svg(score, model, prediction, summary, name))
    except ScoreFileError as error:
        return console.report(error)
    except OSError as error:
        return console.report(f"cannot write the chart {shown(chart)}: {error.strerror or error}")
    status = console.print_summary(summary.lines(name) + [f"Chart written to {shown(os.path.abspath(chart))}"])
    if not arguments.no_open:
        open_in_viewer(os.path.abspath(chart))
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for stream in (sys.stdout, sys.stderr):
        # A name the console's encoding cannot show is escaped rather than fatal.
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
