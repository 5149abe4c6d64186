#!/usr/bin/env python3
"""Checks the chart's layout where users see it: in a browser.

Draws charts of several runs with Visualize.py (runs of a defector bonus of -1 and of 0 among
them, which the model does not explain), the slides of some, and the ensemble of a folder of runs
with sweep.py (its page and each figure's page of its own), opens each in headless Chromium and
asks the browser for the box of every text element: no text may leave the page or the part of
the page it belongs to (a group marked class="region" with its box in data-box), and no two texts
may overlap. A slide must be a page of 1920 x 1080 whose smallest text is 28 pixels high or more.
Only a font engine knows how wide a text is, so no test without one can tell.

Usage: python3 tests/chart-layout.py [--program path/to/cooperation] [--visualiser Visualize.py]
                                     [--keep FOLDER]
With --program, the real run is one of the cases; --keep leaves the charts and the browser's
findings in FOLDER. Exits 1 when a chart breaks the layout, 2 when no browser can be started.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOLERANCE = 0.5  # pixels, for rounding in the browser's boxes

# Measures every text of the chart inlined above it, and writes the findings into the page,
# which the browser then prints.
MEASURE = """
<script>
const svg = document.querySelector("svg");
const page = svg.getBoundingClientRect();
const boxOf = (element) => {
  const r = element.getBoundingClientRect();
  return [r.left - page.left, r.top - page.top, r.right - page.left, r.bottom - page.top];
};
// A region's box is given in its own coordinates, which a figure's page shifts.
const regionBox = (region) => {
  const [x, y, width, height] = region.dataset.box.split(" ").map(Number);
  const m = region.getCTM();
  return [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f, width * m.a, height * m.d];
};
const texts = [...svg.querySelectorAll("text")].map((element) => {
  const region = element.closest(".region");
  return {
    text: element.textContent,
    box: boxOf(element),
    size: parseFloat(getComputedStyle(element).fontSize) * Math.hypot(element.getCTM().a, element.getCTM().b),
    region: region ? region.id : null,
    regionBox: region ? regionBox(region) : null,
  };
});
const out = document.createElement("pre");
out.id = "findings";
out.textContent = JSON.stringify({width: page.width, height: page.height, texts: texts});
document.body.appendChild(out);
</script>
"""


def record(generation, count):
    # The share as the program writes it for 1024 organisms: c / 1024 is exact in float.
    return f"{generation};{count / 1024:.6g};{count};{1024 - count}\n"


def sampled(generations, first=532, seed=1, renewed=19):
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        counts.append(max(counts[-1] - renewed, 0) + bin(rng.getrandbits(renewed)).count("1"))
    return counts


def rising(generations, first=532, seed=1, renewed=19):
    """A run of a negative defector bonus: the defectors renewed first, their count falling."""
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        defectors = 1024 - counts[-1]
        counts.append(1024 - (max(defectors - renewed, 0) + bin(rng.getrandbits(renewed)).count("1")))
    return counts


def wandering(generations, first=532, seed=1, renewed=19):
    """A run of a bonus of 0: whoever is renewed, cooperators in their share."""
    rng = random.Random(seed)
    counts = [first]
    while len(counts) < generations:
        culled = sum(rng.random() < counts[-1] / 1024 for _ in range(renewed))
        counts.append(counts[-1] - culled + bin(rng.getrandbits(renewed)).count("1"))
    return counts


def ensemble_pages(scratch):
    """(name, chart) for the ensemble of a folder of runs of two models, one of them with every
    count 0 or 1, and for each of its figures' pages."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from helpers import write_run
    out = os.path.join(scratch, "a sweep's folder")
    for renewed, seeds in ((19, 12), (1, 5)):
        model = {"renewed": renewed, "threshold": "0.5", "defector_bonus": "1", "width": 32, "height": 32,
                 "generations": 10000}
        for seed in range(1, seeds + 1):
            write_run(out, f"renewed{renewed}/seed{seed}", model, seed,
                      sampled(10000, first=500 + 5 * seed, seed=seed, renewed=renewed))
    subprocess.run([sys.executable, os.path.join(ROOT, "sweep.py"), "--aggregate", out], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, timeout=600)
    figures = os.path.join(out, "ensemble-figures")
    pages = [("the ensemble", os.path.join(out, "ensemble.svg"))]
    pages += [(name, os.path.join(figures, name)) for name in sorted(os.listdir(figures))
              if name.endswith(".svg")] if os.path.isdir(figures) else []
    return pages


