#!/usr/bin/env python3
"""Builds the page's site into build/web/site (web/build.sh runs this once it has the tools).

Each model of web/models.json is built from the checkout's sources with Emscripten into a
WebAssembly module of its own, configured as sweep.py configures a model's program: model.json's
values, with the model's options in their place. Pyodide comes from the npm registry at the
version web/package.json pins (installed under build/web/npm), and the visualiser's package,
cooperation/, goes into the site as it is, with model.json. The site is put together aside and
moved into place whole, so that a failed build leaves the last good site, or none.

Usage: python3 web/build_site.py [--jobs N]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile
from fractions import Fraction

WEB = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(WEB)
BUILD = os.path.join(CHECKOUT, "build", "web")
SITE = os.path.join(BUILD, "site")

sys.path.insert(0, CHECKOUT)
from cooperation.build_rules import model_refusal  # noqa: E402
from cooperation.model_values import CONSTANTS, ModelValues, largest_population  # noqa: E402
from cooperation.floats import nearest_float  # noqa: E402

# The page's own files, copied as they are.
PAGE_FILES = ("index.html", "style.css", "page.js", "simulation-worker.js", "chart-worker.js", "page_chart.py")
# What the page loads of Pyodide's package, and its licence's notice.
PYODIDE_FILES = ("pyodide.mjs", "pyodide.asm.mjs", "pyodide.asm.wasm", "python_stdlib.zip", "pyodide-lock.json")
PYODIDE_NOTICE = "README.md"

# The model's values by name, and the build option that sets each; whole numbers, then the two
# decimals. The names are model.json's and sweep.py's.
WHOLE = ("renewed", "width", "height", "generations")
DECIMALS = ("threshold", "defector_bonus")
CMAKE_OPTIONS = {constant.name: constant.cmake for constant in CONSTANTS}


class BuildError(Exception):
    """A build that cannot go on, with the one line that says why."""


def published_values():
    """The published model's values, read as the visualiser reads model.json: the one place this
    build takes them from."""
    from cooperation.errors import InputError
    from cooperation.model_values import published_model
    try:
        values = published_model()
    except InputError as error:
        raise BuildError(str(error)) from None
    return {name: getattr(values, name) for name in WHOLE + DECIMALS}


def float_of(text):
    """The 32-bit float the program's build makes of a decimal, as a Python float."""
    return nearest_float_signed(Fraction(text))


def nearest_float_signed(value):
    magnitude = nearest_float(abs(value.numerator), value.denominator)
    return -magnitude if value < 0 else magnitude


def program_float_text(value):
    """A float as the program tells it to the visualiser: the shortest decimal that reads back as
    the same float, written as C's %f or %e would write it, whichever is shorter (%f on a tie)."""
    if value == 0:
        return "-0" if str(value).startswith("-") else "0"
    sign = "-" if value < 0 else ""
    magnitude = abs(value)
    for digits in range(1, 10):
        scientific = f"{magnitude:.{digits - 1}e}"
        if nearest_float_signed(Fraction(scientific)) == magnitude:
            break
    mantissa, exponent = scientific.split("e")
    figures = mantissa.replace(".", "").rstrip("0") or "0"
    power = int(exponent)
    short = figures[0] + ("." + figures[1:] if len(figures) > 1 else "") + f"e{'-' if power < 0 else '+'}{abs(power):02d}"
    if power + 1 >= len(figures):
        # A whole number in %f has all its digits, the float's own, not the shortest's zeros.
        fixed = str(int(magnitude))
    elif power >= 0:
        fixed = figures[:power + 1] + "." + figures[power + 1:]
    else:
        fixed = "0." + "0" * (-power - 1) + figures
    return sign + (fixed if len(fixed) <= len(short) else short)


def depends_on_ties(values):
    """Whether a run of the model depends on the order the ranking's sort leaves equals in: where
    a defector's fitness comes out equal to a cooperator's at some share of cooperators (a bonus
    of 0, or one lost in rounding), which of the equals are renewed is the sort's choice, and
    another C++ library's sort chooses otherwise. Elsewhere every cooperator ranks apart from
    every defector, and the counts are the same whichever equals the sort puts last."""
    population = values["width"] * values["height"]
    bonus = Fraction(float_of(values["defector_bonus"]))
    for cooperators in range(1, population):
        share = nearest_float(cooperators, population)
        if nearest_float_signed(Fraction(share) + bonus) == share:
            return True
    return False


