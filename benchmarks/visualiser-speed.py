#!/usr/bin/env python3
"""Times the visualiser beside the simulation, side by side on this machine.

Usage: python3 benchmarks/visualiser-speed.py [path/to/cooperation] [--runs N] [--smallest]

1. The simulation's whole run, with the visualiser it launches replaced by a no-op.
2. The interpreter's own start (python3 -c pass), and the visualiser on that run's Score.csv;
   the difference is the visualiser's own work, which should be at most half of 1.
3. The visualiser on a file of a million records: its time and its peak memory.

Each figure is the median of several runs, in milliseconds of wall-clock time. Each run is held
to what it stands for (the simulation's Score.csv, the visualiser's chart, both written afresh):
one that did not do it ends the benchmark with status 1. --smallest is the quickest form that
still gives every figure: 3 runs each, and a file of 100,000 records.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VISUALISER = os.path.join(ROOT, "Visualize.py")
GOAL = 0.5


def median_milliseconds(command, runs, made=None, **options):
    """The median time of the command's runs; each must write made (a file in its folder) afresh."""
    times = []
    for _ in range(runs):
        if made is not None and os.path.exists(made):
            os.unlink(made)
        start = time.perf_counter()
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **options)
        times.append((time.perf_counter() - start) * 1000)
        if made is not None and not (os.path.exists(made) and os.path.getsize(made)):
            raise SystemExit(f"{command} wrote no {os.path.basename(made)}, so its time would mean nothing")
    return statistics.median(times)


def sampled_records(path, generations):
    """A run of the chain the simulation follows, drawn with Python's own generator."""
    rng = random.Random(1)
    count = 532
    with open(path, "w") as out:
        for generation in range(generations):
            out.write(f"{generation};{count / 1024:.6g};{count};{1024 - count}\n")
            count = max(count - 19, 0) + bin(rng.getrandbits(19)).count("1")


def peak_of(command, **options):
    """Wall-clock seconds and peak resident memory in MB of one run of the command."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **options)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{command} failed with status {child.returncode}")
    return time.perf_counter() - start, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "test", "src", "cooperation"))
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--smallest", action="store_true", help="3 runs each and 100,000 records: every figure, quickly")
    arguments = parser.parse_args()
    records = 1_000_000
    if arguments.smallest:
        arguments.runs, records = 3, 100_000
    program = os.path.abspath(arguments.program)
    if not os.access(program, os.X_OK):
        raise SystemExit(f"no program at {program}: run ./test.sh first, or name the binary")

    with tempfile.TemporaryDirectory() as scratch:
        # The simulation launches "python3 Visualize.py": here a no-op, so that only its own
        # run is timed.
        bin_folder = os.path.join(scratch, "bin")
        os.mkdir(bin_folder)
        with open(os.path.join(bin_folder, "python3"), "w") as stand_in:
            stand_in.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_folder, "python3"), 0o755)
        environment = {**os.environ, "PATH": bin_folder + os.pathsep + os.environ["PATH"]}
        environment.pop("DISPLAY", None)
        environment.pop("WAYLAND_DISPLAY", None)

        simulation = median_milliseconds([program], arguments.runs, os.path.join(scratch, "Score.csv"), cwd=scratch,
                                         env=environment, stderr=subprocess.DEVNULL)
        start = median_milliseconds([sys.executable, "-c", "pass"], arguments.runs, cwd=scratch)
        visualiser = median_milliseconds([sys.executable, VISUALISER, "Score.csv", "--no-open"], arguments.runs,
                                         os.path.join(scratch, "Score.svg"), cwd=scratch)
        work = visualiser - start
        print(f"simulation, whole run:            {simulation:7.1f} ms")
        print(f"interpreter start:                {start:7.1f} ms   ({sys.executable})")
        print(f"visualiser on that Score.csv:     {visualiser:7.1f} ms, {work:.1f} ms beyond the start")
        print(f"visualiser's work / simulation:   {work / simulation:7.2f}     "
              f"(goal: at most {GOAL}; {'met' if work / simulation <= GOAL else 'NOT met'})")

        big = os.path.join(scratch, "million.csv")
        sampled_records(big, records)
        seconds, megabytes = peak_of([sys.executable, VISUALISER, big, "--no-open"], cwd=scratch)
        chart = os.path.join(scratch, "million.svg")
        if not (os.path.exists(chart) and os.path.getsize(chart)):
            raise SystemExit(f"the visualiser drew no chart of {records:,} records, so its time would mean nothing")
        print(f"visualiser on {records:,} records:  {seconds:7.1f} s, peak memory {megabytes:.0f} MB")
        print(f"(medians of {arguments.runs} runs each)")


if __name__ == "__main__":
    main()
