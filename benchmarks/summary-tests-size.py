#!/usr/bin/env python3
"""How often a run's summary gives small p-values when the run follows the model exactly: the
figures docs/statistics.md and the README quote about the three tests of a run's long run.

Usage: python3 benchmarks/summary-tests-size.py [--runs N] [--jobs J] [--seed S] [--smallest]
--smallest: 300 runs, only to see every figure printed.

1. Exactly, from Binomial(200, p): how often the mean's test of 100 generations with 2 renewed
   gives p below 0.05, without and with the correction for whole counts.
2. By simulation, N long runs (1,000,000 by default) as long as the published run's (generations
   56-9999, 9,944 generations of Binomial(19, p)), each drawn as its tally of counts (a
   multinomial, drawn exactly): how often some p of the three is at or below the published run's
   smallest (its variance's, 0.0035), some p is below 0.05, each test's p is below 0.05, and the three together
   (three times the smallest) are.
3. By simulation, N / 10 runs of 100 generations, with 2 and with 19 renewed: how often the three
   together fall below 0.05.
4. Exactly: the range that holds the share of the published run's 9,944 generations outside the
   band of 6-13 cooperators with a chance of 95%, and how rare the published run's variance z is.

Each simulated share comes with its 95% interval (Wilson's). The figures are the summary's own:
each p is computed by the functions the summary uses, from the tally, and a first tally is held
to a LongRun of its counts. Standard library only; it measures, it does not judge.
"""

import argparse
import math
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from cooperation.model import Model, binomial_pmf, quantile  # noqa: E402
from cooperation.statistics import chi_square_fit, two_sided_p  # noqa: E402
from cooperation.summary import LongRun  # noqa: E402
from simulated import counted, share_text  # noqa: E402  (beside this script)

PUBLISHED_LONG_RUN = 9944  # generations 56-9999 of the published run
PUBLISHED_VARIANCE = 4.55871  # its long-run variance, as ensemble.csv gives it (docs/ensemble-figures.txt)


def binomial(n, p, draw):
    """A draw of Binomial(n, p), exactly: its outcomes taken in the order mode, mode + 1, mode - 1,
    mode + 2, ... and one uniform draw inverted over them."""
    if n == 0 or p <= 0:
        return 0
    if p >= 1:
        return n
    mode = min(n, int((n + 1) * p))
    at_mode = math.exp(math.lgamma(n + 1) - math.lgamma(mode + 1) - math.lgamma(n - mode + 1)
                       + mode * math.log(p) + (n - mode) * math.log1p(-p))
    u = draw()
    u -= at_mode
    if u < 0:
        return mode
    ratio = p / (1 - p)
    up, down, up_chance, down_chance = mode, mode, at_mode, at_mode
    while up < n or down > 0:
        if up < n:
            up_chance *= (n - up) / (up + 1) * ratio
            up += 1
            u -= up_chance
            if u < 0:
                return up
        if down > 0:
            down_chance *= down / (n - down + 1) / ratio
            down -= 1
            u -= down_chance
            if u < 0:
                return down
    return mode  # what rounding leaves of the last chance


def tally(model, generations, draw):
    """How many of the generations had each count: a multinomial draw, one binomial per count."""
    left, rest, counts = generations, 1.0, []
    for chance in model.fresh[:-1]:
        k = binomial(left, min(1.0, chance / rest), draw) if rest > 0 else 0
        counts.append(k)
        left -= k
        rest -= chance
    return counts + [left]


def p_values(model, histogram):
    """The summary's three p-values of a long run with this tally: the mean's (corrected for whole
    counts), the variance's and the fit's."""
    n = sum(histogram)
    total = sum(k * h for k, h in enumerate(histogram))
    mean = total / n
    variance = (sum(k * k * h for k, h in enumerate(histogram)) - n * mean * mean) / (n - 1)
    mean_p = two_sided_p(max(0.0, abs(mean - model.mean) - 0.5 / n) / math.sqrt(model.variance / n))
    variance_p = two_sided_p((variance - model.variance) / math.sqrt(model.sample_variance_variance(n)))
    return mean_p, variance_p, chi_square_fit(histogram, model.fresh).p


def held_to_the_summary(model, generations, seed):
    """A tally's p-values against those of a LongRun of the same counts, as the summary has them."""
    histogram = tally(model, generations, random.Random(seed).random)
    counts = [k for k, h in enumerate(histogram) for _ in range(h)]
    random.Random(seed).shuffle(counts)
    run = LongRun(counts, 1, model, follows_model=True)
    expected = (run.mean_p, two_sided_p(run.variance_z), run.fit.p)
    for got, want in zip(p_values(model, histogram), expected):
        if abs(got - want) > 1e-9 * max(1.0, want):
            sys.exit(f"the p-values drawn here ({p_values(model, histogram)}) are not the summary's ({expected})")


