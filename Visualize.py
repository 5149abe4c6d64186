#!/usr/bin/env python3
"""Draws Score.csv as a chart (Score.svg) beside the model's own prediction.

Usage: python3 Visualize.py [Score.csv] [--no-open]

Standard library only: the simulation runs whichever python3 the user's shell finds.
"""

import math
import os
import subprocess
import sys
from xml.sax.saxutils import escape

POPULATION = 1024
RENEWED = 19  # organisms given a fresh genome value each generation
FULL_RUN = 10000
LONG_RUN_MEAN = RENEWED / 2  # Binomial(19, 1/2): the count once every cooperator is culled
BAND = (0.05, 0.95)  # the model's 90% band, as quantiles of the count


class ScoreFileError(Exception):
    """Input the chart cannot be drawn from; the message is meant for the user."""


# ---------------------------------------------------------------------------- reading


def parse_records(lines, name):
    """Counts of cooperators per generation from the lines of a score file.

    Each line must be generation;share;cooperators;defectors, generations numbered from 0
    without gaps, the counts adding up to the population and the share matching them.
    """
    counts = []
    for number, raw in enumerate(lines, start=1):
        where = f"{name}, line {number}"
        try:
            line = raw.decode("ascii") if isinstance(raw, bytes) else raw
        except UnicodeDecodeError:
            raise ScoreFileError(f"{where}: not a record (holds bytes that are not text)") from None
        line = line.rstrip("\n")
        fields = line.split(";")
        if len(fields) != 4:
            raise ScoreFileError(
                f"{where}: expected generation;share;cooperators;defectors, found {line[:60]!r}")
        try:
            generation, cooperators, defectors = int(fields[0]), int(fields[2]), int(fields[3])
            share = float(fields[1])
        except ValueError:
            raise ScoreFileError(f"{where}: a field is not a number in {line[:60]!r}") from None
        if generation != len(counts):
            raise ScoreFileError(f"{where}: expected generation {len(counts)}, found {generation}")
        if cooperators < 0 or defectors < 0 or cooperators + defectors != POPULATION:
            raise ScoreFileError(
                f"{where}: {cooperators} cooperators and {defectors} defectors"
                f" do not make a population of {POPULATION}")
        # The share is written with six significant digits.
        if not math.isclose(share, cooperators / POPULATION, rel_tol=1e-5, abs_tol=1e-9):
            raise ScoreFileError(
                f"{where}: share {fields[1]} does not match {cooperators} cooperators of {POPULATION}")
        counts.append(cooperators)
    if not counts:
        raise ScoreFileError(f"{name} is empty: it holds no generation to draw")
    return counts


def read_score_file(path):
    try:
        with open(path, "rb") as source:
            return parse_records(source.read().splitlines(keepends=True), path)
    except FileNotFoundError:
        raise ScoreFileError(f"{path} not found: run the simulation first") from None
    except IsADirectoryError:
        raise ScoreFileError(f"{path} cannot be read: it is a directory") from None
    except OSError as error:
        raise ScoreFileError(f"{path} cannot be read: {error.strerror or error}") from None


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


