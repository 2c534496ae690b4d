"""Deep pictures: a 16-bit TIFF file to its edge map against the same picture as an 8-bit TIFF
file, and against scikit-image's io.imread + feature.canny on the 16-bit file, side by side in
one process, on all cores. Each map of ours is checked against canny on the array read by
tifffile before it is timed.

Run (after the module is built and importable): .venv/bin/python bench/bench_depths.py
(QUORVALE_BENCH_QUICK=1: once, on a small picture, to check that it runs.)
"""
import tempfile
from pathlib import Path

import numpy as np
import tifffile
from skimage import feature, io

import quorvale
from grid import Case, at_most, cpu_name, photograph, print_table, sizes, timed, usable_cores

LOW, HIGH = 20.0, 60.0


def deep(picture8):
    """The 8-bit photograph at 16 bits, with the fine levels a 16-bit camera adds."""
    noise = np.random.default_rng(0).integers(0, 257, picture8.shape)
    return (picture8.astype(np.uint32) * 257 + noise).clip(0, 65535).astype(np.uint16)


def cases(size, folder):
    picture8 = photograph(size)
    picture16 = deep(picture8)
    path8, path16 = folder / "eight.tif", folder / "sixteen.tif"
    tifffile.imwrite(path8, picture8)
    tifffile.imwrite(path16, picture16)
    expected = quorvale.canny(tifffile.imread(path16), LOW, HIGH)
    return [
        Case("canny(16-bit TIFF) / canny(8-bit TIFF)", size, "the same picture at 8 bits",
             lambda: quorvale.canny(path16, LOW, HIGH), lambda: quorvale.canny(path8, LOW, HIGH),
             expected, at_most(1.15)),
        Case("canny(16-bit TIFF file)", size, "skimage io.imread + feature.canny",
             lambda: quorvale.canny(path16, LOW, HIGH),
             lambda: feature.canny(io.imread(path16), sigma=1.4), expected, None, repeat=3),
    ]


def main():
    with tempfile.TemporaryDirectory() as folder:
        rows = timed(case for size in sizes("3840x2160") for case in cases(size, Path(folder)))
    print_table(rows, f"{cpu_name()}, {usable_cores()} cores, fastest of alternated runs; "
                      f"16-bit: the photograph x 257 plus fine noise")


if __name__ == "__main__":
    main()
