"""The blur and the thresholds chosen from the picture alone: its noise sets the blur and the
floor of the thresholds, the contrast of its edges their ceiling.

The rule, exactly (``imaging/automatic.cpp`` computes it; every step is float32 in the order
written, or an order statistic, so the choice is the same on every machine and thread count, and
the same whether the picture is measured whole or tile by tile). x is the picture in float32,
H x W:

1. Noise sigma. On rows 1, 1 + t, 1 + 2t, ... (t = 1 + (H*W - 1) // 2**18: at most about 2**18
   samples), every column but the first and last, Immerkaer's residual
   r = ((x[i-1,j-1] + x[i-1,j+1]) + (x[i+1,j-1] + x[i+1,j+1])
        - 2 * ((x[i-1,j] + x[i,j-1]) + (x[i,j+1] + x[i+1,j]))) + 4 * x[i,j];
   v = the median of the finite |r| (rank (n - 1) // 2 from 0, ascending);
   sigma = v * 0.24710037 (1 / (6 * the median of |N(0, 1)|); the mask's norm is 6).
2. Contrast R. k = min(8, H, W); the float32 sums of the whole k x k blocks from (0, 0), each
   row after row, left to right; of the finite sums S, sorted, lo = (nb - 1) // 200 and
   hi = nb - 1 - lo: R = (S[hi] - S[lo]) / k**2, or (S[-1] - S[0]) / k**2 when that is 0.
3. Blur, when it is not given: the smallest b of 1..10 with RHO[b] * R >= 16 * sigma, else 10.
4. Thresholds, in the units of the unscaled gradient magnitude, with s = sigma * N[b] (the noise
   width of a Sobel response after b blurs) and g = R * E[b] (its peak across a unit step):
   high = max(0.25 g, 4.5 s, min(6 s, 0.375 g)), low = max(0.175 g, 3 s, min(4 s, 0.25 g)).
5. Hysteresis applies them scaled as the magnitudes are (times 255 / the largest magnitude):
   ``Thresholds`` are those values, on the 0..255 scale of ``low`` and ``high``. A high above
   255 lies above the strongest edge: nothing stands out from the noise, and the map is empty.
   Where the gradient is 0 everywhere both are 255 (no edges); a high of 0 (no noise and no
   contrast measured) keeps the strongest edges, as ``high=255`` given does.

N[b] and E[b] follow from the integer kernels: G_b = (the 5x5 weights)^(*b) * Sobel-x over
159**b; N[b] = sqrt(sum of G_b**2), E[b] = the largest |sum of G_b's columns up to an offset|;
RHO = E / N = 2.60, 3.49, 4.18, 4.78, 5.31, 5.79, 6.23, 6.64, 7.03, 7.40 for b = 1..10. Both
sigma and R are order statistics: the same picture at 8 and 16 bits (x 257) gives the same
blur and the same edges, and a single hot pixel leaves them where they were.
"""
from __future__ import annotations

from typing import NamedTuple

import quorvale._native as _native


class Thresholds(NamedTuple):
    """The pair that hysteresis uses: pixels >= high are edges, pixels >= low that touch one are."""

    low: float
    high: float


class Choice(NamedTuple):
    """What the detector used on a picture: the blur and the thresholds (chosen by the rule, or
    as given), and the statistics the rule measured (None where nothing was chosen)."""

    blur: int
    low: float
    high: float
    noise: float | None = None  # the standard deviation of the noise, in gray levels
    contrast: float | None = None  # the contrast of the picture's edges, in gray levels

    @property
    def thresholds(self) -> Thresholds:
        return Thresholds(self.low, self.high)


def choice_text(choice: Choice) -> str:
    """The options that give the same map: ``--blur B --low L --high H``, said when no edge
    stands out from the noise."""
    text = f"--blur {choice.blur} --low {threshold_text(choice.low)} --high {threshold_text(choice.high)}"
    return text + " (no edge stands out from the noise)" if choice.high > 255 else text


def applied(low: float, high: float, largest: float, unscaled: bool) -> Thresholds:
    """The thresholds hysteresis applies, for the largest unscaled magnitude ``largest``."""
    return Thresholds(*_native.applied_thresholds(low, high, largest, unscaled))


def threshold_text(value: float) -> str:
    """The shortest text that reads back as the same single-precision float (the detector's
    precision), without a trailing '.'."""
    return _native.float32_text(value)
