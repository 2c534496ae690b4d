"""The quorvale package: exports, stubs, canny against the chain of single calls, quiet output."""
import ast
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _quorvale
import quorvale
from quorvale import Stages, canny, from_numpy, gaussian_blur, silence_native_stdout
from quorvale import stage_chain
from scenes import scene

SOURCES = Path(__file__).resolve().parent.parent / "src"
BINDING_TABLE = {
    "add_ints", "make_tensor", "scalar", "from_list", "Tensor", "imread", "imshow",
    "gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold", "hysterisis",
}


def test_the_native_module_shows_only_its_binding_table():
    assert {name for name in dir(_quorvale) if not name.startswith("_")} == BINDING_TABLE


# The extension's helpers for its own tests, which the package leaves out.
TEST_HELPERS = {"add_ints", "make_tensor", "scalar"}


def test_the_package_offers_the_native_module_s_operations():
    assert BINDING_TABLE - TEST_HELPERS <= set(quorvale.__all__)
    assert quorvale.Tensor is _quorvale.Tensor
    for name in quorvale.__all__:
        assert hasattr(quorvale, name), name


def test_the_package_is_marked_typed():
    assert (Path(quorvale.__file__).parent / "py.typed").is_file()


def test_the_stubs_match_the_modules(tmp_path):
    # mypy reads the native module's stubs from a stub package once installed; from the source
    # tree it finds them as _quorvale.pyi on MYPYPATH.
    (tmp_path / "_quorvale.pyi").symlink_to(SOURCES / "_quorvale-stubs" / "__init__.pyi")
    imported_from = [Path(quorvale.__file__).parent.parent, Path(_quorvale.__file__).parent]
    env = dict(
        os.environ,
        MYPYPATH=os.pathsep.join([str(tmp_path), str(SOURCES)]),
        PYTHONPATH=os.pathsep.join(map(str, imported_from)),
    )
    checked = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quorvale", "_quorvale"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_readme_python_example_runs_as_pasted():
    readme = (SOURCES.parent / "README.md").read_text()
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    imported_from = [Path(quorvale.__file__).parent.parent, Path(_quorvale.__file__).parent]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, imported_from)))
    ran = subprocess.run([sys.executable, "-c", example], cwd=SOURCES.parent, env=env,
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == (
        "(240, 320) float32 [  0. 255.]\n1 78 111\n(234, 314)\n"
        "(64, 64) (64, 64) (64, 64)\n7.0\n"
    )


def test_the_package_offers_no_test_helpers_and_documents_its_types_as_users_read_them():
    assert not TEST_HELPERS & set(dir(quorvale))
    for name in quorvale.__all__:
        assert "tensor::" not in (getattr(quorvale, name).__doc__ or ""), name


def test_the_version_is_the_installed_distribution_s():
    from importlib.metadata import version

    assert quorvale.__version__ == version("quorvale")


def test_blur_and_threads_take_any_integer_type():
    expected = canny(scene(), 20, 60, 2, threads=1)
    np.testing.assert_array_equal(canny(scene(), 20, 60, np.int64(2), threads=np.int32(1)), expected)


@pytest.mark.parametrize("module", ["quorvale.dask", "quorvale.tiled_io"])
def test_the_tiled_modules_name_the_extra_they_need(module):
    done = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.modules['dask'] = None; import {module}"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(
        f"ModuleNotFoundError: {module} needs the optional extra: pip install 'quorvale[dask]'")


LOADED_LIBRARIES = """
import sys
import _quorvale, quorvale, quorvale.cli.edges
def loaded(part):
    with open("/proc/self/maps") as maps:
        return any(f"libopencv_{part}." in line for line in maps)
print(loaded("imgcodecs"), loaded("highgui"), end=" ")
for path in sys.argv[1:]:
    quorvale.canny(path)
    print(loaded("imgcodecs"), end=" ")
print(loaded("highgui"))
"""


