"""The detector as the chain of single stage calls: its definition, written once.

``canny(..., stages=True)`` runs it, and the tests, benchmarks and fuzzers compare the fused
detector with it.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Generic, NamedTuple, TypeVar, Union

import numpy as np
from numpy.typing import NDArray

from _quorvale import Tensor, gaussian_blur, hysterisis, non_max_suppression, sobel_operator

import quorvale._native as _native
from .automatic import Choice, applied
from .parameters import Parameters, Suppression, check_picture

Image = Union[Tensor, NDArray[np.float32]]


StageImage = TypeVar("StageImage", Tensor, NDArray[np.float32])

if TYPE_CHECKING:
    # What type checkers see: the stages are of one type, that of the detector's input. At run
    # time a NamedTuple cannot be generic before Python 3.11.

    class Stages(NamedTuple, Generic[StageImage]):
        blurred: StageImage
        gradient: StageImage
        suppressed: StageImage
        edges: StageImage

else:

    class Stages(NamedTuple):
        """Every stage of one run of the detector, in pipeline order.

        ``canny(..., stages=True)`` and ``stage_chain`` give them.

        Attributes
        ----------
        blurred : Tensor or numpy.ndarray
            The image after ``blur`` passes of the Gaussian kernel.
        gradient : Tensor or numpy.ndarray
            The Sobel gradient magnitude, scaled so that its largest value is 255.
        suppressed : Tensor or numpy.ndarray
            The gradient after suppression: what hysteresis classifies.
        edges : Tensor or numpy.ndarray
            The edge map, 255.0 on edges and 0.0 elsewhere.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvale import canny
        >>> stages = canny(np.zeros((12, 12), np.uint8), 20, 60, stages=True, size="valid")
        >>> stages._fields
        ('blurred', 'gradient', 'suppressed', 'edges')
        >>> [stage.shape for stage in stages]
        [(8, 8), (6, 6), (6, 6), (6, 6)]
        """

        blurred: Image
        gradient: Image
        suppressed: Image
        edges: Image


def stage_chain(
    image: Tensor,
    low: float | None,
    high: float | None,
    blur: int = 1,
    suppression: Suppression = "any",
) -> Stages[Tensor]:
    """Run the detector as the chain of single stage calls, each stage at its own size.

    This is the detector's definition, written once: ``gaussian_blur``, then
    ``sobel_operator``, then the suppression, then ``hysterisis``. ``canny(..., stages=True)``
    runs it, and the tests, benchmarks and fuzzers compare the fused detector with it.

    Parameters
    ----------
    image : Tensor
        A rank-2 tensor of gray levels, at least ``4*blur + 3`` pixels on each side.
    low, high : float or None
        The hysteresis thresholds, ``0 <= low <= high <= 255``; both None to have them chosen
        from the picture for ``blur``, as ``canny`` chooses them.
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    suppression : {"any", "gradient"}, default "any"
        ``"any"`` is ``non_max_suppression``; ``"gradient"`` keeps a pixel only where it is
        the largest along its gradient's direction (``canny``'s default).

    Returns
    -------
    Stages
        Tensors ``(blurred, gradient, suppressed, edges)`` at their valid sizes: the blurred
        stage is ``2*blur`` pixels smaller than ``image`` on each side, the others
        ``2*blur + 1``.

    Raises
    ------
    TypeError
        If ``image`` is not a Tensor, or ``blur`` is not an int.
    ValueError
        For the arguments that ``canny`` refuses: thresholds outside ``0 <= low <= high``,
        only one of them given, ``blur < 1``, an unknown suppression, an image that is not
        2-D or is too small.

    Notes
    -----
    ``gaussian_blur`` writes one line per pass to the process's standard output; wrap the
    call in ``silence_native_stdout()`` to drop them.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvale import from_numpy, silence_native_stdout, stage_chain
    >>> step = np.zeros((9, 9), np.float32)
    >>> step[:, 5:] = 200
    >>> with silence_native_stdout():
    ...     stages = stage_chain(from_numpy(step), 20, 60)
    >>> [stage.dims for stage in stages]
    [[5, 5], [3, 3], [3, 3], [3, 3]]
    >>> np.asarray(stages.edges)[1]
    array([  0., 255.,   0.], dtype=float32)
    """
    if not isinstance(image, Tensor):
        raise TypeError(f"stage_chain: expected a Tensor, got {type(image).__name__}")
    parameters = Parameters.checked(low, high, blur, suppression, threads=1, border="none")
    check_picture(image.dims, parameters.passes, parameters.border)
    return run_chain(image, parameters)[0]


def run_chain(
    tensor: Tensor, parameters: Parameters, measured: NDArray[np.float32] | None = None
) -> tuple[Stages[Tensor], Choice]:
    """``stage_chain`` on arguments already checked, with what it used. Chosen thresholds are
    chosen from ``measured`` (the picture, when ``tensor`` is it extended), for the blur given
    or chosen too."""
    picture = np.asarray(tensor) if measured is None else measured
    choice = Choice(parameters.passes, *parameters.thresholds) if not parameters.chosen else Choice(
        *_native.choose(picture, parameters.blur or 0, parameters.threads)
    )
    blurred = gaussian_blur(tensor, choice.blur)
    gradient = sobel_operator(blurred)
    if parameters.suppression == "any":
        suppressed = non_max_suppression(gradient)
    else:
        suppressed = _native.suppress_along_gradient(gradient, blurred)
    used = applied(choice.low, choice.high, _native.largest_magnitude(blurred), unscaled=parameters.chosen)
    edges = hysterisis(suppressed, *used)
    return Stages(blurred, gradient, suppressed, edges), Choice(choice.blur, *used, choice.noise, choice.contrast)
