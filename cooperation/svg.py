"""The pieces the charts are drawn with: sizes, colours, panels and their axes, lines, text,
legends and symbols."""

import math
from collections import namedtuple

from .measure import shortened, text_width, wrapped
from .text import escape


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


# The run in a dark blue, solid; the model in a lighter orange, dashed or dotted: apart by
# lightness and line style in greyscale, and by hue for readers who see no red or green.
BLUE, ORANGE, BAND_FILL = "#1e3a8a", "#e8730c", "#fcd9b6"


GREY, GRID, INK, MUTED, PAGE = "#6b7280", "#e5e7eb", "#111827", "#374151", "#ffffff"
DASHED = ' stroke-dasharray="8 5"'
DOTTED = ' stroke-dasharray="2 3"'


# The model's mean goes over the run, whose dark line would hide it in greyscale if drawn on top;
# a white casing dashed alike edges each dash, and the run's line shows between the dashes.
MEAN_WIDTH, MEAN_CASING = 2.5, 5.5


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
    histogram, shares of generations), from 0, or from ybottom where a few counts far from 0 are
    magnified."""

    def __init__(self, box, xrange, ytop, yticks=5, whole=True, ybottom=None):
        self.x, self.y, self.width, self.height = box
        self.xmin, self.xmax = xrange
        if ybottom is None:
            self.ymin = 0
            self.ymax, self.ystep = nice_axis(ytop, yticks, whole)
        else:
            step = nice_step(ytop - ybottom, yticks)
            self.ystep = max(round(step), 1) if whole else step
            self.ymin = math.floor(ybottom / self.ystep + 1e-9) * self.ystep
            self.ymax = max(math.ceil(ytop / self.ystep - 1e-9) * self.ystep, self.ymin + self.ystep)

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
        return self.y + self.height - (value - self.ymin) / (self.ymax - self.ymin) * self.height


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


def model_mean_path(points, panel):
    return [series(points, panel, "model-mean-casing", "white", MEAN_CASING, DASHED),
            series(points, panel, "model-mean", ORANGE, MEAN_WIDTH, DASHED)]


def model_mean_line(x1, y1, x2, y2):
    return [line(x1, y1, x2, y2, "white", MEAN_CASING, DASHED + ' class="model-mean-casing"'),
            line(x1, y1, x2, y2, ORANGE, MEAN_WIDTH, DASHED + ' class="model-mean"')]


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


def document(height, title, parts, width=WIDTH):
    """A whole chart: the SVG header at the charts' width, its title and white page, then parts."""
    header = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}"'
        f' viewBox="0 0 {width:.0f} {height:.0f}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
        f"<title>{escape(title)}</title>",
        f'<rect width="{width:.0f}" height="{height:.0f}" fill="{PAGE}"/>',
    ]
    return "\n".join(header + parts + ["</svg>"]) + "\n"


def panel_frame(box, title):
    """A panel's title above it, and its white plotting area."""
    return [text(box.x, box.y - 12, title, size=HEADING, weight="bold"),
            rect(box.x, box.y, box.width, box.height, "white", f' stroke="{GREY}"')]


def grid_lines(panel, label_of=tick_label):
    """The panel's horizontal grid lines, each labelled on the left."""
    parts = []
    for value in ticks_between(panel.ymin, panel.ymax, panel.ystep):
        y = panel.py(value)
        parts.append(line(panel.x, y, panel.right, y, GRID))
        parts.append(text(panel.x - 8, y + 5, label_of(value, panel.ystep), size=SMALL, anchor="end"))
    return parts


def frame(panel, title, xlabel, ylabel, xticks=6, whole=True, ylabel_gap=62):
    """The panel's title, its plotting area with grid lines, and its bottom and left axes. ylabel
    is the left axis's title and the labeller of its ticks; the bottom axis's ticks are whole
    numbers (generations and counts) unless whole is False."""
    parts = panel_frame(panel, title) + grid_lines(panel, ylabel[1]) + x_axis(panel, xlabel, xticks, whole)
    parts.append(rotated(panel.x - ylabel_gap, panel.y + panel.height / 2, ylabel[0], -90))
    return parts


