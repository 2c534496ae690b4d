"""Why a file cannot be read as a picture, found from the file itself.

The reader gives one message, "read_gray: No image data", whatever went wrong. These functions
look at the path, the file's first bytes and its header, as OpenCV 4.6 (Debian's build) would
see them, and name the cause: missing, not a regular file, permission denied, empty, not a
format that can be read, larger than a decoder's limit, or damaged. Nothing is decoded.
"""
from __future__ import annotations

import errno
import os
import re
import stat
from typing import Union

from .formats import SIGNATURE_BYTES, Size, decoded_formats, header_size, identify

PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Formats whose files go to a decoder; any other file is refused before one sees it. OpenEXR's
# decoder is on unless its setting, read when OpenCV loads, holds anything but 1 or true.
DECODED_FORMATS = decoded_formats()
EXR_SWITCH = "OPENCV_IO_ENABLE_OPENEXR"
UNREAD_FORMAT = "not a picture format that quorvale reads"

# OpenCV refuses a picture whose header exceeds one of these before decoding it. Each setting is
# read from the environment when the library loads; a number may end in KB or MB.
OPENCV_LIMITS = {
    "width": ("OPENCV_IO_MAX_IMAGE_WIDTH", 1 << 20),
    "height": ("OPENCV_IO_MAX_IMAGE_HEIGHT", 1 << 20),
    "pixels": ("OPENCV_IO_MAX_IMAGE_PIXELS", 1 << 30),
}
# Limits of the decoding libraries themselves, on either side; no setting changes them.
SIDE_LIMITS = {"PNG": ("libpng", 1_000_000), "JPEG": ("libjpeg", 65_500)}
# A tensor counts its elements in a 32-bit signed integer.
MOST_PIXELS_IN_AN_IMAGE = 2**31 - 1
# Where a TIFF picture too large to read whole can still be read.
TILED_PATH = "the tiled path (--tiles)"

_FILE_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)
_TEXT_SAMPLE = 512


def why_unreadable(path: PathName) -> str:
    """The reason ``path`` cannot be read as a picture, as a short phrase.

    Called after the reader has failed on ``path``; when the file looks like a whole picture of
    a format that is read, within every limit, the phrase is that it is damaged or truncated.
    """
    return diagnose(path)[1]


def diagnose(path: PathName) -> tuple[int | None, str]:
    """``why_unreadable``'s phrase, with the errno of the cause when it is one (else None)."""
    try:
        info = os.stat(path)
    except OSError as error:
        return error.errno, _missing(path, error)
    if not stat.S_ISREG(info.st_mode):
        kind = next((name for test, name in _FILE_KINDS if test(info.st_mode)), "a special file")
        return (errno.EISDIR if stat.S_ISDIR(info.st_mode) else None), f"not a regular file ({kind})"
    if info.st_size == 0:
        return None, "empty file"
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as file:
            start = file.read(max(SIGNATURE_BYTES, _TEXT_SAMPLE))
            format_name = identify(start)
            size = header_size(format_name, file) if format_name else None
    except OSError as error:
        return error.errno, describe_os_error(error)
    if format_name is None:
        return None, UNREAD_FORMAT + (" (it holds text)" if _is_text(start) else "")
    if format_name not in DECODED_FORMATS:
        return None, f"{UNREAD_FORMAT}: {format_name}"
    if format_name == "OpenEXR" and not _exr_enabled():
        return None, f"{UNREAD_FORMAT}: OpenEXR (set {EXR_SWITCH}=1 to read it)"
    over = _over_a_limit(format_name, size) if size is not None and min(size) > 0 else None
    return None, over or f"damaged or truncated {format_name} file"


def describe_os_error(error: OSError) -> str:
    """A short phrase for why a path could not be examined, listed or opened."""
    phrases = {
        errno.ENOENT: "no such file",
        errno.EACCES: "permission denied",
        errno.EPERM: "permission denied",
        errno.ELOOP: "symbolic link loop (too many levels of symbolic links)",
        errno.ENOTDIR: "no such file (a part of its path is not a folder)",
        errno.ENAMETOOLONG: "file name too long",
    }
    return phrases.get(error.errno or 0) or (error.strerror or str(error))


def _missing(path: PathName, error: OSError) -> str:
    if error.errno == errno.ENOENT and os.path.islink(path):
        return f"dangling symbolic link (to {os.readlink(os.fsdecode(path))})"
    return describe_os_error(error)


def _is_text(start: bytes) -> bool:
    sample = start[:_TEXT_SAMPLE]
    if b"\0" in sample:
        return False
    try:
        text = sample.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.start < len(sample) - 3:  # not just a character cut off at the end
            return False
        text = sample[: error.start].decode("utf-8")
    return all(char.isprintable() or char in "\t\n\r\f\v" for char in text)


def _exr_enabled() -> bool:
    return os.environ.get(EXR_SWITCH, "1") in ("1", "True", "true", "TRUE")


def opencv_limit(name: str) -> int:
    """OpenCV's limit on a picture's ``width``, ``height`` or ``pixels``, as this process has it."""
    variable, default = OPENCV_LIMITS[name]
    match = re.fullmatch(r"(\d+)(KB|Kb|kb|MB|Mb|mb)?", os.environ.get(variable, ""))
    if match is None:  # unset (OpenCV stops the process at load on a malformed value)
        return default
    unit = {None: 1, "k": 1 << 10, "m": 1 << 20}[match[2] and match[2][0].lower()]
    return int(match[1]) * unit


def _over_a_limit(format_name: str, size: Size) -> str | None:
    width, height = size
    pixels = width * height
    if format_name in SIDE_LIMITS:
        library, most = SIDE_LIMITS[format_name]
        if max(width, height) > most:
            return (
                f"a {format_name} picture of {width}x{height} pixels, "
                f"more than {library} reads ({most} pixels a side)"
            )
    for name, value, relation in (
        ("width", width, "wider than"),
        ("height", height, "taller than"),
        ("pixels", pixels, "more than"),
    ):
        limit = opencv_limit(name)
        if value > limit:
            variable = OPENCV_LIMITS[name][0]
            count = f" = {pixels}" if name == "pixels" else ""
            return (
                f"a {format_name} picture of {width}x{height}{count} pixels, {relation} the "
                f"decoder's limit of {limit} ({variable})"
                + _what_to_do(format_name, variable, value, pixels)
            )
    return None


def _what_to_do(format_name: str, variable: str, value: int, pixels: int) -> str:
    raise_it = f"set {variable} to at least {value}"
    fits = pixels <= MOST_PIXELS_IN_AN_IMAGE
    if format_name == "TIFF":
        return f"; read it by {TILED_PATH}" + (f" or {raise_it}" if fits else "")
    if fits:
        return f"; {raise_it} to read it"
    return f", and more than the {MOST_PIXELS_IN_AN_IMAGE} pixels an image holds"
