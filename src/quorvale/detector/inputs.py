"""What the detector takes in: a path, a Tensor or an array, made into what the native detector
reads without more copies than needed."""
from __future__ import annotations

import os
from typing import Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvale import Tensor

from ..arrays import as_float32, from_numpy
from ..pictures.reading import read_gray, read_pixels
from .fused import NativeInput

ImageSource = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], Tensor, ArrayLike]


def native_input(image: ImageSource) -> NativeInput:
    """What the native detector reads without a copy: a Tensor, or rows of bytes, of 16-bit
    levels or of float32 values (files, and arrays of those types); other arrays become float32
    as ``from_numpy`` narrows them."""
    if isinstance(image, (str, bytes, os.PathLike)):
        return read_pixels(image, kept_16_bit=True)[0]
    if isinstance(image, Tensor):
        return image
    array = np.asarray(image)
    if array.dtype not in (np.uint8, np.uint16, np.float32):
        return as_float32(array)
    # Rows must be contiguous and in order: reversed or repeated rows are copied too.
    if array.ndim == 2 and (array.strides[1] != array.itemsize or array.strides[0] < array.shape[1] * array.itemsize):
        array = np.ascontiguousarray(array)
    return array


def as_tensor(image: ImageSource) -> Tensor:
    """``image`` as a Tensor, for the chain of stage calls."""
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return from_numpy(read_gray(image))
    return from_numpy(image)


def dims_of(source: NativeInput) -> list[int]:
    return list(source.dims) if isinstance(source, Tensor) else list(source.shape)