def cases(program, scratch):
    """(name, score file, the visualiser's options, whether its slides are drawn too) for each run
    to draw. The sampled runs are of 19 renewed, a threshold of 0.5 and a bonus of 1, given where
    the chart would otherwise take the published model, which may have been changed."""
    given = ["--renewed", "19", "--threshold", "0.5", "--defector-bonus", "1"]
    collapse_last = sampled(200)[:next(g for g, c in enumerate(sampled(200)) if c <= 19) + 1]
    runs = [
        ("experiment_2024-06-01_seed42_population1024_long_run.csv", sampled(10000), given, True),
        ("a-name-far-longer-than-any-panel-" + "x" * 160 + ".csv", sampled(10000), given, True),
        ("partial.csv", sampled(40), given, True),
        ("collapsed-from-the-start.csv", [12] + sampled(300, first=12)[1:], given, False),
        ("never-collapses.csv", [532, 541] + [1012] * 9998, given, False),
        ("one-record.csv", [532], given, True),
        ("low-counts.csv", [30, 15] + [1, 2, 3] * 20, given, False),
        ("collapse-last.csv", collapse_last, given, False),
        # Drawn against a model of more renewed, which it follows to a collapse of its own.
        ("collapse-last-renewed50.csv", collapse_last, ["--renewed", "50", "--defector-bonus", "1"], False),
        ("bonus-1.csv", rising(10000), ["--defector-bonus", "-1"], True),
        ("bonus0.csv", wandering(10000), ["--defector-bonus", "0"], True),
    ]
    found = []
    if program:
        folder = os.path.join(scratch, "real-run")
        os.mkdir(folder)
        # The program launches the visualiser itself; here it finds none, and the chart is drawn below.
        subprocess.run([program], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=600)
        found.append(("the real run", os.path.join(folder, "Score.csv"), [], True))
    for name, counts, options, slides in runs:
        path = os.path.join(scratch, name)
        with open(path, "w") as out:
            out.writelines(record(g, c) for g, c in enumerate(counts))
        found.append((name, path, options, slides))
    return found


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def measure(chromium, chart, scratch):
    """What the browser finds of the chart's texts."""
    page = os.path.join(scratch, os.path.basename(chart) + ".html")
    with open(chart, encoding="utf-8") as source:
        svg = source.read().split("?>", 1)[-1]
    with open(page, "w", encoding="utf-8") as out:
        out.write('<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{margin:0}</style></head><body>'
                  + svg + MEASURE + "</body></html>")
    command = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={scratch}/profile",
               "--virtual-time-budget=5000", "--dump-dom", "file://" + page]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium will not start as root otherwise
    dom = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120, check=False).stdout
    dom = dom.decode("utf-8", "replace")
    start = dom.find('<pre id="findings">')
    if start < 0:
        raise RuntimeError(f"the browser reported nothing for {chart}")
    import html
    return json.loads(html.unescape(dom[start + len('<pre id="findings">'):dom.index("</pre>", start)]))


def inside(box, outer):
    left, top, right, bottom = box
    x, y, width, height = outer
    return (left >= x - TOLERANCE and top >= y - TOLERANCE and right <= x + width + TOLERANCE
            and bottom <= y + height + TOLERANCE)


def overlap(a, b):
    return (min(a[2], b[2]) - max(a[0], b[0]) > TOLERANCE) and (min(a[3], b[3]) - max(a[1], b[1]) > TOLERANCE)


