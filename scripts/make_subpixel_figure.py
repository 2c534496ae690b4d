"""Draws docs/subpixel.png: a corner of an anti-aliased disc enlarged 40 times, with the pixel
grid, the gray levels, the edge pixels of canny's map (outlined), their edge chain from
edge_chains (dots joined by a line) and the true circle."""
from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

import quorvale

ZOOM = 40
RADIUS, CENTRE = 40.3, (50.37, 49.71)
CROP = (slice(10, 24), slice(20, 38))  # rows and columns shown: part of the disc's upper rim
SAMPLES = 16
GRID, MAP, CHAIN, TRUTH = (120, 120, 120), (230, 60, 40), (20, 90, 220), (120, 230, 120)


def disc(side: int = 100) -> np.ndarray:
    """Gray 50 with a disc of 150, each pixel the mean of SAMPLES x SAMPLES points in it."""
    offsets = (np.arange(SAMPLES) + 0.5) / SAMPLES - 0.5
    r, c = np.mgrid[0:side, 0:side].astype(np.float64)
    inside = np.zeros((side, side))
    for dr in offsets:
        for dc in offsets:
            inside += np.hypot(r + dr - CENTRE[0], c + dc - CENTRE[1]) < RADIUS
    return np.rint(50 + 100 * inside / SAMPLES**2).astype(np.uint8)


def figure() -> Image.Image:
    picture = disc()
    edges = quorvale.canny(picture, 20, 60, dtype=bool)
    (chain,) = quorvale.edge_chains(picture, 20, 60)
    top, left = CROP[0].start, CROP[1].start
    crop = picture[CROP]
    canvas = Image.fromarray(crop).resize((crop.shape[1] * ZOOM, crop.shape[0] * ZOOM), Image.NEAREST).convert("RGB")
    draw = ImageDraw.Draw(canvas)

    def at(row: float, col: float) -> tuple[float, float]:
        """The canvas point of picture position (row, col); pixel (r, c)'s centre is (r, c)."""
        return ((col - left + 0.5) * ZOOM, (row - top + 0.5) * ZOOM)

    for k in range(crop.shape[0] + 1):
        draw.line([(0, k * ZOOM), (canvas.width, k * ZOOM)], fill=GRID)
    for k in range(crop.shape[1] + 1):
        draw.line([(k * ZOOM, 0), (k * ZOOM, canvas.height)], fill=GRID)
    for r, c in zip(*np.nonzero(edges[CROP])):
        draw.rectangle([c * ZOOM + 2, r * ZOOM + 2, (c + 1) * ZOOM - 2, (r + 1) * ZOOM - 2], outline=MAP, width=3)
    angles = np.linspace(0, 2 * np.pi, 4000)
    circle = [at(CENTRE[0] + RADIUS * np.sin(a), CENTRE[1] + RADIUS * np.cos(a)) for a in angles]
    draw.line([p for p in circle if -ZOOM < p[0] < canvas.width + ZOOM and -ZOOM < p[1] < canvas.height + ZOOM],
              fill=TRUTH, width=9)  # wide, under the chain: where they part, both show
    points = [at(float(r), float(c)) for r, c in chain.points]
    inside = [p for p in points if 0 <= p[0] < canvas.width and 0 <= p[1] < canvas.height]
    for a, b in zip(points, points[1:]):
        if a in inside or b in inside:
            draw.line([a, b], fill=CHAIN, width=2)
    for x, y in inside:
        draw.ellipse([x - 4, y - 4, x + 4, y + 4], fill=CHAIN)
    return with_legend(canvas)


def with_legend(canvas: Image.Image) -> Image.Image:
    framed = Image.new("RGB", (canvas.width, canvas.height + 30), (255, 255, 255))
    framed.paste(canvas, (0, 0))
    draw = ImageDraw.Draw(framed)
    x = 6
    for colour, text in ((MAP, "edge pixels of canny's map"), (CHAIN, "edge_chains: sub-pixel points"),
                         (TRUTH, "the true circle (under the chain)")):
        draw.rectangle([x, canvas.height + 10, x + 12, canvas.height + 22], fill=colour)
        draw.text((x + 18, canvas.height + 10), text, fill=(0, 0, 0))
        x += 30 + int(draw.textlength(text))
    return framed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent / "docs")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    figure().save(out / "subpixel.png", optimize=True)


if __name__ == "__main__":
    main()
