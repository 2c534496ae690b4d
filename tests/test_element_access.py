"""Reading and writing tensors from Python: properties, get, set and the text form."""
import pytest

import _quorvale as q

CAST_ERROR = "Unable to cast Python instance of type "


@pytest.fixture
def t():
    """A 2x3 tensor holding 1 to 6 in row-major order."""
    t = q.Tensor(2, 3)
    for p in range(6):
        t.set(p // 3, p % 3, p + 1)
    return t


def test_properties(t):
    s = q.Tensor()
    assert (t.rank, t.length, t.dims) == (2, 6, [2, 3])
    assert (s.rank, s.length, s.dims) == (0, 1, [])


@pytest.mark.parametrize("name", ["rank", "length", "dims"])
def test_properties_are_read_only(t, name):
    with pytest.raises(AttributeError):
        setattr(t, name, 3)


def test_dims_is_a_fresh_list(t):
    dims = t.dims
    dims.append(9)
    assert t.dims == [2, 3]
    assert t.dims is not t.dims


def test_get_reads_row_major(t):
    assert [t.get(i, j) for i in range(2) for j in range(3)] == [1, 2, 3, 4, 5, 6]
    assert t.get(True, 2) == 6.0
    cube = q.Tensor(2, 3, 4)
    cube.set(1, 2, 3, 23.0)
    assert cube.get(1, 2, 3) == 23.0


@pytest.mark.parametrize(
    "value, stored",
    [(7, 7.0), (1, 1.0), (True, 1.0), (1e39, float("inf")), (0.1, 0.10000000149011612), (-0.0, -0.0)],
)
def test_set_narrows_to_float32(t, value, stored):
    t.set(1, 2, value)
    assert t.get(1, 2) == stored


@pytest.mark.parametrize(
    "indices, message",
    [
        ((), "Expected exactly 2 indices, got 0"),
        ((0, 0, 0), "Expected exactly 2 indices, got 3"),
        ((-1, 0), "Index must be >= 0"),
        ((0, 3), "Index out of bounds at axis 1: idx=3, dim=3"),
        ((2, 0), "Index out of bounds at axis 0: idx=2, dim=2"),
        ((0.0, 0), "All indices must be int"),
        (("0", 0), "All indices must be int"),
        ((5, "x"), "Index out of bounds at axis 0: idx=5, dim=2"),
        (("x", 5), "All indices must be int"),
        ((0, -5), "Index must be >= 0"),
    ],
)
def test_get_messages(t, indices, message):
    with pytest.raises(RuntimeError) as excinfo:
        t.get(*indices)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 0), "Expected 2 indices + value, got 2"),
        ((0, 0, 0, 1.0), "Expected 2 indices + value, got 4"),
        ((0, 9, "x"), "Index out of bounds at axis 1: idx=9, dim=3"),
        ((-1, 0, 1.0), "Index must be >= 0"),
        ((0.5, 0, 1.0), "All indices must be int"),
    ],
)
def test_set_messages_leave_the_tensor_unchanged(t, args, message):
    before = repr(t)
    with pytest.raises(RuntimeError) as excinfo:
        t.set(*args)
    assert str(excinfo.value) == message
    assert repr(t) == before


@pytest.mark.parametrize("call", [lambda t: t.get(2**40, 0), lambda t: t.set(0, 0, "x"), lambda t: t.set(0, 0, None), lambda t: t.set(0, 0, 2**1100)])
def test_conversion_failures_raise_the_cast_error(t, call):
    before = repr(t)
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        call(t)
    assert repr(t) == before


def test_rank_one_set_counts_the_value_as_an_argument():
    v = q.Tensor(3)
    with pytest.raises(RuntimeError, match=r"^Expected 1 indices \+ value, got 1$"):
        v.set(5.0)


def test_scalar_access():
    s = q.scalar(1.5)
    assert s.get() == 1.5
    s.set(2.5)
    assert s.get() == 2.5
    for call, message in [
        (lambda: s.get(0), "Scalar tensor: use get() with no indices"),
        (lambda: s.set(), "Scalar tensor: use set(value)"),
        (lambda: s.set(0, 2.5), "Scalar tensor: use set(value)"),
    ]:
        with pytest.raises(RuntimeError) as excinfo:
            call()
        assert str(excinfo.value) == message


def test_keyword_arguments_are_refused(t):
    with pytest.raises(TypeError):
        t.get(i=0, j=0)


def test_set_is_seen_through_every_reference(t):
    alias = t
    alias.set(0, 0, 42)
    assert t.get(0, 0) == 42.0


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: q.scalar(3.14), "tensor(0D)<f>:\n 3.140000"),
        (lambda: q.from_list([0.5, -2, 1e10]), "tensor(1D)<f>:\n 0.500000 -2.000000 10000000000.000000"),
        (lambda: q.from_list([[1], [2], [3]]), "tensor(2D)<f>:\n 1.000000\n 2.000000\n 3.000000"),
        (lambda: q.from_list([[-0.0, 1e-7, 3.4028234663852886e38]]),
         "tensor(2D)<f>:\n -0.000000 0.000000 340282346638528859811704183484516925440.000000"),
        (lambda: q.Tensor(2, 1, 2), "tensor(3D)<f>:\n 0.000000 0.000000\n\n 0.000000 0.000000"),
    ],
)
def test_repr_and_str_give_the_text_form(make, text):
    t = make()
    assert repr(t) == text
    assert str(t) == text


def test_repr_of_a_filled_matrix(t):
    assert repr(t) == "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"


def test_repr_of_an_image_sized_tensor_is_complete():
    big = q.Tensor(300, 200)
    big.set(299, 199, 7.25)
    text = repr(big)
    assert text.count("\n") == 300
    assert text.endswith(" 0.000000 7.250000")
    assert len(text) == len("tensor(2D)<f>:\n") + 300 * 200 * 9 + 299
