"""The detector: its parameters (``parameters``), geometry (``geometry``), public functions
(``canny``), automatic choices (``automatic``) and reference chain of stage calls (``chain``)."""
from .automatic import Choice, Thresholds
from .canny import canny, choose, thresholds
from .chain import Stages, stage_chain

__all__ = ["Choice", "Stages", "Thresholds", "canny", "choose", "stage_chain", "thresholds"]
