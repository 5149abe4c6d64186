"""Decimals as the model's files, the build and the command lines give them: bounded in size, so
that exact arithmetic on them stays quick, and each checked for what it stands for."""

import re
from decimal import Context, Decimal
from fractions import Fraction

from .floats import FLOAT_LIMIT, nearest_float
from .text import shown


# A decimal as the program, the build and the model files write one, of bounded size: a float
# needs far fewer digits, and an exponent of four digits or more would take the exact arithmetic
# beyond any sensible time and memory.
DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]{1,3})?")


LONGEST_DECIMAL = 100


def exact_decimal(text):
    """The exact value of a decimal text, or None where it is none of bounded size."""
    if not isinstance(text, str) or len(text) > LONGEST_DECIMAL or not DECIMAL.fullmatch(text):
        return None
    return Fraction(text)


def threshold_value(text):
    value = exact_decimal(text)
    if value is None or value < 0 or nearest_float(value.numerator, value.denominator) >= 1:
        raise ValueError(f"expected a number in [0, 1) as the program's float holds it, found {text!r}")
    return text


def bonus_value(text):
    """A defector bonus's exact value, or None where it is no decimal that a finite float holds."""
    value = exact_decimal(text) if isinstance(text, str) else None
    return value if value is not None and abs(value) < FLOAT_LIMIT else None


def is_whole(value, lowest):
    """Whether a value read from JSON is a whole number of at least lowest (true is none)."""
    return isinstance(value, int) and not isinstance(value, bool) and value >= lowest


def whole_text(text):
    if not re.fullmatch(r"[0-9]+", text):
        raise ValueError(f"expected a whole number, found {text!r}")
    return int(text)


def decimal_text(text):
    """A decimal in its canonical text: no exponent, no trailing zeros (0.50 and 5e-1 are 0.5)."""
    if exact_decimal(text) is None:
        raise ValueError(f"expected a decimal number, found {shown(repr(text[:40]))}")
    value = Decimal(text)
    # Every digit kept: normalize would round to its context's 28 digits, and a decimal of more
    # digits near a float's midpoint would come out on its other side.
    canonical = format(value.normalize(Context(prec=len(text) + 1)), "f")
    # Written out, an exponent can make a decimal far longer than its text: it names folders.
    if len(canonical) > LONGEST_DECIMAL:
        raise ValueError(f"expected a decimal of at most {LONGEST_DECIMAL} digits written out, found"
                         f" {shown(repr(text[:40]))}")
    return canonical if canonical != "-0" else "0"
