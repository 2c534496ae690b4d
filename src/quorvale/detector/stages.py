"""The single stages of the detector and the tensor helpers of the extension, as the package
offers them: the extension's own functions, called as they are, with documentation in the
package's terms."""
from __future__ import annotations

import os
from typing import Union

import _quorvale
from _quorvale import Tensor

PathName = Union[str, bytes, bytearray]


def from_list(data: object) -> Tensor:
    """A Tensor from nested lists of numbers.

    Parameters
    ----------
    data : list, or nested lists of equal lengths, of int or float
        The elements, outermost axis first.

    Returns
    -------
    Tensor
        Of the lists' shape; each number narrowed to float32.

    Raises
    ------
    RuntimeError
        For an empty list, ragged lists, or an element that is not a number.

    Examples
    --------
    >>> from quorvale import from_list
    >>> from_list([[1, 2, 3], [4, 5, 6]]).dims
    [2, 3]
    """
    return _quorvale.from_list(data)


def imread(path: PathName | os.PathLike[str]) -> Tensor:
    """The picture in an image file as 8-bit gray levels, a rank-2 Tensor of 0.0 to 255.0.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file.

    Returns
    -------
    Tensor
        Rows x columns of gray levels.

    Raises
    ------
    RuntimeError
        "read_gray: No image data" for any file that cannot be read; ``quorvale.canny`` and
        ``quorvale.pictures.read_gray`` say why.
    """
    return _quorvale.imread(os.fsdecode(path) if isinstance(path, os.PathLike) else path)


def imshow(tensor: Tensor, title: str = "Plexwright", delay_ms: int = 0) -> None:
    """Show a rank-2 Tensor in a window and wait for a key.

    Each element is shown as the low 8 bits of its value truncated toward zero (the edge maps'
    0.0 and 255.0 and the gray levels of ``imread`` show as they are).

    Parameters
    ----------
    tensor : Tensor
        Rank 2.
    title : str, default "Plexwright"
        The window's title; a window stays open, one per title.
    delay_ms : int, default 0
        How long to wait for a key, in milliseconds; 0 waits until one is pressed.
    """
    _quorvale.imshow(tensor, title, delay_ms)


def gaussian_blur(image: Tensor, times: int = 1) -> Tensor:
    """``times`` passes of the 5x5 Gaussian kernel (weights /159), each 2 pixels smaller on
    every side, added in a fixed order in single precision.

    Writes the line "gaussian_blur" to the process's standard output per pass;
    ``silence_native_stdout()`` drops them.

    Examples
    --------
    >>> from quorvale import Tensor, gaussian_blur, silence_native_stdout
    >>> with silence_native_stdout():
    ...     blurred = gaussian_blur(Tensor(9, 9), 2)
    >>> blurred.dims
    [1, 1]
    """
    return _quorvale.gaussian_blur(image, times)


def sobel_operator(image: Tensor) -> Tensor:
    """The Sobel gradient magnitude sqrt(gx*gx + gy*gy), 1 pixel smaller on every side, scaled
    so that its largest value is 255."""
    return _quorvale.sobel_operator(image)


def non_max_suppression(image: Tensor) -> Tensor:
    """The gradient where each pixel is a maximum along one of four directions, else 0; the
    one-pixel border is 0."""
    return _quorvale.non_max_suppression(image)


def double_threshold(image: Tensor, low: float, high: float) -> Tensor:
    """255.0 where a value is >= ``high``, 50.0 where it is >= ``low``, else 0.0."""
    return _quorvale.double_threshold(image, low, high)


def hysterisis(image: Tensor, low: float, high: float) -> Tensor:
    """The edge map: 255.0 on pixels >= ``high`` and on pixels >= ``low`` 8-connected to them
    through such pixels, else 0.0."""
    return _quorvale.hysterisis(image, low, high)
