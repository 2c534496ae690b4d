"""Why a file cannot be read: each cause told apart, and checked against the real reader."""
import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
from PIL import Image

import _quorvale as q
from picture_files import DICOM_CRASH, bmp_claiming, encoded, jpeg_claiming, png_claiming, sun_raster, tiff
from quorvale import canny, thresholds
from quorvale.pictures.diagnosis import why_unreadable
from quorvale.pictures.reading import UnreadablePicture
from quorvale.pictures.formats import header_size, identify

NO_IMAGE_DATA = "read_gray: No image data"
# Wider than high, so that a swapped width and height shows.
GRAY = (np.arange(7 * 13, dtype=np.uint8).reshape(7, 13) * 2)
EXIF = b"Exif\0\0II*\0\x08\0\0\0\0\0"  # an empty little-endian directory
UNREAD = "not a picture format that quorvale reads"
PIXELS_LIMIT = "the decoder's limit of 1073741824 (OPENCV_IO_MAX_IMAGE_PIXELS)"


def opencv_encoded(extension, image=GRAY):
    ok, data = cv2.imencode(extension, image)
    assert ok
    return data.tobytes()


def top_down(bmp):
    """A BMP file with its rows stored top down: a negative height."""
    height = int.from_bytes(bmp[22:26], "little", signed=True)
    return bmp[:22] + (-height).to_bytes(4, "little", signed=True) + bmp[26:]


# Every format whose header is read, in the variants that its writers produce.
READABLE_FILES = {
    "PNG": lambda: encoded(GRAY, "PNG"),
    "JPEG": lambda: encoded(GRAY, "JPEG"),
    "JPEG, progressive with EXIF": lambda: encoded(GRAY, "JPEG", progressive=True, exif=EXIF),
    "TIFF, Pillow": lambda: encoded(GRAY, "TIFF"),
    "TIFF, big-endian": lambda: tiff(13, 7, GRAY.tobytes(), byte_order=">"),
    "BigTIFF": lambda: tiff(13, 7, GRAY.tobytes(), big=True),
    "BigTIFF, big-endian": lambda: tiff(13, 7, GRAY.tobytes(), byte_order=">", big=True),
    "BMP": lambda: encoded(GRAY, "BMP"),
    "BMP, top-down rows": lambda: top_down(opencv_encoded(".bmp")),
    "WebP, lossy": lambda: encoded(GRAY, "WEBP"),
    "WebP, lossless": lambda: encoded(GRAY, "WEBP", lossless=True),
    "WebP, extended": lambda: encoded(GRAY, "WEBP", exif=EXIF),
    "JPEG 2000": lambda: encoded(GRAY, "JPEG2000"),
    "JPEG 2000 codestream": lambda: encoded(GRAY, "JPEG2000", no_jp2=True),
    "PGM": lambda: encoded(GRAY, "PPM"),
    "PGM with a comment": lambda: b"P5\n# made by hand\n13 7\n255\n" + GRAY.tobytes(),
    "PPM": lambda: encoded(Image.fromarray(GRAY).convert("RGB"), "PPM"),
    "PAM": lambda: opencv_encoded(".pam"),
    "PFM": lambda: opencv_encoded(".pfm", GRAY.astype(np.float32)),
}


@pytest.mark.parametrize("make", READABLE_FILES.values(), ids=list(READABLE_FILES))
def test_the_header_gives_the_size_that_the_reader_reads(tmp_path, make):
    path = tmp_path / "picture"
    path.write_bytes(make())
    rows, cols = q.imread(str(path)).dims
    with open(path, "rb") as file:
        format_name = identify(file.read(32))
        assert format_name is not None
        assert header_size(format_name, file) == (cols, rows)


def cut(make, length):
    return lambda: make()[:length]


