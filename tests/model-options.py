#!/usr/bin/env python3
"""The model's build options, as the configure step and the headers take them.

Refused: a value the model cannot take stops the configure step, before any compiler is looked
for, with a non-zero status and one line that says why. CMake frames that line with its own
"CMake Error at CMakeLists.txt:<line> (message):" above it and "-- Configuring incomplete,
errors occurred!" on standard output; anything else (a second line of the problem, a wrapped
line, a compiler check, a stack of calls) is noise that hides it.

Accepted: a value it can take configures, reaches the compiler as the literal that holds it
(whole numbers without leading zeros, which would make them octal; decimals as float
literals), and the simulation's headers compile with it, their static_asserts included.

PublishedRefused: an edited model.json meets the same checks, in a copy of the source tree.

SweepRules: the sweep's own check of a model before it builds (cooperation/build_rules.py) takes
and refuses the same values with the same lines.

HeaderChecks: definitions that bypass the configure step meet the headers' static_asserts, and
a compile with no definitions at all says where the model comes from.

Each configure step has a fresh build folder of its own, from the source tree.

Usage: python3 tests/model-options.py --source SOURCE [--cmake CMAKE] [--generator GENERATOR]
                                      [--compiler CXX] [Refused | Accepted | PublishedRefused | SweepRules |
                                       HeaderChecks ...]
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

ARGUMENTS = None
# The cases that run a compiler go a few at once: each is a process of its own.
WORKERS = min(4, os.cpu_count() or 1)
FRAMING = re.compile(r"CMake Error at .*CMakeLists\.txt:[0-9]+ \(message\):")
INCOMPLETE = "-- Configuring incomplete, errors occurred!"
MODEL_DEFINITION = re.compile(r"-D(COOPERATION_(?:RENEWED|THRESHOLD|DEFECTOR_BONUS|GENERATIONS|WIDTH|HEIGHT|SEEDS?)=\S*)")
CONSTANTS = ("RENEWED", "THRESHOLD", "DEFECTOR_BONUS", "GENERATIONS", "WIDTH", "HEIGHT")
DECIMALS = ("THRESHOLD", "DEFECTOR_BONUS")

# name, options given, the line the configure step must stop with.
REFUSED = [
    ("renewed 0", {"RENEWED": "0"}, "COOPERATION_RENEWED is 0: at least one organism must be renewed each generation"),
    ("renewed 000", {"RENEWED": "000"},
     "COOPERATION_RENEWED is 0: at least one organism must be renewed each generation"),
    ("renewed one above 32 x 32", {"RENEWED": "1025", "WIDTH": "32", "HEIGHT": "32"},
     "COOPERATION_RENEWED is 1025: more than the population of 1024 (32 x 32)"),
    ("renewed one above 2 x 2", {"RENEWED": "5", "WIDTH": "2", "HEIGHT": "2"},
     "COOPERATION_RENEWED is 5: more than the population of 4 (2 x 2)"),
    ("renewed above, with leading zeros", {"RENEWED": "01025", "WIDTH": "32", "HEIGHT": "32"},
     "COOPERATION_RENEWED is 1025: more than the population of 1024 (32 x 32)"),
    ("renewed beyond an int", {"RENEWED": "2147483648"}, "COOPERATION_RENEWED is 2147483648: it can be at most 2147483647"),
    ("renewed negative", {"RENEWED": "-1"}, "COOPERATION_RENEWED is '-1': give a whole number (decimal digits only)"),
    ("renewed a word", {"RENEWED": "nineteen"},
     "COOPERATION_RENEWED is 'nineteen': give a whole number (decimal digits only)"),
    ("threshold 1", {"THRESHOLD": "1"},
     "COOPERATION_THRESHOLD is 1: the threshold must lie in [0, 1), as genome values do"),
    ("threshold 1.0", {"THRESHOLD": "1.0"},
     "COOPERATION_THRESHOLD is 1.0: the threshold must lie in [0, 1), as genome values do"),
    ("threshold -0.1", {"THRESHOLD": "-0.1"},
     "COOPERATION_THRESHOLD is -0.1: the threshold must lie in [0, 1), as genome values do"),
    ("threshold 0.99999999, the float 1", {"THRESHOLD": "0.99999999"},
     "COOPERATION_THRESHOLD is 0.99999999: as the program's float holds it that is 1, and the threshold must lie below 1"),
    # Halfway between the largest float below 1 and 1, which the tie rounds to.
    ("threshold halfway to 1", {"THRESHOLD": "0.9999999701976776123046875"},
     "COOPERATION_THRESHOLD is 0.9999999701976776123046875: as the program's float holds it that is 1, "
     "and the threshold must lie below 1"),
    ("threshold with an exponent", {"THRESHOLD": "5e-1"},
     "COOPERATION_THRESHOLD is '5e-1': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold in hexadecimal", {"THRESHOLD": "0x1p-1"},
     "COOPERATION_THRESHOLD is '0x1p-1': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold with a suffix", {"THRESHOLD": "0.5F"},
     "COOPERATION_THRESHOLD is '0.5F': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold a point alone", {"THRESHOLD": "."},
     "COOPERATION_THRESHOLD is '.': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold a sign alone", {"THRESHOLD": "-"},
     "COOPERATION_THRESHOLD is '-': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold a space", {"THRESHOLD": " "},
     "COOPERATION_THRESHOLD is ' ': give a decimal number such as 0.5 or 2 (no exponent)"),
    # CMake drops the spaces after a value given with -D, not those before it.
    ("threshold after a space", {"THRESHOLD": " 0.5"},
     "COOPERATION_THRESHOLD is ' 0.5': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold a pair of quotes", {"THRESHOLD": '""'},
     "COOPERATION_THRESHOLD is '\"\"': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold a list", {"THRESHOLD": "0.5;0.25"},
     "COOPERATION_THRESHOLD is '0.5;0.25': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("threshold nan", {"THRESHOLD": "nan"},
     "COOPERATION_THRESHOLD is 'nan': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("width 0", {"WIDTH": "0"}, "COOPERATION_WIDTH is 0: the grid needs at least one column"),
    ("height 0", {"HEIGHT": "0"}, "COOPERATION_HEIGHT is 0: the grid needs at least one row"),
    ("width with a point", {"WIDTH": "32.0"}, "COOPERATION_WIDTH is '32.0': give a whole number (decimal digits only)"),
    ("width in hexadecimal", {"WIDTH": "0x20"},
     "COOPERATION_WIDTH is '0x20': give a whole number (decimal digits only)"),
    ("height with a sign", {"HEIGHT": "+32"}, "COOPERATION_HEIGHT is '+32': give a whole number (decimal digits only)"),
    ("generations 0", {"GENERATIONS": "0"}, "COOPERATION_GENERATIONS is 0: a run needs at least one generation"),
    ("generations with an exponent", {"GENERATIONS": "1e4"},
     "COOPERATION_GENERATIONS is '1e4': give a whole number (decimal digits only)"),
    ("generations of eleven digits", {"GENERATIONS": "10000000000"},
     "COOPERATION_GENERATIONS is 10000000000: it can be at most 2147483647"),
    ("grid too large for the stack", {"WIDTH": "1024", "HEIGHT": "1024"},
     "COOPERATION_WIDTH x COOPERATION_HEIGHT is 1024 x 1024 = 1048576 organisms: at most 524288 fit on a "
     "process's stack, where the program keeps them"),
    ("grid one organism too large", {"WIDTH": "524289", "HEIGHT": "1"},
     "COOPERATION_WIDTH x COOPERATION_HEIGHT is 524289 x 1 = 524289 organisms: at most 524288 fit on a "
     "process's stack, where the program keeps them"),
    ("grid of the largest sides", {"WIDTH": "2147483647", "HEIGHT": "2147483647"},
     "COOPERATION_WIDTH x COOPERATION_HEIGHT is 2147483647 x 2147483647 = 4611686014132420609 organisms: at most "
     "524288 fit on a process's stack, where the program keeps them"),
    # The seed is the program's --seed: a folder whose cache holds a seed option must not build the
    # unseeded program without a word.
    ("seed as a build option", {"SEED": "7"},
     "COOPERATION_SEED is no build option any more: give the program --seed N when it runs (clear it here with"
     " -U COOPERATION_SEED)"),
    ("seeds as a build option", {"SEEDS": "1;2"},
     "COOPERATION_SEEDS is no build option any more: give the program --seed N when it runs (clear it here with"
     " -U COOPERATION_SEEDS)"),
    # Halfway between the largest float and 2^128, which the tie rounds to: infinity.
    ("bonus beyond the largest float", {"DEFECTOR_BONUS": "340282356779733661637539395458142568448"},
     "COOPERATION_DEFECTOR_BONUS is 340282356779733661637539395458142568448: beyond the largest float, about 3.4e38"),
    ("bonus below the lowest float", {"DEFECTOR_BONUS": "-340282356779733661637539395458142568448.5"},
     "COOPERATION_DEFECTOR_BONUS is -340282356779733661637539395458142568448.5: beyond the largest float, about 3.4e38"),
    ("bonus of forty digits", {"DEFECTOR_BONUS": "1" + "0" * 39},
     "COOPERATION_DEFECTOR_BONUS is 1" + "0" * 39 + ": beyond the largest float, about 3.4e38"),
    ("bonus with an exponent", {"DEFECTOR_BONUS": "1e39"},
     "COOPERATION_DEFECTOR_BONUS is '1e39': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("bonus with two points", {"DEFECTOR_BONUS": "1.5.2"},
     "COOPERATION_DEFECTOR_BONUS is '1.5.2': give a decimal number such as 0.5 or 2 (no exponent)"),
    ("bonus inf", {"DEFECTOR_BONUS": "inf"},
     "COOPERATION_DEFECTOR_BONUS is 'inf': give a decimal number such as 0.5 or 2 (no exponent)"),
]

# name, options given, and the definitions of the constants given that the simulation is compiled
# with; every other constant is compiled with its published value.
ACCEPTED = [
    ("nothing given: the published values", {}, []),
    ("every option at its published value",
     {"RENEWED": "19", "THRESHOLD": "0.5", "DEFECTOR_BONUS": "1", "WIDTH": "32", "HEIGHT": "32",
      "GENERATIONS": "10000"},
     ["COOPERATION_WIDTH=32", "COOPERATION_HEIGHT=32", "COOPERATION_GENERATIONS=10000", "COOPERATION_RENEWED=19",
      "COOPERATION_THRESHOLD=0.5F", "COOPERATION_DEFECTOR_BONUS=1.0F"]),
    ("renewed 019, not octal", {"RENEWED": "019"}, ["COOPERATION_RENEWED=19"]),
    ("generations 08, not octal", {"GENERATIONS": "08"}, ["COOPERATION_GENERATIONS=8"]),
    ("generations 00100, zeros inside kept", {"GENERATIONS": "00100"}, ["COOPERATION_GENERATIONS=100"]),
    ("renewed the whole population", {"RENEWED": "4", "WIDTH": "2", "HEIGHT": "2"},
     ["COOPERATION_WIDTH=2", "COOPERATION_HEIGHT=2", "COOPERATION_RENEWED=4"]),
    ("the largest population", {"WIDTH": "512", "HEIGHT": "1024"}, ["COOPERATION_WIDTH=512", "COOPERATION_HEIGHT=1024"]),
    ("threshold 0", {"THRESHOLD": "0"}, ["COOPERATION_THRESHOLD=0.0F"]),
    ("threshold 0.25", {"THRESHOLD": "0.25"}, ["COOPERATION_THRESHOLD=0.25F"]),
    ("threshold .5 with a sign", {"THRESHOLD": "+.5"}, ["COOPERATION_THRESHOLD=0.5F"]),
    # Just below halfway to 1: the largest float below 1, which the static_asserts accept.
    ("threshold just below halfway to 1", {"THRESHOLD": "0.99999997019767761230468749"},
     ["COOPERATION_THRESHOLD=0.99999997019767761230468749F"]),
    ("bonus -1", {"DEFECTOR_BONUS": "-1"}, ["COOPERATION_DEFECTOR_BONUS=-1.0F"]),
    ("bonus 2.5", {"DEFECTOR_BONUS": "2.5"}, ["COOPERATION_DEFECTOR_BONUS=2.5F"]),
    ("bonus 0010.", {"DEFECTOR_BONUS": "0010."}, ["COOPERATION_DEFECTOR_BONUS=10.0F"]),
    # Just below halfway to 2^128: the largest float.
    ("bonus the largest float", {"DEFECTOR_BONUS": "340282356779733661637539395458142568447.9"},
     ["COOPERATION_DEFECTOR_BONUS=340282356779733661637539395458142568447.9F"]),
]


def published_model(source=None):
    """The published values, as model.json gives them."""
    with open(os.path.join(source or ARGUMENTS.source, "model.json"), encoding="utf-8") as model:
        data = json.load(model)
    return {name: data[name.lower()] for name in CONSTANTS}


def published(name):
    return published_model()[name]


def literal(name, value):
    """The definition a published value reaches the compiler as: a plain decimal as a float
    literal (these hold no sign or leading zeros), a whole number as it stands."""
    if name not in DECIMALS:
        return f"COOPERATION_{name}={value}"
    return f"COOPERATION_{name}={value if '.' in value else value + '.0'}F"


def with_published(given):
    """Every constant's definition: those given, and the published value of the rest."""
    named = {definition.split("=", 1)[0] for definition in given}
    return sorted(given + [literal(name, value) for name, value in published_model().items()
                           if f"COOPERATION_{name}" not in named])


