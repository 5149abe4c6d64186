"""The model's constants: what each is, one combination of them (a model of a sweep), and the
published values, which model.json states once for the build, the chart and the sweep."""

import json
import os
from collections import namedtuple
from fractions import Fraction

from . import CHECKOUT
from .decimals import bonus_value, decimal_text, threshold_value
from .errors import ScoreFileError
from .files import LARGEST_MANIFEST
from .text import json_text, shown


Constant = namedtuple("Constant", "name option cmake kind metavar help")


CONSTANTS = (
    Constant("renewed", "--renewed", "COOPERATION_RENEWED", "whole", "N",
             "organisms given fresh genome values each generation"),
    Constant("threshold", "--threshold", "COOPERATION_THRESHOLD", "decimal", "T",
             "genome value above which an organism cooperates"),
    Constant("defector_bonus", "--defector-bonus", "COOPERATION_DEFECTOR_BONUS", "decimal", "B",
             "what a defector earns beyond a cooperator"),
    Constant("width", "--width", "COOPERATION_WIDTH", "whole", "W", "columns of the grid"),
    Constant("height", "--height", "COOPERATION_HEIGHT", "whole", "H", "rows of the grid"),
    Constant("generations", "--generations", "COOPERATION_GENERATIONS", "whole", "G",
             "generations in a run"),
)


NAMES = tuple(constant.name for constant in CONSTANTS)


class ModelValues(namedtuple("ModelValues", NAMES)):
    """One combination of the constants: whole numbers as int, decimals as their canonical text."""

    @property
    def key(self):
        """The model's folder name, the same whichever sweep asks for it."""
        return (f"renewed{self.renewed}_threshold{self.threshold}_bonus{self.defector_bonus}"
                f"_grid{self.width}x{self.height}_generations{self.generations}")

    @property
    def population(self):
        return self.width * self.height

    def label(self, names=NAMES):
        words = {"renewed": f"renewed {self.renewed}", "threshold": f"threshold {self.threshold}",
                 "defector_bonus": f"bonus {self.defector_bonus}", "width": f"{self.width} wide",
                 "height": f"{self.height} high", "generations": f"{self.generations} generations"}
        if "width" in names and "height" in names:
            words["width"], names = f"{self.width} x {self.height}", [n for n in names if n != "height"]
        return ", ".join(words[name] for name in names)

    def as_json(self):
        return dict(self._asdict())

    def order(self):
        return (self.renewed, Fraction(self.threshold), Fraction(self.defector_bonus), self.width, self.height,
                self.generations)


WHOLE_CONSTANTS = ("renewed", "generations", "width", "height")


def model_values(model, owner="its model's", largest=None):
    """A model's whole numbers by name and its threshold as text, from a manifest's "model" or the
    model file; raises ValueError saying what is wrong, of the owner's values. largest: the most
    organisms the program can hold, where the population is held to it."""
    if not isinstance(model, dict):
        raise ValueError('no "model" in it')
    whole = {name: model.get(name) for name in WHOLE_CONSTANTS}
    for name, value in whole.items():
        if not isinstance(value, int) or isinstance(value, bool) or value < 1:
            raise ValueError(f'{owner} "{name}" is {json_text(value)}, not a whole number from 1')
    population = whole["width"] * whole["height"]
    if largest is not None and population > largest:
        raise ValueError(f'{owner} population is {whole["width"]} x {whole["height"]} = {population}, more than the'
                         f" {largest} organisms the program can hold")
    if whole["renewed"] > population:
        raise ValueError(f'{owner} "renewed" is {whole["renewed"]}, more than the population of'
                         f' {whole["width"]} x {whole["height"]}')
    threshold = model.get("threshold")
    if isinstance(threshold, (int, float)) and not isinstance(threshold, bool):
        threshold = repr(threshold)
    try:
        threshold_value(threshold if isinstance(threshold, str) else "")
    except ValueError:
        raise ValueError(f'{owner} "threshold" is {json_text(threshold)}, not a decimal in [0, 1) as the'
                         " program's float holds it") from None
    return whole, threshold


MODEL_FILE = "model.json"  # the published model, which the program's build reads too
_published_values = []


def published_values():
    """The published model, as model.json beside this script gives it: its whole numbers by name,
    and "threshold" and "defector_bonus" as text. Raises ScoreFileError, in one line, where the
    file cannot give it."""
    if not _published_values:
        path = os.path.join(CHECKOUT, MODEL_FILE)
        where = shown(path)
        try:
            with open(path, "rb") as source:
                content = source.read(LARGEST_MANIFEST + 1)
        except OSError as error:
            raise ScoreFileError(f"{where} cannot be read: {error.strerror or error}; it holds the published model,"
                                 " which the chart draws where nothing else says which model made the run") from None
        try:
            try:
                data = json.loads(content.decode("utf-8")) if len(content) <= LARGEST_MANIFEST else None
            except (UnicodeDecodeError, ValueError, RecursionError):
                raise ValueError("not JSON") from None
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            largest = data.get("largest_population")
            if not isinstance(largest, int) or isinstance(largest, bool) or largest < 1:
                raise ValueError(f'its "largest_population" is {json_text(largest)}, not a whole number from 1')
            whole, threshold = model_values(data, owner="its", largest=largest)
            bonus = data.get("defector_bonus")
            if bonus_value(bonus) is None:
                raise ValueError(f'its "defector_bonus" is {json_text(bonus)}, not a decimal in quotes that a float'
                                 " holds")
        except ValueError as problem:
            raise ScoreFileError(f"{where}: {problem}, so the published model is unknown: mend the file") from None
        _published_values.append({**whole, "threshold": threshold, "defector_bonus": bonus,
                                  "largest_population": largest})
    return _published_values[0]


def largest_population():
    """The most organisms the program can hold, as model.json gives it."""
    return published_values()["largest_population"]


def published_model():
    """The constants as model.json publishes them, which a sweep takes for those it is not given."""
    values = published_values()
    return ModelValues(**{constant.name: values[constant.name] if constant.kind == "whole"
                          else decimal_text(values[constant.name]) for constant in CONSTANTS})
