#!/usr/bin/env python3
"""The page in a browser, as a class meets it: served over HTTP under a sub-path, opened in
headless Chromium driven over its DevTools protocol, and held to the console program.

For seeds 1, 2 and 12345 of the published model, and seed 7 of every other model the site offers
(less those whose run depends on the order the sort leaves equals in, which another C++ library
orders otherwise: for them the page must say so, and their runs are not compared), one page runs
each in turn, and Score.csv and Score.svg as it downloads them, and its summary, must equal byte
for byte what the console program built for that model writes and what python3 Visualize.py,
which it launches, draws and prints, and so must its slides equal what that python3 Visualize.py
writes with --slides (whose ids carry each slide's number, and nothing else on a slide does: a
run's name that reads like an id stays as it is). Each run's presentation view shows every slide
full width, and its smallest text is measured there: at 1920 x 1080, 28 CSS pixels or more.
Then: the presentation view worked by keyboard and named for a screen reader, and at 1024 x 768;
a run watched at a pace and finished at once; seeds the page must refuse as the program's --seed
refuses them; keyboard use and each control's name; every request of the page and its workers on
the site's own origin; and, as root, the page in a network namespace with only loopback.

Usage: python3 tests/web-page.py [--site build/web/site] [--screenshots FOLDER] [--jobs N]
--screenshots leaves pictures of the page and of each slide of its presentation view at
1920 x 1080 and 1024 x 768, also in greyscale.
Exits 1 when the page fails a check, 2 when it cannot be tested here.
"""

import argparse
import base64
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from xml.etree import ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "web"))

from devtools import Browser, DevToolsError, find_chromium  # noqa: E402
from serve import SiteServer  # noqa: E402

SITE = os.path.join(ROOT, "build", "web", "site")
CONSOLE_BUILDS = os.path.join(ROOT, "build", "web", "console")
PUBLISHED_SEEDS = (1, 2, 12345)
OTHER_SEED = 7
# Where a school might put the site: a sub-path, with a space and an apostrophe in it.
SUB_PATH = "a school's web space/cooperation"
CMAKE_OPTIONS = {"renewed": "COOPERATION_RENEWED", "threshold": "COOPERATION_THRESHOLD",
                 "defector_bonus": "COOPERATION_DEFECTOR_BONUS", "width": "COOPERATION_WIDTH",
                 "height": "COOPERATION_HEIGHT", "generations": "COOPERATION_GENERATIONS"}
# Seeds the program's --seed refuses, and a few it takes, each tried in the page's box.
SEED_TEXTS = ("", "abc", "-1", "+1", " 1", "1 ", "1.5", "1e3", "0x10", "4294967296", "99999999999999999999", "٣",
              "0", "007", "4294967295")

SVG = "{http://www.w3.org/2000/svg}"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAILED: {message}", flush=True)
    return condition


def first_difference(expected, found):
    """Where two byte strings first differ, by line, for the failure message."""
    expected_lines, found_lines = expected.split(b"\n"), found.split(b"\n")
    for number, (wanted, got) in enumerate(zip(expected_lines, found_lines), 1):
        if wanted != got:
            return f"line {number}: expected {wanted[:200]!r}, found {got[:200]!r}"
    return f"expected {len(expected_lines)} lines, found {len(found_lines)}"


def same_bytes(what, expected, found):
    return check(expected == found, f"{what} differs from the console's: {first_difference(expected, found)}"
                 if expected != found else "")


# --- the console program, built for each model as the site's module was ---

def console_environment():
    """No desktop (the visualiser would open a viewer), no PYTHON* settings, no model of another program."""
    return {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith(("PYTHON", "COOPERATION_"))}


def build_console(model, jobs):
    folder = os.path.join(CONSOLE_BUILDS, model["key"])
    options = [f"-D{CMAKE_OPTIONS[name]}={value}" for name, value in model["values"].items()]
    options += ["-DCMAKE_BUILD_TYPE=Release", "-DCOOPERATION_BUILD_TESTS=OFF", "-DCOOPERATION_BUILD_BENCHMARKS=OFF",
                "-U", "COOPERATION_SEED", "-U", "COOPERATION_SEEDS"]
    log = os.path.join(CONSOLE_BUILDS, model["key"] + ".log")
    os.makedirs(CONSOLE_BUILDS, exist_ok=True)
    with open(log, "w") as out:
        for command in (["cmake", "-S", ROOT, "-B", folder] + options,
                        ["cmake", "--build", folder, "--target", "cooperation", "--parallel", str(jobs)]):
            if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode:
                raise RuntimeError(f"the console program of {model['label']} was not built: see {log}")
    return os.path.join(folder, "src", "cooperation")


