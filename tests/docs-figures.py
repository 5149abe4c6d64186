#!/usr/bin/env python3
"""The figures that README.md and the pages under docs/ quote from runs, held to what the
project prints: the published run's console and summary, from a real run of the built program;
the README's sweep and tries, from the small outputs that scripts/make-docs-ensemble.sh and
scripts/make-docs-tries.sh regenerate (docs/ensemble-summary.txt, docs/ensemble-figures.txt,
docs/tries-summaries.txt); and the figures that make-docs-ensemble.sh works out itself, from a
small sweep's runs. A figure that differs fails with its file and line, and with what
the project prints in its place.

Usage: python3 tests/docs-figures.py --program PROGRAM
The figures are the published model's: a changed build makes another run.
"""

import argparse
import difflib
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from cooperation.model_values import ModelValues, published_model  # noqa: E402
from cooperation.model import Model, binomial_pmf, quantile  # noqa: E402
from cooperation.statistics import ENSEMBLES, drawn_error, two_sided_p  # noqa: E402
from helpers import sweep, tiny, write_run  # noqa: E402  (beside this script, so on the path)

DOCS = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))
                              if name.endswith(".md"))
ARGUMENTS = None
SOURCES = {}  # name: the lines the project prints


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as source:
        return source.read()


def published_run():
    """The console lines and the summary of the published run, as a user gets them."""
    folder = tempfile.mkdtemp(prefix="docs figures ")
    try:
        os.symlink(os.path.join(ROOT, "Visualize.py"), os.path.join(folder, "Visualize.py"))
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith(("PYTHON", "COOPERATION_"))}
        ran = subprocess.run([ARGUMENTS.program], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=300, check=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    console, summary = re.split(r"Done \(took [0-9]+ ms\)\n?", ran.stdout.decode(), maxsplit=1)
    return console.splitlines(), summary.splitlines()


def sections(lines, heading):
    """The lines after each heading line that starts so, by the rest of that heading line."""
    found, name = {}, None
    for line in lines:
        if line.startswith(heading):
            name = line[len(heading):]
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def setUpModule():
    console, summary = published_run()
    SOURCES["the published run's console"] = console
    SOURCES["the published run's summary"] = summary
    SOURCES["docs/ensemble-summary.txt"] = read("docs/ensemble-summary.txt").splitlines()
    SOURCES["docs/ensemble-figures.txt"] = read("docs/ensemble-figures.txt").splitlines()
    for command, lines in sections(read("docs/tries-summaries.txt").splitlines(), "== ").items():
        SOURCES["try: " + command] = lines


def key(line):
    """What a printed line says before its first figure: the lines of a quoted block are matched
    with the printed lines by it."""
    return re.split(r"[0-9]", line, maxsplit=1)[0]


def quoted_blocks(text):
    """The indented blocks of a page, each as (first line number, lines without the block's
    indentation)."""
    blocks, current, start = [], [], 0
    for number, line in enumerate(text.splitlines() + [""], 1):
        if line.startswith("    ") and line.strip():
            if not current:
                start = number
            current.append(line)
            continue
        if current:
            indent = min(len(line) - len(line.lstrip(" ")) for line in current)
            blocks.append((start, [line[indent:] for line in current]))
            current = []
    return blocks


def source_of(block):
    """The printed lines that a quoted block is from: those that share most of its lines' keys."""
    best, best_shared = None, 0
    for name, lines in SOURCES.items():
        keys = {key(line) for line in lines if len(key(line).strip()) >= 4}
        shared = sum(key(line) in keys for line in block)
        if shared > best_shared:
            best, best_shared = name, shared
    return best


class QuotedOutput(unittest.TestCase):
    """Every block that quotes printed lines quotes them as printed, in the order printed."""

    def test_every_quoted_block_is_printed_as_it_stands(self):
        found = {}
        for page in DOCS:
            for start, block in quoted_blocks(read(page)):
                name = source_of(block)
                if name is None:
                    continue
                found.setdefault(page, set()).add(name)
                printed = SOURCES[name]
                for offset, line in enumerate(block):
                    with self.subTest(page=page, line=start + offset):
                        same_key = difflib.get_close_matches(line, [p for p in printed if key(p) == key(line)], 1, 0)
                        if line not in printed:
                            self.fail(f"{page}:{start + offset}: {line!r}, where {name} prints"
                                      f" {same_key[0] if same_key else 'no such line'!r}")
                with self.subTest(page=page, line=start):
                    starts = [i for i in range(len(printed) - len(block) + 1) if printed[i:i + len(block)] == block]
                    if not starts:
                        self.fail(f"{page}:{start}: the block's lines are not in the order {name} prints them")
        # The pages that quote a run must still be found to: a block that no longer matches any
        # printed line would otherwise go unchecked.
        expected = {"README.md": {"the published run's console", "the published run's summary",
                                  "docs/ensemble-summary.txt"},
                    "docs/chart.md": {"the published run's summary"},
                    "docs/sweeps.md": {"docs/ensemble-summary.txt"}}
        for page, names in expected.items():
            self.assertLessEqual(names, found.get(page, set()), f"{page} no longer quotes what it quoted")


def words_with_lines(text):
    return [(word, number) for number, line in enumerate(text.splitlines(), 1) for word in line.split()]


def minus(figure):
    return figure.replace("-", "\u2212")


def percent(share, decimals):
    return f"{100 * share:.{decimals}f}%"


def published_fresh_share():
    """The share of cooperators once defectors rank first: all but the fresh values that defect."""
    model = published_model()
    population, renewed = model.width * model.height, model.renewed
    p = Model(renewed, model.threshold).p
    return (population - renewed * (1 - p)) / population


SUMMARY = "the published run's summary"
COLLAPSE = r"^Collapse \(\d+ or fewer cooperators\): generation (\d+)$"
PREDICTED = r"^  model: generation (\d+) \(([0-9.]+%) between (\d+) and (\d+)\)$"
LONG_RUN = r"^After it, generations (\d+)-(\d+): mean ([0-9.]+) cooperators, standard deviation ([0-9.]+)$"
FRESH = r"^  model Binomial\((\d+), [^)]+\): mean ([0-9.]+), standard deviation ([0-9.]+)$"
OUTSIDE = r"^  outside (\d+)-(\d+) cooperators: ([0-9.]+%) of generations, the model ([0-9.]+%)$"
VARIANCE = r"^  mean against the model: z = \S+, two-sided p = \S+; variance ([0-9.]+) against ([0-9.]+): z = (\S+), two-sided"
FIT = r"^  fit to [^:]+: chi-square ([0-9.]+) on (\d+) degrees of freedom, (p = [0-9.]+)$"
START = r"^Cooperators: (\d+) of (\d+) in generation 0, (\d+) in generation (\d+)$"
OUT_OF_MODEL = r"^Not the model's run, in which a defector earns more: with a defector bonus of (\S+) "
SETTLED = r"^Generations (\d+)-(\d+): (\d+) to (\d+) cooperators, mean ([0-9.]+), standard deviation ([0-9.]+)$"
ENSEMBLE = "docs/ensemble-summary.txt"
FIGURES = "docs/ensemble-figures.txt"
PUBLISHED_SET = r"^Renewed 19, threshold 0\.5, bonus 1, 32 x 32, 10000 generations:\n(?:  .*\n)*?"
MEAN_COLLAPSE = r"  their mean collapse generation ([0-9.]+) against the model's ([0-9.]+): z = (\S+), (p = [0-9.]+) "
COLLAPSE_FIT = r"  fit of the collapse generations to the model: chi-square \S+ over \d+ categories, (p = [0-9.]+) "
LOWER_DEPARTURE = r"  Through the decline .* their 5% point above it in (\d+) generations between (\d+) and (\d+);"
FURTHER_SEEDS = (r"^renewed19_\S+, seeds 201-2200: their mean collapse generation ([0-9.]+) against the model's ([0-9.]+):"
                 r" z = (\S+),")

# Each figure the prose quotes: the page, where the figures come from, the pattern of the printed
# line(s) that hold them, and the phrase the page must hold, made from the pattern's groups.
PHRASES = [
    ("README.md", SUMMARY, START, lambda m: f"from {m[1]} in generation 0 to the"),
    ("README.md", SUMMARY, FRESH, lambda m: f"Binomial({m[1]}, ½), mean {m[2]}, standard deviation {m[3]}"),
    ("README.md", SUMMARY, PREDICTED, lambda m: f"holds the collapse with a chance of {m[2]}"),
    ("README.md", SUMMARY, OUTSIDE, lambda m: f"its band of {m[1]} to {m[2]} cooperators"),
    ("README.md", SUMMARY, COLLAPSE + r"\n" + PREDICTED[1:],
     lambda m: f"The collapse comes where the model says ({m[1]} against {m[2]}, inside its {m[4]}-{m[5]})"),
    ("README.md", SUMMARY, LONG_RUN, lambda m: f"none of the {int(m[2]) - int(m[1]) + 1:,} after this run's collapse"),
    ("README.md", SUMMARY, START + r"\n(?:.*\n)*?" + LONG_RUN[1:],
     lambda m: f"The {percent(float(m[7]) / int(m[2]), 2)} of cooperators in the long run"),
    ("README.md", FIGURES, r"^renewed19_\S+: (\d+) of (\d+) runs have a generation without cooperators$",
     lambda m: f"({m[1]} of the published model's {m[2]} runs in the sweep below have one)"),
    ("README.md", SUMMARY, OUTSIDE,
     lambda m: f"{m[3]} of its generations lie outside {m[1]}-{m[2]} cooperators, where the model expects {m[4]}"),
    ("README.md", SUMMARY, FIT, lambda m: f"(chi-square {m[3]})"),
    ("README.md", SUMMARY, VARIANCE,
     lambda m: f"their variance, {m[1]} against the model's {m[2]}, is lower than one run in a few hundred"
               f" would give (z = {minus(m[3])})"),
    ("README.md", SUMMARY, COLLAPSE, lambda m: f"The published run's collapse at generation {m[1]}"),
    ("README.md", ENSEMBLE, PUBLISHED_SET + r"  Collapse \(19 or fewer cooperators\): generations (\d+)-(\d+) ",
     lambda m: f"is one of many between {m[1]} and {m[2]}"),
    ("README.md", "try: ./sweep.py --renewed 50 --seeds 1 --out tries/renewed50", COLLAPSE,
     lambda m: f"The run collapses in generation {m[1]}, as the model says"),
    ("README.md", "try: ./sweep.py --renewed 50 --seeds 1 --out tries/renewed50", FRESH,
     lambda m: f"its long run is Binomial({m[1]}, ½), around {m[2]} cooperators"),
    ("README.md", "try: ./sweep.py --threshold 0.75 --seeds 1 --out tries/threshold0.75", START,
     lambda m: f"The run starts at {m[1]} of {m[2]} (a quarter)"),
    ("README.md", "try: ./sweep.py --threshold 0.75 --seeds 1 --out tries/threshold0.75", COLLAPSE,
     lambda m: f"collapses in generation {m[1]}, where"),
    ("README.md", "try: ./sweep.py --threshold 0.75 --seeds 1 --out tries/threshold0.75", FRESH,
     lambda m: f"its long run is Binomial({m[1]}, ¼), around {m[2]}."),
    ("README.md", "try: ./sweep.py --width 64 --height 64 --seeds 1 --out tries/grid64", START,
     lambda m: f"The run starts at {m[1]} of {m[2]}"),
    ("README.md", "try: ./sweep.py --width 64 --height 64 --seeds 1 --out tries/grid64", COLLAPSE,
     lambda m: f"collapses in generation {m[1]}, four times later"),
    ("README.md", "try: ./sweep.py --defector-bonus -1 --seeds 1 --out tries/bonus-1", OUT_OF_MODEL,
     lambda m: "cannot explain this run: its summary says so"),
    ("README.md", "try: ./sweep.py --defector-bonus -1 --seeds 1 --out tries/bonus-1", SETTLED,
     lambda m: f"generation {m[1]} on, where it keeps between {m[3]} and {m[4]} cooperators (mean {m[5]})"),
    ("README.md", "try: ./sweep.py --defector-bonus -1 --seeds 1 --out tries/bonus-1", START,
     lambda m: f"its last count is {m[3]}, in generation {m[4]}"),
    ("README.md", "try: ./sweep.py --defector-bonus 0 --seeds 1 --out tries/bonus0", START,
     lambda m: f"{m[1]} cooperators in generation 0 and {m[3]} in generation {m[4]}, about"
               f" {percent(int(m[3]) / int(m[2]), 0)} of the population"),
    ("docs/chart.md", SUMMARY, START, lambda m: f"followed exactly from the run's first count ({m[1]})"),
    ("docs/chart.md", SUMMARY, r"^  mean against the model: .*: z = \S+, two-sided (p = [0-9.]+)\n.*\n"
                               r"  the three tests together: (p = [0-9.]+),",
     lambda m: f"{m[2]} here, against the variance's {m[1][len('p = '):]}"),
    ("docs/chart.md", SUMMARY, COLLAPSE + r"\n" + PREDICTED[1:],
     lambda m: f"cooperators, {m[1]}), the dashed one the model's (generation {m[2]}), in a shaded range"
               f" ({m[4]} to {m[5]}) that holds the collapse with a chance of {m[3]}"),
    ("docs/chart.md", SUMMARY, LONG_RUN, lambda m: f"Every generation after the collapse, {m[1]} to {m[2]}."),
    ("docs/chart.md", SUMMARY, OUTSIDE,
     lambda m: f"{m[1]} to {m[2]} cooperators in {100 - float(m[4][:-1]):.1f}% of generations"),
    ("docs/chart.md", SUMMARY, VARIANCE, lambda m: f"z = {minus(m[3])} says"),
    ("docs/chart.md", SUMMARY, FIT,
     lambda m: f"hence {int(m[2]) + 1} categories and {m[2]} degrees of freedom"),
    ("docs/chart.md", SUMMARY, FIT, lambda m: f"{m[3]} means that"),
    ("docs/statistics.md", SUMMARY, FIT, lambda m: f"in the published run: {int(m[2]) + 1} categories"),
    ("docs/statistics.md", SUMMARY, VARIANCE, lambda m: f"the published run's variance z = {minus(m[3])}"),
    ("docs/sweeps.md", FIGURES,
     r"^renewed19_\S+: seed 1 collapses in generation (\d+), one of (\d+) of \d+ runs at that generation or later$",
     lambda m: f"its collapse at generation {m[1]} is one of {m[2]} at {m[1]} or later"),
    ("docs/sweeps.md", FIGURES, r"^renewed19_\S+: seed 1 has a long-run variance of ([0-9.]+), with 0 of (\d+) runs lower$",
     lambda m: f"its long-run variance of {float(m[1]):.2f} is the lowest of the {m[2]}"),
    ("docs/sweeps.md", ENSEMBLE, PUBLISHED_SET + r"  mean of their variances [0-9.]+ against the model's ([0-9.]+),"
                                                 r" z = \S+; their spread ([0-9.]+) ",
     lambda m: f"whose variances spread around the model's {m[1]} by {m[2]}"),
    ("README.md", ENSEMBLE, PUBLISHED_SET + MEAN_COLLAPSE,
     lambda m: f"{m[1]} on average against the {m[2]} their first counts make the model expect"),
    ("README.md", ENSEMBLE, PUBLISHED_SET + MEAN_COLLAPSE, lambda m: f"their mean does not ({m[4]})"),
    ("README.md", ENSEMBLE, PUBLISHED_SET + COLLAPSE_FIT, lambda m: f"whole spread misses ({m[1]})"),
    ("README.md", ENSEMBLE, PUBLISHED_SET + LOWER_DEPARTURE,
     lambda m: f"above the model's envelope in {m[1]} generations between {m[2]} and {m[3]}"),
    ("README.md", FIGURES, FURTHER_SEEDS, lambda m: f"{m[1]} against {m[2]} (z = {minus(m[3])};"),
    ("docs/sweeps.md", ENSEMBLE, PUBLISHED_SET + MEAN_COLLAPSE,
     lambda m: f"{m[1]} on average where their own first counts make the model expect {m[2]} (z = {m[3]}, {m[4]})"),
    ("docs/sweeps.md", ENSEMBLE, PUBLISHED_SET + COLLAPSE_FIT, lambda m: f"collapse generations misses ({m[1]})"),
    ("docs/sweeps.md", ENSEMBLE, PUBLISHED_SET + LOWER_DEPARTURE,
     lambda m: f"its envelope in {m[1]} generations between {m[2]} and {m[3]}"),
    ("docs/sweeps.md", FIGURES, FURTHER_SEEDS,
     lambda m: f"their mean collapse generation {m[1]} against the model's {m[2]}: z = {m[3]}"),
    ("docs/statistics.md", ENSEMBLE, PUBLISHED_SET + MEAN_COLLAPSE,
     lambda m: f"collapse at {m[1]} on average, where their first counts make the model expect {m[2]}: z = {m[3]},"
               f" {m[4]}"),
    ("docs/statistics.md", ENSEMBLE, PUBLISHED_SET + COLLAPSE_FIT, lambda m: f"fit ({m[1]}) does not see"),
    ("docs/statistics.md", ENSEMBLE, (r"^  the model, from each run's own first count: median \S+, ([0-9.]+%) within.*\n"
                                      r"(?:.*\n)*?") * 3,
     lambda m: f"{m[1]}, {m[2]} and {m[3]} for the README's three models"),
]


class QuotedFigures(unittest.TestCase):
    """Every figure the prose quotes from a run is the one the project prints."""

    def test_every_quoted_figure_is_the_printed_one(self):
        for page, name, pattern, phrase_of in PHRASES:
            with self.subTest(page=page, source=name, pattern=pattern):
                printed = "\n".join(SOURCES[name]) + "\n"
                match = re.search(pattern, printed, re.MULTILINE)
                self.assertIsNotNone(match, f"{name} prints no line like {pattern!r}: run the script that makes it")
                self.assert_says(page, phrase_of(match), name)

    def test_the_one_figure_worked_out_from_the_model_is_the_models(self):
        self.assert_says("README.md", f"predicts cooperators at about {percent(published_fresh_share(), 2)} of the"
                                      " population", "the published model")

    def test_the_figures_worked_out_exactly_from_the_model_are_the_models(self):
        published = Model(19, published_model().threshold)
        # The share of a long run as long as the published run's outside the band, in 95% of runs.
        first, last = (int(g) for g in re.search(LONG_RUN, "\n".join(SOURCES[SUMMARY]) + "\n", re.MULTILINE).groups()[:2])
        outside = binomial_pmf(last - first + 1, 1 - published.band_share)
        low, high = quantile(outside, 0, 0.025), quantile(outside, 0, 0.975)
        self.assert_says("README.md", f"({percent(low / (last - first + 1), 2)}-{percent(high / (last - first + 1), 2)}"
                                      " in 95% of runs)", "the published model")
        # The mean's test of 100 generations with 2 renewed, without and with the correction.
        two = Model(2, published_model().threshold)
        totals, spread = binomial_pmf(200, two.p), math.sqrt(100 * two.variance)
        plain = sum(c for t, c in enumerate(totals) if two_sided_p((t - 100 * two.mean) / spread) < 0.05)
        corrected = sum(c for t, c in enumerate(totals)
                        if two_sided_p(max(0.0, abs(t - 100 * two.mean) - 0.5) / spread) < 0.05)
        self.assert_says("docs/statistics.md", f"p below 0.05 in {percent(plain, 1)} of model runs; with it, in"
                                               f" {percent(corrected, 1)}", "the model with 2 renewed")
        self.assert_says("docs/statistics.md", f"within {drawn_error(0.05, ENSEMBLES):.4f} of the exact figure",
                         "the drawn p's Monte Carlo error")
        # How rare the published run's variance is, from its six digits in ensemble.csv.
        variance = float(re.search(r"^renewed19_\S+: seed 1 has a long-run variance of ([0-9.]+),",
                                   "\n".join(SOURCES[FIGURES]), re.MULTILINE)[1])
        z = (variance - published.variance) / math.sqrt(published.sample_variance_variance(last - first + 1))
        rare = two_sided_p(z)
        self.assert_says("docs/statistics.md", f"(two-sided p = {rare:.4f}, one run in {1 / rare:.0f})",
                         "the published run's variance")
        self.assert_says("docs/statistics.md", f"reach it with a chance of {percent(1 - (1 - rare) ** 200, 0)}",
                         "the published run's variance among 200 runs")

    def test_every_try_of_the_readme_is_in_the_tries_summaries(self):
        commands = re.findall(r"^ +(\./sweep\.py .*--out tries/\S+)$", read("README.md"), re.MULTILINE)
        self.assertTrue(commands, "README.md shows no tries")
        tried = sorted(name[len("try: "):] for name in SOURCES if name.startswith("try: "))
        self.assertEqual(sorted(commands), tried, "docs/tries-summaries.txt is not of the README's tries:"
                                                  " run scripts/make-docs-tries.sh")

    def assert_says(self, page, phrase, name):
        if " ".join(phrase.split()) in " ".join(read(page).split()):
            return
        # Where the page comes closest to the phrase, word for word, it says something else: show it.
        words = words_with_lines(read(page))
        wanted = [word.strip(".,;:()") for word in phrase.split()]
        text = [word.strip(".,;:()") for word, _ in words]

        def likeness(i):
            return sum(a == b for a, b in zip(text[i:i + len(wanted)], wanted))

        where = max(range(max(len(text) - len(wanted) + 1, 1)), key=likeness)
        if likeness(where) < len(wanted) / 2:
            self.fail(f"{page} does not say {phrase!r} ({name})")
        self.fail(f"{page}:{words[where][1]}: says {' '.join(w for w, _ in words[where:where + len(wanted)])!r},"
                  f" where {name} gives {phrase!r}")


class SweepFigures(unittest.TestCase):
    """scripts/make-docs-ensemble.sh's own figures of a sweep, held to a small sweep's as worked out
    here from its runs."""

    def test_the_figures_of_seed_1_among_its_runs_are_the_runs_own(self):
        model = tiny()
        # Seed 1 collapses in generation 2; seed 5 never does, seeds 4 and 5 have no long run.
        runs = {1: [4, 3, 2, 1, 2, 0], 2: [4, 2, 1, 1, 2, 1], 3: [4, 3, 3, 2, 0, 0], 4: [4, 4, 3, 3, 3, 2],
                5: [3, 3, 3, 3, 3, 3], 6: [4, 2, 2, 0, 1, 2]}
        folder = tempfile.mkdtemp(prefix="docs figures sweep ")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        key = ModelValues(**model).key
        for seed, counts in runs.items():
            write_run(folder, f"{key}/seed{seed}", model, seed, counts)
        self.assertEqual(sweep("--aggregate", folder).returncode, 0)
        collapse = {seed: next((g for g, c in enumerate(counts) if c <= 2), None) for seed, counts in runs.items()}
        variance = {}
        for seed, counts in runs.items():
            tail = counts[collapse[seed] + 1:] if collapse[seed] is not None else []
            if len(tail) >= 2:
                mean = sum(tail) / len(tail)
                variance[seed] = sum((c - mean) ** 2 for c in tail) / (len(tail) - 1)
        later = sum(c is None or c >= collapse[1] for c in collapse.values())
        lower = sum(v < variance[1] for v in variance.values())
        empty = sum(0 in counts for counts in runs.values())
        self.assertEqual((later, lower, empty), (4, 3, 3), "the fixture's own figures")
        printed = subprocess.run([os.path.join(ROOT, "scripts", "make-docs-ensemble.sh"), "--figures", folder],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((printed.returncode, printed.stderr), (0, ""))
        self.assertEqual(printed.stdout.splitlines(), [
            f"{key}: {empty} of 6 runs have a generation without cooperators",
            f"{key}: seed 1 collapses in generation {collapse[1]}, one of {later} of 6 runs at that generation or later",
            f"{key}: seed 1 has a long-run variance of {variance[1]:.6g}, with {lower} of 6 runs lower"])


def main():
    global ARGUMENTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    ARGUMENTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
