"""Runs that are stopped or fail: a stopped sweep resumes with the same command from the runs it
finished, never running them again, and a run that fails is reported, kept and left out."""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

from helpers import (ROOT, SMALL_MODEL, SWEEP, clean_environment, left_out, lines, manifest, model_key, paused_programs,
                     pausing_sweep, read, report_counts, rows, scratch, sha256, small_model, snapshot, sweep, terminating)
from cooperation.build import Build
from cooperation.model_values import ModelValues
from cooperation.folders import Lock, being_run
from cooperation.manifest import Manifest
from cooperation import build, sweep_plan


class Resume(unittest.TestCase):
    """Sweeps of six seeds of one model, stopped and started again; built once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        planned = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "1-6", "--jobs", "2", "--out",
                        os.path.join(cls.scratch, "planned"), "--build-folder", cls.build, "--print-commands")
        if planned.returncode != 0:
            raise AssertionError(planned.stderr.decode())

    def arguments(self, out, seeds="1-6"):
        return ["--renewed", "19", *SMALL_MODEL, "--seeds", seeds, "--jobs", "2", "--out", out, "--build-folder", self.build]

    def command(self, out):
        return [sys.executable, SWEEP, *self.arguments(out)]

    def statuses(self, out):
        """Each run folder's manifest status, by seed."""
        found = {}
        for seed in range(1, 7):
            try:
                found[seed] = manifest(os.path.join(out, model_key(19), f"seed{seed}"))["status"]
            except (OSError, ValueError):
                found[seed] = None
        return found

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def pausing_sweep(self, out, messages):
        """The sweep of out in a process of its own, in a session of its own. The run of every seed
        but the first pauses itself midway, so that a moment with one run finished and others
        running comes for certain and lasts."""
        return subprocess.Popen([*pausing_sweep(self, except_seed=1), *self.arguments(out)], cwd=self.scratch,
                                env=clean_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=messages, start_new_session=True)

    def await_paused(self, process, out):
        """Waits until a run has finished and another has paused itself; returns the paused programs."""
        deadline = time.monotonic() + 120
        while not (1 in self.finished_seeds(out) and self.paused_programs(out)):
            self.assertIsNone(process.poll(), "the sweep ended before it could be stopped")
            self.assertLess(time.monotonic(), deadline, "no run finished and none paused")
            time.sleep(0.01)
        return self.paused_programs(out)

    def stopped_sweep(self, name, stop):
        """A sweep run in a process of its own and stopped once a run has finished and another is
        running; returns its folder, exit status, standard error, the finished runs' snapshots and
        the folders of the runs that were running."""
        out = os.path.join(self.scratch, f"stopped by {name}")
        with open(os.path.join(self.scratch, f"{name}.err"), "w+b") as messages:
            process = self.pausing_sweep(out, messages)
            try:
                paused = {pid: os.readlink(f"/proc/{pid}/cwd") for pid in self.await_paused(process, out)}
                stop(process)
                if name != "SIGKILL":
                    # Once the sweep's stop has reached them, the paused runs go on, to meet it.
                    deadline = time.monotonic() + 20
                    while not all(terminating(pid) for pid in paused) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertTrue(all(terminating(pid) for pid in paused), "the stop did not reach a run's program")
                # Or they die with their machine.
                for pid in self.paused_programs(out):
                    os.kill(pid, signal.SIGKILL if name == "SIGKILL" else signal.SIGCONT)
                status = process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                for pid in self.paused_programs(out):
                    os.kill(pid, signal.SIGKILL)
            messages.seek(0)
            stderr = messages.read().decode()
        # A stopped program's visualiser draws on, holding the folder as the program did, until it ends.
        for seed in range(1, 7):
            if os.path.isdir(self.folder(out, seed)):
                Lock(self.folder(out, seed), wait=True).release()
        finished = {seed: snapshot(self.folder(out, seed))
                    for seed, state in self.statuses(out).items() if state == "finished"}
        self.assertLess(len(finished), 6, "the sweep was stopped before its end")
        return out, status, stderr, finished, sorted(paused.values())

    def finished_seeds(self, out):
        return [seed for seed, state in self.statuses(out).items() if state == "finished"]

    def paused_programs(self, out, stopped_only=True):
        return paused_programs(out, stopped_only)

    def resumed(self, out, finished):
        """The same command again: it goes on from where the sweep stopped."""
        again = subprocess.run(self.command(out), cwd=self.scratch, env=clean_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(report_counts(again), (6, len(finished), 6 - len(finished)))
        for seed, before in finished.items():
            self.assertEqual(snapshot(self.folder(out, seed)), before, f"seed {seed} was run again")
        self.assertEqual(set(self.statuses(out).values()), {"finished"})
        self.assertEqual(len(rows(out)), 7)

    def test_a_stopped_sweep_goes_on_from_its_finished_runs(self):
        out, status, stderr, finished, running = self.stopped_sweep("SIGTERM", lambda process: process.terminate())
        self.assertEqual(status, 130)
        # The runs going on when the sweep was stopped were stopped with it.
        self.assertEqual([manifest(folder)["status"] for folder in running], ["running"] * len(running))
        self.assertIn("sweep.py: stopped: the runs finished so far are kept, and the same command goes on from there",
                      stderr)
        # A run stopped with the sweep is no failed run: its manifest still says running (unless it
        # ended before the stop reached it).
        self.assertNotIn("failed", self.statuses(out).values())
        self.assertNotIn("Traceback", stderr)
        self.resumed(out, finished)

    def test_a_run_left_running_by_a_kill_is_run_again(self):
        def kill(process):
            # The whole group, as a machine that goes down takes the runs with the 
            os.killpg(process.pid, signal.SIGKILL)

        out, status, _, finished, _ = self.stopped_sweep("SIGKILL", kill)
        self.assertEqual(status, -signal.SIGKILL)
        running = [seed for seed, state in self.statuses(out).items() if state == "running"]
        self.assertTrue(running)
        self.resumed(out, finished)
        for seed in running:
            data = manifest(self.folder(out, seed))
            self.assertEqual(data["score_sha256"], sha256(read(os.path.join(self.folder(out, seed), "Score.csv"))))

    def test_a_run_whose_sweep_was_killed_is_not_run_again_beside_its_program(self):
        out = os.path.join(self.scratch, "sweep killed, its runs not")
        with open(os.path.join(self.scratch, "killed alone.err"), "w+b") as messages:
            process = self.pausing_sweep(out, messages)
            again = None
            try:
                self.await_paused(process, out)
                # The sweep alone, as an out-of-memory kill takes it: its runs' programs run on, and
                # those not paused yet pause too.
                process.kill()
                process.wait(timeout=60)
                deadline = time.monotonic() + 60
                while self.paused_programs(out, stopped_only=False) != self.paused_programs(out):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                paused = {pid: os.readlink(f"/proc/{pid}/cwd") for pid in self.paused_programs(out)}
                for folder in paused.values():
                    self.assertTrue(being_run(folder), f"{folder} looks stopped while its program runs")
                # As many jobs as runs, so that the runs still going on hold up none of the others.
                again = subprocess.Popen([*self.command(out), "--jobs", "6"], cwd=self.scratch, env=clean_environment(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
                deadline = time.monotonic() + 120
                while not all(self.statuses(out)[seed] == "finished" for seed in range(1, 7)
                              if os.path.realpath(self.folder(out, seed)) not in paused.values()):
                    self.assertIsNone(again.poll(), "the second sweep ended while runs were still going on")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                time.sleep(0.5)
                self.assertIsNone(again.poll(), "the second sweep did not wait for the runs still going on")
                self.assertEqual(self.paused_programs(out), sorted(paused),
                                 "a run still going on was run again beside its program")
                for pid in paused:
                    os.kill(pid, signal.SIGCONT)
                stdout, stderr = again.communicate(timeout=120)
                self.assertEqual((again.returncode, stderr), (0, b""))
            finally:
                for pid in self.paused_programs(out):
                    os.kill(pid, signal.SIGKILL)
                if again is not None and again.poll() is None:
                    os.killpg(again.pid, signal.SIGKILL)
                    again.wait()
        self.assertEqual(set(self.statuses(out).values()), {"finished"})
        self.assertEqual(len(rows(out)), 7)

    def test_a_folder_holding_another_run_is_run_again(self):
        out = os.path.join(self.scratch, "another run's folder")
        self.assertEqual(sweep(*self.arguments(out, "1-3")).returncode, 0)
        reference = read(os.path.join(self.folder(out, 2), "Score.csv"))
        for case in ("another seed's run", "another model's run"):
            with self.subTest(case=case):
                folder = self.folder(out, 2)
                if case == "another seed's run":  # a folder copied by hand
                    shutil.rmtree(folder)
                    shutil.copytree(self.folder(out, 3), folder)
                else:
                    data = manifest(folder)
                    data["model"]["threshold"] = "0.25"
                    with open(os.path.join(folder, "run.json"), "w", encoding="utf-8") as changed:
                        json.dump(data, changed)
                again = sweep(*self.arguments(out, "1-3"))
                self.assertEqual((again.returncode, report_counts(again)), (0, (3, 2, 1)))
                self.assertEqual(read(os.path.join(folder, "Score.csv")), reference)
                self.assertEqual(manifest(folder)["seed"], 2)

    def test_a_run_whose_score_file_changed_or_whose_program_changed_is_run_again(self):
        out = os.path.join(self.scratch, "changed")
        first = sweep(*self.arguments(out, "1-3"))
        self.assertEqual(first.returncode, 0, first.stderr)
        original = read(os.path.join(self.folder(out, 2), "Score.csv"))
        with open(os.path.join(self.folder(out, 2), "Score.csv"), "wb") as changed:
            changed.write(original.replace(b"\n", b"\r\n", 1))
        kept = {seed: snapshot(self.folder(out, seed)) for seed in (1, 3)}
        again = sweep(*self.arguments(out, "1-3"))
        self.assertEqual((again.returncode, report_counts(again)), (0, (3, 2, 1)))
        self.assertEqual(read(os.path.join(self.folder(out, 2), "Score.csv")), original)
        self.assertEqual({seed: snapshot(self.folder(out, seed)) for seed in (1, 3)}, kept)
        # Another build of the program (its sources changed) makes other runs.
        with mock.patch.object(sweep_plan, "sources_digest", return_value="0" * 64), \
                mock.patch.object(build, "sources_digest", return_value="0" * 64):
            other = sweep(*self.arguments(out, "1-3"))
        self.assertEqual((other.returncode, report_counts(other)), (0, (3, 0, 3)))


class ManifestPage(unittest.TestCase):
    def test_the_page_on_a_sweeps_files_names_every_field_of_the_manifest(self):
        with open(os.path.join(ROOT, "docs", "sweeps.md"), encoding="utf-8") as page:
            paragraph = page.read().split("- `run.json`, the run's manifest", 1)[1].split("\n- ", 1)[0]
        named = set(re.findall(r"`([a-z_0-9]+)`", paragraph))
        fields = Manifest(ModelValues(**small_model(19)), 1).as_json()
        self.assertEqual(sorted(set(fields) - named), [])
        self.assertEqual(sorted(set(fields["model"]) - named), [])


class FailedRuns(unittest.TestCase):
    """Runs that fail, in a sweep of three seeds of one model built once for the class, and
    printed commands whose run cannot run."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.sweep = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1-3", "--jobs", "2", "--build-folder", cls.build]
        planned = sweep(*cls.sweep, "--out", os.path.join(cls.scratch, "planned"), "--print-commands")
        if planned.returncode != 0:
            raise AssertionError(planned.stderr.decode())

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def test_a_run_that_fails_is_reported_kept_and_left_out_and_runs_again_next_time(self):
        out = os.path.join(self.scratch, "file size limit")
        program = os.path.join(self.build, model_key(19), "src", "cooperation")
        popen = subprocess.Popen

        def limit_file_size():
            # Far short of the run's Score.csv: a node's quota, say.
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        def limited(command, *arguments, **options):
            if command[:3] == [program, "--seed", "2"]:
                options["preexec_fn"] = limit_file_size
            return popen(command, *arguments, **options)

        with mock.patch.object(subprocess, "Popen", limited):
            result = sweep(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        failed = self.folder(out, 2)
        shown = os.path.relpath(failed)
        # The program's first word of what failed: its console, which goes to a file in memory.
        self.assertIn(f"sweep.py: {shown}: failed: exit status 1: standard output: cannot be written", result.messages[0])
        self.assertIn("(File too large)", result.messages[0])
        self.assertEqual(report_counts(result), (3, 0, 2))
        self.assertIn(", 1 failed (above)", lines(result)[0])
        self.assertEqual(left_out(result), {"failed": 1})
        self.assertTrue(any(line.startswith(f"sweep.py: left out {model_key(19)}/seed2: exit status 1: standard output")
                            for line in result.messages), result.messages)
        data = manifest(failed)
        self.assertEqual((data["status"], data["exit_status"], data["score_sha256"]), ("failed", 1, None))
        self.assertTrue(data["problem"].startswith("standard output: cannot be written"), data["problem"])
        self.assertIn(data["problem"], read(os.path.join(failed, "messages.txt")).decode())
        self.assertTrue(os.path.exists(os.path.join(failed, "Score.csv")), "what the run wrote is kept")
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "3"])

        again = sweep(*self.sweep, "--out", out)
        self.assertEqual((again.returncode, report_counts(again)), (0, (3, 2, 1)))
        self.assertEqual(manifest(failed)["status"], "finished")
        self.assertFalse(os.path.exists(os.path.join(failed, "messages.txt")))

    def test_a_run_folder_the_run_cannot_be_readied_in_fails_that_run_only(self):
        out = os.path.join(self.scratch, "taken name")
        # A folder where the run's Score.csv goes, which the sweep does not remove.
        os.makedirs(os.path.join(self.folder(out, 2), "Score.csv", "inside"))
        result = sweep(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr.decode())
        self.assertIn(f"sweep.py: {os.path.relpath(self.folder(out, 2))}: failed: ", result.messages[0])
        self.assertIn("cannot use Score.csv: Is a directory", result.messages[0])
        self.assertEqual(report_counts(result), (3, 0, 2))
        self.assertEqual([row[7] for row in rows(out)[1:]], ["1", "3"])
        self.assertEqual(sum(left_out(result).values()), 1)

    def test_a_command_of_several_runs_fails_where_any_of_its_runs_failed(self):
        # Three runs to a command, the first of which cannot be readied: a printed command, and the
        # array's task that runs the same runs.
        for way in ("printed command", "array task"):
            with self.subTest(way=way):
                out = os.path.join(self.scratch, f"several runs by {way}")
                printed = sweep(*self.sweep, "--out", out, "--print-commands", "--runs-per-task", "3",
                                "--slurm-script", os.path.join(out, "array.sh"))
                self.assertEqual(printed.returncode, 0, printed.stderr)
                os.makedirs(os.path.join(self.folder(out, 1), "Score.csv", "inside"))
                if way == "printed command":
                    ran = subprocess.run(lines(printed)[0], shell=True, env=clean_environment(), capture_output=True,
                                         timeout=120)
                else:
                    ran = subprocess.run(["bash", os.path.join(out, "array.sh")], cwd=os.getcwd(),
                                         env={**clean_environment(), "SLURM_ARRAY_TASK_ID": "1"}, capture_output=True,
                                         timeout=120)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                self.assertIn(b"cannot use Score.csv: Is a directory", ran.stderr)
                self.assertEqual([manifest(self.folder(out, seed))["status"] for seed in (2, 3)], ["finished"] * 2)

    def test_a_printed_run_that_cannot_run_is_reported_in_one_line(self):
        out = os.path.join(self.scratch, "printed")
        # A build folder of stand-in programs, one for each model below.
        programs = os.path.join(self.scratch, "programs")
        marker = os.path.join(self.scratch, "planted program ran")
        # The stand-in of model 22 says which signals it was started with blocked: a run's program
        # takes a stop as it would from a shell, whatever the sweep held back while it started it.
        scripts = {20: "echo 'Score.csv: cannot be opened' >&2; echo more >&2; exit 3", 21: "kill -SEGV $$",
                   22: "echo blocked $(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status) >&2; exit 4"}
        with open("/proc/self/status", encoding="utf-8") as status:
            blocked = next(line.split()[1] for line in status if line.startswith("SigBlk:"))
        for renewed, script in scripts.items():
            program = Build(programs, ModelValues(**small_model(renewed))).program
            os.makedirs(os.path.dirname(program))
            with open(program, "w", encoding="utf-8") as out_file:
                out_file.write(f"#!/bin/sh\n{script}\n")
            os.chmod(program, 0o755)
            # As a build that ended well leaves it, from the sources the runs below are planned with.
            with open(os.path.join(programs, ModelValues(**small_model(renewed)).key, Build.STAMP), "w") as stamp:
                json.dump({"program_sha256": sha256(read(program)), "sources_sha256": "0" * 64}, stamp)
        planted = os.path.join(self.scratch, "planted")
        with open(planted, "w", encoding="utf-8") as out_file:
            out_file.write(f"#!/bin/sh\ntouch '{marker}'\n")
        os.chmod(planted, 0o755)
        # name, the model's renewed count (None: no manifest), words of the line, the manifest's status
        # and exit status. Each manifest names the planted program, which is never run: a manifest
        # is data, and the program is the one its model's build folder holds.
        cases = [
            ("seed1", 19, "not run: its program", ("planned", None)),  # not built: the run stays to do
            ("seed2", 20, "failed: exit status 3: Score.csv: cannot be opened", ("failed", 3)),
            ("seed3", 21, "failed: ended by SIGSEGV", ("failed", None)),
            ("seed4", None, "failed: no plan of a run in", None),
            ("seed5", 22, f"failed: exit status 4: blocked {blocked}", ("failed", 4)),
        ]
        for name, renewed, words, recorded in cases:
            with self.subTest(run=name):
                folder = os.path.join(out, "model", name)
                os.makedirs(folder)
                if renewed is not None:
                    with open(os.path.join(folder, "run.json"), "w", encoding="utf-8") as out_file:
                        json.dump(Manifest(ModelValues(**small_model(renewed)), int(name[4:]), program=planted,
                                           sources_sha256="0" * 64, status="planned").as_json(), out_file)
                result = sweep("--run", folder, "--build-folder", programs)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(len(result.messages), 1, result.messages)
                self.assertTrue(result.messages[0].startswith(f"sweep.py: {folder}: {words}"), result.messages)
                if recorded is not None:
                    data = manifest(folder)
                    self.assertEqual((data["status"], data["exit_status"]), recorded)
        self.assertFalse(os.path.exists(marker), "the program a manifest names was run")
        self.assertEqual(manifest(os.path.join(out, "model", "seed3"))["signal"], "SIGSEGV")
        self.assertEqual(read(os.path.join(out, "model", "seed2", "messages.txt")),
                         b"Score.csv: cannot be opened\nmore\n")
        for arguments, words in [(["--run", os.path.join(out, "absent")], "is not a run folder")]:
            result = sweep(*arguments)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(len(result.messages), 1)
            self.assertIn(words, result.messages[0])
        aggregated = sweep("--aggregate", out)
        self.assertEqual(aggregated.returncode, 1)
        self.assertEqual([line.split(":")[1] for line in aggregated.messages[:4]],
                         [" left out model/seed1", " left out model/seed2", " left out model/seed3",
                          " left out model/seed5"])
        # With no ensemble to give them, the counts come with the last line.
        self.assertEqual(aggregated.messages[4], f"sweep.py: no finished run in {out} to aggregate (left out: 1 run"
                                                 " folder not run yet; 3 run folders failed)")


if __name__ == "__main__":
    unittest.main()