# The visualiser as the console program launches it (python3 Visualize.py, in the run's folder),
# with --slides added: the slides are python3 Visualize.py --slides's of that run, drawn under
# the environment the program gives its visualiser.
VISUALISER_WITH_SLIDES = """import os, sys
os.execv(sys.executable, [sys.executable, {visualiser!r}] + sys.argv[1:] + ["--slides", "slides"])
"""


def slide_number(name):
    return int(name.split("-", 1)[0])


def console_run(program, seed, folder):
    """What the console program and the visualiser it launches leave of a run: Score.csv, Score.svg,
    its slides as (file name, bytes), and the summary as printed after the program's "Done" line,
    less the lines naming the chart's file (where it was written, and, without a desktop, how to
    look at it) and the slides' folder, which the page shows instead."""
    os.makedirs(folder)
    with open(os.path.join(folder, "Visualize.py"), "w") as out:
        out.write(VISUALISER_WITH_SLIDES.format(visualiser=os.path.join(ROOT, "Visualize.py")))
    ran = subprocess.run([program, "--seed", str(seed)], cwd=folder, env=console_environment(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if ran.returncode != 0 or ran.stderr:
        raise RuntimeError(f"{program} --seed {seed} failed ({ran.returncode}): {ran.stderr.decode()[-500:]}")
    summary = re.split(rb"Done \(took [0-9]+ ms\)", ran.stdout, maxsplit=1)[1]
    chart = os.path.abspath(os.path.join(folder, "Score.svg"))
    slides = os.path.abspath(os.path.join(folder, "slides"))
    names = (chart.encode(), pathlib.Path(chart).as_uri().encode(), slides.encode() + b":")
    summary = b"".join(line for line in summary.splitlines(keepends=True) if not any(name in line for name in names))
    pages = []
    for name in sorted(os.listdir(slides), key=slide_number):
        with open(os.path.join(slides, name), "rb") as source:
            pages.append((name, source.read()))
    with open(os.path.join(folder, "Score.csv"), "rb") as score, open(os.path.join(folder, "Score.svg"), "rb") as svg:
        return {"score": score.read(), "svg": svg.read(), "slides": pages,
                "summary": summary[1:] if summary.startswith(b"\n") else summary}


def check_slide_texts_kept(folder):
    """A slide's ids are given its number, and nothing else on it is: a score file whose name reads
    like an id and a reference keeps that name on every slide."""
    name = 'a run id="x" of url(#x).csv'
    shutil.copyfile(os.path.join(folder, "Score.csv"), os.path.join(folder, name))
    drawn = subprocess.run([sys.executable, os.path.join(ROOT, "Visualize.py"), name, "--no-open", "--slides",
                            "odd slides"], cwd=folder, env=console_environment(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
    if not check(drawn.returncode == 0, f"Visualize.py --slides did not draw {name!r}: {drawn.stderr[-300:]!r}"):
        return
    slides = os.path.join(folder, "odd slides")
    for slide in sorted(os.listdir(slides), key=slide_number):
        texts = [t.text or "" for t in ElementTree.parse(os.path.join(slides, slide)).iter(SVG + "text")]
        check(any(text.startswith(name + ":") for text in texts),
              f"the slide {slide} of {name!r} does not name it as it is: {texts[:1]}")


def seed_refused_by_console(program, text):
    ran = subprocess.run([program, "--seed", text, "--no-chart"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, timeout=300, cwd=tempfile.gettempdir(), env=console_environment())
    return ran.returncode == 2 and b"give a whole number" in ran.stderr


# --- the page ---

class Site:
    """The site served on 127.0.0.1 under SUB_PATH, from a folder of its own; stopped when closed."""

    def __init__(self, site):
        self.root = tempfile.mkdtemp(prefix="web-root-")
        parent = os.path.join(self.root, os.path.dirname(SUB_PATH))
        os.makedirs(parent)
        os.symlink(os.path.abspath(site), os.path.join(self.root, SUB_PATH))
        self.server = SiteServer(self.root, quiet=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = self.server.address.rstrip("/")
        self.address = f"{self.origin}/{urllib.parse.quote(SUB_PATH)}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.root, ignore_errors=True)


def page_state(browser):
    return browser.evaluate("document.body.dataset.state")


def status(browser):
    return browser.evaluate("document.getElementById('status').textContent")


def choose(browser, model_index, seed_text, pace="Infinity"):
    browser.evaluate(f"""(() => {{
        const model = document.getElementById("model");
        model.value = {json.dumps(str(model_index))};
        model.dispatchEvent(new Event("change"));
        document.getElementById("seed").value = {json.dumps(seed_text)};
        const pace = document.getElementById("pace");
        pace.value = {json.dumps(pace)};
        pace.dispatchEvent(new Event("change"));
    }})()""")


def runs_started(browser):
    return int(browser.evaluate("document.body.dataset.runs ?? '0'"))


# A whole run at once and its chart take a second or so; the first chart waits for Pyodide too.
RUN_PATIENCE = 120  # seconds


def wait_for_run(browser, runs_before, timeout=RUN_PATIENCE):
    """Waits for a run started after runs_before runs to end."""
    browser.wait_for(f"Number(document.body.dataset.runs ?? 0) > {runs_before}"
                     " && ['done', 'failed'].includes(document.body.dataset.state)", timeout=timeout)


def run_in_page(browser, model_index, seed, downloads, pace="Infinity"):
    """Runs one model and seed in the open page and returns what it gives: the downloaded Score.csv
    and Score.svg, and the summary it shows."""
    choose(browser, model_index, str(seed), pace)
    before = runs_started(browser)
    browser.evaluate("document.getElementById('run').click()")
    wait_for_run(browser, before)
    if not check(page_state(browser) == "done", f"model {model_index}, seed {seed}: the page says {status(browser)!r}"):
        return None
    folder = tempfile.mkdtemp(dir=downloads)
    browser.downloads.clear()
    browser.allow_downloads(folder)
    browser.evaluate("document.getElementById('download-score').click()")
    browser.evaluate("document.getElementById('download-chart').click()")
    browser.wait_for_downloads(2)
    # And each slide, by its link in the page's order, one at a time.
    slides = browser.evaluate("[...document.querySelectorAll('#slide-downloads a')].map((link) => link.download)")
    for number in range(len(slides)):
        browser.evaluate(f"document.querySelectorAll('#slide-downloads a')[{number}].click()")
        browser.wait_for_downloads(3 + number)
    found = {}
    for name, key in (("Score.csv", "score"), ("Score.svg", "svg")):
        with open(os.path.join(folder, name), "rb") as source:
            found[key] = source.read()
    found["summary"] = browser.evaluate("document.getElementById('summary').textContent").encode()
    found["slides"] = []
    for name in slides:
        with open(os.path.join(folder, name), "rb") as source:
            found["slides"].append((name, source.read()))
    return found


def compare(what, expected, found):
    if found is None:
        return
    same_bytes(f"{what}: Score.csv", expected["score"], found["score"])
    same_bytes(f"{what}: Score.svg", expected["svg"], found["svg"])
    same_bytes(f"{what}: the summary", expected["summary"], found["summary"])
    if "slides" in expected:
        names = [name for name, _ in expected["slides"]]
        if check([name for name, _ in found["slides"]] == names,
                 f"{what}: the page's slides are {[name for name, _ in found['slides']]}, Visualize.py's {names}"):
            for (name, wanted), (_, got) in zip(expected["slides"], found["slides"]):
                same_bytes(f"{what}: the slide {name}", wanted, got)


def requests_stay_home(browser, origin, what):
    """Every request of the page and its workers went to the site's origin (blob: and data: URLs,
    which the page makes itself, are no requests of the network)."""
    strangers = sorted({url for _, url in browser.requests
                        if not (url.startswith(origin + "/") or url.startswith(f"blob:{origin}/")
                                or url.startswith("data:"))})
    check(browser.requests, f"{what}: no request was recorded at all, so none was checked")
    check(not strangers, f"{what}: requests beyond the site's origin {origin}: {strangers[:5]}")


def open_page(browser, site):
    browser.navigate(site.address)
    browser.wait_for("['ready', 'failed'].includes(document.body.dataset.state)", timeout=60)
    check(page_state(browser) == "ready", f"the page did not get ready: {status(browser)!r}")


def check_watched_run(browser, model_index, seed, expected, downloads):
    """A run at 100 generations a second shows its generations as they come; switched to "at once"
    midway, it ends as the run it is."""
    choose(browser, model_index, str(seed), pace="100")
    before = runs_started(browser)
    browser.evaluate("document.getElementById('run').click()")
    browser.pump(1.0)
    shown = browser.evaluate("document.getElementById('generation').textContent")
    generation = int(shown.split()[0]) if shown.split()[0].isdigit() else -1
    check(page_state(browser) == "running" and 20 <= generation <= 400,
          f"a run at 100 generations a second showed generation {shown!r} after a second, in state {page_state(browser)}")
    line = browser.evaluate("document.getElementById('console-line').textContent")
    check(re.fullmatch(r"Num of Gen: [0-9]+ Num Cooperators: [0-9]+\tNum Defectors: [0-9]+\tPercentage: [0-9.e+-]+", line),
          f"the console line shown is not the program's: {line!r}")
    browser.evaluate("(() => { const pace = document.getElementById('pace'); pace.value = 'Infinity';"
                     " pace.dispatchEvent(new Event('change')); })()")
    # At 100 a second the rest would take minutes; at once, a moment.
    wait_for_run(browser, before, timeout=30)
    folder = tempfile.mkdtemp(dir=downloads)
    browser.downloads.clear()
    browser.allow_downloads(folder)
    browser.evaluate("document.getElementById('download-score').click()")
    browser.wait_for_downloads(1)
    with open(os.path.join(folder, "Score.csv"), "rb") as source:
        same_bytes(f"a run watched, then finished at once (seed {seed})", expected["score"], source.read())


def check_refusals(browser, program):
    for text in SEED_TEXTS:
        refused_by_console = seed_refused_by_console(program, text)
        browser.evaluate(f"document.getElementById('seed').value = {json.dumps(text)}")
        before = runs_started(browser)
        browser.evaluate("document.getElementById('run').click()")
        refusal = browser.evaluate("(() => { const r = document.getElementById('seed-refusal');"
                                   " return r.hidden ? null : r.textContent; })()")
        invalid = browser.evaluate("document.getElementById('seed').getAttribute('aria-invalid')")
        if refused_by_console:
            check(refusal is not None and text in refusal and "0 to 4294967295" in refusal and invalid == "true"
                  and runs_started(browser) == before,
                  f"the seed {text!r}, which the program refuses, is not refused beside the box: {refusal!r}")
        else:
            if check(refusal is None and invalid is None and runs_started(browser) == before + 1,
                     f"the seed {text!r}, which the program takes, is refused: {refusal!r}"):
                wait_for_run(browser, before)


def check_tab_order(browser):
    """Tab from the top of a page just opened goes through the controls in their order."""
    order = []
    for _ in range(4):
        browser.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Tab", "code": "Tab", "windowsVirtualKeyCode": 9})
        browser.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Tab", "code": "Tab", "windowsVirtualKeyCode": 9})
        order.append(browser.evaluate("document.activeElement.id"))
    check(order == ["model", "seed", "pace", "run"], f"Tab goes through {order}, not the model, seed, pace and Run")


def check_keyboard(browser, published_index, expected):
    """Each control has a name; a seed typed and Enter pressed runs it."""
    names = browser.evaluate("""(() => [...document.querySelectorAll('select, input, button')]
        .map((e) => [e.id, e.labels && e.labels.length ? e.labels[0].textContent.trim() : e.textContent.trim()]))()""")
    for element, name in names:
        check(name, f"the control {element} has no name a screen reader could say")
    tree = browser.call("Accessibility.getFullAXTree")["nodes"]
    for node in tree:
        role = node.get("role", {}).get("value")
        if role in ("combobox", "textbox", "button", "link") and not node.get("ignored"):
            check(node.get("name", {}).get("value"), f"a {role} in the page has no accessible name")
    choose(browser, published_index, "", pace="Infinity")
    before = runs_started(browser)
    browser.evaluate("document.getElementById('seed').focus()")
    browser.call("Input.insertText", {"text": "2"})
    browser.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13,
                                            "text": "\r"})
    browser.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13})
    browser.pump(0.2)
    if not check(runs_started(browser) == before + 1, "Enter in the seed box started no run"):
        return
    wait_for_run(browser, before)
    summary = browser.evaluate("document.getElementById('summary').textContent").encode()
    same_bytes("seed 2 typed and run with Enter: the summary", expected["summary"], summary)


def check_tie_note(browser, models):
    for index, model in enumerate(models):
        browser.evaluate(f"""(() => {{ const m = document.getElementById("model"); m.value = "{index}";
            m.dispatchEvent(new Event("change")); }})()""")
        note = browser.evaluate("(() => { const n = document.getElementById('model-note');"
                                " return n.hidden ? null : n.textContent; })()")
        if model["depends_on_ties"]:
            check(note and "differs from the console program" in note,
                  f"{model['label']}: its run depends on how equals are sorted, and the page does not say so")
        else:
            check(note is None, f"{model['label']}: the page says its run differs from the console's: {note!r}")


# --- the presentation view ---

KEY_CODES = {"Enter": 13, "Tab": 9, "Escape": 27, "ArrowLeft": 37, "ArrowUp": 38, "ArrowRight": 39, "ArrowDown": 40,
             "PageUp": 33, "PageDown": 34, "Home": 36, "End": 35}
SMALLEST_ON_A_SLIDE = 28  # CSS pixels, at 1920 x 1080
TOLERANCE = 0.5  # pixels, for rounding in the browser's boxes


def press(browser, key):
    """A key pressed and let go, as a keyboard sends it (Enter with its text, so that it clicks)."""
    down = {"type": "keyDown", "key": key, "code": key, "windowsVirtualKeyCode": KEY_CODES[key]}
    if key == "Enter":
        down["text"] = "\r"
    browser.call("Input.dispatchKeyEvent", down)
    browser.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": key,
                                            "windowsVirtualKeyCode": KEY_CODES[key]})
    browser.pump(0.05)


