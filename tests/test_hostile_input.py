"""Hostile input: files that are not images, shapes and arguments at their limits, regions the
size of a photograph, and a command-line batch full of failures. Each gives the documented
result or a clear Python exception, never a signal, a hang or a giant allocation."""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
from contextlib import contextmanager
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image

import _quorvale as q
import reference_canny as ref
from picture_files import (HUGE_TILE, JPEG_CUT_SHORT, STRIP_BEYOND_THE_FILE, edge_map, png_claiming, tiff,
                           tiff_of_one_shared_strip)
from peak_memory import PEAK_GROWTH
from tensor_arrays import array, tensor
from sanitizers import address_sanitizer_loaded

NO_IMAGE_DATA = "read_gray: No image data"
CAST_ERROR = "Unable to cast Python instance of type "


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter that imports the module under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(Path(q.__file__).resolve().parent), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)


def expect_no_image_data(path):
    with pytest.raises(RuntimeError) as raised:
        q.imread(path)
    assert str(raised.value) == NO_IMAGE_DATA


# --- hostile files ----------------------------------------------------------------------------

GRAY = np.arange(48, dtype=np.uint8).reshape(6, 8) * 5


def encoded(extension):
    """GRAY encoded as `extension` by Pillow."""
    path = Path(tempfile.mkdtemp()) / f"gray.{extension}"
    Image.fromarray(GRAY).save(path)
    data = path.read_bytes()
    shutil.rmtree(path.parent)
    return data


@pytest.mark.parametrize("content, name", [("png", "image.jpg"), ("bmp", "image.png"),
                                           ("tiff", "image"), ("png", "image.txt")])
def test_an_image_under_another_extension_is_read_by_its_content(tmp_path, content, name):
    path = tmp_path / name
    path.write_bytes(encoded(content))
    np.testing.assert_array_equal(array(q.imread(str(path))), GRAY.astype(np.float32))


# The formats' signatures, each followed by bytes that are no image.
SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "jpg": b"\xff\xd8\xff\xe0", "bmp": b"BM",
              "tiff": b"II*\x00", "webp": b"RIFF\x10\x00\x00\x00WEBPVP8 ", "pgm": b"P5\n",
              "hdr": b"#?RADIANCE\n", "exr": b"v/1\x01", "jp2": b"\x00\x00\x00\x0cjP  \r\n\x87\n",
              "ras": b"\x59\xa6\x6a\x95", "pfm": b"Pf\n"}


@pytest.mark.parametrize("extension", sorted(SIGNATURES))
@pytest.mark.parametrize("after", ["random bytes", "signature and random bytes", "text"])
def test_bytes_that_are_no_image_give_no_image_data(tmp_path, extension, after):
    rng = np.random.default_rng(sorted(SIGNATURES).index(extension))
    noise = rng.integers(0, 256, 3000, dtype=np.uint8).tobytes()
    data = {"random bytes": noise, "signature and random bytes": SIGNATURES[extension] + noise,
            "text": b"a file named like an image\n" * 40}[after]
    path = tmp_path / f"hostile.{extension}"
    path.write_bytes(data)
    expect_no_image_data(str(path))


@contextmanager
def effective_user(uid):
    """Runs the block with another effective user id, so that file permissions apply to root."""
    if os.geteuid() != 0:
        yield
        return
    os.seteuid(uid)
    try:
        yield
    finally:
        os.seteuid(0)


def test_a_file_without_read_permission_gives_no_image_data():
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        path = folder / "locked.png"
        path.write_bytes(encoded("png"))
        path.chmod(0)
        with effective_user(65534):  # nobody
            expect_no_image_data(str(path))
    finally:
        shutil.rmtree(folder)


def test_a_fifo_named_like_an_image_does_not_hang_the_interpreter(tmp_path):
    # Opening a FIFO blocks until a writer comes; with the interpreter lock held nothing could
    # interrupt it. The call runs in a child so that a regression fails instead of hanging.
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    done = run_python(f"""
        import _quorvale as q
        try:
            q.imread({str(fifo)!r})
        except RuntimeError as error:
            print(error)
        """, timeout=60)
    assert done.stdout == NO_IMAGE_DATA + "\n", done.stderr


