"""Files and names: only regular files read, never a pipe waited on; the chart written whole, and
the names it takes beside its input."""

import io
import os
import resource
import subprocess
import sys
import unittest
from unittest import mock

from helpers import VISUALISER, Folder, Refusals, sampled_run, text_of, time_limit, working_folder
from cooperation import chart_files
from cooperation.chart_command import main
from cooperation.chart_files import STANDARD_INPUT, SYSTEM_FOLDERS
from cooperation.files import NotRegularFile, json_object_or_none, read_json, read_regular_file, write_whole


class Reading(unittest.TestCase):
    @time_limit(10)
    def test_only_a_regular_file_is_read_and_a_pipe_is_never_waited_on(self):
        # A pipe with no writer would hold an open for reading for ever; a device or a folder
        # would be read as if it were a manifest.
        folder = Folder(self)
        folder.file("model.json", '{"renewed": 19}')
        place = lambda name: os.path.join(folder.path, name)  # noqa: E731
        os.mkfifo(place("pipe"))
        os.mkdir(place("folder"))
        os.symlink("model.json", place("link"))
        cases = [
            # path, whether a link is followed, what the reading gives (an exception: refused so)
            (place("model.json"), False, {"renewed": 19}),
            (place("pipe"), False, NotRegularFile),
            (place("pipe"), True, NotRegularFile),
            (place("folder"), False, IsADirectoryError),
            ("/dev/null", True, NotRegularFile),
            (place("link"), False, NotRegularFile),
            (place("link"), True, {"renewed": 19}),
        ]
        descriptors = len(os.listdir("/proc/self/fd"))
        for path, follow, read in cases:
            with self.subTest(path=os.path.basename(path), follow=follow):
                if isinstance(read, dict):
                    self.assertEqual(read_json(path, "model file", follow=follow), read)
                    continue
                with self.assertRaises(read):
                    read_json(path, "model file", follow=follow)
                with self.assertRaises(read):
                    read_regular_file(path, 100, follow=follow)
                if not follow:
                    self.assertIsNone(json_object_or_none(path))
        self.assertEqual(len(os.listdir("/proc/self/fd")), descriptors, "a descriptor left open")


