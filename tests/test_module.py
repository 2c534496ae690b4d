"""The module as Python sees it: entry point, binding table, signatures, smoke-test functions."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _quorvale as q

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
T = "_quorvale.Tensor"

MODULE_FUNCTIONS = [
    ("add_ints", f"add_ints(arg0: {INT}, arg1: {INT}) -> int\n\nA test function\n"),
    ("make_tensor", "make_tensor() -> int\n"),
    ("scalar", f"scalar(value: {FLOAT}) -> tensor::Tensor<float>\n"),
    ("from_list", "from_list(data: object) -> tensor::Tensor<float>\n"),
    ("imread", f"imread(path: str) -> {T}\n\nRead an image as grayscale Tensor<float>.\n"),
    (
        "imshow",
        f"imshow(tensor: {T}, title: str = 'Plexwright', delay_ms: {INT} = 0) -> None\n\n"
        "Show a tensor in an OpenCV window.\n",
    ),
    ("gaussian_blur", f"gaussian_blur(image: {T}, times: {INT} = 1) -> {T}\n"),
    ("sobel_operator", f"sobel_operator(image: {T}) -> {T}\n"),
    ("non_max_suppression", f"non_max_suppression(image: {T}) -> {T}\n"),
    ("double_threshold", f"double_threshold(image: {T}, low: {FLOAT}, high: {FLOAT}) -> {T}\n"),
    ("hysterisis", f"hysterisis(image: {T}, low: {FLOAT}, high: {FLOAT}) -> {T}\n"),
]

TENSOR_MEMBERS = [
    (
        "__init__",
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. __init__(self: {T}) -> None\n\n"
        f"2. __init__(self: {T}, rank: {INT}, dims: collections.abc.Sequence[{INT}]) -> None\n\n"
        f"3. __init__(self: {T}, *args) -> None\n",
    ),
    ("get", f"get(self: {T}, *args) -> float\n"),
    ("set", f"set(self: {T}, *args) -> None\n"),
    ("__repr__", f"__repr__(self: {T}) -> str\n"),
]

PROPERTIES = [("rank", "int"), ("length", "int"), ("dims", "list[int]")]


def test_module_docstring():
    assert q.__doc__ == "Plexwright Python bindings"


def test_names_are_registered_in_table_order():
    names = [name for name in vars(q) if not name.startswith("__")]
    expected = [name for name, _ in MODULE_FUNCTIONS]
    expected.insert(4, "Tensor")
    assert names == expected
    members = [name for name in vars(q.Tensor) if name in {"__init__", "rank", "length", "dims", "get", "set", "__repr__"}]
    assert members == ["__init__", "rank", "length", "dims", "get", "set", "__repr__"]


@pytest.mark.parametrize("name, doc", MODULE_FUNCTIONS, ids=[n for n, _ in MODULE_FUNCTIONS])
def test_function_signature(name, doc):
    assert getattr(q, name).__doc__ == doc


@pytest.mark.parametrize("name, doc", TENSOR_MEMBERS, ids=[n for n, _ in TENSOR_MEMBERS])
def test_method_signature(name, doc):
    assert getattr(q.Tensor, name).__doc__ == doc


@pytest.mark.parametrize("name, result", PROPERTIES)
def test_property_signature_names_self_and_doc_is_empty(name, result):
    prop = vars(q.Tensor)[name]
    assert prop.fget.__doc__ == f"(self: {T}) -> {result}\n"
    assert prop.__doc__ == ""
    assert prop.fset is None


def test_class_has_no_docstring_and_no_instance_dict():
    assert q.Tensor.__doc__ is None
    t = q.Tensor()
    with pytest.raises(AttributeError):
        t.colour = "red"
    assert not hasattr(t, "__dict__")


@pytest.mark.parametrize(
    "a, b, total",
    [(2, 3, 5), (2147483647, 1, -2147483648), (-2147483648, -1, 2147483647), (True, 2, 3), (-7, 7, 0)],
)
def test_add_ints_wraps_like_32_bit_ints(a, b, total):
    assert q.add_ints(a, b) == total


@pytest.mark.parametrize(
    "args, kwargs",
    [((1.5, 2), {}), ((2**31, 0), {}), ((0, -(2**31) - 1), {}), ((1,), {}), ((), {"arg0": 1, "arg1": 2}), (("1", 2), {})],
)
def test_add_ints_refuses_other_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        q.add_ints(*args, **kwargs)


def test_make_tensor_prints_a_zeroed_2x3_tensor_on_process_stdout(capfd):
    assert q.make_tensor() == 2
    out, err = capfd.readouterr()
    assert out == "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000\n"
    assert err == ""


def test_reimport_gives_the_same_module_object():
    import importlib

    first = sys.modules.pop("_quorvale")
    try:
        again = importlib.import_module("_quorvale")
        assert again is first
    finally:
        sys.modules["_quorvale"] = first


def _other_pythons():
    found = []
    for minor in ("3.11", "3.12"):
        for candidate in [shutil.which(f"python{minor}")] + sorted(
            Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")).glob(f"versions/{minor}.*/bin/python{minor}")
        ):
            if candidate and subprocess.run([str(candidate), "-c", "pass"], capture_output=True).returncode == 0:
                found.append(str(candidate))
                break
    return found


@pytest.mark.parametrize("python", _other_pythons() or [pytest.param(None, marks=pytest.mark.skip("no Python 3.11/3.12 here"))])
def test_other_interpreter_versions_are_refused(tmp_path, python):
    shutil.copy(q.__file__, tmp_path / "_quorvale.so")
    script = textwrap.dedent(
        """
        import sys
        try:
            import _quorvale
        except ImportError as error:
            print(error)
        else:
            print("imported")
        print(sys.version)
        """
    )
    result = subprocess.run([python, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    message, version = result.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version}."
    )
