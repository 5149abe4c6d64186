"""The visualiser's command line: its streams, its options, the viewer, and a fuzz of
mutated runs that must give a chart or one refusal, never a traceback."""

import contextlib
import io
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from helpers import (SWEEP, VISUALISER, Folder, Refusals, clean_environment, published_file, run_of, sampled_counts,
                     sampled_run, text_of, time_limit, wait_until_reading_standard_input)
from cooperation.chart_command import main, open_in_viewer
from cooperation import chart_command


class Streams(unittest.TestCase):
    def test_a_summary_that_cannot_be_printed_still_leaves_the_chart(self):
        def close_standard_output():
            os.close(1)

        def read_only_standard_output():
            # What the simulation leaves on a standard output that was closed when it started.
            os.dup2(os.open(os.devnull, os.O_RDONLY), 1)

        cases = [
            # name, standard output, set-up in the child, exit status, words on standard error
            ("closed", None, close_standard_output, 1, ["standard output is closed"]),
            ("not writable", None, read_only_standard_output, 1,
             ["summary could not be printed", "Bad file descriptor"]),
            ("full", "/dev/full", None, 1, ["summary could not be printed", "No space left on device"]),
        ]
        for name, output, setup, status, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.file("Score.csv", sampled_run(200))
                with contextlib.ExitStack() as stack:
                    stdout = stack.enter_context(open(output, "wb")) if output else None
                    result = folder.run("--no-open", stdout=stdout, preexec_fn=setup)
                self.assertEqual(result.returncode, status)
                message = result.stderr.decode()
                self.assertEqual(len(message.splitlines()), 1, message)
                for word in words:
                    self.assertIn(word, message)
                self.assertTrue(os.path.isfile(folder.chart()))

    def test_a_reader_that_stops_early_ends_it_quietly(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(200))
        reader, writer = os.pipe()
        os.close(reader)
        with open(writer, "wb") as stdout:
            result = folder.run("--no-open", stdout=stdout)
        self.assertEqual((result.returncode, result.stderr), (1, b""))
        self.assertTrue(os.path.isfile(folder.chart()))

    def test_an_interrupted_run_exits_as_interrupted(self):
        folder = Folder(self)
        # Standard input a pipe that stays open: the script reads its records and waits for more.
        reader, writer = os.pipe()
        try:
            child = subprocess.Popen([sys.executable, VISUALISER, "-", "--no-open"], cwd=folder.path, stdin=reader,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.write(writer, sampled_run(10).encode())
            wait_until_reading_standard_input(child.pid)
            child.send_signal(signal.SIGINT)
            _, errors = child.communicate(timeout=60)
        finally:
            os.close(reader)
            os.close(writer)
        self.assertEqual((child.returncode, errors), (130, b""))

    def test_a_name_the_console_cannot_show_is_escaped(self):
        cases = [
            # file name, console encoding, the name as the summary shows it
            (b"p\xff.csv", "utf-8", "p\\xff.csv"),  # a byte that is not text in any encoding
            (b"p\xff.csv", "ascii", "p\\xff.csv"),
            ("p\u00e9.csv".encode(), "utf-8", "p\u00e9.csv"),
            ("p\u00e9.csv".encode(), "ascii", "p\\xe9.csv"),  # text the console cannot encode
        ]
        for name, encoding, shown in cases:
            with self.subTest(name=name, encoding=encoding):
                folder = Folder(self)
                with open(os.path.join(folder.path.encode(), name), "w") as out:
                    out.write(sampled_run(100))
                result = folder.run(os.fsdecode(name), "--no-open",
                                    environment={"PYTHONIOENCODING": encoding, "LC_ALL": "C.UTF-8"})
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertIn(f"{shown}: 100 generations", text_of(result))
                self.assertIn(name[:-4] + b".svg", os.listdir(folder.path.encode()))


class Arguments(unittest.TestCase, Refusals):
    @time_limit(20)
    def test_help_and_bad_usage(self):
        folder = Folder(self)
        result = folder.run("--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for word in ("usage: Visualize.py", "SCORE_FILE", "--no-open", "Score.svg", "--renewed", "--threshold",
                     "--output"):
            self.assertIn(word, text_of(result))
        for arguments in (["--bogus"], ["a.csv", "b.csv"], ["-x"], ["--renewed", "0"], ["--renewed", "many"],
                          ["--threshold", "1"], ["--threshold", "-0.1"], ["--threshold", "half"],
                          ["--threshold", "0.99999999"], ["--threshold", "1e1000000"], ["--threshold", "1/2"]):
            with self.subTest(arguments=arguments):
                result = folder.main(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage: Visualize.py", result.stderr.decode())
                self.assertEqual(folder.listing(), [])

    def test_the_model_follows_the_options(self):
        folder = Folder(self)
        folder.file("Score.csv", run_of(sampled_counts(600, renewed=50)))
        result = folder.main("--renewed", "50", "--threshold", "0.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Collapse (50 or fewer cooperators)", text_of(result))
        self.assertIn("model Binomial(50, 1/2): mean 25", text_of(result))
        self.assertNotIn("Not the model's run", text_of(result))
        folder.file("Score.csv", sampled_run(600))
        result = folder.main("--threshold", "0.75")
        self.assertIn(f"model Binomial({published_file()['renewed']}, 0.25): mean", text_of(result))
        self.assertRefused(folder.main("--renewed", "1025"),
                           ["cannot renew 1025 organisms a generation in the population of 1024"])


class EntryScripts(unittest.TestCase):
    """Visualize.py and sweep.py find their package beside their real path, from any folder."""

    def test_a_link_or_the_path_works_from_any_folder_and_a_copy_says_what_to_do(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        os.symlink(VISUALISER, os.path.join(folder.path, "Visualize.py"))
        for command in (["python3", "Visualize.py", "--no-open"], ["python3", VISUALISER, "Score.csv", "--no-open"]):
            with self.subTest(command=command):
                ran = subprocess.run(command, cwd=folder.path, env=clean_environment(), stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120)
                self.assertEqual((ran.returncode, ran.stderr), (0, b""))
                self.assertIn(b"Score.csv: 60 generations", ran.stdout)
        for script, words in [(VISUALISER, "link to the checkout's Visualize.py instead of copying it"),
                              (SWEEP, "run the checkout's sweep.py by its path")]:
            with self.subTest(copied=script), tempfile.TemporaryDirectory() as alone:
                shutil.copy(script, alone)
                ran = subprocess.run([sys.executable, os.path.join(alone, os.path.basename(script)), "--help"],
                                     cwd=alone, env=clean_environment(), stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=60)
                self.assertEqual((ran.returncode, ran.stdout), (1, b""))
                message = ran.stderr.decode().splitlines()
                self.assertEqual(len(message), 1, message)
                self.assertIn("its package, cooperation/, is not beside it", message[0])
                self.assertIn(words, message[0])


    def test_each_entry_scripts_usage_names_every_option_it_takes(self):
        for script, known in [(VISUALISER, "--slides"), (SWEEP, "--slurm-script")]:
            with self.subTest(script=os.path.basename(script)):
                ran = subprocess.run([sys.executable, script, "--help"], env=clean_environment(),
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                usage = ran.stdout.decode().split("\n\n", 1)[0]
                options = set(re.findall(r"\[(--[a-z-]+)", usage)) - {"--help"}
                self.assertIn(known, options, usage)
                with open(script, encoding="utf-8") as source:
                    documented = source.read().split('"""')[1]
                self.assertEqual(sorted(option for option in options if option not in documented), [])


def png_size(path):
    """A PNG's width and height, from its header; None where the file is no PNG."""
    with open(path, "rb") as source:
        head = source.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Formats(unittest.TestCase, Refusals):
    """The chart as SVG or PNG, and as slides."""

    def test_a_png_chart_and_png_slides_are_real_pngs(self):
        if shutil.which("rsvg-convert") is None:
            self.skipTest("rsvg-convert is not installed (Debian's package librsvg2-bin, which ./check.sh installs)")
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(300))
        result = folder.main("-o", "chart.png", "--slides", "slides")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(folder.main("-o", "chart.svg").returncode, 0)
        svg = ElementTree.parse(folder.chart("chart.svg")).getroot()
        # Twice the chart's size, sharp on a projector; each slide at 1920 x 1080.
        self.assertEqual(png_size(folder.chart("chart.png")), (2 * int(svg.get("width")), 2 * int(svg.get("height"))))
        slides = sorted(os.listdir(folder.chart("slides")))
        self.assertEqual(slides, ["1-decline.png", "2-long-run.png", "3-counts.png", "4-summary.png", "5-notes.png"])
        for slide in slides:
            self.assertEqual(png_size(os.path.join(folder.chart("slides"), slide)), (1920, 1080), slide)
        self.assertIn(f"Slides written to {folder.chart('slides')}: 1-decline.png, 2-long-run.png", text_of(result))
        self.assertFalse([name for name in folder.listing() + slides if name.endswith(".partial")])

    def test_a_chart_that_cannot_be_a_png_or_an_svg_is_refused_in_one_line(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(300))
        bin_folder = os.path.join(folder.path, "bin")
        os.mkdir(bin_folder)
        failing = os.path.join(bin_folder, "rsvg-convert")
        with open(failing, "w") as out:
            out.write("#!/bin/sh\necho 'cannot draw this' >&2\nexit 1\n")
        os.chmod(failing, 0o755)
        cases = [
            # arguments, the search path, words of the one line
            (["-o", "slide.png"], os.path.join(folder.path, "nothing-here"),
             ["a PNG needs rsvg-convert, which is not installed (Debian's package librsvg2-bin",
              "or name the chart .svg"]),
            (["-o", "slide.pdf"], None, ["cannot write the chart slide.pdf: a chart is an SVG file (.svg) or, with"
                                         " rsvg-convert, a PNG (.png); name it so"]),
            (["-o", "slide"], None, ["cannot write the chart slide"]),
            (["-o", "slide.png"], bin_folder, ["rsvg-convert drew no PNG: cannot draw this"]),
        ]
        for arguments, path, words in cases:
            with self.subTest(arguments=arguments, path=path):
                before = folder.listing()
                result = folder.main(*arguments, environment={"PATH": path} if path else None)
                self.assertRefused(result, words, folder=folder, before=before)

    def test_slides_are_written_in_the_charts_format_beside_it(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(300))
        result = folder.main("--slides", "for the class")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(folder.chart("for the class"))),
                         ["1-decline.svg", "2-long-run.svg", "3-counts.svg", "4-summary.svg", "5-notes.svg"])
        self.assertTrue(os.path.isfile(folder.chart()))

    def test_without_a_desktop_the_summary_says_how_to_look_at_the_chart(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100))
        result = folder.main()
        self.assertEqual(text_of(result).splitlines()[-1],
                         f"No desktop here to show it: open file://{folder.chart()} in a web browser, or draw it as a"
                         " PNG: python3 Visualize.py -o Score.png")
        self.assertNotIn("No desktop", text_of(folder.main("--no-open")))
        os.mkdir(folder.chart("a run"))
        folder.file("a run/p.csv", sampled_run(100))
        self.assertTrue(text_of(folder.main("a run/p.csv")).endswith(
            "in a web browser, or draw it as a PNG: python3 Visualize.py 'a run/p.csv' -o 'a run/p.png'\n"))


