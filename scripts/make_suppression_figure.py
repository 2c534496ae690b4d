"""Draws docs/suppression.png: one photograph's edge maps under both suppression rules, side by
side, and below them the same crop of each, enlarged 3 times. The photograph is scikit-image's
`coffee` (CC0, by Rachel Michetti)."""
from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw
from skimage import data

import quorvale

GAP = 8
ZOOM = 3
CROP = (slice(150, 250), slice(40, 173))  # rows and columns of the photograph: the saucer's rim


def gray(rgb: np.ndarray) -> np.ndarray:
    r, g, b = (rgb[..., channel].astype(np.int64) for channel in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def figure() -> Image.Image:
    photograph = gray(data.coffee())[40:340, 120:520]
    panels = [photograph] + [
        quorvale.canny(photograph, 25, 60, suppression=rule).astype(np.uint8) for rule in ("gradient", "any")
    ]
    margin = 2 * 1 + 1  # the edge maps are 2*blur + 1 pixels smaller on each side
    rows, cols = photograph.shape
    crop_rows = (CROP[0].stop - CROP[0].start) * ZOOM
    canvas = Image.new("L", (3 * cols + 2 * GAP, rows + 22 + GAP + crop_rows), 255)
    draw = ImageDraw.Draw(canvas)
    for index, (panel, title) in enumerate(
        zip(panels, ["photograph (coffee, CC0)", 'suppression="gradient" (default)', 'suppression="any"'])
    ):
        left = index * (cols + GAP)
        offset = 0 if index == 0 else margin
        canvas.paste(Image.fromarray(panel), (left + offset, 22 + offset))
        draw.text((left + 4, 5), title, fill=0)
        framed = np.zeros_like(photograph)
        framed[offset : offset + panel.shape[0], offset : offset + panel.shape[1]] = panel
        crop = Image.fromarray(framed[CROP])
        canvas.paste(crop.resize((crop.width * ZOOM, crop.height * ZOOM), Image.NEAREST),
                     (left, 22 + rows + GAP))
    return canvas


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent / "docs")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    figure().save(out / "suppression.png", optimize=True)


if __name__ == "__main__":
    main()