# Files that the reader refuses, and the cause found for each.
REFUSED_FILES = {
    "empty": (lambda: b"", "empty file"),
    "text": (lambda: "Ünïcode notes\n\tabout pictures\n".encode() * 30,
             f"{UNREAD} (it holds text)"),
    "text cut in a character": (lambda: ("é" * 300).encode()[:511],
                                f"{UNREAD} (it holds text)"),
    "random bytes": (lambda: np.random.default_rng(3).integers(0, 256, 4000, np.uint8).tobytes(),
                     UNREAD),
    "GIF": (lambda: encoded(GRAY, "GIF"), f"{UNREAD}: GIF"),
    "Radiance HDR": (lambda: opencv_encoded(".hdr", np.ones((7, 13, 3), np.float32)),
                     f"{UNREAD}: Radiance HDR"),
    "HEIF": (lambda: b"\0\0\0\x18ftypheic" + bytes(200), f"{UNREAD}: HEIF/AVIF"),
    "Photoshop": (lambda: b"8BPS\0\x01" + bytes(200), f"{UNREAD}: Photoshop"),
    # Formats whose decoders OpenCV holds but quorvale keeps files from (GDCM aborts the process
    # on the first one), whatever the file's first bytes claim.
    "DICOM after garbage": (lambda: DICOM_CRASH.read_bytes(), f"{UNREAD}: DICOM"),
    "DICOM inside a JPEG 2000 file": (
        lambda: READABLE_FILES["JPEG 2000"]()[:128] + b"DICM" + READABLE_FILES["JPEG 2000"]()[132:],
        f"{UNREAD}: DICOM"),
    "NITF": (lambda: b"NITF02.10" + bytes(400), f"{UNREAD}: NITF"),
    # OpenCV's decoder reads 8-bit gray Sun raster files as zeros.
    "Sun raster": (lambda: sun_raster(GRAY), f"{UNREAD}: Sun raster"),
    "DTED": (lambda: b"VOL" + bytes(137) + b"DTED" + bytes(400), f"{UNREAD}: DTED"),
    "PNG cut in its data": (cut(READABLE_FILES["PNG"], 70), "damaged or truncated PNG file"),
    "PNG cut in its header": (cut(READABLE_FILES["PNG"], 20), "damaged or truncated PNG file"),
    "PNG with a zero width": (lambda: png_claiming(0, 7), "damaged or truncated PNG file"),
    "JPEG cut before its frame": (
        cut(READABLE_FILES["JPEG"], 60), "damaged or truncated JPEG file"),
    "JPEG with a zero-length segment": (lambda: b"\xff\xd8\xff\xe0\0\0" + bytes(100),
                                        "damaged or truncated JPEG file"),
    "TIFF whose strip is missing": (lambda: tiff(13, 7), "damaged or truncated TIFF file"),
    "TIFF cut in its directory": (cut(lambda: tiff(13, 7), 30), "damaged or truncated TIFF file"),
    "BMP cut": (cut(READABLE_FILES["BMP"], 40), "damaged or truncated BMP file"),
    "WebP cut": (cut(READABLE_FILES["WebP, lossy"], 40), "damaged or truncated WebP file"),
    "JPEG 2000 cut": (cut(READABLE_FILES["JPEG 2000"], 80), "damaged or truncated JPEG 2000 file"),
    "PGM cut": (lambda: b"P5\n13 7\n255\n" + bytes(10), "damaged or truncated Netpbm file"),
    "PGM without a size": (lambda: b"P5\n", "damaged or truncated Netpbm file"),
}


@pytest.mark.parametrize("make, cause", REFUSED_FILES.values(), ids=list(REFUSED_FILES))
def test_each_refused_file_gets_its_cause(tmp_path, make, cause):
    path = tmp_path / "picture.png"
    path.write_bytes(make())
    with pytest.raises(RuntimeError) as raised:
        q.imread(str(path))
    assert str(raised.value) == NO_IMAGE_DATA
    assert why_unreadable(path) == cause


@pytest.mark.parametrize("read", [canny, thresholds], ids=["canny", "thresholds"])
@pytest.mark.parametrize("make, cause", REFUSED_FILES.values(), ids=list(REFUSED_FILES))
def test_the_package_raises_the_cause_with_the_file(tmp_path, read, make, cause):
    path = tmp_path / "picture.png"
    path.write_bytes(make())
    with pytest.raises(UnreadablePicture) as raised:
        read(path)
    assert str(raised.value) == f"{path}: {cause}"
    assert (raised.value.path, raised.value.cause) == (str(path), cause)


