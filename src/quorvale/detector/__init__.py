"""The detector: its parameters (``parameters``), geometry (``geometry``), public functions
(``canny``), automatic choices (``automatic``) and reference chain of stage calls (``chain``)."""
from __future__ import annotations

from typing import TYPE_CHECKING

from .._lazy import lazy_names

if TYPE_CHECKING:
    from .automatic import Choice, Thresholds
    from .canny import canny, choose, thresholds
    from .chain import Stages, stage_chain

__all__ = ["Choice", "Stages", "Thresholds", "canny", "choose", "stage_chain", "thresholds"]
lazy_names(__name__, {
    "Choice": ".automatic", "Thresholds": ".automatic", "canny": ".canny", "choose": ".canny",
    "thresholds": ".canny", "Stages": ".chain", "stage_chain": ".chain",
})
