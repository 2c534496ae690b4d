"""quorvale: bit-exact single-precision Canny edge detection on float32 tensors.

Re-exports the native module ``_quorvale`` (``Tensor``, the image operations and the pipeline
stages) and adds ``canny`` for the whole detector in one call, ``thresholds`` for the pair that
it chooses from the picture, ``stage_chain`` for the detector as the chain of stage calls,
``overlay`` to draw edges over their picture, ``from_numpy`` for NumPy arrays, ``detect_edges``
for batches of files on any executor and ``silence_native_stdout``.

The package's parts, by role: ``quorvale.pictures`` (reading picture files, drawing, tiled
reading and writing), ``quorvale.detector`` (parameters, the public functions, automatic
choices, the reference chain), ``quorvale.scale`` (batches of files, worker processes, the tiled
detector behind ``quorvale.dask``) and ``quorvale.cli`` (the command line).
"""
from _quorvale import (
    Tensor,
    add_ints,
    double_threshold,
    from_list,
    gaussian_blur,
    hysterisis,
    imread,
    imshow,
    make_tensor,
    non_max_suppression,
    scalar,
    sobel_operator,
)

from .arrays import from_numpy
from .detector import Stages, Thresholds, canny, stage_chain, thresholds
from .native_output import silence_native_stdout
from .pictures import overlay
from .scale import detect_edges

__all__ = [
    "Stages",
    "Tensor",
    "Thresholds",
    "add_ints",
    "canny",
    "detect_edges",
    "double_threshold",
    "from_list",
    "from_numpy",
    "gaussian_blur",
    "hysterisis",
    "imread",
    "imshow",
    "make_tensor",
    "non_max_suppression",
    "overlay",
    "scalar",
    "silence_native_stdout",
    "sobel_operator",
    "stage_chain",
    "thresholds",
]
