"""Pictures: files read (``reading``), their formats told by signature (``formats``), the cause
when one cannot be read (``diagnosis``), pictures drawn for people (``drawing``), and big TIFF
files read and written tile by tile (``tiled_io``, with the dask extra)."""
from .diagnosis import why_unreadable
from .drawing import overlay
from .reading import UnreadablePicture, read_gray

__all__ = ["UnreadablePicture", "overlay", "read_gray", "why_unreadable"]
