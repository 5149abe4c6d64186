#!/usr/bin/env python3
"""Draws a score file of the simulation as a chart beside the model's own prediction.

Usage: python3 Visualize.py [SCORE_FILE] [--no-open]    (--help says more)

The chart is an SVG file named after the score file and written beside it: Score.csv gives
Score.svg. Standard library only: the simulation runs whichever python3 the user's shell finds.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import textwrap
from collections import namedtuple

POPULATION = 1024
RENEWED = 19  # organisms given a fresh genome value each generation
FULL_RUN = 10000
LONG_RUN_MEAN = RENEWED / 2  # Binomial(19, 1/2): the count once every cooperator is culled
BAND = (0.05, 0.95)  # the model's 90% band, as quantiles of the count


class ScoreFileError(Exception):
    """Input the chart cannot be drawn from; the message is meant for the user."""


# ---------------------------------------------------------------------------- text for people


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
    """A field or line of the input as a message quotes it: escaped, and cut short."""
    text = shown(raw.rstrip(b"\n").decode("ascii", "backslashreplace"))
    return repr(text) if len(text) <= limit else repr(text[:limit]) + "..."


def escape(content):
    """Text as XML character data (xml.sax.saxutils would cost more to import than all else)."""
    return content.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def percent(share, digits=6):
    """A share as the console of the simulation speaks of it: 0.5 is 50%."""
    return f"{share * 100:.{digits}g}%"


def plural(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


# ---------------------------------------------------------------------------- reading

# The share exactly as the program writes it for each count: the float c/1024 in the
# stream's default format, which is C's %g.
SHARES = [f"{count / POPULATION:.6g}".encode() for count in range(POPULATION + 1)]
# What follows the generation in a whole record, for each count: a dictionary look-up
# accepts a record, and only a line that fails it is taken apart to say what is wrong.
RECORD_TAILS = {b"%s;%d;%d\n" % (share, count, POPULATION - count): count for count, share in enumerate(SHARES)}
RECORD = re.compile(rb"(0|[1-9][0-9]*);([^;\n]*);(0|[1-9][0-9]*);(0|[1-9][0-9]*)\n?")
# Far longer than any record, even one of generation 10^30; a longer line ends the reading.
LONGEST_LINE = 64


def parse_record(line, generation):
    """The count of cooperators in one record, expected to be of this generation; raises
    ValueError saying what is wrong."""
    opening = b"%d;" % generation
    if line.startswith(opening):
        count = RECORD_TAILS.get(line[len(opening):] if line.endswith(b"\n") else line[len(opening):] + b"\n")
        if count is not None:
            return count
    match = RECORD.fullmatch(line)
    if match is None:
        if not line.isascii():
            raise ValueError(f"holds bytes that are not text: {quoted(line)}")
        raise ValueError(f"expected generation;share;cooperators;defectors, found {quoted(line)}")
    found, share, cooperators, defectors = match.groups()
    if int(found) != generation:
        raise ValueError(f"expected generation {generation}, found {quoted(found)}")
    cooperators, defectors = int(cooperators), int(defectors)
    if cooperators + defectors != POPULATION:
        raise ValueError(f"{cooperators} cooperators and {defectors} defectors do not make a population of {POPULATION}")
    if share != SHARES[cooperators]:
        raise ValueError(f"share {quoted(share)} is not the share of {cooperators} cooperators"
                         f" as the simulation writes it ({SHARES[cooperators].decode()})")
    return cooperators


def read_records(source, name):
    """Counts of cooperators per generation from a binary stream of records, read line by
    line with a bound on a line's length, so that endless or binary input ends at once.

    Returns the counts and the number of the last line when it was cut off before its end
    (what a full disk or a cut-off copy leaves), which is left out; otherwise None.
    """
    counts = []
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
            counts.append(parse_record(line, len(counts)))
        except ValueError as problem:
            if ended:
                raise ScoreFileError(f"{where}: {problem}") from None
            # The line has no end, so it was the last: the file was cut off within it.
            if not counts:
                raise ScoreFileError(f"{where}: cut off before its end, and there is no whole record before it") from None
            return counts, number
    if not counts:
        raise ScoreFileError(f"{name} is empty: it holds no generation to draw")
    return counts, None


def read_score_file(path):
    name = shown(path)
    try:
        with open(path, "rb") as source:
            return read_records(source, name)
    except FileNotFoundError:
        raise ScoreFileError(f"{name} not found, so there is no run to draw: the simulation writes"
                             " Score.csv in the folder it runs in, and says so when it cannot") from None
    except IsADirectoryError:
        raise ScoreFileError(f"{name} cannot be read: it is a directory") from None
    except OSError as error:
        raise ScoreFileError(f"{name} cannot be read: {error.strerror or error}") from None


# ---------------------------------------------------------------------------- the model


def binomial_pmf(trials):
    return [math.comb(trials, k) / 2 ** trials for k in range(trials + 1)]


def quantile(distribution, lowest, probability):
    """Smallest count whose cumulative probability reaches the given one."""
    total = 0.0
    for offset, p in enumerate(distribution):
        total += p
        if total >= probability - 1e-12:
            return lowest + offset
    return lowest + len(distribution) - 1


# Probabilities below this are dropped from the model's distribution: they move no figure
# the chart or the summary shows, and following them until they underflow is most of the work.
NEGLIGIBLE = 1e-16


class Prediction:
    """The chain c -> max(c - 19, 0) + Binomial(19, 1/2), propagated exactly from c0.

    mean[g], lower[g] and upper[g] describe the count in generation g, for the generations
    asked for and on until the model has settled, so that even a short run is drawn beside
    the model's collapse. collapsed[g] is the probability that the count is 19 or fewer by
    generation g; that is absorbing, since from there the next count is the fresh values
    alone. From generation settled on, every figure is that of Binomial(19, 1/2).
    """

    def __init__(self, first_count, generations):
        self.mean, self.lower, self.upper, self.collapsed = [], [], [], []
        self.settled = None
        lowest, distribution = first_count, [1.0]  # probabilities of lowest, lowest+1, ...
        # The count falls by 9.5 a generation on average, so the cap is never reached.
        for generation in range(1, generations + 100000):
            self.mean.append(sum((lowest + i) * p for i, p in enumerate(distribution)))
            self.lower.append(quantile(distribution, lowest, BAND[0]))
            self.upper.append(quantile(distribution, lowest, BAND[1]))
            self.collapsed.append(sum(p for i, p in enumerate(distribution) if lowest + i <= RENEWED))
            if lowest + len(distribution) - 1 <= RENEWED:
                # Every count is 19 or fewer: from the next generation on the chain sits at
                # Binomial(19, 1/2), and so does every figure of it.
                self._settle(generation, generations)
                break
            lowest, distribution = self._step(lowest, distribution)

    def _settle(self, generation, generations):
        fresh = binomial_pmf(RENEWED)
        self.settled = generation
        remaining = max(generations - generation, 1)
        self.mean += [sum(k * p for k, p in enumerate(fresh))] * remaining
        self.lower += [quantile(fresh, 0, BAND[0])] * remaining
        self.upper += [quantile(fresh, 0, BAND[1])] * remaining
        self.collapsed.append(1.0)

    @staticmethod
    def _step(lowest, distribution):
        # Survivors: every count loses 19, and all at 19 or fewer end at 0.
        if lowest >= RENEWED:
            lowest -= RENEWED
        else:
            culled = RENEWED - lowest + 1
            distribution = [sum(distribution[:culled])] + distribution[culled:]
            lowest = 0
        # Then each of the 19 fresh values adds a cooperator with probability one half.
        for _ in range(RENEWED):
            distribution = [(a + b) * 0.5 for a, b in zip([0.0] + distribution, distribution + [0.0])]
        start, end = 0, len(distribution)
        while start < end - 1 and distribution[start] < NEGLIGIBLE:
            start += 1
        while end > start + 1 and distribution[end - 1] < NEGLIGIBLE:
            end -= 1
        return lowest + start, distribution[start:end]

    def collapse_generation(self, probability):
        """First generation by which the count has reached 19 or fewer with this probability."""
        return next((g for g, p in enumerate(self.collapsed) if p >= probability - 1e-12), None)


# ---------------------------------------------------------------------------- the fit

# Fewer generations after the collapse than this, and a test of fit would say little.
FEWEST_FOR_FIT = 100
POOR_FIT = 0.001  # a p-value below this is a poor fit
SMALLEST_EXPECTED = 5  # the usual floor for the chi-square approximation to hold


def tally(tail):
    """How many generations of the long run had each count, 0 to 19, in one pass."""
    observed = [0] * (RENEWED + 1)
    for count in tail:
        observed[count] += 1
    return observed


def pooled_categories(expected):
    """Categories of the counts for Pearson's chi-square, as (lowest, highest) count ranges.

    Where the expected number of generations with a count is below 5, which is the case at
    both ends of Binomial(19, 1/2), the counts at that end are pooled, from the end inward,
    until the pooled category expects at least 5; every other count is a category of its own.
    """
    low, high = 0, len(expected) - 1
    while low < high and sum(expected[: low + 1]) < SMALLEST_EXPECTED:
        low += 1
    while high > low and sum(expected[high:]) < SMALLEST_EXPECTED:
        high -= 1
    return [(0, low)] + [(k, k) for k in range(low + 1, high)] + [(high, len(expected) - 1)]


def chi_square_fit(tail):
    """Pearson's chi-square of the counts after the collapse against Binomial(19, 1/2):
    (statistic, degrees of freedom, p-value). The model has no parameter fitted to the data,
    so the degrees of freedom are the categories less one."""
    expected = [p * len(tail) for p in binomial_pmf(RENEWED)]
    observed = tally(tail)
    statistic = 0.0
    categories = pooled_categories(expected)
    for low, high in categories:
        o, e = sum(observed[low:high + 1]), sum(expected[low:high + 1])
        statistic += (o - e) ** 2 / e
    freedom = len(categories) - 1
    return statistic, freedom, upper_regularised_gamma(freedom / 2, statistic / 2)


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


def fit_line(tail):
    """The summary's line on how well the counts after the collapse fit the model."""
    name = f"fit to Binomial({RENEWED}, 1/2)"
    if len(tail) < FEWEST_FOR_FIT:
        return (f"{name}: too few generations after the collapse ({len(tail)}) for a test to say much;"
                f" it takes {FEWEST_FOR_FIT}")
    statistic, freedom, p = chi_square_fit(tail)
    figures = f"{name}: chi-square {statistic:.1f} on {freedom} degrees of freedom"
    if p < POOR_FIT:
        return f"{figures}, p < {POOR_FIT}: a poor fit, these counts do not follow the model"
    return f"{figures}, p = {p:.2f}" if p >= 0.01 else f"{figures}, p = {p:.3f}"