class Prediction:
    """The chain c -> max(c - 19, 0) + Binomial(19, 1/2), propagated exactly from c0.

    mean[g], lower[g] and upper[g] describe the count in generation g, for the generations
    asked for. collapsed[g] is the probability that the count is 19 or fewer by generation
    g; that is absorbing, since from there the next count is the fresh values alone. It is
    followed past the last generation asked for until the collapse is all but certain, so
    that even a short run gets its predicted collapse.
    """

    def __init__(self, first_count, generations):
        fresh = binomial_pmf(RENEWED)
        self.mean, self.lower, self.upper, self.collapsed = [], [], [], []
        lowest, distribution = first_count, [1.0]  # probabilities of lowest, lowest+1, ...
        generation = 0
        # The count falls by 9.5 a generation on average, so the horizon cap is never reached.
        while generation < generations or (self.collapsed[-1] < BAND[1] and generation < generations + 100000):
            if generation < generations:
                self.mean.append(sum((lowest + i) * p for i, p in enumerate(distribution)))
                self.lower.append(quantile(distribution, lowest, BAND[0]))
                self.upper.append(quantile(distribution, lowest, BAND[1]))
            self.collapsed.append(sum(p for i, p in enumerate(distribution) if lowest + i <= RENEWED))
            if lowest + len(distribution) - 1 > RENEWED:
                lowest, distribution = self._step(lowest, distribution, fresh)
            else:
                # Every count is 19 or fewer: from here on the chain sits at Binomial(19, 1/2).
                lowest, distribution = 0, fresh
            generation += 1

    @staticmethod
    def _step(lowest, distribution, fresh):
        survivors = {}
        for offset, p in enumerate(distribution):
            kept = max(lowest + offset - RENEWED, 0)
            survivors[kept] = survivors.get(kept, 0.0) + p
        low = min(survivors)
        high = max(survivors)
        result = [0.0] * (high - low + RENEWED + 1)
        for kept, p in survivors.items():
            for k, q in enumerate(fresh):
                result[kept - low + k] += p * q
        # Probabilities that underflowed to zero at the top no longer count.
        while len(result) > 1 and result[-1] == 0.0:
            result.pop()
        return low, result

    def collapse_generation(self, probability):
        """First generation by which the count has reached 19 or fewer with this probability."""
        return next((g for g, p in enumerate(self.collapsed) if p >= probability - 1e-12), None)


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
        self.model_mean_share = LONG_RUN_MEAN / POPULATION

    def lines(self, name):
        last = self.generations - 1
        held = f"{plural(self.generations, 'generation')} (0-{last})" if last else "1 generation (0)"
        if self.generations < FULL_RUN:
            held += f", a partial run (a full one holds {FULL_RUN})"
        result = [
            f"{name}: {held}",
            f"Cooperator share {fmt(self.first_share)} in generation 0, {fmt(self.last_share)} in generation {last}",
        ]
        if self.collapse is None:
            result.append(f"{RENEWED} or fewer cooperators: not reached in this run")
        else:
            result.append(f"{RENEWED} or fewer cooperators from generation {self.collapse}")
        if self.predicted_collapse is None:
            result.append(f"  model: not within {self.generations} generations")
        else:
            spread = ("" if self.predicted_early == self.predicted_late
                      else f" (90% between {self.predicted_early} and {self.predicted_late})")
            result.append(f"  model: generation {self.predicted_collapse}{spread}")
        if self.tail:
            mean = sum(self.tail) / len(self.tail)
            low, high = min(self.tail), max(self.tail)
            result.append(f"After it: mean share {fmt(mean / POPULATION)} ({mean:.2f} cooperators)"
                          f" over {plural(len(self.tail), 'generation')}")
            result.append(f"  range {fmt(low / POPULATION)} to {fmt(high / POPULATION)} ({low} to {high} cooperators)")
        else:
            result.append("After it: no generations yet")
        result.append(f"  model: mean share {fmt(self.model_mean_share)} ({fmt(LONG_RUN_MEAN)} cooperators)")
        return result


def plural(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def fmt(value):
    return f"{value:.6g}"


# ---------------------------------------------------------------------------- drawing

WIDTH, HEIGHT = 1100, 840
BLUE, LIGHT_BLUE, ORANGE, BAND_FILL = "#1e40af", "#93c5fd", "#c2410c", "#fdba74"
GREY, INK, MUTED = "#9ca3af", "#1f2937", "#4b5563"
ROLLING_WINDOW = 201  # generations in the run's moving mean over the long tail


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
    def __init__(self, x, y, width, height, xrange, ytop, yticks=5):
        self.x, self.y, self.width, self.height = x, y, width, height
        self.xmin, self.xmax = xrange
        self.ymax, self.ystep = nice_axis(ytop, yticks)

    def px(self, value):
        span = (self.xmax - self.xmin) or 1
        return self.x + (value - self.xmin) / span * self.width

    def py(self, value):
        return self.y + self.height - value / self.ymax * self.height


def decimate(points, panel):
    """Keeps, per pixel column, the first, lowest, highest and last point: at the chart's
    size the line looks exactly as if every record were drawn."""
    if len(points) <= 4 * panel.width:
        return points
    kept, column, current = [], [], None
    for point in points:
        index = int(panel.px(point[0]))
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


def centred_mean(points, window):
    """Mean over the window centred on each point (narrower at the ends): no lag."""
    prefix = [0.0]
    for _, value in points:
        prefix.append(prefix[-1] + value)
    half = window // 2
    result = []
    for i, (generation, _) in enumerate(points):
        low, high = max(0, i - half), min(len(points), i + half + 1)
        result.append((generation, (prefix[high] - prefix[low]) / (high - low)))
    return result


def path_data(points, panel):
    return "M" + " L".join(f"{panel.px(x):.1f},{panel.py(y):.1f}" for x, y in points)


def text(x, y, content, size=12, anchor="start", weight="normal", fill=INK, extra=""):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}"'
            f' font-weight="{weight}" fill="{fill}"{extra}>{escape(content)}</text>')