def symlink_loop(tmp_path):
    (tmp_path / "a.png").symlink_to(tmp_path / "b.png")
    (tmp_path / "b.png").symlink_to(tmp_path / "a.png")
    return str(tmp_path / "a.png")


def dangling_symlink(tmp_path):
    (tmp_path / "gone.png").symlink_to(tmp_path / "nothing here")
    return str(tmp_path / "gone.png")


def below_a_file(tmp_path):
    (tmp_path / "file").write_bytes(encoded("png"))
    return str(tmp_path / "file" / "image.png")


SPECIAL_PATHS = {
    "device of endless zeros": lambda tmp_path: "/dev/zero",
    "device of random bytes": lambda tmp_path: "/dev/urandom",
    "process memory": lambda tmp_path: "/proc/self/mem",
    "symlink loop": symlink_loop,
    "dangling symlink": dangling_symlink,
    "longer than PATH_MAX": lambda tmp_path: str(tmp_path) + "/x" * 4000 + ".png",
    "a file used as a folder": below_a_file,
}


@pytest.mark.parametrize("make", SPECIAL_PATHS.values(), ids=list(SPECIAL_PATHS))
def test_special_paths_give_no_image_data(tmp_path, make):
    expect_no_image_data(make(tmp_path))


@pytest.mark.parametrize("kind", ["valid", "broken header"])
def test_radiance_hdr_files_are_refused_without_leaking_a_descriptor(tmp_path, kind):
    # OpenCV's HDR decoder gives 32-bit floats, and leaked a descriptor per broken header.
    ok, valid = cv2.imencode(".hdr", np.ones((3, 4, 3), np.float32))
    assert ok
    path = tmp_path / "picture.hdr"
    path.write_bytes(valid.tobytes() if kind == "valid" else b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1A")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        expect_no_image_data(str(path))
    assert len(os.listdir("/proc/self/fd")) == before


# Tiny files whose headers claim images of about a billion pixels, within OpenCV's own limit of
# 2**30 pixels, so that it gets as far as reserving the decoded size before the data runs out.
HUGE_CLAIMS = {
    "png": png_claiming(32767, 32767),
    "pgm": b"P5\n32000 32000\n255\n" + bytes(100),
    "ppm 16-bit": b"P6\n32000 32000\n65535\n" + bytes(100),
    "bmp": b"BM" + struct.pack("<IHHI", 154, 0, 0, 54)
    + struct.pack("<IiiHHIIiiII", 40, 30000, 30000, 1, 24, 0, 0, 2835, 2835, 0, 0) + bytes(100),
    "sun raster": struct.pack(">8I", 0x59A66A95, 30000, 30000, 24, 0, 1, 0, 0) + bytes(100),
    "pfm": b"PF\n20000 20000\n-1.0\n" + bytes(100),
    "hdr": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 32000 +X 32000\n\x02\x02\x7d\x00" + bytes(40),
    "jpeg cut short": JPEG_CUT_SHORT.read_bytes(),
    "tiff strips naming one": tiff_of_one_shared_strip(16384, 32768, 64),
}


@pytest.mark.parametrize("kind", list(HUGE_CLAIMS))
def test_a_tiny_file_claiming_a_huge_image_uses_no_giant_memory(tmp_path, kind):
    path = tmp_path / "claim"
    path.write_bytes(HUGE_CLAIMS[kind])
    done = run_python(PEAK_GROWTH + textwrap.dedent(f"""
        import _quorvale as q
        start = peak_from_here()
        try:
            q.imread({str(path)!r})
        except RuntimeError as error:
            print(error)
        print(peak_growth(start) >> 20)
        """))
    message, peak_growth_mb = done.stdout.splitlines()
    assert message == NO_IMAGE_DATA, done.stderr
    # OpenCV may reserve address space for the claimed size, but never fills it. (Under ASan
    # the reservation's shadow memory is resident, so only the message is checked there.)
    assert address_sanitizer_loaded() or int(peak_growth_mb) < 64


# The same through the package's reader, where libtiff reads TIFF files: nothing is allocated
# for strips the file does not hold, nor for more than its bytes decode to (strips that all name
# the same bytes included), nothing is touched before libtiff decodes into it, and strips and
# tiles of 1 GiB or more are refused, as OpenCV's TIFF decoder refuses them. A JPEG file that
# cannot hold the pixels its frame claims never reaches libjpeg.
READER_CLAIMS = {
    "uncompressed strip": (tiff(32767, 32767, bytes(100)), "damaged or truncated TIFF file"),
    "deflated strip": (tiff(32767, 32767, bytes(4096), deflate=True), "damaged or truncated TIFF file"),
    "deflated strip of 1 GiB": (tiff(32768, 32768, bytes(4096), deflate=True),
                                "TIFF strips of 1 GiB or more are not read"),
    "tile of 256 GiB": (HUGE_TILE.read_bytes(), "TIFF tiles of 1 GiB or more are not read"),
    "LZW strip of 713 MB in 162 bytes": (STRIP_BEYOND_THE_FILE.read_bytes(), "damaged or truncated TIFF file"),
    "JPEG of 825 M pixels in 207 bytes": (JPEG_CUT_SHORT.read_bytes(), "damaged or truncated JPEG file"),
    "512 strips of 1 GB in all, naming one of 2 KB": (tiff_of_one_shared_strip(16384, 32768, 64),
                                                      "damaged or truncated TIFF file"),
    "1000 uncompressed strips of 128 MB in all, naming one": (
        tiff_of_one_shared_strip(1000, 64000, 64, deflate=False), "damaged or truncated TIFF file"),
}


@pytest.mark.parametrize("data, cause", READER_CLAIMS.values(), ids=list(READER_CLAIMS))
def test_a_tiny_file_claiming_a_huge_picture_uses_no_giant_memory_in_the_reader(tmp_path, data, cause):
    path = tmp_path / "claim"
    path.write_bytes(data)
    done = run_python(PEAK_GROWTH + textwrap.dedent(f"""
        from quorvale.pictures import UnreadablePicture, read_gray
        start = peak_from_here()
        try:
            read_gray({str(path)!r})
        except UnreadablePicture as error:
            print(error.cause)
        print(peak_growth(start) >> 20)
        """))
    message, peak_growth_mb = done.stdout.splitlines()
    assert message == cause, done.stderr
    assert address_sanitizer_loaded() or int(peak_growth_mb) < 64


# --- shapes and indices at the 32-bit limits --------------------------------------------------

@pytest.mark.parametrize(
    "dims, wrapped",
    [
        ((65537, 65537), 131073),  # the 32-bit product wraps to a small positive count
        ((3, 1431655766), 2),
        ((256, 256, 256, 256), 0),
        ((2, 2, 2, 268435457), -(2**31) + 8),
        ((46341, 46341), -2147479015),
        ((2147483647, 2), -2),
    ],
)
def test_counts_past_32_bits_are_refused_whatever_they_wrap_to(dims, wrapped):
    assert (math.prod(dims) + 2**31) % 2**32 - 2**31 == wrapped
    for make in (lambda: q.Tensor(*dims), lambda: q.Tensor(len(dims), list(dims))):
        with pytest.raises(MemoryError):
            make()


def available_memory():
    with open("/proc/meminfo") as meminfo:
        fields = dict(line.split(":", 1) for line in meminfo)
    return int(fields["MemAvailable"].split()[0]) * 1024


@pytest.mark.skipif(available_memory() < 16 << 30, reason="needs 16 GiB of free memory")
def test_the_largest_count_is_a_working_tensor():
    # 2**31 - 1 floats, 8 GiB, in a child so that the memory goes back at once.
    done = run_python("""
        import _quorvale as q
        t = q.Tensor(2147483647)
        print(t.dims, t.length, t.get(2147483646))
        t.set(2147483646, 7.5)
        print(t.get(2147483646), t.get(0))
        for index in (2147483647, -2147483648, 2147483648):
            try:
                t.get(index)
            except RuntimeError as error:
                print(error)
        """, timeout=300)
    lines = done.stdout.splitlines()
    assert lines[:4] == [
        "[2147483647] 2147483647 0.0",
        "7.5 0.0",
        "Index out of bounds at axis 0: idx=2147483647, dim=2147483647",
        "Index must be >= 0",
    ], done.stderr
    assert lines[4].startswith(CAST_ERROR)


@pytest.mark.parametrize(
    "indices, message",
    [
        ((2**31 - 1, 0), "Index out of bounds at axis 0: idx=2147483647, dim=2"),
        ((0, 2**31 - 1), "Index out of bounds at axis 1: idx=2147483647, dim=3"),
        ((-(2**31), 0), "Index must be >= 0"),
        ((0, -(2**31)), "Index must be >= 0"),
    ],
)
def test_indices_at_the_32_bit_limits(indices, message):
    t = q.Tensor(2, 3)
    for call in (lambda: t.get(*indices), lambda: t.set(*indices, 1.0)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message


@pytest.mark.parametrize("indices", [(2**31, 0), (0, -(2**31) - 1)])
def test_indices_past_the_32_bit_limits_raise_the_cast_error(indices):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        q.Tensor(2, 3).get(*indices)


# --- stages on images smaller than their kernels ----------------------------------------------

SMALL_SHAPES = [(1, 1), (1, 5), (5, 1), (2, 2), (2, 6), (3, 3), (4, 4), (4, 10), (5, 5)]


def too_small(shape, kernel):
    return f"conv: image {shape[0]}x{shape[1]} is too small for kernel {kernel}x{kernel}"


@pytest.mark.parametrize("shape", SMALL_SHAPES, ids=lambda shape: "%dx%d" % shape)
def test_every_stage_on_small_images(shape, capfd):
    image = tensor(np.arange(math.prod(shape), dtype=np.float32).reshape(shape))
    for call, kernel in ((lambda: q.gaussian_blur(image), 5), (lambda: q.sobel_operator(image), 3)):
        out = tuple(n - kernel + 1 for n in shape)
        if min(out) < 0:
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == too_small(shape, kernel)
        else:
            assert call().dims == list(out)
    assert array(q.non_max_suppression(image)).tolist() == (
        np.zeros(shape).tolist() if min(shape) <= 2 else ref.non_max_suppression(array(image)).tolist())
    for stage in (q.double_threshold, q.hysterisis):
        assert stage(image, 1, 3).dims == list(shape)
    capfd.readouterr()


def test_results_without_elements_flow_through_the_later_stages(capfd):
    empty = q.gaussian_blur(tensor(np.ones((4, 10))))  # 0 x 6
    assert (empty.dims, empty.length, repr(empty)) == ([0, 6], 0, "tensor(2D)<f>:\n")
    assert np.asarray(empty).shape == (0, 6)
    assert q.sobel_operator(tensor(np.ones((2, 6)))).dims == [0, 4]
    for stage in (q.non_max_suppression, lambda t: q.double_threshold(t, 1, 2),
                  lambda t: q.hysterisis(t, 1, 2)):
        assert stage(empty).dims == [0, 6]
    with pytest.raises(RuntimeError) as raised:
        q.gaussian_blur(empty)
    assert str(raised.value) == too_small((0, 6), 5)
    with pytest.raises(RuntimeError) as raised:
        empty.get(0, 0)
    assert str(raised.value) == "Index out of bounds at axis 0: idx=0, dim=0"
    capfd.readouterr()


# --- times at its limits ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "times, lines, outcome",
    [
        (2**31 - 1, 3, "conv: image 1x1 is too small for kernel 5x5"),  # passes until too small
        (True, 1, [5, 5]),
        (-(2**31), 0, "gaussian_blur: times must be >= 1"),
    ],
)
def test_times_at_its_limits(times, lines, outcome, capfd):
    image = tensor(np.full((9, 9), 100.0))
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as raised:
            q.gaussian_blur(image, times)
        assert str(raised.value) == outcome
    else:
        assert q.gaussian_blur(image, times).dims == outcome
    assert capfd.readouterr().out == "gaussian_blur\n" * lines


@pytest.mark.parametrize("times", [2**31, -(2**31) - 1, 2**64, 1.0, math.inf])
def test_times_past_32_bits_raise_type_error_before_any_pass(times, capfd):
    with pytest.raises(TypeError):
        q.gaussian_blur(q.Tensor(9, 9), times)
    assert capfd.readouterr().out == ""


# --- thresholds NaN and infinite --------------------------------------------------------------

NAN, INF = math.nan, math.inf


@pytest.fixture(scope="module")
def speckled():
    """Gray levels with NaN and infinite pixels among them."""
    image = np.random.default_rng(5).uniform(-20, 300, (40, 50)).astype(np.float32)
    image[3, 4], image[10, 11], image[20, 30], image[21, 31] = NAN, INF, -INF, NAN
    return image


@pytest.mark.parametrize(
    "low, high",
    [(NAN, 100), (50, NAN), (NAN, NAN), (-INF, 100), (50, INF), (INF, INF), (-INF, -INF),
     (-INF, INF), (INF, -INF), (0, 0), (3.4e38, 3.5e38), (-1e39, 1e39)],
)
def test_double_threshold_with_any_thresholds(speckled, low, high):
    result = array(q.double_threshold(tensor(speckled), low, high))
    with np.errstate(over="ignore"):  # thresholds beyond float32 narrow to infinities
        expected = ref.double_threshold(speckled, low, high)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "low, high",
    [(NAN, 100), (50, NAN), (NAN, NAN), (0, INF), (INF, INF), (NAN, INF), (0, 1e39), (0, 0)],
)
def test_hysterisis_with_thresholds_that_pass_its_checks(speckled, low, high):
    result = array(q.hysterisis(tensor(speckled), low, high))
    with np.errstate(over="ignore"):
        expected = ref.hysterisis(speckled, low, high)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "low, high, message",
    [(-INF, 100, "hysterisis: thresholds must be >= 0"),
     (0, -INF, "hysterisis: thresholds must be >= 0"),
     (NAN, -1, "hysterisis: thresholds must be >= 0"),
     (INF, 100, "hysterisis: low must be <= high"),
     (-1e39, 0, "hysterisis: thresholds must be >= 0")],
)
def test_hysterisis_refuses_infinite_thresholds_out_of_order(low, high, message):
    with pytest.raises(RuntimeError) as raised:
        q.hysterisis(q.Tensor(3, 3), low, high)
    assert str(raised.value) == message


