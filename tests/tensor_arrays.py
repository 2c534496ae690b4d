"""Tensors to and from NumPy arrays for the tests, through the tensor's own buffer."""
import numpy as np

import _quorvale as q


def tensor(values):
    values = np.asarray(values, dtype=np.float32)
    t = q.Tensor(*values.shape)
    np.asarray(t)[...] = values
    return t


def array(t):
    return np.array(np.asarray(t), dtype=np.float32).reshape(t.dims)
