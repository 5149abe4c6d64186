#!/usr/bin/env python3
"""Times the page beside the console program, and measures the site.

Usage: python3 benchmarks/web-speed.py [--site build/web/site] [--program PROGRAM] [--loads N] [--smallest]

1. The published model's seed 1 in the page at once: the WebAssembly module's own time in its
   generations, beside the console program's "Done (took N ms)" for the same run (its
   generations, its console lines going to a file); their ratio. The module writes Score.csv and its
   console lines to memory, the program to the file system, a write each line.
2. From the page's load to its first chart (the run pressed as soon as the page is ready, so
   Pyodide's load is in it), and from Run to the chart in a page already loaded, the run and the
   chart's drawing apart.
3. The site's size, whole and compressed as a web server would send it (gzip), and Pyodide's
   part of it.

Each figure is the median of several page loads (--loads, default 5; --smallest: one), in
milliseconds. The site
is built with web/build.sh; the program is the published model's console build (default:
build/run/src/cooperation, which ./run.sh builds).
"""

import argparse
import gzip
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "web"))

from devtools import Browser  # noqa: E402
from serve import SiteServer  # noqa: E402


def measures(browser):
    entries = browser.evaluate("JSON.stringify(performance.getEntriesByType('measure')"
                               ".filter((m) => m.name.startsWith('cooperation:'))"
                               ".map((m) => [m.name, m.duration, m.startTime + m.duration]))")
    return json.loads(entries)


def press_run(browser, runs_before):
    browser.evaluate("(() => { const pace = document.getElementById('pace'); pace.value = 'Infinity';"
                     " document.getElementById('seed').value = '1'; document.getElementById('run').click(); })()")
    browser.wait_for(f"Number(document.body.dataset.runs ?? 0) > {runs_before}"
                     " && ['done', 'failed'].includes(document.body.dataset.state)", timeout=300, poll=0.01)
    if browser.evaluate("document.body.dataset.state") != "done":
        raise RuntimeError(browser.evaluate("document.getElementById('status').textContent"))


def page_timings(site, loads):
    server = SiteServer(site, quiet=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    found = {"load to chart": [], "run to chart": [], "run": [], "module": [], "chart": []}
    try:
        for _ in range(loads):
            with Browser(width=1280, height=900) as browser:
                browser.navigate(server.address)
                browser.wait_for("document.body.dataset.state === 'ready'", timeout=60, poll=0.01)
                press_run(browser, 0)
                first = {name: (duration, end) for name, duration, end in measures(browser)}
                found["load to chart"].append(first["cooperation:run-to-chart"][1])
                # Again in the loaded page: Pyodide and the module are there now.
                browser.evaluate("performance.clearMeasures()")
                press_run(browser, 1)
                again = {name: duration for name, duration, _ in measures(browser)}
                for name in ("run to chart", "run", "module", "chart"):
                    found[name].append(again["cooperation:" + name.replace(" ", "-")])
    finally:
        server.shutdown()
        server.server_close()
    return {name: statistics.median(values) for name, values in found.items()}


def console_milliseconds(program, runs):
    taken = []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(runs):
            # Its lines to a file, where a console would slow it by its own speed.
            with open(os.path.join(folder, "console.txt"), "w+b") as console:
                subprocess.run([program, "--seed", "1", "--no-chart"], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=console, check=True)
                console.seek(-64, os.SEEK_END)
                taken.append(int(re.search(rb"Done \(took ([0-9]+) ms\)", console.read()).group(1)))
    return statistics.median(taken)


def site_sizes(site):
    whole = compressed = pyodide = 0
    for top, _, files in os.walk(site):
        for name in files:
            with open(os.path.join(top, name), "rb") as source:
                data = source.read()
            whole += len(data)
            compressed += len(gzip.compress(data, 6))
            if os.path.basename(top) == "pyodide":
                pyodide += len(data)
    return whole, compressed, pyodide


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", default=os.path.join(ROOT, "build", "web", "site"))
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "run", "src", "cooperation"))
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--smallest", action="store_true", help="one page load: every figure, quickly")
    arguments = parser.parse_args()
    if arguments.smallest:
        arguments.loads = 1
    for path, how in ((os.path.join(arguments.site, "index.html"), "web/build.sh"), (arguments.program, "./run.sh")):
        if not os.path.exists(path):
            print(f"web-speed.py: {path} is missing: build it with {how}", file=sys.stderr)
            return 2
    page = page_timings(arguments.site, max(1, arguments.loads))
    console = console_milliseconds(arguments.program, max(3, arguments.loads))
    print(f"The published model's seed 1, median of {arguments.loads} page loads:")
    print(f"  the module's generations: {page['module']:.0f} ms; the console program's: {console:.0f} ms"
          f" (ratio {page['module'] / max(console, 1):.2f})")
    print(f"  load to chart: {page['load to chart']:.0f} ms; Run to chart in a loaded page:"
          f" {page['run to chart']:.0f} ms (the run {page['run']:.0f} ms, the chart {page['chart']:.0f} ms)")
    whole, compressed, pyodide = site_sizes(arguments.site)
    print(f"The site: {whole / 1e6:.1f} MB, {compressed / 1e6:.1f} MB compressed; Pyodide {pyodide / 1e6:.1f} MB of it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
