"""The detector's parameters, checked once: their types, their defaults, the threads the work runs
on, and the messages that refuse a value.

``canny``, ``thresholds``, ``stage_chain``, ``quorvale.dask``, the command line and
``quorvale tune`` all take their parameters through here.
"""
from __future__ import annotations

import operator
import os
from collections.abc import Sequence
from typing import Any, Literal, NamedTuple, SupportsIndex, Union

import quorvale._native as _native
from .geometry import smallest_side

# Unions of one-value Literals, which type checkers and the running interpreter read alike.
Suppression = Union[Literal["gradient"], Literal["any"]]
Size = Union[Literal["same"], Literal["valid"]]
Border = Union[Literal["reflect"], Literal["none"]]
# The element type of an edge map: 255.0, 255 or True on edges.
EdgeType = Union[Literal["float32"], Literal["uint8"], Literal["bool"]]

SUPPRESSIONS: tuple[Suppression, ...] = ("gradient", "any")
SIZES: tuple[Size, ...] = ("same", "valid")
BORDERS: tuple[Border, ...] = ("reflect", "none")
EDGE_TYPES: tuple[EdgeType, ...] = ("float32", "uint8", "bool")
# The blur when thresholds are given and no blur: one pass. Neither given: both chosen.
DEFAULT_BLUR = 1
DEFAULT_SUPPRESSION: Suppression = "gradient"
DEFAULT_SIZE: Size = "same"
DEFAULT_BORDER: Border = "reflect"
# The scale of the thresholds: the gradient's largest magnitude becomes this.
TOP = 255
THREADS_VARIABLE = "QUORVALE_NUM_THREADS"
# An edge map in memory is a Tensor, which counts its elements in 32 bits.
MOST_PIXELS = 2**31 - 1
# What detecting in memory holds per pixel besides the picture: the result and the classes of
# hysteresis.
BYTES_PER_PIXEL = {"float32": 4 + 1, "uint8": 1 + 1, "bool": 1 + 1}
TILE_BY_TILE = (
    "detect it tile by tile: quorvale.dask.canny, or `quorvale edges --tiles` for a TIFF file"
)

_NATIVE_SUPPRESSION = {
    "gradient": _native.Suppression.along_gradient,
    "any": _native.Suppression.any_direction,
}
_NATIVE_BORDER = {"reflect": _native.Border.reflect101, "none": _native.Border.none}
# What the native detector writes on edges; 0: float32 values.
_NATIVE_ON = {"float32": 0, "uint8": 255, "bool": 1}


class Parameters(NamedTuple):
    """A run's parameters, checked: what every entry of the detector hands on.

    ``low`` and ``high`` are both None when they are to be chosen from the picture; ``blur`` is
    None when it is to be chosen too, or (with thresholds given) to be ``DEFAULT_BLUR``.
    """

    low: float | None
    high: float | None
    blur: int | None
    suppression: Suppression = DEFAULT_SUPPRESSION
    size: Size = DEFAULT_SIZE
    threads: int = 1
    border: Border = DEFAULT_BORDER
    dtype: EdgeType = "float32"

    @classmethod
    def checked(
        cls,
        low: float | None = None,
        high: float | None = None,
        blur: SupportsIndex | None = None,
        suppression: str = DEFAULT_SUPPRESSION,
        size: str = DEFAULT_SIZE,
        threads: SupportsIndex | None = None,
        border: str = DEFAULT_BORDER,
        dtype: Any = "float32",
    ) -> Parameters:
        """The parameters, each checked; ``threads=None`` takes the default number."""
        check_thresholds(low, high)
        return cls(
            low, high, None if blur is None else check_blur(blur), check_suppression(suppression),
            check_size(size), check_threads(threads), check_border(border), check_dtype(dtype),
        )

    @property
    def native_suppression(self) -> _native.Suppression:
        return _NATIVE_SUPPRESSION[self.suppression]

    @property
    def native_border(self) -> _native.Border:
        return _NATIVE_BORDER[self.border]

    @property
    def native_on(self) -> int:
        return _NATIVE_ON[self.dtype]

    @property
    def chosen(self) -> bool:
        """Whether the thresholds are to be chosen from the picture."""
        return self.low is None

    @property
    def thresholds(self) -> tuple[float, float]:
        """The thresholds given; ValueError when they are to be chosen."""
        if self.low is None or self.high is None:
            raise ValueError("the thresholds are to be chosen from the picture")
        return float(self.low), float(self.high)

    @property
    def passes(self) -> int:
        """The blur given, or the one taken with thresholds given and no blur."""
        return DEFAULT_BLUR if self.blur is None else self.blur


