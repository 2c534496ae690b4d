"""Picture files for the tests: real ones encoded by Pillow or by hand, and headers claiming any
size with next to no pixel data behind them."""
import io
import pathlib
import struct
import zlib

import cv2
import numpy as np
from PIL import Image

# A file of garbage with the DICOM signature at byte 128, found by the decode fuzzer: GDCM, behind
# OpenCV's reader, fails an assertion on it and aborts the process.
DICOM_CRASH = pathlib.Path(__file__).parent.parent / "fuzz/corpus/decode_fuzzer/dicom-after-garbage.png"
# A float32 TIFF of 4x6 pixels whose one tile claims 4294770704x16 pixels (256 GiB), found by the
# decode fuzzer: the reader allocated the tile before reading it.
HUGE_TILE = pathlib.Path(__file__).parent.parent / "fuzz/corpus/decode_fuzzer/tile-4294770704-wide.tif"
# 170 bytes whose one LZW strip, its byte count left out, claims 16388x43520 pixels.
STRIP_BEYOND_THE_FILE = pathlib.Path(__file__).parent.parent / "fuzz/corpus/decode_fuzzer/strip-beyond-the-file.tif"
# 207 bytes of a baseline JPEG whose frame claims 13053x63236 gray pixels, which libjpeg fills.
JPEG_CUT_SHORT = pathlib.Path(__file__).parent.parent / "fuzz/corpus/decode_fuzzer/jpeg-cut-short.jpg"


def edge_map(path):
    """The values of an edge map that quorvale wrote: a PNG file of 1 bit per pixel, which Pillow
    (made 8-bit gray) and OpenCV both read as 0 and 255."""
    with Image.open(path) as written:
        assert (written.format, written.mode) == ("PNG", "1")
        values = np.asarray(written.convert("L"))
    np.testing.assert_array_equal(cv2.imread(str(path), cv2.IMREAD_GRAYSCALE), values)
    return values


def encoded(image, format_name, **options):
    """`image` (a 2-D uint8 array or a Pillow image) encoded by Pillow."""
    if isinstance(image, np.ndarray):
        image = Image.fromarray(image)
    buffer = io.BytesIO()
    image.save(buffer, format_name, **options)
    return buffer.getvalue()


def png_claiming(width, height):
    def chunk(kind, body):
        checksum = struct.pack(">I", zlib.crc32(kind + body))
        return struct.pack(">I", len(body)) + kind + body + checksum
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(64)))
            + chunk(b"IEND", b""))


def tiff(width, height, pixels=b"", byte_order="<", big=False, deflate=False):
    """An uncompressed 8-bit gray TIFF (BigTIFF with `big`) whose one strip holds `pixels`;
    with fewer pixels than width x height it only claims that size. With `deflate` the strip
    holds `pixels` deflated, and its byte count is that of the deflated data."""
    if deflate:
        pixels = zlib.compress(pixels)
    compression, stored = (8, len(pixels)) if deflate else (1, width * height)
    tags = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, compression), (262, 3, 1),
            (273, 4, None), (277, 3, 1), (278, 4, height), (279, 4, stored)]
    mark = b"II" if byte_order == "<" else b"MM"
    if big:
        head = struct.pack(byte_order + "2sHHHQ", mark, 43, 8, 0, 16)
        count, entry, value, next_ifd = "Q", "HHQ", "Q", "Q"
    else:
        head = struct.pack(byte_order + "2sHI", mark, 42, 8)
        count, entry, value, next_ifd = "H", "HHI", "I", "I"
    entry_size = struct.calcsize(byte_order + entry + value)
    data_offset = (len(head) + struct.calcsize(byte_order + count) + len(tags) * entry_size
                   + struct.calcsize(byte_order + next_ifd))
    ifd = struct.pack(byte_order + count, len(tags))
    for tag, kind, number in tags:
        number = data_offset if number is None else number
        # A SHORT sits in the first bytes of the value field, whatever the byte order.
        field = struct.pack(byte_order + "H", number).ljust(struct.calcsize(value), b"\0") \
            if kind == 3 else struct.pack(byte_order + value, number)
        ifd += struct.pack(byte_order + entry, tag, 16 if big and kind == 4 else kind, 1) + field
    return head + ifd + struct.pack(byte_order + next_ifd, 0) + pixels


def tiff_of_one_shared_strip(width, height, rows_per_strip, deflate=True):
    """A 16-bit gray TIFF whose strips (deflated, or not) all name the same bytes: one strip of
    zeros."""
    block = bytes(width * 2 * rows_per_strip)
    block = zlib.compress(block, 9) if deflate else block
    strips = -(-height // rows_per_strip)
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 16), (259, 3, 1, 8 if deflate else 1), (262, 3, 1, 1),
            (273, 4, strips, None), (277, 3, 1, 1), (278, 4, 1, rows_per_strip), (279, 4, strips, None)]
    offsets = 8 + 2 + len(tags) * 12 + 4
    counts, data = offsets + 4 * strips, offsets + 8 * strips
    ifd = struct.pack("<H", len(tags))
    for tag, kind, number, value in tags:
        value = {273: offsets, 279: counts}.get(tag, value)
        field = struct.pack("<H", value).ljust(4, b"\0") if kind == 3 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, number) + field
    return (b"II" + struct.pack("<HI", 42, 8) + ifd + struct.pack("<I", 0)
            + struct.pack(f"<{strips}I", *[data] * strips) + struct.pack(f"<{strips}I", *[len(block)] * strips)
            + block)


def jpeg_claiming(width, height):
    """A small real JPEG whose frame header is changed to claim width x height."""
    data = encoded(np.zeros((8, 8), np.uint8), "JPEG")
    frame = data.index(b"\xff\xc0") + 5  # after the marker, the length and the precision
    return data[:frame] + struct.pack(">HH", height, width) + data[frame + 4:]


def bmp_claiming(width, height):
    return (b"BM" + struct.pack("<IHHI", 154, 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, 0, 2835, 2835, 0, 0)
            + bytes(100))


def sun_raster(image):
    """An 8-bit gray Sun raster file of `image`, rows padded to an even length (by hand: the
    OpenCV wheel's encoder writes past its buffer for odd widths)."""
    rows, cols = image.shape
    padded = np.zeros((rows, cols + cols % 2), np.uint8)
    padded[:, :cols] = image
    return struct.pack(">8I", 0x59A66A95, cols, rows, 8, padded.size, 1, 0, 0) + padded.tobytes()