# ---------------------------------------------------------------------------- summary


class Summary:
    def __init__(self, counts, prediction):
        self.generations = len(counts)
        self.first_share = counts[0] / POPULATION
        self.last_share = counts[-1] / POPULATION
        self.collapse = next((g for g, c in enumerate(counts) if c <= RENEWED), None)
        self.predicted_collapse = prediction.collapse_generation(0.5)
        self.predicted_early = prediction.collapse_generation(BAND[0])
        self.predicted_late = prediction.collapse_generation(BAND[1])
        # After the collapse generation every count is the 19 fresh values alone.
        self.tail = counts[self.collapse + 1:] if self.collapse is not None else []
        self.histogram = tally(self.tail)
        self.fit = fit_line(self.tail) if self.tail else None
        self.model_mean_share = LONG_RUN_MEAN / POPULATION

    def lines(self, name):
        last = self.generations - 1
        held = f"{plural(self.generations, 'generation')} (0-{last})" if last else "1 generation (0)"
        if self.generations < FULL_RUN:
            held += f", a partial run (a full one holds {FULL_RUN})"
        result = [
            f"{name}: {held}",
            f"Cooperator share {percent(self.first_share)} in generation 0,"
            f" {percent(self.last_share)} in generation {last}",
        ]
        if self.collapse is None:
            result.append(f"{RENEWED} or fewer cooperators: not reached in this run")
        else:
            result.append(f"{RENEWED} or fewer cooperators from generation {self.collapse}")
        spread = ("" if self.predicted_early == self.predicted_late
                  else f" (90% between {self.predicted_early} and {self.predicted_late})")
        result.append(f"  model: generation {self.predicted_collapse}{spread}")
        if self.tail:
            mean = sum(self.tail) / len(self.tail)
            low, high = min(self.tail), max(self.tail)
            result.append(f"After it: mean share {percent(mean / POPULATION, 3)} ({mean:.2f} cooperators)"
                          f" over {plural(len(self.tail), 'generation')}")
            result.append(f"  range {percent(low / POPULATION, 3)} to {percent(high / POPULATION, 3)}"
                          f" ({low} to {high} cooperators)")
        else:
            result.append("After it: no generations yet")
        result.append(f"  model: mean share {percent(self.model_mean_share, 3)} ({LONG_RUN_MEAN:g} cooperators)")
        if self.tail:
            result.append("  " + self.fit)
        return result


