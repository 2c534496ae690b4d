"""How right the edges are with no tuning: quorvale with no parameters against scikit-image's
defaults, OpenCV with the popular median rule, and each detector hand-tuned (the best of a grid
of parameters for each noise level), on scenes of known boundaries; then how little each
detector's defaults change on photographs when noise is added.

Scenes: 256x256, a background of 100 and shapes of contrast 25-40 apart from each other
(rectangles, discs, ellipses, triangles; straight and curved borders; some cross the picture's
border), Gaussian noise of
standard deviation 0-25, at 8 bits and the same scaled to 16 bits (x 257; OpenCV, 8-bit only,
gets the top byte). The true boundary: of two 4-neighbours in different shapes, the pixel of the
shape drawn later. Scores: Pratt's figure of merit (alpha = 1/9) and the F-measure at a
tolerance of 2 pixels. Hand-tuned: the one set of parameters of a grid with the best mean figure
of merit over the scenes at that noise level and depth. The scenes (seeds 1000-1007) are not
those the automatic rule was made on.

Run: .venv/bin/python bench/bench_quality.py [--picture PNG]
(QUORVALE_BENCH_QUICK=1: two noise levels, small grids, to check that it runs.)
--picture writes a noisy photograph beside the edges of each detector's defaults.
"""
from __future__ import annotations

import argparse
import itertools
from dataclasses import dataclass

import cv2
import numpy as np
from scipy import ndimage
from skimage import data, feature

import quorvale
from grid import QUICK, cpu_name, gray

SIDE = 256
BACKGROUND = 100.0
NOISES = (0, 10) if QUICK else (0, 3, 6, 10, 15, 20, 25)
SEEDS = range(1000, 1002) if QUICK else range(1000, 1008)
ALPHA = 1 / 9
TOLERANCE = 2
GOAL = 0.95


def scene(seed):
    """A scene of 4-7 shapes apart from each other on the background (every boundary a step of
    25-40): its gray levels (float) and its labels."""
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:SIDE, 0:SIDE].astype(np.float64)
    image = np.full((SIDE, SIDE), BACKGROUND)
    labels = np.zeros((SIDE, SIDE), np.int32)
    wanted, label = rng.integers(4, 8), 0
    for _ in range(200):
        if label == wanted:
            break
        inside = _shape(rng, r, c)
        if not inside.any() or (ndimage.binary_dilation(inside, iterations=4) & (labels > 0)).any():
            continue
        label += 1
        image[inside] = BACKGROUND + rng.uniform(25, 40) * rng.choice((-1, 1))
        labels[inside] = label
    return image, labels


def _shape(rng, r, c):
    """A rectangle, a disc, an ellipse or a triangle, somewhere in or across the picture."""
    kind = rng.integers(4)
    y, x = rng.uniform(-20, SIDE + 20, 2)  # some shapes cross the picture's border
    size = rng.uniform(14, 45)
    if kind == 0:
        return (abs(r - y) < size) & (abs(c - x) < size * rng.uniform(0.5, 1.5))
    if kind == 1:
        return np.hypot(r - y, c - x) < size
    if kind == 2:
        angle = rng.uniform(0, np.pi)
        u = (r - y) * np.cos(angle) + (c - x) * np.sin(angle)
        v = -(r - y) * np.sin(angle) + (c - x) * np.cos(angle)
        return (u / size) ** 2 + (v / (size * rng.uniform(0.4, 0.9))) ** 2 < 1
    corners = np.array([y, x]) + rng.uniform(-size * 1.3, size * 1.3, (3, 2))
    return _in_triangle(r, c, corners)


def _in_triangle(r, c, corners):
    signs = []
    for (y0, x0), (y1, x1) in zip(corners, np.roll(corners, -1, axis=0)):
        signs.append((x1 - x0) * (r - y0) - (y1 - y0) * (c - x0) >= 0)
    return (signs[0] == signs[1]) & (signs[1] == signs[2])


def boundary(labels):
    """Of two 4-neighbours with different labels, the pixel of the higher label (drawn later)."""
    truth = np.zeros(labels.shape, bool)
    for axis in (0, 1):
        a = labels.take(range(SIDE - 1), axis)
        b = labels.take(range(1, SIDE), axis)
        later_first = (a != b) & (a > b)
        later_second = (a != b) & (b > a)
        lead = [slice(None)] * 2
        lead[axis] = slice(0, SIDE - 1)
        truth[tuple(lead)] |= later_first
        lead[axis] = slice(1, SIDE)
        truth[tuple(lead)] |= later_second
    return truth