def long_runs(arguments):
    """Counts, over runs drawn from this seed, of the events the docs quote."""
    renewed, generations, runs, seed, smallest_published = arguments
    model = Model(renewed, "0.5")
    draw = random.Random(seed).random
    found = dict.fromkeys(("smallest", "some", "mean", "variance", "fit", "together"), 0)
    for _ in range(runs):
        chances = p_values(model, tally(model, generations, draw))
        smallest = min(chances)
        found["smallest"] += smallest <= smallest_published
        found["some"] += smallest < 0.05
        for name, p in zip(("mean", "variance", "fit"), chances):
            found[name] += p < 0.05
        found["together"] += min(1.0, 3 * smallest) < 0.05
    return found


def simulated(renewed, generations, runs, jobs, seed, smallest=0.0):
    parts = max(jobs * 4, 1)
    work = [(renewed, generations, runs // parts + (i < runs % parts), seed * 1000 + i, smallest)
            for i in range(parts)]
    return counted(long_runs, work, jobs)


def exact_mean_size():
    """The mean's test of 100 generations with 2 renewed: its total is Binomial(200, p)."""
    model = Model(2, "0.5")
    n, chances = 100, binomial_pmf(200, Model(2, "0.5").p)
    spread = math.sqrt(n * model.variance)
    plain = sum(c for total, c in enumerate(chances) if two_sided_p((total - n * model.mean) / spread) < 0.05)
    corrected = sum(c for total, c in enumerate(chances)
                    if two_sided_p(max(0.0, abs(total - n * model.mean) - 0.5) / spread) < 0.05)
    return plain, corrected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1_000_000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smallest", action="store_true", help="300 runs: every figure, quickly, and no use")
    arguments = parser.parse_args()
    if arguments.smallest:
        arguments.runs = 300
    published = Model(19, "0.5")
    # The published run's smallest p, its variance's (z = -2.92 in its summary).
    variance_z = (PUBLISHED_VARIANCE - published.variance) / math.sqrt(published.sample_variance_variance(
        PUBLISHED_LONG_RUN))
    smallest = two_sided_p(variance_z)
    held_to_the_summary(published, 300, arguments.seed)
    held_to_the_summary(Model(2, "0.5"), 100, arguments.seed)

    plain, corrected = exact_mean_size()
    print("1. The mean's test of 100 generations with 2 renewed (exact, from Binomial(200, p)): p below 0.05 in"
          f" {100 * plain:.2f}% of the model's runs without the correction for whole counts, {100 * corrected:.2f}%"
          " with it")

    runs = arguments.runs
    found = simulated(19, PUBLISHED_LONG_RUN, runs, arguments.jobs, arguments.seed, smallest)
    print(f"2. {runs:,} long runs of {PUBLISHED_LONG_RUN:,} generations of Binomial(19, p), as the published run's:")
    print(f"   some p of the three at or below the published run's smallest, {smallest:.5f}:"
          f" {share_text(found['smallest'], runs)}")
    print(f"   some p below 0.05: {share_text(found['some'], runs)}")
    for name in ("mean", "variance", "fit"):
        print(f"   the {name}'s p below 0.05: {share_text(found[name], runs)}")
    print(f"   the three together (three times the smallest p) below 0.05: {share_text(found['together'], runs)}")

    short = max(runs // 10, 1)
    for renewed in (2, 19):
        found = simulated(renewed, 100, short, arguments.jobs, arguments.seed + renewed)
        print(f"3. {short:,} runs of 100 generations with {renewed} renewed: the three together below 0.05 in"
              f" {share_text(found['together'], short)}")

    outside = 1 - published.band_share
    chances = binomial_pmf(PUBLISHED_LONG_RUN, outside)
    low, high = quantile(chances, 0, 0.025), quantile(chances, 0, 0.975)
    print(f"4. Of {PUBLISHED_LONG_RUN:,} generations, the model puts {100 * outside:.2f}% outside 6-13 cooperators;"
          f" {100 * low / PUBLISHED_LONG_RUN:.2f}%-{100 * high / PUBLISHED_LONG_RUN:.2f}% of them are outside in"
          f" {100 * sum(chances[low:high + 1]):.1f}% of runs ({low}-{high} generations)")
    print(f"   the published run's variance, z = {variance_z:.4f}: two-sided p = {smallest:.5f}, one run in"
          f" {1 / smallest:.0f}; among 200 runs, one that far or further with a chance of"
          f" {100 * (1 - (1 - smallest) ** 200):.0f}%")


if __name__ == "__main__":
    main()
