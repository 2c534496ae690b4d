"""How far edge points lie from the true edge: quorvale's sub-pixel positions (edge_points)
against the pixel centres of the edge maps of quorvale.canny, OpenCV and scikit-image, and the
plain quadratic along the suppression's direction sector; then the time of edge_points against
canny.

Scenes: anti-aliased discs (radii 6.7-70.9, centres at fractions of a pixel) and straight edges
(angles every 7.5 degrees, offsets at fractions of a pixel), each pixel the exact mean over a
64x64 grid of samples where the edge crosses it, a contrast of 30-100 on a background of 50,
Gaussian noise of sigma 0, 2 and 5 gray levels, rounded to 8 bits, and the same x 257 at 16 bits
(OpenCV, 8-bit only, gets the top byte). Every detector runs with one 5x5 blur and thresholds
given (quorvale: 40 and 90 of 255; the peers: the same fractions of their own largest gradient
magnitude). Distance: to the circle, or to the line; points within 4 pixels of the picture's
border are left out, and points more than 1.5 pixels from the edge (noise) are counted apart,
not in the mean and 95th percentile.

Run: .venv/bin/python bench/bench_subpixel.py  (QUORVALE_BENCH_QUICK=1: a few scenes, a small
picture for the time: does it run?)
"""
from __future__ import annotations

from dataclasses import dataclass

import cv2
import numpy as np
from scipy import ndimage
from skimage import feature

import quorvale
from grid import QUICK, best_pair, cpu_name, photograph, sizes, usable_cores

LOW, HIGH = 40.0, 90.0
BACKGROUND = 50.0
NOISES = (0, 2, 5)
DEPTHS = (8, 16)
SAMPLES = 64
BORDER = 4
FAR = 1.5
# Mean distance goals of edge_points, by noise.
GOALS = {0: 0.02, 2: 0.03, 5: 0.05}
TIME_GOAL = 1.2
RADII = (12.2, 40.3) if QUICK else (6.7, 12.2, 25.5, 40.3, 70.9)
ANGLES = np.arange(0, 180, 45 if QUICK else 7.5)


@dataclass(frozen=True)
class Scene:
    """An anti-aliased shape: its coverage of each pixel (0..1) and the distance of any point to
    its true edge."""

    coverage: np.ndarray
    distance: object  # (rows, cols) arrays -> distances


def disc(radius, centre, side):
    def signed(r, c):
        return np.hypot(r - centre[0], c - centre[1]) - radius

    return Scene(_coverage(side, signed), lambda r, c: np.abs(signed(r, c)))


def straight(angle, offset, side):
    normal = np.array([np.sin(np.radians(angle)), np.cos(np.radians(angle))])
    origin = np.array([side / 2 + offset, side / 2 - offset / 3])

    def signed(r, c):
        return (r - origin[0]) * normal[0] + (c - origin[1]) * normal[1]

    return Scene(_coverage(side, signed), lambda r, c: np.abs(signed(r, c)))


def _coverage(side, signed):
    """The share of each pixel inside (signed distance < 0): exact away from the edge, the mean
    of SAMPLES x SAMPLES points across it. Pixel (r, c) covers [r - 0.5, r + 0.5] x [c - 0.5, c + 0.5]."""
    r, c = np.mgrid[0:side, 0:side].astype(np.float64)
    inside = (signed(r, c) < 0).astype(np.float64)
    near = np.abs(signed(r, c)) < 1.0
    offsets = (np.arange(SAMPLES) + 0.5) / SAMPLES - 0.5
    dr, dc = np.meshgrid(offsets, offsets, indexing="ij")
    rows, cols = np.nonzero(near)
    for first in range(0, len(rows), 256):
        pr = rows[first : first + 256, None, None] + dr
        pc = cols[first : first + 256, None, None] + dc
        inside[rows[first : first + 256], cols[first : first + 256]] = (signed(pr, pc) < 0).mean(axis=(1, 2))
    return inside


def scenes():
    rng = np.random.default_rng(2024)
    for radius in RADII:
        for _ in range(1 if QUICK else 3):
            side = int(2 * radius + 24)
            centre = side / 2 + rng.uniform(-0.5, 0.5, 2)
            yield disc(radius, centre, side), rng.uniform(30, 100)
    for angle in ANGLES:
        yield straight(angle + rng.uniform(-1, 1), rng.uniform(-0.5, 0.5), 64), rng.uniform(30, 100)


def picture(scene, contrast, noise, depth, rng):
    levels = BACKGROUND + contrast * scene.coverage + rng.normal(0, noise, scene.coverage.shape)
    if depth == 8:
        return np.clip(np.round(levels), 0, 255).astype(np.uint8)
    return np.clip(np.round(levels * 257), 0, 65535).astype(np.uint16)


def centres(edges):
    return np.argwhere(edges).astype(np.float64)


def quorvale_points(image):
    return quorvale.edge_points(image, LOW, HIGH, blur=1).astype(np.float64)


def quorvale_centres(image):
    return centres(quorvale.canny(image, LOW, HIGH, blur=1, dtype=bool))