def line(x1, y1, x2, y2, stroke, width=1.0, extra=""):
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}"'
            f' stroke-width="{width}"{extra}/>')


def axes(panel, title, xlabel, ylabel, xticks=6):
    bottom = panel.y + panel.height
    parts = [text(panel.x, panel.y - 10, title, size=14, weight="bold"),
             f'<rect x="{panel.x}" y="{panel.y}" width="{panel.width}" height="{panel.height}"'
             f' fill="white" stroke="{GREY}"/>']
    for value in ticks_between(0, panel.ymax, panel.ystep):
        y = panel.py(value)
        parts.append(line(panel.x, y, panel.x + panel.width, y, "#e5e7eb"))
        parts.append(text(panel.x - 6, y + 4, tick_label(value * 100, panel.ystep * 100) + "%", size=11, anchor="end"))
    xstep = max(nice_step(panel.xmax - panel.xmin, xticks), 1)  # generations and counts are whole
    for value in ticks_between(panel.xmin, panel.xmax, xstep):
        x = panel.px(value)
        parts.append(line(x, bottom, x, bottom + 5, INK))
        parts.append(text(x, bottom + 18, tick_label(value, xstep), size=11, anchor="middle"))
    parts.append(text(panel.x + panel.width / 2, bottom + 36, xlabel, anchor="middle"))
    cx, cy = panel.x - 52, panel.y + panel.height / 2
    parts.append(text(cx, cy, ylabel, anchor="middle", extra=f' transform="rotate(-90 {cx:.1f} {cy:.1f})"'))
    return parts


def count_axis(panel):
    """Cooperator counts on the right edge, for reading the share as organisms."""
    top = panel.ymax * POPULATION
    step = nice_step(top, 5)
    right = panel.x + panel.width
    parts = []
    for count in ticks_between(0, top, step):
        y = panel.py(count / POPULATION)
        parts.append(line(right, y, right + 5, y, INK))
        parts.append(text(right + 8, y + 4, tick_label(count, step), size=11))
    cx, cy = right + 40, panel.y + panel.height / 2
    parts.append(text(cx, cy, "cooperators", anchor="middle", extra=f' transform="rotate(90 {cx:.1f} {cy:.1f})"'))
    return parts