# Headers claiming more than a decoder takes: the cause names the size, the limit and what to do.
OVERSIZED_FILES = {
    "PNG beyond what an image holds": (
        png_claiming(100000, 100000),
        f"a PNG picture of 100000x100000 = 10000000000 pixels, more than {PIXELS_LIMIT}, "
        "and more than the 2147483647 pixels an image holds"),
    "PNG over the pixel limit": (
        png_claiming(40000, 40000),
        f"a PNG picture of 40000x40000 = 1600000000 pixels, more than {PIXELS_LIMIT}; "
        "set OPENCV_IO_MAX_IMAGE_PIXELS to at least 1600000000 to read it"),
    "TIFF over the pixel limit": (
        tiff(40000, 40000),
        f"a TIFF picture of 40000x40000 = 1600000000 pixels, more than {PIXELS_LIMIT}; "
        "read it by the tiled path (--tiles) or set OPENCV_IO_MAX_IMAGE_PIXELS to at least "
        "1600000000"),
    "BigTIFF beyond what an image holds": (
        tiff(100000, 100000, big=True),
        f"a TIFF picture of 100000x100000 = 10000000000 pixels, more than {PIXELS_LIMIT}; "
        "read it by the tiled path (--tiles)"),
    "BMP over the width limit": (
        bmp_claiming(2000000, 10),
        "a BMP picture of 2000000x10 pixels, wider than the decoder's limit of 1048576 "
        "(OPENCV_IO_MAX_IMAGE_WIDTH); set OPENCV_IO_MAX_IMAGE_WIDTH to at least 2000000 to "
        "read it"),
    "PGM over the height limit": (
        b"P5\n10 2000000\n255\n" + bytes(100),
        "a Netpbm picture of 10x2000000 pixels, taller than the decoder's limit of 1048576 "
        "(OPENCV_IO_MAX_IMAGE_HEIGHT); set OPENCV_IO_MAX_IMAGE_HEIGHT to at least 2000000 to "
        "read it"),
    "PNG over libpng's side": (
        png_claiming(1000001, 1),
        "a PNG picture of 1000001x1 pixels, more than libpng reads (1000000 pixels a side)"),
    "JPEG over libjpeg's side": (
        jpeg_claiming(8, 65501),
        "a JPEG picture of 8x65501 pixels, more than libjpeg reads (65500 pixels a side)"),
}


@pytest.mark.parametrize("data, cause", OVERSIZED_FILES.values(), ids=list(OVERSIZED_FILES))
def test_a_picture_over_a_limit_is_told_with_its_size_and_what_to_do(tmp_path, data, cause):
    path = tmp_path / "picture"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as raised:  # refused from the header: nothing allocated
        q.imread(str(path))
    assert str(raised.value) == NO_IMAGE_DATA
    assert why_unreadable(path) == cause


def run_with_environment(code, **variables):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENCV_IO_")}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env=dict(env, **variables),
                          stdin=subprocess.DEVNULL)


# Settings as OpenCV reads them, with the largest picture each lets through.
LIMIT_SETTINGS = [
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "1600", (40, 40), (41, 40)),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "1KB", (32, 32), (33, 32)),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "1kb", (32, 32), (32, 33)),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "1MB", (1024, 1024), (1025, 1024)),
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "30", (30, 50), (31, 5)),
    ("OPENCV_IO_MAX_IMAGE_HEIGHT", "30", (50, 30), (5, 31)),
]


@pytest.mark.parametrize("variable, value, largest, over", LIMIT_SETTINGS)
def test_the_limits_set_in_the_environment_are_the_ones_opencv_applies(
    tmp_path, variable, value, largest, over
):
    for width, height in (largest, over):
        picture = Image.fromarray(np.zeros((height, width), np.uint8))
        picture.save(tmp_path / f"{width}x{height}.png")
    done = run_with_environment(f"""
        import _quorvale as q
        from quorvale.pictures.diagnosis import why_unreadable
        for name in ("{largest[0]}x{largest[1]}.png", "{over[0]}x{over[1]}.png"):
            path = {str(tmp_path)!r} + "/" + name
            try:
                print(q.imread(path).dims)
            except RuntimeError:
                print(why_unreadable(path))
        """, **{variable: value})
    fits, refused = done.stdout.splitlines()
    assert fits == str([largest[1], largest[0]]), done.stderr
    assert f"({variable}); set {variable} to at least " in refused