# ---------------------------------------------------------------------------- drawing

Box = namedtuple("Box", "x y width height")

# The whole page, in one place: changing where something goes is one edit here.
WIDTH, HEIGHT = 1100, 880
LAYOUT = {
    "title": (40, 38),
    "subtitle": (40, 62),
    "legend": (40, 96),  # two rows: the run, then the model
    "early": Box(90, 170, 380, 300),  # the collapse
    "long": Box(570, 170, 460, 300),  # the long run, from the collapse on
    "histogram": Box(90, 600, 380, 170),
    "summary": (570, 580),
    "notes": (40, 836),
}
LEGEND_ROW = 22
SUMMARY_LINE = 20
SUMMARY_WIDTH = 80  # characters of a summary line in the chart before it wraps
NOTE_LINE = 16

BLUE, LIGHT_BLUE, ORANGE, BAND_FILL = "#1e40af", "#bfdbfe", "#c2410c", "#fdba74"
GREY, GRID, INK, MUTED = "#9ca3af", "#e5e7eb", "#1f2937", "#4b5563"
ROLLING_WINDOW = 201  # generations in the run's moving mean over the long run


def nice_step(span, ticks):
    raw = span / max(ticks, 1)
    magnitude = 10 ** math.floor(math.log10(raw))
    for multiple in (1, 2, 2.5, 5):
        if multiple * magnitude >= raw * (1 - 1e-9):
            return multiple * magnitude
    return 10 * magnitude


