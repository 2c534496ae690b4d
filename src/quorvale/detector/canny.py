"""The detector's public functions: ``canny`` and ``thresholds``."""
from __future__ import annotations

from typing import Any, Literal, NamedTuple, overload

import numpy as np
from numpy.typing import NDArray

from _quorvale import Tensor, hysterisis

import quorvale._native as _native
from ..native_output import silence_native_stdout
from ..arrays import from_numpy
from .automatic import Choice, Thresholds
from .chain import Image, Stages, run_chain
from .geometry import blur_margin, framed, margin, tile_halo
from .fused import NativeInput, choice_for, fused_edges
from .inputs import ImageSource, as_tensor, dims_of, native_input
from .parameters import Border, Parameters, Size, Suppression, check_picture


class Detection(NamedTuple):
    """What one run of the detector gives: its result, the thresholds hysteresis applied, and
    the whole choice (blur and thresholds, with the statistics of the rule when it chose)."""

    result: Image | NDArray[Any] | Stages[Any]
    thresholds: Thresholds
    choice: Choice


@overload
def canny(  # type: ignore[overload-overlap]  # a Tensor in gives a Tensor out
    image: Tensor, low: float | None = None, high: float | None = None, blur: int | None = None,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: type[np.float32] = np.float32,
) -> Tensor: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int | None = None,
    stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: type[np.float32] = np.float32,
) -> NDArray[np.float32]: ...
@overload
def canny(
    image: ImageSource | Tensor, low: float | None = None, high: float | None = None,
    blur: int | None = None, stages: Literal[False] = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: Any,
) -> NDArray[Any]: ...
@overload
def canny(  # type: ignore[overload-overlap]
    image: Tensor, low: float | None = None, high: float | None = None, blur: int | None = None, *,
    stages: Literal[True], threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: type[np.float32] = np.float32,
) -> Stages[Tensor]: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int | None = None, *,
    stages: Literal[True], threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: type[np.float32] = np.float32,
) -> Stages[NDArray[np.float32]]: ...
@overload
def canny(
    image: ImageSource, low: float | None = None, high: float | None = None, blur: int | None = None,
    stages: bool = False, *, threads: int | None = None,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect",
    dtype: Any = np.float32,
) -> Image | Stages[Any]: ...


