"""A chart's names: the input as the summary names it, the chart's file beside it, and the
title by which a chart is known as the chart of its input."""

import os

from .errors import InputError
from .text import escape, shown


# Inputs that are standard input, and the folders of the system's own files, where a chart is
# never written: a chart of such an input goes to the working folder.
STANDARD_INPUT = ("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")


SYSTEM_FOLDERS = ("/dev", "/proc", "/sys")


def in_system_folder(path):
    absolute = os.path.abspath(path)
    return any(absolute == folder or absolute.startswith(folder + os.sep) for folder in SYSTEM_FOLDERS)


def input_name(source):
    """The input as the summary and the chart name it: a file by its own name."""
    if source in STANDARD_INPUT:
        return "standard input"
    return source if in_system_folder(source) else os.path.basename(source)


def chart_names(source):
    """The names the chart of this input may take, in turn: beside a file, named after it
    (p300.csv gives p300.svg, and p300.csv.svg where p300.svg is another file; p300.csv.gz, a
    compressed one, gives p300.svg too), and in the
    working folder for standard input and for inputs in the system's folders."""
    if source in STANDARD_INPUT:
        return ["stdin.svg"]
    if in_system_folder(source):
        return [os.path.basename(source) + ".svg"]
    root, extension = os.path.splitext(source[:-3] if source.lower().endswith(".csv.gz") else source)
    return [root + ".svg", source + ".svg"] if extension.lower() == ".csv" else [source + ".svg"]


def chart_title(name):
    return f"Cooperation under selection: {name}"


def holds_chart_of(path, name):
    """Whether the file at path is missing or is a chart this script drew of the input named."""
    try:
        with open(path, "rb") as existing:
            head = existing.read(4096)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return f"<title>{escape(chart_title(name))}</title>".encode() in head


def chart_path(source, name, output=None):
    """The chart's file: the one named, or the first of the input's own names that holds no file
    but its chart; raises InputError where there is none to take."""
    if output is not None:
        chart = output
    else:
        names = chart_names(source)
        chart = next((candidate for candidate in names if holds_chart_of(candidate, name)), None)
        if chart is None:
            taken = " and ".join(shown(candidate) for candidate in names)
            raise InputError(f"cannot write the chart: {taken} {'hold' if len(names) > 1 else 'holds'} another"
                                 f" file, not a chart of {name}; name the chart with -o")
    if in_system_folder(chart):
        raise InputError(f"will not write the chart {shown(chart)} among the system's files: name one"
                             " elsewhere with -o")
    return chart
