"""What hostile users and flaky clusters do to a sweep: builds stopped midway, sweeps at once on one
folder, links planted in its folders, printed runs run again or stopped by the scheduler, charts
lost to a full disk, and folder names that are no text."""

import contextlib
import errno
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from helpers import (SMALL_MODEL, SWEEP, clean_environment, copy_of_checkout, folder_state, inside, lines, manifest,
                     model_key, paused_programs, pausing_sweep, read, read_status, report_counts, run_in_process, scratch,
                     small_model, snapshot, sweep, terminating)
from cooperation import sweep_charts, sweep_plan
from cooperation.build import Build
from cooperation.folders import Lock
from cooperation.model_values import ModelValues
from cooperation.folders import being_run


def mount_namespace(test, purpose):
    """The command that runs a command in a mount namespace of its own, where this user may make
    one: as root, or in a user namespace; where neither can be made, skips the test, which needs
    it for purpose."""
    for command in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        try:
            made = subprocess.run([*command, "true"], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        except OSError:
            break
        if made.returncode == 0:
            return command
    test.skipTest(f"needs a mount namespace of its own {purpose}: run as root, or where unprivileged user"
                  " namespaces are allowed (sysctl kernel.unprivileged_userns_clone=1)")


class Hostile(unittest.TestCase):
    """Sweeps that users and clusters interrupt, run twice at once, plant links in and feed odd
    names; one model of four seeds, built once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.sweep = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1-4", "--jobs", "2", "--build-folder", cls.build]
        cls.reference = os.path.join(cls.scratch, "reference")
        done = sweep(*cls.sweep, "--out", cls.reference)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode())

    def folder(self, out, seed):
        return os.path.join(out, model_key(19), f"seed{seed}")

    def assertSameRuns(self, out, seeds=range(1, 5)):
        for seed in seeds:
            self.assertEqual(read(os.path.join(self.folder(out, seed), "Score.csv")),
                             read(os.path.join(self.folder(self.reference, seed), "Score.csv")), f"seed {seed}")
            self.assertEqual(manifest(self.folder(out, seed))["status"], "finished")

    def test_a_read_only_dev_shm_changes_nothing(self):
        # As in a chroot or a locked-down container: no POSIX semaphore can be made there, which a
        # process pool of the standard library needs, and the sweep's workers do not.
        namespace = mount_namespace(self, "to make /dev/shm read-only")
        out = os.path.join(self.scratch, "read-only shm")
        read_only = 'mount -t tmpfs -o ro tmpfs /dev/shm && ! touch /dev/shm/written 2>/dev/null && exec "$@"'
        for arguments in ([*self.sweep, "--charts", "--out", out], ["--aggregate", out, "--jobs", "2"]):
            with self.subTest(arguments=arguments[:2]):
                ran = subprocess.run([*namespace, "sh", "-c", read_only, "sh", sys.executable, SWEEP, *arguments],
                                     env=clean_environment(), stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=600)
                self.assertEqual((ran.returncode, ran.stderr), (0, b""))
                self.assertSameRuns(out)
                self.assertTrue(all(os.path.exists(os.path.join(self.folder(out, seed), "Score.svg"))
                                    for seed in range(1, 5)))
                self.assertIn(b"Wrote ", ran.stdout)

    def test_commands_printed_onto_a_full_disk_are_said_not_to_be_whatever_the_buffering(self):
        namespace = mount_namespace(self, "for a small disk")
        disk = os.path.join(self.scratch, "small disk")
        os.makedirs(disk, exist_ok=True)
        full = 'mount -t tmpfs -o size=8k tmpfs "$0" && cd "$0" && exec "$@" >commands.txt'
        for buffering in ({}, {"PYTHONUNBUFFERED": "1"}):
            with self.subTest(buffering=buffering):
                ran = subprocess.run([*namespace, "sh", "-c", full, disk, sys.executable, SWEEP, *self.sweep[:-6],
                                      "--seeds", "1-200", "--out", os.path.join(self.scratch, "printed to a full disk"),
                                      "--build-folder", self.build, "--print-commands", "--no-build"],
                                     env={**clean_environment(), **buffering}, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                self.assertEqual(ran.stderr.decode().splitlines(), ["sweep.py: standard output cannot be written"])

    def test_a_score_file_far_larger_than_its_run_writes_is_never_read_whole(self):
        # A finished run's Score.csv replaced by a sparse file of a tebibyte: reading it would take
        # minutes, hashing it too. Each command that meets it says so, or runs the run again, at once.
        out = os.path.join(self.scratch, "huge score file")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        huge = os.path.join(self.folder(out, 2), "Score.csv")

        def planted():
            os.truncate(huge, 2 ** 40)

        def promptly(arguments):
            process = run_in_process(arguments)
            self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
            output, errors = process.communicate(timeout=60)
            return process.returncode, output, errors

        planted()
        status, _, errors = promptly(["--aggregate", out, "--jobs", "2"])
        self.assertEqual(status, 1)
        self.assertIn(f"left out {model_key(19)}/seed2: Score.csv is not the one its run wrote: it holds {2 ** 40}"
                      " bytes", errors.decode())
        status, commands, _ = promptly([*self.sweep, "--out", out, "--print-commands"])
        self.assertEqual((status, len(commands.splitlines())), (0, 1))
        self.assertEqual(promptly(shlex.split(commands.decode())[2:])[::2], (0, b""))
        planted()
        self.assertEqual(promptly([*self.sweep, "--out", out])[::2], (0, b""))
        self.assertSameRuns(out)

    def test_a_manifest_or_kept_figures_far_larger_than_a_run_writes_are_never_read_whole(self):
        out = os.path.join(self.scratch, "huge manifest")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        os.truncate(os.path.join(self.folder(out, 2), "run.json"), 2 ** 40)
        os.truncate(os.path.join(self.folder(out, 3), "figures.json"), 2 ** 40)
        process = run_in_process(["--aggregate", out, "--jobs", "1"])
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1)
        said = errors.decode().splitlines()
        self.assertIn(f"sweep.py: left out {model_key(19)}/seed2: no readable run.json", said)
        self.assertTrue(any(line.startswith(f"sweep.py: took the figures of {model_key(19)}/seed3 again") for line in said),
                        said)

    def test_a_model_folder_replaced_by_a_link_after_the_print_is_never_written_through(self):
        out = os.path.join(self.scratch, "linked after the print")
        printed = sweep(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        commands = [shlex.split(command)[2:] for command in lines(printed)]
        # One run made, so that a command by its folder's manifest alone has one to find.
        self.assertEqual(sweep(*commands[0]).returncode, 0)
        elsewhere = os.path.join(self.scratch, "where the link points")
        os.rename(os.path.join(out, model_key(19)), elsewhere)
        os.symlink(elsewhere, os.path.join(out, model_key(19)))
        before = folder_state(elsewhere)
        by_manifest = ["--build-folder", self.build, "--run", self.folder(out, 1)]
        for arguments in (commands[1], commands[0], by_manifest):
            with self.subTest(arguments=arguments[-1]):
                ran = sweep(*arguments)
                self.assertEqual(ran.returncode, 1)
                self.assertIn("is a symbolic link, which a sweep never follows", ran.messages[0])
                self.assertEqual(folder_state(elsewhere), before, "a run wrote through the link")

    def test_runs_this_user_cannot_read_are_named_and_no_figure_goes_for_want_of_them(self):
        out = os.path.join(self.scratch, "partly unreadable")
        self.assertEqual(sweep(*self.sweep[:1], "19", "20", *self.sweep[2:], "--out", out).returncode, 0)
        figures = sorted(os.listdir(os.path.join(out, "ensemble-figures")))
        hidden = os.path.join(out, model_key(20))
        if os.geteuid() == 0:
            # Another user's folder, as a umask of 077 leaves it, aggregated by this one: nobody.
            interpreter = shutil.which("python3", path="/usr/bin:/bin")
            if interpreter is None:
                self.skipTest("needs a python3 in /usr/bin that another user can run, to aggregate as that user")
            for top, folders, _ in os.walk(self.scratch):
                for name in [top] + [os.path.join(top, folder) for folder in folders]:
                    os.chmod(name, 0o777)
            os.chmod(hidden, 0o700)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", interpreter, SWEEP]
            # A checkout in a folder of root's own (as mktemp -d makes one) is out of that user's reach.
            if subprocess.run([*command[:-1], "-c", f"open({SWEEP!r}).close()"], capture_output=True).returncode:
                self.skipTest("needs a checkout that another user can read, to aggregate as that user")
        else:
            os.chmod(hidden, 0)
            command = [sys.executable, SWEEP]
        self.addCleanup(os.chmod, hidden, 0o755)
        ran = subprocess.run([*command, "--aggregate", out, "--jobs", "2"], env=clean_environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn(f"sweep.py: left out {model_key(20)}: cannot be read: Permission denied",
                      ran.stderr.decode().splitlines())
        self.assertIn("Left out: 1 run folder that this user cannot read", ran.stdout.decode())
        self.assertEqual(sorted(os.listdir(os.path.join(out, "ensemble-figures"))), figures,
                         "a figure went for want of runs that could not be read")

    def test_a_build_stopped_midway_is_built_again_from_clean(self):
        build = os.path.join(self.scratch, "interrupted build")
        out = os.path.join(self.scratch, "after an interrupted build")
        arguments = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1-4", "--jobs", "2", "--build-folder", build, "--out", out]
        program = Build(build, ModelValues(**small_model(19))).program
        # Killed, with the whole group, the moment the linker has made the program's file and
        # before it has written it; or where the build is quicker than that, at its end.
        process = run_in_process(arguments)
        deadline = time.monotonic() + 300
        try:
            while process.poll() is None and not (os.path.exists(program) and os.path.getsize(program) == 0):
                self.assertLess(time.monotonic(), deadline, "the sweep neither built nor ended")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
        again = sweep(*arguments)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertSameRuns(out)
        # What a stop leaves, made on purpose: an empty program newer than its sources, and no
        # mark of a build that ended well; then a program cut short behind the mark's back.
        for damage in ("stopped", "cut"):
            with self.subTest(damage=damage):
                with open(program, "wb"):
                    pass
                if damage == "stopped":
                    os.unlink(os.path.join(os.path.dirname(os.path.dirname(program)), Build.STAMP))
                shutil.rmtree(out)
                again = sweep(*arguments)
                self.assertEqual((again.returncode, again.stderr), (0, b""))
                self.assertGreater(os.path.getsize(program), 0)
                self.assertSameRuns(out)

    def test_sweeps_at_once_on_one_folder_run_each_run_once(self):
        out = os.path.join(self.scratch, "at once")
        sweeps = [run_in_process([*self.sweep, "--out", out]) for _ in range(3)]
        results = [process.communicate(timeout=300) + (process.returncode,) for process in sweeps]
        ran = 0
        for stdout, stderr, status in results:
            self.assertEqual((status, stderr), (0, b""))
            report = stdout.decode().splitlines()[0]
            match = re.fullmatch(r"4 runs in .*: ([0-9]) done before, ([0-9]) run now in [0-9:]+"
                                 r"(?:, ([0-9]) run meanwhile by another sweep)?", report)
            self.assertIsNotNone(match, report)
            before, now, meanwhile = int(match.group(1)), int(match.group(2)), int(match.group(3) or 0)
            self.assertEqual(before + now + meanwhile, 4, report)
            ran += now
        self.assertEqual(ran, 4, "each run run once, by one of the sweeps")
        self.assertSameRuns(out)

    def lock_faults(self, fault):
        library = os.environ.get("LOCK_FAULTS_LIBRARY")
        if not library:
            self.skipTest("needs the build's lock fault library, which ctest names in LOCK_FAULTS_LIBRARY")
        return {**clean_environment(), "LD_PRELOAD": library, "LOCK_FAULTS": fault}

    def test_runs_are_claimed_across_machines_where_a_folders_flock_holds_on_one_alone(self):
        # Sweeps at once on one folder, two of them on machines whose flock on a folder holds there
        # alone, as on NFS: the runs' locks hold across them all the same, and each run runs once.
        environment = self.lock_faults("local-flock")
        out = os.path.join(self.scratch, "across machines")
        sweeps = [subprocess.Popen([sys.executable, SWEEP, *self.sweep, "--out", out], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                   env=environment if number else clean_environment()) for number in range(3)]
        ran = 0
        for process in sweeps:
            stdout, stderr = process.communicate(timeout=300)
            self.assertEqual((process.returncode, stderr), (0, b""))
            ran += int(re.search(r", ([0-9]) run now in ", stdout.decode().splitlines()[0]).group(1))
        self.assertEqual(ran, 4, "a run was run by two sweeps at once")
        self.assertSameRuns(out)

    def test_where_the_file_system_takes_no_locks_each_command_says_so_in_one_line(self):
        out = os.path.join(self.scratch, "no locks")
        printed = sweep(*self.sweep, "--out", out, "--print-commands", "--slurm-script", os.path.join(out, "array.sh"))
        self.assertEqual(printed.returncode, 0, printed.stderr)
        command = shlex.split(lines(printed)[0])[2:]
        plan = command[command.index("--plan") + 1]
        for fault in ("ENOLCK", "ENOSYS"):
            for arguments in ([*self.sweep, "--out", out], [*self.sweep, "--out", out, "--print-commands"],
                              [*self.sweep[:-2], "--build-folder", self.build, "--build-only"], command,
                              ["--build-folder", self.build, "--plan", plan, "--run-task", "1"]):
                with self.subTest(fault=fault, arguments=arguments[-1]):
                    ran = subprocess.run([sys.executable, SWEEP, *arguments], env=self.lock_faults(fault),
                                         stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
                    self.assertEqual(ran.returncode, 1, ran.stderr)
                    said = ran.stderr.decode().splitlines()
                    self.assertEqual(len(said), 1, said)
                    self.assertIn("is on a file system that takes no locks, which the sweep needs to claim each run:"
                                  " mount it with locks (Lustre's -o flock), run the tasks of one folder from one"
                                  " node, or point --out elsewhere", said[0])
        self.assertFalse(os.path.exists(self.folder(out, 1)), "a run ran without its lock")

    def test_links_planted_in_the_sweeps_folder_are_never_followed(self):
        outside = os.path.join(self.scratch, "outside")

        def into_folder(out, seed):
            os.makedirs(os.path.join(outside, "folder"), exist_ok=True)
            with open(os.path.join(outside, "folder", "Score.csv"), "w", encoding="utf-8") as out_file:
                out_file.write("someone else's file\n")
            shutil.rmtree(self.folder(out, seed))
            os.symlink(os.path.join(outside, "folder"), self.folder(out, seed))

        def model_folder(out, seed):
            os.makedirs(outside, exist_ok=True)
            shutil.move(os.path.dirname(self.folder(out, seed)), os.path.join(outside, "model"))
            os.symlink(os.path.join(outside, "model"), os.path.dirname(self.folder(out, seed)))

        def files(out, seed):
            os.makedirs(outside, exist_ok=True)
            for name in ("Score.csv", "Score.svg", "messages.txt", "run.json", "run.json.partial"):
                with open(os.path.join(outside, name), "w", encoding="utf-8") as out_file:
                    out_file.write("someone else's file\n")
                path = os.path.join(self.folder(out, seed), name)
                if os.path.exists(path):
                    os.unlink(path)
                os.symlink(os.path.join(outside, name), path)

        def figures(out, seed):
            # Which an aggregation clears of figures it did not draw.
            os.makedirs(os.path.join(outside, "figures"), exist_ok=True)
            with open(os.path.join(outside, "figures", "someone's.svg"), "w", encoding="utf-8") as out_file:
                out_file.write("someone else's file\n")
            shutil.rmtree(os.path.join(out, "ensemble-figures"))
            os.symlink(os.path.join(outside, "figures"), os.path.join(out, "ensemble-figures"))

        # name, the plant, the runs that fail, the sweep's exit status
        cases = [("a seed folder", into_folder, 1, 1), ("a model folder", model_folder, 4, 1),
                 ("files of a run", files, 0, 0), ("the figures' folder", figures, 0, 1)]
        for name, plant, failed, status in cases:
            with self.subTest(name):
                shutil.rmtree(outside, ignore_errors=True)
                out = os.path.join(self.scratch, f"planted {name}")
                self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
                plant(out, 2)
                before = {os.path.join(folder, file): read(os.path.join(folder, file))
                          for folder, _, names in os.walk(outside) for file in names}
                result = sweep(*self.sweep, "--out", out)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr.decode())
                after = {os.path.join(folder, file): read(os.path.join(folder, file))
                         for folder, _, names in os.walk(outside) for file in names}
                self.assertEqual(after, before, "a file outside the sweep's folder was changed")
                said = [line for line in result.messages if ": failed: " in line]
                self.assertEqual(len(said), failed, result.messages)
                for line in said:
                    self.assertIn("is a symbolic link, which a sweep never follows", line)
                if plant is figures:
                    self.assertIn("cannot write the figures: ensemble-figures is a symbolic link, which a sweep never"
                                  " follows", result.stderr.decode())
                if failed:
                    self.assertIn(f"{failed} failed (above)", lines(result)[0])
                else:
                    self.assertSameRuns(out)

    def test_a_printed_run_of_a_finished_folder_leaves_it_as_it_is(self):
        out = os.path.join(self.scratch, "finished")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        before = snapshot(self.folder(out, 2))
        result = sweep("--run", self.folder(out, 2), "--build-folder", self.build)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(snapshot(self.folder(out, 2)), before)

    def test_a_printed_run_stopped_by_the_scheduler_stops_its_program_too(self):
        out = os.path.join(self.scratch, "printed and stopped")
        printed = sweep(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        command = shlex.split(lines(printed)[0])
        folder = command[-1]
        # Its program pauses itself midway, so that the stop comes while it runs.
        process = subprocess.Popen([*pausing_sweep(self), *command[2:]], env=clean_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in paused_programs(folder)])
        deadline = time.monotonic() + 60
        while not paused_programs(folder):
            self.assertIsNone(process.poll(), "the run ended before it could be stopped")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        program = paused_programs(folder)[0]
        process.terminate()
        deadline = time.monotonic() + 20
        while not terminating(program) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(terminating(program), "the stop did not reach the run's program")
        os.kill(program, signal.SIGCONT)
        errors = process.communicate(timeout=60)[1]
        self.assertEqual(process.returncode, 130, errors)
        self.assertNotIn(b"Traceback", errors)
        # Ended by the stop, not left to finish: its run is still to do, and no run goes on in the folder.
        self.assertFalse(os.path.exists(f"/proc/{program}"), "the program ran on after its run was stopped")
        self.assertEqual(read_status(folder), "running")
        self.assertFalse(being_run(folder))
        result = sweep(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertSameRuns(out)

    def test_a_stop_as_its_program_starts_stops_the_program_too(self):
        out = os.path.join(self.scratch, "stopped as it starts")
        printed = sweep(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        command = shlex.split(lines(printed)[0])
        popen, started = subprocess.Popen, []

        def interrupted(command, *arguments, **options):
            if os.path.basename(command[0]) != "cooperation":
                return popen(command, *arguments, **options)
            # The stop comes the moment the program is started, before the run has it in hand. Kept
            # here, its console stays open, so that a program left running would go on.
            started.append(popen(command, *arguments, **options))
            self.addCleanup(lambda: started[0].poll() is None and os.killpg(started[0].pid, signal.SIGKILL))
            os.kill(os.getpid(), signal.SIGINT)
            return started[0]

        with mock.patch.object(subprocess, "Popen", interrupted):
            result = sweep(*command[2:])
        self.assertEqual(result.returncode, 130)
        self.assertEqual(len(started), 1)
        self.assertIsNotNone(started[0].poll(), "the program ran on after its run was stopped")
        self.assertFalse(being_run(command[-1]))

    def test_a_run_that_waited_while_its_program_was_built_again_is_not_run_with_the_new_one(self):
        out = os.path.join(self.scratch, "built again meanwhile")
        build = os.path.join(self.scratch, "a build of its own")
        shutil.copytree(self.build, build, symlinks=True)
        for top, _, names in os.walk(build):
            if "CMakeCache.txt" in names:  # the copy's cache names the copy, where it must build
                path = os.path.join(top, "CMakeCache.txt")
                with open(path, encoding="utf-8") as source:
                    cache = source.read().replace(self.build, build)
                with open(path, "w", encoding="utf-8") as out_file:
                    out_file.write(cache)
        printed = sweep(*self.sweep[:-1], build, "--out", out, "--print-commands")
        command = shlex.split(lines(printed)[0])[2:]
        folder = command[-1]
        os.makedirs(folder)
        held = Lock(folder)
        self.addCleanup(held.release)
        process = run_in_process(command)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
        # Once the run waits for its folder, its program is built again from other sources.
        lock_file = os.path.realpath(os.path.join(folder, ".lock"))
        deadline = time.monotonic() + 60
        while not any(os.path.realpath(os.path.join(f"/proc/{process.pid}/fd", fd)) == lock_file
                      for fd in os.listdir(f"/proc/{process.pid}/fd")):
            self.assertIsNone(process.poll(), "the run did not wait for its folder")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        stamp = os.path.join(build, model_key(19), Build.STAMP)
        with open(stamp, encoding="utf-8") as source:
            data = json.load(source)
        with open(stamp, "w", encoding="utf-8") as out_file:
            json.dump({**data, "sources_sha256": "0" * 64}, out_file)
        held.release()
        _, errors = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1)
        self.assertIn(": not run: its program", errors.decode())
        self.assertIn("was built from other sources than the run was planned with", errors.decode())
        self.assertFalse(os.path.exists(os.path.join(folder, "run.json")), "the run was run or readied all the same")

    def test_a_sweep_stopped_while_it_waits_for_a_run_another_holds_stops_at_once(self):
        out = os.path.join(self.scratch, "stopped while it waits")
        folder = self.folder(out, 2)
        os.makedirs(folder)
        held = Lock(folder)  # as a sweep on another machine holds the run it runs
        self.addCleanup(held.release)
        process = run_in_process([*self.sweep, "--out", out])
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
        deadline = time.monotonic() + 60
        while not all(read_status(self.folder(out, seed)) == "finished" for seed in (1, 3, 4)):
            self.assertIsNone(process.poll(), "the sweep ended without waiting for the run held")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        process.terminate()
        _, errors = process.communicate(timeout=20)
        self.assertEqual(process.returncode, 130, errors)
        self.assertIsNone(read_status(folder), "the run held by another was run")

    def test_a_lost_chart_is_reported_and_drawn_again_when_the_sweep_is_resumed(self):
        out = os.path.join(self.scratch, "charts lost")
        # Room for Score.csv, not for the chart: a node's quota, say.
        full = OSError(errno.EFBIG, "File too large")
        with mock.patch.object(sweep_charts, "write_whole", side_effect=full):
            result = sweep(*self.sweep, "--charts", "--out", out)
        self.assertEqual(result.returncode, 1)
        missing = [line for line in result.messages if "its chart Score.svg was not drawn:" in line]
        self.assertEqual(len(missing), 4, result.messages)
        self.assertTrue(all(line.endswith("cannot write the chart Score.svg: File too large") for line in missing))
        self.assertIn("4 charts not drawn (above)", lines(result)[0])
        kept = {seed: snapshot(self.folder(out, seed)) for seed in range(1, 5)}
        again = sweep(*self.sweep, "--charts", "--out", out)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(report_counts(again), (4, 4, 0))
        for seed in range(1, 5):
            self.assertEqual(snapshot(self.folder(out, seed)), kept[seed], "a run was run again for its chart")
            ElementTree.parse(os.path.join(self.folder(out, seed), "Score.svg"))

    def test_a_finished_run_whose_chart_was_deleted_is_named_and_printed_again_to_draw_it(self):
        out = os.path.join(self.scratch, "chart deleted")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        os.unlink(os.path.join(self.folder(out, 2), "Score.svg"))
        aggregated = sweep("--aggregate", out)
        self.assertEqual(aggregated.returncode, 1)
        self.assertIn(f"sweep.py: 1 run of the ensemble lacks its chart ({model_key(19)}/seed2): the sweep's command,"
                      " or its printed commands printed again, draws them", aggregated.messages)
        printed = sweep(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual([shlex.split(command)[-1] for command in lines(printed)], [self.folder(out, 2)])
        kept = read(os.path.join(self.folder(out, 2), "Score.csv"))
        self.assertEqual(sweep(*shlex.split(lines(printed)[0])[2:]).returncode, 0)
        self.assertEqual(read(os.path.join(self.folder(out, 2), "Score.csv")), kept, "the run was run again")
        ElementTree.parse(os.path.join(self.folder(out, 2), "Score.svg"))
        self.assertEqual(sweep("--aggregate", out).returncode, 0)

    def test_commands_printed_beside_a_sweep_that_finishes_the_runs_leave_them_as_they_are(self):
        out = os.path.join(self.scratch, "printed beside a sweep")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        kept = {seed: snapshot(self.folder(out, seed)) for seed in range(1, 5)}
        # As if another sweep finished every run between this one's look at them and their commands' run.
        with mock.patch.object(sweep_plan, "is_done", return_value=False):
            printed = sweep(*self.sweep, "--out", out, "--print-commands")
        self.assertEqual(printed.returncode, 0)
        self.assertIn("4 commands printed, one a run (0 of 4 done already)", printed.messages[0])
        for command in lines(printed):
            ran = sweep(*shlex.split(command)[2:])
            self.assertEqual((ran.returncode, ran.stderr), (0, b""), command)
        self.assertEqual({seed: snapshot(self.folder(out, seed)) for seed in range(1, 5)}, kept)

    def test_links_planted_in_a_build_folder_are_never_followed(self):
        outside = os.path.join(self.scratch, "outside the build")
        for name in ("sweep-build.log", "src"):
            with self.subTest(name=name):
                shutil.rmtree(outside, ignore_errors=True)
                os.makedirs(outside)
                build = os.path.join(self.scratch, f"build with {name} linked")
                model = os.path.join(build, model_key(19))
                os.makedirs(model)
                os.symlink(os.path.join(outside, name), os.path.join(model, name))
                result = sweep(*self.sweep[:-1], build, "--out", os.path.join(self.scratch, f"runs of {name}"))
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.messages, [f"sweep.py: the build folder {model} holds a symbolic link, {name},"
                                                   " which a sweep never follows: remove the folder, and the sweep"
                                                   " builds it again"])
                self.assertEqual(os.listdir(outside), [])

    def test_a_build_folder_copied_from_elsewhere_is_said_to_be_of_no_use_where_it_must_build(self):
        copied = os.path.join(self.scratch, "copied build")
        shutil.copytree(self.build, copied, symlinks=True)
        # Its program, the one its stamp names, runs as it is.
        used = sweep(*self.sweep[:-1], copied, "--out", os.path.join(self.scratch, "runs of a copy"))
        self.assertEqual((used.returncode, used.stderr), (0, b""))
        # Once it must build again, CMake will not have its cache elsewhere, and the sweep says what to do.
        os.unlink(os.path.join(copied, model_key(19), "sweep-built.json"))
        result = sweep(*self.sweep[:-1], copied, "--out", os.path.join(self.scratch, "runs of a copy again"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertIn("CMakeCache.txt", result.messages[0])
        self.assertIn(f"remove the build folder {os.path.join(copied, model_key(19))}, and the sweep builds it again",
                      result.messages[0])

    def test_an_ensemble_that_cannot_be_written_is_named_and_the_summary_still_printed(self):
        out = os.path.join(self.scratch, "no room for the ensemble")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        os.unlink(os.path.join(out, "ensemble.svg"))
        os.makedirs(os.path.join(out, "ensemble.svg", "in the way"))
        result = sweep(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(report_counts(result), (4, 4, 0))
        self.assertIn("4 runs of 1 model in no room for the ensemble", lines(result))
        self.assertEqual([line for line in result.messages if "ensemble.svg" in line],
                         [f"sweep.py: cannot write {out}/ensemble.svg: Is a directory; move away what is in its way,"
                          " or free room, and aggregate again with --aggregate"])

    def test_a_chart_behind_a_planted_link_is_said_to_be_so(self):
        out = os.path.join(self.scratch, "chart linked")
        self.assertEqual(sweep(*self.sweep, "--out", out).returncode, 0)
        chart = os.path.join(self.folder(out, 3), "Score.svg")
        os.unlink(chart)
        os.symlink(os.path.join(self.scratch, "elsewhere.svg"), chart)
        result = sweep(*self.sweep, "--out", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"sweep.py: {os.path.relpath(self.folder(out, 3))}: its chart Score.svg was not drawn: Score.svg is"
                      " a symbolic link or no file, which the chart never replaces: remove it, and the next sweep"
                      " draws the chart", result.messages)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "elsewhere.svg")))

    def test_printed_commands_name_any_folder_a_shell_can_reach(self):
        # A name of bytes that are no text: each command carries them as they are.
        out = os.fsdecode(os.path.join(os.fsencode(self.scratch), b"runs \xff"))
        printed = run_in_process([*self.sweep, "--out", out, "--print-commands"])
        stdout, stderr = printed.communicate(timeout=300)
        self.assertEqual(printed.returncode, 0, stderr)
        commands = stdout.splitlines()
        self.assertEqual(len(commands), 4)
        self.assertIn(b"runs \xff", commands[0])
        for command in commands:
            ran = subprocess.run(command, shell=True, env=clean_environment(), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
            self.assertEqual((ran.returncode, ran.stderr), (0, b""), command)
        self.assertSameRuns(out)
        # A line break in a name cannot ride a command of one line.
        broken = os.path.join(self.scratch, "runs\nsecond line")
        result = sweep(*self.sweep, "--out", broken, "--print-commands")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertIn("holds a line break or another control character", result.messages[0])
        self.assertFalse(os.path.exists(broken))
        # A folder named like an option: the hint to aggregate it runs as printed.
        with inside(self.scratch):
            dashed = sweep(*self.sweep, "--out=-dashed", "--print-commands")
        self.assertEqual(dashed.returncode, 0, dashed.stderr)
        self.assertIn(" --aggregate ./-dashed draws the ensemble", dashed.messages[0])

    def test_a_slurm_script_carries_every_path_as_data_or_refuses_it_in_one_line(self):
        # Folders of the commands, as a user's tree may name them: with a quote, with what a shell
        # would run inside double quotes, of bytes that are no text under LC_ALL=C.
        # Each a folder of the checkout too, beside the one printed in, so that the script names its
        # sweep.py through it.
        for number, name in enumerate(("it's a sweep", "$(touch ran) `touch ran`", os.fsdecode(b"runs \xff"))):
            with self.subTest(name=name):
                site = os.path.join(self.scratch, f"printed {number} in {name}")
                os.makedirs(site)
                os.makedirs(os.path.join(self.scratch, name))
                checkout = copy_of_checkout(os.path.join(self.scratch, name))
                printed = subprocess.run([sys.executable, os.path.join(checkout, "sweep.py"), *self.sweep, "--out",
                                          "runs", "--print-commands",
                                          "--runs-per-task", "2", "--slurm-script", "runs/array.sh"], cwd=site,
                                         env={**clean_environment(), "LC_ALL": "C"}, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=300)
                self.assertEqual(printed.returncode, 0, printed.stderr)
                self.assertNotIn(b"Traceback", printed.stderr)
                script = os.path.join(site, "runs", "array.sh")
                self.assertEqual(subprocess.run(["bash", "-n", script], capture_output=True).returncode, 0)
                self.assertIn(b"#SBATCH --chdir=" + os.fsencode(shlex.quote(site)) + b"\n", read(script))
                for task in ("1", "2"):
                    ran = subprocess.run(["bash", script], cwd=site, env={**clean_environment(),
                                         "SLURM_ARRAY_TASK_ID": task}, stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=300)
                    self.assertEqual((ran.returncode, ran.stderr), (0, b""))
                self.assertSameRuns(os.path.join(site, "runs"))
                self.assertFalse(os.path.exists(os.path.join(site, "ran")), "the script ran what a name held")
        # A backslash, which sbatch drops from its own lines: refused in one line.
        site = os.path.join(self.scratch, "back\\slash")
        os.makedirs(site)
        refused = subprocess.run([sys.executable, SWEEP, *self.sweep, "--out", "runs", "--print-commands",
                                  "--slurm-script", "array.sh"], cwd=site, env=clean_environment(),
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
        self.assertIn(b"holds a backslash, which a line of options to sbatch cannot carry", refused.stderr)


if __name__ == "__main__":
    unittest.main()
