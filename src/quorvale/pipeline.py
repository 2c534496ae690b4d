"""The whole edge detector in one call: blur, Sobel, non-maximum suppression, hysteresis."""
from __future__ import annotations

import os
from collections.abc import Sequence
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
from .auto_thresholds import Thresholds, thresholds_of
from .reading import read_gray

ImageSource = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], Tensor, ArrayLike]
Image = Union[Tensor, NDArray[np.float32]]
SUPPRESSIONS: tuple[str, ...] = ("gradient", "any")
SIZES: tuple[str, ...] = ("same", "valid")


class Stages(NamedTuple):
    """Every stage of one run of the detector, in pipeline order.

    ``canny(..., stages=True)`` and ``stage_chain`` give them.

    Attributes
    ----------
    blurred : Tensor or numpy.ndarray
        The image after ``blur`` passes of the Gaussian kernel.
    gradient : Tensor or numpy.ndarray
        The Sobel gradient magnitude, scaled so that its largest value is 255.
    suppressed : Tensor or numpy.ndarray
        The gradient after suppression: what hysteresis classifies.
    edges : Tensor or numpy.ndarray
        The edge map, 255.0 on edges and 0.0 elsewhere.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvale import canny, silence_native_stdout
    >>> with silence_native_stdout():
    ...     stages = canny(np.zeros((12, 12), np.uint8), 20, 60, stages=True, size="valid")
    >>> stages._fields
    ('blurred', 'gradient', 'suppressed', 'edges')
    >>> [stage.shape for stage in stages]
    [(8, 8), (6, 6), (6, 6), (6, 6)]
    """

    blurred: Image
    gradient: Image
    suppressed: Image
    edges: Image


def margin(blur: int) -> int:
    """Pixels lost on each side of the image: 2 per blur pass and 1 for the Sobel kernel."""
    return 2 * blur + 1


class Detection(NamedTuple):
    """What one run of the detector gives: its result and the thresholds it used."""

    result: Image | Stages
    thresholds: Thresholds


def check_parameters(low: float | None, high: float | None, blur: int) -> None:
    """Raise ValueError or TypeError unless 0 <= low <= high (or both are None, for thresholds
    chosen from the image) and blur is an int >= 1."""
    if (low is None) != (high is None):
        raise ValueError(
            "low and high go together: give both, or neither to have them chosen from the image "
            f"(got low={low}, high={high})"
        )
    if low is not None and high is not None and not 0 <= low <= high:
        raise ValueError(f"thresholds must satisfy 0 <= low <= high, got low={low}, high={high}")
    if isinstance(blur, bool) or not isinstance(blur, int):
        raise TypeError(f"blur must be an int, got {type(blur).__name__}")
    if blur < 1:
        raise ValueError(f"blur must be >= 1, got {blur}")


def check_suppression(suppression: str) -> None:
    if suppression not in SUPPRESSIONS:
        raise ValueError(f"suppression must be 'gradient' or 'any', got {suppression!r}")


def check_size(size: str) -> None:
    if size not in SIZES:
        raise ValueError(f"size must be 'same' or 'valid', got {size!r}")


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
    image: Tensor, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient", size: Literal["same", "valid"] = "same",
) -> Tensor: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient", size: Literal["same", "valid"] = "same",
) -> NDArray[np.float32]: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1, *,
    stages: Literal[True], threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient", size: Literal["same", "valid"] = "same",
) -> Stages: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: bool = False, *, threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient", size: Literal["same", "valid"] = "same",
) -> Image | Stages: ...


