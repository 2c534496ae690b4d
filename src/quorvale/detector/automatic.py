"""Thresholds chosen from the picture: Otsu's method on the gradient that survives suppression.

The rule, exactly:

1. Take the suppressed gradient, the stage that hysteresis classifies (its magnitudes are
   scaled to 0..255), and keep its values v > 0 (zeros, and NaN from a flat image, are left
   out).
2. Count them in 256 bins: bin b holds b <= v < b + 1, and bin 255 also holds v >= 255.
3. For every split t = 1..255 into a lower class (bins < t) and an upper class (bins >= t),
   with n0, n1 values and s0, s1 sums of bin indices, the between-class variance is
   proportional to (n1*s0 - n0*s1)**2 / (n0*n1), and 0 when a class is empty. It is compared
   in exact integer arithmetic; the largest wins, ties going to the lowest t.
4. high = t, so that the strong pixels (v >= high) are exactly the upper class; low = high / 2.

With fewer than two occupied bins every split scores 0 and t = 1: a flat image (no non-zero
value) gives (0.5, 1.0) and an empty edge map.
"""
from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvale import Tensor

BINS = 256


class Thresholds(NamedTuple):
    """The pair that hysteresis uses: pixels >= high are edges, pixels >= low that touch one are."""

    low: float
    high: float


def gradient_histogram(suppressed: Tensor | ArrayLike) -> NDArray[np.int64]:
    """Counts of the values > 0 in 256 bins of width 1 (bin 255 also takes everything >= 255)."""
    values = np.asarray(suppressed, dtype=np.float32)
    kept = values[values > 0]
    bins = np.minimum(kept, BINS - 1).astype(np.uint8)  # truncation is floor for v > 0
    return np.bincount(bins.ravel(), minlength=BINS).astype(np.int64)


def otsu_split(histogram: ArrayLike) -> int:
    """The first bin of the upper class, 1..len-1, that maximises the between-class variance."""
    counts = [int(count) for count in np.asarray(histogram).ravel()]
    if len(counts) < 2 or min(counts) < 0:
        raise ValueError("otsu_split: expected at least two non-negative bin counts")
    total = sum(counts)
    weighted_total = sum(index * count for index, count in enumerate(counts))
    best, best_score = 1, (0, 1)  # score as the fraction numerator / denominator
    n0 = s0 = 0
    for t in range(1, len(counts)):
        n0 += counts[t - 1]
        s0 += (t - 1) * counts[t - 1]
        n1, s1 = total - n0, weighted_total - s0
        if n0 == 0 or n1 == 0:
            continue
        score = ((n1 * s0 - n0 * s1) ** 2, n0 * n1)
        if score[0] * best_score[1] > best_score[0] * score[1]:
            best, best_score = t, score
    return best


def thresholds_of(suppressed: Tensor | ArrayLike) -> Thresholds:
    """The automatic pair for a suppressed gradient, by the rule above."""
    high = float(otsu_split(gradient_histogram(suppressed)))
    return Thresholds(high / 2, high)


def threshold_text(value: float) -> str:
    """The shortest text that reads back as the same float, without a trailing '.0'."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text
