"""The detector: its parameters (``parameters``), geometry (``geometry``), public functions
(``canny``), automatic choices (``automatic``), reference chain of stage calls (``chain``) and
sub-pixel edges (``subpixel``)."""
from .automatic import Choice, Thresholds
from .canny import canny, choose, thresholds
from .chain import Stages, stage_chain
from .subpixel import EdgeChain, edge_chains, edge_points

__all__ = [
    "Choice", "EdgeChain", "Stages", "Thresholds", "canny", "choose", "edge_chains", "edge_points", "stage_chain",
    "thresholds",
]
