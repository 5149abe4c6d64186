"""The chart of one run: the decline, the long run, the counts after the collapse and the
summary, beside the model's prediction."""

import math
import re
from fractions import Fraction

from .chart_files import chart_title
from .measure import shortened, wrapped
from .statistics import tally
from .svg import (BAND_FILL, BLUE, COLUMNS, DASHED, DOTTED, GREY, GRID, HEADING, HISTOGRAM_HEIGHT, LABEL, LINE,
                  MARGIN, MUTED, ORANGE, PLOT_LEFT, PLOT_RIGHT, SERIES_HEIGHT, SMALL, SUBTITLE, TITLE, WIDTH, Box,
                  Panel, band_outline_symbol, band_symbol, bars_with_marks, clipped, count_label, decimate, document,
                  frame, legend, legend_size, line, model_mean_line, model_mean_path, model_mean_symbol, nice_axis,
                  notes_block, panel_frame, path_data, placeholder, rect, region, run_symbol, series, share_axis, text,
                  tick_label, ticks_between, without_repeats)
from .text import KEEP, decimal, percent, plural


DENSITY_CELL = 6  # pixels of a column of the long run's density
DENSITY_FROM = 400  # generations from which the long run is drawn as a density
ROLLING_WINDOW = 201  # generations in the run's moving mean over the long run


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


