"""NumPy and Tensor: the buffer protocol's shared memory, and from_numpy's one-copy conversion."""
import gc

import numpy as np
import pytest

import _quorvale as q
from quorvale import from_numpy

SHAPES = [(), (5,), (2, 3), (2, 3, 4)]


def tensor_of_shape(shape):
    return q.Tensor(*shape) if shape else q.Tensor()


def index_tuples(shape):
    return list(np.ndindex(*shape))


@pytest.mark.parametrize("shape", SHAPES)
def test_asarray_is_a_float32_c_contiguous_writable_view(shape):
    t = tensor_of_shape(shape)
    view = np.asarray(t)
    assert view.dtype == np.float32
    assert view.shape == shape
    assert view.flags.c_contiguous and view.flags.writeable and not view.flags.owndata
    assert view.strides == np.empty(shape, np.float32).strides


@pytest.mark.parametrize("shape", SHAPES)
def test_memory_is_shared_both_ways(shape):
    t = tensor_of_shape(shape)
    view = np.asarray(t)
    for number, index in enumerate(index_tuples(shape), start=1):
        view[index] = number + 0.5
        assert t.get(*index) == number + 0.5
        t.set(*index, -number)
        assert view[index] == -number
    assert np.shares_memory(view, np.asarray(t))


def test_memoryview_reports_the_layout():
    view = memoryview(q.Tensor(2, 3, 4))
    assert (view.format, view.itemsize, view.readonly) == ("f", 4, False)
    assert (view.shape, view.strides, view.c_contiguous) == ((2, 3, 4), (48, 16, 4), True)


def test_a_view_keeps_its_tensor_alive():
    t = q.from_list([[1, 2], [3, 4]])
    view = np.asarray(t)
    del t
    gc.collect()
    np.testing.assert_array_equal(view, [[1, 2], [3, 4]])


def test_views_of_results_without_elements():
    # A blur pass takes 2 pixels off every side: a 4x10 image leaves extents 0x6.
    empty = np.asarray(q.gaussian_blur(q.Tensor(4, 10)))
    assert empty.shape == (0, 6) and empty.dtype == np.float32


def test_the_buffer_adds_no_public_name():
    public = {name for name in dir(q.Tensor) if not name.startswith("_")}
    assert public == {"dims", "get", "length", "rank", "set"}


def narrowed_by_set(array):
    """The float32 values that Tensor.set stores for each element's Python value."""
    array = np.asarray(array)
    t = tensor_of_shape(array.shape)
    for index in index_tuples(array.shape):
        t.set(*index, array[index].item())
    return np.array(np.asarray(t))


# 2**53 + 2**29 + 1 rounds to the double 2**53 + 2**29, a float32 tie that goes to 2**53;
# rounded straight to float32 it would give 2**53 + 2**30.
DOUBLE_ROUNDING = 2**53 + 2**29 + 1
REAL_ARRAYS = {
    "float64": np.array([[0.1, -2.5, 1e-40], [3.4028235677973366e38, np.pi, -0.0]]),
    "float64 beyond float32": np.array([1e300, -1e300, np.nan, np.inf]),
    "float32": np.array([[1.5, -7.25]], dtype=np.float32),
    "float16": np.array([0.1, 65504, -3.5], dtype=np.float16),
    "uint8": np.arange(0, 256, 17, dtype=np.uint8).reshape(4, 4),
    "int8": np.array([-128, -1, 0, 127], dtype=np.int8),
    "int16": np.array([-32768, 32767], dtype=np.int16),
    "int32": np.array([2**31 - 1, -(2**31), 2**24 + 1], dtype=np.int32),
    "uint32": np.array([2**32 - 1, 2**24 + 3], dtype=np.uint32),
    "int64": np.array([DOUBLE_ROUNDING, -DOUBLE_ROUNDING, 2**63 - 1, 2**24 + 1], dtype=np.int64),
    "uint64": np.array([DOUBLE_ROUNDING, 2**64 - 1, 2**63 + 2**39 + 1], dtype=np.uint64),
    "bool": np.array([[True, False], [False, True]]),
    "0-d": np.array(2.5),
    "nested list": [[1, 2, 3], [4, 5, 6.5]],
}


@pytest.mark.parametrize("array", REAL_ARRAYS.values(), ids=REAL_ARRAYS.keys())
def test_from_numpy_narrows_as_set_would(array):
    t = from_numpy(array)
    expected = narrowed_by_set(array)
    assert t.dims == list(expected.shape) and t.rank == expected.ndim
    np.testing.assert_array_equal(np.asarray(t), expected)


def test_the_int64_cases_tell_double_rounding_from_single():
    direct = np.array([DOUBLE_ROUNDING], dtype=np.int64).astype(np.float32)
    assert direct[0] != narrowed_by_set([DOUBLE_ROUNDING])[0]


def test_a_0d_array_gives_a_scalar_tensor():
    t = from_numpy(np.float64(-4.25))
    assert (t.rank, t.dims, t.get()) == (0, [], -4.25)


BASE = np.arange(4 * 6 * 5, dtype=np.float64).reshape(4, 6, 5) * 1.1
VIEWS = {
    "strided": BASE[::2, 1::3, ::2],
    "transposed": BASE.transpose(2, 0, 1),
    "reversed": BASE[::-1, :, ::-1],
    "column": BASE[:, 2, 3],
    "fortran": np.asfortranarray(BASE[0]),
    "int view": np.arange(40, dtype=np.int64).reshape(5, 8)[1:4, ::3],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_from_numpy_takes_views_that_are_not_contiguous(view):
    np.testing.assert_array_equal(np.asarray(from_numpy(view)), view.astype(np.float32))


def test_from_numpy_copies():
    source = np.zeros((2, 2))
    t = from_numpy(source)
    source[0, 0] = 9
    assert t.get(0, 0) == 0
    assert not np.shares_memory(np.asarray(t), source)


@pytest.mark.parametrize(
    "array, error, message",
    [
        (np.array([1 + 2j]), TypeError,
         "from_numpy: complex values are not supported (dtype complex128)"),
        (np.array(["1.5"]), TypeError, "from_numpy: expected real numbers, got dtype <U3"),
        (np.array([None]), TypeError, "from_numpy: expected real numbers, got dtype object"),
        (np.zeros((3, 0)), ValueError,
         "from_numpy: every extent must be at least 1, got shape (3, 0)"),
        ([], ValueError, "from_numpy: every extent must be at least 1, got shape (0,)"),
    ],
    ids=["complex", "str", "object", "zero extent", "empty list"],
)
def test_from_numpy_refuses_what_a_tensor_cannot_hold(array, error, message):
    with pytest.raises(error) as caught:
        from_numpy(array)
    assert str(caught.value) == message
