"""Pictures at every stored depth, every bit kept: a step smaller than one 8-bit level found the
same way from an array, a file path, the command line in memory and the tiled command line."""
import io
import subprocess
import sys
import warnings

import cv2
import numpy as np
import pytest
from PIL import Image
from skimage import data

import quorvale
from picture_files import edge_map, encoded
from quorvale.batch import to_uint8
from quorvale.pictures import UnreadablePicture
from quorvale.pictures.reading import PrecisionWarning, read_picture, read_pixels
from peak_memory import PEAK_GROWTH
from sanitizers import address_sanitizer_loaded

tifffile = pytest.importorskip("tifffile")


def step(dtype, base, rise, rows=64, cols=72):
    """A square ``rise`` above ``base``: for 8-bit pictures a step of less than one gray level."""
    picture = np.full((rows, cols), base, np.float64)
    picture[16:48, 20:52] += rise
    return picture.astype(dtype)


def write_tiff(path, picture):
    tifffile.imwrite(path, picture, tile=(32, 32), compression="zlib")


def write_png(path, picture):
    Image.fromarray(picture).save(path)


def write_pgm(path, picture):
    ok, data = cv2.imencode(".pgm", picture)
    assert ok
    path.write_bytes(data.tobytes())


def write_pfm(path, picture):
    ok, data = cv2.imencode(".pfm", picture)
    assert ok
    path.write_bytes(data.tobytes())


# Each depth: the picture, how it is stored, and how it is read back independently of quorvale.
DEPTHS = {
    "uint8 PNG": (step(np.uint8, 100, 40), ".png", write_png, lambda p: np.asarray(Image.open(p))),
    "uint16 PNG": (step(np.uint16, 30000, 100), ".png", write_png, lambda p: np.asarray(Image.open(p))),
    "uint16 PGM": (step(np.uint16, 30000, 100), ".pgm", write_pgm, lambda p: cv2.imread(str(p), cv2.IMREAD_UNCHANGED)),
    "float32 PFM": (step(np.float32, 0.5, 0.001), ".pfm", write_pfm, lambda p: cv2.imread(str(p), cv2.IMREAD_UNCHANGED)),
    **{
        f"{np.dtype(dtype).name} TIFF": (step(dtype, base, rise), ".tif", write_tiff, tifffile.imread)
        for dtype, base, rise in [
            (np.uint16, 30000, 100), (np.int8, -20, 30), (np.int16, -2000, 50),
            (np.int32, 1_000_000, 1000), (np.uint32, 10_000_000, 10_000),
            (np.float16, 0.5, 0.002), (np.float32, 1.0, 0.001), (np.float64, -3.0, 2**-12),
        ]
    },
}


@pytest.fixture(params=list(DEPTHS), ids=list(DEPTHS))
def stored(request, tmp_path):
    """(file, the picture as read back independently, its depth)."""
    picture, suffix, write, read = DEPTHS[request.param]
    path = tmp_path / f"step{suffix}"
    write(path, picture)
    return path, read(path), request.param.split()[0]


def test_the_step_is_found_from_an_array_and_from_the_file(stored):
    path, picture, depth = stored
    expected = quorvale.canny(picture.astype(np.float32))
    assert np.count_nonzero(expected) > 100  # the square's outline
    np.testing.assert_array_equal(quorvale.canny(path), expected)
    gray, stored_depth, channels = read_picture(path)
    assert (stored_depth, channels) == (depth, 1)
    assert gray.dtype == (np.uint8 if depth == "uint8" else np.float32)