def x_axis(panel, xlabel, xticks=6, whole=True):
    """The panel's bottom axis: its ticks, their labels and its title."""
    parts = []
    span = panel.xmax - panel.xmin
    xstep = whole_step(span, xticks) if whole else nice_step(span, xticks)
    for value in ticks_between(panel.xmin, panel.xmax, xstep):
        x = panel.px(value)
        label = tick_label(value, xstep)
        parts.append(line(x, panel.bottom, x, panel.bottom + 5, INK))
        if x - text_width(label, SMALL) / 2 < panel.x - 6:
            # At the left corner a wide label, centred, would reach under the left axis's lowest one.
            parts.append(text(x - 4, panel.bottom + 22, label, size=SMALL))
        else:
            parts.append(text(x, panel.bottom + 22, label, size=SMALL, anchor="middle"))
    parts.append(text(panel.x + panel.width / 2, panel.bottom + 46, xlabel, anchor="middle"))
    return parts


def placeholder(box, message):
    """What an empty panel says instead, centred in it in grey, wrapped to its width."""
    pieces = wrapped(message, box.width - 40, LABEL)
    return [text(box.x + box.width / 2, box.y + box.height / 2 + (i - (len(pieces) - 1) / 2) * LINE[LABEL], piece,
                 anchor="middle", fill=GREY) for i, piece in enumerate(pieces)]


def bars_with_marks(panel, bar, observed, expected):
    """Bars of what was seen and, over them, the model's marks of what it expects: each of
    observed and expected (x, height) pairs."""
    parts = []
    for x, height in observed:
        top = panel.py(height)
        parts.append(rect(panel.px(x) - bar / 2, top, bar, panel.bottom - top, BLUE,
                          ' class="observed-bar" fill-opacity="0.85"'))
    for x, height in expected:
        middle, top = panel.px(x), panel.py(height)
        parts.append(line(middle - bar / 2 - 3, top, middle + bar / 2 + 3, top, "white", 6))
        parts.append(line(middle - bar / 2 - 3, top, middle + bar / 2 + 3, top, ORANGE, 3.5, ' class="model-mark"'))
    return parts


def notes_block(notes, top, width=WIDTH):
    """The notes at a chart's foot, small and muted across the page: the region and its bottom."""
    parts, y = [], top
    for note in notes:
        for piece in wrapped(note, width - 2 * MARGIN, SMALL):
            y += LINE[SMALL]
            parts.append(text(MARGIN, y - 5, piece, size=SMALL, fill=MUTED))
        y += 6
    return region("notes", Box(0, top, width, y - top), parts), y + 14


def rotated(x, y, content, angle):
    return text(x, y, content, anchor="middle", extra=f' transform="rotate({angle} {x:.1f} {y:.1f})"')


def count_label(value, step):
    return tick_label(value, step)


def share_axis(panel, population):
    """The share of the population on the right edge, beside the counts on the left."""
    bottom, top = panel.ymin / population, panel.ymax / population
    step = nice_step(top - bottom, 4)
    # From the first tick above the bottom, whose label would meet the last generation's at the corner.
    shares = [(share, tick_label(share * 100, step * 100) + "%") for share in ticks_between(bottom + step * 1e-6, top, step)]
    # The title clear of the widest label; labels as fine as 98.85%, of a few counts magnified,
    # leave it no room beside the panel, and the axis is left out.
    title = max(64, max((text_width(label, SMALL) for _, label in shares), default=0) + 19)
    if title + 10 > PLOT_RIGHT:
        return []
    parts = []
    for share, label in shares:
        y = panel.py(share * population)
        parts.append(line(panel.right, y, panel.right + 5, y, INK))
        parts.append(text(panel.right + 8, y + 5, label, size=SMALL))
    parts.append(rotated(panel.right + title, panel.y + panel.height / 2, "share of the population", 90))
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


def envelope_symbol():
    return line(0, -6, 30, -6, BLUE, 1.2) + line(0, 6, 30, 6, BLUE, 1.2)


def band_outline_symbol():
    return line(0, -7, 30, -7, ORANGE, 1.5, DOTTED) + line(0, 7, 30, 7, ORANGE, 1.5, DOTTED)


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


def dot_symbol():
    return f'<circle cx="15" cy="0" r="3.5" fill="{BLUE}" fill-opacity="0.6"/>'


def bar_symbol():
    return rect(8, -7, 14, 14, BLUE, ' fill-opacity="0.85"')


def mark_symbol():
    return line(2, 0, 28, 0, ORANGE, 3.5)
