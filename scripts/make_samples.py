"""Draws the sample images in samples/: synthetic grayscale scenes with seeded noise."""
from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

WIDTH, HEIGHT = 320, 240


def shapes(rng: np.random.Generator) -> Image.Image:
    """Shapes of several gray levels on a diagonal gradient, softened and with sensor-like noise."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    background = 60 + 80 * (x / WIDTH) * 0.7 + 80 * (y / HEIGHT) * 0.3
    image = Image.fromarray(background.astype(np.uint8))
    draw = ImageDraw.Draw(image)
    draw.rectangle((30, 40, 120, 120), fill=210)
    draw.ellipse((160, 30, 280, 150), fill=25)
    draw.ellipse((195, 65, 245, 115), fill=170)
    draw.polygon([(60, 215), (140, 140), (190, 215)], fill=235)
    draw.line((210, 225, 305, 170), fill=250, width=5)
    draw.rounded_rectangle((230, 160, 300, 200), radius=12, fill=100)
    return _finish(image, rng, noise=6.0)


def rings(rng: np.random.Generator) -> Image.Image:
    """Concentric rings and a radial shading: curved edges of every orientation."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    radius = np.hypot(x - WIDTH * 0.45, y - HEIGHT * 0.5)
    image = np.where((radius // 22) % 2 == 0, 190, 70) - radius * 0.25
    image[radius > 105] = 120 + 40 * np.sin(x[radius > 105] / 25.0)
    return _finish(Image.fromarray(np.clip(image, 0, 255).astype(np.uint8)), rng, noise=8.0)


def blocks(rng: np.random.Generator) -> Image.Image:
    """A checkerboard under a soft vignette, with a bright disc on top: low-contrast edges."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    board = np.where(((x // 40) + (y // 40)) % 2 == 0, 150, 110).astype(np.float64)
    vignette = 1.0 - 0.5 * (np.hypot(x - WIDTH / 2, y - HEIGHT / 2) / np.hypot(WIDTH, HEIGHT))
    image = Image.fromarray((board * vignette).astype(np.uint8))
    ImageDraw.Draw(image).ellipse((190, 90, 290, 190), fill=230)
    return _finish(image, rng, noise=10.0)


def _finish(image: Image.Image, rng: np.random.Generator, noise: float) -> Image.Image:
    soft = np.asarray(image.filter(ImageFilter.GaussianBlur(1.2)), dtype=np.float64)
    noisy = soft + rng.normal(0.0, noise, soft.shape)
    return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("outdir", nargs="?", default=Path(__file__).parent.parent / "samples")
    outdir = Path(parser.parse_args().outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    for seed, draw in enumerate((shapes, rings, blocks)):
        draw(np.random.default_rng(seed)).save(outdir / f"{draw.__name__}.png", optimize=True)


if __name__ == "__main__":
    main()
