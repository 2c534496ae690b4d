"""What many tests (and the benchmarks) share: a small scene with edges in every direction, and
bit-for-bit equality of float32 results."""
import numpy as np


def scene(rows=40, cols=48, seed=0, noise=5.0):
    """A bright block and a dark disc on a gentle ramp, with seeded Gaussian noise, as uint8.
    The shapes keep their places relative to the picture's size."""
    y, x = np.mgrid[0:rows, 0:cols]
    image = 40 + 80.0 * x / cols
    image[rows // 5 : rows * 3 // 4, cols // 8 : cols // 2] = 210
    image[np.hypot(y - rows / 2, x - cols * 3 / 4) < min(rows, cols) / 5] = 20
    image += np.random.default_rng(seed).normal(0, noise, image.shape)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def same_bits(actual, expected):
    """The same extents and the same bits in every element (so 0.0 is not -0.0), except that a
    NaN matches any NaN."""
    actual = np.asarray(actual, dtype=np.float32)
    expected = np.asarray(expected, dtype=np.float32)
    nan = np.isnan(expected)
    return (actual.shape == expected.shape and np.array_equal(np.isnan(actual), nan)
            and np.array_equal(actual[~nan].view(np.uint32), expected[~nan].view(np.uint32)))
