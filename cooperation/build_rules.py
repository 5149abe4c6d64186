"""A model's values as the build takes them: each constant's text, from its CMake option or from
model.json, held to the rules that cmake/ModelOptions.cmake holds it to, in the same order and with
the same one line, so that a sweep refuses a model before it builds anything, in the build's own
words. tests/model-options.py holds the two to one table of values."""

import re
from fractions import Fraction

from .floats import FLOAT_LIMIT, nearest_float


LARGEST_WHOLE = 2147483647  # an int, as the program holds each whole number
WHOLE = ("WIDTH", "HEIGHT", "GENERATIONS", "RENEWED")  # in the order the build checks them
AT_LEAST_ONE = {"WIDTH": "the grid needs at least one column", "HEIGHT": "the grid needs at least one row",
                "GENERATIONS": "a run needs at least one generation",
                "RENEWED": "at least one organism must be renewed each generation"}
DECIMAL = re.compile(r"([+-]?)([0-9]*)\.?([0-9]*)")


def given_values(options, published):
    """Each constant's text and name as the build takes it: the option's (COOPERATION_<NAME>) where
    it is given and not empty, else model.json's value (published: the file's JSON object)."""
    values = {}
    for name in WHOLE + ("THRESHOLD", "DEFECTOR_BONUS"):
        option = options.get(name)
        if option:
            values[name] = (option, f"COOPERATION_{name}")
        else:
            values[name] = (str(published[name.lower()]), f"model.json's {name.lower()}")
    return values


def build_refusal(values, largest):
    """The line with which the build refuses these values (given_values' form), or None where it
    takes them. largest: the most organisms the program can hold."""
    whole = {}
    for name in WHOLE:
        text, named = values[name]
        if not re.fullmatch(r"[0-9]+", text):
            return f"{named} is '{text}': give a whole number (decimal digits only)"
        digits = text.lstrip("0") or "0"  # a literal with a leading 0 would be octal
        if len(digits) > 10 or int(digits) > LARGEST_WHOLE:
            return f"{named} is {digits}: it can be at most {LARGEST_WHOLE}"
        whole[name] = int(digits)
    for name in WHOLE:
        if whole[name] == 0:
            return f"{values[name][1]} is 0: {AT_LEAST_ONE[name]}"
    width, height, renewed = whole["WIDTH"], whole["HEIGHT"], whole["RENEWED"]
    population = width * height
    if population > largest:
        return (f"{values['WIDTH'][1]} x {values['HEIGHT'][1]} is {width} x {height} = {population} organisms: at"
                f" most {largest} fit on a process's stack, where the program keeps them")
    if renewed > population:
        return f"{values['RENEWED'][1]} is {renewed}: more than the population of {population} ({width} x {height})"
    text, named = values["THRESHOLD"]
    threshold = decimal(text)
    if threshold is None:
        return f"{named} is '{text}': give a decimal number such as 0.5 or 2 (no exponent)"
    if text.startswith("-") or threshold >= 1:
        return f"{named} is {text}: the threshold must lie in [0, 1), as genome values do"
    if nearest_float(threshold.numerator, threshold.denominator) >= 1:
        return f"{named} is {text}: as the program's float holds it that is 1, and the threshold must lie below 1"
    text, named = values["DEFECTOR_BONUS"]
    bonus = decimal(text)
    if bonus is None:
        return f"{named} is '{text}': give a decimal number such as 0.5 or 2 (no exponent)"
    if abs(bonus) >= FLOAT_LIMIT:
        return f"{named} is {text}: beyond the largest float, about 3.4e38"
    return None


def decimal(text):
    """The exact value of a decimal as the build takes one (digits, an optional point and sign, no
    exponent), or None."""
    match = DECIMAL.fullmatch(text)
    if match is None or not match.group(2) + match.group(3):
        return None
    return Fraction(f"{match.group(1)}{match.group(2) or '0'}.{match.group(3) or '0'}")


def model_refusal(model, largest):
    """The line with which the build refuses a sweep's model (a ModelValues, every constant given
    as an option), or None."""
    return build_refusal({name: (str(getattr(model, name.lower())), f"COOPERATION_{name}")
                          for name in WHOLE + ("THRESHOLD", "DEFECTOR_BONUS")}, largest)