def canny(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int = 1,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient",
    size: Literal["same", "valid"] = "same",
) -> Image | Stages:
    """Detect the edges of a grayscale image.

    The image is blurred ``blur`` times with the 5x5 Gaussian kernel, its Sobel gradient
    magnitude is scaled so that its largest value is 255, suppression thins it, and hysteresis
    keeps the pixels >= ``high`` and the pixels >= ``low`` connected to them (8-connected).

    Parameters
    ----------
    image : str, bytes, os.PathLike, Tensor or array_like
        A path to an image file (read as 8-bit grayscale), a rank-2 Tensor, or a 2-D
        array-like of gray levels. 8-bit arrays and files are read without a float copy.
    low, high : float, optional
        The hysteresis thresholds, ``0 <= low <= high``, on the 0..255 scale of the gradient.
        Leave both out to have them chosen from the image: ``high`` by Otsu's method on the
        values of the suppressed gradient that are not 0, and ``low = high / 2``
        (``thresholds`` gives the pair; ``quorvale.auto_thresholds`` states the rule).
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    stages : bool, default False
        Return every stage as a ``Stages`` tuple, computed by ``stage_chain``, the single
        stage calls.
    threads : int, optional
        Native threads to use, at least 1. Default: ``QUORVALE_NUM_THREADS``, or the cores
        this process may use.
    suppression : {"gradient", "any"}, default "gradient"
        ``"gradient"`` keeps a pixel only where it is the largest across the edge, along the
        direction of its gradient, so that edges are one pixel thick. ``"any"`` keeps it where
        it is a maximum along any of four directions, the rule of ``non_max_suppression``.
    size : {"same", "valid"}, default "same"
        ``"same"`` places the result inside a frame of zeros ``2*blur + 1`` pixels wide, so
        that it has the input's size and edge pixel (r, c) lies on input pixel (r, c).
        ``"valid"`` gives what the detector sees alone, ``2*blur + 1`` pixels smaller on each
        side; its pixel (r, c) lies on input pixel (r + 2*blur + 1, c + 2*blur + 1).

    Returns
    -------
    Tensor, numpy.ndarray or Stages
        The edge map, 255.0 on edges and 0.0 elsewhere: a Tensor when ``image`` is a Tensor,
        otherwise a float32 NumPy array (a view of the result tensor, not a copy). With
        ``stages=True``, the ``Stages`` (blurred, gradient, suppressed, edges) of that type,
        each placed as ``size`` says: the blurred stage loses ``2*blur`` pixels on each side,
        the others ``2*blur + 1``.

    Raises
    ------
    ValueError
        For thresholds outside ``0 <= low <= high``, only one of ``low`` and ``high`` given,
        ``blur < 1``, ``threads < 1``, an unknown ``suppression`` or ``size``, or an image
        that is not 2-D or is smaller than ``4*blur + 3`` pixels on a side.
    TypeError
        For a ``blur`` or ``threads`` that is not an int.
    OSError
        For a path that leads to no file that can be opened: ``FileNotFoundError``,
        ``PermissionError``, ``IsADirectoryError``.
    quorvale.reading.UnreadablePicture
        A ValueError, for a file that holds no picture that quorvale reads; its message names the
        file and the cause.

    Notes
    -----
    The result is the same, bit for bit, whatever the number of threads and whatever the
    processor; with ``suppression="any"`` it is that of the chain of single calls. The work
    runs in native threads without holding the GIL. The one-pixel border of the suppressed
    stage, and so of the valid edge map, is always 0.

    With ``stages=True``, ``gaussian_blur`` writes one line per pass to the process's standard
    output; ``silence_native_stdout()`` drops them.

    Examples
    --------
    A vertical step between columns 5 and 6 gives an edge on column 5, on the rows that the
    detector sees whole:

    >>> import numpy as np
    >>> from quorvale import canny
    >>> step = np.zeros((12, 12), np.uint8)
    >>> step[:, 6:] = 200
    >>> edges = canny(step, 20, 60)
    >>> edges.shape, edges.dtype
    ((12, 12), dtype('float32'))
    >>> np.flatnonzero(edges.any(axis=0)), np.flatnonzero(edges.any(axis=1))
    (array([5]), array([4, 5, 6, 7]))
    >>> canny(step, 20, 60, size="valid").shape
    (6, 6)
    """
    return detect(
        image, low, high, blur, stages, threads=threads, suppression=suppression, size=size
    ).result


