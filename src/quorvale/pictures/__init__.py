"""Pictures: files read (``reading``), their formats told by signature (``formats``), the cause
when one cannot be read (``diagnosis``), pictures drawn for people (``drawing``), and big TIFF
files read and written tile by tile (``tiled_io``, with the dask extra)."""
from __future__ import annotations

from typing import TYPE_CHECKING

from .._lazy import lazy_names

if TYPE_CHECKING:
    from .diagnosis import why_unreadable
    from .drawing import overlay
    from .reading import UnreadablePicture, read_gray

__all__ = ["UnreadablePicture", "overlay", "read_gray", "why_unreadable"]
lazy_names(__name__, {
    "why_unreadable": ".diagnosis", "overlay": ".drawing", "UnreadablePicture": ".reading",
    "read_gray": ".reading",
})
