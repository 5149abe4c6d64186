"""Which model a chart draws: the options, a run's manifest, the program's environment or the
published model, and the summary's words on which."""

import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from helpers import (Folder, Refusals, hashlib_sha256, programs_model, published_file, read, run_of, sampled_counts,
                     sha256, small_model, text_of, texts_of, time_limit)
from cooperation.manifest import MANIFEST_KIND
from cooperation import model_values


class ModelOrigin(unittest.TestCase, Refusals):
    """Which model a chart draws, and that its summary says where that model came from."""

    def test_the_chart_draws_the_model_it_is_told_and_says_who_told_it(self):
        published = published_file()
        renewed, threshold, bonus = published["renewed"], published["threshold"], published["defector_bonus"]
        manifest = {"manifest": MANIFEST_KIND, "seed": 9,
                    "model": {"renewed": 50, "threshold": "0.75", "defector_bonus": "1", "width": 32, "height": 32,
                              "generations": 300}}
        # options, environment, manifest, the summary's model line, words it holds, words it must not
        cases = [
            ([], {}, None,
             f"Model: renewed {renewed}, threshold {threshold}, bonus {bonus}, the published one, assumed: neither"
             " a run.json",
             [f"Collapse ({renewed} or fewer cooperators)" if renewed == 50 else f"it renews {renewed} a generation"],
             ["seed"]),
            ([], programs_model(), None,
             "Model: renewed 50, threshold 0.5, bonus 1, as the program that made this run was built",
             ["Collapse (50 or fewer cooperators)", "model Binomial(50, 1/2)", "300 generations (0-299) of 1024"
              " organisms, seed 7"], ["Not the model's run", "partial"]),
            ([], programs_model(seed=None, generations="10000"), None,
             "Model: renewed 50, threshold 0.5, bonus 1, as the program that made this run was built",
             ["a partial run (a whole one holds 10000)"], ["seed"]),
            (["--renewed", "19"], programs_model(), None,
             "Model: renewed 19 (as given), threshold 0.5 (the program's), bonus 1 (the program's)", ["it renews 19 a generation"], []),
            (["--renewed", "19", "--threshold", "0.75"], programs_model(), None,
             "Model: renewed 19 (as given), threshold 0.75 (as given), bonus 1 (the program's)",
             ["it renews 19 a generation"], []),
            ([], programs_model(), manifest, "Model: renewed 50, threshold 0.75, bonus 1, as the run's run.json gives it",
             ["model Binomial(50, 0.25)", "organisms, seed 9"], []),
            ([], programs_model(defector_bonus="-1"), None,
             "Model: renewed 50, threshold 0.5, bonus -1, as the program that made this run was built",
             ["in which a defector earns more: with a defector bonus of -1"], []),
            (["--renewed", "19", "--threshold", "0.75", "--defector-bonus", "0.50"], programs_model(), None,
             "Model: renewed 19, threshold 0.75, bonus 0.5, as given", ["it renews 19 a generation"], []),
            (["--defector-bonus", "0"], programs_model(), {**manifest, "model": {**manifest["model"], "defector_bonus":
                                                                                "-1"}},
             "Model: renewed 50 (from run.json), threshold 0.75 (from run.json), bonus 0 (as given)",
             ["in which a defector earns more: with a defector bonus of 0"], []),
            (["--threshold", "0.5"], {}, None,
             f"Model: renewed {renewed} (published, assumed), threshold 0.5 (as given), bonus {bonus} (published,"
             " assumed)", [], []),
            # The lowest threshold there is: every fresh value but rand's 0 makes a cooperator.
            ([], programs_model(threshold="0"), None,
             "Model: renewed 50, threshold 0, bonus 1, as the program that made this run was built",
             ["model Binomial(50, 1)"], []),
            (["--threshold", "0"], programs_model(), None,
             "Model: renewed 50 (the program's), threshold 0 (as given), bonus 1 (the program's)",
             ["model Binomial(50, 1)"], []),
        ]
        for options, environment, data, line, words, absent in cases:
            with self.subTest(options=options, environment=environment, manifest=data is not None):
                folder = Folder(self)
                score = run_of(sampled_counts(300, renewed=50))
                folder.file("Score.csv", score)
                if data is not None:
                    folder.file("run.json", json.dumps({**data, "score_sha256": hashlib_sha256(score)}))
                result = folder.main(*options, environment=environment)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                # The model's line follows the first: a prefix of it where it goes on.
                summary = text_of(result).splitlines()
                self.assertEqual(len([text for text in summary if text.startswith("Model: ")]), 1, summary)
                self.assertTrue(summary[2].startswith(line), summary)
                for word in words:
                    self.assertIn(word, text_of(result))
                for word in absent:
                    self.assertNotIn(word, text_of(result))
                # The chart says it too.
                chart = " ".join(texts_of(ElementTree.parse(folder.chart()).getroot()))
                self.assertIn(line.split(":")[0] + ":", chart)
                self.assertIn(" ".join(line.split()[1:4]), chart.replace("\u00a0", " "))

    @time_limit(20)
    def test_a_program_model_that_cannot_be_this_runs_is_refused_in_one_line(self):
        cases = [
            (programs_model(renewed="fifty"), ["COOPERATION_RENEWED is 'fifty', not a whole number from 1"]),
            (programs_model(renewed="0"), ["COOPERATION_RENEWED is '0'"]),
            (programs_model(generations=None), ["COOPERATION_GENERATIONS is unset"]),
            (programs_model(threshold="1"), ["COOPERATION_THRESHOLD is '1', not a decimal in [0, 1)"]),
            (programs_model(threshold="x" * 50), ["COOPERATION_THRESHOLD is '" + "x" * 40 + "'..."]),
            (programs_model(seed="-1"), ["COOPERATION_SEED is '-1', not a seed from 0 to 4294967295"]),
            (programs_model(defector_bonus=None), ["COOPERATION_DEFECTOR_BONUS is unset, not a decimal that a float"]),
            (programs_model(defector_bonus="much"), ["COOPERATION_DEFECTOR_BONUS is 'much', not a decimal that a float"
                                                     " holds"]),
            (programs_model(seed="4294967296"), ["COOPERATION_SEED is '4294967296'"]),
            (programs_model(width="16", height="16"), ["a population of 16 x 16 = 256", "Score.csv holds 1024"]),
        ]
        for environment, words in cases:
            with self.subTest(environment=environment):
                folder = Folder(self)
                folder.file("Score.csv", run_of(sampled_counts(300, renewed=50)))
                before = folder.listing()
                self.assertRefused(folder.main(environment=environment), words, folder=folder, before=before)

    @time_limit(20)
    def test_a_published_model_that_cannot_be_read_is_refused_only_where_it_is_needed(self):
        cases = [(None, "cannot be read: No such file or directory"), (b"{", "model.json: not JSON"),
                 (b"[19]", "model.json: not a JSON object"),
                 (json.dumps({**published_file(), "renewed": 0}).encode(), 'its "renewed" is 0'),
                 (json.dumps({**published_file(), "threshold": "1.5"}).encode(), 'its "threshold" is "1.5"'),
                 (json.dumps({**published_file(), "defector_bonus": 1}).encode(), 'its "defector_bonus" is 1')]
        for content, words in cases:
            with self.subTest(content=content), tempfile.TemporaryDirectory() as checkout:
                if content is not None:
                    with open(os.path.join(checkout, "model.json"), "wb") as model:
                        model.write(content)
                with mock.patch.object(model_values, "CHECKOUT", checkout), mock.patch.object(model_values, "_published", []):
                    folder = Folder(self)
                    folder.file("Score.csv", run_of(sampled_counts(300, renewed=50)))
                    self.assertRefused(folder.main(), [words, "the published model"], folder=folder,
                                       before=folder.listing())
                    self.assertEqual(folder.main(environment=programs_model()).returncode, 0)