def detect(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int = 1,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient",
    size: Literal["same", "valid"] = "same",
) -> Detection:
    """``canny``, with the thresholds that it used (the ones given, or the ones it chose)."""
    check_parameters(low, high, blur)
    check_suppression(suppression)
    check_size(size)
    workers = check_threads(threads)
    if stages:
        return _stages(_as_tensor(image), image, low, high, blur, suppression, size)

    source = _native_input(image)
    dims = _dims(source)
    _check_size(dims, blur)
    if low is None or high is None:
        suppressed = suppressed_stage(source, blur, suppression, workers)
        chosen = thresholds_of(suppressed)
        edges = hysterisis(suppressed, *chosen)
        if size == "same":
            edges = framed(edges, dims, margin(blur))
    else:
        chosen = Thresholds(low, high)
        framed_edges = size == "same"  # written straight into the zero frame
        if isinstance(source, Tensor):
            edges = _native.canny_tensor(source, low, high, blur, suppression, workers, framed_edges)
        else:
            edges = _native.canny_gray8(source, low, high, blur, suppression, workers, framed_edges)
    return Detection(edges if isinstance(image, Tensor) else np.asarray(edges), chosen)


def thresholds(
    image: ImageSource,
    blur: int = 1,
    *,
    threads: int | None = None,
    suppression: Literal["gradient", "any"] = "gradient",
) -> Thresholds:
    """The thresholds that ``canny(image, blur=blur)`` chooses, as ``(low, high)``.

    Parameters
    ----------
    image : str, bytes, os.PathLike, Tensor or array_like
        What ``canny`` takes: a path to an image file, a rank-2 Tensor or a 2-D array-like.
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    threads : int, optional
        Native threads to use, as in ``canny``.
    suppression : {"gradient", "any"}, default "gradient"
        The suppression whose result the thresholds are chosen from, as in ``canny``.

    Returns
    -------
    Thresholds
        ``(low, high)``, floats.

    Raises
    ------
    ValueError, TypeError, OSError
        As ``canny`` raises them for these arguments.

    Notes
    -----
    ``high`` is Otsu's threshold of the values of the suppressed gradient (the stage that
    hysteresis classifies, scaled to 0..255) that are not 0, on a histogram of 256 bins of width
    1; ``low = high / 2``. ``quorvale.auto_thresholds`` states the rule in full. An image with no
    gradient gives (0.5, 1.0), and so an empty edge map.

    Examples
    --------
    A bright disc on a dark ground: the strong edges are the steepest of its rim.

    >>> import numpy as np
    >>> from quorvale import thresholds
    >>> y, x = np.mgrid[:16, :16]
    >>> disc = np.where(np.hypot(y - 7.5, x - 7.5) < 5, 200, 40).astype(np.uint8)
    >>> thresholds(disc)
    Thresholds(low=121.0, high=242.0)
    >>> thresholds(np.zeros((16, 16)))
    Thresholds(low=0.5, high=1.0)
    """
    check_parameters(None, None, blur)
    check_suppression(suppression)
    source = _native_input(image)
    _check_size(_dims(source), blur)
    return thresholds_of(suppressed_stage(source, blur, suppression, check_threads(threads)))


def framed(stage: Tensor | ArrayLike, dims: Sequence[int], width: int) -> Tensor:
    """``stage`` placed inside a frame of zeros ``width`` pixels wide, as a new dims[0] x dims[1]
    Tensor: one allocation (zeroed) and one copy."""
    result = Tensor(*dims)
    np.asarray(result)[width : dims[0] - width, width : dims[1] - width] = np.asarray(stage)
    return result


def _native_input(image: ImageSource) -> Tensor | NDArray[np.uint8]:
    """What the native detector reads: a Tensor, or rows of bytes (files, uint8 arrays)."""
    if isinstance(image, (str, bytes, os.PathLike)):
        return read_gray(image)
    if isinstance(image, Tensor):
        return image
    array = np.asarray(image)
    if array.dtype == np.uint8:
        # Rows must be contiguous and in order: reversed or repeated rows are copied too.
        if array.ndim == 2 and (array.strides[1] != 1 or array.strides[0] < array.shape[1]):
            array = np.ascontiguousarray(array)
        return array
    return from_numpy(array)


def _dims(source: Tensor | NDArray[np.uint8]) -> list[int]:
    return list(source.dims) if isinstance(source, Tensor) else list(source.shape)