def check_thresholds(low: float | None, high: float | None) -> None:
    """Raise ValueError unless 0 <= low <= high, or both are None (chosen from the picture)."""
    if (low is None) != (high is None):
        raise ValueError(
            "low and high go together: give both, or neither to have them chosen from the image "
            f"(got low={low}, high={high})"
        )
    if low is not None and high is not None and not 0 <= low <= high <= TOP:
        raise ValueError(
            f"thresholds must satisfy 0 <= low <= high <= {TOP}, got low={low}, high={high}"
        )


def check_blur(blur: SupportsIndex) -> int:
    """``blur`` as an int >= 1; any integer type is taken (NumPy's too), a float or bool is not."""
    return _at_least_one(blur, "blur", "an int")


def check_suppression(suppression: str) -> Suppression:
    if suppression not in SUPPRESSIONS:
        raise ValueError(f"suppression must be 'gradient' or 'any', got {suppression!r}")
    return suppression  # type: ignore[return-value]


def check_border(border: str) -> Border:
    if border not in BORDERS:
        raise ValueError(f"border must be 'reflect' or 'none', got {border!r}")
    return border  # type: ignore[return-value]


def check_dtype(dtype: Any) -> EdgeType:
    """The name of an edge map's element type: float32, uint8 or bool, given as NumPy takes it."""
    if isinstance(dtype, str) and dtype in EDGE_TYPES:
        return dtype  # type: ignore[return-value]  # without NumPy, which the command line does without
    try:
        return _EDGE_TYPE_NAMES[dtype]
    except (KeyError, TypeError):  # not seen yet, or not a key
        pass
    import numpy as np

    try:
        name = np.dtype(dtype).name
    except TypeError:
        name = None
    if name not in EDGE_TYPES:
        raise ValueError(f"dtype must be float32, uint8 or bool, got {dtype!r}")
    if isinstance(dtype, (type, np.dtype)):  # equal only to the same type
        _EDGE_TYPE_NAMES[dtype] = name  # type: ignore[assignment]
    return name  # type: ignore[return-value]


# The names of the element types given so far: NumPy's lookup takes longer than a small
# picture's detection.
_EDGE_TYPE_NAMES: dict[Any, EdgeType] = {}


def check_size(size: str) -> Size:
    if size not in SIZES:
        raise ValueError(f"size must be 'same' or 'valid', got {size!r}")
    return size  # type: ignore[return-value]


def check_threads(threads: SupportsIndex | None) -> int:
    """``threads`` as an int >= 1; None: ``default_threads()``."""
    if threads is None:
        return default_threads()
    return _at_least_one(threads, "threads", "an int or None")


def default_threads() -> int:
    """``QUORVALE_NUM_THREADS`` when set, else the cores this process may run on."""
    setting = os.environ.get(THREADS_VARIABLE, "").strip()
    if setting:
        try:
            threads = int(setting)
        except ValueError:
            threads = 0
        if threads < 1:
            raise ValueError(f"{THREADS_VARIABLE} must be an integer >= 1, got {setting!r}")
        return threads
    return usable_cores()


def usable_cores() -> int:
    """The cores this process may run on (its affinity mask: fewer than the machine's in a
    container or a cpuset), as the native thread pool counts them."""
    return _native.usable_cores()


def check_picture(dims: Sequence[int], blur: int, border: Border = "none", in_memory: bool = True) -> None:
    """Raise ValueError unless ``dims`` are those of a 2-D picture the detector takes: with
    ``border="none"`` large enough for ``blur``, with the border extended any picture; and, for
    a map ``in_memory``, one of at most ``MOST_PIXELS``."""
    if len(dims) != 2:
        raise ValueError(f"canny: expected a 2-D grayscale image, got dims {list(dims)}")
    smallest = smallest_side(blur) if border == "none" else 1
    rows, cols = dims
    if min(dims) < smallest:
        raise ValueError(
            f"canny: a {rows}x{cols} image is too small for blur={blur}: "
            f"each side needs at least {smallest} pixels"
        )
    if in_memory and rows * cols > MOST_PIXELS:
        raise ValueError(
            f"canny: a {rows}x{cols} image is more than the {MOST_PIXELS} pixels of an edge map in "
            f"memory; {TILE_BY_TILE}"
        )


def out_of_memory(dims: Sequence[int], dtype: EdgeType = "float32") -> MemoryError:
    """The error of a picture whose detection does not fit in memory, with what it needs."""
    rows, cols = dims
    needs = rows * cols * BYTES_PER_PIXEL[dtype] / 2**30
    return MemoryError(
        f"canny: not enough memory to detect the edges of a {rows}x{cols} picture (about "
        f"{needs:.1f} GiB beside the picture); {TILE_BY_TILE}"
    )


def _at_least_one(value: SupportsIndex, name: str, kind: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {kind}, got bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {kind}, got {type(value).__name__}") from None
    if number < 1:
        raise ValueError(f"{name} must be >= 1, got {number}")
    return number
