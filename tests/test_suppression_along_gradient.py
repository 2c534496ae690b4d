"""Suppression along the gradient on hand-made windows: the four directions, the borders of the
sectors, the signs, ties, NaN and infinities; against the reference and against the values
worked out by hand, through quorvale._native and through canny(..., stages=True)."""
import functools

import numpy as np
import pytest

import reference_canny as ref
from detector_pictures import PHOTOGRAPHS
from quorvale import Tensor, _native, from_numpy
from quorvale import canny as canny_any_size
from tensor_arrays import array

# The detector's own map, as the reference computes it; the input-sized map frames it.
canny = functools.partial(canny_any_size, size="valid", border="none")

F32 = np.float32
T22 = F32(0.41421357)
T67 = F32(2.4142137)

# Positions in a 3x3 gradient of the two neighbours of its centre, the first one in row-major
# order first.
NEIGHBOURS = {
    "across columns": ((1, 0), (1, 2)),
    "across rows": ((0, 1), (2, 1)),
    "down-right": ((0, 0), (2, 2)),
    "down-left": ((0, 2), (2, 0)),
}


def blurred_window(gx, gy):
    """A 5x5 blurred image whose Sobel responses at its centre are exactly gx and gy: the window
    of the centre is 0 except for the two pixels that weigh 2 in one kernel and 0 in the other."""
    blurred = np.zeros((5, 5), F32)
    blurred[2, 3] = F32(gx) / F32(2)
    blurred[3, 2] = F32(gy) / F32(2)
    return blurred


def gradient_window(direction, centre, first, second, others=F32(9)):
    """A 3x3 gradient: `centre` with `first` and `second` along `direction`, larger values around."""
    gradient = np.full((3, 3), others, F32)
    gradient[1, 1] = centre
    gradient[NEIGHBOURS[direction][0]] = first
    gradient[NEIGHBOURS[direction][1]] = second
    return gradient


def suppress(gradient, blurred):
    result = array(_native.suppress_along_gradient(from_numpy(gradient), from_numpy(blurred)))
    expected = ref.suppress_along_gradient(gradient, blurred)
    assert result.shape == expected.shape
    assert np.array_equal(result.view(np.uint32), expected.view(np.uint32)), "differs from the reference"
    return result


def centre_only(value):
    expected = np.zeros((3, 3), F32)
    expected[1, 1] = value
    return expected


DIRECTIONS = [
    # gx, gy, the direction they give
    ("gy zero", 4, 0, "across columns"),
    ("gx zero", 0, 4, "across rows"),
    ("both zero", 0, 0, "across columns"),
    ("both positive", 4, 4, "down-right"),
    ("both negative", -4, -4, "down-right"),
    ("gx positive gy negative", 4, -4, "down-left"),
    ("gx negative gy positive", -4, 4, "down-left"),
    ("ay = ax tan 22.5", 1, T22, "across columns"),
    ("ay = ax tan 22.5, gx negative", -1, T22, "across columns"),
    ("ay just above ax tan 22.5", 1, np.nextafter(T22, F32(np.inf)), "down-right"),
    ("ay just above ax tan 22.5, signs differ", 1, -np.nextafter(T22, F32(np.inf)), "down-left"),
    ("ay = ax tan 67.5", 1, T67, "across rows"),
    ("ay = ax tan 67.5, gy negative", 1, -T67, "across rows"),
    ("ay just below ax tan 67.5", 1, np.nextafter(T67, F32(0)), "down-right"),
    ("ay just below ax tan 67.5, signs differ", -1, np.nextafter(T67, F32(0)), "down-left"),
    # The products ax*tan are rounded to float32: 3*tan 22.5 rounds up and 5*tan 67.5 down, so
    # in exact arithmetic both would be diagonal.
    ("ay = 3 tan 22.5 rounded up", 3, F32(3) * T22, "across columns"),
    ("ay = 5 tan 67.5 rounded down", 5, F32(5) * T67, "across rows"),
    ("ax tan 67.5 overflows", 3e38, 3e38, "down-right"),
    ("ax tan 67.5 overflows, signs differ", -3e38, 3e38, "down-left"),
    # A value that is not finite meets a zero weight of the other kernel: that response is NaN,
    # every comparison is false, and the direction falls through to down-left.
    ("NaN in the window", np.nan, 4, "down-left"),
    ("infinity in the window", np.inf, 0, "down-left"),
]


@pytest.mark.parametrize("gx, gy, direction", [case[1:] for case in DIRECTIONS], ids=[case[0] for case in DIRECTIONS])
def test_the_centre_is_compared_along_its_direction_only(gx, gy, direction):
    blurred = blurred_window(gx, gy)
    for candidate in NEIGHBOURS:
        result = suppress(gradient_window(candidate, F32(5), F32(4), F32(4)), blurred)
        assert result.tolist() == centre_only(5 if candidate == direction else 0).tolist(), candidate


TIES = [
    # centre, first neighbour, second neighbour, what stays
    ("larger than both", 5, 4, 4, 5),
    ("equal to the first", 5, 5, 4, 0),
    ("equal to the second", 5, 4, 5, 5),
    ("equal to both", 5, 5, 5, 0),
    ("smaller than the second", 5, 4, 6, 0),
    ("NaN at the centre", np.nan, 4, 4, 0),
    ("NaN first", 5, np.nan, 4, 0),
    ("NaN second", 5, 4, np.nan, 0),
    ("infinite centre", np.inf, 4, 4, np.inf),
    ("infinite centre and first", np.inf, np.inf, 4, 0),
    ("infinite centre and second", np.inf, 4, np.inf, np.inf),
    ("minus infinity around", 1, -np.inf, -np.inf, 1),
]