def noisy(image, sigma, seed, deep):
    """The scene with noise, rounded to 8 bits, or at 16 bits (x 257)."""
    rng = np.random.default_rng(seed * 1000 + int(sigma * 10))  # the same noise at both depths
    values = image + rng.normal(0, sigma, image.shape) if sigma else image
    if deep:
        return np.clip(np.rint(values * 257), 0, 65535).astype(np.uint16)
    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


@dataclass
class Truth:
    edges: np.ndarray
    distance: np.ndarray  # to the nearest true edge pixel
    near: np.ndarray  # within the tolerance of a true edge pixel

    @classmethod
    def of(cls, edges):
        distance = ndimage.distance_transform_edt(~edges)
        return cls(edges, distance, distance <= TOLERANCE)


def figure_of_merit(found, truth):
    count = max(int(found.sum()), int(truth.edges.sum()))
    return float(np.sum(1 / (1 + ALPHA * truth.distance[found] ** 2)) / count) if count else 1.0


def f_measure(found, truth):
    if not found.any():
        return 0.0
    precision = truth.near[found].mean()
    recall = (ndimage.distance_transform_edt(~found) <= TOLERANCE)[truth.edges].mean()
    return float(2 * precision * recall / (precision + recall)) if precision + recall else 0.0


# The detectors: each takes the picture and its parameters, and gives a boolean edge map.

def ours(image, blur=None, low=None, high=None):
    return quorvale.canny(image, low, high, blur) != 0


def skimage_canny(image, sigma=1.0, low=None, high=None):
    """scikit-image's canny; thresholds given as fractions of the dtype's largest value, as its
    defaults are (0.1 and 0.2)."""
    top = np.iinfo(image.dtype).max
    return feature.canny(image, sigma=sigma, low_threshold=None if low is None else low * top,
                         high_threshold=None if high is None else high * top)


def eight_bits(image):
    return image if image.dtype == np.uint8 else (image >> 8).astype(np.uint8)


def opencv(image, ksize=5, low=None, high=None):
    """GaussianBlur + Canny; without thresholds, the median rule (0.67 and 1.33 x the median)."""
    blurred = cv2.GaussianBlur(eight_bits(image), (ksize, ksize), 0)
    if low is None:
        median = float(np.median(blurred))
        low, high = max(0.0, 0.67 * median), min(255.0, 1.33 * median)
    return cv2.Canny(blurred, low, high, L2gradient=True) != 0


def grids():
    """Each detector's grid of parameters for hand-tuning (scikit-image's thresholds as
    fractions of the dtype's largest value)."""
    fractions = (0.4, 0.7)
    if QUICK:
        return {"quorvale": [dict(blur=b, low=f * h, high=h) for b in (1, 4) for h in (40, 120) for f in fractions],
                "scikit-image": [dict(sigma=s, low=f * h, high=h) for s in (1, 3) for h in (0.05, 0.15) for f in fractions],
                "OpenCV": [dict(ksize=k, low=f * h, high=h) for k in (5, 11) for h in (40, 120) for f in fractions]}
    highs = (10, 15, 20, 30, 40, 50, 65, 80, 100, 130, 170, 220)
    return {
        "quorvale": [dict(blur=b, low=f * h, high=h) for b in range(1, 9) for h in highs for f in fractions],
        "scikit-image": [dict(sigma=s, low=f * h, high=h) for s in (1, 1.5, 2, 2.5, 3, 4, 5)
                         for h in (0.02, 0.04, 0.06, 0.08, 0.1, 0.13, 0.17, 0.22, 0.3) for f in fractions],
        "OpenCV": [dict(ksize=k, low=f * h, high=h) for k in (3, 5, 7, 9, 11, 15, 19)
                   for h in (20, 30, 45, 60, 80, 100, 130, 170, 220, 300, 400) for f in fractions],
    }


DETECTORS = {"quorvale": ours, "scikit-image": skimage_canny, "OpenCV": opencv}


def scenes(seeds):
    return [(scene(seed), seed) for seed in seeds]


def scored(detector, parameters, pictures):
    """Mean figure of merit and F-measure of ``detector`` over ``pictures`` of known truth."""
    merits, fs = [], []
    for picture, truth in pictures:
        found = detector(picture, **parameters)
        merits.append(figure_of_merit(found, truth))
        fs.append(f_measure(found, truth))
    return float(np.mean(merits)), float(np.mean(fs))


def pictures_at(noise, deep, chosen):
    return [(noisy(image, noise, seed, deep), Truth.of(boundary(labels))) for (image, labels), seed in chosen]


