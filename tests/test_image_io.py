"""imread on real image files, and the checks of imread and imshow made before any window."""
import os
import struct
import zlib
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image

import _quorvale as q
from picture_files import DICOM_CRASH

# A 3-pixel-wide, 2-pixel-high image, and every gray level in 8 rows of 32.
SMALL = np.array([[0, 128, 255], [10, 20, 30]], dtype=np.uint8)
ALL_LEVELS = np.arange(256, dtype=np.uint8).reshape(8, 32)


def values(tensor):
    rows, cols = tensor.dims
    return np.array([[tensor.get(r, c) for c in range(cols)] for r in range(rows)], np.float32)


def write_pgm(path, pixels):
    height, width = pixels.shape
    with open(path, "wb") as file:
        file.write(b"P5\n%d %d\n255\n" % (width, height) + pixels.tobytes())


def write_with_pillow(path, pixels):
    Image.fromarray(pixels).save(path)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_claiming_size(width, height):
    """A well-formed little PNG whose header claims a gray image of width × height pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(200))) + png_chunk(b"IEND", b""))


WRITERS = {"png": write_with_pillow, "bmp": write_with_pillow, "tiff": write_with_pillow,
           "pgm": write_pgm}


@pytest.mark.parametrize("pixels", [SMALL, ALL_LEVELS], ids=["3x2", "all-levels"])
@pytest.mark.parametrize("extension", list(WRITERS))
def test_gray_files_give_their_levels_unscaled(tmp_path, extension, pixels):
    path = tmp_path / f"gray.{extension}"
    WRITERS[extension](path, pixels)
    image = q.imread(str(path))
    assert image.rank == 2
    assert image.dims == list(pixels.shape)
    np.testing.assert_array_equal(values(image), pixels.astype(np.float32))


def colour_pictures():
    rng = np.random.default_rng(7)
    rgb = rng.integers(0, 256, (24, 40, 3), dtype=np.uint8)
    rgba = rng.integers(0, 256, (24, 40, 4), dtype=np.uint8)
    return {
        "rgb": Image.fromarray(rgb),
        "rgba": Image.fromarray(rgba),
        "palette": Image.fromarray(rgb).quantize(64),
        "16-bit gray": Image.fromarray((np.arange(24 * 40) * 68).astype(np.uint16).reshape(24, 40)),
    }


@pytest.mark.parametrize("kind", list(colour_pictures()))
def test_other_pixel_kinds_give_opencvs_own_gray_levels(tmp_path, kind):
    path = tmp_path / "picture.png"
    colour_pictures()[kind].save(path)
    reference = cv2.imread(str(path), cv2.IMREAD_GRAYSCALE)
    np.testing.assert_array_equal(values(q.imread(str(path))), reference.astype(np.float32))


def test_colour_file_of_grays_gives_the_same_levels(tmp_path):
    path = tmp_path / "grays.png"
    Image.fromarray(np.repeat(ALL_LEVELS[..., None], 3, axis=2)).save(path)
    np.testing.assert_array_equal(values(q.imread(str(path))), ALL_LEVELS.astype(np.float32))


@pytest.mark.parametrize(
    "name, as_argument",
    [
        (b"plain.pgm", bytes.decode),
        (b"plain.pgm", bytes),
        (b"plain.pgm", bytearray),
        ("Grüße € 😀.pgm".encode(), bytes.decode),
        (b"gr\xe9y.pgm", bytes),  # a file name that is not UTF-8
    ],
    ids=["str", "bytes", "bytearray", "non-ascii str", "non-utf8 bytes"],
)
def test_path_kinds(tmp_path, name, as_argument):
    path = os.fsencode(tmp_path) + b"/" + name
    write_pgm(path, SMALL)
    np.testing.assert_array_equal(values(q.imread(as_argument(path))), SMALL.astype(np.float32))


def make_missing(tmp_path):
    return tmp_path / "missing.png"


def make_directory(tmp_path):
    (tmp_path / "folder.png").mkdir()
    return tmp_path / "folder.png"


def make_file(contents):
    def make(tmp_path):
        path = tmp_path / "broken.png"
        path.write_bytes(contents(tmp_path))
        return path
    return make


def truncated_png(tmp_path):
    whole = tmp_path / "whole.png"
    Image.fromarray(np.random.default_rng(3).integers(0, 256, (64, 64), dtype=np.uint8)).save(whole)
    data = whole.read_bytes()
    return data[: len(data) // 2]


UNREADABLE = {
    "missing": make_missing,
    "directory": make_directory,
    "zero bytes": make_file(lambda _: b""),
    "truncated": make_file(truncated_png),
    "not an image": make_file(lambda _: b"just some text, not pixels\n" * 20),
    "header beyond the pixel limit": make_file(lambda _: png_claiming_size(100000, 100000)),
    # GDCM aborts the process on this file when OpenCV hands it over: it never is.
    "DICOM that crashes its decoder": make_file(lambda _: DICOM_CRASH.read_bytes()),
}


@pytest.mark.parametrize("make", UNREADABLE.values(), ids=list(UNREADABLE))
def test_unreadable_files_give_no_image_data(tmp_path, make):
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as excinfo:
        q.imread(str(path))
    assert str(excinfo.value) == "read_gray: No image data"


@pytest.mark.parametrize("path", ["", b"", bytearray()], ids=["str", "bytes", "bytearray"])
def test_empty_path(path):
    with pytest.raises(RuntimeError) as excinfo:
        q.imread(path)
    assert str(excinfo.value) == "imread: path is empty"


@pytest.mark.parametrize("suffix", ["\0", "\0x", "\0/../other.png"])
@pytest.mark.parametrize("kind", [str, lambda p: p.encode()], ids=["str", "bytes"])
def test_path_with_a_nul_byte_is_refused_not_cut_short(tmp_path, suffix, kind):
    readable = tmp_path / "a.pgm"
    write_pgm(readable, SMALL)  # what OpenCV would open if the path were cut at the NUL
    with pytest.raises(RuntimeError) as excinfo:
        q.imread(kind(str(readable) + suffix))
    assert str(excinfo.value) == "imread: path contains a NUL byte"


@pytest.mark.parametrize("title", ["Plex\0wright", b"\0", bytearray(b"a\0b")])
def test_title_with_a_nul_byte_is_refused(title):
    image = q.from_list([[1.0, 2.0]])
    with pytest.raises(RuntimeError) as excinfo:
        q.imshow(image, title)
    assert str(excinfo.value) == "imshow: title contains a NUL byte"


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.imread(None),
        lambda: q.imread(42),
        lambda: q.imread(Path("image.png")),
        lambda: q.imshow(None),
        lambda: q.imshow([[1.0, 2.0]]),
        lambda: q.imshow(q.from_list([[1.0]]), title=None),
        lambda: q.imshow(q.from_list([[1.0]]), delay_ms=1.5),
        lambda: q.imshow(q.from_list([[1.0]]), delay_ms=2**31),
        lambda: q.imshow(q.from_list([[1.0]]), "t", 0, 1),
    ],
    ids=["imread None", "imread int", "imread Path", "imshow None", "imshow list",
         "title None", "float delay", "delay beyond 32 bits", "extra argument"],
)
def test_arguments_of_the_wrong_kind_fail_before_any_work(call):
    with pytest.raises(TypeError):
        call()
