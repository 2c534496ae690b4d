"""The detector's geometry, as the native module defines it: what each blur level costs at the
sides of the picture, and the frame that gives an edge map the picture's size."""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

from _quorvale import Tensor

import quorvale._native as _native

if TYPE_CHECKING:
    from numpy.typing import ArrayLike


def margin(blur: int) -> int:
    """Pixels lost on each side of the picture: 2 per blur pass and 1 for the Sobel kernel."""
    return _native.margin(blur)


def blur_margin(blur: int) -> int:
    """Pixels lost on each side by the blur passes alone: the blurred stage's frame."""
    return _native.blur_margin(blur)


def smallest_side(blur: int) -> int:
    """The smallest side of a picture that the detector takes: one pixel of edge map."""
    return _native.smallest_side(blur)


def tile_halo(blur: int) -> int:
    """Pixels that a tile of the edge map reads around itself."""
    return _native.tile_halo(blur)


def framed(stage: Tensor | ArrayLike, dims: Sequence[int], width: int) -> Tensor:
    """``stage`` placed inside a frame of zeros ``width`` pixels wide, as a new dims[0] x dims[1]
    Tensor: one allocation (zeroed) and one copy."""
    import numpy as np  # for the pictures drawn, not for the command line's edge maps

    result = Tensor(*dims)
    np.asarray(result)[width : dims[0] - width, width : dims[1] - width] = np.asarray(stage)
    return result
