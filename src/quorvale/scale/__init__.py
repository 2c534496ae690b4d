"""Beyond one call: batches of files on any executor (``batch``), worker processes that a
crashing decoder takes down alone (``isolation``), and the tiled detector behind
``quorvale.dask`` (``dask``, with the dask extra)."""
from __future__ import annotations

from typing import TYPE_CHECKING

from .._lazy import lazy_names

if TYPE_CHECKING:
    from .batch import detect_edges
    from .isolation import IsolatedPool

__all__ = ["IsolatedPool", "detect_edges"]
lazy_names(__name__, {"detect_edges": ".batch", "IsolatedPool": ".isolation"})
