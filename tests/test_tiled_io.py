"""Big pictures in and out: TIFF files as lazy Dask arrays, edge maps as zarr and tiled BigTIFF."""
import os
import pickle

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")

from valid_canny import valid_canny  # noqa: E402
from valid_canny import valid_tiled_canny as tiled_canny  # noqa: E402
from quorvale.pictures import read_gray  # noqa: E402
from quorvale.tiled_io import TIFF_TILE, read_tiff, write_tiff, write_zarr  # noqa: E402


def gray(rows=300, cols=420, seed=3):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    image = 120 + 70 * np.sin(r / 13.0) * np.cos(c / 17.0) + rng.normal(0, 5, (rows, cols))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    "layout",
    [{"tile": (64, 64), "compression": "zlib"}, {"tile": (48, 80)}, {"rowsperstrip": 37}],
    ids=["deflate-tiles", "raw-tiles", "strips"],
)
def test_reads_a_tiff_lazily_with_chunks_of_whole_tiles(tmp_path, layout):
    image = gray(1100, 300)
    tifffile.imwrite(tmp_path / "in.tif", image, **layout)
    lazy = read_tiff(tmp_path / "in.tif")
    assert (lazy.shape, lazy.dtype) == (image.shape, np.uint8)
    storage = layout.get("tile", (37, image.shape[1]))
    assert len(lazy.chunks[0]) == 2 and lazy.chunks[0][0] % storage[0] == 0
    np.testing.assert_array_equal(lazy[10:1050, 33:291].compute(), image[10:1050, 33:291])


def test_the_reader_travels_to_other_processes(tmp_path):
    tifffile.imwrite(tmp_path / "in.tif", gray(), tile=(64, 64))
    lazy = read_tiff(tmp_path / "in.tif", chunks=100)
    lazy[:5].compute()  # opens the file here first
    copy = pickle.loads(pickle.dumps(lazy))
    np.testing.assert_array_equal(copy.compute(), gray())


def truncated(tmp_path, compression):
    path = tmp_path / "cut.tif"
    tifffile.imwrite(path, gray(), tile=(64, 64), compression=compression)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])
    return path


def test_a_truncated_raw_file_is_refused_on_opening(tmp_path):
    path = truncated(tmp_path, None)
    with pytest.raises(OSError, match=f"^{path}: the file is truncated: its image data runs to byte"):
        read_tiff(path)


def test_an_undecodable_tile_names_the_file(tmp_path):
    path = tmp_path / "bad.tif"
    tifffile.imwrite(path, gray(), tile=(64, 64), compression="zlib")
    with tifffile.TiffFile(path) as tiff:
        offset = tiff.pages[0].dataoffsets[7]
    with open(path, "r+b") as file:  # garbage in the middle of the eighth tile
        file.seek(offset + 4)
        file.write(b"\xff" * 16)
    lazy = read_tiff(path)
    lazy[:64, :64].compute()  # the tiles before it are fine
    with pytest.raises(OSError, match=f"^{path}: cannot read the tile\\(s\\) under rows/columns .* of the file: "):
        lazy.compute()


@pytest.mark.parametrize(
    "content, message",
    [(b"", "cannot read the file"), (b"II*\x00not a tiff at all", "cannot read the file")],
    ids=["empty", "garbage"],
)
def test_a_file_that_is_not_a_tiff_names_the_file(tmp_path, content, message):
    path = tmp_path / "not.tif"
    path.write_bytes(content)
    with pytest.raises(OSError, match=f"^{path}: {message}"):
        read_tiff(path)


def test_a_colour_tiff_is_read_as_gray_as_the_whole_file_is(tmp_path):
    colour = np.random.default_rng(4).integers(0, 65536, (60, 70, 3)).astype(np.uint16)
    tifffile.imwrite(tmp_path / "rgb.tif", colour, photometric="rgb", tile=(32, 32))
    gray = read_tiff(tmp_path / "rgb.tif").compute(scheduler="threads")
    np.testing.assert_array_equal(gray, read_gray(tmp_path / "rgb.tif"))
    assert gray.dtype == np.float32


def test_a_cmyk_tiff_is_refused_naming_its_colour_model(tmp_path):
    tifffile.imwrite(tmp_path / "cmyk.tif", np.zeros((20, 30, 4), np.uint8), photometric="separated")
    with pytest.raises(ValueError, match=r"cmyk.tif: TIFF pictures of photometric interpretation 5 "):
        read_tiff(tmp_path / "cmyk.tif")


def edges_of(image, blur=1):
    """The lazy edge map of ``image`` in 64x64 tiles, and the one expected."""
    lazy = tiled_canny(da.from_array(image, chunks=50), 10, 40, blur, tile=64)
    return lazy, valid_canny(image, 10, 40, blur).astype(np.uint8)


def test_writes_a_tiled_bigtiff_and_leaves_nothing_else(tmp_path):
    lazy, expected = edges_of(gray())
    reports = []
    write_tiff(lazy, tmp_path / "edges.tif", progress=lambda done, total: reports.append((done, total)))
    assert os.listdir(tmp_path) == ["edges.tif"]
    tiles = lazy.numblocks[0] * lazy.numblocks[1]
    assert sorted(reports) == [(done, tiles) for done in range(tiles + 1)]
    with tifffile.TiffFile(tmp_path / "edges.tif") as tiff:
        page = tiff.pages[0]
        assert tiff.is_bigtiff and page.is_tiled and (page.tilelength, page.tilewidth) == (TIFF_TILE, TIFF_TILE)
        np.testing.assert_array_equal(page.asarray(), expected)


def test_a_failure_leaves_no_output_file(tmp_path):
    image = gray()
    tifffile.imwrite(tmp_path / "in.tif", image, tile=(64, 64), compression="zlib")
    with tifffile.TiffFile(tmp_path / "in.tif") as tiff:
        offset = tiff.pages[0].dataoffsets[-1]
    with open(tmp_path / "in.tif", "r+b") as file:
        file.seek(offset)
        file.write(b"\x00" * 8)
    source = read_tiff(tmp_path / "in.tif")
    lazy = tiled_canny(source, 10, 40, tile=64)
    (tmp_path / "out").mkdir()
    with pytest.raises(OSError, match="in.tif: cannot read the tile"):
        write_tiff(lazy, tmp_path / "out" / "edges.tif")
    assert os.listdir(tmp_path / "out") == []


def test_writes_a_zarr_array(tmp_path):
    lazy, expected = edges_of(gray(200, 150), blur=2)
    write_zarr(lazy, tmp_path / "edges.zarr", scheduler="threads")
    stored = zarr.open(str(tmp_path / "edges.zarr"), mode="r")
    assert stored.dtype == np.uint8 and stored.chunks == (64, 64)
    np.testing.assert_array_equal(stored[:], expected)


def test_write_zarr_refuses_irregular_chunks(tmp_path):
    with pytest.raises(ValueError, match="the chunks must be regular"):
        write_zarr(da.zeros((30, 30), chunks=((10, 5, 15), 30)), tmp_path / "x.zarr")
