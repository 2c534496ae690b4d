"""Writes a synthetic grayscale picture of any size as a tiled BigTIFF, a tile at a time: waves,
a lattice of discs and a little noise, the same wherever it is cut. Needs tifffile.

Run: .venv/bin/python scripts/make_big_tiff.py SIDE PATH   (e.g. 20000 big.tif: 400 MB)
"""
from __future__ import annotations

import argparse

import numpy as np

TILE = 256


def synthetic(top: int, left: int, rows: int, cols: int) -> np.ndarray:
    r, c = np.mgrid[top : top + rows, left : left + cols].astype(np.int64)
    waves = 60 * np.sin(r / 97.0) * np.cos(c / 131.0)
    discs = ((r % 400 - 200) ** 2 + (c % 520 - 260) ** 2 < 150**2) * 50
    noise = (r * 73856093 ^ c * 19349663) % 23
    return np.clip(100 + waves + discs + noise, 0, 255).astype(np.uint8)


def write(path: str, side: int) -> None:
    import tifffile

    def tiles():
        for top in range(0, side, TILE):
            for left in range(0, side, TILE):
                yield synthetic(top, left, min(TILE, side - top), min(TILE, side - left))

    tifffile.imwrite(path, tiles(), shape=(side, side), dtype=np.uint8, tile=(TILE, TILE), bigtiff=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("side", type=int, help="pixels on each side")
    parser.add_argument("path", help="the TIFF file to write")
    args = parser.parse_args()
    write(args.path, args.side)


if __name__ == "__main__":
    main()
