"""The sweep's command line: real sweeps of two small models, each seed's run held to an
independent model of glibc's rand, printed commands, and the usage errors."""

import gzip
import io
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from helpers import (HEADER, SMALL_MODEL, SWEEP, VISUALISER, clean_environment, inside, left_out, lines, manifest, model_key,
                     model_score_file, read, report_counts, rows, scratch, sha256, small_model, svg_texts, sweep, time_limit)
from cooperation import cluster_commands, sweep_command
from cooperation.build import c_library, default_build_folder
from cooperation.plan_file import read_plan
from cooperation.errors import SweepError
from cooperation.scorefile import read_score_file
from cooperation.sweep_plan import Sweep


class EndToEnd(unittest.TestCase):
    """A sweep of two models, three seeds each, built and run once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        cls.out = os.path.join(cls.scratch, "runs")
        cls.result = sweep("--renewed", "19", "50", *SMALL_MODEL, "--seeds", "1-3", "--jobs", "2", "--out", cls.out,
                           "--build-folder", cls.build)
        if cls.result.returncode != 0:
            raise AssertionError(cls.result.stderr.decode())

    def folders(self, out=None):
        return {(renewed, seed): os.path.join(out or self.out, model_key(renewed), f"seed{seed}")
                for renewed in (19, 50) for seed in (1, 2, 3)}

    def test_each_run_has_its_folder_and_a_manifest_of_its_model_seed_and_score_file(self):
        self.assertEqual((self.result.returncode, self.result.stderr), (0, b""))
        self.assertEqual(report_counts(self.result), (6, 0, 6))
        self.assertEqual(sorted(os.listdir(self.out)), ["ensemble-figures", "ensemble.csv", "ensemble.svg", model_key(19), model_key(50)])
        checksums = set()
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                data = manifest(folder)
                self.assertEqual(data["model"], small_model(renewed))
                self.assertEqual((data["seed"], data["status"], data["exit_status"], data["signal"], data["problem"]),
                                 (seed, "finished", 0, None, None))
                self.assertEqual(data["score_sha256"], sha256(read(os.path.join(folder, "Score.csv"))))
                self.assertEqual(data["program"], os.path.join(self.build, model_key(renewed), "src", "cooperation"))
                self.assertTrue(os.access(data["program"], os.X_OK))
                self.assertRegex(data["sources_sha256"], "^[0-9a-f]{64}$")
                self.assertTrue(data["c_library"].startswith("glibc "), data["c_library"])
                self.assertIsInstance(data["compiler"], str)
                self.assertIsInstance(data["simulation_ms"], int)
                self.assertFalse(os.path.exists(os.path.join(folder, "messages.txt")), "nothing on standard error")
                checksums.add(data["score_sha256"])
        self.assertEqual(len(checksums), 6, "each seed is another draw")

    def test_each_runs_score_file_is_the_models_for_its_seed(self):
        if not (c_library() or "").startswith("glibc "):
            self.skipTest("the model here follows glibc's rand")
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                self.assertEqual(read(os.path.join(folder, "Score.csv")), model_score_file(small_model(renewed), seed))

    def test_each_model_is_one_program(self):
        programs = sorted(os.path.relpath(os.path.join(folder, name), self.build)
                          for folder, _, names in os.walk(self.build) for name in names
                          if name.startswith("cooperation") and os.access(os.path.join(folder, name), os.X_OK)
                          and os.path.isfile(os.path.join(folder, name)))
        self.assertEqual(programs, [os.path.join(model_key(19), "src", "cooperation"),
                                    os.path.join(model_key(50), "src", "cooperation")])

    def test_the_ensemble_holds_the_figures_of_each_runs_score_file(self):
        table = rows(self.out)
        self.assertEqual(table[0], HEADER)
        self.assertEqual(len(table), 7)
        for row in table[1:]:
            record = dict(zip(HEADER, row))
            renewed, seed = int(record["renewed"]), int(record["seed"])
            with self.subTest(renewed=renewed, seed=seed):
                self.assertEqual(record["run"], f"{model_key(renewed)}/seed{seed}")
                score = read_score_file(os.path.join(self.out, record["run"], "Score.csv"), "Score.csv")
                counts = score.counts
                self.assertEqual(len(counts), 300)
                collapse = next(g for g, c in enumerate(counts) if c <= renewed)
                after = counts[collapse + 1:]
                mean = sum(after) / len(after)
                variance = sum((c - mean) ** 2 for c in after) / (len(after) - 1)
                self.assertEqual([record[key] for key in ("starting_count", "collapse_generation",
                                                          "long_run_generations", "follows_model")],
                                 [str(counts[0]), str(collapse), str(len(after)), "yes"])
                self.assertAlmostEqual(float(record["long_run_mean"]), mean, delta=abs(mean) * 1e-5)
                self.assertAlmostEqual(float(record["long_run_variance"]), variance, delta=variance * 1e-5)
        ElementTree.parse(os.path.join(self.out, "ensemble.svg"))

    def test_each_run_keeps_the_figures_its_score_file_gives(self):
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                kept = read(os.path.join(folder, "figures.json"))
                self.assertEqual(manifest(folder)["figures_sha256"], sha256(kept))
                data = json.loads(kept)
                score = read_score_file(os.path.join(folder, "Score.csv"), "Score.csv")
                self.assertEqual((data["score_sha256"], data["first"], data["decline"]),
                                 (manifest(folder)["score_sha256"], score.counts[0],
                                  score.counts[:len(data["decline"])]))
        verified = sweep("--aggregate", self.out, "--verify")
        self.assertEqual(verified.returncode, 0)
        self.assertEqual(verified.messages,
                         ["sweep.py: checked the figures kept beside 6 runs against their Score.csv: all agree"])

    def test_the_ensemble_aggregated_again_is_the_same_documents(self):
        before = {name: read(os.path.join(self.out, name)) for name in ("ensemble.csv", "ensemble.svg")}
        again = sweep("--aggregate", self.out)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual({name: read(os.path.join(self.out, name)) for name in before}, before)

    def test_each_run_draws_its_own_models_chart(self):
        for (renewed, seed), folder in self.folders().items():
            with self.subTest(renewed=renewed, seed=seed):
                texts = svg_texts(os.path.join(folder, "Score.svg"))
                self.assertIn(f"300 generations of 1024 organisms; each generation the {renewed} lowest ranked", texts)
                self.assertIn(f"Binomial({renewed}, 1/2)", texts)
                self.assertNotIn("partial", texts)

    def test_a_sweep_launches_no_visualiser_and_opens_no_viewer_with_charts_or_without(self):
        # Stand-ins first on the path that say so whenever they are started: an interpreter, as a
        # pyenv shim that finds no script does, and the desktop's viewers, which a desktop is there for.
        launched = os.path.join(self.scratch, "launched")
        os.makedirs(launched, exist_ok=True)
        for name in ("python3", "xdg-open", "open"):
            with open(os.path.join(launched, name), "w", encoding="utf-8") as stand_in:
                stand_in.write(f"#!/bin/sh\necho {name} >>'{launched}/started'\necho '{name}: not found' >&2\n")
            os.chmod(os.path.join(launched, name), 0o755)
        desktop = {"PATH": launched + os.pathsep + os.environ["PATH"], "DISPLAY": ":0"}
        for charts in (True, False):
            for printed in (False, True):
                with self.subTest(charts=charts, printed=printed):
                    out = os.path.join(self.scratch, f"charts {charts}, printed {printed}")
                    options = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1", "--jobs", "2", "--out", out,
                               "--build-folder", self.build] + ([] if charts else ["--no-charts"])
                    with mock.patch.dict(os.environ, desktop):
                        if printed:
                            commands = sweep(*options, "--print-commands", "--python", sys.executable)
                            for command in lines(commands):
                                ran = subprocess.run(command, shell=True, env={**clean_environment(), **desktop},
                                                     capture_output=True, timeout=120)
                                self.assertEqual((ran.returncode, ran.stderr), (0, b""), command)
                        else:
                            result = sweep(*options)
                            self.assertEqual((result.returncode, result.stderr), (0, b""))
                            chart = os.path.join(out, model_key(19), "seed1", "Score.svg")
                            named = [line for line in lines(result) if line.startswith("The run's chart: ")]
                            self.assertEqual(named, [f"The run's chart: {chart}"] * charts)
                    folder = os.path.join(out, model_key(19), "seed1")
                    self.assertEqual(sorted(os.listdir(folder)), [".lock", "Score.csv"] + ["Score.svg"] * charts
                                     + ["figures.json", "run.json"])
                    self.assertIs(manifest(folder)["chart"], charts)
                    self.assertFalse(os.path.exists(os.path.join(launched, "started")),
                                     "a visualiser or a viewer was launched")
                    self.assertEqual(read(os.path.join(folder, "Score.csv")), read(self.folders()[19, 1] + "/Score.csv"))
                    if charts:
                        self.assertEqual(read(os.path.join(folder, "Score.svg")), read(self.folders()[19, 1] + "/Score.svg"))
                        # The chart Visualize.py draws of the run, beside its manifest, byte for byte.
                        again = os.path.join(self.scratch, "drawn by hand.svg")
                        drawn = subprocess.run([sys.executable, VISUALISER, "--no-open", "-o", again, "Score.csv"],
                                               cwd=folder, env=clean_environment(), capture_output=True, timeout=120)
                        self.assertEqual((drawn.returncode, drawn.stderr), (0, b""))
                        self.assertEqual(read(again), read(os.path.join(folder, "Score.svg")))

    def test_a_sweep_draws_the_charts_of_the_first_three_seeds_unless_told_otherwise(self):
        for option, charted in ([], {1, 2, 3}), (["--charts"], {1, 2, 3, 4, 5}), (["--no-charts"], set()):
            with self.subTest(option=option):
                out = os.path.join(self.scratch, f"charts {option}")
                result = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "1-5", "--jobs", "2", "--out", out,
                               "--build-folder", self.build, *option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                folders = {seed: os.path.join(out, model_key(19), f"seed{seed}") for seed in range(1, 6)}
                self.assertEqual({seed for seed, folder in folders.items()
                                  if os.path.exists(os.path.join(folder, "Score.svg"))}, charted)
                self.assertEqual({seed for seed, folder in folders.items() if manifest(folder)["chart"]}, charted)
                again = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "1-5", "--out", out, "--build-folder",
                              self.build, "--print-commands", *option)
                self.assertEqual((again.returncode, again.stdout), (0, b""), "a run without its chart is done")

    def test_a_sweep_of_one_seed_a_model_names_each_runs_chart_before_the_ensemble(self):
        out = os.path.join(self.scratch, "one seed a model")
        result = sweep("--renewed", "19", "50", *SMALL_MODEL, "--seeds", "2", "--jobs", "2", "--out", out,
                       "--build-folder", self.build)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        charts = [os.path.join(out, model_key(renewed), "seed2", "Score.svg") for renewed in (19, 50)]
        self.assertEqual(lines(result)[1:4], ["The runs' charts, one of each model:"] + [f"  {c}" for c in charts])
        self.assertTrue(all(os.path.isfile(chart) for chart in charts))
        self.assertNotIn("The runs' charts, one of each model:", lines(self.result))

    def test_a_build_folder_that_an_earlier_sweep_built_a_program_per_seed_in_is_used_again(self):
        # The cache of such a folder holds the seeds that the build refuses as options; its program
        # is built again (here, since its stamp is gone), and the build clears them.
        build = os.path.join(self.scratch, "a build of per-seed programs")
        shutil.copytree(os.path.join(self.build, model_key(19)), os.path.join(build, model_key(19)), symlinks=True)
        cache = os.path.join(build, model_key(19), "CMakeCache.txt")
        with open(cache, encoding="utf-8") as source:
            kept = source.read().replace(self.build, build)
        with open(cache, "w", encoding="utf-8") as out_file:
            out_file.write(kept + "COOPERATION_SEEDS:STRING=1;2;3\nCOOPERATION_SEED:STRING=3\n")
        os.unlink(os.path.join(build, model_key(19), "sweep-built.json"))
        out = os.path.join(self.scratch, "after the old design")
        result = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "4", "--jobs", "2", "--out", out,
                       "--build-folder", build, "--no-charts")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(cache, encoding="utf-8") as source:
            self.assertNotIn("COOPERATION_SEED", source.read())

    def test_printed_commands_run_from_the_folder_they_were_printed_in_repeat_the_sweeps_runs(self):
        # Every path relative to that folder, and python3 whatever the PATH of the machine that runs
        # them finds: here this interpreter, under that name.
        site = os.path.join(self.scratch, "printed here")
        interpreters = os.path.join(self.scratch, "bin")
        os.makedirs(site)
        os.makedirs(interpreters)
        os.symlink(sys.executable, os.path.join(interpreters, "python3"))
        environment = {**clean_environment(), "PATH": interpreters + os.pathsep + os.environ["PATH"]}
        options = ["--renewed", "19", "50", *SMALL_MODEL, "--seeds", "1-3", "--jobs", "2", "--out", "printed runs",
                   "--build-folder", os.path.relpath(self.build, site), "--print-commands"]
        with inside(site):
            printed = sweep(*options)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        commands = lines(printed)
        self.assertEqual(len(commands), 6)
        words = [shlex.split(command) for command in commands]
        self.assertEqual({tuple(command[:4] + command[6:7]) for command in words},
                         {("python3", os.path.relpath(SWEEP, site), "--build-folder", os.path.relpath(self.build, site),
                           "--run")})
        # The plan the commands run from, in the sweep's folder; no run's folder before its run.
        self.assertEqual({tuple(command[4:5]) for command in words}, {("--plan",)})
        self.assertTrue(all(command[5].startswith(os.path.join("printed runs", "sweep-plans", "plan-"))
                            for command in words), commands)
        self.assertEqual(sorted(os.listdir(os.path.join(site, "printed runs"))), [".lock", "sweep-plans"])
        self.assertEqual([word for command in words for word in command if os.path.isabs(word)], [])
        for command in commands[:2]:
            ran = subprocess.run(command, shell=True, env=environment, cwd=site, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
            self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""), command)
        # The rest, three runs to a command.
        with inside(site):
            again = sweep(*options, "--runs-per-task", "3")
        self.assertEqual([shlex.split(command)[7:] for command in lines(again)],
                         [[word for command in words[2:5] for word in command[7:]], words[5][7:]],
                         "only the runs not done")
        self.assertIn("2 commands printed, 3 runs a command (2 of 6 done already)", again.messages[0])
        for command in lines(again):
            ran = subprocess.run(command, shell=True, env=environment, cwd=site, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
        out = os.path.join(site, "printed runs")
        for folder in self.folders(out).values():
            self.assertEqual(sorted(os.listdir(folder)), [".lock", "Score.csv", "Score.svg", "figures.json", "run.json"])
        aggregated = sweep("--aggregate", out)
        self.assertEqual((aggregated.returncode, aggregated.stderr), (0, b""))
        self.assertEqual(rows(out), rows(self.out))
        for key, folder in self.folders(out).items():
            with self.subTest(run=key):
                # The same seed of the same model, run twice: the same bytes.
                self.assertEqual(read(os.path.join(folder, "Score.csv")),
                                 read(os.path.join(self.folders()[key], "Score.csv")))
                self.assertIn(f"the {key[0]} lowest ranked", svg_texts(os.path.join(folder, "Score.svg")))

    def test_built_as_a_step_of_its_own_and_each_command_checks_its_program(self):
        site = scratch(type(self), self.addCleanup)
        options = ["--renewed", "19", "50", *SMALL_MODEL, "--seeds", "1-2", "--out", "runs", "--print-commands",
                   "--no-build"]
        with inside(site):
            # Planned without a build: the commands name programs not built yet, and say so.
            printed = sweep(*options, "--build-folder", "unbuilt")
            self.assertEqual(printed.returncode, 0, printed.stderr)
            self.assertFalse(os.path.exists(os.path.join("unbuilt", model_key(19))), "built all the same")
            command = shlex.split(lines(printed)[0])
            ran = sweep(*command[2:])
            self.assertEqual(ran.returncode, 1)
            self.assertEqual(len(ran.messages), 1, ran.messages)
            self.assertIn(": not run: its program ", ran.messages[0])
            self.assertIn("is not built: build it with sweep.py --build-only", ran.messages[0])
            self.assertFalse(os.path.exists(command[-1]), "a run not run is still to do, with no folder")
            # The default build folder, in the checkout, named from here too.
            default = shlex.split(lines(sweep(*options))[0])
            self.assertEqual(default[3], os.path.relpath(default_build_folder(), site))
            # Built as a step of its own, here already: the same commands run.
            built = sweep("--renewed", "19", "50", *SMALL_MODEL, "--build-folder", self.build, "--build-only", "--out",
                          "no runs")
            self.assertEqual((built.returncode, built.stderr), (0, b""))
            self.assertEqual([line.split(":")[0] for line in lines(built)],
                             ["built renewed 19, threshold 0.5, bonus 1, 32 x 32, 300 generations",
                              "built renewed 50, threshold 0.5, bonus 1, 32 x 32, 300 generations"])
            self.assertFalse(os.path.exists("no runs"), "a folder of runs made by a build")
            printed = sweep(*options, "--build-folder", self.build)
            command = shlex.split(lines(printed)[0])
            self.assertEqual(sweep(*command[2:]).returncode, 0)
            self.assertEqual(manifest(command[-1])["status"], "finished")
            self.assertIsNotNone(manifest(command[-1])["compiler"], "a run planned before its build knows its compiler")
            # A run planned from other sources than its program was built from is not run with it.
            command = shlex.split(lines(printed)[1])
            with open(command[5], encoding="utf-8") as plan:
                data = json.load(plan)
            with open(command[5], "w", encoding="utf-8") as out_file:
                json.dump({**data, "sources_sha256": "0" * 64}, out_file)
            ran = sweep(*command[2:])
            self.assertEqual(ran.returncode, 1)
            self.assertIn("was built from other sources than the run was planned with", ran.messages[0])

    def test_a_command_never_names_a_path_a_shell_takes_for_an_option(self):
        # A checkout in a folder named like an option, the commands printed from beside it.
        site = scratch(type(self), self.addCleanup)
        with inside(site), mock.patch.object(cluster_commands, "SCRIPT", os.path.join(site, "-co", "sweep.py")):
            printed = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "1", "--out=-runs", "--build-folder",
                            self.build, "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        words = shlex.split(lines(printed)[0])
        self.assertEqual((words[1], words[-1][:7]), ("./-co/sweep.py", "./-runs"))
        self.assertIn("python3 ./-co/sweep.py --aggregate ./-runs draws the ensemble", printed.messages[0])
        # Nor a log file's name that Slurm would read a pattern in: its % is %%.
        with inside(site):
            printed = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", "1", "--out", "runs", "--print-commands",
                            "--no-build", "--slurm-script", "at 100%/array.sh")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertIn("\n#SBATCH --output='at 100%%/slurm-logs/%A_%a.out'\n",
                      read(os.path.join(site, "at 100%", "array.sh")).decode())

    def test_a_slurm_array_of_the_printed_commands(self):
        site = scratch(type(self), self.addCleanup)
        with inside(site):
            printed = sweep("--renewed", "19", "50", *SMALL_MODEL, "--seeds", "1-3", "--out", "runs", "--build-folder",
                            self.build, "--print-commands", "--runs-per-task", "4", "--slurm-script", "runs/array.sh")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertIn("wrote runs/array.sh: submit it with sbatch runs/array.sh (it runs in this folder, from wherever it"
                      " is submitted)", printed.stderr.decode())
        commands = [shlex.split(command) for command in lines(printed)]
        self.assertEqual(len(commands), 2, "six runs, four to a task")
        script = read(os.path.join(site, "runs", "array.sh")).decode()
        self.assertIn("#SBATCH --array=1-2\n", script)
        self.assertIn("#SBATCH --output=runs/slurm-logs/%A_%a.out\n", script)
        self.assertIn(f"#SBATCH --chdir={shlex.quote(site)}\n", script)
        self.assertTrue(os.path.isdir(os.path.join(site, "runs", "slurm-logs")), "the log folder, before any task")
        # The script names no run: each task finds its own in the plan the commands name.
        self.assertNotIn("seed1", script)
        self.assertIn(" ".join(shlex.quote(word) for word in commands[0][:6]) + " --run-task ", script)
        # Each task as Slurm runs it: in the folder it was submitted from, its number in the environment;
        # the runs planned and not started are named by the aggregation meanwhile.
        environment = {**clean_environment(), "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
        aggregated = sweep("--aggregate", os.path.join(site, "runs"))
        self.assertEqual(aggregated.returncode, 1)
        self.assertIn("(left out: 6 run folders not run yet)", aggregated.messages[-1])
        for task, command, left in (("1", commands[0], None), ("2", commands[1], {"not run yet": 2})):
            if left is not None:
                aggregated = sweep("--aggregate", os.path.join(site, "runs"))
                self.assertEqual((aggregated.returncode, left_out(aggregated)), (1, left))
            ran = subprocess.run(["bash", "runs/array.sh"], cwd=site, env={**environment, "SLURM_ARRAY_TASK_ID": task},
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            self.assertEqual((ran.returncode, ran.stderr), (0, b""))
            self.assertTrue(all(manifest(os.path.join(site, folder))["status"] == "finished" for folder in command[7:]))
        self.assertEqual(sweep("--aggregate", os.path.join(site, "runs")).returncode, 0)
        self.assertEqual(rows(os.path.join(site, "runs")), rows(self.out))
        for task, words in (("3", b"no task 3 in the plan"), ("", b"no task '' in this job of 2 tasks"),
                            ("x", b"no task 'x' in this job")):
            ran = subprocess.run(["bash", "runs/array.sh"], cwd=site, env={**environment, "SLURM_ARRAY_TASK_ID": task},
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(ran.returncode, 2)
            self.assertIn(words, ran.stderr)
        elsewhere = os.path.join(site, "elsewhere")
        os.makedirs(elsewhere)
        ran = subprocess.run(["bash", os.path.join(site, "runs", "array.sh")], cwd=elsewhere,
                             env={**environment, "SLURM_ARRAY_TASK_ID": "1"}, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(ran.returncode, 2)
        self.assertIn(b"run this job in the folder sweep.py printed it in", ran.stderr)
        # A plan that cannot be read is named, and its task runs nothing.
        plan = os.path.join(site, commands[0][5])
        with open(plan, "w", encoding="utf-8") as damaged:
            damaged.write("{")
        aggregated = sweep("--aggregate", os.path.join(site, "runs"))
        self.assertEqual((aggregated.returncode, left_out(aggregated)), (1, {"of a plan that cannot be read": 1}))
        ran = subprocess.run(["bash", "runs/array.sh"], cwd=site, env={**environment, "SLURM_ARRAY_TASK_ID": "1"},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(ran.returncode, 1)
        self.assertIn(b": not JSON (", ran.stderr)

    def test_tasks_beyond_what_an_array_takes_are_several_arrays_each_task_its_own_runs(self):
        site = scratch(type(self), self.addCleanup)
        with inside(site):
            printed = sweep("--renewed", "19", "50", *SMALL_MODEL, "--seeds", "1-4", "--out", "runs", "--build-folder",
                            self.build, "--print-commands", "--runs-per-task", "3", "--slurm-script", "runs/array.sh",
                            "--max-array-size", "2", "--no-build")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertIn("its 3 tasks are more than an array of a Slurm whose MaxArraySize is 2 takes, so they are 3 array"
                      " jobs: wrote runs/array-1.sh runs/array-2.sh runs/array-3.sh; submit each with sbatch",
                      printed.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(site, "runs", "array.sh")))
        folders = [shlex.split(command)[7:] for command in lines(printed)]
        self.assertEqual([len(task) for task in folders], [3, 3, 2], "eight runs, three to a task, the last short")
        plan = shlex.split(lines(printed)[0])[5]
        for part, task in enumerate(folders):
            script = read(os.path.join(site, "runs", f"array-{part + 1}.sh")).decode()
            self.assertIn("#SBATCH --array=1-1\n", script)
            self.assertIn(f'--run-task "$((10#$task + {part}))"', script)
            # The task's runs, as it finds them in the plan: those its printed command names.
            self.assertEqual([os.path.join(site, folder) for folder in task],
                             [os.path.join(site, "runs", model.key, f"seed{seed}")
                              for model, seed in read_plan(os.path.join(site, plan)).task_runs(part + 1)])

    def test_seeds_zero_and_one_are_one_draw(self):
        out = os.path.join(self.scratch, "seeds 0 and 1")
        for seed in ("0", "1"):
            result = sweep("--renewed", "19", *SMALL_MODEL, "--seeds", seed, "--jobs", "2", "--out", out,
                           "--build-folder", self.build)
        folder = os.path.join(out, model_key(19))
        self.assertEqual(read(os.path.join(folder, "seed0", "Score.csv")),
                         read(os.path.join(folder, "seed1", "Score.csv")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(left_out(result), {"the same draw as another run": 1})
        self.assertEqual(len(rows(out)), 2)


class Compressed(unittest.TestCase):
    """A sweep that keeps its runs' Score.csv compressed, beside the same sweep that does not."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch(cls, cls.addClassCleanup)
        cls.build = os.path.join(cls.scratch, "build folder")
        options = ["--renewed", "19", *SMALL_MODEL, "--seeds", "1-3", "--jobs", "2", "--build-folder", cls.build]
        cls.options = options
        cls.packed, cls.plain = os.path.join(cls.scratch, "packed"), os.path.join(cls.scratch, "plain")
        cls.result = sweep(*options, "--out", cls.packed, "--compress")
        plain = sweep(*options, "--out", cls.plain)
        if cls.result.returncode != 0 or plain.returncode != 0:
            raise AssertionError(cls.result.stderr.decode() + plain.stderr.decode())

    def test_each_run_keeps_its_score_file_compressed_and_the_sweep_reads_it_as_it_is(self):
        self.assertEqual((self.result.returncode, self.result.stderr), (0, b""))
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                folder = os.path.join(self.packed, model_key(19), f"seed{seed}")
                self.assertEqual(sorted(os.listdir(folder)), [".lock", "Score.csv.gz", "Score.svg", "figures.json",
                                                              "run.json"])
                content = gzip.decompress(read(os.path.join(folder, "Score.csv.gz")))
                self.assertEqual(content, read(os.path.join(self.plain, model_key(19), f"seed{seed}", "Score.csv")))
                if (c_library() or "").startswith("glibc "):
                    self.assertEqual(content, model_score_file(small_model(19), seed))
                self.assertEqual((manifest(folder)["compress"], manifest(folder)["score_sha256"]), (True, sha256(content)))
                for name in ("Score.svg", "figures.json"):
                    self.assertEqual(read(os.path.join(folder, name)),
                                     read(os.path.join(self.plain, model_key(19), f"seed{seed}", name)), name)
        self.assertEqual(rows(self.packed), rows(self.plain))
        again = sweep(*self.options, "--out", self.packed, "--compress")
        self.assertEqual(report_counts(again), (3, 3, 0), "each compressed run is done")
        verified = sweep("--aggregate", self.packed, "--verify")
        self.assertEqual(verified.messages,
                         ["sweep.py: checked the figures kept beside 3 runs against their Score.csv: all agree"])

    def test_a_sweep_keeps_the_figures_of_a_run_done_again_without_running_it(self):
        out = os.path.join(self.scratch, "refigured")
        shutil.copytree(self.packed, out)
        folder = os.path.join(out, model_key(19), "seed2")
        kept = read(os.path.join(folder, "figures.json"))
        os.unlink(os.path.join(folder, "figures.json"))
        self.assertEqual(sweep("--aggregate", out).returncode, 1, "named, until the figures are kept again")
        printed = sweep(*self.options, "--out", out, "--compress", "--print-commands")
        self.assertEqual([os.path.abspath(shlex.split(line)[-1]) for line in lines(printed)], [folder],
                         "the one run whose figures are missing")
        score = read(os.path.join(folder, "Score.csv.gz"))
        again = sweep(*self.options, "--out", out, "--compress")
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(report_counts(again), (3, 3, 0), "no run is run again")
        self.assertEqual(read(os.path.join(folder, "Score.csv.gz")), score)
        self.assertEqual(read(os.path.join(folder, "figures.json")), kept)
        self.assertEqual(manifest(folder)["figures_sha256"], sha256(kept))
        self.assertEqual(sweep("--aggregate", out).stderr, b"")

    def test_the_visualiser_draws_a_compressed_score_file_as_the_file_itself(self):
        folder = os.path.join(self.scratch, "drawn")
        shutil.copytree(os.path.join(self.packed, model_key(19), "seed2"), folder)
        os.unlink(os.path.join(folder, "Score.svg"))
        plain = subprocess.run([sys.executable, VISUALISER, "--no-open"], cwd=folder, env=clean_environment(),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((plain.returncode, plain.stderr.decode()),
                         (1, "Visualize.py: Score.csv not found, and beside it is Score.csv.gz, as a sweep keeps it"
                             " compressed: draw that, python3 Visualize.py Score.csv.gz\n"))
        ran = subprocess.run([sys.executable, VISUALISER, "--no-open", "Score.csv.gz"], cwd=folder,
                             env=clean_environment(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        drawn = read(os.path.join(folder, "Score.svg"))
        # The same chart, its title naming the file it was drawn from; the manifest beside it gave its model.
        self.assertEqual(drawn.replace(b"Score.csv.gz", b"Score.csv"),
                         read(os.path.join(self.plain, model_key(19), "seed2", "Score.svg")))
        self.assertIn(b"Cooperation under selection: Score.csv.gz", drawn)

    def test_printed_commands_keep_their_runs_compressed(self):
        out = os.path.join(self.scratch, "printed")
        printed = sweep(*self.options, "--out", out, "--compress", "--print-commands")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        command = shlex.split(lines(printed)[0])
        plan = read_plan(command[command.index("--plan") + 1])
        self.assertTrue(plan.compress)
        ran = sweep(*command[command.index("--build-folder"):])
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        folder = os.path.join(out, model_key(19), "seed1")
        self.assertEqual(sorted(os.listdir(folder)), [".lock", "Score.csv.gz", "Score.svg", "figures.json", "run.json"])


class Arguments(unittest.TestCase):
    @time_limit(30)
    def test_bad_arguments_are_refused_in_one_line_with_status_two_and_nothing_made(self):
        cases = [
            ([], "give --seeds"),
            (["--renewed", "19"], "give --seeds"),
            (["--seeds", "5-1"], "the range 5-1 runs backwards"),
            (["--seeds", "many"], "found 'many'"),
            (["--seeds", "1.5"], "found '1.5'"),
            (["--seeds", "1-"], "found '1-'"),
            (["--seeds", "4294967296"], "4294967296 is not a seed"),
            (["--seeds", "0-1"], "seeds 0 and 1 give the same run"),
            (["--seeds", "0", "1"], "seeds 0 and 1 give the same run"),
            (["--seeds", "1", "--renewed", "x"], "expected a whole number, found 'x'"),
            (["--seeds", "1", "--width", "-3"], "--width"),
            (["--seeds", "1", "--threshold", "half"], "expected a decimal number, found 'half'"),
            (["--seeds", "1", "--threshold", "1e1000000"], "expected a decimal number, found '1e1000000'"),
            (["--seeds", "1", "--defector-bonus", "1e4300"], "expected a decimal number, found '1e4300'"),
            (["--seeds", "1", "--jobs", "0"], "at least 1, found '0'"),
            (["--seeds", "1", "--jobs", "99999999999999999999"], "expected at most 1024 jobs"),
            (["--seeds", "1-4294967295"], "--seeds names more than 1000000 seeds, and a sweep plans at most 1000000 runs"),
            (["--seeds", "1", "--threshold", "1e-999"], "expected a decimal of at most 100 digits written out"),
            (["--aggregate", "runs", "--renewed", "19"], "take no model: --renewed belongs to a sweep"),
            (["--aggregate", "runs", "--seeds", "1"], "take no model: --seeds belongs to a sweep"),
            (["--aggregate", "runs", "--no-charts"], "--no-charts belongs to a sweep"),
            (["--run", "runs/x", "--print-commands"], "--print-commands belongs to a sweep"),
            (["--aggregate", "runs", "--run", "runs/x"], "not allowed with"),
            (["--seeds", "1", "--runs-per-task", "3"], "--runs-per-task belongs to --print-commands"),
            (["--seeds", "1", "--no-build", "--python", "python3.11"], "--no-build --python belongs to --print-commands"),
            (["--seeds", "1", "--slurm-script", "job.sh"], "--slurm-script belongs to --print-commands"),
            (["--seeds", "1", "--print-commands", "--runs-per-task", "0"], "at least 1, found '0'"),
            (["--seeds", "1", "--print-commands", "--runs-per-task", "1000001"], "expected at most 1000000 runs"),
            (["--build-only", "--print-commands"], "--build-only and --print-commands are two steps"),
            (["--run", "runs/x", "--build-only"], "--build-only belongs to a sweep"),
        ]
        folder = scratch(type(self), self.addCleanup)
        for arguments, words in cases:
            with self.subTest(arguments=arguments), inside(folder):
                result = sweep(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                said = [line for line in result.messages if line.startswith("sweep.py:")]
                self.assertEqual(len(said), 1, result.messages)
                self.assertTrue(said[0].startswith("sweep.py: error: "), said)
                self.assertIn(words, said[0])
                self.assertIn("usage: sweep.py", result.stderr.decode())
                self.assertEqual(os.listdir(folder), [])

    @time_limit(30)
    def test_a_decimal_keeps_every_digit_it_is_given(self):
        # Just below the midpoint between the largest float below 1 and 1: a threshold the float holds
        # below 1, which 28 digits would round onto the midpoint, and the midpoint to 1.
        folder = scratch(type(self), self.addCleanup)
        threshold = "0.99999997019767761230468749999999999"
        for given, canonical in ((threshold, threshold), ("0.50000000000000000000000000000000001000",
                                                           "0.50000000000000000000000000000000001"), ("5e-1", "0.5")):
            with self.subTest(given=given):
                printed = sweep("--threshold", given, "--seeds", "1", "--out", os.path.join(folder, "runs"),
                                "--build-folder", os.path.join(folder, "build"), "--print-commands", "--no-build")
                self.assertEqual(printed.returncode, 0, printed.stderr)
                self.assertIn(f"_threshold{canonical}_bonus", lines(printed)[0])

    def test_what_a_sweep_cannot_plan_or_run_is_said_in_one_line_with_nothing_made(self):
        folder = scratch(type(self), self.addCleanup)
        for arguments, words in [(["--renewed", "1", "2", "--seeds", "1-600000"],
                                  "2 models of 600000 seeds are 1200000 runs, and a sweep plans at most 1000000 runs"),
                                 (["--seeds", "1", "--print-commands", "--slurm-script", "job\nfile.sh"],
                                  "holds a line break or another control character"),
                                 (["--seeds", "1", "--print-commands", "--slurm-script", "back\\slash/job.sh"],
                                  "holds a backslash, which a line of options to sbatch cannot carry"),
                                 (["--run", ""], " is not a run folder"),
                                 (["--run", os.path.join(folder, "absent")], "absent is not a run folder")]:
            with self.subTest(arguments=arguments), inside(folder):
                result = sweep(*arguments)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(len(result.messages), 1, result.messages)
                self.assertIn(words, result.messages[0])
                self.assertEqual(os.listdir(folder), [])

    @time_limit(30)
    def test_a_sweep_plans_up_to_its_cap_and_not_one_run_more(self):
        # Planned without building or printing: only where the count is checked, the seeds' as
        # they are read and the runs' as the sweep is planned.
        for words, runs in ((["--seeds", "1-1000000"], 1000000), (["--seeds", "1-1000001"], None),
                            (["--seeds", "1-999999", "2000000"], 1000000), (["--seeds", "1-1000000", "2000000"], None),
                            (["--seeds", "1-600000", "400001-1000000"], 1000000),
                            (["--renewed", "10", "19", "--seeds", "1-500000"], 1000000),
                            (["--renewed", "10", "19", "--seeds", "1-500000", "600000"], None),
                            (["--renewed", *map(str, range(1, 101)), "--seeds", "1-10000"], 1000000),
                            (["--renewed", *map(str, range(1, 102)), "--seeds", "1-9901"], None)):
            with self.subTest(words=words):
                err = io.StringIO()
                try:
                    planned = Sweep.from_arguments(sweep_command.parse_arguments(words, io.StringIO(), err), None)
                except (SweepError, SystemExit) as refusal:
                    self.assertIsNone(runs, refusal)
                    self.assertIn("a sweep plans at most 1000000 runs", str(refusal) + err.getvalue())
                else:
                    self.assertEqual(len(planned.models) * len(planned.seeds), runs)

    def test_a_stopped_sweep_says_so_whatever_it_was_doing(self):
        for step in ("aggregate", "run_printed", "sweep_here"):
            with self.subTest(step=step), mock.patch.object(sweep_command, step, side_effect=KeyboardInterrupt):
                arguments = {"aggregate": ["--aggregate", "runs"], "run_printed": ["--run", "runs/x"],
                             "sweep_here": ["--seeds", "1"]}[step]
                result = sweep(*arguments)
                self.assertEqual(result.returncode, 130)
                self.assertEqual(result.messages, ["sweep.py: stopped: what was done is kept, and the same command"
                                                   " goes on from there"])

    def test_a_system_without_the_build_tools_is_told_what_to_install(self):
        folder = scratch(type(self), self.addCleanup)
        tools = os.path.join(folder, "tools")
        os.makedirs(tools)
        # A system with a compiler and make but no cmake, and a user who is not root.
        for tool in ("bash", "basename", "g++", "make"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        with open(os.path.join(tools, "id"), "w", encoding="utf-8") as stand_in:
            stand_in.write("#!/bin/sh\necho 1000\n")
        os.chmod(os.path.join(tools, "id"), 0o755)
        out, build = os.path.join(folder, "runs"), os.path.join(folder, "build folder")
        with mock.patch.dict(os.environ, {"PATH": tools}), mock.patch.dict(os.environ, {"CXX": ""}):
            result = sweep("--seeds", "1", "--out", out, "--build-folder", build)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.messages[0], "Missing packages: cmake", result.messages)
        self.assertEqual(result.messages[-1], "sweep.py: the models cannot be built without the packages above")
        self.assertNotIn("Traceback", result.stderr.decode())
        self.assertEqual(os.listdir(build), [])

    def test_an_interrupt_while_the_sweep_starts_ends_it_without_a_traceback(self):
        # The script beside a package whose import is interrupted, as Ctrl-C at the start would.
        folder = scratch(type(self), self.addCleanup)
        shutil.copy(SWEEP, folder)
        os.makedirs(os.path.join(folder, "cooperation"))
        with open(os.path.join(folder, "cooperation", "__init__.py"), "w", encoding="utf-8"):
            pass
        with open(os.path.join(folder, "cooperation", "sweep_command.py"), "w", encoding="utf-8") as stand_in:
            stand_in.write("import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)\n")
        ran = subprocess.run([sys.executable, os.path.join(folder, "sweep.py"), "--seeds", "1"], env=clean_environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (-signal.SIGINT, b"", b""))

    def test_a_compiler_that_fails_is_reported_in_cmakes_own_words(self):
        folder = scratch(type(self), self.addCleanup)
        compiler = os.path.join(folder, "c++")
        with open(compiler, "w", encoding="utf-8") as stand_in:
            stand_in.write("#!/bin/sh\nexit 1\n")
        os.chmod(compiler, 0o755)
        with mock.patch.dict(os.environ, {"CXX": compiler}):
            result = sweep("--seeds", "1", "--out", os.path.join(folder, "runs"), "--build-folder",
                           os.path.join(folder, "build folder"))
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(len(result.messages), 1, result.messages)
        self.assertIn(f'is not built: The C++ compiler "{compiler}" is not able to compile a simple test program.',
                      result.messages[0])

    def test_a_model_the_build_refuses_is_refused_in_its_line_before_anything_is_built(self):
        folder = scratch(type(self), self.addCleanup)
        for option, value, line in [
                ("--renewed", "0", "COOPERATION_RENEWED is 0: at least one organism must be renewed each generation"),
                ("--renewed", "2000", "COOPERATION_RENEWED is 2000: more than the population of 1024 (32 x 32)"),
                ("--threshold", "1", "COOPERATION_THRESHOLD is 1: the threshold must lie in [0, 1), as genome values do")]:
            for mode in ([], ["--build-only"], ["--print-commands", "--no-build"]):
                with self.subTest(option=option, value=value, mode=mode):
                    out, build = os.path.join(folder, "runs"), os.path.join(folder, "build folder")
                    result = sweep(option, value, "--seeds", "1", "--out", out, "--build-folder", build, *mode)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertEqual(len(result.messages), 1, result.messages)
                    self.assertRegex(result.messages[0], r"^sweep\.py: the model .* is not built: ")
                    self.assertEqual(result.messages[0].split(" is not built: ", 1)[1], line)
                    self.assertEqual([os.path.exists(out), os.path.exists(build)], [False, False],
                                     "nothing made for a model that cannot be built")


if __name__ == "__main__":
    unittest.main()