def test_the_command_line_finds_it_and_records_the_depth(stored, tmp_path):
    path, picture, depth = stored
    done = subprocess.run([sys.executable, "-m", "quorvale", "edges", path, "-o", tmp_path / "out"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(edge_map(tmp_path / "out" / "step_edges.png"), to_uint8(quorvale.canny(picture)))
    with Image.open(tmp_path / "out" / "step_edges.png") as written:
        assert written.text["depth"] == depth


@pytest.mark.parametrize("name", [name for name in DEPTHS if name.endswith("TIFF")])
def test_the_tiled_command_line_finds_it_too(name, tmp_path):
    picture, _, write, _ = DEPTHS[name]
    write(tmp_path / "step.tif", picture)
    low, high = quorvale.thresholds(picture)
    done = subprocess.run(
        [sys.executable, "-m", "quorvale", "edges", tmp_path / "step.tif", "-o", tmp_path / "out", "--tiles",
         "--low", str(low), "--high", str(high)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out" / "step_edges.tif"),
                                  to_uint8(quorvale.canny(picture, low, high)))


def test_colour_is_gray_by_one_rule_at_its_own_depth(tmp_path):
    colour = np.random.default_rng(7).integers(0, 65536, (40, 50, 3)).astype(np.uint16)
    Image.fromarray(colour[..., 0]).save(tmp_path / "x.png")  # (Pillow writes no 16-bit colour)
    ok, png = cv2.imencode(".png", colour[..., ::-1])  # OpenCV takes B, G, R
    (tmp_path / "colour.png").write_bytes(png.tobytes())
    tifffile.imwrite(tmp_path / "colour.tif", colour, photometric="rgb")
    red, green, blue = (colour[..., k].astype(np.float64) for k in range(3))
    expected = ((299 * red + 587 * green + 114 * blue) / 1000).astype(np.float32)
    for name in ("colour.png", "colour.tif"):
        gray, depth, channels = read_picture(tmp_path / name)
        assert (depth, channels) == ("uint16", 3)
        np.testing.assert_array_equal(gray, expected)
    gray_pixels = np.repeat(colour[..., :1], 3, axis=2)  # equal channels give their value back
    tifffile.imwrite(tmp_path / "gray.tif", gray_pixels, photometric="rgb")
    np.testing.assert_array_equal(read_picture(tmp_path / "gray.tif").gray, colour[..., 0])


def gray_rule(bgr):
    """The reader's gray of OpenCV's B, G, R samples, in double precision as it is stated."""
    blue, green, red = (bgr[..., k].astype(np.float64) for k in range(3))
    return ((299 * red + 587 * green + 114 * blue) / 1000).astype(np.float32)


@pytest.mark.parametrize("dtype, channels", [(np.uint8, 3), (np.uint8, 4), (np.uint16, 4)])
def test_colour_png_is_gray_by_the_rule_from_its_samples(dtype, channels, tmp_path):
    # Samples over the whole depth, its extremes among them.
    rng = np.random.default_rng(channels)
    top = np.iinfo(dtype).max
    samples = rng.integers(0, top + 1, (33, 47, channels)).astype(dtype)
    samples[0, :3, :3] = [[0, 0, 0], [top, top, top], [top, 0, top]]
    path = tmp_path / "colour.png"
    assert cv2.imwrite(str(path), samples)
    gray, depth, _ = read_picture(path)
    assert depth == np.dtype(dtype).name
    np.testing.assert_array_equal(gray, gray_rule(samples))  # alpha left out


def exif_oriented(orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    return {"exif": exif.tobytes()}


# JPEG files as cameras and programs write them; those whose decoding OpenCV does not take
# plainly from libjpeg (an orientation to apply, a truncated file) are OpenCV's to read.
JPEGS = {
    "4:2:0": lambda path, rgb: cv2.imwrite(str(path), rgb[..., ::-1], [cv2.IMWRITE_JPEG_QUALITY, 90]),
    "progressive": lambda path, rgb: cv2.imwrite(str(path), rgb[..., ::-1], [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    "4:4:4": lambda path, rgb: Image.fromarray(rgb).save(path, subsampling=0, quality=95),
    "4:2:2": lambda path, rgb: Image.fromarray(rgb).save(path, subsampling=1),
    "restart markers": lambda path, rgb: cv2.imwrite(str(path), rgb[..., ::-1], [cv2.IMWRITE_JPEG_RST_INTERVAL, 2]),
    "gray": lambda path, rgb: Image.fromarray(rgb[..., 1]).save(path),
    "EXIF, upright": lambda path, rgb: Image.fromarray(rgb).save(path, **exif_oriented(1)),
    "EXIF, turned": lambda path, rgb: Image.fromarray(rgb).save(path, **exif_oriented(6)),
    "EXIF, mirrored": lambda path, rgb: Image.fromarray(rgb).save(path, **exif_oriented(2)),
    "truncated": lambda path, rgb: path.write_bytes(encoded(rgb, "JPEG")[:900]),
}


@pytest.mark.parametrize("write", JPEGS.values(), ids=list(JPEGS))
def test_jpeg_files_read_as_opencv_decodes_them(write, tmp_path):
    rgb = cv2.resize(data.astronaut(), (53, 37), interpolation=cv2.INTER_AREA)
    path = tmp_path / "photograph.jpg"
    write(path, rgb)
    gray, depth, channels = read_picture(path)
    decoded = cv2.imread(str(path), cv2.IMREAD_ANYDEPTH | cv2.IMREAD_ANYCOLOR)
    assert depth == "uint8" and channels == (1 if decoded.ndim == 2 else 3)
    np.testing.assert_array_equal(gray, decoded if decoded.ndim == 2 else gray_rule(decoded))


def stretched(values):
    """Smallest value black, largest white, as a deeper picture is shown."""
    values = np.asarray(values, np.float64)
    return np.rint((values - values.min()) * 255 / (values.max() - values.min())).astype(np.uint8)


# What a person is shown (--stages, --overlay, the tune window): a picture stored in 8 bits, gray
# or colour made gray, at its own gray levels rounded; a deeper one stretched.
SHOWN = {
    "uint8 gray": step(np.uint8, 100, 40),
    "uint8 colour": np.dstack([step(np.uint8, 90, 40), step(np.uint8, 100, 41),
                               step(np.uint8, 120, 43)]),
    "uint16 gray": step(np.uint16, 30000, 100),
}


@pytest.mark.parametrize("picture", SHOWN.values(), ids=list(SHOWN))
def test_pictures_shown_keep_8_bit_levels_and_stretch_deeper_ones(picture, tmp_path):
    from quorvale.cli.tuning import Tuning

    write_png(tmp_path / "step.png", picture)
    gray, depth, _ = read_picture(tmp_path / "step.png")
    blurred, _, _, edges = quorvale.canny(tmp_path / "step.png", 20, 40, stages=True)
    assert np.count_nonzero(edges) > 100
    show = (lambda v: to_uint8(v)) if depth == "uint8" else stretched
    if picture.ndim == 3:  # the colour's gray has fractions: rounding and a stretch differ
        assert not np.array_equal(show(gray), stretched(gray))
    done = subprocess.run(
        [sys.executable, "-m", "quorvale", "edges", tmp_path / "step.png", "-o", tmp_path / "out",
         "--stages", "--overlay", "--low", "20", "--high", "40"],
        capture_output=True, text=True, timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    expected = np.repeat(show(gray)[..., np.newaxis], 3, axis=2)
    expected[edges != 0] = (255, 0, 0)
    with Image.open(tmp_path / "out" / "step_overlay.png") as written:
        np.testing.assert_array_equal(np.asarray(written), expected)
    with Image.open(tmp_path / "out" / "step_blurred.png") as written:
        np.testing.assert_array_equal(np.asarray(written), show(blurred))
    np.testing.assert_array_equal(Tuning(gray, 1, depth).shown_gray, show(gray))


def test_values_without_an_exact_float32_are_rounded_and_said_so(tmp_path):
    # Odd values above 2**24 have no exact float32: the ground's; the square's are even.
    picture = step(np.uint32, 2**24 + 1, 2**20 + 1)
    tifffile.imwrite(tmp_path / "wide.tif", picture)
    with pytest.warns(PrecisionWarning, match=r"wide.tif: 3584 stored values have no exact float32"):
        gray = quorvale.pictures.read_gray(tmp_path / "wide.tif")
    np.testing.assert_array_equal(gray, picture.astype(np.float32))
    done = subprocess.run([sys.executable, "-m", "quorvale", "edges", tmp_path / "wide.tif", "-o",
                           tmp_path / "out"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0
    assert done.stderr == (f"quorvale: {tmp_path / 'wide.tif'}: 3584 stored values have no exact "
                           "float32 and were rounded to the nearest\n")


def test_negative_values_nan_and_infinities_in_a_float_file(tmp_path):
    picture = step(np.float32, -5.0, 2.5)
    picture[3, 4], picture[50, 60], picture[10, 11] = np.nan, np.inf, -np.inf
    tifffile.imwrite(tmp_path / "odd.tif", picture)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(quorvale.canny(tmp_path / "odd.tif", 10, 30),
                                      quorvale.canny(picture, 10, 30))


# Deep gray files that OpenCV decodes, as a 16-bit microscope frame or a float map comes.
DEEP_GRAY_FILES = {"16-bit png": (".png", np.uint16), "float pfm": (".pfm", np.float32)}


@pytest.mark.parametrize("suffix, dtype", DEEP_GRAY_FILES.values(), ids=list(DEEP_GRAY_FILES))
def test_a_deep_gray_file_is_read_in_its_stored_and_float_size(suffix, dtype, tmp_path):
    # Widening the whole picture to float64 on the way held 8 more bytes a pixel.
    rows, cols = 3000, 4000
    path = tmp_path / f"deep{suffix}"
    assert cv2.imwrite(str(path), (np.arange(rows * cols) % 65521).astype(dtype).reshape(rows, cols))
    assert cv2.imwrite(str(tmp_path / f"small{suffix}"), np.ones((4, 4), dtype))
    done = subprocess.run([sys.executable, "-c", PEAK_GROWTH + f"""
from quorvale.pictures import read_gray
read_gray({str(tmp_path / f"small{suffix}")!r})  # the decoders' libraries loaded
start = peak_from_here()
gray = read_gray({str(path)!r})
print(peak_growth(start), gray.dtype, gray.shape)
"""], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    grown, gray_type, shape = done.stdout.split(maxsplit=2)
    assert (gray_type, shape.strip()) == ("float32", f"({rows}, {cols})")
    stored_and_float = rows * cols * (np.dtype(dtype).itemsize + 4)
    assert address_sanitizer_loaded() or int(grown) < 1.25 * stored_and_float


GRAY_LEVELS = np.random.default_rng(11).integers(0, 65536, (1100, 1030)).astype(np.uint16)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("layout", [
    {}, {"rowsperstrip": 7}, {"rowsperstrip": 64, "compression": "zlib"}, {"byteorder": ">"},
    {"tile": (64, 48)}, {"photometric": "miniswhite"},
], ids=["one strip", "strips of 7 rows", "zlib strips", "big-endian", "tiles", "white is 0"])
def test_gray_tiff_files_are_read_level_for_level(dtype, layout, tmp_path):
    # 1100 rows: strips that end before the picture does; 4.5 M levels at 16 bits.
    picture = GRAY_LEVELS if dtype == np.uint16 else (GRAY_LEVELS >> 8).astype(np.uint8)
    tifffile.imwrite(tmp_path / "gray.tif", picture, **layout)
    gray = np.asarray(read_picture(tmp_path / "gray.tif").gray)
    top = np.iinfo(dtype).max
    turned = layout.get("photometric") == "miniswhite"
    expected = top - picture if turned else picture
    assert gray.dtype == (np.uint8 if dtype == np.uint8 else np.float32)
    assert np.array_equal(gray, expected.astype(gray.dtype))
    # As the detector reads them: 16-bit levels kept unless they are turned around.
    kept = np.asarray(read_pixels(tmp_path / "gray.tif", kept_16_bit=True)[0])
    assert kept.dtype == (np.float32 if dtype == np.uint16 and turned else dtype)
    assert np.array_equal(kept, expected.astype(kept.dtype))


def test_a_16_bit_file_of_more_strips_than_one_decoding_buffer_holds_is_read_level_for_level(tmp_path):
    # 18 MB of levels in zlib strips of 64 rows: decoded a buffer of strips at a time, the last
    # buffer and its last strip short.
    picture = np.tile(GRAY_LEVELS, (8, 1))
    tifffile.imwrite(tmp_path / "tall.tif", picture, rowsperstrip=64, compression="zlib")
    assert np.array_equal(np.asarray(read_picture(tmp_path / "tall.tif").gray), picture.astype(np.float32))


def deep_scene(rows, cols):
    """The camera photograph at 16 bits with the fine levels a 16-bit camera adds, tiled to
    rows x cols: edges that depend on every bit."""
    fine = np.random.default_rng(5).integers(0, 257, (rows, cols))
    tiled = np.tile(data.camera(), (-(-rows // 512), -(-cols // 512)))[:rows, :cols]
    return (tiled.astype(np.int64) * 257 + fine).clip(0, 65535).astype(np.uint16)


def dask_canny(picture, *args, **options):
    import dask.array as da
    import quorvale.dask

    return quorvale.dask.canny(da.from_array(picture, chunks=(128, 160)), *args, **options).compute()


# Each entry that reads 16-bit levels as they are, widening them row by row.
ENTRIES = {
    "canny": lambda p: quorvale.canny(p, 20, 60),
    "canny, chosen": lambda p: quorvale.canny(p),
    "canny, bytes": lambda p: quorvale.canny(p, 20, 60, dtype=np.uint8),
    "canny, any, valid": lambda p: quorvale.canny(p, 20, 60, suppression="any", border="none", size="valid"),
    "canny, blur 2, 1 thread": lambda p: quorvale.canny(p, 20, 60, blur=2, threads=1),
    "canny, 3 threads": lambda p: quorvale.canny(p, 20, 60, threads=3),
    "choose": lambda p: tuple(quorvale.choose(p)),
    "edge_points": lambda p: quorvale.edge_points(p, 20, 60),
    "dask canny": lambda p: dask_canny(p, 20, 60),
}


@pytest.mark.parametrize("entry", list(ENTRIES), ids=list(ENTRIES))
def test_16_bit_levels_give_what_their_float_values_give(entry):
    find = ENTRIES[entry]
    picture = deep_scene(300, 400)
    expected = find(picture.astype(np.float32))
    assert np.array_equal(find(picture), expected)
    assert np.array_equal(find(picture[::-2, 1::3]), find(picture[::-2, 1::3].astype(np.float32)))


@pytest.mark.parametrize("dtype", [np.float32, np.uint8], ids=["float map", "bytes"])
def test_a_large_16_bit_picture_gives_the_edges_of_its_float_values(dtype):
    # Over 2^22 pixels: a map in bytes is classified inside its own buffer.
    picture = deep_scene(2100, 2100)
    expected = quorvale.canny(picture.astype(np.float32), dtype=dtype)
    assert np.count_nonzero(expected) > 10_000
    assert np.array_equal(quorvale.canny(picture, dtype=dtype), expected)


@pytest.mark.parametrize("layout", [{}, {"rowsperstrip": 64, "compression": "zlib"}, {"tile": (64, 48)}],
                         ids=["in place", "zlib strips", "tiles"])
def test_a_16_bit_file_gives_the_edges_of_its_float_values(layout, tmp_path):
    picture = deep_scene(300, 400)
    tifffile.imwrite(tmp_path / "deep.tif", picture, **layout)
    assert np.array_equal(quorvale.canny(tmp_path / "deep.tif"), quorvale.canny(picture.astype(np.float32)))
    assert np.array_equal(quorvale.edge_points(tmp_path / "deep.tif", 20, 60),
                          quorvale.edge_points(picture.astype(np.float32), 20, 60))


def cut_short(picture, suffix, write):
    """The first two thirds of ``picture`` written as a file of ``suffix``."""
    def make(folder):
        whole = folder / f"whole{suffix}"
        write(whole, picture)
        data = whole.read_bytes()
        whole.unlink()
        return data[: len(data) * 2 // 3]
    return make


def tiff_of(picture, **options):
    def make(folder):
        buffer = io.BytesIO()
        tifffile.imwrite(buffer, picture, **options)
        return buffer.getvalue()
    return make


BROKEN = {
    "uint16 PNG cut short": (cut_short(step(np.uint16, 30000, 100), ".png", write_png),
                             "damaged or truncated PNG file"),
    "float32 TIFF cut short": (cut_short(step(np.float32, 1, 0.1), ".tif", write_tiff),
                               "damaged or truncated TIFF file"),
    "complex TIFF": (tiff_of(np.zeros((20, 20), np.complex64)),
                     "TIFF samples of 64-bit complex numbers are not read"),
    "CMYK TIFF": (tiff_of(np.zeros((20, 20, 4), np.uint8), photometric="separated"),
                  "TIFF pictures of photometric interpretation 5 (CMYK, CIELab, ...) are not read"),
}


@pytest.mark.parametrize("make, cause", BROKEN.values(), ids=list(BROKEN))
def test_broken_deep_files_are_reported_by_cause_and_nothing_is_written(make, cause, tmp_path):
    path = tmp_path / "broken.tif"
    path.write_bytes(make(tmp_path))
    with pytest.raises(UnreadablePicture) as raised:
        quorvale.canny(path)
    assert raised.value.cause == cause
    done = subprocess.run([sys.executable, "-m", "quorvale", "edges", path, "-o", tmp_path / "out"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (1, f"quorvale: {path}: {cause}\n")
    assert list((tmp_path / "out").iterdir()) == []