class Viewer(unittest.TestCase):
    def test_opens_only_where_a_desktop_can_show_it(self):
        cases = [
            ("linux", {}, None),
            ("linux", {"DISPLAY": ":0"}, "xdg-open"),
            ("linux", {"WAYLAND_DISPLAY": "wayland-0"}, "xdg-open"),
            ("darwin", {}, "open"),
            ("win32", {"DISPLAY": ":0"}, None),
        ]
        for platform, environ, viewer in cases:
            with self.subTest(platform=platform, environ=environ):
                launched = []
                opened = open_in_viewer("/tmp/Score.svg", platform, environ,
                                                  lambda command, **options: launched.append((command, options)))
                self.assertEqual(opened, viewer is not None)
                if viewer is None:
                    self.assertEqual(launched, [])
                else:
                    (command, options), = launched
                    self.assertEqual(command, [viewer, "/tmp/Score.svg"])
                    # Detached and silent, so the run neither waits on the viewer nor prints its words.
                    self.assertTrue(options["start_new_session"])
                    for stream in ("stdin", "stdout", "stderr"):
                        self.assertEqual(options[stream], subprocess.DEVNULL)

    def test_a_missing_viewer_is_not_an_error(self):
        def missing(command, **options):
            raise FileNotFoundError(command[0])

        self.assertFalse(open_in_viewer("/tmp/Score.svg", "linux", {"DISPLAY": ":0"}, missing))

    def test_no_open_is_honoured_where_a_desktop_is_present(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100))
        source = os.path.join(folder.path, "Score.csv")
        for arguments, opened in (([source], [folder.chart()]), ([source, "--no-open"], [])):
            with self.subTest(arguments=arguments):
                launched = []
                with mock.patch.dict(os.environ, {"DISPLAY": ":0"}), \
                        mock.patch.object(chart_command, "open_in_viewer", side_effect=launched.append):
                    self.assertEqual(main(arguments, io.StringIO(), io.StringIO()), 0)
                self.assertEqual(launched, opened)