class RunManifest(unittest.TestCase, Refusals):
    """Visualize.py drawing a score file that has a sweep's manifest beside it."""

    def folder_with_run(self, renewed=50, **changes):
        folder = Folder(self)
        score = run_of(sampled_counts(300, renewed=renewed))
        folder.file("Score.csv", score)
        data = {"manifest": MANIFEST_KIND, "model": small_model(renewed), "seed": 7,
                "score_sha256": sha256(score.encode()), **changes}
        folder.file("run.json", json.dumps(data))
        return folder

    def test_the_manifest_is_the_one_beside_the_score_file_wherever_it_is_drawn_from(self):
        folder = self.folder_with_run()
        run = os.path.join(folder.path, "run")
        os.makedirs(run)
        for name in ("Score.csv", "run.json"):
            os.rename(os.path.join(folder.path, name), os.path.join(run, name))
        # A manifest of another run in the working folder is no concern of this one.
        folder.file("run.json", json.dumps({"manifest": MANIFEST_KIND, "model": small_model(19), "seed": 1}))
        result = folder.main(os.path.join("run", "Score.csv"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn("Model: renewed 50, threshold 0.5, bonus 1, as the run's run.json gives it", text_of(result))

    def test_the_chart_draws_the_manifests_model_and_the_options_override_it(self):
        # options, manifest changes, words of the summary, words it must not hold
        cases = [
            ([], {}, ["Collapse (50 or fewer cooperators)", "model Binomial(50, 1/2)", "300 generations"],
             ["partial"]),
            # During the run, the manifest has no checksum yet.
            ([], {"score_sha256": None}, ["Collapse (50 or fewer cooperators)"], []),
            ([], {"model": {**small_model(50), "threshold": 0.75}}, ["model Binomial(50, 0.25)"], []),
            ([], {"model": {**small_model(50), "threshold": "0"}}, ["threshold 0, bonus 1", "model Binomial(50, 1)"], []),
            ([], {"model": {**small_model(50), "threshold": 0}}, ["threshold 0, bonus 1", "model Binomial(50, 1)"], []),
            (["--renewed", "19"], {}, ["it renews 19 a generation"], ["Collapse (50"]),
            ([], {"model": {**small_model(50), "defector_bonus": "-1"}},
             ["bonus -1, as the run's run.json gives it", "in which a defector earns more: with a defector bonus of -1"],
             ["Collapse (50"]),
            (["--threshold", "0.75"], {}, ["Collapse (50 or fewer cooperators)", "model Binomial(50, 0.25)"], []),
        ]
        for options, changes, words, absent in cases:
            with self.subTest(options=options, changes=changes):
                folder = self.folder_with_run(**changes)
                result = folder.main(*options)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                summary = result.stdout.decode()
                for word in words:
                    self.assertIn(word, summary)
                for word in absent:
                    self.assertNotIn(word, summary)
                self.assertTrue(os.path.exists(folder.chart()))
        # Without the manifest, the published model and run length, which this run falls short of.
        folder = self.folder_with_run()
        os.unlink(os.path.join(folder.path, "run.json"))
        summary = folder.main().stdout.decode()
        renewed = published_file()["renewed"]
        self.assertIn(f"Collapse ({renewed} or fewer cooperators)" if renewed == 50 else
                      f"it renews {renewed} a generation", summary)
        self.assertIn("partial", summary)

    @time_limit(20)
    def test_a_manifest_that_cannot_say_the_runs_model_is_refused_in_one_line(self):
        model = small_model(50)
        cases = [
            # manifest's content (a dict replaces its fields), words of the refusal
            ({"model": {**model, "width": 16, "height": 16}},
             ["run.json is the manifest of a population of 16 x 16 = 256", "holds 1024"]),
            ({"score_sha256": sha256(b"another run")}, ["run.json is the manifest of another run", "SHA-256"]),
            (b'{"manifest": ', ["run.json: not JSON"]),
            (b"\xff\xfe", ["run.json: not text"]),
            (b"[]", ["not the manifest of a run"]),
            ({"manifest": "something else"}, ["not the manifest of a run"]),
            ({"model": None}, ['no "model" in it']),
            ({"model": {**model, "renewed": "50"}}, ['"renewed" is "50", not a whole number from 1']),
            ({"model": {**model, "renewed": 0}}, ['"renewed" is 0']),
            ({"model": {**model, "renewed": True}}, ['"renewed" is true']),
            ({"model": {**model, "generations": 300.5}}, ['"generations" is 300.5']),
            ({"model": {k: v for k, v in model.items() if k != "height"}}, ['"height" is null']),
            ({"model": {**model, "threshold": "1"}}, ['"threshold" is "1", not a decimal in [0, 1)']),
            ({"model": {**model, "threshold": "half"}}, ['"threshold" is "half"']),
            ({"model": {**model, "threshold": None}}, ['"threshold" is null']),
            ({"model": {**model, "threshold": "1e-999999999"}}, ['"threshold" is "1e-999999999"']),
            ({"model": {**model, "renewed": 1025}}, ['"renewed" is 1025, more than the population of 32 x 32']),
            ("fifo", ["run.json is no regular file, so it is no manifest"]),
            ("folder", ["run.json cannot be read: Is a directory"]),
        ]
        for content, words in cases:
            with self.subTest(content=content):
                folder = self.folder_with_run()
                if content in ("fifo", "folder"):
                    os.unlink(os.path.join(folder.path, "run.json"))
                    (os.mkfifo if content == "fifo" else os.mkdir)(os.path.join(folder.path, "run.json"))
                elif isinstance(content, bytes):
                    folder.file("run.json", content)
                else:
                    data = json.loads(read(os.path.join(folder.path, "run.json")))
                    data.update(content)
                    folder.file("run.json", json.dumps(data))
                before = folder.listing()
                self.assertRefused(folder.main(), words, folder=folder, before=before)
                # The options do not make such a manifest's run another's.
                self.assertRefused(folder.main("--renewed", "50", "--threshold", "0.5"), words[:1])


if __name__ == "__main__":
    unittest.main()