SLIDE = (1920, 1080)
SMALLEST_ON_A_SLIDE = 28  # pixels


def faults(findings, slide=False):
    """What is wrong with the layout the browser found, one line each."""
    found = []
    page = (0, 0, findings["width"], findings["height"])
    texts = [t for t in findings["texts"] if t["text"].strip()]
    if slide:
        if (round(findings["width"]), round(findings["height"])) != SLIDE:
            found.append(f"a slide of {findings['width']} x {findings['height']}, not {SLIDE[0]} x {SLIDE[1]}")
        smallest = min(texts, key=lambda t: t["size"])
        if smallest["size"] < SMALLEST_ON_A_SLIDE:
            found.append(f"text of {smallest['size']:.1f} px on a slide, under {SMALLEST_ON_A_SLIDE}:"
                         f" {smallest['text']!r}")
    for t in texts:
        if not inside(t["box"], page):
            found.append(f"off the page: {t['text']!r} at {rounded(t['box'])}")
        elif t["region"] is None:
            found.append(f"in no region: {t['text']!r}")
        elif not inside(t["box"], t["regionBox"]):
            found.append(f"outside its region {t['region']} {t['regionBox']}: {t['text']!r} at {rounded(t['box'])}")
    for i, a in enumerate(texts):
        for b in texts[i + 1:]:
            if overlap(a["box"], b["box"]):
                found.append(f"overlapping: {a['text']!r} at {rounded(a['box'])} and {b['text']!r} at"
                             f" {rounded(b['box'])}")
    return found


def report(name, found):
    """Prints what the browser found of one chart; whether it found a fault."""
    label = name if len(name) <= 72 else name[:40] + "..." + name[-24:]
    print(f"{label}: {'layout holds' if not found else f'{len(found)} faults'}")
    for fault in found:
        print(f"    {fault}")
    return bool(found)


def rounded(box):
    return [round(v, 1) for v in box]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", help="the built simulation, to draw a real run too")
    parser.add_argument("--visualiser", default=os.path.join(ROOT, "Visualize.py"))
    parser.add_argument("--keep", help="a folder to leave the charts and findings in")
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program) if arguments.program else None
    chromium = browser()
    if chromium is None:
        print("no Chromium found on the path (Debian's package chromium)", file=sys.stderr)
        return 2
    scratch = arguments.keep or tempfile.mkdtemp()
    os.makedirs(scratch, exist_ok=True)
    failed = 0
    try:
        smallest = None
        for name, source, options, slides in cases(program, scratch):
            chart = os.path.splitext(source)[0] + ".svg"  # named after its input, beside it
            folder = os.path.splitext(source)[0] + "-slides"
            drawn = subprocess.run([sys.executable, arguments.visualiser, source, "--no-open", *options]
                                   + (["--slides", folder] if slides else []),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
            if drawn.returncode != 0 or not os.path.exists(chart):
                print(f"{name[:72]}: no chart drawn: {drawn.stderr.decode(errors='replace').strip()}")
                failed += 1
                continue
            failed += report(name, faults(measure(chromium, chart, scratch)))
            for page in sorted(os.listdir(folder)) if slides else []:
                findings = measure(chromium, os.path.join(folder, page), scratch)
                failed += report(f"{name[:40]}, slide {page}", faults(findings, slide=True))
                least = min(t["size"] for t in findings["texts"] if t["text"].strip())
                smallest = least if smallest is None else min(smallest, least)
        print(f"the smallest text on any slide: {smallest:.1f} px on a page of {SLIDE[0]} x {SLIDE[1]}")
        pages = ensemble_pages(scratch)
        if len(pages) < 2:
            print("the ensemble: no figures' pages drawn")
            failed += 1
        for name, chart in pages:
            if not os.path.exists(chart):
                print(f"{name}: not drawn")
                failed += 1
                continue
            failed += report(name, faults(measure(chromium, chart, scratch)))
    finally:
        if not arguments.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
