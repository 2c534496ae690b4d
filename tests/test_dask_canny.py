"""quorvale.dask.canny and edge_points: the tiled detector gives canny's edge map and
edge_points' positions bit for bit, on any chunking."""
import re

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import quorvale  # noqa: E402
import quorvale.dask  # noqa: E402
from quorvale import _native  # noqa: E402
from quorvale.dask import canny as canny_any_size  # noqa: E402
from valid_canny import valid_canny  # noqa: E402
from valid_canny import valid_tiled_canny as tiled_canny  # noqa: E402


def shapes(rows=61, cols=83, seed=0):
    """Blobs of several contrasts on a noisy background: strong, weak and lone weak edges."""
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    image = 90 + 60 * np.sin(r / 7.0) * np.cos(c / 11.0) + rng.normal(0, 6, (rows, cols))
    image[(r - rows // 3) ** 2 + (c - cols // 4) ** 2 < 120] += 70
    image[rows // 2 :, cols // 2 : cols // 2 + 9] -= 40
    return np.clip(np.rint(image), 0, 255)


def serpentine(rows=96, cols=100, band=4, pitch=12):
    """A path of gray 100 on gray 60 that winds down the whole picture, band after band, and
    turns bright (up to 250) only at the end of its last band: its outline is one chain whose
    only strong pixels lie at the bottom."""
    image = np.full((rows, cols), 60, np.uint8)
    tops = list(range(6, rows - 6 - band, pitch))
    for k, top in enumerate(tops):
        image[top : top + band, 6 : cols - 6] = 100
        if top != tops[-1]:  # down to the next band, at alternate ends
            side = slice(cols - 6 - band, cols - 6) if k % 2 == 0 else slice(6, 6 + band)
            image[top : top + pitch + band, side] = 100
    # Brighter and brighter towards the path's end, so that its outline stays unbroken.
    ramp = np.linspace(100, 250, 24).round()
    end = slice(6, 30) if len(tops) % 2 == 0 else slice(cols - 30, cols - 6)
    image[tops[-1] : tops[-1] + band, end] = ramp[::-1] if len(tops) % 2 == 0 else ramp
    return image


def check(image, chunks, low, high, blur=1, suppression="gradient", tile=16, border="reflect"):
    """The tiled map of ``image`` read in ``chunks``, in tiles of ``tile`` pixels, against canny's."""
    options = dict(suppression=suppression, border=border)
    expected = valid_canny(image, low, high, blur, **options)
    tiled = tiled_canny(da.from_array(image, chunks=chunks), low, high, blur, tile=tile, **options)
    assert isinstance(tiled, da.Array) and tiled.dtype == np.float32
    edges = tiled.compute(scheduler="threads")
    assert edges.shape == expected.shape == tiled.shape
    np.testing.assert_array_equal(edges, expected)
    return edges


@pytest.mark.parametrize("border", ["reflect", "none"])
@pytest.mark.parametrize("suppression", ["gradient", "any"])
@pytest.mark.parametrize("blur", [1, 2, 3])
@pytest.mark.parametrize(
    "chunks",
    [(16, 16), ((20, 7, 30, 4), (9, 50, 24)), (3, 5), (61, 83), (61, 10)],
    ids=["even", "uneven", "smaller-than-the-halo", "one-chunk", "columns"],
)
def test_equals_canny_on_any_chunking(chunks, blur, suppression, border):
    check(shapes().astype(np.uint8), chunks, 20, 60, blur, suppression, border=border)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int64, np.float32, np.float64, bool])
def test_equals_canny_for_every_real_dtype(dtype):
    image = shapes() if dtype is not bool else shapes() > 100
    if dtype is np.int64:
        image = image * 1_000_003  # beyond 2**24: rounds as from_numpy rounds
    check(np.asarray(image).astype(dtype), (17, 23), 5, 30)


@pytest.mark.parametrize("suppression", ["gradient", "any"])
def test_a_chain_through_many_tiles_reaches_its_only_strong_pixels(suppression):
    image = serpentine()
    low, high, tile = 20, 150, 16
    suppressed = np.asarray(quorvale.canny(image, low, high, stages=True, suppression=suppression).suppressed)
    assert np.argwhere(suppressed >= high)[:, 0].min() >= 64, "strong pixels at the bottom only"
    edges = check(image, 50, low, high, suppression=suppression, tile=tile)
    assert np.argwhere(edges == 255)[:, 0].min() < 8, "the chain reaches the top"
    tiles_with_edges = {(r // tile, c // tile) for r, c in np.argwhere(edges == 255)}
    assert len(tiles_with_edges) >= 25, "the chain is linked across the tile borders"


@pytest.mark.parametrize("suppression", ["gradient", "any"])
@pytest.mark.parametrize(
    "spots, low, high",
    [
        ({(30, 40): np.nan}, 10, 30),
        ({(30, 40): np.nan, (3, 66): np.nan}, 0, 0),
        ({(30, 40): np.inf}, 0, 0),
        ({(30, 40): np.inf, (12, 9): -np.inf}, 0, 0),
        ({(5, 5): 3e38, (5, 6): -3e38}, 0, 0),  # finite, but the gradient overflows
    ],
    ids=["nan", "two-nans-low-0", "inf", "both-infinities", "overflow"],
)
def test_a_gradient_that_is_not_finite_takes_the_literal_route(spots, low, high, suppression):
    image = shapes(60, 70).astype(np.float32)
    for spot, value in spots.items():
        image[spot] = value
    for border in ("reflect", "none"):
        check(image, (15, 16), low, high, suppression=suppression, border=border)


@pytest.mark.parametrize(
    "image",
    [np.ones((7, 7), np.float32), np.pad([[np.nan]], 3, constant_values=1).astype(np.float32)],
    ids=["finite", "nan-at-the-centre"],
)
def test_a_one_pixel_edge_map(image):
    check(image, (3, 3), 0, 0, border="none")


@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (5, 40), (13, 9)])
def test_tiny_pictures_extended_at_their_border(shape):
    image = (np.arange(np.prod(shape)).reshape(shape) * 37 % 251).astype(np.uint8)
    check(image, 4, 20, 60)
    check(image, 4, None, None, blur=2)


def test_a_flat_picture_has_no_gradient():
    for low, high in [(0, 10), (None, None)]:
        edges = check(np.full((20, 30), 7, np.uint8), (6, 9), low, high)
        assert not edges.any()


@pytest.mark.parametrize("border, size", [("reflect", "same"), ("none", "same"), ("none", "valid")])
@pytest.mark.parametrize("chunks", [7, ((300, 40, 960), (1, 2, 1097)), 1300], ids=["small", "uneven", "whole"])
def test_the_output_is_in_regular_tiles_whatever_the_input_s_chunks(chunks, border, size):
    image = np.tile(shapes(), (22, 14))[:1300, :1100].astype(np.uint8)
    tiled = canny_any_size(da.from_array(image, chunks=chunks), 20, 60, size=size, border=border)
    extents = image.shape if size == "same" else (1294, 1094)
    assert tiled.chunks == tuple((1024, extent - 1024) for extent in extents)
    if chunks == 7:  # every tile against canny
        np.testing.assert_array_equal(tiled.compute(scheduler="threads"),
                                      quorvale.canny(image, 20, 60, size=size, border=border))


@pytest.mark.parametrize("dtype", [np.uint8, bool])
@pytest.mark.parametrize("border, size", [("reflect", "same"), ("none", "same")])
def test_byte_maps_equal_canny_s(dtype, border, size):
    image = np.tile(shapes(), (2, 2)).astype(np.uint8)
    tiled = canny_any_size(da.from_array(image, chunks=(30, 50)), border=border, size=size, tile=24, dtype=dtype)
    expected = quorvale.canny(image, border=border, size=size, dtype=dtype)
    assert tiled.dtype == expected.dtype == np.dtype(dtype)
    edges = tiled.compute(scheduler="threads")
    assert edges.dtype == expected.dtype
    np.testing.assert_array_equal(edges, expected)


@pytest.mark.parametrize(
    "picture, options",
    [
        ("shapes", dict()),  # the defaults: blur and thresholds chosen, the border extended
        ("shapes", dict(low=20, high=60, tile=8)),  # tiles as small as the halo allows
        ("shapes", dict(low=20, high=60, blur=2, border="none", tile=24)),
        ("shapes", dict(low=5, high=30, suppression="any", tile=17)),
        ("float32", dict(low=20, high=60, tile=24)),
        ("serpentine", dict(low=20, high=60, tile=16)),
    ],
)
def test_edge_points_equal_those_of_the_whole_picture(picture, options):
    image = {
        "shapes": lambda: np.tile(shapes(), (2, 2)).astype(np.uint8),
        "float32": lambda: (shapes() + 0.25).astype(np.float32),
        "serpentine": serpentine,
    }[picture]()
    low, high, blur = (options.pop(name, None) for name in ("low", "high", "blur"))
    tiled = quorvale.dask.edge_points(da.from_array(image, chunks=(30, 50)), low, high, blur, **options)
    options.pop("tile", None)
    expected = quorvale.edge_points(image, low, high, blur, **options)
    points = tiled.compute(scheduler="threads")
    assert tiled.dtype == points.dtype == np.float32 and len(expected) > 100
    assert points.shape == expected.shape
    assert np.array_equal(points.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize(
    "image, arguments, error, message",
    [
        (da.zeros((9, 9)), (30, 20), ValueError, "thresholds must satisfy 0 <= low <= high <= 255"),
        (da.zeros((9, 9)), (30, 256), ValueError, "thresholds must satisfy 0 <= low <= high <= 255"),
        (da.zeros((9, 9)), (1, 2, 0), ValueError, "blur must be >= 1"),
        (da.zeros((9, 9)), (1, 2, 1.5), TypeError, "blur must be an int"),
        (np.zeros((9, 9)), (1, 2), TypeError, "quorvale.dask.canny: expected a dask array, got ndarray"),
        (da.zeros((9, 9, 2)), (1, 2), ValueError, "canny: expected a 2-D grayscale image, got dims [9, 9, 2]"),
        (da.zeros((9, 9), dtype=complex), (1, 2), TypeError, "from_numpy: complex values are not supported (dtype complex128)"),
    ],
)
def test_refuses_what_canny_refuses(image, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        tiled_canny(image, *arguments)


def test_refuses_an_unknown_suppression_and_unknown_chunk_sizes():
    with pytest.raises(ValueError, match="suppression must be 'gradient' or 'any'"):
        tiled_canny(da.zeros((9, 9)), 1, 2, suppression="none")
    unknown = da.zeros((20, 9), chunks=10)
    unknown = unknown[unknown[:, 0] == 0]
    with pytest.raises(ValueError, match="chunk sizes are unknown"):
        tiled_canny(unknown, 1, 2)


def test_the_native_tile_calls_check_their_geometry():
    block = np.zeros((12, 12), np.uint8)
    with pytest.raises(ValueError, match="tile: the block of gray levels is 12x12, the tile needs 11x11"):
        _native.tile_largest(block, (5, 5, 0, 5, 0, 5), 1)
    with pytest.raises(ValueError, match=r"are not a tile of a 5x5 edge map"):
        _native.tile_largest(block, (5, 5, 3, 3, 0, 5), 1)
    with pytest.raises(ValueError, match="one byte per border pixel"):
        _native.tile_edges(np.zeros((11, 11), np.uint8), (5, 5, 0, 5, 0, 5), 1, 2, False, 1, _native.Suppression.any_direction, False, 1.0,
                            np.zeros(3, np.uint8))
    with pytest.raises(ValueError, match="a pair names a chain outside 0 .. 2"):
        _native.joined_to_edges(3, [0, 1], [2, 3])


@pytest.mark.parametrize("blur", [1, 2])
def test_the_input_sized_map_is_canny_s(blur):
    image = shapes()
    same = canny_any_size(da.from_array(image, chunks=(20, 27)), 20, 60, blur, tile=24)
    assert same.shape == image.shape
    np.testing.assert_array_equal(same.compute(scheduler="threads"), quorvale.canny(image, 20, 60, blur))


def test_without_the_border_extended_a_small_picture_is_refused():
    with pytest.raises(ValueError, match="canny: a 6x40 image is too small for blur=1"):
        canny_any_size(da.zeros((6, 40)), 1, 2, border="none")


def noisy(rows, cols, noise, seed=0):
    rng = np.random.default_rng(seed)
    return np.clip(shapes(rows, cols, seed) + rng.normal(0, noise, (rows, cols)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("chunks, tile", [(50, 1024), (((13, 40, 200), (100, 90)), 24), (7, 20), (64, 64)],
                         ids=["defaults", "uneven", "tile off the grid of 8", "aligned"])
@pytest.mark.parametrize("noise", [0, 20])
def test_the_choice_is_canny_s_on_any_chunking(chunks, tile, noise):
    from quorvale.dask import choose

    image = noisy(253, 190, noise)
    chunked = da.from_array(image, chunks=chunks)
    assert choose(chunked, tile=tile) == quorvale.choose(image)
    assert choose(chunked, 3, tile=tile) == quorvale.choose(image, 3)
    tiled = canny_any_size(chunked, tile=tile) if tile != 1024 else canny_any_size(chunked)
    np.testing.assert_array_equal(tiled.compute(scheduler="threads"), quorvale.canny(image))


def test_a_picture_beyond_the_memory_s_map_is_taken():
    # More pixels than an edge map in memory holds: only the lazy graph is built here.
    edges = canny_any_size(da.zeros((50_000, 50_000), np.uint8, chunks=5000), 20, 60)
    assert edges.shape == (50_000, 50_000) and edges.chunks[0][0] == 1024
