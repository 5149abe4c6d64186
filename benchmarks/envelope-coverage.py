#!/usr/bin/env python3
"""How well the ensemble's envelopes through the decline hold runs that follow the model exactly:
their pointwise coverage, how often a set of the model's runs leaves one somewhere, and how often
it leaves one in as many generations as the sweep's own runs do. The figures docs/sweeps.md and
docs/statistics.md quote.

Usage: python3 benchmarks/envelope-coverage.py FOLDER [--ensembles E] [--jobs J] [--seed S] [--smallest]
--smallest: 30 sweeps, only to see every figure printed.

FOLDER is a sweep's folder of runs (the README's: ./sweep.py --renewed 10 19 50 --seeds 1-200
--out runs). For each of its models, the aggregation's own envelopes of the runs' mean and of
their 5% and 95% points, generation by generation through the decline, are held to E simulated
sweeps (10,000 by default) of the same first counts: each run followed generation by generation
by the chain, c -> max(c - renewed, 0) + Binomial(renewed, p), drawn exactly. For each of the
three figures: the share of generations and sweeps in which it lies within its envelope (at
least 95% by construction; whole counts hold more), the share of sweeps in which it leaves its
envelope in some generation, and the share in which it leaves it in at least as many generations
as the folder's runs do. Each share of sweeps comes with its 95% interval (Wilson's).

About a minute on 15 cores for the README's sweep. Standard library only; it measures, it does
not judge.
"""

import argparse
import bisect
import itertools
import multiprocessing
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from cooperation.decline import rank  # noqa: E402
from cooperation.ensemble import Ensemble  # noqa: E402
from cooperation.model import BAND  # noqa: E402
from simulated import share_text  # noqa: E402  (beside this script)

NAMES = ("their mean", "their 5% point", "their 95% point")
SETS = []  # (the set's figures, its last generation), for the forked workers


def sweeps(arguments):
    """For sweeps drawn from this seed: per figure, how many kept generations lay within the
    envelope, and how many generations outside it each sweep had."""
    index, count, seed = arguments
    figures, end = SETS[index]
    decline, model = figures.decline, figures.chain
    kept = [(i, g) for i, g in enumerate(decline.generations) if g <= end]
    envelopes = (decline.mean_envelope, decline.lower_envelope, decline.upper_envelope)
    edges = list(itertools.accumulate(model.fresh))[:-1]  # the last count takes the rest
    firsts = [run.first for run in figures.runs]
    runs, ranks = len(firsts), [rank(q, len(firsts)) for q in BAND]
    draw = random.Random(seed).random
    inside = [[0] * len(kept) for _ in envelopes]
    outside = [[] for _ in envelopes]
    for _ in range(count):
        paths = []
        for first in firsts:
            path, c = [first], first
            for _ in range(end):
                c = max(c - model.renewed, 0) + bisect.bisect(edges, draw())
                path.append(c)
            paths.append(path)
        left = [0, 0, 0]
        for column, (i, generation) in enumerate(kept):
            counts = sorted(path[generation] for path in paths)
            seen = (sum(counts) / runs, counts[ranks[0] - 1], counts[ranks[1] - 1])
            for which, envelope in enumerate(envelopes):
                low, high = envelope[i]
                tolerance = 1e-9 * max(1.0, abs(seen[which]))
                if low - tolerance <= seen[which] <= high + tolerance:
                    inside[which][column] += 1
                else:
                    left[which] += 1
        for which in range(3):
            outside[which].append(left[which])
    return inside, outside


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--ensembles", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smallest", action="store_true", help="30 sweeps: every figure, quickly, and no use")
    arguments = parser.parse_args()
    if arguments.smallest:
        arguments.ensembles = 30
    ensemble = Ensemble(arguments.folder, arguments.jobs)
    for figures in ensemble.sets:
        if figures.applies:
            SETS.append((figures, figures.decline_end()))
    total = arguments.ensembles
    parts = max(1, min(total, arguments.jobs * 4))
    for index, (figures, end) in enumerate(SETS):
        runs = len(figures.runs)
        observed = [len(below) + len(above) for below, above in figures.departures(end)]
        work = [(index, total // parts + (i < total % parts), arguments.seed * 1000 + i) for i in range(parts)]
        with multiprocessing.get_context("fork").Pool(arguments.jobs) as pool:
            results = pool.map(sweeps, work)
        kept = len(results[0][0][0])
        print(f"{figures.model.label().capitalize()}: {total:,} sweeps of the model's runs from the folder's {runs}"
              f" first counts, through generations 0-{end} ({kept} generations held to the envelopes)")
        for which, name in enumerate(NAMES):
            inside = [sum(result[0][which][column] for result in results) for column in range(kept)]
            outside = [n for result in results for n in result[1][which]]
            shares = [n / total for n in inside]
            print(f"  {name}: within its envelope in {100 * sum(shares) / kept:.2f}% of generations and sweeps (the"
                  f" least, in one generation, {100 * min(shares):.2f}%); it leaves it somewhere in"
                  f" {share_text(sum(n > 0 for n in outside), total)}")
            if observed[which]:
                many = f"{observed[which]} generation" + ("s" if observed[which] > 1 else "")
                print(f"    in {many} or more, as the folder's runs do:"
                      f" {share_text(sum(n >= observed[which] for n in outside), total)}")


if __name__ == "__main__":
    main()