def cmake_options(options):
    return [f"-DCOOPERATION_{name}={value}" for name, value in options.items()]


def environment():
    """This process's environment, without what would choose another compiler or generator."""
    env = dict(os.environ)
    for name in ("CXX", "CXXFLAGS", "CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_EXPORT_COMPILE_COMMANDS"):
        env.pop(name, None)
    return env


def configure(build, options, extra=(), source=None):
    command = [ARGUMENTS.cmake, "-S", source or ARGUMENTS.source, "-B", build]
    if ARGUMENTS.generator:
        command += ["-G", ARGUMENTS.generator]
    command += list(extra) + cmake_options(options)
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=environment(),
                          check=False)


def shown(result):
    return f"status {result.returncode}\n--- standard output:\n{result.stdout}--- standard error:\n{result.stderr}"


class Refused(unittest.TestCase):
    def test_each_impossible_value_stops_with_its_one_line(self):
        # The grid as model.json has it, which the checks take when it is not given.
        width, height = published("WIDTH"), published("HEIGHT")
        population = width * height
        header_case = ("renewed one above the published population", {"RENEWED": str(population + 1)},
                       f"COOPERATION_RENEWED is {population + 1}: more than the population of {population} "
                       f"({width} x {height})")
        for name, options, line in REFUSED + [header_case]:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="model options ") as scratch:
                result = configure(os.path.join(scratch, "build"), options)
                self.assertNotEqual(result.returncode, 0, shown(result))
                self.assertEqual((result.stdout + result.stderr).count(line), 1, shown(result))
                errors = [text for text in result.stderr.splitlines() if text.strip()]
                self.assertEqual(len(errors), 2, shown(result))
                self.assertRegex(errors[0], FRAMING, shown(result))
                # CMake indents the message it frames; nothing else may stand beside it.
                self.assertEqual(errors[1].strip(), line, shown(result))
                # Nothing but CMake's closing line: no compiler was looked for.
                self.assertEqual([text for text in result.stdout.splitlines() if text.strip()], [INCOMPLETE],
                                 shown(result))


