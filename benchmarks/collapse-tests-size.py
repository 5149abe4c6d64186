#!/usr/bin/env python3
"""How often the ensemble's collapse tests give p <= 0.05 for runs that follow the model exactly
(their size), and for runs whose collapse comes half a generation late (the directed test's
power): the figures docs/statistics.md quotes.

Usage: python3 benchmarks/collapse-tests-size.py [--ensembles E] [--runs N] [--draws D] [--shift S]
                                                 [--jobs J] [--seed S] [--smallest]
--smallest: 2 ensembles of 19 draws, only to see every figure printed.

For each model of the README's sweep (10, 19 and 50 renewed, 32 x 32, 10000 generations), E
ensembles (2,000 by default) of N runs (200): each run's first count drawn as the program's is
(each of the 1024 organisms a cooperator with the model's chance), and its collapse drawn from
that first count's exact distribution, as the aggregation computes it. Each ensemble is tested as
the aggregation tests it (collapse_tests, D = 9,999 drawn ensembles a p, seeded by the runs), and
the share of ensembles with p <= 0.05 is counted for the fit, for the mean, for the two together
(twice the smaller p), and for the chi-square law's p, which the drawn p replaces. Then, for the
published model, the same with every run's collapse a generation late with a chance of S (one
half by default): a shift of S generations. Each share comes with its 95% interval (Wilson's).

About 4 minutes on 15 cores with the defaults (each test draws 2 million collapses). Standard
library only; it measures, it does not judge.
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
from cooperation.ensemble import collapse_tests  # noqa: E402
from cooperation.model import CollapseChances, Model, Prediction, binomial_pmf  # noqa: E402
from cooperation.statistics import drawn_error, upper_regularised_gamma  # noqa: E402
from simulated import counted, share_text  # noqa: E402  (beside this script)

GENERATIONS, POPULATION = 10000, 1024
OWN = {}  # a worker's distributions, by model and first count


def own(model, first):
    key = (model.renewed, first)
    if key not in OWN:
        chances = CollapseChances(Prediction(model, first, GENERATIONS).collapsed, GENERATIONS)
        lowest, outcomes = chances.outcomes()
        OWN[key] = (chances, lowest, list(itertools.accumulate(outcomes))[:-1])  # the last takes the rest
    return OWN[key]


def ensembles(arguments):
    """Counts of p <= 0.05 over ensembles drawn from this seed."""
    renewed, count, runs, draws, shift, seed = arguments
    model = Model(renewed, "0.5")
    draw = random.Random(seed).random
    # Each organism of the first generation a cooperator with the model's chance: Binomial(1024, p).
    starting = list(itertools.accumulate(binomial_pmf(POPULATION, model.p)))[:-1]
    found = dict.fromkeys(("fit", "mean", "together", "law"), 0)
    for _ in range(count):
        pairs = []
        for _ in range(runs):
            first = bisect.bisect(starting, draw())
            _, lowest, edges = own(model, first)
            collapse = lowest + bisect.bisect(edges, draw()) + (draw() < shift)
            pairs.append((first, collapse if collapse < GENERATIONS else None))
        starts = {}
        for first, _ in pairs:
            starts[first] = starts.get(first, 0) + 1
        distributions = {first: own(model, first)[0] for first in starts}
        mixture = [0.0] * (GENERATIONS + 1)
        for first, n in starts.items():
            for generation, chance in distributions[first].items():
                if chance:
                    mixture[generation] += n / runs * chance
        tests = collapse_tests(pairs, distributions, mixture, draws)
        found["fit"] += tests.p <= 0.05
        found["mean"] += tests.mean_p <= 0.05
        found["together"] += min(1.0, 2 * min(tests.p, tests.mean_p)) <= 0.05
        found["law"] += upper_regularised_gamma((tests.categories - 1) / 2, tests.statistic / 2) <= 0.05
    return found


def distributions_of(arguments):
    renewed, first = arguments
    return (renewed, first), own(Model(renewed, "0.5"), first)


def measured(renewed, count, runs, draws, shift, jobs, seed):
    parts = min(count, jobs * 4)
    work = [(renewed, count // parts + (i < count % parts), runs, draws, shift, seed * 1000 + i) for i in range(parts)]
    # Every first count a run has with a chance above 1e-9, followed once, before the workers that
    # share them are forked.
    model, missing = Model(renewed, "0.5"), []
    for first, chance in enumerate(binomial_pmf(POPULATION, model.p)):
        if chance > 1e-9 and (renewed, first) not in OWN:
            missing.append((renewed, first))
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        OWN.update(pool.map(distributions_of, missing))
    return counted(ensembles, work, jobs)


def report(found, total):
    print(f"   the fit's drawn p <= 0.05: {share_text(found['fit'], total)}")
    print(f"   the mean's drawn p <= 0.05: {share_text(found['mean'], total)}")
    print(f"   the two together (twice the smaller p) <= 0.05: {share_text(found['together'], total)}")
    print(f"   the chi-square law's p <= 0.05, were it used: {share_text(found['law'], total)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ensembles", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--draws", type=int, default=9999)
    parser.add_argument("--shift", type=float, default=0.5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smallest", action="store_true", help="2 ensembles of 19 draws: every figure, quickly, and no use")
    arguments = parser.parse_args()
    if arguments.smallest:
        arguments.ensembles, arguments.draws = 2, 19
    total, runs, draws = arguments.ensembles, arguments.runs, arguments.draws
    print(f"A drawn p of {draws:,} ensembles is within {drawn_error(0.05, draws):.4f} of the exact p at 0.05 in 95% of"
          " tests (its Monte Carlo error).")
    for renewed in (10, 19, 50):
        print(f"Renewed {renewed}: {total:,} ensembles of {runs} runs that follow the model")
        report(measured(renewed, total, runs, draws, 0.0, arguments.jobs, arguments.seed + renewed), total)
    print(f"Renewed 19: {total:,} ensembles of {runs} runs, each collapse a generation late with a chance of"
          f" {arguments.shift} (a shift of {arguments.shift} generations)")
    report(measured(19, total, runs, draws, arguments.shift, arguments.jobs, arguments.seed + 100), total)


if __name__ == "__main__":
    main()
