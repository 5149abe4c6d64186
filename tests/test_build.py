"""Building a model's program: what the sources' digest covers, and CMake's words when it stops."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

from helpers import ROOT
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
                # name, whether the program is built from it
                for name, built_from in [("CMakeLists.txt", True), ("model.json", True),
                                         ("cmake/ModelOptions.cmake", True), ("src/World.cpp", True),
                                         ("src/main.cpp", True), ("README.md", False)]:
                    with self.subTest(name=name):
                        path = os.path.join(checkout, name)
                        with open(path, "rb") as source:
                            kept = source.read()
                        with open(path, "ab") as source:
                            source.write(b"\n")
                        self.assertEqual(sources_digest() != published, built_from)
                        with open(path, "wb") as source:
                            source.write(kept)
                        self.assertEqual(sources_digest(), published)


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