def configured(options):
    """Configures a fresh build with the options given: the result, the compile database's
    entries, and the outcome of a syntax check of World.cpp as the build compiles it."""
    with tempfile.TemporaryDirectory(prefix="model options ") as scratch:
        build = os.path.join(scratch, "build")
        extra = ["-DCOOPERATION_BUILD_TESTS=OFF", "-DCOOPERATION_BUILD_BENCHMARKS=OFF",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
        if ARGUMENTS.compiler:
            extra.append(f"-DCMAKE_CXX_COMPILER={ARGUMENTS.compiler}")
        result = configure(build, options, extra)
        if result.returncode != 0:
            return result, [], None
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as database:
            entries = json.load(database)
        world = [entry for entry in entries if os.path.basename(entry["file"]) == "World.cpp"]
        if len(world) != 1:
            return result, entries, None
        command = shlex.split(world[0]["command"])
        if "-o" in command:
            del command[command.index("-o"):command.index("-o") + 2]
        checked = subprocess.run(command + ["-fsyntax-only"], cwd=world[0]["directory"], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, check=False)
        return result, entries, checked


def definitions(entry):
    return MODEL_DEFINITION.findall(entry["command"])


class Accepted(unittest.TestCase):
    def test_each_possible_value_reaches_the_compiler_as_its_literal(self):
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            outcomes = list(pool.map(lambda case: configured(case[1]), ACCEPTED))
        for (name, _, given), (result, entries, checked) in zip(ACCEPTED, outcomes):
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, shown(result))
                self.assertNotIn("CMake Warning", result.stderr, shown(result))
                world = [entry for entry in entries if os.path.basename(entry["file"]) == "World.cpp"]
                self.assertEqual(len(world), 1, entries)
                expected = with_published(given)
                # Every unit has the whole model, the program's main.cpp with it.
                for entry in entries:
                    self.assertEqual(sorted(definitions(entry)), expected, entry["file"])
                # The compiler takes the literals: the headers' static_asserts hold for them.
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertEqual(checked.stderr, "")