def nice_axis(top, ticks):
    """An axis from 0 that reaches top, ending on a tick: (end, tick step)."""
    top = top if top > 0 else 1.0
    step = nice_step(top, ticks)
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
    """A plotting area: x in generations or counts, y in shares of the population.

    With counted set, the y axis is laid out in whole cooperators: its grid lines fall on
    round counts, which the right edge labels, and the left edge gives their shares.
    """

    def __init__(self, box, xrange, ytop, yticks=5, counted=False):
        self.x, self.y, self.width, self.height = box
        self.xmin, self.xmax = xrange
        self.counted = counted
        if counted:
            top, self.count_step = nice_axis(ytop * POPULATION, 4)
            self.ymax, self.ystep = top / POPULATION, self.count_step / POPULATION
        else:
            self.ymax, self.ystep = nice_axis(ytop, yticks)

    def px(self, value):
        span = (self.xmax - self.xmin) or 1
        return self.x + (value - self.xmin) / span * self.width

    def py(self, value):
        return self.y + self.height - value / self.ymax * self.height


def decimate(points, size, panel):
    """Keeps, per pixel column, the first, lowest, highest and last of the size points given
    (an iterable, so that a long run never needs them all at once): at the chart's size the
    line looks exactly as if every record were drawn."""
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
    """The share over the window centred on each generation first..last (narrower at the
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
        yield generation, total / (high - low) / POPULATION


def model_points(values, first, last, settled):
    """The model's figure per generation over first..last as the points that shape its line;
    from generation settled on it no longer changes."""
    end = last if settled is None else min(last, max(first, settled))
    points = without_repeats([(g, values[g] / POPULATION) for g in range(first, end + 1)])
    if end < last:
        points.append((last, values[last] / POPULATION))
    return points


def path_data(points, panel):
    return "M" + " L".join(f"{panel.px(x):.1f},{panel.py(y):.1f}" for x, y in points)


def text(x, y, content, size=12, anchor="start", weight="normal", fill=INK, extra=""):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}"'
            f' font-weight="{weight}" fill="{fill}"{extra}>{escape(content)}</text>')


def line(x1, y1, x2, y2, stroke, width=1.0, extra=""):
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}"'
            f' stroke-width="{width}"{extra}/>')


DASHED = ' stroke-dasharray="7 4"'
DOTTED = ' stroke-dasharray="2 2"'


def axes(panel, title, xlabel, ylabel, xticks=6):
    bottom = panel.y + panel.height
    parts = [text(panel.x, panel.y - 10, title, size=14, weight="bold"),
             f'<rect x="{panel.x}" y="{panel.y}" width="{panel.width}" height="{panel.height}"'
             f' fill="white" stroke="{GREY}"/>']
    for value in ticks_between(0, panel.ymax, panel.ystep):
        y = panel.py(value)
        parts.append(line(panel.x, y, panel.x + panel.width, y, GRID))
        label = percent(value, 3) if panel.counted else tick_label(value * 100, panel.ystep * 100) + "%"
        parts.append(text(panel.x - 6, y + 4, label, size=11, anchor="end"))
    xstep = max(nice_step(panel.xmax - panel.xmin, xticks), 1)  # generations and counts are whole
    for value in ticks_between(panel.xmin, panel.xmax, xstep):
        x = panel.px(value)
        parts.append(line(x, bottom, x, bottom + 5, INK))
        parts.append(text(x, bottom + 18, tick_label(value, xstep), size=11, anchor="middle"))
    parts.append(text(panel.x + panel.width / 2, bottom + 36, xlabel, anchor="middle"))
    cx, cy = panel.x - 56, panel.y + panel.height / 2
    parts.append(text(cx, cy, ylabel, anchor="middle", extra=f' transform="rotate(-90 {cx:.1f} {cy:.1f})"'))
    if panel.counted:
        parts += count_axis(panel)
    return parts


def count_axis(panel):
    """The counts of the grid lines on the right edge, for reading the share as organisms."""
    right = panel.x + panel.width
    parts = []
    for count in ticks_between(0, panel.ymax * POPULATION, panel.count_step):
        y = panel.py(count / POPULATION)
        parts.append(line(right, y, right + 5, y, INK))
        parts.append(text(right + 8, y + 4, tick_label(count, panel.count_step), size=11))
    cx, cy = right + 40, panel.y + panel.height / 2
    parts.append(text(cx, cy, "cooperators", anchor="middle", extra=f' transform="rotate(90 {cx:.1f} {cy:.1f})"'))
    return parts


def series_panel(panel, title, counts, prediction, first, last, model_last, name, long_run=False):
    """The run's share over generations first..last beside the model's mean and 90% band,
    which may reach further, to model_last.

    In the long run the model is drawn from where it has settled: its fall belongs to the
    collapse panel.
    Returns the parts and the names of the series drawn.
    """
    size = last - first + 1
    share = ((g, counts[g] / POPULATION) for g in range(first, last + 1))
    model_start = first
    if long_run:
        # From where the model looks settled: its band at its final counts, its mean within
        # a hundredth of a cooperator of 9.5.
        while model_start < model_last and (
                abs(prediction.mean[model_start] - prediction.mean[-1]) > 0.01
                or (prediction.lower[model_start], prediction.upper[model_start])
                != (prediction.lower[-1], prediction.upper[-1])):
            model_start += 1
    while model_start <= model_last and prediction.upper[model_start] / POPULATION > panel.ymax:
        model_start += 1
    # Over a long enough run, every generation is drawn light, underneath, so that the model's
    # band stays visible over the run's every swing, and a moving mean shows the run's course.
    # A moving mean over fewer generations than twice its window would only restate the mean.
    smooth = long_run and size >= 2 * ROLLING_WINDOW
    trace = (f'<path class="observed" d="{path_data(decimate(share, size, panel), panel)}" fill="none"'
             f' stroke="{LIGHT_BLUE if smooth else BLUE}" stroke-width="{1 if smooth else 1.4}"'
             ' stroke-linejoin="round"/>')
    drawn = ["each generation" if smooth else "this run"]
    parts = axes(panel, title, "generation", "cooperator share")
    parts.append(f'<clipPath id="{name}-clip"><rect x="{panel.x}" y="{panel.y}" width="{panel.width}"'
                 f' height="{panel.height}"/></clipPath>')
    parts.append(f'<g id="{name}" clip-path="url(#{name}-clip)">')
    if smooth:
        parts.append(trace)
    if model_start <= model_last:
        mean, lower, upper = (model_points(values, model_start, model_last, prediction.settled)
                              for values in (prediction.mean, prediction.lower, prediction.upper))
        parts.append(f'<path class="model-band" d="{path_data(upper + lower[::-1], panel)} Z" fill="{BAND_FILL}"'
                     f' fill-opacity="0.45" stroke="none"/>')
        for edge in (lower, upper):
            parts.append(f'<path class="model-band-edge" d="{path_data(edge, panel)}" fill="none"'
                         f' stroke="{ORANGE}" stroke-width="1"{DOTTED}/>')
        drawn.append("model band")
    if smooth:
        smoothed = decimate(centred_mean(counts, first, last, ROLLING_WINDOW), size, panel)
        parts.append(f'<path class="observed-mean" d="{path_data(smoothed, panel)}" fill="none"'
                     f' stroke="{BLUE}" stroke-width="2.2"/>')
        drawn.append("moving mean")
    else:
        parts.append(trace)
    if model_start <= model_last:
        parts.append(f'<path class="model-mean" d="{path_data(mean, panel)}" fill="none" stroke="{ORANGE}"'
                     f' stroke-width="1.8"{DASHED}/>')
        drawn.append("model mean")
    parts.append("</g>")
    return parts, drawn


def empty_panel(box, title, message):
    x, y, width, height = box
    return [text(x, y - 10, title, size=14, weight="bold"),
            f'<rect x="{x}" y="{y}" width="{width}" height="{height}" fill="white" stroke="{GREY}"/>',
            text(x + width / 2, y + height / 2, message, anchor="middle", fill=GREY)]


def histogram_panel(panel, histogram):
    parts = axes(panel, "Cooperators per generation after the collapse", "cooperators in a generation",
                 "share of generations", xticks=10)
    generations = sum(histogram)
    if not generations:
        parts.append(text(panel.x + panel.width / 2, panel.y + panel.height / 2,
                          "no generations after the collapse yet", anchor="middle", fill=GREY))
        return parts
    bar = panel.width / (panel.xmax - panel.xmin) * 0.7
    parts.append('<g id="histogram">')
    for count in range(RENEWED + 1):
        y = panel.py(histogram[count] / generations)
        parts.append(f'<rect class="observed-bar" x="{panel.px(count) - bar / 2:.1f}" y="{y:.1f}"'
                     f' width="{bar:.1f}" height="{panel.y + panel.height - y:.1f}" fill="{BLUE}"'
                     f' fill-opacity="0.75"/>')
    for count, p in enumerate(binomial_pmf(RENEWED)):
        x, y = panel.px(count), panel.py(p)
        parts.append(line(x - bar / 2 - 2, y, x + bar / 2 + 2, y, ORANGE, 2.5, ' class="model-mark"'))
    parts.append("</g>")
    # Top left, where the counts are too rare for their bars to reach.
    parts += legend(panel.x + 10, panel.y + 16, [
        (f'<rect x="8" y="-6" width="12" height="12" fill="{BLUE}" fill-opacity="0.75"/>', "this run", 0)])
    parts += legend(panel.x + 10, panel.y + 34, [(line(4, 0, 24, 0, ORANGE, 2.5), "Binomial(19, 1/2)", 0)])
    return parts


def legend(x, y, entries):
    """Symbols drawn at the origin, each followed by its label; returns the parts."""
    parts = ['<g class="legend">']
    for symbol, label, width in entries:
        parts.append(f'<g transform="translate({x},{y})">{symbol}</g>')
        parts.append(text(x + 34, y + 4, label))
        x += width
    parts.append("</g>")
    return parts


def series_legend(x, y, drawn):
    """One row for the run, one for the model, with only the series that are drawn."""
    band = (f'<rect x="0" y="-6" width="28" height="12" fill="{BAND_FILL}" fill-opacity="0.45"/>'
            + line(0, -6, 28, -6, ORANGE, 1, DOTTED) + line(0, 6, 28, 6, ORANGE, 1, DOTTED))
    rows = [
        [("this run", line(0, 0, 28, 0, BLUE, 1.6), "this run", 110),
         ("each generation", line(0, 0, 28, 0, LIGHT_BLUE, 1.6), "long run: each generation", 220),
         ("moving mean", line(0, 0, 28, 0, BLUE, 2.5), f"long run: mean over {ROLLING_WINDOW} generations", 0)],
        [("model mean", line(0, 0, 28, 0, ORANGE, 2, DASHED), "model: mean", 130),
         ("model band", band, "model: 90% band, dotted at its 5% and 95% points", 0)],
    ]
    parts = []
    for row in rows:
        entries = [(symbol, label, width) for series, symbol, label, width in row if series in drawn]
        if entries:
            parts += legend(x, y, entries)
            y += LEGEND_ROW
    return parts


def render_svg(counts, prediction, summary, name):
    """The whole chart as one self-contained SVG document; name is already safe to show."""
    last = len(counts) - 1
    collapsed = summary.collapse is not None
    # The first panel shows the collapse, the run's or, before it, the model's.
    reference = summary.collapse if collapsed else summary.predicted_collapse
    early_end = max(nice_axis(2 * reference, 5)[0] if reference else 0, 60)
    early_end = int(min(early_end, max(last, len(prediction.mean) - 1)))
    run_end, model_end = min(last, early_end), min(len(prediction.mean) - 1, early_end)
    early_top = min(max(counts[: run_end + 1] + prediction.upper[: model_end + 1]) / POPULATION, 1.0)
    early = Panel(LAYOUT["early"], (0, max(early_end, 1)), early_top)
    if summary.collapse == 0:
        early_title = f"Generations 0-{early_end}: 19 or fewer from the start"
    elif collapsed and summary.collapse <= early_end:
        early_title = f"Generations 0-{early_end}: the collapse"
    elif early_end > last:
        early_title = f"Generations 0-{early_end}: the model's collapse ahead"
    else:
        early_title = f"Generations 0-{early_end}: the first generations"

    observed = [n / len(summary.tail) for n in summary.histogram if n]
    histogram = Panel(LAYOUT["histogram"], (-0.5, RENEWED + 0.5), max(binomial_pmf(RENEWED) + observed), 4)

    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}"'
        f' viewBox="0 0 {WIDTH} {HEIGHT}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
        f"<title>{escape('Cooperation under selection: ' + name)}</title>",
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#f9fafb"/>',
        text(*LAYOUT["title"], "Cooperation under selection: the cooperator share per generation", size=20,
             weight="bold"),
        text(*LAYOUT["subtitle"], f"{name}: {plural(summary.generations, 'generation')} of {POPULATION} organisms;"
                                  f" each generation the {RENEWED} lowest ranked get fresh random genome values",
             size=13, fill=MUTED),
    ]
    early_parts, drawn = series_panel(early, early_title, counts, prediction, 0, run_end, model_end, "early")
    parts += early_parts
    if collapsed:
        # Scaled to the run and the settled band; the model's wide band around the collapse
        # itself is shown whole in the early panel.
        start = summary.collapse
        tail_top = max(max(counts[start:]), prediction.upper[last]) / POPULATION
        whole = Panel(LAYOUT["long"], (start, max(last, start + 1)), tail_top * 1.05, counted=True)
        whole_parts, whole_drawn = series_panel(
            whole, f"The long run: generations {start}-{last}, from the collapse on", counts, prediction, start,
            last, last, "whole", long_run=True)
        parts += whole_parts
        drawn += whole_drawn
    else:
        parts += empty_panel(LAYOUT["long"], "The long run: not reached yet",
                             f"the cooperators have not yet fallen to {RENEWED} or fewer")
    parts += series_legend(*LAYOUT["legend"], drawn)
    parts += histogram_panel(histogram, summary.histogram)
    summary_x, summary_y = LAYOUT["summary"]
    parts.append('<g id="summary">')
    parts.append(text(summary_x, summary_y, "Summary", size=14, weight="bold"))
    y = summary_y + 24
    for entry in summary.lines(name):
        indent = 16 if entry.startswith(" ") else 0
        # Wrapped to the page, the rest of a line indented under its start.
        unbroken = entry.strip().replace("p = ", "p\u00a0=\u00a0").replace("p < ", "p\u00a0<\u00a0")
        for i, piece in enumerate(textwrap.wrap(unbroken, SUMMARY_WIDTH - indent // 8)):
            parts.append(text(summary_x + indent + (16 if i else 0), y, piece, size=12))
            y += SUMMARY_LINE
    parts.append("</g>")
    notes = ["Model: c -> max(c - 19, 0) + Binomial(19, 1/2), propagated exactly from the run's first count;"
             " the long run shows it once it has settled.",
             "A defector always earns one more than a cooperator, so cooperators rank lowest and are culled first."]
    notes_x, notes_y = LAYOUT["notes"]
    for i, note in enumerate(notes):
        parts.append(text(notes_x, notes_y + i * NOTE_LINE, note, size=11, fill=MUTED))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


# ---------------------------------------------------------------------------- writing


def chart_path(source):
    """The chart's file: named after the score file, beside it (p300.csv gives p300.svg)."""
    root, extension = os.path.splitext(source)
    return (source if extension.lower() == ".svg" else root) + ".svg"