def canny(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    size: Size = "same",
    border: Border = "reflect",
    dtype: Any = np.float32,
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
        array-like of gray levels of any real dtype. uint8, uint16 and float32 arrays are
        read without a copy (16-bit levels widened to float32 row by row, exactly).
    low, high : float, optional
        The hysteresis thresholds, ``0 <= low <= high <= 255``, on the scale of the gradient
        scaled so that its largest magnitude is 255 (``high=255`` keeps the strongest edges).
        Leave both out to have them chosen from the picture's noise and contrast
        (``quorvale.detector.automatic`` states the rule; ``choose`` gives the choice).
    blur : int, optional
        Passes of the 5x5 Gaussian kernel, at least 1. Default: chosen with the thresholds from
        the picture's noise, or 1 when the thresholds are given.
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
        With ``border="none"``: ``"same"`` places the result inside a frame of zeros
        ``2*blur + 1`` pixels wide, so that it has the input's size and edge pixel (r, c) lies
        on input pixel (r, c); ``"valid"`` gives what the detector sees alone, ``2*blur + 1``
        pixels smaller on each side, its pixel (r, c) on input pixel
        (r + 2*blur + 1, c + 2*blur + 1). With the border extended the map always has the
        input's size.
    border : {"reflect", "none"}, default "reflect"
        ``"reflect"`` extends the picture by ``2*blur + 2`` pixels on each side, mirrored about
        its edge pixels (OpenCV's default, BORDER_REFLECT_101), and cuts the map back to the
        picture, so that edges are found up to the border and any picture of at least 1x1
        pixels has a map. ``"none"`` runs on the
        picture as it is: no edge within ``2*blur + 1`` pixels of its border.

    Returns
    -------
    Tensor, numpy.ndarray or Stages
        The edge map, 255.0 on edges and 0.0 elsewhere: a Tensor when ``image`` is a Tensor,
        otherwise a float32 NumPy array (a view of the result tensor, not a copy). With
        ``stages=True``, the ``Stages`` (blurred, gradient, suppressed, edges) of that type,
        by the chain of single stage calls on the picture (extended as ``border`` says), each
        of the input's size (with ``border="none"``, placed as ``size`` says: the blurred stage
        loses ``2*blur`` pixels on each side, the others ``2*blur + 1``).

    Raises
    ------
    ValueError
        For thresholds outside ``0 <= low <= high <= 255``, only one of ``low`` and ``high``
        given, ``blur < 1``, ``threads < 1``, an unknown ``suppression``, ``size``, ``border``
        or ``dtype``, a ``dtype`` other than float32 with ``stages=True``, or an image that is not 2-D or (with ``border="none"``) is smaller than
        ``4*blur + 3`` pixels on a side.
    TypeError
        For a ``blur`` or ``threads`` that is not an int.
    OSError
        For a path that leads to no file that can be opened: ``FileNotFoundError``,
        ``PermissionError``, ``IsADirectoryError``.
    quorvale.pictures.UnreadablePicture
        A ValueError, for a file that holds no picture that quorvale reads; its message names the
        file and the cause.

    Notes
    -----
    The result is the same, bit for bit, whatever the number of threads and whatever the
    processor; with ``suppression="any"`` and ``border="none"`` it is that of the chain of
    single calls. The work runs in native threads without holding the GIL.

    Examples
    --------
    A vertical step between columns 5 and 6 gives an edge on column 5, from the top row to the
    bottom one; without the border extended, on the rows that the detector sees whole:

    >>> import numpy as np
    >>> from quorvale import canny
    >>> step = np.zeros((12, 12), np.uint8)
    >>> step[:, 6:] = 200
    >>> edges = canny(step, 20, 60)
    >>> edges.shape, edges.dtype
    ((12, 12), dtype('float32'))
    >>> np.flatnonzero(edges.any(axis=0)), np.flatnonzero(edges.any(axis=1))
    (array([5]), array([ 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11]))
    >>> np.flatnonzero(canny(step, 20, 60, border="none").any(axis=1))
    array([4, 5, 6, 7])

    The same map in bytes:

    >>> mask = canny(step, 20, 60, dtype=bool)
    >>> mask.dtype, int(mask.sum()) == int(np.count_nonzero(edges))
    (dtype('bool'), True)
    """
    return detect(
        image, low, high, blur, stages, threads=threads, suppression=suppression, size=size,
        border=border, dtype=dtype,
    ).result


def detect(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    stages: bool = False,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    size: Size = "same",
    border: Border = "reflect",
    dtype: Any = np.float32,
) -> Detection:
    """``canny``, with what it used: the blur and thresholds given, or chosen."""
    parameters = Parameters.checked(low, high, blur, suppression, size, threads, border, dtype)
    if stages:
        if parameters.dtype != "float32":
            raise ValueError(
                f"dtype={parameters.dtype} is for the edge map alone: stages=True gives float32 stages"
            )
        return _stages(as_tensor(image), isinstance(image, Tensor), parameters)
    source = native_input(image)
    edges, choice = fused_edges(source, dims_of(source), parameters)
    result: Image | NDArray[Any]
    if isinstance(edges, Tensor):
        result = edges if isinstance(image, Tensor) else np.asarray(edges)
    else:  # bytes
        result = np.asarray(edges)
        result = result.view(np.bool_) if parameters.dtype == "bool" else result
    return Detection(result, choice.thresholds, choice)


def choose(
    image: ImageSource,
    blur: int | None = None,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    border: Border = "reflect",
) -> Choice:
    """The blur and thresholds that ``canny(image)`` (or ``canny(image, blur=blur)``) chooses.

    Parameters
    ----------
    image : str, bytes, os.PathLike, Tensor or array_like
        What ``canny`` takes.
    blur : int, optional
        Passes of the blur to choose the thresholds for; default: chosen too.
    threads, suppression, border
        As in ``canny``: the thresholds are those hysteresis applies on the gradient that
        ``canny`` computes with them.

    Returns
    -------
    Choice
        ``(blur, low, high, noise, contrast)``: the thresholds on the 0..255 scale of the
        gradient, and the picture's noise and contrast in gray levels.

    Raises
    ------
    ValueError, TypeError, OSError
        As ``canny`` raises them for these arguments.

    Notes
    -----
    ``quorvale.detector.automatic`` states the rule. It costs a detection: the thresholds are
    scaled by the largest gradient magnitude, which only the detection knows.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvale import choose
    >>> rng = np.random.default_rng(1)
    >>> noisy = (100 + rng.normal(0, 20, (128, 128))).clip(0, 255).astype(np.uint8)
    >>> noisy[32:96, 32:96] += 30
    >>> choice = choose(noisy)
    >>> choice.blur, round(choice.noise)
    (5, 20)
    """
    return detect(image, None, None, blur, threads=threads, suppression=suppression, border=border).choice


def thresholds(
    image: ImageSource,
    blur: int | None = None,
    *,
    threads: int | None = None,
    suppression: Suppression = "gradient",
    border: Border = "reflect",
) -> Thresholds:
    """The thresholds that ``canny(image, blur=blur)`` chooses, as ``(low, high)``:
    ``choose(...).thresholds``.

    Examples
    --------
    A bright disc on a dark ground: a clean picture, whose thresholds follow its contrast.

    >>> import numpy as np
    >>> from quorvale import thresholds
    >>> y, x = np.mgrid[:16, :16]
    >>> disc = np.where(np.hypot(y - 7.5, x - 7.5) < 5, 200, 40).astype(np.uint8)
    >>> low, high = thresholds(disc)
    >>> 0 < low < high < 255
    True
    """
    return choose(image, blur, threads=threads, suppression=suppression, border=border).thresholds


def suppressed_stage(source: NativeInput, parameters: Parameters) -> tuple[Tensor, float]:
    """The suppressed gradient of a Tensor or of rows of gray levels, by the fused detector, and
    the largest unscaled magnitude: the stage that hysteresis classifies, of the picture's size
    with the border extended (else ``2 * margin(blur)`` smaller)."""
    arguments = (parameters.passes, parameters.native_suppression, parameters.threads, parameters.native_border)
    if isinstance(source, Tensor):
        return _native.suppressed_tensor(source, *arguments)
    return _native.suppressed_pixels(source, *arguments)


def _stages(tensor: Tensor, as_tensors: bool, parameters: Parameters) -> Detection:
    check_picture(tensor.dims, parameters.passes, parameters.border)
    extended = parameters.border == "reflect"
    with silence_native_stdout():  # the blur's progress lines are the stage functions' own
        if extended:
            result, choice = _chain_on_extended(tensor, parameters)
        else:
            result, choice = run_chain(tensor, parameters)
            if parameters.size == "same":
                width = margin(choice.blur)
                widths = (blur_margin(choice.blur), width, width, width)
                result = Stages(*(framed(stage, tensor.dims, w) for stage, w in zip(result, widths)))
    detection_thresholds = choice.thresholds
    if as_tensors:
        return Detection(result, detection_thresholds, choice)
    return Detection(Stages(*(np.asarray(stage) for stage in result)), detection_thresholds, choice)


def _chain_on_extended(tensor: Tensor, parameters: Parameters) -> tuple[Stages[Tensor], Choice]:
    """The chain on the picture extended as far as the map's pixels see (``tile_halo``), each
    stage cut to the picture's size."""
    picture = np.asarray(tensor)
    blur = parameters.blur
    if blur is None:
        blur = choice_for(tensor, parameters).blur if parameters.chosen else parameters.passes
    wide = from_numpy(np.pad(picture, tile_halo(blur), mode="reflect"))
    stages, choice = run_chain(wide, parameters._replace(blur=blur), measured=picture)
    rows, cols = picture.shape
    # The blurred stage is two pixels wider on each side than the picture, the others one.
    cut = [np.asarray(stage)[ring : rows + ring, ring : cols + ring] for stage, ring in zip(stages, (2, 1, 1, 1))]
    return Stages(*(from_numpy(stage) for stage in cut)), choice