# model.json, edited: the published values meet the same checks as the options, and a file that
# cannot give them stops the configure step. The changes to the file, and the line.
PUBLISHED_REFUSED = [
    ("renewed 0", {"renewed": 0}, "model.json's renewed is 0: at least one organism must be renewed each generation"),
    ("renewed in quotes", {"renewed": "19"},
     "model.json's \"renewed\" is a JSON STRING: give a whole number, or a decimal in quotes for the threshold and"
     " the bonus"),
    ("threshold as a number", {"threshold": 0.5},
     "model.json's \"threshold\" is a JSON NUMBER: give a whole number, or a decimal in quotes for the threshold and"
     " the bonus"),
    ("threshold 1", {"threshold": "1"},
     "model.json's threshold is 1: the threshold must lie in [0, 1), as genome values do"),
    ("renewed above its population", {"renewed": 5, "width": 2, "height": 2},
     "model.json's renewed is 5: more than the population of 4 (2 x 2)"),
    ("no height", {"height": None}, "model.json gives no \"height\""),
    ("not JSON", "{\"renewed\": 19,", "model.json is not the model's JSON object: failed parsing json string"),
    ("a list", "[19]", "model.json gives no \"renewed\""),
]


class PublishedRefused(unittest.TestCase):
    def test_a_published_value_the_model_cannot_take_stops_with_its_one_line(self):
        for name, change, line in PUBLISHED_REFUSED:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="model options ") as scratch:
                # What the configure step reads before it refuses: the top-level list, cmake/ and the model.
                source = os.path.join(scratch, "source")
                os.makedirs(source)
                shutil.copy(os.path.join(ARGUMENTS.source, "CMakeLists.txt"), source)
                shutil.copytree(os.path.join(ARGUMENTS.source, "cmake"), os.path.join(source, "cmake"))
                with open(os.path.join(ARGUMENTS.source, "model.json"), encoding="utf-8") as model:
                    data = json.load(model)
                if isinstance(change, str):
                    content = change
                else:
                    data.update(change)
                    content = json.dumps({key: value for key, value in data.items() if value is not None})
                with open(os.path.join(source, "model.json"), "w", encoding="utf-8") as model:
                    model.write(content)
                result = configure(os.path.join(scratch, "build"), {}, source=source)
                self.assertNotEqual(result.returncode, 0, shown(result))
                errors = [text for text in result.stderr.splitlines() if text.strip()]
                self.assertEqual(len(errors), 2, shown(result))
                self.assertRegex(errors[0], FRAMING, shown(result))
                self.assertTrue(errors[1].strip().startswith(line), shown(result))


