"""Pictures for people: edges drawn over their picture, and pictures made small enough to show."""
from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Pure red: it stands out on every gray level.
EDGE_COLOUR: tuple[int, int, int] = (255, 0, 0)


def overlay(
    gray: ArrayLike, edges: ArrayLike, colour: tuple[int, int, int] = EDGE_COLOUR
) -> NDArray[np.uint8]:
    """The 8-bit gray picture as RGB, with the pixels where ``edges`` is not 0 in ``colour``.

    ``edges`` must have the picture's size: an edge map of ``canny(..., size="same")``.
    """
    picture = np.asarray(gray)
    mask = np.asarray(edges) != 0
    if picture.ndim != 2 or picture.shape != mask.shape:
        raise ValueError(
            f"overlay: the edge map {mask.shape} and the gray picture {picture.shape} must be "
            "2-D and of one size"
        )
    rgb = np.repeat(picture.astype(np.uint8, copy=False)[..., np.newaxis], 3, axis=2)
    rgb[mask] = colour
    return rgb


def shrink_factor(shape: tuple[int, ...], largest: tuple[int, int]) -> int:
    """The smallest whole factor that brings ``shape`` (rows, cols) within ``largest``."""
    rows, cols = shape[:2]
    return max(1, -(-rows // largest[0]), -(-cols // largest[1]))


def shrink(
    picture: NDArray[np.uint8], factor: int, keep_largest: bool = False
) -> NDArray[np.uint8]:
    """``picture`` reduced ``factor`` times in each direction, over whole blocks (a last partial
    row or column of blocks is left out). Each block gives its mean, rounded, or with
    ``keep_largest`` its largest value, so that a line one pixel thick stays in sight."""
    if factor == 1:
        return picture
    rows, cols = picture.shape[0] // factor, picture.shape[1] // factor
    blocks = picture[: rows * factor, : cols * factor].reshape(
        rows, factor, cols, factor, *picture.shape[2:]
    )
    if keep_largest:
        return np.asarray(blocks.max(axis=(1, 3)), dtype=np.uint8)
    return np.asarray(np.rint(blocks.mean(axis=(1, 3))), dtype=np.uint8)


def displayed(gray: NDArray[np.generic], depth: str | None = None) -> NDArray[np.uint8]:
    """Gray levels as 8 bits to look at: uint8 as they are, and those of a picture stored in 8
    bits (``depth`` "uint8", such as colour made gray) rounded to the nearest level; any other
    depth stretched linearly so that the smallest finite value becomes 0 and the largest 255,
    rounded to the nearest (NaN shown as 0, infinities as 0 and 255; a picture of one value all
    0)."""
    values = np.asarray(gray)
    if values.dtype == np.uint8:
        return values
    if depth == "uint8":  # already on the 8-bit scale: a stretch would change its levels
        return np.clip(np.rint(values), 0, 255).astype(np.uint8)
    values = values.astype(np.float64)
    finite = np.isfinite(values)
    if not finite.any():
        return np.where(values == np.inf, 255, 0).astype(np.uint8)
    low, high = values[finite].min(), values[finite].max()
    scale = 255.0 / (high - low) if high > low else 0.0
    with np.errstate(invalid="ignore"):
        stretched = np.rint((np.clip(values, low, high) - low) * scale)
    return np.where(np.isnan(values), 0, stretched).astype(np.uint8)