def suppressed_stage(
    source: Tensor | NDArray[np.uint8], blur: int, suppression: str, threads: int
) -> Tensor:
    """The suppressed gradient of a Tensor or of rows of bytes, by the fused detector: the stage
    that hysteresis classifies, (H - 4*blur - 2) x (W - 4*blur - 2)."""
    if isinstance(source, Tensor):
        return _native.suppressed_tensor(source, blur, suppression, threads)
    return _native.suppressed_gray8(source, blur, suppression, threads)


def stage_chain(
    image: Tensor,
    low: float | None,
    high: float | None,
    blur: int = 1,
    suppression: Literal["gradient", "any"] = "any",
) -> Stages:
    """Run the detector as the chain of single stage calls, each stage at its own size.

    This is the detector's definition, written once: ``gaussian_blur``, then
    ``sobel_operator``, then the suppression, then ``hysterisis``. ``canny(..., stages=True)``
    runs it, and the tests, benchmarks and fuzzers compare the fused detector with it.

    Parameters
    ----------
    image : Tensor
        A rank-2 tensor of gray levels, at least ``4*blur + 3`` pixels on each side.
    low, high : float or None
        The hysteresis thresholds, ``0 <= low <= high``; both None to have them chosen from
        the suppressed stage, as ``canny`` chooses them.
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    suppression : {"any", "gradient"}, default "any"
        ``"any"`` is ``non_max_suppression``; ``"gradient"`` keeps a pixel only where it is
        the largest along its gradient's direction (``canny``'s default).

    Returns
    -------
    Stages
        Tensors ``(blurred, gradient, suppressed, edges)`` at their valid sizes: the blurred
        stage is ``2*blur`` pixels smaller than ``image`` on each side, the others
        ``2*blur + 1``.

    Raises
    ------
    TypeError
        If ``image`` is not a Tensor, or ``blur`` is not an int.
    ValueError
        For the arguments that ``canny`` refuses: thresholds outside ``0 <= low <= high``,
        only one of them given, ``blur < 1``, an unknown suppression, an image that is not
        2-D or is too small.

    Notes
    -----
    ``gaussian_blur`` writes one line per pass to the process's standard output; wrap the
    call in ``silence_native_stdout()`` to drop them.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvale import from_numpy, silence_native_stdout
    >>> from quorvale.pipeline import stage_chain
    >>> step = np.zeros((9, 9), np.float32)
    >>> step[:, 5:] = 200
    >>> with silence_native_stdout():
    ...     stages = stage_chain(from_numpy(step), 20, 60)
    >>> [stage.dims for stage in stages]
    [[5, 5], [3, 3], [3, 3], [3, 3]]
    >>> np.asarray(stages.edges)[1]
    array([  0., 255.,   0.], dtype=float32)
    """
    if not isinstance(image, Tensor):
        raise TypeError(f"stage_chain: expected a Tensor, got {type(image).__name__}")
    check_parameters(low, high, blur)
    check_suppression(suppression)
    _check_size(image.dims, blur)
    return _chain(image, low, high, blur, suppression)[0]


def _chain(
    tensor: Tensor, low: float | None, high: float | None, blur: int, suppression: str
) -> tuple[Stages, Thresholds]:
    """``stage_chain`` on arguments already checked, with the thresholds it used."""
    blurred = gaussian_blur(tensor, blur)
    gradient = sobel_operator(blurred)
    if suppression == "any":
        suppressed = non_max_suppression(gradient)
    else:
        suppressed = _native.suppress_along_gradient(gradient, blurred)
    chosen = thresholds_of(suppressed) if low is None or high is None else Thresholds(low, high)
    edges = hysterisis(suppressed, *chosen)
    return Stages(blurred, gradient, suppressed, edges), chosen


def _stages(
    tensor: Tensor, image: ImageSource, low: float | None, high: float | None, blur: int,
    suppression: str, size: str,
) -> Detection:
    _check_size(tensor.dims, blur)
    result, chosen = _chain(tensor, low, high, blur, suppression)
    if size == "same":
        widths = (2 * blur, margin(blur), margin(blur), margin(blur))
        result = Stages(*(framed(stage, tensor.dims, w) for stage, w in zip(result, widths)))
    if not isinstance(image, Tensor):
        result = Stages(*(np.asarray(stage) for stage in result))
    return Detection(result, chosen)


def _as_tensor(image: ImageSource) -> Tensor:
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return from_numpy(read_gray(image))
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