def presenting(browser):
    return browser.evaluate("document.body.dataset.presenting !== undefined")


# What the browser shows of the presentation view: the slides shown, the box of the one shown,
# the box of the view's controls, and every text in sight with its size in CSS pixels (an SVG
# text's font size times the scale it is drawn at) and its box.
VIEW = """(() => {
  const view = document.getElementById("presentation");
  const box = (element) => {
    const r = element.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom];
  };
  const shown = [...view.querySelectorAll(".slide")].filter((slide) => !slide.hidden);
  const texts = [];
  for (const slide of shown) {
    for (const element of slide.querySelectorAll("text")) {
      const m = element.getScreenCTM();
      texts.push({text: element.textContent, box: box(element), slide: true,
                  size: parseFloat(getComputedStyle(element).fontSize) * Math.hypot(m.a, m.b)});
    }
  }
  const walker = document.createTreeWalker(view.querySelector(".slide-controls"), NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const element = walker.currentNode.parentElement;
    if (walker.currentNode.textContent.trim() && element.getClientRects().length) {
      texts.push({text: walker.currentNode.textContent.trim(), box: box(element), slide: false,
                  size: parseFloat(getComputedStyle(element).fontSize)});
    }
  }
  return {shown: shown.map((slide) => slide.dataset.name), slide: shown.length ? box(shown[0]) : null,
          controls: box(view.querySelector(".slide-controls")), texts, viewport: [innerWidth, innerHeight],
          said: document.getElementById("slide-said").textContent, focus: document.activeElement.id,
          inView: view.contains(document.activeElement)};
})()"""


