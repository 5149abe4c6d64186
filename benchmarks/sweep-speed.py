#!/usr/bin/env python3
"""Times a sweep from nothing built against its floor, and the aggregation against the number of runs.

Usage: python3 benchmarks/sweep-speed.py [--runs N] [--jobs J] [--smallest]

1. A sweep of one model and N seeds (400 by default), from nothing built, beside its floor: one
   build of the model's program, plus one run's time (its chart included, as a sweep runs it)
   x N / jobs. The runs are independent processes of the one program, so the sweep should take
   little more than that; the goal is at most 1.15 times the runs' share, the build aside. The
   sweep's own steps (planning, aggregating) are in its time, and timed alone as the same
   command with every run done. One run's time is the quickest of three printed commands, each
   of a seed of its own not run yet, as a scheduler would start them.
2. The aggregation (--aggregate) of 1/8, 1/4, 1/2 and all of those runs, one process: its time
   should grow in proportion to the runs, and its peak memory stay flat, since only a few
   figures of each run are kept; and of all of them with --verify, which reads every Score.csv
   again instead of the figures each run kept beside it.
3. The sweep's CPU (its own and its children's, the aggregation included) against a loop of the
   same program over the same seeds, jobs at a time, each run in a folder of its own: GNU
   parallel where it is installed, else xargs -P. Once with no chart (--no-charts, against the
   program with --no-chart) and once with each run's chart (--charts, against the program and
   then python3 Visualize.py in its folder). The goals: at most 1.10 and 1.15.

Each timed step is held to the work it stands for (the runs it made, the runs it aggregated): a
step that did less, or failed, ends the benchmark with status 1, since its time would mean
nothing. --smallest is the quickest form that still gives every figure (8 runs, 2 at a time). It
measures, it does not judge: the exit status is 0 whatever the figures. Standard library only.
"""

