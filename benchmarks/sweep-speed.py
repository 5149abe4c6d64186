#!/usr/bin/env python3
"""Times a sweep from nothing built against its floor, and the aggregation against the number of runs.

Usage: python3 benchmarks/sweep-speed.py [--runs N] [--jobs J]

1. A sweep of one model and N seeds (400 by default), from nothing built, beside its floor: one
   build of the model's program, plus one run's time (its chart included, as a sweep runs it)
   x N / jobs. The runs are independent processes of the one program, so the sweep should take
   little more than that; the goal is at most 1.15 times the runs' share, the build aside. The
   sweep's own steps (planning, aggregating) are in its time, and timed alone as the same
   command with every run done.
2. The aggregation (--aggregate) of 1/8, 1/4, 1/2 and all of those runs, one process: its time
   should grow in proportion to the runs, and its peak memory stay flat, since only a few
   figures of each run are kept.

Standard library only. It measures, it does not judge: the exit status is 0 whatever the figures.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SWEEP = os.path.join(ROOT, "sweep.py")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def timed(command, **options):
    """Runs the command; (seconds, peak resident memory in MiB) of that process alone."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, **options)
    _, status, usage = os.wait4(process.pid, 0)
    took = time.monotonic() - started
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"sweep-speed.py: {' '.join(command)} failed ({process.returncode}):\n{errors}")
    return took, usage.ru_maxrss / 1024


def sweep(out, runs, jobs, build, *extra):
    return [sys.executable, SWEEP, "--renewed", "19", "--seeds", f"1-{runs}", "--jobs", str(jobs),
            "--out", out, "--build-folder", build, *extra]


GOAL = 1.15  # the sweep, its build aside, against its runs' share of the cores


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=400, help="runs in the timed sweep (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=cores(), help="runs at a time (default: the cores, %(default)s)")
    arguments = parser.parse_args()
    jobs, runs = arguments.jobs, arguments.runs
    scratch = tempfile.mkdtemp(prefix="sweep-speed.")
    try:
        # The floor's build: the model's program alone, from nothing, as the sweep builds it.
        build, _ = timed(sweep(os.path.join(scratch, "planned"), 1, jobs, os.path.join(scratch, "build-alone"),
                               "--print-commands"))
        # One run as the sweep runs it: the program in its folder, its chart drawn after it; the
        # quickest of three, as the least disturbed.
        folder = next(os.path.join(root, "seed1") for root, subfolders, _ in os.walk(os.path.join(scratch, "planned"))
                      if "seed1" in subfolders)
        one = min(timed([sys.executable, SWEEP, "--run", folder])[0] for _ in range(3))

        print(f"Sweeping {runs} seeds of one model from nothing built, {jobs} at a time ...", flush=True)
        out = os.path.join(scratch, "runs")
        took, _ = timed(sweep(out, runs, jobs, os.path.join(scratch, "build")))
        nothing_left, _ = timed(sweep(out, runs, jobs, os.path.join(scratch, "build")))
        share = one * runs / jobs
        ratio = (took - build) / share
        print(f"sweep of {runs} runs, {jobs} at a time, from nothing built: {took:.2f} s")
        print(f"floor: one build {build:.2f} s + one run {one:.3f} s x {runs} / {jobs} = {build:.2f} + {share:.2f}"
              f" = {build + share:.2f} s")
        print(f"ratio (sweep - build) / runs' share: {ratio:.2f} (goal: at most {GOAL}; {'met' if ratio <= GOAL else 'NOT met'})")
        print(f"the sweep's own steps (the same command with every run done): {nothing_left:.2f} s")

        for share in (8, 4, 2, 1):
            count = runs // share
            part = os.path.join(scratch, f"part-{count}")
            for root, subfolders, files in os.walk(out):
                if "run.json" in files and int(os.path.basename(root)[len("seed"):]) <= count:
                    shutil.copytree(root, os.path.join(part, os.path.relpath(root, out)))
            took, memory = timed([sys.executable, SWEEP, "--aggregate", part, "--jobs", "1"])
            print(f"aggregation of {count:4d} runs: {took:6.2f} s, {took / count * 1000:5.1f} ms a run,"
                  f" peak memory {memory:5.1f} MiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # The children's peak, for a reader who wonders what the whole script took.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"largest process: {peak:.1f} MiB")


if __name__ == "__main__":
    main()
