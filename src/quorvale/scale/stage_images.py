"""What ``process_file`` writes besides the edge map, with NumPy, which the edge map alone does
without: the 8-bit pictures of a file's stages (through the stage chain) and its overlay, and
its edge chains."""
from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from ..detector.automatic import Choice
from ..detector.canny import detect
from ..detector.chain import Stages
from ..detector.geometry import framed, margin
from ..native_output import silence_native_output
from ..detector.subpixel import edge_chains
from ..pictures.chains import write_chains
from ..pictures.drawing import displayed, overlay
from ..pictures.reading import Picture
from .batch import Settings


def stage_images(
    pixels: object, depth: str, settings: Settings, every_stage: bool
) -> tuple[dict[str, NDArray[np.uint8]], Choice]:
    """The 8-bit picture of each stage computed (every stage with ``every_stage``, else the
    edge map), the overlay when it is asked for, and the choice the detector ran with."""
    gray = np.asarray(pixels)
    with silence_native_output():
        detection = detect(
            gray, settings.low, settings.high, settings.blur, stages=every_stage, threads=settings.threads,
            suppression=settings.suppression, size=settings.size, border=settings.border,
        )
    picture = Picture(gray, depth, 1)
    return _pictures(picture, detection.result, settings, detection.choice.blur), detection.choice


def write_chain_files(pixels: object, depth: str, settings: Settings, paths: dict[str, str]) -> tuple[str, ...]:
    """The edge chains of the picture written to ``paths`` (GeoJSON, SVG over the picture in gray)."""
    gray = np.asarray(pixels)
    chains = edge_chains(gray, settings.low, settings.high, settings.blur, threads=settings.threads,
                         suppression=settings.suppression, border=settings.border)
    return write_chains(chains, displayed(gray, depth), paths, settings.force)


def to_uint8(stage: object) -> NDArray[np.uint8]:
    """Gray levels rounded to 0..255 (a NaN gradient, from a flat image, becomes 0)."""
    values = np.nan_to_num(np.asarray(stage, dtype=np.float32), nan=0.0)
    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


def _pictures(picture: Picture, result: object, settings: Settings, blur: int) -> dict[str, NDArray[np.uint8]]:
    """The 8-bit image of each stage computed, and the overlay when it is asked for. The gray
    levels of a picture stored in 8 bits, colour included, and its blurred stage, are shown
    rounded; those of a deeper one by ``displayed``'s stretch."""
    if isinstance(result, Stages):
        images = {
            stage: displayed(image, picture.depth) if stage == "blurred" else to_uint8(image)
            for stage, image in result._asdict().items()
        }
    else:
        images = {"edges": to_uint8(result)}
    if settings.overlay:
        edges = images["edges"]
        if edges.shape != picture.gray.shape:
            edges = np.asarray(framed(edges, picture.gray.shape, margin(blur)))
        images["overlay"] = overlay(displayed(picture.gray, picture.depth), edges)
    return images