def series_panel(panel, title, counts, prediction, first, last, name, smooth=False):
    """The run's share beside the model's mean and 90% band over generations first..last."""
    generations = range(first, last + 1)
    share = [(g, counts[g] / POPULATION) for g in generations]
    mean = without_repeats([(g, prediction.mean[g] / POPULATION) for g in generations])
    lower = without_repeats([(g, prediction.lower[g] / POPULATION) for g in generations])
    upper = without_repeats([(g, prediction.upper[g] / POPULATION) for g in generations])
    band = path_data(upper + lower[::-1], panel) + " Z"
    parts = axes(panel, title, "generation", "cooperator share")
    parts.append(f'<clipPath id="{name}-clip"><rect x="{panel.x}" y="{panel.y}" width="{panel.width}"'
                 f' height="{panel.height}"/></clipPath>')
    parts.append(f'<g id="{name}" clip-path="url(#{name}-clip)">')
    parts.append(f'<path class="model-band" d="{band}" fill="{BAND_FILL}" fill-opacity="0.5" stroke="none"/>')
    observed_colour = LIGHT_BLUE if smooth else BLUE
    parts.append(f'<path class="observed" d="{path_data(decimate(share, panel), panel)}" fill="none"'
                 f' stroke="{observed_colour}" stroke-width="1.2" stroke-linejoin="round"/>')
    if smooth:
        # Outlines of the band on top, since the run's own line covers most of its area.
        for edge in (lower, upper):
            parts.append(f'<path class="model-band-edge" d="{path_data(edge, panel)}" fill="none"'
                         f' stroke="{ORANGE}" stroke-width="1" stroke-dasharray="2 2"/>')
        smoothed = decimate(centred_mean(share, ROLLING_WINDOW), panel)
        parts.append(f'<path class="observed-mean" d="{path_data(smoothed, panel)}" fill="none"'
                     f' stroke="{BLUE}" stroke-width="2"/>')
    parts.append(f'<path class="model-mean" d="{path_data(mean, panel)}" fill="none" stroke="{ORANGE}"'
                 f' stroke-width="1.8" stroke-dasharray="7 4"/>')
    parts.append("</g>")
    return parts


def histogram_panel(panel, tail):
    parts = axes(panel, "Cooperators per generation after the collapse", "cooperators in a generation",
                 "share of generations", xticks=10)
    if not tail:
        parts.append(text(panel.x + panel.width / 2, panel.y + panel.height / 2,
                          "no generations after the collapse yet", anchor="middle", fill=GREY))
        return parts
    bar = panel.width / (panel.xmax - panel.xmin) * 0.7
    parts.append('<g id="histogram">')
    for count in range(RENEWED + 1):
        y = panel.py(tail.count(count) / len(tail))
        parts.append(f'<rect class="observed-bar" x="{panel.px(count) - bar / 2:.1f}" y="{y:.1f}"'
                     f' width="{bar:.1f}" height="{panel.y + panel.height - y:.1f}" fill="{BLUE}"'
                     f' fill-opacity="0.75"/>')
    for count, p in enumerate(binomial_pmf(RENEWED)):
        x, y = panel.px(count), panel.py(p)
        parts.append(line(x - bar / 2 - 2, y, x + bar / 2 + 2, y, ORANGE, 2.5, ' class="model-mark"'))
    parts.append("</g>")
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


def series_legend(x, y):
    return legend(x, y, [
        (line(0, 0, 28, 0, BLUE, 1.6), "this run", 100),
        (line(0, 0, 28, 0, LIGHT_BLUE, 1.6), "each generation (right)", 210),
        (line(0, 0, 28, 0, BLUE, 2.5), f"mean over {ROLLING_WINDOW} generations (right)", 280),
        (line(0, 0, 28, 0, ORANGE, 2, ' stroke-dasharray="7 4"'), "model: mean", 135),
        (f'<rect x="0" y="-6" width="28" height="12" fill="{BAND_FILL}" fill-opacity="0.5"/>', "model: 90% band", 0),
    ])


def histogram_legend(panel):
    # Top left, where the counts are too rare for their bars to reach.
    return legend(panel.x + 10, panel.y + 16, [
        (f'<rect x="8" y="-6" width="12" height="12" fill="{BLUE}" fill-opacity="0.75"/>', "this run", 0),
    ]) + legend(panel.x + 10, panel.y + 34, [
        (line(4, 0, 24, 0, ORANGE, 2.5), "Binomial(19, 1/2)", 0),
    ])


