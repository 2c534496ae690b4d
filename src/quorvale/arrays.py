"""Tensors from NumPy arrays and other array-likes, in one copy."""
from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvale import Tensor

_REAL_KINDS = "biuf"  # bool, signed and unsigned integers, floating point


def from_numpy(array: ArrayLike) -> Tensor:
    """Return a new Tensor with the shape and values of ``array``.

    Parameters
    ----------
    array : array_like
        Any real-valued array-like: bool, integer and floating-point dtypes, and views that are
        not contiguous.

    Returns
    -------
    Tensor
        A new tensor of the same shape, its values narrowed to float32 as ``Tensor.set``
        narrows a Python number. A 0-d array gives a scalar tensor.

    Raises
    ------
    TypeError
        For complex and non-numeric dtypes.
    ValueError
        For an array with an extent of 0, which a Tensor cannot hold.

    Notes
    -----
    An integer first becomes the nearest double, a double the nearest float32, and values
    beyond the float32 range become infinities. The values are copied once.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvale import from_numpy
    >>> t = from_numpy(np.array([[1, 2, 3], [4, 5, 6]], np.uint8))
    >>> t.dims, t.get(1, 0)
    ([2, 3], 4.0)
    >>> from_numpy(np.float64(0.1)).get()
    0.10000000149011612
    """
    source = np.asarray(array)
    check_real(source.dtype)
    if 0 in source.shape:
        raise ValueError(f"from_numpy: every extent must be at least 1, got shape {source.shape}")
    tensor = Tensor(*source.shape) if source.ndim else Tensor()
    _narrow_into(np.asarray(tensor), source)
    return tensor


def as_float32(array: ArrayLike) -> NDArray[np.float32]:
    """``array``'s values as a new float32 array, narrowed as ``from_numpy`` narrows them."""
    source = np.asarray(array)
    check_real(source.dtype)
    if source.dtype == np.uint16 and source.ndim == 2:
        # A camera's frames: widened on every core.
        from . import _native

        return _native.widened(source)
    values = np.empty(source.shape, np.float32)
    _narrow_into(values, source)
    return values


def _narrow_into(target: NDArray[np.float32], source: NDArray[np.generic]) -> None:
    if source.dtype.itemsize > 4 and source.dtype != np.float64:
        # 64-bit integers (and long doubles) round to a double first, as Tensor.set does;
        # a direct cast to float32 would round once and differ for some values above 2**24.
        source = source.astype(np.float64)
    with np.errstate(over="ignore"):
        np.copyto(target, source, casting="unsafe")


def check_real(dtype: np.dtype) -> None:
    """Raise TypeError unless ``dtype`` holds real numbers, which a Tensor takes."""
    if dtype.kind == "c":
        raise TypeError(f"from_numpy: complex values are not supported (dtype {dtype})")
    if dtype.kind not in _REAL_KINDS:
        raise TypeError(f"from_numpy: expected real numbers, got dtype {dtype}")
