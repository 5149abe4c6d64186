"""A run's summary: its figures beside the model's, computed once for the console and the chart."""

import math
from collections import namedtuple
from fractions import Fraction

from .model import BAND, quantile
from .statistics import FEWEST_FOR_TEST, POOR_FIT, chi_square_fit, p_value_text, tally, two_sided_p
from .text import KEEP, decimal, percent, plural, unbroken


class LongRun:
    """The generations after the collapse, where the model makes each count the fresh values
    alone: independent draws of Binomial(renewed, p). The figures compare the run with the
    model's exact moments; the tests need FEWEST_FOR_TEST generations and a run the model can
    explain (follows_model)."""

    def __init__(self, counts, first, model, follows_model):
        self.first, self.last = first, first + len(counts) - 1
        self.generations = len(counts)
        self.histogram = tally(counts, model.renewed + 1)
        self.follows_model = follows_model
        n = self.generations
        self.mean = sum(counts) / n
        self.variance = sum((c - self.mean) ** 2 for c in counts) / (n - 1) if n > 1 else 0.0
        self.low, self.high = self.quantile(BAND[0]), self.quantile(BAND[1])
        self.highest = len(self.histogram) - 1 - next(i for i, n in enumerate(reversed(self.histogram)) if n)
        low, high = model.band
        self.outside_band = 1 - sum(self.histogram[low:high + 1]) / n
        self.fit = self.mean_z = self.mean_corrected_z = self.mean_p = self.variance_z = None
        if follows_model and n >= FEWEST_FOR_TEST:
            spread = math.sqrt(model.variance / n)
            self.mean_z = (self.mean - model.mean) / spread
            # The counts' total is a whole number, Binomial(n renewed, p): its p-value takes the
            # correction for that, without which a small renewed count tests at 6% for 5%. The
            # summary prints the corrected z, the one its p comes from.
            self.mean_corrected_z = math.copysign(max(0.0, abs(self.mean - model.mean) - 0.5 / n) / spread,
                                                  self.mean - model.mean) or 0.0
            self.mean_p = two_sided_p(self.mean_corrected_z)
            if model.shape_testable:
                self.variance_z = (self.variance - model.variance) / math.sqrt(model.sample_variance_variance(n))
                self.fit = chi_square_fit(self.histogram, model.fresh)

    def quantile(self, probability):
        return quantile([n / self.generations for n in self.histogram], 0, probability)