def tuned(name, pictures):
    """The scores of the parameters of ``name``'s grid with the best mean figure of merit."""
    return max((scored(DETECTORS[name], parameters, pictures) for parameters in grids()[name]), key=lambda s: s[0])


def scene_table():
    chosen = scenes(SEEDS)
    columns = ["quorvale, none", "quorvale, tuned", "skimage, defaults", "skimage, tuned",
               "OpenCV, median rule", "OpenCV, tuned"]
    print(f"Figure of merit / F-measure (2 px), mean of {len(SEEDS)} scenes")
    print(f"{'depth':6} {'noise':>5}  " + "  ".join(f"{c:>19}" for c in columns) + "  goal")
    missed = 0
    for deep, noise in itertools.product((False, True), NOISES):
        pictures = pictures_at(noise, deep, chosen)
        row = [
            scored(ours, {}, pictures), tuned("quorvale", pictures),
            scored(skimage_canny, {}, pictures), tuned("scikit-image", pictures),
            scored(opencv, {}, pictures), tuned("OpenCV", pictures),
        ]
        best_peer = max(row[3][0], row[5][0])
        met = row[0][0] >= GOAL * best_peer
        missed += not met
        cells = "  ".join(f"{merit:9.3f} / {f:7.3f}" for merit, f in row)
        print(f"{'16-bit' if deep else '8-bit':6} {noise:5}  {cells}  "
              f">= {GOAL} x {best_peer:.3f}  {'ok' if met else 'MISSED'}")
    return missed


PHOTOGRAPHS = {
    "camera": data.camera, "coins": data.coins, "text": data.text, "moon": data.moon,
    "page": data.page, "astronaut": lambda: gray(data.astronaut()), "coffee": lambda: gray(data.coffee()),
    "chelsea": lambda: gray(data.chelsea()),
}
DEFAULTS = {"quorvale": ours, "scikit-image": skimage_canny, "OpenCV median rule": opencv}


def with_noise(photograph, sigma, seed=0):
    rng = np.random.default_rng(seed)
    return np.clip(np.rint(photograph + rng.normal(0, sigma, photograph.shape)), 0, 255).astype(np.uint8)


def stability_table():
    """How much of each detector's map of a photograph survives noise: the F-measure (2 px)
    between its map of the photograph and its map of the photograph with noise."""
    names = list(PHOTOGRAPHS)[:2] if QUICK else list(PHOTOGRAPHS)
    print("\nStability of the defaults on photographs: F-measure (2 px) of the map with noise "
          "against the map without, mean over " + ", ".join(names))
    print(f"{'noise':>5}  " + "  ".join(f"{name:>18}" for name in DEFAULTS) + "  goal")
    missed = 0
    for sigma in (5, 10):
        means = []
        for detector in DEFAULTS.values():
            values = []
            for name in names:
                photograph = PHOTOGRAPHS[name]()
                clean = detector(photograph)
                values.append(f_measure(detector(with_noise(photograph, sigma)), Truth.of(clean)))
            means.append(float(np.mean(values)))
        met = means[0] >= max(means[1:])
        missed += not met
        print(f"{sigma:5}  " + "  ".join(f"{m:18.3f}" for m in means) + f"  >= every peer  {'ok' if met else 'MISSED'}")
    return missed


def comparison_picture(path):
    """A noisy photograph and each detector's defaults on it, side by side with titles."""
    photograph = with_noise(data.camera(), 10)
    panels = [("camera, noise 10", photograph)] + [
        (name, np.where(DEFAULTS[name](photograph), 0, 255).astype(np.uint8))
        for name in ("scikit-image", "OpenCV median rule", "quorvale")]
    tiles = []
    for title, panel in panels:
        band = np.full((36, panel.shape[1]), 255, np.uint8)
        cv2.putText(band, title, (8, 26), cv2.FONT_HERSHEY_SIMPLEX, 0.8, 0, 2, cv2.LINE_AA)
        tiles.append(np.vstack([band, panel]))
    gap = np.full((tiles[0].shape[0], 8), 255, np.uint8)
    top = np.hstack([tiles[0], gap, tiles[1]])
    bottom = np.hstack([tiles[2], gap, tiles[3]])
    cv2.imwrite(path, np.vstack([top, np.full((8, top.shape[1]), 255, np.uint8), bottom]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--picture", help="write the side-by-side picture of the defaults here")
    args = parser.parse_args()
    if args.picture:
        comparison_picture(args.picture)
        return
    missed = scene_table() + stability_table()
    print(f"\n{cpu_name()}; quorvale.canny's defaults: blur, low and high chosen from each picture"
          f"{'; goals missed: ' + str(missed) if missed else ''}")


if __name__ == "__main__":
    main()