# --- 8-connected regions the size of a photograph ---------------------------------------------

ROWS, COLS = 3000, 4000  # 12 megapixels


def serpentine():
    """One weak path through every other row, joined at alternate ends: 6 million pixels long
    and only 4-connected, with its one strong pixel at the far end."""
    image = np.zeros((ROWS, COLS), np.float32)
    image[::2, :] = 60
    image[1::4, -1] = 60
    image[3::4, 0] = 60
    image[-1, -1] = 200
    return image


def diagonal_lattice():
    """Weak pixels on a checkerboard, joined only at their corners, with one strong corner."""
    image = np.zeros((ROWS, COLS), np.float32)
    image[(np.add.outer(np.arange(ROWS), np.arange(COLS)) % 2) == 0] = 60
    image[0, 0] = 200
    return image


def walled_halves():
    """Two weak halves with a suppressed wall between them; only one holds a strong pixel."""
    image = np.full((ROWS, COLS), 60, np.float32)
    image[:, COLS // 2] = 0
    image[ROWS // 2, 10] = 200
    return image


@pytest.mark.parametrize("make", [serpentine, diagonal_lattice, walled_halves])
def test_hysterisis_follows_photograph_sized_regions(make):
    image = make()
    expected = ref.hysterisis(image, 50, 100)
    result = array(q.hysterisis(tensor(image), 50, 100))
    np.testing.assert_array_equal(result, expected)
    if make is not walled_halves:
        assert (result == 255).sum() == (image >= 50).sum()


# --- the command line: a batch full of failures -----------------------------------------------

def quorvale(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(Path(q.__file__).resolve().parent), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "quorvale", *map(str, args)], capture_output=True,
                          text=True, timeout=300, env=env, stdin=subprocess.DEVNULL)


@pytest.fixture
def batch(tmp_path):
    """Three good images, a broken one, a missing one, a FIFO, and two good images whose outputs
    cannot be written: a folder stands where one goes, the other leads to a full disk."""
    inputs, out = tmp_path / "in", tmp_path / "out"
    inputs.mkdir()
    out.mkdir()
    rng = np.random.default_rng(11)
    for name in ("good0", "good1", "good2", "blocked", "full"):
        image = rng.normal(90, 8, (40, 52))
        image[10:30, 12:40] += 100
        Image.fromarray(np.clip(image, 0, 255).astype(np.uint8)).save(inputs / f"{name}.png")
    (inputs / "broken.png").write_bytes((inputs / "good0.png").read_bytes()[:70])
    os.mkfifo(inputs / "pipe.png")
    (out / "blocked_edges.png").mkdir()
    (out / "full_edges.png").symlink_to("/dev/full")
    names = ["good0", "good1", "good2", "blocked", "full", "broken", "missing", "pipe"]
    return [inputs / f"{name}.png" for name in names], out


def test_a_failing_batch_loses_no_good_result_and_reports_each_failure(batch):
    sources, out = batch
    done = quorvale("edges", *sources, "-o", out, "--force", "-j", "2", "--low", "25", "--high",
                    "60", "--size", "valid", "--suppression", "any", "--border", "none")
    assert done.returncode == 1
    assert done.stdout.startswith("8 images: 3 written, 5 failed, 0 skipped")
    failures = sorted(line.split(": ", 2)[1:] for line in done.stderr.splitlines())
    folder = os.path.dirname(sources[0])
    assert failures == sorted([
        [f"{folder}/blocked.png", f"[Errno 21] Is a directory: '{out}/blocked_edges.png'"],
        [f"{folder}/broken.png", "damaged or truncated PNG file"],
        [f"{folder}/full.png", "[Errno 28] No space left on device"],
        [f"{folder}/missing.png", "no such file"],
        [f"{folder}/pipe.png", "not a regular file (a named pipe)"],
    ]), done.stderr
    for source in sources[:3]:
        edges = edge_map(out / f"{source.stem}_edges.png")
        reference = ref.canny(np.asarray(Image.open(source), np.float32), 1, 25, 60)
        np.testing.assert_array_equal(edges, reference.astype(np.uint8))
    assert (out / "full_edges.png").is_symlink() is False  # the failed write left nothing behind


@pytest.mark.parametrize("outdir", ["a file", "a file/below it", "/proc/no such folder"])
def test_an_output_folder_that_cannot_be_made_is_reported_without_a_traceback(batch, outdir):
    sources, out = batch
    (out / "a file").write_text("in the way")
    target = outdir if outdir.startswith("/") else out / outdir
    done = quorvale("edges", sources[0], "-o", target)
    assert done.returncode == 1
    assert done.stderr.startswith("quorvale: cannot create the output folder: [Errno ")
    assert "Traceback" not in done.stderr


# --- instances that skipped __init__ ----------------------------------------------------------

class Subclass(q.Tensor):
    pass


UNINITIALISED_USES = {
    "repr": repr,
    "get": lambda u: u.get(),
    "set": lambda u: u.set(1.0),
    "dims": lambda u: u.dims,
    "rank": lambda u: u.rank,
    "length": lambda u: u.length,
    "gaussian_blur": q.gaussian_blur,
    "sobel_operator": q.sobel_operator,
    "non_max_suppression": q.non_max_suppression,
    "double_threshold": lambda u: q.double_threshold(u, 1, 2),
    "hysterisis": lambda u: q.hysterisis(u, 1, 2),
    "imshow": q.imshow,
}


@pytest.mark.parametrize("cls", [q.Tensor, Subclass])
@pytest.mark.parametrize("use", UNINITIALISED_USES.values(), ids=list(UNINITIALISED_USES))
def test_an_instance_made_by_new_alone_is_refused_not_read(cls, use):
    # pybind11 would pass such an instance on as unconstructed memory: reading it crashed.
    with pytest.raises(TypeError, match=r"^_quorvale\.Tensor\.__init__\(\) was never called"):
        use(cls.__new__(cls))


def test_an_instance_made_by_new_alone_exports_no_buffer():
    with pytest.raises(BufferError):
        memoryview(q.Tensor.__new__(q.Tensor))


def test_init_after_new_makes_a_working_tensor():
    t = q.Tensor.__new__(q.Tensor)
    t.__init__(2, 3)
    t.__init__(4, 5)  # a second __init__ is ignored, as pybind11 does for every class
    assert (t.dims, q.sobel_operator(t).dims) == ([2, 3], [0, 1])