class Chart:
    """The whole chart, laid out from the top down."""

    def __init__(self, score, model, prediction, summary, name):
        self.score, self.model, self.prediction, self.summary, self.name = score, model, prediction, summary, name
        # The plots' heights, which a slide stretches to its page.
        self.series_height, self.histogram_height = SERIES_HEIGHT, HISTOGRAM_HEIGHT

    def panels(self):
        """The four panels' drawers, in reading order: each takes a column and a top, and returns
        its parts and its bottom. A run the model cannot explain has panels of its own."""
        if self.summary.unexplained:
            return self.departing_run, self.settled_run, self.settled_histogram, self.summary_block
        return self.decline, self.long_run, self.histogram, self.summary_block

    def svg(self):
        parts, y = self.heading()
        first, second, third, fourth = self.panels()
        top_row, top_bottom = [], y
        for column, draw in zip(COLUMNS, (first, second)):
            drawn, bottom = draw(column, y)
            top_row += drawn
            top_bottom = max(top_bottom, bottom)
        y = top_bottom + 24
        histogram, histogram_bottom = third(COLUMNS[0], y)
        summary, summary_bottom = fourth(COLUMNS[1], y)
        notes, height = self.notes(max(histogram_bottom, summary_bottom) + 24)
        return document(height, chart_title(self.name), parts + top_row + histogram + summary + notes)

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
        return Box(column.x + PLOT_LEFT, y + 36, column.width - PLOT_LEFT - PLOT_RIGHT, self.series_height)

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
        band, mean = self.model_series(panel, 0, model_end)
        drawn = band + self.collapse_marks(panel, marks_top)
        drawn.append(series(self.points(panel, 0, run_end), panel, "observed", BLUE, 2.2))
        parts += clipped("early", panel, drawn + mean)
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
        """The model's band over generations first..last, to go under the run, and its mean, to go
        over it; nothing where the model describes no more than the run's first count."""
        if last < max(first, 1):
            return [], []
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
        return parts, model_mean_path(mean, panel)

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
        band, mean = self.model_series(panel, first, model_end)
        drawn = band + self.collapse_marks(panel, panel.y)
        drawn.append(series([(g, counts[g]) for g in range(first, run_end + 1)], panel, "observed", BLUE, 2))
        return parts + clipped("inset", panel, drawn + mean)

    def long_run(self, column, y):
        box = self.series_panel_box(column, y)
        run, summary, model = self.summary.long_run, self.summary, self.model
        if run is None:
            message = (f"the cooperators have not fallen to {model.renewed} or fewer" if summary.collapse is None
                       else "no generations after the collapse")
            message += " yet" if summary.partial else " in this run"
            title = ("The long run: " + ("not reached yet" if summary.partial else "not reached in this run")
                     if summary.collapse is None else "The long run: none after the collapse")
            parts = panel_frame(box, title) + placeholder(box, message)
            bottom = box.y + box.height + 20
            return region("long-run", Box(column.x, y, column.width, bottom - y), parts), bottom
        counts = self.score.counts
        band_low, band_high = model.band
        top = max(run.highest, band_high + 1 if run.follows_model else 0) * 1.05
        panel = Panel(box, (run.first, max(run.last, run.first + 1)), top + 0.5, yticks=4)
        parts = frame(panel, f"The long run: generations {run.first}-{run.last}", "generation",
                      ("cooperators", count_label))
        parts += share_axis(panel, summary.population)
        drawn, entries, band = [], [], []
        if run.follows_model:
            # An outline on a white casing, over the density: a fill would be one more grey among
            # the density's, and would darken the cells inside the band.
            low, high = panel.py(band_high + 0.5), panel.py(band_low - 0.5)
            outline = (panel.x - 4, low, panel.width + 8, high - low, "none")  # its sides outside the clip
            band = [rect(*outline, ' stroke="white" stroke-width="4" class="model-band-casing"'),
                    rect(*outline, f' stroke="{ORANGE}" stroke-width="1.5"{DOTTED} class="model-band"')]
            entries += [(model_mean_symbol(), f"model: mean {decimal(model.mean)}"),
                        (band_outline_symbol(), f"model: {band_low}-{band_high} cooperators,"
                                                f" {percent(model.band_share)} of generations"
                                                f" (this run {percent(1 - run.outside_band)})")]
        if run.generations >= DENSITY_FROM:
            drawn += self.density(panel, run) + band
            entries.insert(0, (density_symbol(), "this run: generations at each count (darker: more)"))
        else:
            drawn += band + [series(self.points(panel, run.first, run.last), panel, "observed", BLUE, 2)]
            entries.insert(0, (run_symbol(), "this run"))
        # The run's mean on a white casing, to stand out of the density; the model's, dashed on a
        # casing of its own, over it, so that each shows where the two meet.
        if run.generations >= 2 * ROLLING_WINDOW:
            smoothed = decimate(centred_mean(counts, run.first, run.last, ROLLING_WINDOW), run.generations, panel)
            drawn.append(series(smoothed, panel, "observed-mean-casing", "white", 5))
            drawn.append(series(smoothed, panel, "observed-mean", BLUE, 2.2))
            entries.insert(1, (run_symbol(), f"this run: mean over {ROLLING_WINDOW} generations"))
        if run.follows_model:
            mean = panel.py(model.mean)
            drawn += model_mean_line(panel.x, mean, panel.right, mean)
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
        box = Box(column.x + PLOT_LEFT, y + 36, column.width - PLOT_LEFT - 30, self.histogram_height)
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
            parts += placeholder(panel, "no generations after the collapse" + (" yet" if self.summary.partial else ""))
            bottom = panel.bottom + 60
            return region("histogram", Box(column.x, y, column.width, bottom - y), parts), bottom
        bar = self.bar_width(panel)
        parts += ['<g id="bars">'] + bars_with_marks(panel, bar, enumerate(observed), enumerate(expected)) + ["</g>"]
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

    def summary_block(self, column, y, entries=None, heading="Summary"):
        parts = [text(column.x, y + 26, heading, size=HEADING, weight="bold")]
        y_text = y + 26 + LINE[HEADING] + 4
        width = column.width
        for entry in self.summary.entries(self.name) if entries is None else entries:
            indent = 22 * entry.level
            content = entry.text
            if entry.level == 0 and content.startswith(self.name + ":"):
                content = shortened(self.name, width / 2, LABEL) + content[len(self.name):]
            for i, piece in enumerate(wrapped(content, width - indent, LABEL, rest_width=width - indent - 22)):
                parts.append(text(column.x + indent + (22 if i else 0), y_text, piece.replace(KEEP, " ")))
                y_text += LINE[LABEL]
        bottom = y_text
        return region("summary", Box(column.x, y, column.width, bottom - y), ['<g id="summary">'] + parts + ["</g>"]), bottom

    def notes(self, y, width=WIDTH):
        return notes_block(self.note_texts(), y, width)

    def note_texts(self):
        model, summary = self.model, self.summary
        described = (f"each generation the {model.renewed} lowest-ranked organisms get fresh random values, cooperators"
                     f" first as long as a defector earns more, and each fresh value is a cooperator with probability"
                     f" {model.p_text}. The count c of cooperators then follows {model.chain}")
        band = (f"Band: the model's 5% to 95% points of the count in each generation; after the collapse"
                f" ({model.renewed} or fewer) every count is {model.fresh_name} alone.")
        if not summary.applies:
            return [f"The chart's model: {described}. It does not apply to this run, whose defector bonus of"
                    f" {summary.bonus} gives a defector {'less than' if Fraction(summary.bonus) < 0 else 'as much as'}"
                    " a cooperator: the run is drawn alone, and its figures describe it alone."]
        if summary.unexplained:
            departs = summary.contradiction.generation
            drawn = (f" The model is drawn up to generation {departs - 1}, the last it can explain." if departs > 1
                     else " The run is drawn alone, and its figures describe it alone.")
            return [f"The chart's model: {described}, propagated exactly from the observed {summary.first_count} in"
                    f" generation 0. This run departs from it in generation {departs}.{drawn}"] + ([band] if departs > 1
                                                                                                   else [])
        return [f"Model: {described}, propagated exactly from the observed {summary.first_count} in generation 0.",
                band]

    def magnified_range(self, run):
        """The counts a run keeps within, with a margin, for a panel that magnifies them."""
        margin = max(1.0, (run.high - run.low) * 0.15)
        return max(run.low - margin, 0), min(run.high + margin, self.score.population)

    def departing_run(self, column, y):
        """A run the model cannot explain, over the generations where its count moves: up to a
        little after it keeps still, or the whole run where it never does."""
        summary, settled, counts = self.summary, self.summary.settled, self.score.counts
        last = len(counts) - 1
        end = max(last, 1)
        if 0 < settled.first and settled.first * 1.4 + 1 < last / 2:
            end = int(min(max(nice_axis(settled.first * 1.4 + 1, 5)[0], 10), last))
        model_end = min(summary.model_last, end)
        top = max(counts[: end + 1])
        if model_end > 0:
            top = max(top, max(self.prediction.figure_at(self.prediction.upper, g) for g in range(model_end + 1)))
        panel = Panel(self.series_panel_box(column, y), (0, end), top)
        title = f"Generations 0-{end}: " + ("the whole run" if end >= last else "where the count moves")
        parts = frame(panel, title, "generation", ("cooperators", count_label))
        parts += share_axis(panel, summary.population)
        band, mean = self.model_series(panel, 0, model_end)
        drawn = band + [series(self.points(panel, 0, min(last, end)), panel, "observed", BLUE, 2.2)]
        parts += clipped("early", panel, drawn + mean)
        entries = [(run_symbol(), "this run")]
        if model_end > 0:
            entries += [(model_mean_symbol(), f"model: mean, up to generation {model_end}"),
                        (band_symbol(), "model: 5%-95% of the count each generation")]
        legend_parts, height = legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        bottom = panel.bottom + 76 + height
        return region("decline", Box(column.x, y, column.width, bottom - y), parts + legend_parts), bottom

    def settled_run(self, column, y):
        """Where a run the model cannot explain keeps still, magnified to the counts it keeps within."""
        settled, counts = self.summary.settled, self.score.counts
        box = self.series_panel_box(column, y)
        low, high = self.magnified_range(settled)
        panel = Panel(box, (settled.first, max(settled.last, settled.first + 1)), high, yticks=4, ybottom=low)
        parts = frame(panel, f"Generations {settled.first}-{settled.last}, magnified", "generation",
                      ("cooperators", count_label))
        parts += share_axis(panel, self.summary.population)
        if settled.generations >= DENSITY_FROM:
            drawn = self.density(panel, settled)
            entries = [(density_symbol(), "this run: generations at each count (darker: more)")]
        else:
            drawn = [series(self.points(panel, settled.first, settled.last), panel, "observed", BLUE, 2)]
            entries = [(run_symbol(), "this run")]
        if settled.generations >= 2 * ROLLING_WINDOW:
            smoothed = decimate(centred_mean(counts, settled.first, settled.last, ROLLING_WINDOW),
                                settled.generations, panel)
            drawn.append(series(smoothed, panel, "observed-mean-casing", "white", 5))
            drawn.append(series(smoothed, panel, "observed-mean", BLUE, 2.2))
            entries.insert(1, (run_symbol(), f"this run: mean over {ROLLING_WINDOW} generations"))
        parts += clipped("whole", panel, drawn)
        legend_parts, height = legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        bottom = panel.bottom + 76 + height
        return region("long-run", Box(column.x, y, column.width, bottom - y), parts + legend_parts), bottom

    def settled_histogram(self, column, y):
        """How often each count came where a run the model cannot explain keeps still."""
        settled = self.summary.settled
        box = Box(column.x + PLOT_LEFT, y + 36, column.width - PLOT_LEFT - 30, self.histogram_height)
        observed = [n / settled.generations for n in settled.histogram]
        panel = Panel(box, (settled.low - 0.5, settled.high + 0.5), min(max(observed) * 1.3, 1), yticks=4, whole=False)
        parts = frame(panel, f"Cooperators per generation, {settled.first}-{settled.last}",
                      "cooperators in a generation",
                      ("share of generations", lambda value, step: tick_label(value * 100, step * 100) + "%"),
                      xticks=8)
        bar = self.bar_width(panel)
        parts += ['<g id="bars">'] + bars_with_marks(panel, bar, ((settled.low + i, share) for i, share in
                                                                  enumerate(observed)), []) + ["</g>"]
        entries = [(rect(8, -7, 14, 14, BLUE, ' fill-opacity="0.85"'), "this run")]
        width, height = legend_size(entries)
        shapes = [(panel.px(settled.low + i) - bar / 2 - 4, panel.py(share) - 4, panel.px(settled.low + i) + bar / 2 + 4)
                  for i, share in enumerate(observed)]
        place = self.free_corner(panel, shapes, width, height)
        bottom = panel.bottom + 60
        if place is None:
            place = (column.x + 20, bottom + 16)
            bottom += height + 10
        legend_parts, _ = legend(place[0], place[1], width + 1, entries)
        return region("histogram", Box(column.x, y, column.width, bottom - y), parts + legend_parts), bottom

    def slides(self):
        """Each panel, the summary and the notes as a page of its own at 16:9: drawn on a page of
        SLIDE_WIDTH x SLIDE_HEIGHT, with the panel stretched to it, and scaled up SLIDE_SCALE times
        on a page of 1920 x 1080, so that the smallest text is SLIDE_SCALE times the chart's."""
        column = Box(MARGIN, 0, SLIDE_WIDTH - 2 * MARGIN, 0)
        names = ("run", "magnified", "counts") if self.summary.unexplained else ("decline", "long-run", "counts")
        pages = []
        for name, draw, kind in zip(names, self.panels()[:3], ("series", "series", "histogram")):
            heading, top = self.slide_heading()
            # Drawn once to see how tall the panel's frame is, then with its plot stretched to fill the page.
            self.series_height, self.histogram_height = SERIES_HEIGHT, HISTOGRAM_HEIGHT
            _, bottom = draw(column, top)
            room = SLIDE_HEIGHT - SLIDE_FOOT - bottom
            if kind == "series":
                self.series_height += room
            else:
                self.histogram_height += room
            drawn, _ = draw(column, top)
            pages.append((name, heading + drawn))
        self.series_height, self.histogram_height = SERIES_HEIGHT, HISTOGRAM_HEIGHT
        entries = self.summary.entries(self.name)
        part = 0
        while entries:
            heading, top = self.slide_heading()
            count = len(entries)
            while True:
                drawn, bottom = self.summary_block(column, top, entries[:count],
                                                   "Summary" + (" (continued)" if part else ""))
                if bottom <= SLIDE_HEIGHT - SLIDE_FOOT or count == 1:
                    break
                count -= 1
            pages.append(("summary" + (f"-{part + 1}" if part else ""), heading + drawn))
            entries, part = entries[count:], part + 1
        heading, top = self.slide_heading()
        notes, _ = self.notes(top + 12, SLIDE_WIDTH)
        pages.append(("notes", heading + notes))
        slides = [(f"{number}-{name}", document(SLIDE_HEIGHT * SLIDE_SCALE, f"{chart_title(self.name)}: {name}",
                                                [f'<g transform="scale({SLIDE_SCALE})">'] + parts + ["</g>"],
                                                width=SLIDE_WIDTH * SLIDE_SCALE))
                  for number, (name, parts) in enumerate(pages, 1)]
        return [(name, own_ids(slide, f"slide{number}-")) for number, (name, slide) in enumerate(slides, 1)]

    def slide_heading(self):
        summary = self.summary
        width = SLIDE_WIDTH - 2 * MARGIN
        name = shortened(self.name, width / 2, SUBTITLE)
        said = f"{name}: {plural(summary.generations, 'generation')} of {summary.population} organisms"
        parts, y = [], 14 + LINE[SUBTITLE]
        for piece in wrapped(said, width, SUBTITLE):
            parts.append(text(MARGIN, y, piece, size=SUBTITLE, fill=MUTED))
            y += LINE[SUBTITLE]
        return region("heading", Box(0, 0, SLIDE_WIDTH, y), parts), y + 4


