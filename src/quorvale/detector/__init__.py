"""The detector: its parameters (``parameters``), geometry (``geometry``), public functions
(``canny``), automatic choices (``automatic``), reference chain of stage calls (``chain``) and
sub-pixel edges (``subpixel``)."""
from __future__ import annotations

from typing import TYPE_CHECKING

from .._lazy import lazy_names

if TYPE_CHECKING:
    from .automatic import Choice, Thresholds
    from .canny import canny, choose, thresholds
    from .chain import Stages, stage_chain
    from .subpixel import EdgeChain, edge_chains, edge_points

__all__ = [
    "Choice", "EdgeChain", "Stages", "Thresholds", "canny", "choose", "edge_chains", "edge_points", "stage_chain",
    "thresholds",
]
lazy_names(__name__, {
    "Choice": ".automatic", "Thresholds": ".automatic", "canny": ".canny", "choose": ".canny",
    "thresholds": ".canny", "Stages": ".chain", "stage_chain": ".chain",
    "EdgeChain": ".subpixel", "edge_chains": ".subpixel", "edge_points": ".subpixel",
})
