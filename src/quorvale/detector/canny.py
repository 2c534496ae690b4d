"""The detector's public functions: ``canny`` and ``thresholds``."""
from __future__ import annotations

from typing import Any, Literal, NamedTuple, overload

import numpy as np
from numpy.typing import NDArray

from _quorvale import Tensor, hysterisis

import quorvale._native as _native
from ..native_output import silence_native_stdout
from .automatic import Thresholds, thresholds_of
from .chain import Image, Stages, run_chain
from .geometry import blur_margin, framed, margin
from .inputs import ImageSource, NativeInput, as_tensor, dims_of, native_input
from .parameters import Parameters, Size, Suppression, check_picture, out_of_memory


class Detection(NamedTuple):
    """What one run of the detector gives: its result and the thresholds it used."""

    result: Image | Stages[Any]
    thresholds: Thresholds


@overload
def canny(  # type: ignore[overload-overlap]  # a Tensor in gives a Tensor out
    image: Tensor, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same",
) -> Tensor: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same",
) -> NDArray[np.float32]: ...
@overload
def canny(  # type: ignore[overload-overlap]
    image: Tensor, low: float | None = None, high: float | None = None, blur: int = 1, *,
    stages: Literal[True], threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same",
) -> Stages[Tensor]: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1, *,
    stages: Literal[True], threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same",
) -> Stages[NDArray[np.float32]]: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int = 1,
    stages: bool = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same",
) -> Image | Stages[Any]: ...


def canny(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int = 1,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    size: Size = "same",
) -> Image | Stages[Any]:
    """Detect the edges of a grayscale image.

    The image is blurred ``blur`` times with the 5x5 Gaussian kernel, its Sobel gradient
    magnitude is scaled so that its largest value is 255, suppression thins it, and hysteresis
    keeps the pixels >= ``high`` and the pixels >= ``low`` connected to them (8-connected).

    Parameters
    ----------
    image : str, bytes, os.PathLike, Tensor or array_like
        A path to an image file, read at its stored depth (``quorvale.pictures.reading``
        states how every format, depth and colour comes in), a rank-2 Tensor, or a 2-D
        array-like of gray levels of any real dtype. uint8 and float32 arrays are read without
        a copy.
    low, high : float, optional
        The hysteresis thresholds, ``0 <= low <= high``, on the 0..255 scale of the gradient.
        Leave both out to have them chosen from the image: ``high`` by Otsu's method on the
        values of the suppressed gradient that are not 0, and ``low = high / 2``
        (``thresholds`` gives the pair; ``quorvale.detector.automatic`` states the rule).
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
    suppression: Suppression = "gradient",
    size: Size = "same",
) -> Detection:
    """``canny``, with the thresholds that it used (the ones given, or the ones it chose)."""
    parameters = Parameters.checked(low, high, blur, suppression, size, threads)
    if stages:
        return _stages(as_tensor(image), isinstance(image, Tensor), parameters)
    source = native_input(image)
    dims = dims_of(source)
    check_picture(dims, parameters.blur)
    try:
        if parameters.chosen:
            suppressed = suppressed_stage(source, parameters)
            chosen = thresholds_of(suppressed)
            edges = hysterisis(suppressed, *chosen)
            if parameters.size == "same":
                edges = framed(edges, dims, margin(parameters.blur))
        else:
            chosen = Thresholds(*parameters.thresholds)
            edges = _native_canny(source, parameters)
    except MemoryError:
        raise out_of_memory(dims) from None
    return Detection(edges if isinstance(image, Tensor) else np.asarray(edges), chosen)


def thresholds(
    image: ImageSource,
    blur: int = 1,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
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
    parameters = Parameters.checked(None, None, blur, suppression, threads=threads)
    source = native_input(image)
    check_picture(dims_of(source), parameters.blur)
    return thresholds_of(suppressed_stage(source, parameters))


def suppressed_stage(source: NativeInput, parameters: Parameters) -> Tensor:
    """The suppressed gradient of a Tensor or of rows of gray levels, by the fused detector: the stage
    that hysteresis classifies, ``2 * margin(blur)`` smaller than the picture."""
    arguments = (parameters.blur, parameters.native_suppression, parameters.threads)
    if isinstance(source, Tensor):
        return _native.suppressed_tensor(source, *arguments)
    return _native.suppressed_pixels(source, *arguments)


def _native_canny(source: NativeInput, parameters: Parameters) -> Tensor:
    """The edge map by the fused detector, written straight into the zero frame for "same"."""
    arguments = (
        *parameters.thresholds, parameters.blur, parameters.native_suppression,
        parameters.threads, parameters.size == "same",
    )
    if isinstance(source, Tensor):
        return _native.canny_tensor(source, *arguments)
    return _native.canny_pixels(source, *arguments)


def _stages(tensor: Tensor, as_tensors: bool, parameters: Parameters) -> Detection:
    check_picture(tensor.dims, parameters.blur)
    with silence_native_stdout():  # the blur's progress lines are the stage functions' own
        result, chosen = run_chain(tensor, parameters)
    if parameters.size == "same":
        width = margin(parameters.blur)
        widths = (blur_margin(parameters.blur), width, width, width)
        result = Stages(*(framed(stage, tensor.dims, w) for stage, w in zip(result, widths)))
    if as_tensors:
        return Detection(result, chosen)
    return Detection(Stages(*(np.asarray(stage) for stage in result)), chosen)