# A slide's page before it is scaled up, and the room kept below its panel.
SLIDE_WIDTH, SLIDE_HEIGHT, SLIDE_SCALE, SLIDE_FOOT = 960, 540, 2, 12


TAG = re.compile(r"<[^<>]*>")  # texts are escaped, so every < and > is a tag's
ID = re.compile(r'(?<=\s)id="([^"]*)"')
REFERENCE = re.compile(r"url\(#([^)]*)\)")


def own_ids(document, prefix):
    """The document with the prefix before each of its ids and each reference to one, so that a
    page showing several slides inline (the web page's presentation view) has every id once. An
    id the document gives twice (the summary's region and its group) gets its count after it."""
    given = {}

    def renamed(match):
        name = match.group(1)
        count = given[name] = given.get(name, 0) + 1
        return f'id="{prefix}{name}{f"-{count}" if count > 1 else ""}"'

    def tag(match):
        return REFERENCE.sub(lambda reference: f"url(#{prefix}{reference.group(1)})", ID.sub(renamed, match.group()))

    return TAG.sub(tag, document)


DENSITY_LEVELS = 100


def density_symbol():
    return "".join(rect(i * 6, -7, 6, 14, BLUE, f' fill-opacity="{(i + 1) / 5:.2f}"') for i in range(5))


def render_svg(score, model, prediction, summary, name):
    """The whole chart as one self-contained SVG document; name is already safe to show."""
    return Chart(score, model, prediction, summary, name).svg()


def render_slides(score, model, prediction, summary, name):
    """The chart as slides, each a self-contained SVG document of 1920 x 1080 whose smallest text
    is 30 pixels high: each panel, the summary (on two pages where it is long) and the notes, in
    reading order, as a list of (name, SVG text), the names numbered in that order ("1-decline",
    ...). Drawn from the same data as render_svg, and, like it, reads and writes nothing."""
    return Chart(score, model, prediction, summary, name).slides()