def overlap(a, b):
    return min(a[2], b[2]) - max(a[0], b[0]) > TOLERANCE and min(a[3], b[3]) - max(a[1], b[1]) > TOLERANCE


def slide_faults(view, name, number, count):
    """What is wrong with one slide as the view shows it: not the one alone, not as wide as the
    window (or as high, where the window is wider than 16:9), a text under the other's controls."""
    width, height = view["viewport"]
    found = []
    if view["shown"] != [name]:
        return [f"shows {view['shown']}, not {name} alone"]
    left, top, right, bottom = view["slide"]
    fitted = min(width, height * 16 / 9)
    if abs(right - left - fitted) > TOLERANCE or abs((bottom - top) * 16 / 9 - fitted) > 1:
        found.append(f"drawn {right - left:.1f} x {bottom - top:.1f}, not {fitted:.1f} wide at 16:9")
    if left < -TOLERANCE or top < -TOLERANCE or right > width + TOLERANCE or bottom > height + TOLERANCE:
        found.append(f"not inside the window: {[round(v, 1) for v in view['slide']]}")
    for text in view["texts"]:
        if text["slide"] and overlap(text["box"], view["controls"]):
            found.append(f"{text['text']!r} is under the view's controls")
    if not view["said"].startswith(f"Slide {number} of {count}: "):
        found.append(f"a screen reader is told {view['said']!r}")
    return found


