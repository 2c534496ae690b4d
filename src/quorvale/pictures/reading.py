"""Picture files in, at the depth they store: a file's gray levels, or an error that names the
file and the cause.

The rules, for every format and depth:

- 8-bit gray comes in as bytes; every other depth as float32. Integers up to 24 bits and
  float16/float32 values enter exactly; 32-bit integers beyond 2**24 and float64 values become
  the nearest float32 (64-bit integers the nearest double first), and a ``PrecisionWarning`` says
  how many were rounded. NaN and infinities stay as they are.
- Colour becomes gray by (299 R + 587 G + 114 B) / 1000 (ITU-R BT.601's weights), computed in
  double precision and rounded to float32 once; alpha is left out. Three equal channels give
  their own value back.
- TIFF: the first page; its Orientation tag applied, as viewers do, and MINISWHITE unsigned
  samples turned around (maximum - value). Other formats: EXIF orientation applied.
"""
from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, NamedTuple, Union

import quorvale._native as _native
from ..native_output import silence_native_output
from .diagnosis import PathName, diagnose

if TYPE_CHECKING:  # NumPy is imported when an array is made: the command line's edge maps do without
    import numpy as np
    from numpy.typing import NDArray

Gray = Union["NDArray[np.uint8]", "NDArray[np.float32]"]


class UnreadablePicture(ValueError):
    """A path that gives no picture that quorvale reads: not a picture format that it reads, a
    damaged or truncated file, a picture over a decoder's limit, a layout no reader takes (CMYK,
    complex samples, ...), an empty or special file.

    Attributes
    ----------
    path : str
        The file.
    cause : str
        Why it cannot be read, as a short phrase.
    """

    def __init__(self, path: PathName, cause: str) -> None:
        self.path = os.fsdecode(path)
        self.cause = cause
        super().__init__(f"{self.path}: {cause}")


class PrecisionWarning(UserWarning):
    """Stored values that have no exact float32 were rounded to the nearest one."""


class Picture(NamedTuple):
    """A picture file's gray levels and what its file stores."""

    gray: Gray
    depth: str  # of the stored samples: "uint8", "uint16", "int32", "float16", "float64", ...
    channels: int  # as stored: 1 gray, 2 gray and alpha, 3 colour, 4 colour and alpha


def read_picture(path: PathName) -> Picture:
    """The picture in the file at ``path``: its gray levels, its stored depth and channels.

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError, OSError
        When the path leads to no file that can be opened.
    UnreadablePicture
        A ValueError, when the file holds no picture that quorvale reads.
    MemoryError
        When the picture does not fit in memory, with its size and the tiled route to take.
    """
    import numpy as np

    pixels, depth, channels = _read(path)
    return Picture(np.asarray(pixels), depth, channels)


def read_pixels(path: PathName, *, kept_16_bit: bool = False) -> tuple[_native.Pixels, str, int]:
    """``read_picture``'s gray levels, depth and channels, the gray levels as the native module
    holds them: rows that the detector reads as they are, without NumPy (``np.asarray`` gives
    ``read_picture``'s array, without a copy). With ``kept_16_bit``, 16-bit gray levels that
    come in unchanged (not turned around, not colour) stay uint16: the detector widens them as
    it reads them, to the same float32 values, without a float copy of the picture. Raises as
    ``read_picture`` does."""
    return _read(path, kept_16_bit)


def _read(path: PathName, kept_16_bit: bool = False) -> tuple[_native.Pixels, str, int]:
    name = os.fsencode(path)
    if b"\0" in name:
        raise UnreadablePicture(path, "the path contains a NUL byte")
    try:
        with silence_native_output():  # decoders' own complaints: the cause is told here
            pixels, depth, channels, rounded = _native.read_picture(name, kept_16_bit)
    except ValueError as layout:
        raise UnreadablePicture(path, str(layout)) from None
    except RuntimeError:
        raise unreadable(path) from None
    except MemoryError:
        raise MemoryError(f"{os.fsdecode(path)}: not enough memory to read the picture") from None
    if rounded:
        warnings.warn(
            PrecisionWarning(
                f"{os.fsdecode(path)}: {rounded} stored values have no exact float32 and were "
                "rounded to the nearest"
            ),
            stacklevel=3,  # the caller of read_picture or read_pixels
        )
    return pixels, depth, channels


def read_gray(path: PathName) -> Gray:
    """The gray levels of the picture in the file at ``path``: ``read_picture(path).gray``."""
    return read_picture(path).gray


def unreadable(path: PathName) -> OSError | UnreadablePicture:
    """The error that says why the reader found no picture at ``path``."""
    number, cause = diagnose(path)
    if number is not None:
        return OSError(number, cause, os.fsdecode(path))  # FileNotFoundError, PermissionError, ...
    return UnreadablePicture(path, cause)


def failure_cause(error: OSError | UnreadablePicture) -> str:
    """The short phrase of a reading error, for a report that names the file already."""
    if isinstance(error, UnreadablePicture):
        return error.cause
    return error.strerror or str(error)