def write_chart(chart, document):
    """Writes the chart whole or not at all: it is written aside and renamed, so that a
    viewer never meets half a chart, and the file aside never outlives a failure."""
    folder, base = os.path.split(chart)
    partial = os.path.join(folder, f".{base}.{os.getpid()}-{os.urandom(4).hex()}.partial")
    descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with open(descriptor, "w", encoding="utf-8") as out:
            out.write(document)
        os.replace(partial, chart)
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


def report(message):
    """One line on standard error, where there is one to write to; returns exit status 1."""
    try:
        if sys.stderr is not None:
            sys.stderr.write(f"Visualize.py: {message}\n")
            sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return 1


def discard_standard_output():
    """After a failed write, lets the interpreter's last flush of the console succeed
    instead of ending in a message of its own."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def print_summary(lines):
    """Prints the summary; returns exit status 1, saying so once, when it cannot."""
    if sys.stdout is None:
        return report("standard output is closed, so the summary was not printed")
    try:
        sys.stdout.write("\n" + "\n".join(lines) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # Whoever read the summary stopped early, as `| head` does: nothing to tell them.
        discard_standard_output()
        return 1
    except (OSError, ValueError) as error:
        discard_standard_output()
        return report(f"the summary could not be printed: {getattr(error, 'strerror', None) or error}")
    return 0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="Visualize.py",
        description="Draws a score file of the cooperation simulation as a chart beside the model's"
                    " prediction, and prints a summary. The chart is an SVG file named after the score"
                    " file, beside it: Score.csv gives Score.svg.")
    parser.add_argument("score_file", nargs="?", default="Score.csv", metavar="SCORE_FILE",
                        help="the run to draw (default: Score.csv in the working directory)")
    parser.add_argument("--no-open", action="store_true",
                        help="do not open the chart; without this it opens in the desktop's viewer,"
                             " where there is a desktop")
    return parser.parse_args(argv)


def main(argv):
    for stream in (sys.stdout, sys.stderr):
        # A name the console's encoding cannot show is escaped rather than fatal.
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    arguments = parse_arguments(argv)
    source = arguments.score_file
    try:
        counts, cut_off = read_score_file(source)
    except ScoreFileError as error:
        return report(error)
    if cut_off is not None:
        report(f"{shown(source)}, line {cut_off}: cut off before its end, so it is left out;"
               f" drawing the {plural(len(counts), 'whole record')} before it")
    prediction = Prediction(counts[0], len(counts))
    summary = Summary(counts, prediction)
    name = shown(os.path.basename(source))
    chart = chart_path(source)
    try:
        write_chart(chart, render_svg(counts, prediction, summary, name))
    except OSError as error:
        return report(f"cannot write the chart {shown(chart)}: {error.strerror or error}")
    status = print_summary(summary.lines(name) + [f"Chart written to {shown(os.path.abspath(chart))}"])
    if not arguments.no_open:
        open_in_viewer(os.path.abspath(chart))
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