def walk_slides(browser, what, names, keys=True):
    """Opens the view, goes through every slide (with the arrow key, or the Next button's click),
    checks each as it is shown, and leaves; the smallest text seen, in CSS pixels."""
    browser.evaluate("document.getElementById('present').click()")
    if not check(presenting(browser), f"{what}: the presentation view did not open"):
        return None
    smallest = None
    for number, name in enumerate(names, 1):
        if number > 1:
            if keys:
                press(browser, "ArrowRight")
            else:
                browser.evaluate("document.getElementById('next-slide').click()")
        view = browser.evaluate(VIEW)
        for fault in slide_faults(view, name, number, len(names)):
            check(False, f"{what}, slide {name} at {view['viewport'][0]} x {view['viewport'][1]}: {fault}")
        texts = [t for t in view["texts"] if t["text"].strip()]
        if texts:
            least = min(texts, key=lambda t: t["size"])
            if smallest is None or least["size"] < smallest["size"]:
                smallest = dict(least, slide=name)
    press(browser, "Escape")
    check(not presenting(browser), f"{what}: Escape did not leave the presentation view")
    return smallest


def ids_kept_apart(browser, what):
    """Every id in the page once, with the slides inline; each slide's references to its own."""
    problems = browser.evaluate("""(() => {
        const ids = [...document.querySelectorAll("[id]")].map((element) => element.id);
        const twice = ids.filter((id, i) => ids.indexOf(id) !== i);
        const astray = [];
        for (const slide of document.querySelectorAll("#slides .slide")) {
            for (const element of slide.querySelectorAll("[clip-path]")) {
                const id = element.getAttribute("clip-path").replace(/^url\\(#(.*)\\)$/, "$1");
                if (!slide.querySelector(`clipPath[id="${CSS.escape(id)}"]`)) {
                    astray.push(`${slide.dataset.name}: ${id}`);
                }
            }
        }
        return {twice, astray};
    })()""")
    check(not problems["twice"], f"{what}: ids given twice in the page with its slides: {problems['twice'][:5]}")
    check(not problems["astray"], f"{what}: clip paths not in their own slide: {problems['astray'][:5]}")