def render_svg(counts, prediction, summary, name):
    """The whole chart as one self-contained SVG document."""
    last = len(counts) - 1
    reference = summary.collapse if summary.collapse is not None else summary.predicted_collapse
    early_end = int(min(last, max(nice_axis(2 * reference, 5)[0] if reference else 0, 60)))
    early_top = max(counts[: early_end + 1] + prediction.upper[: early_end + 1]) / POPULATION
    early = Panel(90, 140, 380, 320, (0, max(early_end, 1)), early_top)

    tail_start = summary.collapse if summary.collapse is not None else 0
    # Scaled to the run and the settled band; the model's wide band around the collapse
    # itself is clipped here and shown whole in the early panel.
    tail_top = max(counts[tail_start:] + prediction.upper[-1:]) / POPULATION
    whole = Panel(570, 140, 460, 320, (tail_start, max(last, tail_start + 1)), tail_top * 1.05)
    if summary.collapse is not None:
        whole_title = f"Generations {tail_start}-{last}: from the collapse on"
    else:
        whole_title = f"Generations 0-{last}: the whole file"

    observed = [summary.tail.count(c) / len(summary.tail) for c in set(summary.tail)]
    histogram = Panel(90, 570, 380, 170, (-0.5, RENEWED + 0.5), max(binomial_pmf(RENEWED) + observed), 4)

    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}"'
        f' viewBox="0 0 {WIDTH} {HEIGHT}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
        f"<title>{escape('Cooperation under selection: ' + name)}</title>",
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#f9fafb"/>',
        text(40, 38, "Cooperation under selection: the cooperator share per generation", size=20, weight="bold"),
        text(40, 62, f"{name}: {summary.generations} generations of {POPULATION} organisms; each generation the"
                     f" {RENEWED} lowest ranked get fresh random genome values", size=13, fill=MUTED),
    ]
    parts += series_legend(40, 96)
    collapsed_early = summary.collapse is not None and summary.collapse <= early_end
    early_title = f"Generations 0-{early_end}: " + ("the collapse" if collapsed_early else "the first generations")
    parts += series_panel(early, early_title, counts, prediction, 0, early_end, "early")
    # A moving mean only says something where the count no longer drifts.
    parts += series_panel(whole, whole_title, counts, prediction, tail_start, last, "whole",
                          smooth=summary.collapse is not None)
    parts += count_axis(whole)
    parts += histogram_panel(histogram, summary.tail)
    parts += histogram_legend(histogram)
    parts.append('<g id="summary">')
    parts.append(text(570, 560, "Summary", size=14, weight="bold"))
    for i, entry in enumerate(summary.lines(name)):
        indent = 16 if entry.startswith(" ") else 0
        parts.append(text(570 + indent, 584 + i * 20, entry.strip(), size=12))
    parts.append("</g>")
    notes = ["Model: c -> max(c - 19, 0) + Binomial(19, 1/2), propagated exactly from the run's first count.",
             "A defector always earns one more than a cooperator, so cooperators rank lowest and are culled first."]
    for i, note in enumerate(notes):
        parts.append(text(40, 806 + i * 16, note, size=11, fill=MUTED))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


# ---------------------------------------------------------------------------- running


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


def main(argv):
    arguments = [a for a in argv if a != "--no-open"]
    if len(arguments) > 1 or any(a.startswith("-") for a in arguments):
        print("usage: python3 Visualize.py [Score.csv] [--no-open]", file=sys.stderr)
        return 2
    source = arguments[0] if arguments else "Score.csv"
    try:
        counts = read_score_file(source)
    except ScoreFileError as error:
        print(f"Visualize.py: {error}", file=sys.stderr)
        return 1
    prediction = Prediction(counts[0], len(counts))
    summary = Summary(counts, prediction)
    name = os.path.basename(source)
    chart = os.path.join(os.path.dirname(source), "Score.svg")
    document = render_svg(counts, prediction, summary, name)
    try:
        # Written aside and renamed, so a viewer never sees half a chart.
        partial = chart + ".partial"
        with open(partial, "w", encoding="utf-8", errors="replace") as out:
            out.write(document)
        os.replace(partial, chart)
    except OSError as error:
        print(f"Visualize.py: cannot write {chart}: {error.strerror or error}", file=sys.stderr)
        return 1
    print()
    for line in summary.lines(name):
        print(line)
    print(f"Chart written to {os.path.abspath(chart)}")
    if "--no-open" not in argv:
        open_in_viewer(os.path.abspath(chart))
    return 0


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except BrokenPipeError:
        # Whoever read the summary stopped early (as `| head` does); the chart is written.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
