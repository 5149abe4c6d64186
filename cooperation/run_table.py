"""The runs of one model that one build made, as an aggregation holds them: a column for each
figure rather than an object for each run, so that a million runs take tens of bytes each."""

import array
import heapq
import math
import os
from collections import namedtuple

from .examine_runs import DISAGREES
from .run_figures import LongRunFigures
from .seeds import SeedSet


NONE = -1  # a collapse that did not happen
NO_P = math.nan  # a long run without a fit of its own

# A run, as a row of the table: what the ensemble's own figures take of it.
Row = namedtuple("Row", "name seed first collapse long_run follows")


class Smallest:
    """The `size` items of the least keys among those offered, and how many were offered."""

    def __init__(self, size):
        self.size, self.heap, self.count = size, [], 0

    def offer(self, key, item):
        self.count += 1
        entry = (-key, -self.count, item)  # of equal keys, the first offered is kept
        if len(self.heap) < self.size:
            heapq.heappush(self.heap, entry)
        elif entry > self.heap[0]:
            heapq.heapreplace(self.heap, entry)

    def items(self):
        return [item for _, _, item in sorted(self.heap, reverse=True)]


class RunTable:
    """The runs of one model and one build, as they come (sort() puts them in the order of their
    seeds): their figures in columns, the counts through their decline as tallies of each
    generation, and of their folders, relative to the sweep's, the parent and, where it is not
    seed<N>, the name. The runs named (their figures taken again, a chart missing) are kept only
    as far as they are listed, and counted."""

    def __init__(self, model, sources, listed):
        self.model, self.sources = model, sources
        self.seeds, self.firsts = array.array("I"), array.array("I")
        # lengths: the long run's generations; four bytes a generation where they fit.
        generations = "i" if model.generations < 2 ** 31 else "q"
        self.collapses, self.lengths = array.array(generations), array.array(generations)
        self.means, self.variances, self.fit_ps = array.array("d"), array.array("d"), array.array("d")
        self.follows = bytearray()
        self.parent_of, self.parents = array.array("I"), []
        self.parent_index, self.odd_names = {}, {}
        self.tallies = []  # for each generation, {count: runs}
        self.shortest = None  # the fewest counts of its decline that a run keeps
        self.seen = SeedSet()
        self.retaken, self.uncharted = Smallest(listed), Smallest(min(listed, 3))
        self.kept = self.disagree = 0

    def __len__(self):
        return len(self.seeds)

    def first_with(self, seed):
        """The index of the first run of this seed, or of one glibc takes for it (0 for 1)."""
        found = []
        for same in ((0, 1) if seed in (0, 1) else (seed,)):
            try:
                found.append(self.seeds.index(same))
            except ValueError:
                pass
        return min(found)

    def add(self, run, name, same_run):
        """Adds a Run whose folder is name, relative to the sweep's; or, where the table holds the
        same seed already (same_run, the seed glibc takes for it), the name of that run's folder."""
        if self.seen.add(same_run):
            return self.name(self.first_with(run.seed))
        index = len(self.seeds)
        self.seeds.append(run.seed)
        self.firsts.append(run.first)
        self.collapses.append(NONE if run.collapse is None else run.collapse)
        long_run = run.long_run
        self.lengths.append(long_run.generations if long_run else 0)
        self.means.append(long_run.mean if long_run else 0.0)
        self.variances.append(long_run.variance if long_run else 0.0)
        self.fit_ps.append(NO_P if long_run is None or long_run.fit_p is None else long_run.fit_p)
        self.follows.append(run.follows)
        parent, base = os.path.split(name)
        if parent not in self.parent_index:
            self.parent_index[parent] = len(self.parents)
            self.parents.append(parent)
        self.parent_of.append(self.parent_index[parent])
        if base != f"seed{run.seed}":
            self.odd_names[index] = base
        decline = run.decline
        for _ in range(len(decline) - len(self.tallies)):
            self.tallies.append({})
        for tally, count in zip(self.tallies, decline):
            tally[count] = tally.get(count, 0) + 1
        self.shortest = len(decline) if self.shortest is None else min(self.shortest, len(decline))
        if run.note is not None:
            self.retaken.offer(run.seed, (name, run.note))
        if run.uncharted:
            self.uncharted.offer(run.seed, name)
        self.kept += run.kept
        self.disagree += run.note == DISAGREES
        return None

    def name(self, index):
        base = self.odd_names.get(index, f"seed{self.seeds[index]}")
        return os.path.join(self.parents[self.parent_of[index]], base)

    def sort(self):
        """The runs in the order of their seeds, which are each the table's once."""
        seeds = self.seeds
        if all(a < b for a, b in zip(seeds, seeds[1:])):
            return
        # One number a run (its seed above its place) instead of two, while they are sorted.
        order = sorted(seed << 32 | index for index, seed in enumerate(seeds))
        order = array.array("Q", order)
        for i, packed in enumerate(order):
            order[i] = packed & 0xFFFFFFFF
        for column in ("seeds", "firsts", "collapses", "lengths", "means", "variances", "fit_ps", "parent_of"):
            values = getattr(self, column)
            setattr(self, column, array.array(values.typecode, map(values.__getitem__, order)))
        self.follows = bytearray(map(self.follows.__getitem__, order))
        place = {index: i for i, index in enumerate(order) if index in self.odd_names}
        self.odd_names = {place[index]: base for index, base in self.odd_names.items()}

    def collapse(self, index):
        collapse = self.collapses[index]
        return None if collapse == NONE else collapse

    def long_run(self, index):
        if not self.lengths[index]:
            return None
        fit_p = self.fit_ps[index]
        return LongRunFigures(self.lengths[index], self.means[index], self.variances[index],
                              None if math.isnan(fit_p) else fit_p)

    def row(self, index):
        return Row(self.name(index), self.seeds[index], self.firsts[index], self.collapse(index),
                   self.long_run(index), bool(self.follows[index]))

    def __iter__(self):
        return map(self.row, range(len(self)))
