"""The whole edge detector in one call: blur, Sobel, non-maximum suppression, hysteresis."""
from __future__ import annotations

import os
from typing import Literal, NamedTuple, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvale import (
    Tensor,
    gaussian_blur,
    hysterisis,
    imread,
    non_max_suppression,
    sobel_operator,
)

from .arrays import from_numpy

ImageSource = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], Tensor, ArrayLike]
Image = Union[Tensor, NDArray[np.float32]]


class Stages(NamedTuple):
    """Every stage of one run of the detector, in pipeline order."""

    blurred: Image
    gradient: Image
    suppressed: Image
    edges: Image


def margin(blur: int) -> int:
    """Pixels lost on each side of the image: 2 per blur pass and 1 for the Sobel kernel."""
    return 2 * blur + 1


def check_parameters(low: float, high: float, blur: int) -> None:
    """Raise ValueError or TypeError unless 0 <= low <= high and blur is an int >= 1."""
    if not 0 <= low <= high:
        raise ValueError(f"thresholds must satisfy 0 <= low <= high, got low={low}, high={high}")
    if isinstance(blur, bool) or not isinstance(blur, int):
        raise TypeError(f"blur must be an int, got {type(blur).__name__}")
    if blur < 1:
        raise ValueError(f"blur must be >= 1, got {blur}")


@overload
def canny(  # type: ignore[overload-overlap]  # a Tensor in gives a Tensor out
    image: Tensor, low: float, high: float, blur: int = 1, stages: Literal[False] = False
) -> Tensor: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, stages: Literal[False] = False
) -> NDArray[np.float32]: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, *, stages: Literal[True]
) -> Stages: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, stages: bool = False
) -> Image | Stages: ...


def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, stages: bool = False
) -> Image | Stages:
    """Detect the edges of a grayscale image.

    ``image`` is a path to an image file (read as 8-bit grayscale with ``imread``), a rank-2
    Tensor, or a 2-D array-like of gray levels (converted with ``from_numpy``). The image is
    blurred ``blur`` times with the 5x5 Gaussian kernel, its Sobel gradient magnitude is scaled so
    that its largest value is 255, non-maximum suppression thins it, and hysteresis keeps the
    pixels >= ``high`` and the pixels >= ``low`` connected to them (8-connected).

    The result is the edge map, 255.0 on edges and 0.0 elsewhere: a Tensor when ``image`` is a
    Tensor, otherwise a float32 NumPy array (a view of the result tensor, not a copy). With
    ``stages=True`` it is a ``Stages`` tuple (blurred, gradient, suppressed, edges) of that type.

    Each side of the image shrinks by 2*blur + 1 pixels (2 per blur pass, 1 for the Sobel
    kernel): an H x W image gives an (H - 4*blur - 2) x (W - 4*blur - 2) edge map, and output
    pixel (r, c) lies at input pixel (r + 2*blur + 1, c + 2*blur + 1). The one-pixel border of the
    suppressed stage, and so of the edge map, is always 0. The blurred stage shrinks by 2*blur
    and the gradient stage by 2*blur + 1 pixels per side.

    ``gaussian_blur`` writes one line per pass to the process's stdout; wrap the call in
    ``quorvale.silence_native_stdout()`` to drop them.

    Raises ValueError for thresholds outside 0 <= low <= high, blur < 1, an image that is not 2-D
    or smaller than 4*blur + 3 pixels on a side, and RuntimeError for a file that cannot be read.
    """
    check_parameters(low, high, blur)
    tensor = _as_tensor(image)
    _check_size(tensor, blur)

    blurred = gaussian_blur(tensor, blur)
    gradient = sobel_operator(blurred)
    suppressed = non_max_suppression(gradient)
    edges = hysterisis(suppressed, low, high)

    result = Stages(blurred, gradient, suppressed, edges)
    if not isinstance(image, Tensor):
        result = Stages(*(np.asarray(stage) for stage in result))
    return result if stages else result.edges


def _as_tensor(image: ImageSource) -> Tensor:
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return imread(os.fsencode(image))
    return from_numpy(image)


def _check_size(image: Tensor, blur: int) -> None:
    if image.rank != 2:
        raise ValueError(f"canny: expected a 2-D grayscale image, got dims {image.dims}")
    smallest = 2 * margin(blur) + 1
    if min(image.dims) < smallest:
        rows, cols = image.dims
        raise ValueError(
            f"canny: a {rows}x{cols} image is too small for blur={blur}: "
            f"each side needs at least {smallest} pixels"
        )
