"""quorvale: bit-exact single-precision Canny edge detection on float32 tensors.

Offers the native module ``_quorvale``'s ``Tensor``, its image operations and the pipeline
stages, and adds ``canny`` for the whole detector in one call, ``thresholds`` for the pair that
it chooses from the picture (``choose`` for the blur too), ``stage_chain`` for the detector as the chain of stage calls,
``overlay`` to draw edges over their picture, ``from_numpy`` for NumPy arrays, ``detect_edges``
for batches of files on any executor and ``silence_native_stdout``.

The package's parts, by role: ``quorvale.pictures`` (reading picture files, drawing, tiled
reading and writing), ``quorvale.detector`` (parameters, the public functions, automatic
choices, the reference chain), ``quorvale.scale`` (batches of files, worker processes, the tiled
detector behind ``quorvale.dask``) and ``quorvale.cli`` (the command line).
"""
from __future__ import annotations

from typing import TYPE_CHECKING

from ._lazy import lazy_names

if TYPE_CHECKING:
    from _quorvale import Tensor

    from .arrays import from_numpy
    from .detector import (
        Choice,
        EdgeChain,
        Stages,
        Thresholds,
        canny,
        choose,
        edge_chains,
        edge_points,
        stage_chain,
        thresholds,
    )
    from .detector.stages import (
        double_threshold,
        from_list,
        gaussian_blur,
        hysterisis,
        imread,
        imshow,
        non_max_suppression,
        sobel_operator,
    )
    from .native_output import silence_native_stdout
    from .pictures import overlay
    from .scale import detect_edges

    __version__: str

__all__ = [
    "Choice",
    "EdgeChain",
    "Stages",
    "Tensor",
    "Thresholds",
    "canny",
    "choose",
    "detect_edges",
    "edge_chains",
    "edge_points",
    "double_threshold",
    "from_list",
    "from_numpy",
    "gaussian_blur",
    "hysterisis",
    "imread",
    "imshow",
    "non_max_suppression",
    "overlay",
    "silence_native_stdout",
    "sobel_operator",
    "stage_chain",
    "thresholds",
]

_STAGES = ("double_threshold", "from_list", "gaussian_blur", "hysterisis", "imread", "imshow",
           "non_max_suppression", "sobel_operator")
_DETECTOR = {"Choice": "automatic", "Thresholds": "automatic", "canny": "canny", "choose": "canny",
             "thresholds": "canny", "Stages": "chain", "stage_chain": "chain",
             "EdgeChain": "subpixel", "edge_chains": "subpixel", "edge_points": "subpixel"}
lazy_names(__name__, {
    "Tensor": "_quorvale",
    "from_numpy": ".arrays",
    **{name: f".detector.{home}" for name, home in _DETECTOR.items()},
    **dict.fromkeys(_STAGES, ".detector.stages"),
    "silence_native_stdout": ".native_output",
    "overlay": ".pictures.drawing",
    "detect_edges": ".scale.batch",
    "__version__": "._version",
})
