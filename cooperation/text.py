"""Text for people: names and values shown safely, on the console and in a chart, and numbers
in words."""

import json
import math


# Joins the words of a phrase that a line must not break apart ("p = 0.10"); printed as a space.
KEEP = "\u00a0"


def unbroken(phrase):
    return phrase.replace(" ", KEEP)


def shown(text):
    """Text that is safe to print and to put in an SVG: control characters, and bytes of a
    file name that are not text, are written as escapes."""
    return "".join(character if character.isprintable() else escaped(character) for character in text)


def escaped(character):
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that did not decode, as the file system gave it
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def quoted(raw, limit=40):
    """A field or line of the input as a message quotes it: without its line end, cut short
    after limit bytes, and escaped once."""
    raw = raw[:-1] if raw.endswith(b"\n") else raw
    text = shown(raw[:limit].decode("ascii", "surrogateescape"))
    return f"'{text}'" + ("..." if len(raw) > limit else "")


def escape(content):
    """Text as XML character data (xml.sax.saxutils would cost more to import than all else)."""
    return content.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def percent(share, digits=3):
    return decimal(share * 100, digits) + "%"


def plural(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def decimal(value, digits=3):
    """A figure to the given significant digits (whole numbers kept whole), with no exponent and
    no trailing zeros."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    decimals = max(digits - 1 - math.floor(math.log10(abs(value))), 0)
    text = f"{value:.{decimals}f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def json_text(value, limit=40):
    """A value of a manifest as a message quotes it: as JSON, cut short after limit characters."""
    text = json.dumps(value)
    return text[:limit] + ("..." if len(text) > limit else "")


def describe_variable(value):
    return "unset" if value is None else f"'{shown(value[:40])}'" + ("..." if len(value) > 40 else "")
