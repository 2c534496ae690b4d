"""Picture files in: a file's gray levels, or an error that names the file and the cause."""
from __future__ import annotations

import os

import numpy as np
from numpy.typing import NDArray

import quorvale._native as _native
from .diagnosis import PathName, diagnose


class UnreadablePicture(ValueError):
    """A path that gives no picture that quorvale reads: not a picture format that it reads, a
    damaged or truncated file, a picture over a decoder's limit, an empty or special file.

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


def read_gray(path: PathName) -> NDArray[np.uint8]:
    """The picture in the file at ``path`` as 8-bit gray levels.

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError, OSError
        When the path leads to no file that can be opened.
    UnreadablePicture
        A ValueError, when the file holds no picture that quorvale reads.
    """
    name = os.fsencode(path)
    if b"\0" in name:
        raise UnreadablePicture(path, "the path contains a NUL byte")
    try:
        return _native.read_gray(name)
    except RuntimeError:
        raise unreadable(path) from None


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
