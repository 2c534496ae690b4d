"""Edges where they are: the sub-pixel position of each edge pixel, and the edge pixels linked
into chains.

The position of an edge pixel (r, c) of ``canny``'s map is where the gradient magnitude peaks
along the gradient's direction, to a fraction of a pixel. With gx, gy the Sobel responses at
(r, c) (gx across columns, gy across rows) of the blurred picture and M the unscaled
magnitudes sqrt(gy*gy + gx*gx), both as the detector's row kernels compute them, every step in
float32 in the order written:

1. When |gx| >= |gy| and gx != 0: k = |gy| / |gx|, sx = sign(gx), sy = sign(gy) (+1 for
   gy = 0). The gradient's line through (r, c) meets columns c + sx and c - sx at rows
   r + sy*k and r - sy*k; the magnitudes there, between the neighbours along the column,
   ``ahead = M[r, c+sx] + k * (M[r+sy, c+sx] - M[r, c+sx])`` and
   ``behind = M[r, c-sx] + k * (M[r-sy, c-sx] - M[r, c-sx])``; the step to them is
   (step_r, step_c) = (gy / |gx|, gx / |gx|).
2. When |gy| > |gx|: the same with rows and columns exchanged: k = |gx| / |gy|,
   sy = sign(gy), sx = sign(gx) (+1 for gx = 0),
   ``ahead = M[r+sy, c] + k * (M[r+sy, c+sx] - M[r+sy, c])``,
   ``behind = M[r-sy, c] + k * (M[r-sy, c-sx] - M[r-sy, c])``,
   (step_r, step_c) = (gy / |gy|, gx / |gy|).
3. The peak of a Gaussian through the three samples: with L the logarithms of behind,
   M[r, c] and ahead (or the three values themselves where one of them is 0, subnormal or not
   finite), ``curvature = (L_behind + L_ahead) - (L_centre + L_centre)``; q = 0 unless
   curvature < 0 (a plateau, a NaN), else ``q = (L_behind - L_ahead) / (curvature + curvature)``,
   clamped to [-1, 1]. The logarithm of x is computed without libm: x = m * 2**e with m in
   [1, 2) from its bits, halved (and e + 1) when m >= 1.41421356; s = (m - 1) / (m + 1),
   z = s * s; ``log x = e * 0.69314718 + (s + s) * (1 + z * (0.33333334 + z * (0.2 + z *
   (0.14285715 + z * 0.11111111))))``.
4. The position is ``(r + q * step_r, c + q * step_c)``, in the picture's coordinates (the centre
   of pixel (r, c) is (r, c)); where q * step_r or q * step_c is not finite, or beyond 1.5, or
   the gradient is 0 or NaN, it is the centre (r, c).

So the point moves along the gradient's true direction, to the peak of a Gaussian fitted through
samples taken where that direction crosses the ring of the eight neighbours (at a distance
between 1 and sqrt(2), which the step keeps). The blurred magnitude of a Gaussian-blurred edge
is close to a Gaussian across it: on straight edges this is several times closer than a
parabola through the magnitudes along the suppression's direction sector
(``bench/bench_subpixel.py``). On curved edges the blur itself moves the ridge towards the centre
of curvature, by about 1.1 / radius pixels with one blur pass. No operation may be fused or reordered:
the result is the same, bit for bit, on every instruction set and number of threads.

Chains link 8-neighbouring edge pixels; ``edge_chains`` states the rule.
"""
from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from _quorvale import Tensor

import quorvale._native as _native
from .automatic import Choice
from .fused import with_choice
from .inputs import ImageSource, native_input, dims_of
from .parameters import Border, Parameters, Suppression


class EdgeChain(NamedTuple):
    """One chain of edge pixels: the (row, column) positions of its points in order, float32
    (M, 2), and whether it is closed (its last point joins its first)."""

    points: NDArray[np.float32]
    closed: bool