def check_slides_shown(browser, what, names):
    """The run's slides in its presentation view, at the window's 1920 x 1080: each one full
    width and alone, its smallest text, the view's controls included, 28 CSS pixels or more."""
    ids_kept_apart(browser, what)
    smallest = walk_slides(browser, what, names)
    if smallest is not None:
        check(smallest["size"] >= SMALLEST_ON_A_SLIDE,
              f"{what}: text of {smallest['size']:.1f} px in the presentation view at 1920 x 1080, under"
              f" {SMALLEST_ON_A_SLIDE}: {smallest['text']!r} on {smallest['slide']}")
    return smallest


def accessible_nodes(browser):
    """(role, name, roledescription) of every node of the page a screen reader is given."""
    found = []
    for node in browser.call("Accessibility.getFullAXTree")["nodes"]:
        if node.get("ignored"):
            continue
        properties = {p["name"]: p.get("value", {}).get("value") for p in node.get("properties", [])}
        found.append((node.get("role", {}).get("value"), node.get("name", {}).get("value"),
                      properties.get("roledescription")))
    return found


def check_presentation(browser, names, found):
    """The presentation view by keyboard and for a screen reader, at 1920 x 1080 (full screen,
    where headless Chromium allows it) and at 1024 x 768 in a window; the slides it shows are the
    ones the page offers for download."""
    what = "the presentation view"
    count = len(names)
    browser.evaluate("document.getElementById('present').focus()")
    press(browser, "Enter")
    if not check(presenting(browser), f"{what}: Enter on its button did not open it"):
        return
    view = browser.evaluate(VIEW)
    check(view["focus"] == "next-slide", f"{what}: opened with the focus on {view['focus']!r}, not on Next")
    check(browser.evaluate("['header', 'main', 'footer'].every((part) => document.querySelector(part).inert)"),
          f"{what}: the rest of the page is not inert while it is open")
    nodes = accessible_nodes(browser)
    check(("dialog", "Presentation of the chart", None) in nodes, f"{what}: no dialog named for it")
    check(("group", f"1 of {count}", "slide") in nodes, f"{what}: its first slide is not a slide named '1 of {count}'")
    check(not any(role in ("combobox", "textbox") for role, _, _ in nodes),
          f"{what}: a screen reader still reaches the page's controls behind it")
    for role, name, _ in nodes:
        if role in ("button", "img", "dialog"):
            check(name, f"{what}: a {role} has no accessible name")
    # What the view shows is the slides the page offers for download: the same texts, in order.
    shown = browser.evaluate("""[...document.querySelectorAll('#slides .slide')].map((slide) =>
        [slide.dataset.name, [...slide.querySelectorAll('text')].map((t) => t.textContent)])""")
    downloaded = [(name, [t.text or "" for t in ElementTree.fromstring(svg).iter(SVG + "text")])
                  for name, svg in found["slides"]]
    check([(name, texts) for name, texts in shown] == downloaded,
          f"{what}: the slides shown are not the ones the page offers for download")
    # Keys and buttons, one after the other: (what is pressed, the slide then shown).
    steps = [("ArrowRight", 2), ("ArrowLeft", 1), ("ArrowLeft", 1), ("End", count), ("ArrowRight", count),
             ("Home", 1), ("PageDown", 2), ("ArrowDown", 3), ("ArrowUp", 2), ("PageUp", 1), ("Enter", 2),
             ("previous-slide", 1), ("next-slide", 2), ("next-slide", 3)]
    for key, wanted in steps:
        if key in KEY_CODES:
            press(browser, key)
        else:
            browser.evaluate(f"document.getElementById({json.dumps(key)}).focus()")
            press(browser, "Enter")
        view = browser.evaluate(VIEW)
        check(view["shown"] == [names[wanted - 1]] and view["inView"],
              f"{what}: {key} showed {view['shown']} with the focus on {view['focus']!r}, not {names[wanted - 1]}")
    check(("group", f"3 of {count}", "slide") in accessible_nodes(browser),
          f"{what}: the slide shown is not the one a screen reader is given")
    for _ in range(5):
        press(browser, "Tab")
        view = browser.evaluate(VIEW)
        check(view["inView"] or view["focus"] == "", f"{what}: Tab took the focus out of it, to {view['focus']!r}")
    press(browser, "Escape")
    check(not presenting(browser) and browser.evaluate("document.activeElement.id") == "present"
          and not browser.evaluate("!!document.fullscreenElement"),
          f"{what}: Escape did not leave it, full screen too, with the focus back on its button")
    # Its Leave button, from the keyboard.
    press(browser, "Enter")
    browser.evaluate("document.getElementById('leave-presentation').focus()")
    press(browser, "Enter")
    check(not presenting(browser) and browser.evaluate("document.activeElement.id") == "present",
          f"{what}: its Leave button did not leave it")
    # Full screen left the browser's own way (its Escape, F11): the view goes with it.
    if browser.evaluate("document.fullscreenEnabled"):
        press(browser, "Enter")
        browser.pump(0.3)
        if check(browser.evaluate("document.fullscreenElement === document.getElementById('presentation')"),
                 f"{what}: opened from the keyboard, it did not go full screen"):
            browser.evaluate("document.exitFullscreen()")
            browser.pump(0.3)
            check(not presenting(browser) and browser.evaluate("document.activeElement.id") == "present",
                  f"{what}: full screen left, the view stayed open")
        if presenting(browser):
            press(browser, "Escape")
    # A smaller screen: each slide as wide as the window, the controls above it, out of its way.
    browser.resize(1024, 768)
    browser.pump(0.3)
    smallest = walk_slides(browser, f"{what} at 1024 x 768", names, keys=False)
    browser.evaluate("document.getElementById('present').click()")
    view = browser.evaluate(VIEW)
    check(view["controls"][3] <= view["slide"][1] + TOLERANCE,
          f"{what} at 1024 x 768: its controls reach into the slide ({view['controls']} over {view['slide']})")
    browser.evaluate("document.getElementById('leave-presentation').click()")
    browser.resize(1920, 1080)
    browser.pump(0.3)
    if smallest:
        print(f"{what} at 1024 x 768: smallest text {smallest['size']:.1f} px", flush=True)


