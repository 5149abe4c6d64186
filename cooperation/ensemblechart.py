"""The chart of an ensemble: each model's runs against the model's distributions, and the
collapse across the models."""

import math
import os

from .ensemble import ONE_DRAW
from .measure import shortened, wrapped
from .model import BAND
from .statistics import FEWEST_FOR_TEST, normal_below
from .svg import (BAND_FILL, BLUE, COLUMNS, DASHED, DOTTED, GRID, HEADING, LABEL, LINE, MARGIN, MUTED, ORANGE,
                  PLOT_LEFT, SMALL, SUBTITLE, TITLE, WIDTH, Box, Panel, band_symbol, bar_symbol, bars_with_marks,
                  clipped, count_label, decimate, document, dot_symbol, envelope_symbol, frame, grid_lines, legend,
                  line, mark_symbol, model_mean_line, model_mean_path, model_mean_symbol, notes_block, panel_frame,
                  path_data, placeholder, rect, region, rotated, run_symbol, series, text, tick_label, ticks_between,
                  x_axis)
from .text import KEEP, percent, plural, shown


SET_HISTOGRAM_HEIGHT, SPREAD_HEIGHT, ACROSS_HEIGHT, OVER_TIME_HEIGHT, DEPARTURE_HEIGHT = 200, 80, 280, 240, 96
SPREAD_BINS = 24


class SignedPanel(Panel):
    """A panel whose y axis runs from -reach to reach about 0, for departures either way."""

    def __init__(self, box, xrange, reach):
        super().__init__(box, xrange, reach, yticks=2, whole=False)

    def py(self, value):
        return self.y + self.height / 2 - value / self.ymax * self.height / 2

    def grid_lines(self):
        parts = []
        for value in ticks_between(-self.ymax, self.ymax, self.ystep):
            y = self.py(value)
            parts.append(line(self.x, y, self.right, y, GRID))
            label = tick_label(value, self.ystep)
            parts.append(text(self.x - 8, y + 5, ("+" if value > 0 else "") + label.replace("-", "\u2212"),
                              size=SMALL, anchor="end"))
        return parts


def outside_symbol():
    return f'<circle cx="15" cy="0" r="3.5" fill="{BLUE}" stroke="white" stroke-width="1.5"/>'


