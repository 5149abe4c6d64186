"""Building a model's program: what the sources' digest covers, and CMake's words when it stops."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from helpers import ROOT, SMALL_MODEL, clean_environment, copy_of_checkout, scratch
from cooperation import build
from cooperation.build import cmake_refusal, sources_digest


class SourcesDigest(unittest.TestCase):
    def test_every_file_the_program_is_built_from_and_no_other_changes_the_digest(self):
        with tempfile.TemporaryDirectory() as checkout:
            for name in ("CMakeLists.txt", "model.json", "README.md"):
                shutil.copy(os.path.join(ROOT, name), checkout)
            for folder in ("cmake", "src"):
                shutil.copytree(os.path.join(ROOT, folder), os.path.join(checkout, folder))
            with mock.patch.object(build, "CHECKOUT", checkout):
                published = sources_digest()
                # name, whether a sweep's program is built from it: model.json's values are all given to
                # a sweep's build, and an editor's swap file is no source
                for name, built_from in [("CMakeLists.txt", True), ("cmake/ModelOptions.cmake", True),
                                         ("src/CMakeLists.txt", True), ("src/World.cpp", True),
                                         ("src/World.h", True), ("src/main.cpp", True), ("model.json", False),
                                         ("README.md", False), ("src/.World.cpp.swp", False), ("src/notes.txt", False)]:
                    with self.subTest(name=name):
                        path = os.path.join(checkout, name)
                        kept = None
                        if os.path.exists(path):
                            with open(path, "rb") as source:
                                kept = source.read()
                        with open(path, "ab") as source:
                            source.write(b"\n")
                        self.assertEqual(sources_digest() != published, built_from)
                        if kept is None:
                            os.unlink(path)
                        else:
                            with open(path, "wb") as source:
                                source.write(kept)
                        self.assertEqual(sources_digest(), published)


def files_of(folder):
    """Every file under the folder with its inode, size and time of change."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            state = os.lstat(os.path.join(top, name))
            found[os.path.relpath(os.path.join(top, name), folder)] = (state.st_ino, state.st_size, state.st_mtime_ns)
    return found


class Rebuilds(unittest.TestCase):
    """A model's program is rebuilt when its sources change, whatever their times say, and a build
    that has nothing to do changes no file."""

    def test_a_source_changed_with_an_older_time_is_built_again_and_a_build_of_nothing_changes_nothing(self):
        folder = scratch(type(self), self.addCleanup)
        checkout = copy_of_checkout(folder)
        options = ["--renewed", "19", *SMALL_MODEL, "--build-only", "--build-folder", os.path.join(folder, "build")]
        sweep_py = os.path.join(checkout, "sweep.py")
        built = subprocess.run([sys.executable, sweep_py, *options], env=clean_environment(), capture_output=True,
                               timeout=600)
        self.assertEqual(built.returncode, 0, built.stderr)
        program = built.stdout.decode().strip().rsplit(": ", 1)[1]
        before = files_of(os.path.join(folder, "build"))
        again = subprocess.run([sys.executable, sweep_py, *options], env=clean_environment(), capture_output=True,
                               timeout=600)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(files_of(os.path.join(folder, "build")), before, "a build of nothing changed a file")
        # As cp -p or rsync -a leave an edit: the file's time older than the build's.
        main = os.path.join(checkout, "src", "main.cpp")
        with open(main, encoding="utf-8") as source:
            edited = source.read().replace('"usage: cooperation ', '"usage (edited): cooperation ')
        self.assertIn("usage (edited)", edited)
        with open(main, "w", encoding="utf-8") as out:
            out.write(edited)
        os.utime(main, (946684800, 946684800))
        rebuilt = subprocess.run([sys.executable, sweep_py, *options], env=clean_environment(), capture_output=True,
                                 timeout=600)
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
        usage = subprocess.run([program, "--help"], capture_output=True, timeout=60).stdout
        self.assertIn(b"usage (edited)", usage, "the program of the old sources passed for the new ones'")


class RunIdentity(unittest.TestCase):
    def test_a_finished_run_stays_done_whatever_changes_but_its_program_and_an_undone_change_brings_it_back(self):
        folder = scratch(type(self), self.addCleanup)
        checkout = copy_of_checkout(folder)
        sweep_py = os.path.join(checkout, "sweep.py")
        options = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1-4", "--jobs", "2", "--out", os.path.join(folder, "runs"),
                   "--build-folder", os.path.join(folder, "build")]

        def printed():
            ran = subprocess.run([sys.executable, sweep_py, *options, "--print-commands", "--no-build"],
                                 env=clean_environment(), capture_output=True, timeout=300)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            return len(ran.stdout.splitlines())

        ran = subprocess.run([sys.executable, sweep_py, *options], env=clean_environment(), capture_output=True,
                             timeout=600)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        model = os.path.join(checkout, "model.json")
        world = os.path.join(checkout, "src", "World.cpp")
        with open(model, encoding="utf-8") as source:
            published = source.read()
        with open(world, encoding="utf-8") as source:
            program = source.read()
        # name, the change, whether it changes the program
        for name, change, changes_program in [
                ("a space in model.json's about", lambda: write(model, published.replace('"about": "', '"about": " ')),
                 False),
                ("an editor's swap file in src", lambda: write(os.path.join(checkout, "src", ".World.cpp.swp"), "x"),
                 False),
                ("World.cpp", lambda: write(world, program + "\n// changed\n"), True)]:
            with self.subTest(change=name):
                change()
                self.assertEqual(printed(), 4 if changes_program else 0)
        # Undone, the runs are done again: planning them never unmade them.
        write(world, program)
        self.assertEqual(printed(), 0)


def write(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


class CMakesWords(unittest.TestCase):
    def test_the_reason_is_cmakes_whole_sentence_in_one_line(self):
        cases = [
            ("-- Configuring incomplete\nCMake Error at CMakeLists.txt:10 (message):\n   COOPERATION_RENEWED is 0:"
             " at least one organism must be renewed each generation\n\n\n-- Configuring incomplete, errors occurred!\n",
             "COOPERATION_RENEWED is 0: at least one organism must be renewed each generation"),
            ('CMake Error at /usr/share/cmake-3.25/Modules/CMakeTestCXXCompiler.cmake:63 (message):\n  The C++ compiler\n'
             '\n    "/bin/false"\n\n  is not able to compile a simple test program.\n\n  It fails with the following'
             ' output:\n\n    Change Dir: /x\n',
             'The C++ compiler "/bin/false" is not able to compile a simple test program.'),
            ("loading initial cache file /b/sweep-options.cmake\nCMake Error: The current CMakeCache.txt directory"
             " /b/CMakeCache.txt is different than the directory /a where CMakeCache.txt was created.\n",
             "The current CMakeCache.txt directory /b/CMakeCache.txt is different than the directory /a where"
             " CMakeCache.txt was created."),
            ("nothing CMake would say\n", "CMake stopped"),
        ]
        for output, said in cases:
            with self.subTest(said=said):
                self.assertEqual(cmake_refusal(output), said)


if __name__ == "__main__":
    unittest.main()
