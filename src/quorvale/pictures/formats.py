"""The format of a picture file and the size its header gives, from a few bytes: no decoding."""
from __future__ import annotations

import os
import re
import struct
from collections.abc import Callable
from typing import BinaryIO

import quorvale._native as _native

Size = tuple[int, int]  # width, height

# The longest start of a file that `identify` looks at.
SIGNATURE_BYTES: int = _native.SIGNATURE_BYTES

_J2K_SIGNATURE = b"\xff\x4f\xff\x51"  # a bare codestream: SOC, then SIZ


def identify(start: bytes) -> str | None:
    """The picture format whose signature the file's first bytes carry, or None.

    The native reader's own table decides, so that a name here is the format the reader saw.
    """
    found = _native.picture_format(bytes(start[:SIGNATURE_BYTES]))
    return found[0] if found else None


def decoded_formats() -> frozenset[str]:
    """The formats whose files are handed to a decoder; the others are refused by name."""
    return frozenset(name for name, decoded in _native.picture_formats() if decoded)


def header_size(format_name: str, file: BinaryIO) -> Size | None:
    """(width, height) as the header of ``file``, a picture of ``format_name``, gives them.

    None when the header is cut short or malformed, or when the format's header is not read
    here. The sizes are the header's claim: nothing says the file holds that many pixels.
    """
    reader = _READERS.get(format_name)
    if reader is None:
        return None
    file.seek(0)
    try:
        return reader(file)
    except (struct.error, ValueError, KeyError, IndexError, EOFError):
        return None


def _read(file: BinaryIO, count: int) -> bytes:
    data = file.read(count)
    if len(data) < count:
        raise EOFError
    return data


def _png(file: BinaryIO) -> Size | None:
    file.seek(8)
    _, kind, width, height = struct.unpack(">I4sII", _read(file, 16))
    return (width, height) if kind == b"IHDR" else None


# Start-of-frame markers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
_JPEG_FRAMES = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def _jpeg(file: BinaryIO) -> Size | None:
    file.seek(2)
    while True:
        if _read(file, 1) != b"\xff":
            return None
        marker = _read(file, 1)[0]
        while marker == 0xFF:  # fill bytes
            marker = _read(file, 1)[0]
        if marker == 0x01 or 0xD0 <= marker <= 0xD8:  # markers without a segment
            continue
        if marker in (0xD9, 0xDA):  # the end, or a scan, before any frame header
            return None
        (length,) = struct.unpack(">H", _read(file, 2))
        if marker in _JPEG_FRAMES:
            _, height, width = struct.unpack(">BHH", _read(file, 5))
            return width, height
        if length < 2:
            return None
        file.seek(length - 2, os.SEEK_CUR)


_TIFF_WIDTH, _TIFF_HEIGHT = 256, 257
_TIFF_VALUE_FORMATS = {3: "H", 4: "I", 16: "Q"}  # SHORT, LONG, LONG8
_TIFF_MOST_ENTRIES = 4096


def _tiff(file: BinaryIO) -> Size | None:
    order = {b"II": "<", b"MM": ">"}[_read(file, 2)]
    (version,) = struct.unpack(order + "H", _read(file, 2))
    if version == 42:
        offset, count_format, entry_format = "I", "H", "HHI4s"
    else:  # BigTIFF: 8-byte offsets and counts
        _read(file, 4)
        offset, count_format, entry_format = "Q", "Q", "HHQ8s"
    (first,) = struct.unpack(order + offset, _read(file, struct.calcsize(offset)))
    file.seek(first)
    (count,) = struct.unpack(order + count_format, _read(file, struct.calcsize(count_format)))
    entry_size = struct.calcsize(order + entry_format)
    entries = _read(file, min(count, _TIFF_MOST_ENTRIES) * entry_size)
    found: dict[int, int] = {}
    for tag, kind, _, value in struct.iter_unpack(order + entry_format, entries):
        if tag in (_TIFF_WIDTH, _TIFF_HEIGHT) and kind in _TIFF_VALUE_FORMATS:
            value_format = order + _TIFF_VALUE_FORMATS[kind]
            found[tag] = struct.unpack_from(value_format, value)[0]
    return found[_TIFF_WIDTH], found[_TIFF_HEIGHT]


_BMP_HEADER_SIZES = frozenset({40, 52, 56, 64, 108, 124})


def _bmp(file: BinaryIO) -> Size | None:
    file.seek(14)
    (header,) = struct.unpack("<I", _read(file, 4))
    if header == 12:  # OS/2 1.x: 16-bit sides
        return struct.unpack("<HH", _read(file, 4))
    if header not in _BMP_HEADER_SIZES:
        return None
    width, height = struct.unpack("<ii", _read(file, 8))
    return width, abs(height)  # a negative height stores the rows top down


def _webp(file: BinaryIO) -> Size | None:
    file.seek(12)
    kind, _ = struct.unpack("<4sI", _read(file, 8))
    if kind == b"VP8 ":  # lossy: a key frame's start code, then 14-bit sides
        frame = _read(file, 10)
        if frame[3:6] != b"\x9d\x01\x2a":
            return None
        width, height = struct.unpack("<HH", frame[6:10])
        return width & 0x3FFF, height & 0x3FFF
    if kind == b"VP8L":  # lossless: a signature byte, then the sides less one in 14 bits each
        header = _read(file, 5)
        if header[0] != 0x2F:
            return None
        bits = int.from_bytes(header[1:5], "little")
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8X":  # extended: the canvas sides less one in 24 bits each
        header = _read(file, 10)
        return int.from_bytes(header[4:7], "little") + 1, int.from_bytes(header[7:10], "little") + 1
    return None


_JP2_MOST_BOXES = 64


def _jpeg2000(file: BinaryIO) -> Size | None:
    if _read(file, 4) == _J2K_SIGNATURE:
        _, _, width, height, left, top = struct.unpack(">HHIIII", _read(file, 20))
        return width - left, height - top
    position = 0
    for _ in range(_JP2_MOST_BOXES):  # boxes, down into the header box, up to its image header
        file.seek(position)
        length, kind = struct.unpack(">I4s", _read(file, 8))
        start = 8
        if length == 1:
            (length,) = struct.unpack(">Q", _read(file, 8))
            start = 16
        if kind == b"ihdr":
            height, width = struct.unpack(">II", _read(file, 8))
            return width, height
        if kind == b"jp2h":
            position += start
        elif length < start:
            return None
        else:
            position += length
    return None


def _netpbm(file: BinaryIO) -> Size | None:
    head = file.read(1024)
    if head[1:2] == b"7":  # PAM: "WIDTH n" and "HEIGHT n" lines
        fields = dict(re.findall(rb"^(WIDTH|HEIGHT)[ \t]+(\d+)", head, re.MULTILINE))
        return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
    tokens = re.sub(rb"#[^\n]*", b"", head[2:]).split()
    return int(tokens[0]), int(tokens[1])


def _sun_raster(file: BinaryIO) -> Size | None:
    _, width, height = struct.unpack(">III", _read(file, 12))
    return width, height


_READERS: dict[str, Callable[[BinaryIO], Size | None]] = {
    "PNG": _png,
    "JPEG": _jpeg,
    "TIFF": _tiff,
    "BMP": _bmp,
    "WebP": _webp,
    "JPEG 2000": _jpeg2000,
    "Netpbm": _netpbm,
    "PFM": _netpbm,
    "Sun raster": _sun_raster,
}
