"""The replicates: seeds as --seeds names them, and back as ranges."""

import re

from .errors import SweepError
from .program import LARGEST_SEED


# glibc takes a seed of 0 as 1, and a generator never seeded is in the state that seed 1 gives.
SAME_RUN_SEEDS = (0, 1)


# The runs one sweep plans at once: a million, ten CPU-days of the published model. A larger
# sweep goes in parts into the same folder, which the aggregation reads whole.
MOST_RUNS = 1000000


def seed_list(words):
    """The seeds that words such as 7, 1-200 or 1-10 20-29 name, in order, each once."""
    seeds = set()
    for word in words:
        match = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", word)
        if match is None:
            raise SweepError(f"--seeds takes whole numbers and ranges such as 1-200, found {word!r}")
        low = int(match.group(1))
        high = int(match.group(2)) if match.group(2) is not None else low
        if high < low:
            raise SweepError(f"--seeds: the range {word} runs backwards")
        if high > LARGEST_SEED:
            raise SweepError(f"--seeds: {high} is not a seed: seeds run from 0 to {LARGEST_SEED}")
        # The range's own length first, so that no range of billions is ever made; seeds named
        # twice count once.
        if high - low + 1 <= MOST_RUNS:
            seeds.update(range(low, high + 1))
        if high - low + 1 > MOST_RUNS or len(seeds) > MOST_RUNS:
            raise SweepError(too_many_runs(f"--seeds names more than {MOST_RUNS} seeds"))
    if all(seed in seeds for seed in SAME_RUN_SEEDS):
        raise SweepError("seeds 0 and 1 give the same run (glibc's srand takes 0 as 1), which would count one draw"
                         " twice: leave one of them out")
    return sorted(seeds)


def too_many_runs(what):
    return (f"{what}, and a sweep plans at most {MOST_RUNS} runs at once: sweep them in parts into the same --out"
            " folder, which the aggregation reads whole")


def seed_ranges(seeds):
    """The seeds as ranges, the way --seeds takes them: 1-200 203."""
    words, start = [], None
    for i, seed in enumerate(seeds):
        if start is None:
            start = seed
        if i + 1 == len(seeds) or seeds[i + 1] != seed + 1:
            words.append(f"{start}-{seed}" if seed > start else f"{seed}")
            start = None
    return " ".join(words)


class SeedSet:
    """Seeds, each once, in as few bytes as they can be held in: a bit each below DENSE (a sweep's
    seeds are ranges from 1, so that a million of them take 125 KB), a set for the rest."""

    DENSE = 1 << 24  # at most 2 MB of bits

    def __init__(self):
        self.bits, self.rest = bytearray(), set()

    def add(self, seed):
        """Adds the seed; whether it was there already."""
        if seed >= self.DENSE:
            there = seed in self.rest
            self.rest.add(seed)
            return there
        byte, bit = seed >> 3, 1 << (seed & 7)
        if byte >= len(self.bits):
            self.bits.extend(bytes(max(byte + 1 - len(self.bits), len(self.bits))))
        there = bool(self.bits[byte] & bit)
        self.bits[byte] |= bit
        return there

    def __iter__(self):
        """The seeds, from the least."""
        for found in re.finditer(b"[^\\x00]", self.bits):
            byte = found.start()
            yield from (byte * 8 + bit for bit in range(8) if self.bits[byte] >> bit & 1)
        yield from sorted(self.rest)