class SweepRules(unittest.TestCase):
    """The sweep refuses a model before it builds, in the build's own line: the same tables."""

    def rules(self):
        sys.path.insert(0, ARGUMENTS.source)
        try:
            from cooperation import build_rules
        finally:
            sys.path.remove(ARGUMENTS.source)
        with open(os.path.join(ARGUMENTS.source, "model.json"), encoding="utf-8") as model:
            data = json.load(model)
        return lambda options: build_rules.build_refusal(build_rules.given_values(options, data),
                                                         data["largest_population"])

    def test_each_impossible_value_is_refused_with_the_builds_line(self):
        refusal = self.rules()
        for name, options, line in REFUSED:
            if set(options) & {"SEED", "SEEDS"}:
                continue  # retired build options, which the sweep clears: no value of the model
            with self.subTest(name):
                self.assertEqual(refusal(options), line)

    def test_each_possible_value_is_taken(self):
        refusal = self.rules()
        for name, options, _ in ACCEPTED:
            with self.subTest(name):
                self.assertIsNone(refusal(options))


# What a build that bypasses the configure step (definitions given in CXXFLAGS, say) meets: the
# headers' own checks. Definitions as the compiler takes them, and the message it must stop with.
HEADER_REFUSED = [
    ("renewed 0", ["COOPERATION_RENEWED=0"], "renew at least one organism and at most all of them"),
    ("renewed above the population", ["COOPERATION_RENEWED=5", "COOPERATION_WIDTH=2", "COOPERATION_HEIGHT=2"],
     "renew at least one organism and at most all of them"),
    ("threshold 1", ["COOPERATION_THRESHOLD=1.0F"], "the cooperation threshold lies in [0, 1)"),
    ("threshold the float 1", ["COOPERATION_THRESHOLD=0.99999999F"], "the cooperation threshold lies in [0, 1)"),
    ("threshold negative", ["COOPERATION_THRESHOLD=-0.1F"], "the cooperation threshold lies in [0, 1)"),
    ("generations 0", ["COOPERATION_GENERATIONS=0"], "run at least generation 0"),
    ("bonus infinite", ["COOPERATION_DEFECTOR_BONUS=1e39F"], "the defector bonus is a finite float"),
    ("bonus minus infinity", ["COOPERATION_DEFECTOR_BONUS=-1e39F"], "the defector bonus is a finite float"),
]