def read_models(path, published):
    """The models of the list, each with what the site needs of it; raises BuildError for a list
    the build cannot take."""
    try:
        with open(path, encoding="utf-8") as source:
            entries = json.load(source)["models"]
    except (OSError, ValueError, KeyError, TypeError) as problem:
        raise BuildError(f"{path}: cannot be read as the list of models ({problem})") from None
    models = []
    for number, entry in enumerate(entries, 1):
        options = entry.get("options", {}) if isinstance(entry, dict) else None
        if not isinstance(options, dict) or any(name not in CMAKE_OPTIONS for name in options):
            raise BuildError(f"{path}: model {number} gives options other than {', '.join(CMAKE_OPTIONS)}")
        values = dict(published, **options)
        try:
            model = ModelValues.from_json(values, owner=f"model {number}'s", largest=largest_population())
        except ValueError as problem:
            raise BuildError(f"{path}: {problem}") from None
        refusal = model_refusal(model, largest_population())
        if refusal is not None:
            raise BuildError(f"{path}: model {number} is not built: {refusal}")
        is_published = entry.get("published") is True
        floats = {name: float_of(values[name]) for name in DECIMALS}
        models.append({
            "key": model.key,
            "label": model.label() + (" (published)" if is_published else ""),
            "published": is_published,
            "module": f"models/{model.key}/cooperation.mjs",
            "values": values,
            "floats": floats,
            # What the program tells the visualiser it launches (its describeRunToVisualiser).
            "environment": {
                "COOPERATION_RENEWED": str(values["renewed"]),
                "COOPERATION_THRESHOLD": program_float_text(floats["threshold"]),
                "COOPERATION_DEFECTOR_BONUS": program_float_text(floats["defector_bonus"]),
                "COOPERATION_GENERATIONS": str(values["generations"]),
                "COOPERATION_WIDTH": str(values["width"]),
                "COOPERATION_HEIGHT": str(values["height"]),
            },
            "depends_on_ties": depends_on_ties(values),
        })
    keys = [model["key"] for model in models]
    if len(set(keys)) != len(keys) or sum(model["published"] for model in models) != 1:
        raise BuildError(f"{path}: each model must be listed once, and one of them marked \"published\"")
    return models


def emscripten_environment():
    environment = dict(os.environ)
    # Debian's Emscripten runs its JavaScript tools on Debian's node, whose modules lie here.
    environment["NODE_PATH"] = os.pathsep.join(filter(None, ["/usr/share/nodejs", environment.get("NODE_PATH")]))
    return environment


def run_logged(command, log, environment=None, cwd=None):
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    return subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=environment, cwd=cwd).returncode


def build_model(model, jobs):
    """Configures and builds one model's module; returns the folder it is in."""
    folder = os.path.join(BUILD, "models", model["key"])
    os.makedirs(folder, exist_ok=True)
    options = [f"-D{CMAKE_OPTIONS[name]}={value}" for name, value in model["values"].items()]
    options += ["-DCMAKE_BUILD_TYPE=Release", "-DCOOPERATION_BUILD_TESTS=OFF", "-DCOOPERATION_BUILD_BENCHMARKS=OFF",
                "-U", "COOPERATION_SEED", "-U", "COOPERATION_SEEDS"]
    environment = emscripten_environment()
    log_path = os.path.join(folder, "web-build.log")
    with open(log_path, "w", encoding="utf-8") as log:
        status = run_logged(["emcmake", "cmake", "-S", CHECKOUT, "-B", folder] + options, log, environment)
        if status == 0:
            status = run_logged(["cmake", "--build", folder, "--target", "cooperation_web", "--parallel", str(jobs)],
                                log, environment)
    if status != 0:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            tail = "".join(log.readlines()[-15:])
        raise BuildError(f"the module of {model['label']} was not built; the end of {log_path}:\n{tail}")
    return os.path.join(folder, "src")


def pinned_pyodide():
    with open(os.path.join(WEB, "package.json"), encoding="utf-8") as source:
        return json.load(source)["dependencies"]["pyodide"]


