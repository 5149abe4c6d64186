"""The benchmarks that measure the tests (how often they give small p-values, how well the
envelopes hold the model's own runs), run small: each still runs and reports its figures, each
share with its count and interval, as the statistics page quotes them. Each in its smallest form,
as CI runs them beside the other benchmarks."""

import os
import random
import re
import subprocess
import sys
import unittest

from helpers import ROOT, clean_environment, scratch, tiny, write_run

BENCHMARKS = os.path.join(ROOT, "benchmarks")
# A share as the benchmarks print it: the share, its count of the total, and its 95% interval.
SHARE = r"[0-9.]+% \([0-9,]+ of [0-9,]+; 95% interval [0-9.]+%-[0-9.]+%\)"


def measured(name, *arguments):
    ran = subprocess.run([sys.executable, os.path.join(BENCHMARKS, name), *arguments, "--jobs", "2"],
                         env=clean_environment(), stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return ran.returncode, ran.stdout.decode(), ran.stderr.decode()


class Calibration(unittest.TestCase):
    def test_each_benchmark_of_the_tests_reports_its_shares_with_their_intervals(self):
        out = scratch(type(self), self.addCleanup)
        draw = random.Random(3).random
        for seed in range(1, 21):
            counts = [20 + seed % 7]
            while len(counts) < 40:
                counts.append(max(counts[-1] - 2, 0) + (draw() < 0.5) + (draw() < 0.5))
            write_run(out, f"model/seed{seed}", tiny(height=25, generations=40), seed, counts)
        cases = [
            # benchmark, its arguments, a line it must print, and how many shares it prints
            ("summary-tests-size.py", ["--smallest"], r"some p below 0\.05: " + SHARE, 8),
            ("collapse-tests-size.py", ["--smallest"], r"the mean's drawn p <= 0\.05: " + SHARE, 16),
            ("envelope-coverage.py", [out, "--smallest"],
             r"their 5% point: within its envelope in [0-9.]+% of generations and sweeps .*leaves it somewhere in "
             + SHARE, 3),
        ]
        for name, arguments, line, shares in cases:
            with self.subTest(benchmark=name):
                status, printed, messages = measured(name, *arguments)
                self.assertEqual((status, messages), (0, ""), printed)
                self.assertRegex(printed, re.compile("^ *" + line + "$", re.MULTILINE))
                self.assertGreaterEqual(len(re.findall(SHARE, printed)), shares, printed)


if __name__ == "__main__":
    unittest.main()