def opencv_centres(image):
    eight = image if image.dtype == np.uint8 else (image >> 8).astype(np.uint8)
    blurred = cv2.GaussianBlur(eight, (5, 5), 0)
    gx = cv2.Sobel(blurred, cv2.CV_32F, 1, 0)
    gy = cv2.Sobel(blurred, cv2.CV_32F, 0, 1)
    top = float(np.hypot(gx, gy).max())
    return centres(cv2.Canny(blurred, LOW / 255 * top, HIGH / 255 * top, L2gradient=True))


def skimage_centres(image):
    levels = image.astype(np.float64)
    smoothed = ndimage.gaussian_filter(levels, 1.0)
    top = float(np.hypot(ndimage.sobel(smoothed, 0), ndimage.sobel(smoothed, 1)).max())
    return centres(feature.canny(levels, 1.0, LOW / 255 * top, HIGH / 255 * top))


def sector_points(image):
    """The plain quadratic through the magnitude at each edge pixel and its two neighbours along
    the suppression's direction sector, moved along that sector (diagonal steps of (1, 1))."""
    blurred, _, _, edges = quorvale.canny(image, LOW, HIGH, 1, stages=True)
    blurred = np.pad(blurred.astype(np.float64), 1, mode="reflect")
    gx = ndimage.correlate(blurred, [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]])[1:-1, 1:-1]
    gy = ndimage.correlate(blurred, [[-1, -2, -1], [0, 0, 0], [1, 2, 1]])[1:-1, 1:-1]
    magnitude = np.pad(np.hypot(gx, gy), 1, mode="edge")
    rows, cols = np.nonzero(edges)
    ax, ay = np.abs(gx[rows, cols]), np.abs(gy[rows, cols])
    tan = np.tan(np.radians(22.5))
    step_r = np.where(ay <= ax * tan, 0, np.where(ay >= ax / tan, 1, 1))
    step_c = np.where(ay <= ax * tan, 1, np.where(ay >= ax / tan, 0, np.where(gx[rows, cols] * gy[rows, cols] > 0, 1, -1)))
    centre = magnitude[rows + 1, cols + 1]
    ahead = magnitude[rows + 1 + step_r, cols + 1 + step_c]
    behind = magnitude[rows + 1 - step_r, cols + 1 - step_c]
    curvature = behind + ahead - 2 * centre
    q = np.where(curvature < 0, (behind - ahead) / np.where(curvature < 0, 2 * curvature, 1), 0)
    q = np.clip(q, -0.5, 0.5)
    return np.stack([rows + q * step_r, cols + q * step_c], axis=1)


DETECTORS = {
    "quorvale edge_points": quorvale_points,
    "quadratic along the sector": sector_points,
    "quorvale canny, pixel centres": quorvale_centres,
    "OpenCV Canny, pixel centres": opencv_centres,
    "scikit-image canny, centres": skimage_centres,
}


def accuracy_rows():
    shapes = list(scenes())
    rows = []
    for depth in DEPTHS:
        for noise in NOISES:
            rng = np.random.default_rng(noise * 100 + depth)
            images = [(scene, picture(scene, contrast, noise, depth, rng)) for scene, contrast in shapes]
            for name, detect in DETECTORS.items():
                distances, far = [], 0
                for scene, image in images:
                    points = detect(image)
                    side = image.shape[0]
                    inner = np.all((points >= BORDER) & (points <= side - 1 - BORDER), axis=1)
                    d = scene.distance(points[inner, 0], points[inner, 1])
                    far += int(np.count_nonzero(d > FAR))
                    distances.append(d[d <= FAR])
                d = np.concatenate(distances)
                rows.append((depth, noise, name, d.mean(), np.percentile(d, 95), len(d), far))
    return rows


def time_rows():
    size = sizes("3840x2160")[0]
    image = photograph(size)
    ours, peer = best_pair(lambda: quorvale.edge_points(image, 25, 60), lambda: quorvale.canny(image, 25, 60,
                                                                                                dtype=np.uint8), 8)
    return [(size, len(quorvale.edge_points(image, 25, 60)), ours, peer)]


def main():
    print(f"{cpu_name()}, {usable_cores()} cores usable; kernels: {quorvale._native.isa()}; cv2 {cv2.__version__}")
    print(f"{'bits':>4} {'noise':>5}  {'detector':32} {'mean px':>8} {'p95 px':>8} {'points':>7} {'far':>5}  goal")
    for depth, noise, name, mean, p95, count, far in accuracy_rows():
        goal = ""
        if name == "quorvale edge_points":
            goal = f"<= {GOALS[noise]}  {'ok' if mean <= GOALS[noise] else 'MISSED'}"
        print(f"{depth:>4} {noise:>5}  {name:32} {mean:8.4f} {p95:8.4f} {count:7d} {far:5d}  {goal}".rstrip())
    for size, count, ours, peer in time_rows():
        ratio = ours / peer
        verdict = "ok" if ratio <= TIME_GOAL else "MISSED"
        print(f"edge_points / canny(dtype=uint8), photograph {size}, 25/60, all cores: {ours * 1e3:.2f} / "
              f"{peer * 1e3:.2f} ms = {ratio:.3f}  (<= {TIME_GOAL}  {verdict}; {count} points)")
    print("(mean and 95th percentile of the distance to the true edge of the points within "
          f"{FAR} px of it; far: points beyond{'; QUICK RUN: no figure means anything' if QUICK else ''})")


if __name__ == "__main__":
    main()
