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
4. The located offset is ``(o_r, o_c) = (q * step_r, q * step_c)``, or (0, 0) where either is
   not finite or beyond 1.5, or the gradient is 0 or NaN; the unit gradient is
   ``n = (gy / g, gx / g)`` with ``g = sqrt(gy*gy + gx*gx)``, or (0, 0) where g is 0 or not
   finite.

So the point moves along the gradient's true direction, to the peak of a Gaussian fitted through
samples taken where that direction crosses the ring of the eight neighbours (at a distance
between 1 and sqrt(2), which the step keeps). The blurred magnitude of a Gaussian-blurred edge
is close to a Gaussian across it. On a curved edge, though, the blur moves that peak towards
the centre of curvature by about half the blur's variance along the edge over the radius (1.1 /
radius pixels with one blur pass), and noise moves each pixel's peak on its own. So each
position is then refined from the edge pixels around it, those j within 5 rows and columns of
(r, c) (itself included) in row-major order whose unit gradient turns little from p's,
``n_j . n = n_j_r * n_r + n_j_c * n_c >= 0.85``; with t = (-n_c, n_r) along the edge and, for
each such j at (r + dy, c + dx), its position less p's ``d = ((dy + o_j_r) - o_r,
(dx + o_j_c) - o_c)``, ``u_j = t_r * d_r + t_c * d_c`` along the edge and
``v_j = n_r * d_r + n_c * d_c`` across it:

5. The curvature: with weights ``w = (6 - max(|dy|, |dx|)) / 6``, the sums
   ``Suu += (w * u_j) * u_j`` and ``Sus += (w * u_j) * s_j`` with the turn of j's gradient
   ``s_j = -(n_j_r * t_r + n_j_c * t_c)``; ``kappa = Sus / Suu``, or 0 unless Suu > 0. On a
   circle of radius R, s_j = u_j / R: kappa is 1 / R, positive when the centre of the circle
   lies on the gradient's side.
6. The line through the neighbours, the curve taken out: for the j within 2 rows and columns,
   ``v'_j = v_j - (0.5 * kappa) * (u_j * u_j)``, those with -2 <= v'_j <= 2 counted (n) and
   summed: ``Su += u_j``, ``Suu += u_j * u_j``, ``Sv += v'_j``, ``Suv += u_j * v'_j``;
   ``det = n * Suu - Su * Su``; ``a = (Sv * Suu - Su * Suv) / det`` where det > 0.001 or
   det < -0.001, else ``a = Sv / n`` (0 when n is 0): where that line crosses p's normal.
7. The ridge's shift on a curve: ``c = (16 * blur + 7) / 24 + 0.3 * (k * (2 - k))`` with
   ``k = min(|n_r|, |n_c|) / max(|n_r|, |n_c|)``. (16 * blur + 7) / 24 is half the variance
   along an edge across the rows or columns of the blur passes (4/3 each), the pixel's own area
   (1/12) and Sobel's smoothing (1/2); the second term, 0.3 at the diagonal, is what the
   discrete gradient adds there, measured on discs.
8. The refined offset is ``o + (a - c * kappa) * n``, where both of its coordinates lie within
   [-1.5, 1.5] and n is not (0, 0), else the located offset o. The position is
   ``(r + o_r, c + o_c)`` in the picture's coordinates (the centre of pixel (r, c) is (r, c)).

On anti-aliased discs and straight edges (``bench/bench_subpixel.py``) the refined positions lie
0.005 pixels from the true edge on average without noise, 0.02 with noise of σ = 2 and 0.046
with σ = 5, where the located ones lie 0.027, 0.036 and 0.060 from it. Near a corner, where the
neighbours' gradients turn by more than the cut-off allows, fewer neighbours count. No operation
may be fused or reordered: the result is the same, bit for bit, on every instruction set and
number of threads, in memory and tile by tile.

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