@pytest.mark.parametrize("suffix, codecs_after", [("jpg", False), ("tif", False), ("png", True)])
def test_opencv_s_codecs_and_windows_load_only_when_a_file_needs_them(tmp_path, suffix, codecs_after):
    """Loading OpenCV's codec library pulls in over a hundred libraries: a run that starts, and
    reads JPEG and TIFF files by libjpeg and libtiff, does without it and without highgui."""
    path = tmp_path / f"scene.{suffix}"
    Image.fromarray(scene()).save(path)
    done = subprocess.run([sys.executable, "-c", LOADED_LIBRARIES, str(path)], capture_output=True,
                          text=True, timeout=120, check=True)
    assert done.stdout.split() == ["False", "False", str(codecs_after), "False"]


def parameters(function):
    """(names, default values) of an ast function definition; *args is named '*args'."""
    arguments = function.args
    names = [a.arg for a in arguments.posonlyargs + arguments.args]
    names += [f"*{arguments.vararg.arg}"] if arguments.vararg else []
    return names, [ast.literal_eval(default) for default in arguments.defaults]


def stub_functions():
    tree = ast.parse((SOURCES / "_quorvale-stubs" / "__init__.pyi").read_text())
    tensor = next(node for node in tree.body if getattr(node, "name", "") == "Tensor")
    for owner, prefix in ((tree, ""), (tensor, "Tensor.")):
        for node in owner.body:
            decorators = {ast.unparse(d) for d in getattr(node, "decorator_list", [])}
            overloaded_or_property = decorators & {"property", "typing.overload"}
            if isinstance(node, ast.FunctionDef) and not overloaded_or_property:
                yield pytest.param(prefix + node.name, node, id=prefix + node.name)


@pytest.mark.parametrize("name, stub", stub_functions())
def test_stub_parameters_match_the_rendered_signatures(name, stub):
    # stubtest cannot see the parameters of native functions; pybind11 renders them in __doc__.
    owner = _quorvale.Tensor if name.startswith("Tensor.") else _quorvale
    rendered = getattr(owner, stub.name).__doc__.splitlines()[0].rsplit(" -> ", 1)[0]
    runtime = ast.parse(f"def {rendered}: ...").body[0]
    stub_names, stub_defaults = parameters(stub)
    runtime_names, runtime_defaults = parameters(runtime)
    assert stub_names == runtime_names and stub_defaults == runtime_defaults


@pytest.fixture
def scene_png(tmp_path):
    path = tmp_path / "scene.png"
    Image.fromarray(scene()).save(path)
    return path


def as_array(stage):
    assert isinstance(stage, np.ndarray) and stage.dtype == np.float32
    return stage


def as_tensor(stage):
    assert isinstance(stage, _quorvale.Tensor)
    return np.asarray(stage)


INPUTS = {
    "Tensor": (lambda png: from_numpy(scene()), as_tensor),
    "uint8 array": (lambda png: scene(), as_array),
    "nested list": (lambda png: scene().tolist(), as_array),
    "str path": (lambda png: str(png), as_array),
    "pathlib path": (lambda png: png, as_array),
    "bytes path": (lambda png: os.fsencode(png), as_array),
}


@pytest.mark.parametrize("suppression", ["gradient", "any"])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("make, unwrap", INPUTS.values(), ids=INPUTS.keys())
def test_canny_is_the_chain_of_single_calls(scene_png, make, unwrap, blur, suppression):
    chain = stage_chain(from_numpy(scene()), 20, 60, blur, suppression)
    expected = [np.asarray(stage) for stage in chain]
    options = dict(suppression=suppression, size="valid", border="none")
    edges = canny(make(scene_png), 20, 60, blur, **options)
    np.testing.assert_array_equal(unwrap(edges), expected[-1])
    stages = canny(make(scene_png), 20, 60, blur=blur, stages=True, **options)
    assert isinstance(stages, Stages)
    for stage, want in zip(stages, expected):
        np.testing.assert_array_equal(unwrap(stage), want)


def framed(stage, width, shape=(40, 48)):
    """`stage` inside a frame of zeros `width` pixels wide."""
    result = np.zeros(shape, np.float32)
    result[width:shape[0] - width, width:shape[1] - width] = stage
    return result