class Settled:
    """Where a run that the model cannot explain has come to its usual level: from the first
    generation whose count reaches the median of the run's second half, to the run's end; the
    whole run where it starts within three standard deviations of the second half from there.
    Its figures describe the run alone."""

    def __init__(self, counts):
        tail = sorted(counts[len(counts) // 2:])
        median, mean = tail[len(tail) // 2], sum(tail) / len(tail)
        spread = math.sqrt(sum((c - mean) ** 2 for c in tail) / len(tail))
        side = counts[0] - median
        self.first = 0 if abs(side) <= 3 * spread else next(g for g, count in enumerate(counts)
                                                              if (count - median) * side <= 0)
        self.last = len(counts) - 1
        part = counts[self.first:]
        self.low, self.high = min(part), max(part)
        self.generations = n = len(part)
        self.mean = sum(part) / n
        self.variance = sum((c - self.mean) ** 2 for c in part) / (n - 1) if n > 1 else 0.0
        # How many generations had each count, from low to high.
        self.histogram = tally([c - self.low for c in part], self.high - self.low + 1)


# One line of the summary: its level (0 a heading, 1 below one) and its text, in which KEEP
# joins what must stay on one line.
Entry = namedtuple("Entry", "level text")


class Summary:
    """The run's figures beside the model's, computed once, for the console and the chart."""

    def __init__(self, score, model, prediction, full_run, origin=None, seed=None, bonus=None):
        counts = score.counts
        self.model, self.prediction = model, prediction
        self.full_run = full_run  # generations in a whole run of this model
        self.origin = origin  # where the model comes from, in words; None where that goes unsaid
        self.seed = seed  # the run's seed, where it is known
        self.bonus = bonus  # the defector bonus as text, where it is known
        # The model holds only where a defector earns more than a cooperator.
        self.applies = bonus is None or Fraction(bonus) > 0
        self.population = score.population
        self.generations = len(counts)
        self.first_count, self.last_count = counts[0], counts[-1]
        self.contradiction = model.first_contradiction(counts) if self.applies else None
        # The last generation the model's prediction is drawn for: none after a contradiction.
        self.model_last = (-1 if not self.applies else self.contradiction.generation - 1 if self.contradiction else
                           max(self.generations - 1, prediction.horizon))
        self.collapse = model.collapse(counts)
        # A run the model cannot explain before its collapse, if it has one: nothing of it is the
        # model's to compare, so it is described alone, where it keeps still.
        self.unexplained = not self.applies or (self.contradiction is not None and (
            self.collapse is None or self.contradiction.generation <= self.collapse))
        self.settled = Settled(counts) if self.unexplained else None
        self.predicted = prediction.collapse_generation(0.5)
        self.predicted_early = prediction.collapse_generation(BAND[0])
        self.predicted_late = prediction.collapse_generation(BAND[1])
        # After the collapse generation every count is the fresh values alone.
        self.long_run = None
        if self.collapse is not None and self.collapse + 1 < self.generations:
            first = self.collapse + 1
            self.long_run = LongRun(counts[first:], first, model, follows_model=self.contradiction is None)

    @property
    def partial(self):
        return self.generations < self.full_run

    @property
    def predicts_collapse(self):
        """Whether the model's collapse is drawn: the run follows the model that far."""
        return self.predicted is not None and self.predicted <= self.model_last

    def entries(self, name):
        model, last = self.model, self.generations - 1
        held = f"{plural(self.generations, 'generation')} ({f'0-{last}' if last else '0'})"
        held += f" of {self.population} organisms"
        if self.partial:
            held += f", a partial run (a whole one holds {self.full_run})"
        if self.seed is not None:
            held += f", seed {self.seed}"
        result = [Entry(0, f"{name}: {held}")]
        if self.origin is not None:
            result.append(Entry(0, f"Model: {self.origin}"))
        result += [
                  Entry(0, f"Cooperators: {self.first_count} of {self.population} in generation 0,"
                           f" {self.last_count} in generation {last}")]
        if not self.applies:
            result.append(Entry(0, self.inapplicable_text()))
        if self.contradiction is not None:
            c = self.contradiction
            result.append(Entry(0, f"Not the model's run from generation {c.generation}: {c.count} cooperators"
                                   f" after {c.previous}, where the model allows {c.low} to {c.high} (it renews"
                                   f" {model.renewed} a generation, cooperators first); no prediction is drawn"
                                   " from there on"))
        if self.unexplained:
            settled = self.settled
            held = (f"{settled.low} cooperators in every one" if settled.low == settled.high else
                    f"{settled.low} to {settled.high} cooperators, mean {settled.mean:.2f}, standard deviation"
                    f" {decimal(math.sqrt(settled.variance))}")
            result.append(Entry(0, f"Generations {settled.first}-{settled.last}: {held}"))
            return result
        collapse = f"Collapse ({model.renewed} or fewer cooperators): "
        if self.collapse is not None:
            collapse += f"generation {self.collapse}"
        else:
            collapse += "not reached yet" if self.partial else "not reached in this run"
        result.append(Entry(0, collapse))
        if self.predicts_collapse:
            spread = ""
            if self.predicted_early != self.predicted_late and self.predicted_late is not None:
                within = self.prediction.collapse_within(self.predicted_early, self.predicted_late)
                spread = f" ({percent(within)} between {self.predicted_early} and {self.predicted_late})"
            result.append(Entry(1, f"model: generation {self.predicted}{spread}"))
        result += self.long_run_entries()
        return result

    def inapplicable_text(self):
        renewed = self.model.renewed
        if Fraction(self.bonus) < 0:
            why = (f"with a defector bonus of {self.bonus} a defector earns less than a cooperator, so the {renewed}"
                   " renewed each generation are defectors first")
        else:
            why = (f"with a defector bonus of 0 every organism earns the same, so which {renewed} are renewed is left"
                   " to the order the ranking leaves equals in")
        return f"Not the model's run, in which a defector earns more: {why}; the run is drawn alone"

    def long_run_entries(self):
        model, run = self.model, self.long_run
        if run is None:
            return [Entry(0, "After it: no generations" + (" yet" if self.partial else " in this run"))]
        spread = decimal(math.sqrt(run.variance))
        result = [Entry(0, f"After it, generations {run.first}-{run.last}: mean {run.mean:.2f} cooperators,"
                           f" standard deviation {spread}")]
        if not run.follows_model:
            result.append(Entry(1, "no comparison with the model, which does not explain this run"))
            return result
        result.append(Entry(1, f"model {unbroken(model.fresh_name)}: mean {decimal(model.mean)}, standard"
                               f" deviation {decimal(math.sqrt(model.variance))}"))
        low, high = model.band
        result.append(Entry(1, f"outside {low}-{high} cooperators: {percent(run.outside_band, 2)} of generations,"
                               f" the model {percent(1 - model.band_share, 2)}"))
        if run.mean_z is None:
            result.append(Entry(1, f"too few generations after the collapse ({run.generations}) for a test to say"
                                   f" much; it takes {FEWEST_FOR_TEST}"))
            return result
        # Three decimals: near 0, where a p moves most with its z, two would not give its p.
        mean = (f"mean against the model: {unbroken(f'z = {run.mean_corrected_z:.3f}')},"
                f" {unbroken('two-sided ' + p_value_text(run.mean_p))}")
        if run.variance_z is None:
            result.append(Entry(1, f"{mean}; the variance {run.variance:.2f} against {decimal(model.variance)}"
                                   " and the fit: no tests of their own, since every count is 0 or 1, so that both"
                                   " follow from the mean"))
            return result
        result.append(Entry(1, f"{mean}; variance {run.variance:.2f} against {decimal(model.variance)}:"
                               f" {unbroken(f'z = {run.variance_z:.2f}')},"
                               f" {unbroken('two-sided ' + p_value_text(two_sided_p(run.variance_z)))}"))
        result.append(Entry(1, self.fit_text()))
        result.append(Entry(1, self.together_text()))
        return result

    def together_text(self):
        """The run's tests as one: the reader would otherwise take the smallest of their p-values,
        which falls below any level more often than that level (Bonferroni's bound)."""
        run = self.long_run
        chances = [run.mean_p, two_sided_p(run.variance_z), run.fit.p]
        together = min(1.0, 3 * min(chances))
        return (f"the three tests together: {unbroken(p_value_text(together))}, three times the smallest p (at most"
                " 1), since by chance alone one of three tests or more gives p below 0.05 in up to 15% of runs")

    def fit_text(self):
        fit, name = self.long_run.fit, self.model.fresh_name
        figures = (f"fit to {unbroken(name)}: chi-square {fit.statistic:.1f} on {plural(fit.freedom, 'degree')} of freedom,"
                   f" {unbroken(p_value_text(fit.p))}")
        if fit.p < POOR_FIT:
            figures += (f": strong evidence against {unbroken(name)}, though 1 run of the model in 1,000 gives it by"
                        " chance, and so a few of a sweep of thousands")
        return figures

    def lines(self, name):
        """The summary as the console shows it."""
        return ["  " * entry.level + entry.text.replace(KEEP, " ") for entry in self.entries(name)]
