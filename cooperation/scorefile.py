"""Reading Score.csv: records exactly as the program writes them, with bounded lines, and a
record cut off at the end told from junk."""

import gzip
import os
import re
import shlex
import sys
import zlib
from collections import namedtuple

from .errors import InputError
from .floats import share_text
from .text import quoted


RECORD = re.compile(rb"(0|[1-9][0-9]*);([^;\n]*);(0|[1-9][0-9]*);(0|[1-9][0-9]*)\n?")


# What a record cut off before its end can look like when its population is not known yet.
FIRST_RECORD_BEGINNING = re.compile(rb"0(;([0-9.]*)(;([0-9]*)(;[0-9]*)?)?)?")


# Far longer than any record, even one of generation 10^30; a longer line ends the reading.
LONGEST_LINE = 64


ScoreFile = namedtuple("ScoreFile", "counts population cut_off")


def largest_score_file(generations):
    """Bytes: more than a score file of so many generations can hold, each record shorter than
    the longest line read."""
    return generations * LONGEST_LINE


def first_record_population(line):
    """The population that the first record's two counts make; raises ValueError saying what is
    wrong with it."""
    match = RECORD.fullmatch(line)
    if match is None:
        raise ValueError(record_shape_problem(line))
    if match.group(1) != b"0":
        raise ValueError(f"expected generation 0, found {quoted(match.group(1))}")
    population = int(match.group(3)) + int(match.group(4))
    if population == 0:
        raise ValueError("0 cooperators and 0 defectors: a population of no organisms")
    return population


def record_shape_problem(line):
    if not line.isascii():
        return f"holds bytes that are not text: {quoted(line)}"
    return f"expected generation;share;cooperators;defectors, found {quoted(line)}"


class Records:
    """Reads the records of one population exactly as the program writes them."""

    def __init__(self, population):
        self.population = population
        # What follows the generation in each whole record seen so far, by its count: most
        # records are accepted by one look-up, and only a new one is taken apart.
        self._tails = {}

    def count(self, line, generation):
        """The count of cooperators in one record, expected to be of this generation; raises
        ValueError saying what is wrong."""
        opening = b"%d;" % generation
        if line.startswith(opening):
            count = self._tails.get(line[len(opening):] if line.endswith(b"\n") else line[len(opening):] + b"\n")
            if count is not None:
                return count
        count = self._parse(line, generation)
        self._tails[b"%s;%d;%d\n" % (share_text(count, self.population), count, self.population - count)] = count
        return count

    def _parse(self, line, generation):
        match = RECORD.fullmatch(line)
        if match is None:
            raise ValueError(record_shape_problem(line))
        found, share, cooperators, defectors = match.groups()
        if int(found) != generation:
            raise ValueError(f"expected generation {generation}, found {quoted(found)}")
        cooperators, defectors = int(cooperators), int(defectors)
        if cooperators + defectors != self.population:
            raise ValueError(f"{cooperators} cooperators and {defectors} defectors do not make the population of"
                             f" {self.population} that the first record gives")
        written = share_text(cooperators, self.population)
        if share != written:
            raise ValueError(f"share {quoted(share)} is not the share of {cooperators} cooperators as the"
                             f" simulation writes it ({written.decode()})")
        return cooperators

    def begins_record(self, line, generation):
        """Whether the line is the beginning of this generation's record, as a record that was
        cut off before its end leaves it."""
        opening = b"%d;" % generation
        if len(line) <= len(opening):
            return opening.startswith(line)
        if not line.startswith(opening):
            return False
        share, separator, rest = line[len(opening):].partition(b";")
        if not separator:
            return any(share_text(count, self.population).startswith(share) for count in range(self.population + 1))
        count = self._count_of_share(share)
        return count is not None and (b"%d;%d" % (count, self.population - count)).startswith(rest)

    def _count_of_share(self, share):
        try:
            near = round(float(share) * self.population)
        except ValueError:
            return None
        return next((count for count in range(max(near - 2, 0), min(near + 2, self.population) + 1)
                     if share_text(count, self.population) == share), None)


def read_records(source, name):
    """The score file read from a binary stream, line by line with a bound on a line's length,
    so that endless or binary input ends at once. A last line without its end that begins a
    record is what a full disk or a cut-off copy leaves: it is left out, and its number given
    as cut_off."""
    counts = []
    records = None
    number = 0
    while True:
        line = source.readline(LONGEST_LINE + 1)
        if not line:
            break
        number += 1
        where = f"{name}, line {number}"
        ended = line.endswith(b"\n")
        if not ended and len(line) > LONGEST_LINE:
            raise InputError(f"{where}: longer than any record ({LONGEST_LINE} bytes or more), so this is not a score file")
        try:
            if records is None:
                records = Records(first_record_population(line))
            counts.append(records.count(line, len(counts)))
        except ValueError as problem:
            if ended:
                raise InputError(f"{where}: {problem}") from None
            # The line has no end, so it is the last: a record cut off within it, or junk.
            if records is None and FIRST_RECORD_BEGINNING.fullmatch(line):
                raise InputError(f"{where}: cut off before its end, and there is no whole record before it") from None
            if records is None or not records.begins_record(line, len(counts)):
                raise InputError(f"{where}: {problem}, and not the beginning of one either") from None
            return ScoreFile(counts, records.population, number)
    if not counts:
        raise InputError(f"{name} is empty: it holds no generation to draw")
    return ScoreFile(counts, records.population, None)


def read_score_file(path, name, standard_input=None):
    """The score file at path ("-": standard input); one whose name ends in .gz is read through
    gzip, as a sweep keeps a run's Score.csv compressed where it is asked to."""
    try:
        if path == "-":
            return read_records(standard_input or sys.stdin.buffer, name)
        with open(path, "rb") as source:
            if not path.lower().endswith(".gz"):
                return read_records(source, name)
            with gzip.GzipFile(fileobj=source) as unpacked:
                return read_records(unpacked, name)
    except (EOFError, zlib.error) as error:
        raise InputError(f"{name} cannot be read: it is cut off, or no gzip file ({error})") from None
    except FileNotFoundError:
        if os.path.isfile(path + ".gz"):
            raise InputError(f"{name} not found, and beside it is {os.path.basename(path)}.gz, as a sweep keeps it"
                             f" compressed: draw that, python3 Visualize.py {shlex.quote(path + '.gz')}") from None
        raise InputError(f"{name} not found, so there is no run to draw: the simulation writes"
                             " Score.csv in the folder it runs in, and says so when it cannot") from None
    except IsADirectoryError:
        raise InputError(f"{name} cannot be read: it is a directory") from None
    except (OSError, AttributeError) as error:
        raise InputError(f"{name} cannot be read: {getattr(error, 'strerror', None) or error}") from None
