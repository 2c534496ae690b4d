"""Properties of the detector's edges on drawn shapes, in the manner of scikit-image's canny
tests: a bright square and a disc, clean or noisy, give one closed edge in a thin ring around
the outline, one pixel thick along the gradient; any direction gives thick edges."""
import numpy as np
import pytest
from scipy import ndimage

from detector_pictures import PHOTOGRAPHS
from quorvale import canny  # at its defaults, edge pixel (r, c) is input pixel (r, c)

SIZE = 80
RADIUS = 30
CENTRE = (SIZE - 1) / 2
LOW, HIGH = 20, 60


def square():
    image = np.zeros((SIZE, SIZE))
    image[20:60, 20:60] = 200
    return image


def disc():
    rows, cols = np.mgrid[0:SIZE, 0:SIZE]
    return np.where(np.hypot(rows - CENTRE, cols - CENTRE) < RADIUS, 200.0, 0.0)


def from_square(rows, cols, low=19.5, high=59.5):
    """Distance of pixel centres from the square's outline."""
    inside = np.minimum.reduce([rows - low, high - rows, cols - low, high - cols])
    beyond_rows = np.maximum.reduce([low - rows, rows - high, np.zeros_like(rows)])
    beyond_cols = np.maximum.reduce([low - cols, cols - high, np.zeros_like(cols)])
    return np.where(inside > 0, inside, np.hypot(beyond_rows, beyond_cols))


def from_circle(rows, cols):
    return np.abs(np.hypot(rows - CENTRE, cols - CENTRE) - RADIUS)


# picture, distance from its outline, length of the outline, most edge pixels per unit of it
SHAPES = {
    "square": (square, from_square, 160, 1.2),
    "disc": (disc, from_circle, 2 * np.pi * RADIUS, 1.3),
}


def drawn(shape, seed):
    """The shape as gray levels 20 and 220, with seeded noise unless seed is None."""
    image = SHAPES[shape][0]() + 20
    if seed is not None:
        image = image + np.random.default_rng(seed).normal(0, 8, image.shape)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def full_blocks(edges):
    """Top-left corners of the 2x2 blocks that are edges throughout."""
    return np.argwhere(edges[:-1, :-1] & edges[1:, :-1] & edges[:-1, 1:] & edges[1:, 1:])


CASES = [(shape, seed, blur) for shape in SHAPES for seed in (None, 1, 2) for blur in (1, 2)]


@pytest.mark.parametrize("shape, seed, blur", CASES)
def test_one_closed_thin_edge_lies_in_a_thin_ring_around_the_outline(shape, seed, blur):
    _, distance, outline, most = SHAPES[shape]
    edges = canny(drawn(shape, seed), LOW, HIGH, blur) > 0
    rows, cols = np.nonzero(edges)
    assert distance(rows, cols).max() <= 1.5
    assert 0.8 * outline <= edges.sum() <= most * outline
    assert ndimage.label(edges, structure=np.ones((3, 3)))[1] == 1
    assert full_blocks(edges).size == 0


def test_the_square_s_sides_are_one_pixel_thick_between_the_corners():
    edges = canny(drawn("square", None), LOW, HIGH) > 0
    sides = slice(23, 57)  # clear of the corners
    assert (edges[sides, :].sum(axis=1) == 2).all()
    assert (edges[:, sides].sum(axis=0) == 2).all()


@pytest.mark.parametrize("shape", SHAPES)
def test_any_direction_gives_thick_edges_around_the_same_ones(shape):
    image = drawn(shape, None)
    thin = canny(image, LOW, HIGH) > 0
    thick = canny(image, LOW, HIGH, suppression="any") > 0
    assert thick.sum() > 1.5 * thin.sum()
    assert len(full_blocks(thick)) > 0
    assert not (thin & ~thick).any()


@pytest.mark.parametrize("name", ["camera_odd", "coins", "noise"])
def test_edges_along_the_gradient_are_edges_in_any_direction(name):
    # A pixel larger than its first neighbour and not smaller than its second along one
    # direction is a maximum along it, and more candidates only join more weak pixels.
    image = PHOTOGRAPHS[name]()
    for blur in (1, 2):
        thin = canny(image, LOW, HIGH, blur) > 0
        thick = canny(image, LOW, HIGH, blur, suppression="any") > 0
        assert thin.sum() < thick.sum()
        assert not (thin & ~thick).any()