def screenshots(browser, folder, size):
    width, height = size
    browser.resize(width, height)
    browser.pump(0.5)
    browser.screenshot(os.path.join(folder, f"page-{width}x{height}.png"))
    browser.evaluate("document.documentElement.style.filter = 'grayscale(1)'")
    browser.pump(0.3)
    browser.screenshot(os.path.join(folder, f"page-{width}x{height}-grey.png"))
    browser.evaluate("document.documentElement.style.filter = ''")
    # Each slide as the presentation view shows it (full screen, where it goes full screen, is
    # drawn apart from the page, so it is made grey on its own).
    browser.evaluate("document.getElementById('present').focus()")
    press(browser, "Enter")
    browser.pump(0.5)
    for number in range(int(browser.evaluate("document.querySelectorAll('#slides .slide').length"))):
        name = browser.evaluate("document.querySelector('#slides .slide:not([hidden])').dataset.name")[:-len(".svg")]
        browser.screenshot(os.path.join(folder, f"slide-{name}-{width}x{height}.png"), full_page=False)
        browser.evaluate("document.getElementById('presentation').style.filter = 'grayscale(1)'")
        browser.pump(0.2)
        browser.screenshot(os.path.join(folder, f"slide-{name}-{width}x{height}-grey.png"), full_page=False)
        browser.evaluate("document.getElementById('presentation').style.filter = ''")
        press(browser, "ArrowRight")
    press(browser, "Escape")


# --- the network namespace ---

def in_network_namespace(arguments, expected_folder):
    """Runs the published model's seed 1 in a network namespace with only loopback, as root."""
    if not (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip")):
        print("skipped: the page in a network namespace with only loopback (it takes root, unshare and ip)")
        return
    command = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
               os.path.abspath(__file__), "--site", arguments.site, "--inside-namespace", expected_folder]
    ran = subprocess.run(command, stdin=subprocess.DEVNULL, timeout=600)
    check(ran.returncode == 0, "the page in a network namespace with only loopback failed (see above)")


