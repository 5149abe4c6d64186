"""What the benchmarks of the tests share: work spread over processes and its counts added up,
and a share of simulations with its interval."""

import math
import multiprocessing


def counted(worker, work, jobs):
    """The worker's counts ({name: count}) for each piece of work, in jobs processes, added up."""
    found = {}
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        for part in pool.map(worker, work):
            for name, count in part.items():
                found[name] = found.get(name, 0) + count
    return found


def share_text(count, total):
    """A share of simulations, with its count and its 95% interval (Wilson's, which holds near 0% and
    100% too)."""
    z = 1.959964
    share = count / total
    centre = (share + z * z / (2 * total)) / (1 + z * z / total)
    half = z * math.sqrt(share * (1 - share) / total + z * z / (4 * total * total)) / (1 + z * z / total)
    return (f"{100 * share:.2f}% ({count:,} of {total:,}; 95% interval"
            f" {100 * (centre - half):.2f}%-{100 * (centre + half):.2f}%)")