def install_pyodide():
    """Pyodide's package as package-lock.json pins it, under build/web/npm; installed again only
    when the lock file changes. Its install scripts are never run: the site needs only its files."""
    folder = os.path.join(BUILD, "npm")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(WEB, "package-lock.json"), "rb") as source:
        lock = source.read()
    stamp = os.path.join(folder, "installed-lock.sha256")
    digest = hashlib.sha256(lock).hexdigest()
    package = os.path.join(folder, "node_modules", "pyodide")
    try:
        with open(stamp, encoding="utf-8") as source:
            installed = source.read().strip() == digest
    except OSError:
        installed = False
    if not installed or not all(os.path.isfile(os.path.join(package, name)) for name in PYODIDE_FILES):
        for name in ("package.json", "package-lock.json"):
            shutil.copyfile(os.path.join(WEB, name), os.path.join(folder, name))
        print(f"Installing Pyodide {pinned_pyodide()} from the npm registry (npm ci)", flush=True)
        with open(os.path.join(folder, "npm-ci.log"), "w", encoding="utf-8") as log:
            status = run_logged(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], log, cwd=folder)
        if status != 0:
            with open(os.path.join(folder, "npm-ci.log"), encoding="utf-8", errors="replace") as log:
                tail = "".join(log.readlines()[-10:])
            raise BuildError(f"npm ci could not install Pyodide (it needs the npm registry once; its cache"
                             f" serves later builds):\n{tail}")
        with open(stamp, "w", encoding="utf-8") as out:
            out.write(digest + "\n")
    with open(os.path.join(package, "package.json"), encoding="utf-8") as source:
        version = json.load(source)["version"]
    if version != pinned_pyodide():
        raise BuildError(f"{package} holds Pyodide {version}, not the {pinned_pyodide()} that web/package.json pins")
    return package, version


def package_archive(path):
    """The visualiser's package and model.json, as one zip the page unpacks where the package
    finds model.json: beside its folder. Fixed dates, so that the same checkout gives the same file."""
    names = sorted(name for name in os.listdir(os.path.join(CHECKOUT, "cooperation")) if name.endswith(".py"))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in [os.path.join("cooperation", name) for name in names] + ["model.json"]:
            info = zipfile.ZipInfo(name.replace(os.sep, "/"), date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(CHECKOUT, name), "rb") as source:
                archive.writestr(info, source.read())


def assemble(models, outputs, pyodide, version):
    aside = SITE + ".partial"
    shutil.rmtree(aside, ignore_errors=True)
    os.makedirs(aside)
    for name in PAGE_FILES:
        shutil.copyfile(os.path.join(WEB, name), os.path.join(aside, name))
    for model, output in zip(models, outputs):
        folder = os.path.join(aside, os.path.dirname(model["module"]))
        os.makedirs(folder)
        for name in ("cooperation.mjs", "cooperation.wasm"):
            shutil.copyfile(os.path.join(output, name), os.path.join(folder, name))
    os.makedirs(os.path.join(aside, "pyodide"))
    for name in PYODIDE_FILES + (PYODIDE_NOTICE,):
        shutil.copyfile(os.path.join(pyodide, name), os.path.join(aside, "pyodide", name))
    package_archive(os.path.join(aside, "cooperation.zip"))
    with open(os.path.join(aside, "models.json"), "w", encoding="utf-8") as out:
        json.dump({"pyodide": version, "models": models}, out, indent=1)
        out.write("\n")
    old = SITE + ".old"
    shutil.rmtree(old, ignore_errors=True)
    if os.path.exists(SITE):
        os.rename(SITE, old)
    os.rename(aside, SITE)
    shutil.rmtree(old, ignore_errors=True)


def site_size():
    total = 0
    for top, _, files in os.walk(SITE):
        total += sum(os.path.getsize(os.path.join(top, name)) for name in files)
    return total


def main():
    parser = argparse.ArgumentParser(description="Builds the page's site into build/web/site.")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="builds at once (default: the CPUs)")
    arguments = parser.parse_args()
    jobs = max(1, arguments.jobs)
    try:
        models = read_models(os.path.join(WEB, "models.json"), published_values())
        pyodide, version = install_pyodide()
        print(f"Building {len(models)} models' modules with Emscripten (logs in {os.path.join(BUILD, 'models')})",
              flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, len(models))) as pool:
            outputs = list(pool.map(lambda model: build_model(model, max(1, jobs // len(models))), models))
        assemble(models, outputs, pyodide, version)
    except BuildError as error:
        print(f"web/build.sh: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"web/build.sh: {error.filename or ''}: {error.strerror or error}", file=sys.stderr)
        return 1
    print(f"The site is in {SITE} ({site_size() / 1e6:.1f} MB); serve it with web/serve.py, or copy the folder"
          " to any web space and open its address")
    return 0


if __name__ == "__main__":
    sys.exit(main())