class EnsembleChart:
    """ensemble.svg, laid out from the top down as the visualiser lays out a run's chart, with its
    drawing pieces and its measured text."""

    def __init__(self, ensemble):
        self.ensemble = ensemble
        self.width = WIDTH - 2 * MARGIN
        self.figures = []

    def svg(self):
        self.figures = []
        parts, y = self.heading()
        drawn, y = self.summary(y)
        parts += drawn
        for index, figures in enumerate(self.ensemble.sets):
            drawn, y = self.set_block(index, figures, y + 12)
            parts += drawn
        if len(self.ensemble.sets) >= 2:
            top = y + 12
            drawn, y = self.across(top)
            self.figure(None, "collapse-across-models", Box(0, 0, WIDTH, 0), top, y, drawn)
            parts += drawn
        drawn, height = self.notes(y + 12)
        parts += drawn
        return document(height, f"Cooperation under selection: the ensemble of {self.folder_name()}", parts)

    def folder_name(self):
        return shown(os.path.basename(os.path.abspath(self.ensemble.out)))

    def paragraph(self, x, y, content, width, size=LABEL, **style):
        """The text wrapped to width from baseline y; returns the parts and the next baseline."""
        parts = []
        for piece in wrapped(content, width, size, style.get("weight") == "bold"):
            parts.append(text(x, y, piece.replace(KEEP, " "), size=size, **style))
            y += LINE[size]
        return parts, y

    def heading(self):
        e = self.ensemble
        parts = [text(MARGIN, 44, "Cooperation under selection: an ensemble of runs", size=TITLE,
                      weight="bold")]
        name = shortened(self.folder_name(), self.width / 2, SUBTITLE)
        subtitle = (f"{plural(e.runs, 'run')} of {plural(len(e.sets), 'model')} in the folder {name}, each run"
                    " held to the model's distributions from its own first count of cooperators")
        drawn, y = self.paragraph(MARGIN, 44 + LINE[SUBTITLE] + 4, subtitle, self.width, SUBTITLE,
                                  fill=MUTED)
        return region("heading", Box(0, 0, WIDTH, y), parts + drawn), y + 12

    def summary(self, top):
        parts = []
        y = top + 20
        for said in self.ensemble.left_out_lines() + [ONE_DRAW]:
            drawn, y = self.paragraph(MARGIN, y, said, self.width)
            parts += drawn
        return region("summary", Box(0, top, WIDTH, y - top), parts), y

    def set_block(self, index, figures, top):
        parts, y = self.paragraph(MARGIN, top + 26, figures.model.label().capitalize(), self.width, HEADING,
                                  weight="bold")
        panels_top = y + 36
        left, left_bottom = self.collapse_histogram(figures, COLUMNS[0], panels_top, f"set-{index + 1}")
        right, right_bottom = self.spreads(figures, COLUMNS[1], panels_top, f"set-{index + 1}")
        self.figure(figures, "collapse", COLUMNS[0], panels_top - 36, left_bottom, left)
        self.figure(figures, "long-run", COLUMNS[1], panels_top - 36, right_bottom, right)
        over_time_top = max(left_bottom, right_bottom) + 12
        drawn, y = self.over_time(figures, over_time_top + 36, f"set-{index + 1}")
        self.figure(figures, "over-time", Box(0, 0, WIDTH, 0), over_time_top, y, drawn)
        parts += drawn
        y += 24
        for said in figures.lines():
            drawn, y = self.paragraph(MARGIN, y, said, self.width)
            parts += drawn
        return region(f"set-{index + 1}", Box(0, top, WIDTH, y - top), parts + left + right), y

    def collapse_histogram(self, figures, column, top, name):
        box = Box(column.x + PLOT_LEFT, top, column.width - PLOT_LEFT - 30, SET_HISTOGRAM_HEIGHT)
        runs, generations = len(figures.runs), figures.model.generations
        observed = {}
        for generation in figures.collapses:
            observed[generation] = observed.get(generation, 0) + 1
        expected = {}
        if figures.distribution is not None:
            expected = {g: p * runs for g, p in enumerate(figures.distribution[:generations]) if p * runs >= 0.005}
        shown = list(observed) + list(expected)
        low, high = (min(shown), max(shown)) if shown else (0, 1)
        tallest = max(list(observed.values()) + list(expected.values()) + [1])
        panel = Panel(box, (low - 0.5, high + 0.5), tallest * 1.15, yticks=4)
        parts = frame(panel, "Collapse generation of each run", "generation of the collapse",
                      ("runs", count_label), xticks=8)
        bar = panel.width / (panel.xmax - panel.xmin) * 0.7
        drawn = bars_with_marks(panel, bar, sorted(observed.items()), sorted(expected.items()))
        parts += clipped(f"{name}-collapse", panel, drawn)
        if not figures.collapses:
            parts += placeholder(panel, "no run collapsed")
        entries = [(bar_symbol(), "these runs")]
        if expected:
            entries.append((mark_symbol(), "model, from each run's own first count"))
        drawn_legend, height = legend(column.x + 20, panel.bottom + 76, column.width - 20, entries)
        return parts + drawn_legend, panel.bottom + 76 + height

    def over_time(self, figures, top, name):
        """The runs generation by generation through their decline, their mean and 5%-95% of them,
        beside the model's mean and band of the count mixed over the runs' own first counts."""
        box = Box(MARGIN + PLOT_LEFT, top, self.width - PLOT_LEFT - 30, OVER_TIME_HEIGHT)
        end = figures.decline_end()
        runs = figures.runs_over_time(end)
        model = figures.decline if figures.applies else None
        # The generations the model's figures were kept for, and the last one drawn.
        kept = sorted(set(range(0, end + 1, model.stride)) | {end}) if model else []
        top_count = max([high for _, _, high in runs] + [model.figure(model.upper, g) for g in kept] + [1])
        panel = Panel(box, (0, max(end, 1)), top_count * 1.05)
        if not figures.collapses:
            title = f"Generations 0-{end} of the runs"
        elif end >= max(figures.collapses):
            title = f"Generations 0-{end}: the runs through their collapse"
        else:  # a run that never collapses keeps only its first generations
            title = f"Generations 0-{end} of the runs, as far as every run is kept"
        parts = frame(panel, title, "generation", ("cooperators", count_label), xticks=10)
        drawn, size = [], end + 1
        if model:
            upper = [(g, model.figure(model.upper, g)) for g in kept]
            lower = [(g, model.figure(model.lower, g)) for g in kept]
            drawn.append(f'<path class="model-band" d="{path_data(upper + lower[::-1], panel)} Z"'
                         f' fill="{BAND_FILL}" stroke="none"/>')
            for edge in (lower, upper):
                drawn.append(series(decimate(edge, len(edge), panel), panel, "model-band-edge", ORANGE, 1.2,
                                    DOTTED))
        for i, css in ((1, "runs-lower"), (2, "runs-upper")):
            drawn.append(series(decimate(((g, runs[g][i]) for g in range(size)), size, panel), panel, css, BLUE, 1.2))
        drawn.append(series(decimate(((g, runs[g][0]) for g in range(size)), size, panel), panel, "runs-mean",
                            BLUE, 2.2))
        if model:
            mean = [(g, model.figure(model.mean, g)) for g in kept]
            drawn += model_mean_path(decimate(mean, len(mean), panel), panel)
        parts += clipped(f"{name}-over-time", panel, drawn)
        entries = [(run_symbol(), "these runs: their mean each generation"),
                   (envelope_symbol(), "these runs: 5%-95% of them each generation")]
        if model:
            entries += [(model_mean_symbol(), "model: mean, from each run's own first count"),
                        (band_symbol(), "model: 5%-95% of the count each generation")]
        drawn_legend, height = legend(MARGIN + 20, panel.bottom + 76, self.width - 20, entries)
        parts += drawn_legend
        bottom = panel.bottom + 76 + height
        if model:
            drawn, bottom = self.departures(figures, box, end, runs, bottom + 12 + 36, name)
            parts += drawn
        return parts, bottom

    def departures(self, figures, box, end, runs, top, name):
        """The runs' figures of each generation less the model's, each in a strip of its own inside
        the model's pointwise 95% envelope for that many runs, on the generations of the panel
        above: their mean, and their 5% and 95% points (their one count, for a set of one run)."""
        decline, count = figures.decline, len(figures.runs)
        kept = [g for g in decline.generations if g <= end]
        outside = [set(below + above) for below, above in figures.departures(end)]  # as the summary names them
        strips = [("mean", "Their mean count less the model's mean", decline.mean, decline.mean_envelope, 0),
                  ("lower", "Their 5% point less the model's 5% point", decline.lower, decline.lower_envelope, 1),
                  ("upper", "Their 95% point less the model's 95% point", decline.upper, decline.upper_envelope, 2)]
        if count == 1:
            strips = [("mean", "Its count less the model's mean", decline.mean, decline.mean_envelope, 0)]
        parts, y = [], top
        for key, title, reference, envelope, index in strips:
            panel_box = Box(box.x, y, box.width, DEPARTURE_HEIGHT)
            centre = [decline.figure(reference, g) for g in kept]
            edges = [decline.figure(envelope, g) for g in kept]
            low = [(g, a - c) for g, (a, _), c in zip(kept, edges, centre)]
            high = [(g, b - c) for g, (_, b), c in zip(kept, edges, centre)]
            seen = [(g, runs[g][index] - c) for g, c in zip(kept, centre)]
            reach = max([abs(v) for _, v in low + high + seen] + [0.5]) * 1.1
            panel = SignedPanel(panel_box, (0, max(end, 1)), reach)
            parts += panel_frame(panel, title) + panel.grid_lines()
            drawn = [f'<path class="envelope" d="{path_data(high + low[::-1], panel)} Z" fill="{BAND_FILL}"'
                     ' stroke="none"/>']
            for edge in (low, high):
                drawn.append(series(edge, panel, "envelope-edge", ORANGE, 1.2, DOTTED))
            drawn += model_mean_line(panel.x, panel.py(0), panel.right, panel.py(0))
            drawn.append(series(seen, panel, "runs-departure", BLUE, 2.2))
            for g, value in seen:
                if g in outside[index]:
                    drawn.append(f'<circle class="outside-envelope" cx="{panel.px(g):.1f}" cy="{panel.py(value):.1f}"'
                                 f' r="3.5" fill="{BLUE}" stroke="white" stroke-width="1.5"/>')
            parts += clipped(f"{name}-{key}-departure", panel, drawn)
            y = panel.bottom + 12 + 36
        # The generations once, under the last strip.
        parts += x_axis(panel, "generation", xticks=10)
        bottom = panel.bottom + 58
        entries = [(run_symbol(), "these runs less the model, each generation"),
                   (outside_symbol(), "outside the envelope"),
                   (model_mean_symbol(), "the model's own figure (0)"),
                   (band_symbol(), f"model: pointwise 95% envelope for {plural(count, 'run')} from their own first"
                                   " counts")]
        drawn_legend, height = legend(MARGIN + 20, bottom + 18, self.width - 20, entries)
        return parts + drawn_legend, bottom + 18 + height

    def figure(self, figures, kind, column, top, bottom, parts):
        """One figure, kept to be written also as a file of its own: its parts and where they lie."""
        label = figures.model.label().capitalize() if figures else "Collapse across the models"
        self.figures.append((f"{figures.model.key}-{kind}" if figures else kind, label,
                             Box(column.x - MARGIN if column.x > MARGIN else 0, top, column.width + 2 * MARGIN
                                 if column.width < WIDTH else WIDTH, bottom - top), parts))

    def figure_files(self):
        """Each figure as a page of its own, named for its model and kind: (name, SVG)."""
        if not self.figures:
            self.svg()
        for name, label, box, parts in self.figures:
            heading, y = self.paragraph(MARGIN, 30, label, box.width - 2 * MARGIN, HEADING, weight="bold")
            top = y + 2
            moved = [f'<g transform="translate({-box.x:.1f},{top - box.y:.1f})">'] + parts + ["</g>"]
            body = (region("heading", Box(0, 0, box.width, top), heading)
                    + region("figure", Box(0, top, box.width, box.height), moved))
            yield f"{name}.svg", document(box.height + top, f"{label}: {name}", body, width=box.width)

    def spreads(self, figures, column, top, name):
        """The long-run mean and variance of each run, against the model's distribution of each."""
        if figures.means is None:
            box = Box(column.x + PLOT_LEFT, top, column.width - PLOT_LEFT - 30, SET_HISTOGRAM_HEIGHT)
            message = ("the model is not drawn for this set" if not figures.applies else
                       f"no run has {FEWEST_FOR_TEST} generations after its collapse")
            return panel_frame(box, "The long run of each run") + placeholder(box, message), box.y + box.height + 20
        chain, n = figures.chain, figures.typical_length
        mean_spread = math.sqrt(chain.variance / n)
        variance_spread = math.sqrt(chain.sample_variance_variance(n))
        parts, y = [], top
        for figure, title, xlabel, values, centre, spread in (
                ("mean", "Long-run mean of each run", "mean count of cooperators after the collapse",
                 figures.long_means, chain.mean, mean_spread),
                ("variance", "Long-run variance of each run", "variance of the count after the collapse",
                 figures.long_variances, chain.variance, variance_spread)):
            if figure == "variance" and figures.variances is None:
                box = Box(column.x + PLOT_LEFT, y, column.width - PLOT_LEFT - 30, SPREAD_HEIGHT)
                parts += panel_frame(box, title) + placeholder(box, "every count is 0 or 1: the variance follows"
                                                                     " from the mean")
                y = box.y + box.height + 12 + 36
                continue
            drawn, bottom = self.spread_panel(column, y, title, xlabel, values, centre, spread, f"{name}-{figure}")
            parts += drawn
            y = bottom + 12 + 36
        entries = [(bar_symbol(), "these runs"), (mark_symbol(), "model: one run's distribution"),
                   (model_mean_symbol(), "model: its mean")]
        drawn_legend, height = legend(column.x + 20, y - 36 + 14, column.width - 20, entries)
        return parts + drawn_legend, y - 36 + 14 + height

    def spread_panel(self, column, top, title, xlabel, values, centre, spread, name):
        box = Box(column.x + PLOT_LEFT, top, column.width - PLOT_LEFT - 30, SPREAD_HEIGHT)
        low = min(min(values), centre - 3.5 * spread)
        high = max(max(values), centre + 3.5 * spread)
        width = (high - low) / SPREAD_BINS or 1.0
        counts = [0] * SPREAD_BINS
        for value in values:
            counts[min(int((value - low) / width), SPREAD_BINS - 1)] += 1
        expected = [len(values) * (normal_below((low + (i + 1) * width - centre) / spread)
                                   - normal_below((low + i * width - centre) / spread)) for i in range(SPREAD_BINS)]
        panel = Panel(box, (low, high), max(counts + expected) * 1.15, yticks=2)
        parts = frame(panel, title, xlabel, ("runs", tick_label), xticks=5, whole=False, ylabel_gap=56)
        drawn = []
        for i, count in enumerate(counts):
            if count:
                y = panel.py(count)
                drawn.append(rect(panel.px(low + i * width) + 0.5, y, panel.px(low + width) - panel.px(low) - 1,
                                  panel.bottom - y, BLUE, ' class="observed-bar" fill-opacity="0.85"'))
        curve = [(low + (i + 0.5) * width, count) for i, count in enumerate(expected)]
        drawn.append(series(curve, panel, "model-distribution", ORANGE, 2.5))
        x = panel.px(centre)
        drawn.append(line(x, panel.y, x, panel.bottom, ORANGE, 2, DASHED + ' class="model-mean"'))
        parts += clipped(name, panel, drawn)
        return parts, panel.bottom + 46

    def across(self, top):
        sets, varied = self.ensemble.sets, self.ensemble.varied
        box = Box(MARGIN + PLOT_LEFT, top + 36, self.width - PLOT_LEFT - 30, ACROSS_HEIGHT)
        highest = max([max(s.collapses, default=0) for s in sets]
                      + [s.quantile(BAND[1]) for s in sets if s.applies] + [1])
        panel = Panel(box, (-0.5, len(sets) - 0.5), min(highest, max(s.model.generations for s in sets)) * 1.08)
        against = "the renewed count" if varied == ["renewed"] else "the model"
        parts = panel_frame(panel, f"Collapse generation against {against}") + grid_lines(panel)
        parts.append(rotated(panel.x - 62, panel.y + panel.height / 2, "generation of the collapse", -90))
        slot = panel.width / len(sets)
        half = min(slot * 0.3, 60)  # half the width of a model's band
        drawn, label_bottom = [], panel.bottom
        for i, figures in enumerate(sets):
            x = panel.px(i)
            if figures.applies:
                early, late = panel.py(figures.quantile(BAND[1])), panel.py(figures.quantile(BAND[0]))
                drawn.append(rect(x - half, early, 2 * half, late - early, BAND_FILL, ' class="model-band"'))
                for edge in (early, late):
                    drawn.append(line(x - half, edge, x + half, edge, ORANGE, 1.2,
                                      DOTTED + ' class="model-band-edge"'))
            for j, generation in enumerate(figures.collapses):
                # Apart across the band, in an order that never repeats, so that equal ones do not hide each other.
                spread = ((j * 0.6180339887) % 1 - 0.5) * 1.6 * half
                drawn.append(f'<circle class="observed-collapse" cx="{x + spread:.1f}"'
                             f' cy="{panel.py(generation):.1f}" r="2.5" fill="{BLUE}" fill-opacity="0.5"/>')
            if figures.applies:
                middle = panel.py(figures.quantile(0.5))
                drawn.append(line(x - 1.2 * half, middle, x + 1.2 * half, middle, ORANGE, 2.5,
                                  DASHED + ' class="model-median"'))
            label = figures.model.label(varied) if varied else figures.model.label()
            y = panel.bottom + 22
            pieces = wrapped(label, slot - 8, SMALL)
            if figures.applies:
                # Whole generations: the band holds more than the 90% between its points, and its own share.
                early, late = figures.quantile(BAND[0]), figures.quantile(BAND[1])
                pieces += wrapped(f"band: {percent(sum(figures.distribution[early:late + 1]))} of runs", slot - 8,
                                  SMALL)
            for piece in pieces:
                parts.append(text(x, y, piece, size=SMALL, anchor="middle"))
                y += LINE[SMALL]
            label_bottom = max(label_bottom, y)
        parts += clipped("across", panel, drawn)
        entries = [(dot_symbol(), "a run's collapse"), (model_mean_symbol(), "model: median"),
                   (band_symbol(), "model: its 5% to 95% point, and the share of runs that band holds (under"
                                   " each model)")]
        drawn_legend, height = legend(MARGIN + 20, label_bottom + 14, self.width - 20, entries)
        bottom = label_bottom + 14 + height
        return region("across", Box(0, top, WIDTH, bottom - top), parts + drawn_legend), bottom

    def notes(self, top):
        notes = ["Each model is one program, built once and run with each seed in a folder of its own; a run's"
                 " collapse is its first generation with the renewed count or fewer cooperators, and its long run"
                 " every generation after that.",
                 "The model's distribution of the collapse generation is the visualiser's, propagated exactly from"
                 " each run's own first count and mixed in the runs' proportions; after the collapse each count is"
                 " the renewed organisms' fresh values alone, whose exact mean and variance give a run's long-run"
                 " figures their distributions (drawn as normal curves).",
                 "Through the decline: each generation the runs' mean count and the counts that 5% and 95% of them"
                 " reach, beside the model's mean and 5%-95% band of the count, each run's chain followed exactly"
                 " from its own first count and mixed alike. Below it, each of the three less the model's, inside"
                 " the model's pointwise 95% envelope for that many runs from their own first counts: for the mean,"
                 " the normal's about the model's mean with the exact variance of a mean of such runs; for the 5% and"
                 " 95% points, the 2.5% and 97.5% points of the distribution of that count of independent runs (exact"
                 " for up to 1,219 runs). Being pointwise, an envelope is left by the model's own runs in about 1"
                 " generation in 20."]
        return notes_block(notes, top)
