"""Edge chains written for other programs: GeoJSON for GIS and geometry tools, SVG over the
picture for a browser. Both give a point as (x, y) = (column, row), the centre of pixel
(r, c) at (c, r)."""
from __future__ import annotations

import base64
import io
import json
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray
from PIL import Image

from ..detector.subpixel import EdgeChain

CONVENTION = "x = column, y = row, in pixels; the centre of pixel (row r, column c) is (c, r)"


def chains_geojson(chains: Sequence[EdgeChain]) -> dict[str, object]:
    """A FeatureCollection of one LineString per chain, a closed chain ending at its first point."""
    features = []
    for chain in chains:
        xy = chain.points[:, ::-1].astype(np.float64)
        if chain.closed and len(xy) > 1:
            xy = np.vstack([xy, xy[:1]])
        elif len(xy) == 1:
            xy = np.vstack([xy, xy])  # a LineString has two positions at least
        features.append({
            "type": "Feature",
            "geometry": {"type": "LineString", "coordinates": xy.tolist()},
            "properties": {"closed": chain.closed, "points": len(chain.points)},
        })
    return {"type": "FeatureCollection", "coordinates": CONVENTION, "features": features}


def chains_svg(chains: Sequence[EdgeChain], gray: NDArray[np.uint8]) -> str:
    """An SVG of the chains in red over the picture (8-bit gray), one pixel one unit."""
    rows, cols = gray.shape
    encoded = io.BytesIO()
    Image.fromarray(gray).save(encoded, format="PNG")
    picture = base64.b64encode(encoded.getvalue()).decode("ascii")
    lines = [
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="-0.5 -0.5 {cols} {rows}" '
        f'width="{cols}" height="{rows}">',
        f"<!-- {CONVENTION} -->",
        f'<image x="-0.5" y="-0.5" width="{cols}" height="{rows}" style="image-rendering:pixelated" '
        f'href="data:image/png;base64,{picture}"/>',
        '<g fill="none" stroke="red" stroke-width="0.15" stroke-linejoin="round">',
    ]
    for chain in chains:
        shape = "polygon" if chain.closed else "polyline"
        points = " ".join(f"{c:.3f},{r:.3f}" for r, c in chain.points.tolist())
        lines.append(f'<{shape} points="{points}"/>')
    lines += ["</g>", "</svg>", ""]
    return "\n".join(lines)


def write_text(text: str, path: str, overwrite: bool) -> str:
    with open(path, "w" if overwrite else "x", encoding="utf-8") as file:
        file.write(text)
    return path


def write_chains(chains: Sequence[EdgeChain], gray: NDArray[np.uint8], paths: dict[str, str],
                 overwrite: bool) -> tuple[str, ...]:
    """Writes the files named in ``paths`` ("chains": GeoJSON, "chains_svg": SVG)."""
    written = []
    if "chains" in paths:
        written.append(write_text(json.dumps(chains_geojson(chains)), paths["chains"], overwrite))
    if "chains_svg" in paths:
        written.append(write_text(chains_svg(chains, gray), paths["chains_svg"], overwrite))
    return tuple(written)