@pytest.mark.parametrize("thresholds", [(20, 60), (None, None)], ids=["given", "chosen"])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("make, unwrap", INPUTS.values(), ids=INPUTS.keys())
def test_same_size_places_every_stage_on_the_input(scene_png, make, unwrap, blur, thresholds):
    valid = canny(make(scene_png), *thresholds, blur, stages=True, size="valid", border="none")
    widths = (2 * blur, 2 * blur + 1, 2 * blur + 1, 2 * blur + 1)
    edges = canny(make(scene_png), *thresholds, blur, border="none")  # size="same" is the default
    np.testing.assert_array_equal(unwrap(edges), framed(unwrap(valid.edges), widths[-1]))
    stages = canny(make(scene_png), *thresholds, blur, stages=True, size="same", border="none")
    for stage, valid_stage, width in zip(stages, valid, widths):
        np.testing.assert_array_equal(unwrap(stage), framed(unwrap(valid_stage), width))


@pytest.mark.parametrize("border, size", [("reflect", "same"), ("none", "same"), ("none", "valid")])
@pytest.mark.parametrize("suppression, thickness", [("any", 2), ("gradient", 1)])
@pytest.mark.parametrize("blur", [1, 2, 3])
def test_output_pixels_lie_on_their_input_pixels(blur, suppression, thickness, border, size):
    # A vertical step between input columns 14 and 15: with both thresholds near the top of
    # the 0..255 gradient only the two columns at the step remain, on every row the detector
    # sees whole (all of them, with the border extended); along the gradient only the larger of
    # the two (up to rounding they are equal) stays. A valid edge map lies 2*blur + 1 pixels
    # inside the input; one of the same size lies on it.
    image = np.zeros((30, 32), np.float32)
    image[:, 15:] = 200
    edges = canny(image, 250, 250, blur, suppression=suppression, size=size, border=border)
    margin = 0 if border == "reflect" else 2 * blur + 1
    if size == "same":
        assert edges.shape == image.shape
        edges = edges[margin:30 - margin, margin:32 - margin]
    assert edges.shape == (30 - 2 * margin, 32 - 2 * margin)
    rows, cols = np.nonzero(edges)
    columns = sorted(set(cols + margin))
    assert len(columns) == thickness and set(columns) <= {14, 15}
    inner = 0 if border == "reflect" else 1  # the outer ring of the suppressed stage is 0
    assert sorted(set(rows + margin)) == list(range(margin + inner, 30 - margin - inner))


