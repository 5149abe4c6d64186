"""A model's values: the six constants and what each is, one record of them (ModelValues) read
and checked the same way from whatever gives it (model.json, a run's manifest, the environment
the program sets for its chart), and the published model, which model.json states once for the
build, the chart and the sweep."""

import os
import re
from collections import namedtuple
from fractions import Fraction

from . import CHECKOUT
from .decimals import bonus_value, decimal_text, is_whole, threshold_value
from .errors import InputError
from .files import read_json
from .program import MODEL_VARIABLES
from .text import describe_variable, json_text, shown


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
WHOLE_NAMES = ("renewed", "generations", "width", "height")  # in the order they are checked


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

    @classmethod
    def from_json(cls, model, owner="its model's", largest=None):
        """The model a manifest's "model" or the model file gives; raises ValueError saying what is
        wrong, of the owner's values. largest: the most organisms the program can hold, where the
        population is held to it. A threshold may be a JSON number; the bonus is a decimal in
        quotes, which keeps its digits."""
        if not isinstance(model, dict):
            raise ValueError('no "model" in it')
        whole = {name: model.get(name) for name in WHOLE_NAMES}
        for name, value in whole.items():
            if not is_whole(value, 1):
                raise ValueError(f'{owner} "{name}" is {json_text(value)}, not a whole number from 1')
        population = whole["width"] * whole["height"]
        if largest is not None and population > largest:
            raise ValueError(f'{owner} population is {whole["width"]} x {whole["height"]} = {population}, more than'
                             f" the {largest} organisms the program can hold")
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
        bonus = model.get("defector_bonus")
        if bonus_value(bonus) is None:
            raise ValueError(f'{owner} "defector_bonus" is {json_text(bonus)}, not a decimal in quotes that a float'
                             " holds")
        return cls(renewed=whole["renewed"], threshold=decimal_text(threshold), defector_bonus=decimal_text(bonus),
                   width=whole["width"], height=whole["height"], generations=whole["generations"])

    @classmethod
    def from_environment(cls, environ):
        """The model that the program which launched the chart tells in its environment, or None
        where it tells none. Raises InputError, in one line, for values that cannot be its model."""
        given = {name: environ.get(variable) for name, variable in MODEL_VARIABLES.items()}
        if all(value is None for value in given.values()):
            return None
        whole = {}
        for name in WHOLE_NAMES:
            value = given[name]
            if value is None or not re.fullmatch(r"[1-9][0-9]*", value):
                raise InputError(f"the environment's {MODEL_VARIABLES[name]} is {describe_variable(value)}, not a"
                                 " whole number from 1: it cannot be the model of the program that made this run;"
                                 " unset the COOPERATION_ variables to draw it")
            whole[name] = int(value)
        for name, rule, check in (("threshold", "a decimal in [0, 1)", threshold_value),
                                  ("defector_bonus", "a decimal that a float holds", bonus_value)):
            try:
                if check(given[name] if given[name] is not None else "") is None:
                    raise ValueError
            except ValueError:
                raise InputError(f"the environment's {MODEL_VARIABLES[name]} is {describe_variable(given[name])},"
                                 f" not {rule}: it cannot be the model of the program that made this run; unset the"
                                 " COOPERATION_ variables to draw it") from None
        return cls(renewed=whole["renewed"], threshold=decimal_text(given["threshold"]),
                   defector_bonus=decimal_text(given["defector_bonus"]), width=whole["width"],
                   height=whole["height"], generations=whole["generations"])


MODEL_FILE = "model.json"  # the published model, which the program's build reads too
_published = []


def published():
    """The published model, as model.json beside this package gives it, and the most organisms
    the program can hold. Raises InputError, in one line, where the file cannot give them."""
    if not _published:
        path = os.path.join(CHECKOUT, MODEL_FILE)
        where = shown(path)
        try:
            data = read_json(path, "model file", follow=True)
        except OSError as error:
            raise InputError(f"{where} cannot be read: {error.strerror or error}; it holds the published model,"
                             " which the chart draws where nothing else says which model made the run") from None
        except ValueError as problem:
            raise InputError(f"{where}: {problem}, so the published model is unknown: mend the file") from None
        try:
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            largest = data.get("largest_population")
            if not is_whole(largest, 1):
                raise ValueError(f'its "largest_population" is {json_text(largest)}, not a whole number from 1')
            model = ModelValues.from_json(data, owner="its", largest=largest)
        except ValueError as problem:
            raise InputError(f"{where}: {problem}, so the published model is unknown: mend the file") from None
        _published.append((model, largest))
    return _published[0]


def published_model():
    """The constants as model.json publishes them, which a sweep takes for those it is not given."""
    return published()[0]


def largest_population():
    """The most organisms the program can hold, as model.json gives it."""
    return published()[1]
