"""The fused detector on rows it reads as they are (a Tensor, rows of bytes or float32 values,
a picture file's pixels): the blur and thresholds given or chosen, the edge map, and what it ran
with. Without NumPy: the command line's edge maps come through here alone."""
from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Union

from _quorvale import Tensor

import quorvale._native as _native
from .automatic import Choice, applied
from .parameters import EdgeType, Parameters, check_picture, out_of_memory

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

# What the native detector reads without a copy.
NativeInput = Union[Tensor, "NDArray[np.uint8]", "NDArray[np.uint16]", "NDArray[np.float32]", _native.Pixels]


def fused_edges(
    source: NativeInput, dims: Sequence[int], parameters: Parameters
) -> tuple[Tensor | _native.EdgeBytes, Choice]:
    """The edge map of ``source`` (``dims`` rows x cols), by the fused detector, and the choice it
    ran with: the blur, the thresholds hysteresis applied, and the statistics of the rule when
    it chose them. The map is a Tensor, or EdgeBytes (a buffer of one byte per pixel, 255 on
    edges for uint8, 1 for bool) for a ``dtype`` of uint8 or bool."""
    return with_choice(
        source, dims, parameters, lambda choice: _native_canny(source, parameters._replace(blur=choice.blur), choice)
    )


def with_choice(
    source: NativeInput, dims: Sequence[int], parameters: Parameters,
    detect: Callable[[Choice], tuple[Any, float]], dtype: EdgeType | None = None,
) -> tuple[Any, Choice]:
    """``detect(choice)``'s result with the blur and thresholds given or chosen for ``source``,
    and the choice as applied; ``detect`` gives its result and the largest unscaled magnitude.
    Running out of memory is told for an edge map of ``dtype`` (default: the parameters')."""
    check_picture(dims, parameters.passes, parameters.border)
    try:
        choice = choice_for(source, parameters)
        check_picture(dims, choice.blur, parameters.border)
        result, largest = detect(choice)
    except MemoryError:
        raise out_of_memory(dims, dtype or parameters.dtype) from None
    used = applied(choice.low, choice.high, largest, unscaled=parameters.chosen)
    return result, Choice(choice.blur, *used, choice.noise, choice.contrast)


def choice_for(source: NativeInput, parameters: Parameters) -> Choice:
    """The blur and thresholds to run with: unscaled ones chosen by the rule, or those given."""
    if not parameters.chosen:
        return Choice(parameters.passes, *parameters.thresholds)
    return Choice(*_native.choose(source, parameters.blur or 0, parameters.threads))


def _native_canny(
    source: NativeInput, parameters: Parameters, choice: Choice
) -> tuple[Tensor | _native.EdgeBytes, float]:
    """(the edge map, the largest unscaled magnitude) by the fused detector, written straight
    into the zero frame for "same" without the border extended."""
    arguments = (
        choice.low, choice.high, parameters.passes, parameters.native_suppression, parameters.threads,
        parameters.size == "same", parameters.native_border, parameters.chosen, parameters.native_on,
    )
    if isinstance(source, Tensor):
        return _native.canny_tensor(source, *arguments)
    return _native.canny_pixels(source, *arguments)
