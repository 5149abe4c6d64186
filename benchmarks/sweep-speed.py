#!/usr/bin/env python3
"""Times a sweep against its runs, and the aggregation against the number of runs.

Usage: python3 benchmarks/sweep-speed.py [--runs N] [--jobs J] [--build-folder FOLDER]

1. A sweep's wall time beside (one run's time x runs / jobs): the runs are independent
   processes, so a sweep of them should take little more than that. The programs are built
   first and not timed (a second or so per seed, once); the sweep's own steps (checking the
   build, planning, aggregating) are in its time, and timed alone as a sweep with nothing
   left to run.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, help="runs in the timed sweep (default: 8 for each job, at least 64)")
    parser.add_argument("--jobs", type=int, default=cores(), help="runs at a time (default: the cores, %(default)s)")
    parser.add_argument("--build-folder", default=os.path.join(ROOT, "build", "sweep"),
                        help="where the sweep's programs are built, reused (default: build/sweep)")
    arguments = parser.parse_args()
    jobs = arguments.jobs
    runs = arguments.runs or max(64, 8 * jobs)
    scratch = tempfile.mkdtemp(prefix="sweep-speed.")
    try:
        print(f"Building the programs of {runs} seeds (not timed) ...", flush=True)
        timed(sweep(os.path.join(scratch, "warm"), runs, jobs, arguments.build_folder, "--print-commands"))

        out = os.path.join(scratch, "runs")
        took, _ = timed(sweep(out, runs, jobs, arguments.build_folder))
        nothing_left, _ = timed(sweep(out, runs, jobs, arguments.build_folder))
        # One run as the sweep runs it: its program in its folder, its chart drawn after it.
        folder = next(os.path.join(root, "seed1") for root, subfolders, _ in os.walk(out) if "seed1" in subfolders)
        one = min(timed([sys.executable, SWEEP, "--run", folder])[0] for _ in range(3))
        ideal = one * runs / jobs
        print(f"sweep of {runs} runs, {jobs} at a time: {took:.2f} s; one run {one:.3f} s, x {runs} / {jobs} ="
              f" {ideal:.2f} s; ratio {took / ideal:.2f}")
        print(f"the sweep's own steps (the same command with every run done): {nothing_left:.2f} s; without them,"
              f" ratio {(took - nothing_left) / ideal:.2f}")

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
