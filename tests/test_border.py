"""Edges up to the picture's border: the picture mirrored beyond it, so that every picture has a
map of its own size, flat and shaded ones stay empty, and shapes are traced to the border."""
import numpy as np
import pytest

import _quorvale
from quorvale import canny, from_numpy, silence_native_stdout


def ramp(rows, cols):
    return (np.arange(cols) * 3 + np.arange(rows)[:, None] * 2).astype(np.float32)


@pytest.mark.parametrize("picture, given", [
    (np.full((30, 40), 77, np.uint8), ()),
    (np.full((30, 40), 77, np.uint8), (10, 30)),
    (np.full((1, 5), 77, np.uint8), (10, 30)),
    (ramp(30, 40), ()),
    (ramp(300, 200), ()),
    (np.zeros((1, 1), np.uint8), ()),
], ids=["flat", "flat, given", "flat row, given", "shaded", "shaded, large", "one pixel"])
def test_no_edge_on_flat_or_shaded_pictures(picture, given):
    edges = canny(picture, *given)
    assert edges.shape == picture.shape and not edges.any()


@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (5, 5), (7, 1)])
@pytest.mark.parametrize("blur", [1, 3])
def test_any_picture_gives_a_map_of_its_size(shape, blur):
    picture = np.arange(np.prod(shape), dtype=np.float32).reshape(shape) * 40
    edges = canny(picture, 20, 60, blur)
    assert edges.shape == shape
    np.testing.assert_array_equal(canny(picture, 20, 60, blur, stages=True).edges, edges)
    assert canny(picture, blur=blur).shape == shape
    with pytest.raises(ValueError, match="too small for blur"):
        canny(picture, 20, 60, blur, border="none")


def test_a_square_across_the_border_is_traced_to_it():
    picture = np.full((40, 40), 50, np.uint8)
    picture[:20, 10:30] = 180  # touches the top row
    edges = canny(picture) > 0
    columns = np.flatnonzero(edges[0])
    assert columns.min() in (9, 10) and columns.max() in (29, 30)
    assert edges[:, :5].sum() == 0 and edges[0, 12:28].sum() == 0  # nothing along the border itself
    # Without the border extended, the frame of 2*blur + 1 pixels stays empty.
    assert not (canny(picture, border="none")[:3] > 0).any()


@pytest.mark.parametrize("border", ["reflect", "none"])
@pytest.mark.parametrize("size", ["same", "valid"])
def test_stages_run_on_the_mirrored_picture(border, size):
    picture = np.zeros((20, 24), np.float32)
    picture[5:, 13:] = 120
    stages = canny(picture, 10, 40, 2, stages=True, border=border, size=size)
    np.testing.assert_array_equal(stages.edges, canny(picture, 10, 40, 2, border=border, size=size))
    if border == "reflect":
        wide = np.pad(picture, 6, mode="reflect")
        with silence_native_stdout():
            blurred = np.asarray(_quorvale.gaussian_blur(from_numpy(wide), 2))
        np.testing.assert_array_equal(stages.blurred, blurred[2:-2, 2:-2])
        assert all(stage.shape == picture.shape for stage in stages)
