"""quorvale: bit-exact single-precision Canny edge detection on float32 tensors.

Re-exports the native module ``_quorvale`` (``Tensor``, the image operations and the pipeline
stages) and adds ``canny`` for the whole detector in one call, ``from_numpy`` for NumPy arrays,
``detect_edges`` for batches of files on any executor and ``silence_native_stdout``.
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
from .batch import detect_edges
from .native_output import silence_native_stdout
from .pipeline import Stages, canny

__all__ = [
    "Stages",
    "Tensor",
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
    "scalar",
    "silence_native_stdout",
    "sobel_operator",
]
