"""The pictures the detector tests run on, made the same way in every process: photographs,
seeded noise, pictures with values that are not finite, and sizes around the vector lanes and
the row stripes."""
import numpy as np
from skimage import data


def gray(rgb):
    """A fixed integer rule from RGB to gray levels 0..255."""
    r, g, b = (rgb[..., channel].astype(np.int64) for channel in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.float32)


def noise(rows, cols, seed, dtype=np.uint8):
    """Seeded noise: gray levels as uint8, or levels with fractions as float32."""
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, (rows, cols), dtype=np.uint8)
    return (rng.random((rows, cols)) * 255).astype(np.float32)


PHOTOGRAPHS = {
    "camera": lambda: data.camera(),
    "coins": lambda: data.coins(),
    "astronaut": lambda: gray(data.astronaut()).astype(np.uint8),
    "camera_odd": lambda: data.camera()[101:290, 37:250],
    "coins_odd": lambda: data.coins()[7:88, 200:331],
    "astronaut_odd": lambda: gray(data.astronaut())[33:250, 100:377].astype(np.uint8),
    "noise": lambda: noise(97, 131, seed=1),
    "noise_float": lambda: noise(83, 77, seed=2, dtype=np.float32),
}

HUGE = np.float32(3.0e38)  # a few of these add up to more than the largest float32


def non_finite_pictures():
    """Float32 pictures whose gradient is not finite somewhere, by name."""
    base = data.camera()[200:245, 300:353].astype(np.float32)
    rows, cols = base.shape
    placements = {
        "nan_corner": [((0, 0), np.nan)],
        "nan_centre": [((rows // 2, cols // 2), np.nan)],
        "inf_top_edge": [((0, 20), np.inf)],
        "minus_inf_last": [((rows - 1, cols - 1), -np.inf)],
        "inf_left_edge_and_nan": [((30, 0), np.inf), ((10, 40), np.nan)],
        "inf_and_minus_inf_near": [((20, 20), np.inf), ((22, 23), -np.inf)],
        "huge_block": [((r, c), HUGE) for r in range(15, 18) for c in range(30, 33)],
        "huge_single": [((33, 9), HUGE)],
    }
    pictures = {}
    for name, values in placements.items():
        picture = base.copy()
        for position, value in values:
            picture[position] = value
        pictures[name] = picture
    pictures["huge_everywhere"] = np.full((19, 23), HUGE, np.float32)
    smallest = noise(7, 7, seed=3, dtype=np.float32)
    smallest[3, 3] = np.nan
    pictures["smallest_nan_centre"] = smallest
    return pictures


def edge_shapes(blur):
    """(rows, cols) around the widths of the vectors (4, 8, 16 floats; 32 in a strip) and the
    heights of the stripes: every side from the smallest allowed up to 40, sides that give 15,
    16, 17, 31, 32 and 33 output pixels, a tall thin and a wide short picture."""
    smallest = 4 * blur + 3
    sweep = range(smallest, 41)
    shapes = {(smallest, smallest)}
    shapes |= {(smallest + 5, cols) for cols in sweep}
    shapes |= {(rows, smallest + 5) for rows in sweep}
    for extra in (15, 16, 17, 31, 32, 33):
        side = 4 * blur + 2 + extra
        shapes |= {(smallest + 9, side), (side, smallest + 11), (side, side)}
    shapes |= {(301, smallest), (smallest, 301), (257, smallest + 2), (smallest + 2, 263)}
    return sorted(shapes)


def instruction_set_pictures():
    """A fixed, small set for each instruction set in turn: photographs, noise, the pictures
    that are not finite and float noise of sizes around the lanes, by name."""
    pictures = {
        "camera_odd": PHOTOGRAPHS["camera_odd"](),
        "coins_odd": PHOTOGRAPHS["coins_odd"](),
        "noise": noise(37, 45, seed=4),
    }
    pictures.update(non_finite_pictures())
    for rows, cols in [(7, 7), (7, 40), (40, 7), (12, 23), (12, 24), (12, 25), (16, 35), (23, 40), (301, 9), (9, 301)]:
        pictures[f"noise_{rows}x{cols}"] = noise(rows, cols, seed=rows * 1000 + cols, dtype=np.float32)
    return pictures
