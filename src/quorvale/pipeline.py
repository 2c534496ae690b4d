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
    non_max_suppression,
    sobel_operator,
)

from . import _native
from .arrays import from_numpy

ImageSource = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], Tensor, ArrayLike]
Image = Union[Tensor, NDArray[np.float32]]
SUPPRESSIONS: tuple[str, ...] = ("gradient", "any")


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


def check_suppression(suppression: str) -> None:
    if suppression not in SUPPRESSIONS:
        raise ValueError(f"suppression must be 'gradient' or 'any', got {suppression!r}")


def default_threads() -> int:
    """``QUORVALE_NUM_THREADS`` when set, else the cores this process may run on."""
    setting = os.environ.get("QUORVALE_NUM_THREADS", "").strip()
    if setting:
        try:
            threads = int(setting)
        except ValueError:
            threads = 0
        if threads < 1:
            raise ValueError(f"QUORVALE_NUM_THREADS must be an integer >= 1, got {setting!r}")
        return threads
    return usable_cores()


def usable_cores() -> int:
    """The cores this process may run on (fewer than the machine's in a container or a cpuset)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def check_threads(threads: int | None) -> int:
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")
    return threads


@overload
def canny(  # type: ignore[overload-overlap]  # a Tensor in gives a Tensor out
    image: Tensor, low: float, high: float, blur: int = 1, stages: Literal[False] = False, *,
    threads: int | None = None, suppression: Literal["gradient", "any"] = "gradient",
) -> Tensor: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, stages: Literal[False] = False, *,
    threads: int | None = None, suppression: Literal["gradient", "any"] = "gradient",
) -> NDArray[np.float32]: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, *, stages: Literal[True],
    threads: int | None = None, suppression: Literal["gradient", "any"] = "gradient",
) -> Stages: ...
@overload
def canny(
    image: ImageSource, low: float, high: float, blur: int = 1, stages: bool = False, *,
    threads: int | None = None, suppression: Literal["gradient", "any"] = "gradient",
) -> Image | Stages: ...


def canny(
    image: ImageSource,
    low: float,
    high: float,
    blur: int = 1,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient",
) -> Image | Stages:
    """Detect the edges of a grayscale image.

    ``image`` is a path to an image file (read as 8-bit grayscale), a rank-2 Tensor, or a 2-D
    array-like of gray levels. The image is blurred ``blur`` times with the 5x5 Gaussian kernel,
    its Sobel gradient magnitude is scaled so that its largest value is 255, non-maximum
    suppression thins it, and hysteresis keeps the pixels >= ``high`` and the pixels >= ``low``
    connected to them (8-connected).

    ``suppression="gradient"`` (the default) keeps a pixel only where it is the largest across
    the edge, along the direction of its gradient, so that edges are one pixel thick.
    ``suppression="any"`` keeps it where it is a maximum along any of four directions, the rule
    of ``non_max_suppression``; the result is then exactly that of the chain of single calls.

    The result is the edge map, 255.0 on edges and 0.0 elsewhere: a Tensor when ``image`` is a
    Tensor, otherwise a float32 NumPy array (a view of the result tensor, not a copy). It is the
    same, bit for bit, whatever the number of ``threads`` (default: ``QUORVALE_NUM_THREADS``, or
    the cores this process may use) and whatever the processor. The work runs in native threads
    without holding the GIL. 8-bit arrays and files are read without a float copy.

    With ``stages=True`` the result is a ``Stages`` tuple (blurred, gradient, suppressed, edges)
    of that type, computed by the single calls, whose ``gaussian_blur`` writes one line per pass
    to the process's stdout (``quorvale.silence_native_stdout()`` drops them).

    Each side of the image shrinks by 2*blur + 1 pixels (2 per blur pass, 1 for the Sobel
    kernel): an H x W image gives an (H - 4*blur - 2) x (W - 4*blur - 2) edge map, and output
    pixel (r, c) lies at input pixel (r + 2*blur + 1, c + 2*blur + 1). The one-pixel border of the
    suppressed stage, and so of the edge map, is always 0. The blurred stage shrinks by 2*blur
    and the gradient stage by 2*blur + 1 pixels per side.

    Raises ValueError for thresholds outside 0 <= low <= high, blur < 1, threads < 1, an unknown
    suppression, an image that is not 2-D or smaller than 4*blur + 3 pixels on a side, and
    RuntimeError for a file that cannot be read.
    """
    check_parameters(low, high, blur)
    check_suppression(suppression)
    workers = check_threads(threads)
    if stages:
        return _stages(_as_tensor(image), image, low, high, blur, suppression)

    if isinstance(image, (str, bytes, os.PathLike)):
        image = _native.read_gray(os.fsencode(image))
    if isinstance(image, Tensor):
        _check_size(image.dims, blur)
        return _native.canny_tensor(image, low, high, blur, suppression, workers)
    array = np.asarray(image)
    if array.dtype == np.uint8:
        _check_size(list(array.shape), blur)
        if array.strides[1] != 1 or array.strides[0] < array.shape[1]:  # reversed, repeated rows
            array = np.ascontiguousarray(array)
        return np.asarray(_native.canny_gray8(array, low, high, blur, suppression, workers))
    tensor = from_numpy(array)
    _check_size(tensor.dims, blur)
    return np.asarray(_native.canny_tensor(tensor, low, high, blur, suppression, workers))


def _stages(
    tensor: Tensor, image: ImageSource, low: float, high: float, blur: int, suppression: str
) -> Stages:
    _check_size(tensor.dims, blur)
    blurred = gaussian_blur(tensor, blur)
    gradient = sobel_operator(blurred)
    if suppression == "any":
        suppressed = non_max_suppression(gradient)
    else:
        suppressed = _native.suppress_along_gradient(gradient, blurred)
    edges = hysterisis(suppressed, low, high)
    result = Stages(blurred, gradient, suppressed, edges)
    if not isinstance(image, Tensor):
        result = Stages(*(np.asarray(stage) for stage in result))
    return result


def _as_tensor(image: ImageSource) -> Tensor:
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return from_numpy(_native.read_gray(os.fsencode(image)))
    return from_numpy(image)


def _check_size(dims: list[int], blur: int) -> None:
    if len(dims) != 2:
        raise ValueError(f"canny: expected a 2-D grayscale image, got dims {list(dims)}")
    smallest = 2 * margin(blur) + 1
    if min(dims) < smallest:
        rows, cols = dims
        raise ValueError(
            f"canny: a {rows}x{cols} image is too small for blur={blur}: "
            f"each side needs at least {smallest} pixels"
        )
