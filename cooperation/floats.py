"""The program's float arithmetic, as the simulation does it: what a rand output, a threshold and
a share become in 32-bit floats."""

import math


RAND_OUTPUTS = 2 ** 31  # rand gives 0 to 2^31 - 1, as glibc's does


def nearest_float(numerator, denominator=1):
    """The 32-bit float nearest numerator / denominator (ties to even), as a Python float: what
    the program's float arithmetic makes of the quotient of two exact values."""
    if numerator == 0:
        return 0.0
    shift = 24 - (numerator.bit_length() - denominator.bit_length())
    while True:
        scaled, scale = (numerator << shift, denominator) if shift >= 0 else (numerator, denominator << -shift)
        quotient, remainder = divmod(scaled, scale)
        if quotient >= 1 << 24:
            shift -= 1
        elif quotient < 1 << 23:
            shift += 1
        else:
            break
    if 2 * remainder > scale or (2 * remainder == scale and quotient & 1):
        quotient += 1
    return math.ldexp(quotient, -shift)


def share_text(count, population):
    """The share exactly as the program writes it: the float count / population in the stream's
    default format, which is C's %g."""
    return b"%.6g" % nearest_float(count, population)


def cooperator_probability(threshold):
    """The chance that a fresh genome value makes a cooperator: the share of rand's outputs whose
    value (converted to float, then divided by 2^31 in float) lies above the threshold, itself a
    float in the program. At 0.5 it is 1/2 - 65/2^31, as outputs up to 2^30 + 64 round to one half."""
    limit = nearest_float(threshold.numerator, threshold.denominator) * RAND_OUTPUTS
    # The conversion never decreases: find the first output above the limit by bisection.
    low, high = 0, RAND_OUTPUTS
    while low < high:
        middle = (low + high) // 2
        if nearest_float(middle) > limit:
            high = middle
        else:
            low = middle + 1
    return (RAND_OUTPUTS - low) / RAND_OUTPUTS


# From the midpoint between the largest float and 2^128 up, a decimal rounds to infinity.
FLOAT_LIMIT = 2 ** 128 - 2 ** 103
