#!/usr/bin/env python3
"""The page in a browser, as a class meets it: served over HTTP under a sub-path, opened in
headless Chromium driven over its DevTools protocol, and held to the console program.

For seeds 1, 2 and 12345 of the published model, and seed 7 of every other model the site offers
(less those whose run depends on the order the sort leaves equals in, which another C++ library
orders otherwise: for them the page must say so, and their runs are not compared), one page runs
each in turn, and Score.csv and Score.svg as it downloads them, and its summary, must equal byte
for byte what the console program built for that model writes and what python3 Visualize.py,
which it launches, draws and prints. Then: a run watched at a pace and finished at once; seeds the
page must refuse as the program's --seed refuses them; keyboard use and each control's name;
every request of the page and its workers on the site's own origin; and, as root, the page in a
network namespace with only loopback.

Usage: python3 tests/web-page.py [--site build/web/site] [--screenshots FOLDER] [--jobs N]
--screenshots leaves pictures of the page at 1920 x 1080 and 1024 x 768, also in greyscale.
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


def console_run(program, seed, folder):
    """What the console program and the visualiser it launches leave of a run: Score.csv, Score.svg
    and the summary as printed after the program's "Done" line, less the lines naming the chart's file
    (where it was written, and, without a desktop, how to look at it), which the page shows instead."""
    os.makedirs(folder)
    os.symlink(os.path.join(ROOT, "Visualize.py"), os.path.join(folder, "Visualize.py"))
    ran = subprocess.run([program, "--seed", str(seed)], cwd=folder, env=console_environment(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if ran.returncode != 0 or ran.stderr:
        raise RuntimeError(f"{program} --seed {seed} failed ({ran.returncode}): {ran.stderr.decode()[-500:]}")
    summary = re.split(rb"Done \(took [0-9]+ ms\)", ran.stdout, maxsplit=1)[1]
    chart = os.path.abspath(os.path.join(folder, "Score.svg"))
    names = (chart.encode(), pathlib.Path(chart).as_uri().encode())
    summary = b"".join(line for line in summary.splitlines(keepends=True) if not any(name in line for name in names))
    with open(os.path.join(folder, "Score.csv"), "rb") as score, open(os.path.join(folder, "Score.svg"), "rb") as svg:
        return {"score": score.read(), "svg": svg.read(), "summary": summary[1:] if summary.startswith(b"\n") else summary}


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
    found = {}
    for name, key in (("Score.csv", "score"), ("Score.svg", "svg")):
        with open(os.path.join(folder, name), "rb") as source:
            found[key] = source.read()
    found["summary"] = browser.evaluate("document.getElementById('summary').textContent").encode()
    return found


def compare(what, expected, found):
    if found is None:
        return
    same_bytes(f"{what}: Score.csv", expected["score"], found["score"])
    same_bytes(f"{what}: Score.svg", expected["svg"], found["svg"])
    same_bytes(f"{what}: the summary", expected["summary"], found["summary"])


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


def screenshots(browser, folder, size):
    width, height = size
    browser.resize(width, height)
    browser.pump(0.5)
    browser.screenshot(os.path.join(folder, f"page-{width}x{height}.png"))
    browser.evaluate("document.documentElement.style.filter = 'grayscale(1)'")
    browser.pump(0.3)
    browser.screenshot(os.path.join(folder, f"page-{width}x{height}-grey.png"))
    browser.evaluate("document.documentElement.style.filter = ''")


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

    site = Site(arguments.site)
    downloads = os.path.join(scratch, "downloads")
    os.makedirs(downloads)
    try:
        with Browser(width=1920, height=1080) as browser:
            open_page(browser, site)
            check_tab_order(browser)
            for number, (index, seed) in enumerate(cases):
                what = f"{models[index]['label']}, seed {seed}" + (" (a later run in the same page)" if number else "")
                compare(what, expected[(index, seed)], run_in_page(browser, index, seed, downloads))
                print(f"{what}: compared", flush=True)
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
        json.dump({key: base64.b64encode(value).decode() for key, value in expected[(published, 1)].items()}, out)
    in_network_namespace(arguments, expected_folder)
    shutil.rmtree(scratch, ignore_errors=True)

    print(f"Compared {len(cases)} runs with the console program's; left out, as their runs depend on how equals"
          f" are sorted: {', '.join(left_out) or 'none'}")
    print("Not yet tested: the presentation view, which the page does not have yet")
    print(f"{len(failures) == 0 and 'The page holds' or f'{len(failures)} checks failed'}"
          f" ({time.monotonic() - started:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DevToolsError as error:
        print(f"web-page.py: {error}", file=sys.stderr)
        sys.exit(1)