def inside_namespace(arguments):
    links = subprocess.run(["ip", "-o", "link", "show", "up"], capture_output=True, text=True).stdout
    if not check(all(": lo:" in line for line in links.splitlines()), f"the namespace has more than loopback up: {links}"):
        return 1
    with open(os.path.join(arguments.inside_namespace, "expected.json")) as source:
        expected = {key: base64.b64decode(value) for key, value in json.load(source).items()}
    site = Site(arguments.site)
    downloads = tempfile.mkdtemp(prefix="web-downloads-")
    try:
        with Browser(width=1280, height=900) as browser:
            open_page(browser, site)
            browser.wait_for("document.body.dataset.chart === 'ready'", timeout=120)
            models = json.loads(browser.evaluate("fetch('models.json').then((r) => r.text())"))["models"]
            index = next(i for i, model in enumerate(models) if model["published"])
            compare("in a network namespace, the published model's seed 1", expected,
                    run_in_page(browser, index, 1, downloads))
            requests_stay_home(browser, site.origin, "in a network namespace")
    finally:
        site.close()
        shutil.rmtree(downloads, ignore_errors=True)
    print("in a network namespace with only loopback: " + ("page works" if not failures else "FAILED"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", default=SITE)
    parser.add_argument("--screenshots", help="a folder for pictures of the page")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--inside-namespace", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.inside_namespace:
        return inside_namespace(arguments)
    if not os.path.isfile(os.path.join(arguments.site, "models.json")):
        print(f"web-page.py: no site in {arguments.site}: build it with web/build.sh", file=sys.stderr)
        return 2
    if find_chromium() is None:
        print("web-page.py: no Chromium found on PATH", file=sys.stderr)
        return 2
    with open(os.path.join(arguments.site, "models.json")) as source:
        models = json.load(source)["models"]
    published = next(i for i, model in enumerate(models) if model["published"])
    cases = [(published, seed) for seed in PUBLISHED_SEEDS]
    cases += [(i, OTHER_SEED) for i, model in enumerate(models) if i != published and not model["depends_on_ties"]]
    left_out = [model["label"] for model in models if model["depends_on_ties"]]

    started = time.monotonic()
    wanted = sorted({index for index, _ in cases})
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, arguments.jobs)) as pool:
        programs = dict(zip(wanted, pool.map(lambda i: build_console(models[i], max(1, arguments.jobs // len(wanted))),
                                             wanted)))
    scratch = tempfile.mkdtemp(prefix="web-page-")
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, arguments.jobs)) as pool:
        expected = dict(zip(cases, pool.map(lambda case: console_run(programs[case[0]], case[1],
                                                                      os.path.join(scratch, f"console {case[0]} {case[1]}")),
                                            cases)))
    print(f"console runs of {len(cases)} cases in {time.monotonic() - started:.0f} s", flush=True)
    check_slide_texts_kept(os.path.join(scratch, f"console {published} 1"))

    site = Site(arguments.site)
    downloads = os.path.join(scratch, "downloads")
    os.makedirs(downloads)
    try:
        with Browser(width=1920, height=1080) as browser:
            open_page(browser, site)
            check_tab_order(browser)
            smallest = None
            for number, (index, seed) in enumerate(cases):
                what = f"{models[index]['label']}, seed {seed}" + (" (a later run in the same page)" if number else "")
                found = run_in_page(browser, index, seed, downloads)
                compare(what, expected[(index, seed)], found)
                if found is not None:
                    names = [name for name, _ in expected[(index, seed)]["slides"]]
                    least = check_slides_shown(browser, what, names)
                    if least and (smallest is None or least["size"] < smallest["size"]):
                        smallest = dict(least, run=what)
                    if number == 0:
                        check_presentation(browser, names, found)
                print(f"{what}: compared, slides and all", flush=True)
            if smallest:
                print(f"The presentation view's smallest text at 1920 x 1080: {smallest['size']:.1f} px"
                      f" ({smallest['text']!r}, {smallest['run']}, {smallest['slide']})", flush=True)
            check_tie_note(browser, models)
            for index, model in enumerate(models):
                if model["depends_on_ties"]:
                    found = run_in_page(browser, index, OTHER_SEED, downloads)
                    check(found is not None and found["score"].startswith(b"0;"),
                          f"{model['label']}: its run did not end with a chart")
            check_watched_run(browser, published, 1, expected[(published, 1)], downloads)
            check_refusals(browser, programs[published])
            check_keyboard(browser, published, expected[(published, 2)])
            requests_stay_home(browser, site.origin, "the page")
            if arguments.screenshots:
                os.makedirs(arguments.screenshots, exist_ok=True)
                choose(browser, published, "1")
                before = runs_started(browser)
                browser.evaluate("document.getElementById('run').click()")
                wait_for_run(browser, before)
                for size in ((1920, 1080), (1024, 768)):
                    screenshots(browser, arguments.screenshots, size)
            exceptions = [line for line in browser.console if line.startswith("exception")]
            check(not exceptions, f"the page or a worker threw: {exceptions[:3]}")
    finally:
        site.close()

    expected_folder = os.path.join(scratch, "namespace")
    os.makedirs(expected_folder)
    with open(os.path.join(expected_folder, "expected.json"), "w") as out:
        json.dump({key: base64.b64encode(value).decode() for key, value in expected[(published, 1)].items()
                   if key != "slides"}, out)
    in_network_namespace(arguments, expected_folder)
    shutil.rmtree(scratch, ignore_errors=True)

    print(f"Compared {len(cases)} runs with the console program's; left out, as their runs depend on how equals"
          f" are sorted: {', '.join(left_out) or 'none'}")
    print(f"{len(failures) == 0 and 'The page holds' or f'{len(failures)} checks failed'}"
          f" ({time.monotonic() - started:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DevToolsError as error:
        print(f"web-page.py: {error}", file=sys.stderr)
        sys.exit(1)