def check_header(defines):
    """World.h compiled alone with the published model's definitions, those given in their place."""
    given = {define.split("=", 1)[0] for define in defines}
    every = list(defines) + [define for define in with_published([]) if define.split("=", 1)[0] not in given]
    return compile_header(every)


def compile_header(defines):
    command = [ARGUMENTS.compiler or "c++", "-std=c++17", "-fsyntax-only", "-I", os.path.join(ARGUMENTS.source, "src")]
    command += [f"-D{define}" for define in defines]
    command += ["-x", "c++", os.path.join(ARGUMENTS.source, "src", "World.h")]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)


class HeaderChecks(unittest.TestCase):
    def test_the_published_model_compiles(self):
        checked = check_header([])
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_without_the_build_the_headers_say_where_the_model_comes_from(self):
        for name, defines, words in [
                ("nothing defined", [], "the grid's size comes from the build"),
                ("the grid alone", [d for d in with_published([]) if "WIDTH" in d or "HEIGHT" in d],
                 "the model's constants come from the build")]:
            with self.subTest(name):
                checked = compile_header(defines)
                self.assertNotEqual(checked.returncode, 0)
                self.assertIn(words, checked.stderr)
                self.assertIn("model.json", checked.stderr)

    def test_each_impossible_value_fails_its_static_assert(self):
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            outcomes = list(pool.map(lambda case: check_header(case[1]), HEADER_REFUSED))
        for (name, _, message), checked in zip(HEADER_REFUSED, outcomes):
            with self.subTest(name):
                self.assertNotEqual(checked.returncode, 0, checked.stderr)
                self.assertIn(message, checked.stderr)
                # That check alone fails: the others hold.
                errors = [line for line in checked.stderr.splitlines() if "error:" in line]
                self.assertEqual(len(errors), 1, checked.stderr)


def main():
    global ARGUMENTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", default="cmake", help="the cmake to configure with")
    parser.add_argument("--source", required=True, help="the source tree, with the top-level CMakeLists.txt")
    parser.add_argument("--generator", default="", help="CMake's generator (default: CMake's own choice)")
    parser.add_argument("--compiler", default="", help="the C++ compiler for the builds that configure")
    ARGUMENTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