import argparse
import csv
import json
import os
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SWEEP = os.path.join(ROOT, "sweep.py")
VISUALISER = os.path.join(ROOT, "Visualize.py")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def timed(command, cpu=False, **options):
    """Runs the command; (seconds, peak resident memory in MiB) of that process alone; where cpu,
    (seconds, CPU seconds of the process and every process it waited for)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               **{"stdin": subprocess.DEVNULL, **options})
    _, status, usage = os.wait4(process.pid, 0)
    took = time.monotonic() - started
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"sweep-speed.py: {' '.join(command)} failed ({process.returncode}):\n{errors}")
    return took, usage.ru_utime + usage.ru_stime if cpu else usage.ru_maxrss / 1024


def loop_cpu(scratch, program, runs, jobs, charts):
    """CPU seconds of a loop of the program over seeds 1 to runs, jobs at a time, each in a folder
    of its own (where charts, the visualiser drawing each run's chart after it); and the tool."""
    loop = os.path.join(scratch, f"loop-{'charts' if charts else 'no-charts'}")
    lines = []
    for seed in range(1, runs + 1):
        folder = os.path.join(loop, f"seed{seed}")
        os.makedirs(folder)
        line = f"cd {shlex.quote(folder)} && {shlex.quote(program)} --seed {seed} --no-chart </dev/null >/dev/null"
        if charts:
            line += f" && {shlex.quote(sys.executable)} {shlex.quote(VISUALISER)} >/dev/null"
        lines.append(line + "\n")
    tool = shutil.which("parallel")
    command = [tool, "--jobs", str(jobs)] if tool else ["xargs", "-P", str(jobs), "-d", "\n", "-n", "1", "sh", "-c"]
    commands = os.path.join(scratch, "loop-commands.txt")
    with open(commands, "w", encoding="utf-8") as out:
        out.writelines(lines)
    with open(commands, "rb") as source:
        _, cpu = timed(command, cpu=True, stdin=source)
    made = sum(os.path.isfile(os.path.join(loop, f"seed{seed}", "Score.svg" if charts else "Score.csv"))
               for seed in range(1, runs + 1))
    held_to(f"the loop{' with charts' if charts else ''}: runs made", made, runs)
    return cpu, "GNU parallel" if tool else "xargs -P"


def finished_runs(out):
    """The folders under out whose manifest says their run finished."""
    found = []
    for root, _, files in os.walk(out):
        if "run.json" in files:
            with open(os.path.join(root, "run.json"), encoding="utf-8") as source:
                if json.load(source).get("status") == "finished":
                    found.append(root)
    return found


def held_to(step, found, wanted):
    """Ends the benchmark where a timed step did not do the work it stands for."""
    if found != wanted:
        sys.exit(f"sweep-speed.py: {step}: {found} where {wanted} were wanted, so its time would mean nothing")


def ensemble_rows(out):
    with open(os.path.join(out, "ensemble.csv"), encoding="utf-8", newline="") as table:
        return len(list(csv.reader(table))) - 1


def sweep(out, runs, jobs, build, *extra):
    return [sys.executable, SWEEP, "--renewed", "19", "--seeds", f"1-{runs}", "--jobs", str(jobs),
            "--out", out, "--build-folder", build, *extra]


GOAL = 1.15  # the sweep, its build aside, against its runs' share of the cores


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=400, help="runs in the timed sweep (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=cores(), help="runs at a time (default: the cores, %(default)s)")
    parser.add_argument("--smallest", action="store_true", help="8 runs, 2 at a time: every figure, quickly")
    arguments = parser.parse_args()
    jobs, runs = (min(2, arguments.jobs), 8) if arguments.smallest else (arguments.jobs, arguments.runs)
    scratch = tempfile.mkdtemp(prefix="sweep-speed.")
    try:
        # The floor's build: the model's program alone, from nothing, as the sweep builds it (its
        # commands printed, three runs planned and none run).
        planned = os.path.join(scratch, "planned")
        command = sweep(planned, 3, jobs, os.path.join(scratch, "build-alone"), "--print-commands")
        started = time.monotonic()
        printed = subprocess.run(command, cwd=scratch, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        build = time.monotonic() - started
        if printed.returncode != 0:
            sys.exit(f"sweep-speed.py: {' '.join(command)} failed ({printed.returncode}):\n{printed.stderr}")
        commands = [shlex.split(line) for line in printed.stdout.splitlines() if line.strip()]
        held_to("the build's step: commands printed", len(commands), 3)
        held_to("the build's step: runs made", len(finished_runs(planned)), 0)
        # One run as the sweep runs it: the program in its folder, its chart drawn after it; the
        # quickest of three printed commands, each of its own seed not run yet.
        times = []
        for made, printed_command in enumerate(commands, 1):
            times.append(timed(printed_command, cwd=scratch)[0])
            held_to("one run's step: runs made", len(finished_runs(planned)), made)
        one = min(times)

        print(f"Sweeping {runs} seeds of one model from nothing built, {jobs} at a time ...", flush=True)
        out = os.path.join(scratch, "runs")
        took, _ = timed(sweep(out, runs, jobs, os.path.join(scratch, "build")))
        held_to("the sweep: runs made", len(finished_runs(out)), runs)
        held_to("the sweep: runs aggregated", ensemble_rows(out), runs)
        before = {folder: os.stat(os.path.join(folder, "Score.csv")).st_mtime_ns for folder in finished_runs(out)}
        nothing_left, _ = timed(sweep(out, runs, jobs, os.path.join(scratch, "build")))
        after = {folder: os.stat(os.path.join(folder, "Score.csv")).st_mtime_ns for folder in finished_runs(out)}
        held_to("the sweep with every run done: runs run again", sum(after[f] != before.get(f) for f in after), 0)
        held_to("the sweep with every run done: runs aggregated", ensemble_rows(out), runs)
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
            held_to(f"the aggregation of {count} runs: runs aggregated", ensemble_rows(part), count)
            print(f"aggregation of {count:4d} runs: {took:6.2f} s, {took / count * 1000:5.1f} ms a run,"
                  f" peak memory {memory:5.1f} MiB")
        # The same, every run's Score.csv read again instead of the figures kept beside it.
        took, memory = timed([sys.executable, SWEEP, "--aggregate", part, "--jobs", "1", "--verify"])
        held_to(f"the aggregation of {count} runs with --verify: runs aggregated", ensemble_rows(part), count)
        print(f"aggregation of {count:4d} runs, each Score.csv read again (--verify): {took:6.2f} s,"
              f" {took / count * 1000:5.1f} ms a run, peak memory {memory:5.1f} MiB")

        # The sweep's CPU against a plain loop of the program it built.
        with open(os.path.join(finished_runs(out)[0], "run.json"), encoding="utf-8") as source:
            program = json.load(source)["program"]
        for charts, goal in ((False, 1.10), (True, 1.15)):
            loop, tool = loop_cpu(scratch, program, runs, jobs, charts)
            fresh = os.path.join(scratch, f"cpu-{'charts' if charts else 'no-charts'}")
            _, swept = timed(sweep(fresh, runs, jobs, os.path.join(scratch, "build"),
                                   "--charts" if charts else "--no-charts"), cpu=True)
            held_to(f"the sweep's CPU{' with charts' if charts else ''}: runs aggregated", ensemble_rows(fresh), runs)
            ratio = swept / loop
            what = "with each run's chart" if charts else "with no chart"
            print(f"CPU of the sweep {what}: {swept:.1f} s against {loop:.1f} s for {tool}: {ratio:.2f}"
                  f" (goal: at most {goal:.2f}; {'met' if ratio <= goal else 'NOT met'})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # The children's peak, for a reader who wonders what the whole script took.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"largest process: {peak:.1f} MiB")


if __name__ == "__main__":
    main()