THRESHOLDS = "thresholds must satisfy 0 <= low <= high <= 255"
TOGETHER = "low and high go together: give both, or neither to have them chosen from the image"
NOT_2D = "canny: expected a 2-D grayscale image"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((scene(), 60, 20), ValueError, f"{THRESHOLDS}, got low=60, high=20"),
        ((scene(), -1, 20), ValueError, f"{THRESHOLDS}, got low=-1, high=20"),
        ((scene(), 1, float("nan")), ValueError, f"{THRESHOLDS}, got low=1, high=nan"),
        ((scene(), 1, 2, 0), ValueError, "blur must be >= 1, got 0"),
        ((scene(), 1, 2, 1.0), TypeError, "blur must be an int, got float"),
        ((scene(), 20, 255.5), ValueError, f"{THRESHOLDS}, got low=20, high=255.5"),
        ((np.zeros((9, 9, 3)), 1, 2), ValueError, f"{NOT_2D}, got dims [9, 9, 3]"),
        ((np.zeros(9), 1, 2), ValueError, f"{NOT_2D}, got dims [9]"),
        (("no such file.png", 1, 2), FileNotFoundError,
         "[Errno 2] no such file: 'no such file.png'"),
        ((scene(), 10), ValueError, f"{TOGETHER} (got low=10, high=None)"),
        ((scene(), None, 10), ValueError, f"{TOGETHER} (got low=None, high=10)"),
    ],
    ids=["low > high", "negative", "nan", "blur 0", "float blur", "above 255", "rgb", "1-D",
         "missing file", "low alone", "high alone"],
)
def test_canny_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error) as caught:
        canny(*arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("shape, blur, message", [
    ((6, 9), 1, "canny: a 6x9 image is too small for blur=1: each side needs at least 7 pixels"),
    ((30, 10), 2, "canny: a 30x10 image is too small for blur=2: each side needs at least 11 pixels"),
])
def test_without_the_border_extended_a_small_image_is_refused(shape, blur, message):
    with pytest.raises(ValueError) as caught:
        canny(np.zeros(shape), 1, 2, blur, border="none")
    assert str(caught.value) == message
    assert canny(np.zeros(shape), 1, 2, blur).shape == shape


@pytest.mark.parametrize("keywords, message", [
    ({"size": "full"}, "size must be 'same' or 'valid', got 'full'"),
    ({"suppression": "all"}, "suppression must be 'gradient' or 'any', got 'all'"),
])
def test_canny_refuses_unknown_names(keywords, message):
    with pytest.raises(ValueError) as caught:
        canny(scene(), **keywords)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((scene(), 20, 60), TypeError, "stage_chain: expected a Tensor, got ndarray"),
        ((from_numpy(scene()), 60, 20), ValueError, f"{THRESHOLDS}, got low=60, high=20"),
        ((from_numpy(scene()), 20, None), ValueError, f"{TOGETHER} (got low=20, high=None)"),
        ((from_numpy(scene()), 20, 60, 0), ValueError, "blur must be >= 1, got 0"),
        ((from_numpy(scene()), 20, 60, 1, "all"), ValueError,
         "suppression must be 'gradient' or 'any', got 'all'"),
        ((from_numpy(np.zeros((6, 9))), 1, 2), ValueError,
         "canny: a 6x9 image is too small for blur=1: each side needs at least 7 pixels"),
    ],
    ids=["array", "low > high", "low alone", "blur 0", "suppression", "small"],
)
def test_stage_chain_refuses_what_canny_refuses(arguments, error, message, capfd):
    with pytest.raises(error) as caught:
        stage_chain(*arguments)
    assert str(caught.value) == message
    assert capfd.readouterr().out == ""  # refused before the blur runs


@pytest.mark.parametrize("suppression", ["gradient", "any"])
def test_stage_chain_chooses_the_thresholds_that_canny_chooses(suppression):
    with silence_native_stdout():
        chain = stage_chain(from_numpy(scene()), None, None, 2, suppression)
    expected = canny(scene(), blur=2, suppression=suppression, size="valid", border="none")
    np.testing.assert_array_equal(np.asarray(chain.edges), expected)
    assert np.count_nonzero(expected) > 0


@pytest.mark.parametrize("size, shape", [("valid", (1, 1)), ("same", (7, 7))])
def test_the_smallest_image_gives_one_pixel(size, shape):
    assert canny(np.zeros((7, 7)), 1, 2, size=size, border="none").shape == shape


@pytest.mark.parametrize("stages", [False, True])
def test_canny_prints_nothing(capfd, stages):
    canny(scene(), 20, 60, blur=2, stages=stages)
    assert capfd.readouterr().out == ""


def test_silence_native_stdout_drops_the_blurs_lines_and_restores_stdout(capfd):
    with silence_native_stdout():
        with silence_native_stdout():
            gaussian_blur(from_numpy(scene()), 1)
        gaussian_blur(from_numpy(scene()), 1)
    gaussian_blur(from_numpy(scene()), 1)
    assert capfd.readouterr().out == "gaussian_blur\n"


def test_silence_native_stdout_overlapping_in_two_threads(capfd):
    # first enters, second enters, first leaves, second blurs and leaves: stdout stays silenced
    # until the second leaves, and is restored after.
    first_in, second_in, first_out = threading.Event(), threading.Event(), threading.Event()

    def first():
        with silence_native_stdout():
            first_in.set()
            second_in.wait()
        first_out.set()

    def second():
        first_in.wait()
        with silence_native_stdout():
            second_in.set()
            first_out.wait()
            _quorvale.gaussian_blur(_quorvale.Tensor(5, 5))

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    _quorvale.gaussian_blur(_quorvale.Tensor(9, 9), 2)
    assert capfd.readouterr().out == "gaussian_blur\ngaussian_blur\n"
