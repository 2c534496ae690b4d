"""What an output file records of the run that made it, and reading it back: every parameter,
so that the map can be made again from the record alone (`quorvale edges --like FILE`).

A PNG file keeps the record in its text chunks, one per parameter; a TIFF file as JSON in its
ImageDescription tag.
"""
from __future__ import annotations

import os
from collections.abc import Mapping

from ..detector.automatic import threshold_text

# The parameters a record holds, in the order they are written.
FIELDS = ("low", "high", "blur", "suppression", "size", "border")


def record_of(
    low: float, high: float, blur: int, suppression: str, size: str, depth: str | None = None,
    *, border: str,
) -> dict[str, str]:
    """The record of a run, as text: the thresholds as the shortest text that reads back as the
    same float, and the stored depth of the input when known."""
    record = {
        "low": threshold_text(low),
        "high": threshold_text(high),
        "blur": str(blur),
        "suppression": suppression,
        "size": size,
        "border": border,
    }
    return record | ({"depth": depth} if depth else {})


def read_record(path: str | os.PathLike[str]) -> dict[str, str]:
    """The record of an output file: its fields that name a parameter.

    Raises
    ------
    OSError
        When the file cannot be opened or is no picture.
    ValueError
        When it holds no record of quorvale's, naming the file.
    """
    name = os.fspath(path)
    with open(name, "rb") as file:
        is_tiff = file.read(4) in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
    found = _tiff_record(name) if is_tiff else _png_record(name)
    record = {key: found[key] for key in FIELDS if key in found}
    if not record:
        raise ValueError(f"{name}: the file records no parameters of quorvale's")
    return record


def tiff_description(record: Mapping[str, str]) -> str:
    """The record as a TIFF file's ImageDescription."""
    import json  # for TIFF files only: the command's PNG edge maps start without it

    return json.dumps(dict(record))


def _png_record(name: str) -> Mapping[str, str]:
    from PIL import Image  # for --like only

    try:
        with Image.open(name) as picture:
            text = getattr(picture, "text", None) or {}
    except Image.UnidentifiedImageError as error:
        raise OSError(f"{name}: not a picture that holds a record ({error})") from error
    return {str(key): str(value) for key, value in text.items()}


def _tiff_record(name: str) -> Mapping[str, str]:
    import json

    import tifffile  # the tiled path writes TIFF files, with the dask extra

    with tifffile.TiffFile(name) as tiff:
        description = tiff.pages[0].description  # type: ignore[union-attr]
    try:
        found = json.loads(description)
    except ValueError:
        return {}
    return {str(k): str(v) for k, v in found.items()} if isinstance(found, dict) else {}
