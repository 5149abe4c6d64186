"""The chart of a run: its panels, its text kept inside them, and its model's marks."""

import os
import random
import re
import unittest
import xml.etree.ElementTree as ElementTree

from helpers import (PUBLISHED, SVG, Folder, analysed, chart_of, classes_of, ending_at_its_collapse, sampled_counts,
                     sampled_run, text_of, texts_of)
from cooperation.measure import shortened, text_width, wrapped
from cooperation.model import Model
from cooperation.runchart import centred_mean, render_slides, render_svg
from cooperation.summary import Summary
from cooperation.svg import SMALL, Box, Panel, count_label, decimate, frame
from cooperation.text import KEEP


class Chart(unittest.TestCase):
    def read_chart(self, path):
        with open(path, encoding="utf-8") as source:
            document = source.read()
        return document, ElementTree.fromstring(document)

    def test_an_axis_of_generations_or_counts_has_whole_ticks_only(self):
        # Generations and counts are whole: a step of 2.5 (spans of 13-20 in 6 or 8 ticks, as a
        # histogram of collapse generations has) would label ticks between them.
        for span in range(1, 400):
            for xticks in (6, 8):
                panel = Panel(Box(0, 0, 500, 200), (40.5, 40.5 + span), 10)
                parts = frame(panel, "t", "x", ("y", count_label), xticks)
                svg = ElementTree.fromstring(f'<svg xmlns="http://www.w3.org/2000/svg">{"".join(parts)}</svg>')
                ticks = [" ".join(t.itertext()) for t in svg.iter(SVG + "text")
                         if t.get("text-anchor") == "middle" and t.get("font-size") == str(SMALL)]
                with self.subTest(span=span, xticks=xticks):
                    self.assertTrue(ticks)
                    self.assertTrue(all(re.fullmatch("[0-9]+", tick) for tick in ticks), ticks)

    def test_full_and_partial_runs_are_drawn(self):
        cases = [
            # name, records, histogram bars, phrases in the chart and the summary, legend labels
            ("full run", sampled_run(10000), 20,
             ["10000 generations (0-9999)", "Collapse (19 or fewer cooperators): generation",
              "fit to Binomial(19, 1/2): chi-square"],
             ["this run", "model: mean", "model: 5%-95% of the count each generation",
              "this run's collapse: generation", "model's collapse: generation 54, 92.5% within 52-57",
              "this run: generations at each count (darker: more)", "this run: mean over 201 generations",
              "model: mean 9.5", "model: 6-13 cooperators, 93.6% of generations", "this run",
              "model: Binomial(19, 1/2)"]),
            ("partial run", sampled_run(40), 0, ["40 generations (0-39) of 1024 organisms, a partial run",
                                                 "not reached yet"],
             ["this run", "model: mean", "model: 5%-95% of the count each generation", "model's collapse"]),
        ]
        for name, content, bars, phrases, legends in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", content)
                result = folder.main("--renewed", "19", "--threshold", "0.5")  # the sampled runs' model
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertIn(f"Chart written to {folder.chart()}", text_of(result))

                document, svg = self.read_chart(folder.chart())
                self.assertEqual(svg.tag, SVG + "svg")
                texts = [t.replace("\u00a0", " ") for t in texts_of(svg)]
                for phrase in phrases:
                    self.assertTrue(any(phrase in t for t in texts), phrase)
                    self.assertIn(phrase, text_of(result))
                # The legends name what is drawn, and nothing else.
                labels = [" ".join(t.itertext()) for g in svg.iter(SVG + "g") if g.get("class") == "legend"
                          for t in g.iter(SVG + "text")]
                for legend in legends:
                    self.assertTrue(any(label.startswith(legend) for label in labels), (legend, labels))
                self.assertEqual(len(labels), len(legends), labels)
                # One line per series, however many records: the file stays small.
                for path in svg.iter(SVG + "path"):
                    self.assertLess(path.get("d", "").count("L"), 4000)
                self.assertLess(len(document), 200_000)
                # Self-contained: nothing fetched from elsewhere when it is opened.
                self.assertNotIn("href", document)
                self.assertNotIn("<script", document)
                self.assertEqual(sum(1 for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"), bars)

    def test_each_panels_legend_names_what_it_draws_and_nothing_else(self):
        # A label by its opening words, and the class of what it stands for.
        meanings = [("this run: generations at each count", "observed-density"),
                    ("this run: mean over", "observed-mean"), ("this run's collapse", "observed-collapse"),
                    ("this run", "observed"), ("model's collapse", "model-collapse"), ("model: mean", "model-mean"),
                    ("model: 5%-95%", "model-band"), ("model: 6-13", "model-band"), ("model: Binomial", "model-mark")]
        cases = [("a whole run", sampled_counts(10000)), ("a partial run", sampled_counts(40)),
                 ("collapsed from the start", [12] + sampled_counts(300, first=12)[1:]),
                 ("a short long run", [30, 15] + [1, 2, 3] * 20), ("one record", [532]),
                 ("never collapsing", [532, 541] + [1012] * 500), ("ending at its collapse", ending_at_its_collapse())]
        for name, counts in cases:
            for region in (g for g in chart_of(counts).iter(SVG + "g") if g.get("class") == "region"):
                with self.subTest(name, region=region.get("id")):
                    labels = [t.text for g in region.iter(SVG + "g") if g.get("class") == "legend"
                              for t in g.iter(SVG + "text")]
                    named = {next(css for words, css in meanings if label.startswith(words)) for label in labels}
                    drawn = {css for css in classes_of(region) if css in {css for _, css in meanings}}
                    if "observed-bar" in classes_of(region):
                        drawn = (drawn | {"observed"}) if any(float(r.get("height")) > 0 for r in region.iter(SVG + "rect")
                                                              if r.get("class") == "observed-bar") else drawn
                    self.assertEqual(named, drawn, labels)

    def test_every_text_fits_its_part_of_the_page_by_the_fonts_widths(self):
        # The browser check (chart-layout.py) asks a real font engine; this holds the chart to
        # the widths it measures with.
        long_name = "experiment_2024-06-01_seed42_population1024_long_run_" + "x" * 160 + ".csv"
        cases = [("a long name", sampled_counts(10000), long_name),
                 ("a realistic name", sampled_counts(10000), "experiment_2024-06-01_seed42_population1024_long_run.csv"),
                 ("a partial run", sampled_counts(40), long_name), ("one record", [532], long_name)]
        for name, counts, file_name in cases:
            score, prediction, summary = analysed(counts)
            svg = ElementTree.fromstring(render_svg(score, PUBLISHED, prediction, summary, file_name))
            for region in (g for g in svg.iter(SVG + "g") if g.get("class") == "region"):
                x, _, width, _ = (float(v) for v in region.get("data-box").split())
                for element in region.iter(SVG + "text"):
                    if element.get("transform"):
                        continue
                    with self.subTest(name, region=region.get("id"), text=element.text[:40]):
                        size, left = float(element.get("font-size")), float(element.get("x"))
                        extent = text_width(element.text, size, element.get("font-weight") == "bold")
                        anchor = element.get("text-anchor")
                        start = left - (extent if anchor == "end" else extent / 2 if anchor == "middle" else 0)
                        self.assertGreaterEqual(start, x - 0.5)
                        self.assertLessEqual(start + extent, x + width + 0.5)

    def test_the_long_runs_ink_outside_the_band_is_as_rare_as_its_generations(self):
        counts = sampled_counts(10000)
        score, prediction, summary = analysed(counts)
        svg = ElementTree.fromstring(render_svg(score, PUBLISHED, prediction, summary, "x.csv"))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        band = next(r for r in whole.iter(SVG + "rect") if r.get("class") == "model-band")
        top, bottom = float(band.get("y")), float(band.get("y")) + float(band.get("height"))
        inside = outside = 0.0
        for path in whole.iter(SVG + "path"):
            if path.get("class") != "observed-density":
                continue
            opacity = min(float(path.get("fill-opacity")), 1.0)  # as a renderer takes it
            for cell in re.findall(r"M([-\d.]+),([-\d.]+)h([-\d.]+)v([-\d.]+)", path.get("d")):
                x, y, width, height = (float(v) for v in cell)
                ink = width * height * opacity
                if top - 0.5 <= y and y + height <= bottom + 0.5:
                    inside += ink
                else:
                    outside += ink
        data = summary.long_run.outside_band
        self.assertAlmostEqual(outside / (inside + outside), data, delta=0.1 * data)

    def test_a_count_seen_once_in_a_long_run_is_still_drawn(self):
        # 200,000 generations, one of them with no cooperator: its cell is far lighter than any
        # other, and must still be seen.
        counts = [9] + [9, 10] * 100000
        counts[150001] = 0
        svg = chart_of(counts)
        cells = [path for path in svg.iter(SVG + "path") if path.get("class") == "observed-density"]
        self.assertTrue(cells)
        self.assertTrue(all(float(path.get("fill-opacity")) > 0 for path in cells),
                        [path.get("fill-opacity") for path in cells])

    def test_a_long_runs_line_keeps_each_pixel_columns_peak_and_trough(self):
        # Drawn at the chart's size, the line of a long run keeps, in each pixel column, the first,
        # lowest, highest and last of its points: it looks as if every point were drawn.
        draw = random.Random(7).random
        walk = [0.0]
        for _ in range(29999):
            walk.append(walk[-1] + draw() - 0.5)
        panel = Panel(Box(0, 0, 600, 200), (0, len(walk) - 1), 10)
        kept = decimate(enumerate(walk), len(walk), panel)
        self.assertLess(len(kept), len(walk) / 10)
        columns, drawn = {}, {}
        for points, into in ((enumerate(walk), columns), (kept, drawn)):
            for g, value in points:
                into.setdefault(int(g * 600 / (len(walk) - 1)), []).append(value)
        for column, values in columns.items():
            self.assertEqual((drawn[column][0], min(drawn[column]), max(drawn[column]), drawn[column][-1]),
                             (values[0], min(values), max(values), values[-1]), column)
        # A run the model does not apply to, drawn whole: three lone peaks and troughs as far above
        # and below its first count, each drawn.
        counts = [532 + (g % 2) * 2 - 1 for g in range(10000)]
        counts[0], counts[-1] = 532, 532
        peaks, troughs = (2503, 5007, 7511), (1251, 3755, 8259)
        for g in peaks:
            counts[g] = 600
        for g in troughs:
            counts[g] = 464
        score, prediction, _ = analysed(counts)
        summary = Summary(score, PUBLISHED, prediction, 10000, bonus="0")
        svg = ElementTree.fromstring(render_svg(score, PUBLISHED, prediction, summary, "x.csv"))
        self.assertIn("Generations 0-9999: the whole run", texts_of(svg))
        early = next(g for g in svg.iter(SVG + "g") if g.get("id") == "early")
        line = next(p for p in early.iter(SVG + "path") if p.get("class") == "observed")
        points = [(float(x), float(y)) for x, y in re.findall(r"([-\d.]+),([-\d.]+)", line.get("d"))]
        left, right = points[0][0], points[-1][0]
        top, bottom = min(y for _, y in points), max(y for _, y in points)
        self.assertAlmostEqual((points[0][1] - top) / (bottom - points[0][1]), 1, delta=0.05)
        for generations, height in ((peaks, top), (troughs, bottom)):
            for g in generations:
                x = left + g / 9999 * (right - left)
                self.assertTrue(any(abs(px - x) <= 1 and py == height for px, py in points), g)

    def test_the_long_run_holds_the_run_against_the_fresh_values_alone(self):
        svg = chart_of(sampled_counts(2000))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        drawn = [element.get("class") for element in whole.iter() if element.get("class")]
        # The model's band over the density, its mean over the run's; every model line flat across the panel.
        self.assertLess(drawn.index("observed-density"), drawn.index("model-band"))
        self.assertLess(drawn.index("observed-mean"), drawn.index("model-mean"))
        for element in whole.iter(SVG + "line"):
            if element.get("class", "").startswith("model"):
                self.assertEqual(element.get("y1"), element.get("y2"))

    def test_in_greyscale_the_models_mean_shows_over_the_runs_line(self):
        # Dark blue over mid-grey orange, the run's line would hide the model's mean where the two
        # meet: the mean goes on top, on a white casing dashed alike, so the run shows in its gaps.
        svg = chart_of(sampled_counts(10000))
        for panel, run in (("early", "observed"), ("inset", "observed"), ("whole", "observed-mean")):
            with self.subTest(panel):
                group = next(g for g in svg.iter(SVG + "g") if g.get("id") == panel)
                drawn = [element for element in group if element.get("class")]
                classes = [element.get("class") for element in drawn]
                mean = classes.index("model-mean")
                self.assertLess(classes.index(run), mean)
                casing, line = drawn[mean - 1], drawn[mean]
                self.assertEqual(casing.get("class"), "model-mean-casing")
                self.assertEqual(casing.get("stroke"), "white")
                self.assertGreaterEqual(float(casing.get("stroke-width")), float(line.get("stroke-width")) + 2)
                for key in ("d", "x1", "y1", "x2", "y2", "stroke-dasharray"):
                    self.assertEqual(casing.get(key), line.get(key), key)
                self.assertIsNotNone(line.get("stroke-dasharray"))

    def test_in_greyscale_the_long_runs_band_stays_apart_from_its_density(self):
        def grey(colour, opacity):  # as CSS's grayscale() shows the colour on white
            red, green, blue = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
            return opacity * (0.2126 * red + 0.7152 * green + 0.0722 * blue) + (1 - opacity) * 255

        svg = chart_of(sampled_counts(10000))
        whole = next(g for g in svg.iter(SVG + "g") if g.get("id") == "whole")
        drawn = [element for element in whole if element.get("class")]
        cells = [i for i, element in enumerate(drawn) if element.get("class") == "observed-density"]
        density = [grey(drawn[i].get("fill"), float(drawn[i].get("fill-opacity"))) for i in cells]
        self.assertGreater(max(density) - min(density), 150)
        band = next(i for i, element in enumerate(drawn) if element.get("class") == "model-band")
        # No grey of its own among the density's: only an outline, and over the density, on a white
        # casing, so that its edges show over the darkest cells.
        fill = drawn[band].get("fill")
        if fill != "none":
            shade = grey(fill, float(drawn[band].get("fill-opacity", "1")))
            self.assertGreater(min(abs(shade - level) for level in density), 20, (fill, shade))
        self.assertGreater(band, max(cells))
        casing = drawn[band - 1]
        self.assertEqual((casing.get("class"), casing.get("stroke"), casing.get("fill")),
                         ("model-band-casing", "white", "none"))
        self.assertGreaterEqual(float(casing.get("stroke-width")), float(drawn[band].get("stroke-width")) + 2)
        for key in ("x", "y", "width", "height"):
            self.assertEqual(casing.get(key), drawn[band].get(key), key)

    def test_the_moving_mean_is_centred_and_narrows_at_the_ends(self):
        counts = [1024, 0, 10, 20, 30, 40, 1024]
        means = list(centred_mean(counts, 1, 5, 3))
        self.assertEqual([g for g, _ in means], [1, 2, 3, 4, 5])
        self.assertEqual([m for _, m in means], [5, 10, 20, 30, 35])

    def test_histogram_bars_follow_the_long_run_counts(self):
        svg = chart_of([30, 15] + [9] * 3 + [10])  # the collapse in generation 1, then 9, 9, 9, 10
        heights = [float(r.get("height")) for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"]
        self.assertEqual(len(heights), 20)
        self.assertAlmostEqual(heights[9], 3 * heights[10], places=0)
        self.assertEqual([h for i, h in enumerate(heights) if i not in (9, 10)], [0.0] * 18)

    def test_the_histogram_stays_inside_its_panel_whatever_the_counts(self):
        # A short or stuck long run makes bars far taller than the model's marks; a run the model
        # cannot explain, counts above the renewed number, which the axis must reach.
        cases = [("stuck", [30, 15] + [9] * 50, 20), ("short", [30, 15, 3], 20), ("model", sampled_counts(3000), 20),
                 ("above the renewed number", sampled_counts(500)[:300] + [25, 31] + [9] * 100, 32)]
        for name, counts, bars in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                frame = next(r for r in svg.iter(SVG + "rect") if r.get("class") is None and
                             any(g.get("id") == "histogram" for g in svg.iter(SVG + "g") if r in list(g.iter())))
                top, left = float(frame.get("y")), float(frame.get("x"))
                right = left + float(frame.get("width"))
                drawn = [bar for bar in svg.iter(SVG + "rect") if bar.get("class") == "observed-bar"]
                self.assertEqual(len(drawn), bars)
                for bar in drawn:
                    self.assertGreaterEqual(float(bar.get("y")), top - 0.05)
                    self.assertGreaterEqual(float(bar.get("x")), left - 0.05)
                    self.assertLessEqual(float(bar.get("x")) + float(bar.get("width")), right + 0.05)

    def test_a_changed_model_is_named_in_every_label(self):
        cases = [
            # name, counts, population, model, words every model label holds, words none may hold
            ("50 renewed", sampled_counts(3000, renewed=50), 1024, Model(50, "0.5"),
             ["50"], ["Binomial(19", "- 19,", "the 19 lowest", "(19 or fewer", "19 or fewer cooperators"]),
            ("a 64 x 64 grid", sampled_counts(3000, first=2048), 4096, PUBLISHED, ["4096"], ["1024"]),
        ]
        for name, counts, population, model, words, absent in cases:
            with self.subTest(name):
                svg = chart_of(counts, model, population)
                texts = [t.replace("\u00a0", " ") for t in texts_of(svg)]
                whole = "\n".join(texts)
                for word in absent:
                    self.assertNotIn(word, whole)
                labels = [t for t in texts if "Binomial" in t or "renew" in t or "lowest" in t or "organisms" in t
                          or "fewer" in t]
                self.assertGreater(len(labels), 3, texts)
                for label in labels:
                    if "Binomial" in label or "fewer" in label or "lowest" in label:
                        self.assertTrue(any(word in label for word in words) or population != 1024, label)
                if population != 1024:
                    self.assertIn(f"of {population} organisms", whole)

    def test_runs_the_model_cannot_explain_are_drawn_whole_without_the_model_after_they_part(self):
        cases = [
            # name, counts, whether any prediction is drawn
            ("cooperators rising from the start", [532] + [1012] * 9999, False),
            ("above the renewed number after the collapse", sampled_counts(500)[:300] + [25] + [9] * 100, True),
        ]
        for name, counts, predicted in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                early = next(g for g in svg.iter(SVG + "g") if g.get("id") == "early")
                observed = [p for p in early.iter() if p.get("class") == "observed"]
                self.assertEqual(len(observed), 1)
                self.assertEqual(any(p.get("class", "").startswith("model") for p in early.iter()), predicted)
                whole = next((g for g in svg.iter(SVG + "g") if g.get("id") == "whole"), None)
                if whole is not None:
                    self.assertFalse(any(p.get("class", "").startswith("model") for p in whole.iter()))
                texts = "\n".join(texts_of(svg))
                self.assertIn("Not the model's run from generation", texts.replace("\u00a0", " "))
                self.assertNotIn("not reached yet", texts)
        # Drawn where its count moves, and magnified where it keeps still; nothing of a collapse.
        texts = texts_of(chart_of([532] + [1012] * 9999))
        for title in ("Generations 0-10: where the count moves", "Generations 1-9999, magnified"):
            self.assertIn(title, texts)
        self.assertFalse(any("collapse" in t.lower() for t in texts), texts)

    def test_a_run_the_model_does_not_apply_to_shows_where_its_count_moves_and_where_it_keeps_still(self):
        rng = random.Random(5)
        # Defectors renewed first (a bonus below 0) and a count that only wanders (a bonus of 0).
        rising, wandering = [532], [532]
        for _ in range(9999):
            defectors = 1024 - rising[-1]
            rising.append(1024 - (max(defectors - 19, 0) + bin(rng.getrandbits(19)).count("1")))
            culled = sum(rng.random() < wandering[-1] / 1024 for _ in range(19))
            wandering.append(wandering[-1] - culled + bin(rng.getrandbits(19)).count("1"))
        cases = [("-1", rising, "Generations 0-80: where the count moves", "less than"),
                 ("0", wandering, "Generations 0-9999: the whole run", "as much as")]
        for bonus, counts, first_title, earns in cases:
            with self.subTest(bonus=bonus):
                score, prediction, _ = analysed(counts)
                summary = Summary(score, PUBLISHED, prediction, 10000, bonus=bonus)
                svg = ElementTree.fromstring(render_svg(score, PUBLISHED, prediction, summary, "x.csv"))
                texts = texts_of(svg)
                settled = summary.settled
                self.assertIn(first_title, texts)
                self.assertIn(f"Generations {settled.first}-{settled.last}, magnified", texts)
                self.assertFalse(any(css.startswith("model") for css in classes_of(svg)), classes_of(svg))
                self.assertIn(f"gives a defector {earns} a cooperator", " ".join(texts))
                # The magnified panel's counts axis spans the counts it shows, with little to spare.
                long_run = next(g for g in svg.iter(SVG + "g") if g.get("id") == "long-run")
                ticks = [float(t.text) for t in long_run.iter(SVG + "text")
                         if t.get("text-anchor") == "end" and re.fullmatch("[0-9]+", t.text or "")]
                self.assertLessEqual(min(ticks), settled.low)
                self.assertGreaterEqual(max(ticks), settled.high)
                self.assertLess(max(ticks) - min(ticks), 3 * (settled.high - settled.low + 2), ticks)
                bars = [r for r in svg.iter(SVG + "rect") if r.get("class") == "observed-bar"]
                self.assertEqual(len(bars), settled.high - settled.low + 1)

    def test_slides_are_pages_of_1920_by_1080_with_text_of_at_least_28_pixels(self):
        cases = [("a whole run", sampled_counts(10000), None,
                  ["1-decline", "2-long-run", "3-counts", "4-summary", "5-notes"]),
                 ("a partial run", sampled_counts(40), None, ["1-decline", "2-long-run", "3-counts", "4-summary",
                                                              "5-notes"]),
                 ("a run of bonus -1", [532] + [1012] * 999, "-1", ["1-run", "2-magnified", "3-counts", "4-summary",
                                                                     "5-notes"])]
        for name, counts, bonus, names in cases:
            with self.subTest(name):
                score, prediction, _ = analysed(counts)
                summary = Summary(score, PUBLISHED, prediction, 10000, bonus=bonus)
                slides = render_slides(score, PUBLISHED, prediction, summary, "x.csv")
                self.assertEqual([slide for slide, _ in slides], names)
                for slide, document in slides:
                    svg = ElementTree.fromstring(document)
                    self.assertEqual((svg.get("width"), svg.get("height"), svg.get("viewBox")),
                                     ("1920", "1080", "0 0 1920 1080"), slide)
                    scale = float(re.fullmatch(r"scale\(([0-9.]+)\)", svg.find(SVG + "g").get("transform")).group(1))
                    sizes = [float(t.get("font-size")) * scale for t in svg.iter(SVG + "text")]
                    self.assertGreaterEqual(min(sizes), 28, slide)
                    # Every text on the page by the font's widths; the browser check measures them too.
                    for element in svg.iter(SVG + "text"):
                        if element.get("transform"):
                            continue
                        extent = text_width(element.text, float(element.get("font-size")),
                                            element.get("font-weight") == "bold")
                        left = float(element.get("x")) - {"end": extent, "middle": extent / 2}.get(
                            element.get("text-anchor"), 0)
                        self.assertGreaterEqual(left * scale, 0, (slide, element.text))
                        self.assertLessEqual((left + extent) * scale, 1920, (slide, element.text))
                        self.assertLessEqual(float(element.get("y")) * scale, 1080, (slide, element.text))
                    self.assertIn(f"Cooperation under selection: x.csv: {slide.split('-', 1)[1]}",
                                  svg.find(SVG + "title").text)


    def test_every_series_the_legend_names_is_visible(self):
        cases = [
            # name, counts
            ("one record", [532]),
            ("the collapse the last record", ending_at_its_collapse()),
            ("collapsed from the start", [12, 9, 10, 11]),
        ]
        for name, counts in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                early = next(g for g in svg.iter(SVG + "g") if g.get("id") == "early")
                observed = next(p for p in early.iter() if p.get("class") == "observed")
                if len(counts) == 1:
                    self.assertEqual(observed.tag, SVG + "circle")
                else:
                    self.assertGreater(observed.get("d").count("L"), 0)
        self.assertIn("The long run: none after the collapse", texts_of(chart_of(ending_at_its_collapse())))

    def test_the_histogram_legend_covers_no_bar(self):
        cases = [("low counts common", [30, 15] + [1, 2, 3] * 40), ("one bar at 100%", [30, 15] + [4] * 40),
                 ("a run of the model", sampled_counts(400))]
        for name, counts in cases:
            with self.subTest(name):
                svg = chart_of(counts)
                histogram = next(g for g in svg.iter(SVG + "g") if g.get("id") == "histogram")
                legend = next(g for g in histogram.iter(SVG + "g") if g.get("class") == "legend")
                labels = list(legend.iter(SVG + "text"))
                left = min(float(t.get("x")) for t in labels) - 38
                right = max(float(t.get("x")) + text_width(t.text, SMALL) for t in labels)
                top = min(float(t.get("y")) for t in labels) - SMALL
                for bar in histogram.iter(SVG + "rect"):
                    if bar.get("class") == "observed-bar" and float(bar.get("height")) > 0:
                        x, y, width = (float(bar.get(k)) for k in ("x", "y", "width"))
                        apart = x + width < left or x > right or y + float(bar.get("height")) < top
                        self.assertTrue(apart or y > max(float(t.get("y")) for t in labels) + 6, (name, x, y))

    def test_long_names_are_shortened_in_the_chart_and_whole_in_its_title(self):
        name = "experiment_2024-06-01_seed42_population1024_long_run_" + "x" * 150 + ".csv"
        score, prediction, summary = analysed(sampled_counts(200))
        svg = ElementTree.fromstring(render_svg(score, PUBLISHED, prediction, summary, name))
        self.assertEqual(svg.find(SVG + "title").text, "Cooperation under selection: " + name)
        for element in svg.iter(SVG + "text"):
            self.assertNotIn(name, element.text)
        self.assertTrue(any("\u2026" in t for t in texts_of(svg)))

    def test_text_is_measured_and_wrapped_by_width(self):
        self.assertEqual(text_width("MM", 16), 2 * 1767 * 16 / 2048)
        self.assertGreater(text_width("ab", 16, bold=True), text_width("ab", 16))
        lines = wrapped("one two three four five six", text_width("one two three", 16), 16)
        self.assertEqual(lines, ["one two three", "four five six"])
        short = shortened("a" * 100 + "b" * 100, 200, 16)
        self.assertLessEqual(text_width(short, 16), 200)
        self.assertTrue(short.startswith("a") and short.endswith("b") and "\u2026" in short, short)
        self.assertEqual(wrapped(f"p{KEEP}={KEEP}0.10", 10, 16),
                         [shortened(f"p{KEEP}={KEEP}0.10", 10, 16)])

    def test_a_name_with_control_characters_or_bytes_that_are_not_text_makes_a_well_formed_chart(self):
        folder = Folder(self)
        name = b"run\x01\x1b\x7f\xff<&>.csv"
        with open(os.path.join(folder.path.encode(), name), "w") as out:
            out.write(sampled_run(100))
        result = folder.main(os.fsdecode(name))
        self.assertEqual(result.returncode, 0, result.stderr)
        document, svg = self.read_chart(os.path.join(folder.path.encode(), b"run\x01\x1b\x7f\xff<&>.svg"))
        title = svg.find(SVG + "title").text
        self.assertEqual(title, "Cooperation under selection: run\\x01\\x1b\\x7f\\xff<&>.csv")
        self.assertIn("run\\x01\\x1b\\x7f\\xff<&>.csv: 100 generations", text_of(result))


if __name__ == "__main__":
    unittest.main()