class Writing(unittest.TestCase, Refusals):
    def test_a_chart_that_cannot_be_written_leaves_nothing_aside(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        folder = Folder(self)
        folder.file("Score.csv", sampled_run(10000))
        before = folder.listing()
        result = folder.run("--no-open", preexec_fn=small_files)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["Visualize.py: cannot write the chart Score.svg: File too large"])
        self.assertEqual(folder.listing(), before)

    def test_a_refused_rename_leaves_nothing_aside(self):
        folder = Folder(self)
        chart = folder.chart()
        with mock.patch.object(os, "replace", side_effect=PermissionError(13, "Permission denied")):
            with self.assertRaises(PermissionError):
                write_whole(chart, "<svg/>")
        self.assertEqual(folder.listing(), [])

    def test_the_chart_takes_the_umask_and_is_written_aside_beside_itself(self):
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)):
                folder, elsewhere = Folder(self), Folder(self)
                chart = os.path.join(folder.path, "Score.svg")
                renamed = []
                real_replace = os.replace
                previous = os.umask(mask)
                try:
                    with mock.patch.object(os, "replace", side_effect=lambda a, b: (renamed.append(a),
                                                                                   real_replace(a, b))):
                        with working_folder(elsewhere.path):
                            write_whole(chart, "<svg/>")
                finally:
                    os.umask(previous)
                self.assertEqual(folder.listing(), ["Score.svg"])
                self.assertEqual(oct(os.stat(chart).st_mode & 0o777), oct(0o666 & ~mask))
                self.assertEqual(os.path.dirname(renamed[0]), folder.path, "aside in the chart's own folder")
                self.assertLess(len(os.path.basename(renamed[0])), 40)

    def test_the_chart_is_utf8_whatever_the_locale(self):
        # A name too long for a line is shortened with an ellipsis, which ASCII cannot hold.
        folder = Folder(self)
        name = "r" * 200 + ".csv"
        folder.file(name, sampled_run(100))
        result = folder.run(name, "--no-open", environment={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(folder.chart("r" * 200 + ".svg"), encoding="utf-8") as chart:
            self.assertIn("\u2026", chart.read())


class Names(unittest.TestCase, Refusals):
    def test_the_chart_is_named_after_its_input_beside_it(self):
        cases = [("Score.csv", "Score.svg"), ("p300.csv", "p300.svg"), ("runs/first.csv", "runs/first.svg"),
                 ("data", "data.svg"), ("run.txt", "run.txt.svg"), ("drawn.svg", "drawn.svg.svg"),
                 ("drawn.SVG", "drawn.SVG.svg"), ("RUN.CSV", "RUN.svg")]
        for source, chart in cases:
            with self.subTest(source=source):
                folder = Folder(self)
                os.makedirs(os.path.join(folder.path, "runs"))
                folder.file(source, sampled_run(60))
                result = folder.main(source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(folder.chart(chart)), folder.listing())
                self.assertIn(f"Chart written to {folder.chart(chart)}", text_of(result))
                # The input by its own name, not by the path it was given as.
                self.assertTrue(text_of(result).lstrip("\n").startswith(f"{os.path.basename(source)}: 60 generations"),
                                text_of(result))
                with open(folder.chart(chart), encoding="utf-8") as drawn:
                    self.assertIn(f"<title>Cooperation under selection: {os.path.basename(source)}</title>", drawn.read())
                with open(os.path.join(folder.path, source)) as kept:
                    self.assertEqual(kept.read(), sampled_run(60), "the input is left as it was")

    def test_a_chart_replaces_only_its_own_inputs_chart(self):
        folder = Folder(self)
        for name, generations in [("run.csv", 60), ("run", 70), ("run.txt", 80)]:
            folder.file(name, sampled_run(generations))
        folder.file("mine.svg", "<svg>a chart of the user's own</svg>")
        folder.file("mine.csv", sampled_run(90))
        steps = [
            # input, chart written, or None where refused
            ("run.csv", "run.svg"), ("run.txt", "run.txt.svg"), ("run.csv", "run.svg"),
            ("run", None),  # run.svg is run.csv's chart
            ("mine.csv", "mine.csv.svg"),  # mine.svg is another file
            ("mine.csv", "mine.csv.svg"),
        ]
        for source, chart in steps:
            with self.subTest(source=source):
                result = folder.main(source)
                if chart is None:
                    self.assertRefused(result, ["run.svg holds another file, not a chart of run", "-o"])
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"Chart written to {folder.chart(chart)}", text_of(result))
        with open(folder.chart("mine.svg")) as mine:
            self.assertEqual(mine.read(), "<svg>a chart of the user's own</svg>")
        with open(folder.chart("run.svg")) as chart:
            self.assertIn("<title>Cooperation under selection: run.csv</title>", chart.read())
        self.assertEqual(folder.listing(), sorted(["run.csv", "run", "run.txt", "mine.svg", "mine.csv", "run.svg",
                                                   "run.txt.svg", "mine.csv.svg"]))

    def test_a_chart_drawn_again_from_another_folder_replaces_its_own(self):
        folder = Folder(self)
        os.makedirs(os.path.join(folder.path, "runs"))
        folder.file("runs/Score.csv", sampled_run(60))
        self.assertEqual(folder.main("runs/Score.csv").returncode, 0)
        with working_folder(os.path.join(folder.path, "runs")):
            again = main(["Score.csv", "--no-open"], io.StringIO(), io.StringIO(), io.BytesIO(), {})
        self.assertEqual(again, 0)
        self.assertEqual(sorted(os.listdir(os.path.join(folder.path, "runs"))), ["Score.csv", "Score.svg"])

    def test_a_name_taken_twice_is_refused_with_nothing_written(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        for taken in ("Score.svg", "Score.csv.svg"):
            os.mkdir(folder.chart(taken))
        before = folder.listing()
        self.assertRefused(folder.main(), ["Score.svg and Score.csv.svg hold another file", "-o"], folder=folder,
                           before=before)

    def test_any_chart_name_the_system_takes_works(self):
        for length in (200, 232, 251):
            with self.subTest(length=length):
                folder = Folder(self)
                source = "r" * (length - 4) + ".csv"  # its chart's name is as long
                folder.file(source, sampled_run(60))
                result = folder.main(source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(folder.chart("r" * (length - 4) + ".svg")))

    def test_inputs_that_are_not_files_in_a_folder_are_charted_in_the_working_folder(self):
        cases = [
            # arguments, standard input, the chart in the working folder, the summary's name
            (["-"], True, "stdin.svg", "standard input"),
            (["-", "-o", "elsewhere.svg"], True, "elsewhere.svg", "standard input"),
            (["Score.csv", "--output", "named.svg"], False, "named.svg", "Score.csv"),
        ]
        for arguments, piped, chart, name in cases:
            with self.subTest(arguments=arguments):
                folder = Folder(self)
                folder.file("Score.csv", sampled_run(60))
                with open(os.path.join(folder.path, "Score.csv"), "rb") as source:
                    result = folder.run(*arguments, "--no-open", stdin=source if piped else subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{name}: 60 generations", text_of(result))
                self.assertEqual(folder.listing(), sorted(["Score.csv", chart]))

    def test_standard_input_by_any_of_its_names_is_charted_in_the_working_folder(self):
        self.assertEqual(STANDARD_INPUT, ("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"))
        # A name of the test's own stands in for /dev/stdin, so that whatever the code does, no
        # chart can land among the system's files.
        folder = Folder(self)
        stand_in = os.path.join(folder.path, "system", "stdin")
        os.makedirs(os.path.dirname(stand_in))
        with open(stand_in, "w", encoding="utf-8") as source:
            source.write(sampled_run(60))
        with mock.patch.object(chart_files, "STANDARD_INPUT", ("-", stand_in)):
            result = folder.main(stand_in)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("standard input: 60 generations", text_of(result))
        self.assertEqual(folder.listing(), ["stdin.svg", "system"])
        self.assertEqual(os.listdir(os.path.dirname(stand_in)), ["stdin"])

    def test_a_process_substitution_is_charted_in_the_working_folder(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        result = subprocess.run(["bash", "-c", f'"{sys.executable}" "{VISUALISER}" <(cat Score.csv) --no-open'],
                                cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        charts = [name for name in folder.listing() if name.endswith(".svg")]
        self.assertEqual(len(charts), 1, folder.listing())
        self.assertRegex(charts[0], r"^[0-9]+\.svg$")
        self.assertIn("/dev/fd/", text_of(result))

    def test_a_chart_is_never_written_among_the_systems_files(self):
        self.assertEqual(SYSTEM_FOLDERS, ("/dev", "/proc", "/sys"))
        # A folder of the test's own stands in for them, so that whatever the code does, no
        # system file can be harmed.
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(60))
        system = os.path.join(folder.path, "system")
        os.makedirs(os.path.join(system, "shm"))
        with open(os.path.join(system, "null"), "w", encoding="utf-8") as device:
            device.write("a device\n")
        before = sorted(os.listdir(system)) + sorted(os.listdir(os.path.join(system, "shm")))
        with mock.patch.object(chart_files, "SYSTEM_FOLDERS", (system,)):
            for output in (os.path.join(system, "null"), os.path.join(system, "shm", "chart.svg"), system):
                with self.subTest(output=output):
                    self.assertRefused(folder.main("-o", output), ["will not write the chart", output])
        self.assertEqual(sorted(os.listdir(system)) + sorted(os.listdir(os.path.join(system, "shm"))), before)
        with open(os.path.join(system, "null"), encoding="utf-8") as device:
            self.assertEqual(device.read(), "a device\n")


if __name__ == "__main__":
    unittest.main()