def test_openexr_is_refused_while_its_decoder_is_switched_off_as_the_cause_says(tmp_path):
    picture, broken = tmp_path / "picture.exr", tmp_path / "broken.exr"
    made = run_with_environment(f"""
        import cv2, numpy as np
        cv2.imwrite({str(picture)!r}, np.full((7, 13), 0.5, np.float32))
        """, OPENCV_IO_ENABLE_OPENEXR="1")
    assert picture.exists(), made.stderr
    broken.write_bytes(picture.read_bytes()[:40])
    code = f"""
        import _quorvale as q
        from quorvale.pictures.diagnosis import why_unreadable
        for path in ({str(picture)!r}, {str(broken)!r}):
            try:
                print(q.imread(path).dims)
            except RuntimeError:
                print(why_unreadable(path))
        """
    switched_off = f"{UNREAD}: OpenEXR (set OPENCV_IO_ENABLE_OPENEXR=1 to read it)"
    for setting in ("0", "on", ""):
        done = run_with_environment(code, OPENCV_IO_ENABLE_OPENEXR=setting)
        assert done.stdout.splitlines() == [switched_off, switched_off], done.stderr
    for setting in ({}, {"OPENCV_IO_ENABLE_OPENEXR": "1"}, {"OPENCV_IO_ENABLE_OPENEXR": "TRUE"}):
        done = run_with_environment(code, **setting)
        assert done.stdout.splitlines() == ["[7, 13]", "damaged or truncated OpenEXR file"]


def missing_folder_part(tmp_path):
    (tmp_path / "file").write_bytes(b"in the way")
    return tmp_path / "file" / "picture.png"


def fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe.png")
    return tmp_path / "pipe.png"


def symlink(target):
    def make(tmp_path):
        (tmp_path / "link.png").symlink_to(target(tmp_path))
        return tmp_path / "link.png"
    return make


PATHS = {
    "missing": (lambda tmp_path: tmp_path / "none.png", "no such file"),
    "below a file": (missing_folder_part, "no such file (a part of its path is not a folder)"),
    "too long": (lambda tmp_path: tmp_path / ("x" * 300), "file name too long"),
    "dangling link": (symlink(lambda tmp_path: "gone.png"), "dangling symbolic link (to gone.png)"),
    "link loop": (symlink(lambda tmp_path: tmp_path / "link.png"),
                  "symbolic link loop (too many levels of symbolic links)"),
    "dangling link, absolute": (
        symlink(lambda tmp_path: tmp_path / "missing.png"),
        "dangling symbolic link (to {tmp}/missing.png)"),
    "folder": (lambda tmp_path: tmp_path, "not a regular file (a folder)"),
    "named pipe": (fifo, "not a regular file (a named pipe)"),
    "device": (lambda tmp_path: "/dev/null", "not a regular file (a character device)"),
}


@pytest.mark.parametrize("make, cause", PATHS.values(), ids=list(PATHS))
def test_each_path_that_leads_to_no_file_gets_its_cause(tmp_path, make, cause):
    path = make(tmp_path)
    assert why_unreadable(path) == cause.format(tmp=tmp_path)
    assert why_unreadable(os.fsencode(path)) == cause.format(tmp=tmp_path)


# What the package raises for each path of PATHS: the errors Python's own file functions raise.
PATH_ERRORS = {
    "missing": FileNotFoundError, "below a file": NotADirectoryError, "too long": OSError,
    "dangling link": FileNotFoundError, "link loop": OSError,
    "dangling link, absolute": FileNotFoundError, "folder": IsADirectoryError,
    "named pipe": UnreadablePicture, "device": UnreadablePicture,
}


@pytest.mark.parametrize("make, cause", PATHS.values(), ids=list(PATHS))
def test_the_package_raises_the_error_of_a_path_that_leads_to_no_file(request, tmp_path, make, cause):
    path = make(tmp_path)
    expected = PATH_ERRORS[request.node.callspec.id]
    with pytest.raises(expected) as raised:
        canny(path)
    assert type(raised.value) is expected
    cause = cause.format(tmp=tmp_path)
    if expected is UnreadablePicture:
        assert str(raised.value) == f"{path}: {cause}"
    else:
        assert (raised.value.strerror, raised.value.filename) == (cause, str(path))