class Fuzz(unittest.TestCase):
    """Mutations of real runs, seeded: each ends in a chart that parses as SVG, or in one clear
    refusal, never in an exception."""

    def mutants(self, rng):
        base = sampled_run(300).encode()
        lines = base.splitlines(keepends=True)
        for _ in range(300):
            kind = rng.randrange(7)
            data = bytearray(base)
            if kind == 0:  # a byte changed
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif kind == 1:  # a byte dropped or doubled
                at = rng.randrange(len(data))
                data[at:at + 1] = b"" if rng.random() < 0.5 else bytes([data[at]]) * 2
            elif kind == 2:  # cut anywhere
                data = data[:rng.randrange(1, len(data))]
            elif kind == 3:  # lines swapped, dropped or repeated
                mixed = list(lines)
                i, j = rng.randrange(len(mixed)), rng.randrange(len(mixed))
                change = rng.randrange(3)
                if change == 0:
                    mixed[i], mixed[j] = mixed[j], mixed[i]
                elif change == 1:
                    del mixed[i]
                else:
                    mixed.insert(i, mixed[j])
                data = bytearray(b"".join(mixed))
            elif kind == 4:  # a field replaced by another record's
                i = rng.randrange(len(lines))
                fields = lines[i].rstrip(b"\n").split(b";")
                fields[rng.randrange(4)] = rng.choice(lines).split(b";")[rng.randrange(4)].rstrip(b"\n")
                data = bytearray(b"".join(lines[:i] + [b";".join(fields) + b"\n"] + lines[i + 1:]))
            elif kind == 5:  # well formed but unlikely: counts of any size, other populations
                population = rng.choice([1, 2, 19, 20, 999, 1024, 4096])
                counts = [rng.randrange(population + 1) for _ in range(rng.randrange(1, 200))]
                data = bytearray(run_of(counts, population).encode())
            else:  # synthetic runs of other models
                renewed = rng.choice([1, 5, 19, 50, 300])
                counts = sampled_counts(rng.randrange(1, 600), first=rng.randrange(1025), seed=rng.random(),
                                        renewed=renewed)
                data = bytearray(run_of([min(c, 1024) for c in counts]).encode())
            yield kind, bytes(data)

    @time_limit(45)
    def test_mutated_runs_give_a_chart_or_one_clear_refusal(self):
        rng = random.Random(20261222)
        folder = Folder(self)
        for number, (kind, data) in enumerate(self.mutants(rng)):
            with self.subTest(number=number, kind=kind):
                result = folder.main("-", "-o", "fuzz.svg", stdin=data)
                if result.returncode == 0:
                    ElementTree.parse(folder.chart("fuzz.svg"))
                    os.unlink(folder.chart("fuzz.svg"))
                else:
                    self.assertEqual(result.returncode, 1)
                    refusals = [m for m in result.messages if "cut off before its end, so it is left out" not in m]
                    self.assertEqual(len(refusals), 1, result.messages)
                    self.assertEqual(folder.listing(), [])


if __name__ == "__main__":
    unittest.main()