def edge_points(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    border: Border = "reflect",
) -> NDArray[np.float32]:
    """The sub-pixel positions of the edge pixels of ``canny``'s map.

    Parameters
    ----------
    image, low, high, blur, threads, suppression, border
        As in ``canny``, with the same choices when left out: the map is that of ``canny``
        with these arguments.

    Returns
    -------
    numpy.ndarray
        float32, shape (N, 2): one row per edge pixel of the map, in row-major order, holding
        the (row, column) of the edge in the input's coordinates (the centre of pixel (r, c) is
        (r, c)), within 1.5 pixels of that pixel's centre.

    Raises
    ------
    ValueError, TypeError, OSError
        As ``canny`` raises them for these arguments.

    Notes
    -----
    The position is the peak of the gradient magnitude along the gradient's own direction: the
    peak of a Gaussian through the magnitude at the pixel and at the two points where the
    gradient's line crosses the ring of its eight neighbours (linear between the two
    neighbours there). ``quorvale.detector.subpixel`` states the rule exactly. Every step is a
    float32 operation in a fixed order: the result is the same, bit for bit, on every
    instruction set and number of threads. The blur and the gradient are computed again only
    around the edge pixels; the work runs in native threads without holding the GIL.

    References
    ----------
    F. Devernay, "A non-maxima suppression method for edge detection with sub-pixel accuracy",
    INRIA research report 2724, 1995.

    Examples
    --------
    A vertical step from 0 to 200 between columns 5 and 6, whose edge lies halfway between:

    >>> import numpy as np
    >>> from quorvale import edge_points
    >>> step = np.zeros((8, 12), np.uint8)
    >>> step[:, 6:] = 200
    >>> points = edge_points(step, 20, 60)
    >>> points.shape, points.dtype
    ((8, 2), dtype('float32'))
    >>> np.round(points[1:4], 3)
    array([[1. , 5.5],
           [2. , 5.5],
           [3. , 5.5]], dtype=float32)
    """
    positions, _ = _located(image, low, high, blur, threads, suppression, border, chains=False)
    return positions


def edge_chains(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    border: Border = "reflect",
) -> list[EdgeChain]:
    """The edge pixels of ``canny``'s map linked into chains of sub-pixel positions.

    Parameters
    ----------
    image, low, high, blur, threads, suppression, border
        As in ``edge_points``.

    Returns
    -------
    list of EdgeChain
        ``(points, closed)`` for each chain: its points' (row, column) positions, float32
        (M, 2), as ``edge_points`` gives them, in the order of the chain, and whether the chain
        is a closed curve (its last point joins its first, which is not repeated).

    Notes
    -----
    Two edge pixels are linked when they are 4-neighbours, or diagonal neighbours that share no
    4-neighbour on the edge (a corner is one link, not a triangle). A pixel with two links
    continues a chain; ends, junctions (three links or more) and lone pixels end one. The
    chains are taken in this order: from each pixel that ends chains, in row-major order, each
    of its links not yet walked, in the order E, SE, S, SW, W, NW, N, NE (E is the next
    column, S the next row), starts a chain that runs to the next such pixel; a junction
    is the first or last point of every chain that meets it, and a lone pixel is a chain of
    one point. Then each loop of two-link pixels left is a closed chain, from its first pixel in
    row-major order along its first link in that order. Each edge pixel that is not a junction
    lies on exactly one chain.

    Examples
    --------
    A disc gives one closed chain:

    >>> import numpy as np
    >>> from quorvale import edge_chains
    >>> y, x = np.mgrid[:40, :40]
    >>> disc = np.where(np.hypot(y - 19.5, x - 20.2) < 12, 150, 50).astype(np.uint8)
    >>> chains = edge_chains(disc, 20, 60)
    >>> len(chains), chains[0].closed, chains[0].points.dtype
    (1, True, dtype('float32'))
    """
    (positions, ends, closed), _ = _located(image, low, high, blur, threads, suppression, border, chains=True)
    starts = np.concatenate(([0], ends[:-1]))
    return [EdgeChain(positions[a:b], bool(c)) for a, b, c in zip(starts.tolist(), ends.tolist(), closed.tolist())]


def _located(
    image: ImageSource, low: float | None, high: float | None, blur: int | None, threads: int | None,
    suppression: Suppression, border: Border, *, chains: bool,
) -> tuple[Any, Choice]:
    """The native result of ``edge_points`` or ``edge_chains``, and the choice it ran with."""
    parameters = Parameters.checked(low, high, blur, suppression, "same", threads, border)
    source = native_input(image)
    pixels = np.asarray(source) if isinstance(source, Tensor) else source

    def detect(choice: Choice) -> tuple[Any, float]:
        arguments = (
            pixels, choice.low, choice.high, choice.blur, parameters.native_suppression, parameters.threads,
            parameters.native_border, parameters.chosen,
        )
        if chains:
            positions, ends, closed, largest = _native.edge_chains(*arguments)
            return (positions, ends, closed), largest
        return _native.edge_points(*arguments)

    return with_choice(source, dims_of(source), parameters, detect, "uint8")