RESPONSES = {"across columns": (4, 0), "across rows": (0, 4), "down-right": (4, 4), "down-left": (4, -4)}


@pytest.mark.parametrize("direction", NEIGHBOURS)
@pytest.mark.parametrize("centre, first, second, kept", [case[1:] for case in TIES], ids=[case[0] for case in TIES])
def test_ties_keep_the_pixel_only_against_the_second_neighbour(direction, centre, first, second, kept):
    gradient = gradient_window(direction, F32(centre), F32(first), F32(second))
    result = suppress(gradient, blurred_window(*RESPONSES[direction]))
    assert result.tolist() == centre_only(kept).tolist()


@pytest.mark.parametrize(
    "blurred, gradient, expected",
    [
        # Zeros everywhere: across columns; the left pixel of a plateau row stays.
        (np.zeros((5, 6)), [[0, 0, 0, 0], [0, 5, 5, 0], [0, 0, 0, 0]], [[0, 0, 0, 0], [0, 5, 0, 0], [0, 0, 0, 0]]),
        # Levels rising down the rows: across rows; the upper pixel of a plateau column stays.
        (np.repeat(np.arange(6.0)[:, None], 5, axis=1), [[0, 0, 0], [0, 5, 0], [0, 5, 0], [0, 0, 0]],
         [[0, 0, 0], [0, 5, 0], [0, 0, 0], [0, 0, 0]]),
        # Levels rising to the bottom right: down-right; the upper left pixel of a plateau stays.
        (np.add.outer(np.arange(6.0), np.arange(6.0)), [[0, 0, 0, 0], [0, 5, 0, 0], [0, 0, 5, 0], [0, 0, 0, 0]],
         [[0, 0, 0, 0], [0, 5, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]),
    ],
    ids=["across columns", "across rows", "down-right"],
)
def test_a_two_pixel_plateau_keeps_one(blurred, gradient, expected):
    assert suppress(np.asarray(gradient, F32), np.asarray(blurred, F32)).tolist() == expected


def test_the_border_is_zero_and_thin_gradients_are_all_zero():
    rng = np.random.default_rng(5)
    for rows, cols in [(3, 3), (6, 9), (2, 7), (7, 2), (1, 1)]:
        gradient = rng.random((rows, cols)).astype(F32) + F32(1)
        result = suppress(gradient, rng.random((rows + 2, cols + 2)).astype(F32))
        assert not result[[0, -1], :].any() and not result[:, [0, -1]].any()


SMALLER = "suppress_along_gradient: the gradient must be 2 pixels smaller than the blurred image on each side"


@pytest.mark.parametrize(
    "gradient, blurred, message",
    [
        (Tensor(3, 3), Tensor(5), ValueError("suppress_along_gradient: expected a 2-D blurred image")),
        (Tensor(3, 3), Tensor(5, 6), ValueError(SMALLER)),
        (Tensor(3), Tensor(5, 5), ValueError(SMALLER)),
        (Tensor(1, 1), Tensor(1, 3), RuntimeError("conv: image 1x3 is too small for kernel 3x3")),
    ],
    ids=["blurred 1-D", "sizes differ", "gradient 1-D", "blurred too small"],
)
def test_suppress_along_gradient_refuses_what_does_not_fit(gradient, blurred, message):
    with pytest.raises(type(message)) as raised:
        _native.suppress_along_gradient(gradient, blurred)
    assert str(raised.value) == str(message)


# Steps in four orientations: the edge runs across the direction of the gradient, so each
# line of pixels across it keeps exactly one.
STEPS = {
    "across columns": (lambda r, c: c >= 10, lambda s: s[1:-1, :]),
    "across rows": (lambda r, c: r >= 10, lambda s: s[:, 1:-1].T),
    "down-left": (lambda r, c: c > r, None),
    "down-right": (lambda r, c: c + r >= 20, None),
}


@pytest.mark.parametrize("direction", STEPS)
def test_the_stages_thin_a_step_to_one_pixel_across(direction):
    inside, lines = STEPS[direction]
    image = np.fromfunction(inside, (21, 21)).astype(F32) * F32(200)
    stages = canny(image, 20, 60, stages=True)
    expected = ref.suppress_along_gradient(stages.gradient, stages.blurred)
    assert np.array_equal(stages.suppressed, expected)
    assert np.array_equal(stages.suppressed, ref.suppressed_stages(image, 1, "gradient")[-1])
    directions = ref.gradient_directions(stages.blurred)[stages.suppressed > 0]
    assert set(directions.tolist()) == {list(NEIGHBOURS).index(direction)}
    kept = stages.suppressed > 0
    if lines is not None:
        assert (lines(kept).sum(axis=1) == 1).all()
    else:  # the diagonal lines across the edge
        across = kept[:, ::-1] if direction == "down-left" else kept
        sums = [np.trace(across, offset) for offset in range(-14, 15)]
        assert max(sums) == 1 and sums.count(1) >= 20


@pytest.mark.parametrize("name", ["camera_odd", "coins_odd", "noise_float"])
def test_the_stages_match_the_reference(name):
    image = PHOTOGRAPHS[name]()
    for blur in (1, 2):
        stages = canny(image, 20, 60, blur, stages=True)
        expected = ref.suppressed_stages(image, blur, "gradient")
        for stage, want in zip(stages, expected):
            assert np.array_equal(np.asarray(stage).view(np.uint32), want.view(np.uint32))
