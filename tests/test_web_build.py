"""The site's build: what it tells the page of each model (the float texts the program gives the
visualiser, whether a run depends on how the sort orders equals) and the models it refuses."""

import json
import os
import sys
import tempfile
import unittest

from helpers import ROOT

sys.path.insert(0, os.path.join(ROOT, "web"))

import build_site  # noqa: E402

PUBLISHED_VALUES = {"renewed": 19, "width": 32, "height": 32, "generations": 10000, "threshold": "0.5",
                    "defector_bonus": "1"}


class FloatTexts(unittest.TestCase):
    def test_as_the_programs_to_chars_writes_them(self):
        # What the program's std::to_chars (GCC 12) writes for the float of each decimal: the
        # shortest digits, in %f or %e form, whichever is shorter, and a whole number's own digits.
        cases = {"0.5": "0.5", "0.75": "0.75", "1": "1", "-1": "-1", "0": "0", "1e-8": "1e-08", "100000": "1e+05",
                 "0.1": "0.1", "0.001": "0.001", "0.0001": "1e-04", "123456789": "123456792", "3.4e38": "3.4e+38",
                 "0.123456789": "0.12345679", "12345.678": "12345.678", "0.00001234": "1.234e-05",
                 "7e22": "7e+22", "0.999999": "0.999999", "16777217": "16777216"}
        for decimal, written in cases.items():
            with self.subTest(decimal=decimal):
                self.assertEqual(build_site.program_float_text(build_site.float_of(decimal)), written)


class TiesMatter(unittest.TestCase):
    def test_where_a_defector_can_earn_what_a_cooperator_earns(self):
        # A bonus is lost where it is below half a float's step at some share: 2^-25 (about 3e-8)
        # at the shares from one half up.
        cases = [("1", False), ("-1", False), ("0.001", False), ("0", True), ("1e-8", True), ("2e-8", True),
                 ("-2e-8", True), ("4e-8", False), ("-4e-8", False)]
        for bonus, depends in cases:
            with self.subTest(bonus=bonus):
                self.assertEqual(build_site.depends_on_ties(dict(PUBLISHED_VALUES, defector_bonus=bonus)), depends)

    def test_only_shares_where_both_kinds_live_count(self):
        # With one organism there is never a cooperator beside a defector: no tie can matter.
        self.assertFalse(build_site.depends_on_ties(dict(PUBLISHED_VALUES, width=1, height=1, renewed=1,
                                                         defector_bonus="0")))


class Models(unittest.TestCase):
    def read(self, models):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as out:
            json.dump({"models": models}, out)
        self.addCleanup(os.unlink, out.name)
        return build_site.read_models(out.name, PUBLISHED_VALUES)

    def test_each_model_is_the_published_one_with_its_options(self):
        published, renewed = self.read([{"published": True, "options": {}}, {"options": {"renewed": 50}}])
        self.assertEqual(published["values"], PUBLISHED_VALUES)
        self.assertEqual(renewed["values"], dict(PUBLISHED_VALUES, renewed=50))
        self.assertEqual(renewed["environment"]["COOPERATION_RENEWED"], "50")
        self.assertEqual(renewed["key"], "renewed50_threshold0.5_bonus1_grid32x32_generations10000")
        self.assertTrue(published["label"].endswith("(published)"))

    def test_a_list_the_build_cannot_take_is_refused(self):
        cases = {"an unknown option": [{"published": True, "options": {"seed": 3}}],
                 "a model twice": [{"published": True, "options": {}}, {"options": {"renewed": 19}}],
                 "no published model": [{"options": {}}],
                 "a whole number in quotes": [{"published": True, "options": {"renewed": "50"}}],
                 "a decimal that is none": [{"published": True, "options": {"threshold": "half"}}]}
        for problem, models in cases.items():
            with self.subTest(problem=problem), self.assertRaises(build_site.BuildError):
                self.read(models)


if __name__ == "__main__":
    unittest.main()
