"""The detector: its parameters (``parameters``), geometry (``geometry``), public functions
(``canny``), automatic choices (``automatic``) and reference chain of stage calls (``chain``)."""
from .automatic import Thresholds
from .canny import canny, thresholds
from .chain import Stages, stage_chain

__all__ = ["Stages", "Thresholds", "canny", "stage_chain", "thresholds"]
