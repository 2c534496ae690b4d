"""Making tensors from Python values: Tensor(...) routing, scalar and from_list."""
import pytest

import _quorvale as q

CAST_ERROR = "Unable to cast Python instance of type "


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntLike:
    """A number that is not an int and has no __index__: only int() converts it."""

    def __int__(self):
        return 4


@pytest.mark.parametrize(
    "args, kwargs, rank, dims",
    [
        ((), {}, 0, []),
        ((2, [3, 4]), {}, 2, [3, 4]),
        ((), {"rank": 2, "dims": (3, 4)}, 2, [3, 4]),
        ((2, 3), {}, 2, [2, 3]),
        ((3,), {}, 1, [3]),
        ((1, 5), {}, 2, [1, 5]),
        ((2, 3, 4), {}, 3, [2, 3, 4]),
        ((True, [5]), {}, 1, [5]),
        ((2, [True, 4]), {}, 2, [1, 4]),
        ((Index(2), [Index(3), 4]), {}, 2, [3, 4]),
        ((2, range(3, 5)), {}, 2, [3, 4]),
        # keyword calls that need conversion reach the second pass of overload dispatch
        ((), {"rank": 1, "dims": (d for d in [7])}, 1, [7]),
        ((), {"rank": 2, "dims": map(int, "34")}, 2, [3, 4]),
        ((), {"rank": 2, "dims": {5}.union({6})}, 2, [5, 6]),
        ((), {"rank": IntLike(), "dims": [1, 1, 1, 1]}, 4, [1, 1, 1, 1]),
    ],
)
def test_routing_and_shapes(args, kwargs, rank, dims):
    t = q.Tensor(*args, **kwargs)
    assert (t.rank, t.dims) == (rank, dims)
    length = 1
    for d in dims:
        length *= d
    assert t.length == length


def test_new_tensors_are_zero_filled():
    t = q.Tensor(3, [2, 3, 4])
    assert all(t.get(i, j, k) == 0.0 for i in range(2) for j in range(3) for k in range(4))
    assert q.Tensor().get() == 0.0


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((0, [5]), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((-1, []), "Tensor(rank, dims): rank must be >= 0"),
        ((2, [3]), "Tensor(rank, dims): len(dims) must equal rank"),
        ((3, [1, 0]), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3, 0]), "Tensor(rank, dims): dims must be > 0"),
        ((2, [3, -4]), "Tensor(rank, dims): dims must be > 0"),
        ((2, [3.0, 4.0]), "Tensor(*dims): all dims must be int"),
        ((2.0, [3, 4]), "Tensor(*dims): all dims must be int"),
        ((2, "ab"), "Tensor(*dims): all dims must be int"),
        ((3.0,), "Tensor(*dims): all dims must be int"),
        ((None,), "Tensor(*dims): all dims must be int"),
        ((Index(3),), "Tensor(*dims): all dims must be int"),
        ((2, 0), "Tensor(*dims): dims must be > 0"),
        ((3, -1, "a"), "Tensor(*dims): dims must be > 0"),
    ],
)
def test_constructor_messages(args, message):
    with pytest.raises(RuntimeError) as excinfo:
        q.Tensor(*args)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("args", [(2**31,), (3, -(2**31) - 1)])
def test_dims_outside_32_bits_raise_the_cast_error(args):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        q.Tensor(*args)


@pytest.mark.parametrize("kwargs", [{"x": 3}, {"rank": 2.5, "dims": [3]}, {"rank": 2}, {"dims": [2]}])
def test_keyword_calls_that_fit_no_overload_raise_type_error(kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        q.Tensor(**kwargs)


@pytest.mark.parametrize("args", [(65536, 32768), (65536, 65537), (65536, 65536), (2, [65536, 32768]), (2, 2, 2, 268435456)])
def test_element_counts_past_32_bits_raise_memory_error(args):
    with pytest.raises(MemoryError):
        q.Tensor(*args)


@pytest.mark.parametrize(
    "value, stored",
    [(2.5, 2.5), (3, 3.0), (True, 1.0), (1e39, float("inf")), (-1e39, float("-inf")), (0.1, 0.10000000149011612), (Index(7), 7.0)],
)
def test_scalar(value, stored):
    s = q.scalar(value)
    assert (s.rank, s.dims, s.length, s.get()) == (0, [], 1, stored)


@pytest.mark.parametrize("value", ["1", None, [1.0]])
def test_scalar_refuses_non_numbers_with_type_error(value):
    with pytest.raises(TypeError):
        q.scalar(value)


@pytest.mark.parametrize(
    "data, dims, values",
    [
        ([1, 2.5, True], [3], [1.0, 2.5, 1.0]),
        (range(4), [4], [0.0, 1.0, 2.0, 3.0]),
        ((0.1,), [1], [0.10000000149011612]),
        (b"ab", [2], [97.0, 98.0]),
        ([1e39, -(2**70)], [2], [float("inf"), float(-(2**70))]),
        ([[1, 2, 3], [4, 5, 6]], [2, 3], [1, 2, 3, 4, 5, 6]),
        (((1, 2, 3), [4, 5, 6]), [2, 3], [1, 2, 3, 4, 5, 6]),
        ([range(2), b"\x05\x06"], [2, 2], [0, 1, 5, 6]),
        ([[7]], [1, 1], [7]),
    ],
)
def test_from_list(data, dims, values):
    t = q.from_list(data)
    assert t.dims == dims
    flat = [t.get(i) for i in range(dims[0])] if len(dims) == 1 else [t.get(i, j) for i in range(dims[0]) for j in range(dims[1])]
    assert flat == [float(v) if not isinstance(v, float) else v for v in values]


@pytest.mark.parametrize(
    "data, message",
    [
        ([], "from_list: empty list"),
        ((), "from_list: empty list"),
        (None, "from_list: expected a sequence"),
        (5, "from_list: expected a sequence"),
        ({1: 2}, "from_list: expected a sequence"),
        ({1, 2}, "from_list: expected a sequence"),
        (iter([1, 2]), "from_list: expected a sequence"),
        ([[1, 2], [3]], "from_list: all rows must have same length"),
        ([[1], 2], "from_list: expected list of lists"),
        ([[], []], "from_list: empty row in 2D list"),
        ([[]], "from_list: empty row in 2D list"),
    ],
)
def test_from_list_messages(data, message):
    with pytest.raises(RuntimeError) as excinfo:
        q.from_list(data)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("data", [[1, [2]], "ab", [[1, 2], [3, "x"]], [None], [2**1100]])
def test_from_list_items_that_are_not_numbers_raise_the_cast_error(data):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        q.from_list(data)


def test_from_list_lets_errors_of_the_sequence_through():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        q.from_list(Broken())


def test_from_list_survives_rows_that_shrink_while_filling():
    row = [1.0, 2.0, 3.0]

    class Shrinking:
        def __float__(self):
            row.clear()
            return 0.5

    row[0] = Shrinking()
    with pytest.raises(IndexError):
        q.from_list([row])


def test_from_list_of_a_huge_range_is_refused_before_reading():
    with pytest.raises(MemoryError):
        q.from_list(range(2**31))
