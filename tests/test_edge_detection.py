"""The edge-detection stages through Python: arguments, messages, progress lines, and bit-exact
agreement with the NumPy float32 reference on real photographs."""
import numpy as np
import pytest
from skimage import data

import _quorvale as q
import reference_canny as ref
import worked_examples
from detector_pictures import gray
from quorvale import stage_chain
from tensor_arrays import array, tensor
from scenes import same_bits


PHOTOGRAPHS = {
    "camera": lambda: data.camera().astype(np.float32),
    "coins": lambda: data.coins().astype(np.float32),
    "astronaut": lambda: gray(data.astronaut()),
    "coffee": lambda: gray(data.coffee()),
    "text": lambda: data.text().astype(np.float32),
    "camera_crop": lambda: data.camera()[101:190, 37:250].astype(np.float32),
    "coins_crop": lambda: data.coins()[7:40, 200:229].astype(np.float32),
}


@pytest.fixture(scope="module", params=sorted(PHOTOGRAPHS))
def photograph(request):
    return PHOTOGRAPHS[request.param]()


# --- bit-exact against the reference, stage by stage and whole --------------------------------


@pytest.mark.parametrize("times", [1, 2, 3])
def test_gaussian_blur_matches_reference(photograph, times, capfd):
    assert same_bits(array(q.gaussian_blur(tensor(photograph), times)), ref.gaussian_blur(photograph, times))
    assert capfd.readouterr().out == "gaussian_blur\n" * times


def test_sobel_operator_matches_reference(photograph):
    for image in (photograph, ref.gaussian_blur(photograph)):
        assert same_bits(array(q.sobel_operator(tensor(image))), ref.sobel_operator(image))


def test_non_max_suppression_matches_reference(photograph):
    magnitude = ref.sobel_operator(photograph)
    for image in (photograph, magnitude):
        assert same_bits(array(q.non_max_suppression(tensor(image))), ref.non_max_suppression(image))


THRESHOLDS = [(0, 0), (20, 60), (50, 100), (10.5, 200), (90, 90), (254, 255)]


@pytest.mark.parametrize("low, high", THRESHOLDS)
def test_thresholds_match_reference(photograph, low, high):
    thinned = ref.suppressed_stages(photograph, 1)[-1]
    t = tensor(thinned)
    assert same_bits(array(q.double_threshold(t, low, high)), ref.double_threshold(thinned, low, high))
    assert same_bits(array(q.hysterisis(t, low, high)), ref.hysterisis(thinned, low, high))


@pytest.mark.parametrize("times, low, high", [(1, 20, 60), (2, 30, 90), (3, 5, 40)])
def test_whole_chain_matches_reference(photograph, times, low, high, capfd):
    edges = stage_chain(tensor(photograph), low, high, times).edges
    assert same_bits(array(edges), ref.canny(photograph, times, low, high))
    capfd.readouterr()


def test_hysterisis_of_double_threshold_output_gives_the_same_edges():
    thinned = ref.non_max_suppression(ref.sobel_operator(data.coins().astype(np.float32)))
    t = tensor(thinned)
    direct = array(q.hysterisis(t, 25, 70))
    classes = q.double_threshold(t, 25, 70)
    for low, high in [(0.5, 50.5), (50, 255), (1, 100)]:
        assert np.array_equal(array(q.hysterisis(classes, low, high)), direct)


def test_stages_leave_their_input_unchanged(capfd):
    image = data.camera()[:40, :50].astype(np.float32)
    t = tensor(image)
    q.gaussian_blur(t, 2)
    q.sobel_operator(t)
    q.non_max_suppression(t)
    q.double_threshold(t, 10, 100)
    q.hysterisis(t, 10, 100)
    assert np.array_equal(array(t), image)
    capfd.readouterr()


# --- worked examples -----------------------------------------------------------------------


def test_gaussian_blur_prints_one_flushed_line_per_pass_to_the_process_stdout(capfd):
    result = q.gaussian_blur(tensor(np.full((9, 9), 100)), times=2)
    assert (result.dims, result.get(0, 0)) == ([1, 1], 100.0)
    assert capfd.readouterr().out == "gaussian_blur\ngaussian_blur\n"


@pytest.mark.parametrize("example", worked_examples.load(), ids=lambda example: example.name)
def test_worked_example(example, capfd):
    image = tensor(example.input)
    result = getattr(q, example.stage)(image, *example.arguments)
    assert same_bits(array(result), example.expected)
    assert result.dims == list(example.expected.shape)
    assert np.array_equal(array(image), example.input, equal_nan=True)
    passes = example.arguments[0] if example.stage == "gaussian_blur" else 0
    assert capfd.readouterr().out == "gaussian_blur\n" * passes


def test_hysterisis_accepts_equal_zero_and_nan_thresholds():
    image = tensor([[0, 1], [-1, 5]])
    assert array(q.hysterisis(image, 0, 0)).tolist() == [[255, 255], [0, 255]]
    assert array(q.hysterisis(image, 0, float("nan"))).tolist() == [[0, 0], [0, 0]]


# --- checks and messages -------------------------------------------------------------------


@pytest.mark.parametrize("times", [0, -3])
def test_gaussian_blur_refuses_fewer_than_one_pass_before_printing(times, capfd):
    with pytest.raises(RuntimeError, match=r"^gaussian_blur: times must be >= 1$"):
        q.gaussian_blur(tensor(np.zeros((9, 9))), times)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "call, message, printed",
    [
        (lambda: q.gaussian_blur(q.Tensor(20), 2), "conv: must have rank 2", "gaussian_blur\n"),
        (lambda: q.gaussian_blur(q.Tensor(3, 9)), "conv: image 3x9 is too small for kernel 5x5", "gaussian_blur\n"),
        (
            lambda: q.gaussian_blur(q.Tensor(9, 12), 3),
            "conv: image 1x4 is too small for kernel 5x5",
            "gaussian_blur\n" * 3,
        ),
        (lambda: q.sobel_operator(q.Tensor(2, 2, 2)), "conv: must have rank 2", ""),
        (lambda: q.sobel_operator(q.Tensor(1, 5)), "conv: image 1x5 is too small for kernel 3x3", ""),
        (lambda: q.non_max_suppression(q.Tensor(5)), "Error: incorrect number of indexes", ""),
        (lambda: q.double_threshold(q.Tensor(2, 2, 2), 1, 2), "Error: incorrect number of indexes", ""),
        (lambda: q.hysterisis(q.scalar(3), 1, 2), "Error: incorrect number of indexes", ""),
        (lambda: q.hysterisis(q.Tensor(2, 2), -1, 10), "hysterisis: thresholds must be >= 0", ""),
        (lambda: q.hysterisis(q.Tensor(2, 2), 0.5, -1), "hysterisis: thresholds must be >= 0", ""),
        (lambda: q.hysterisis(q.Tensor(2, 2), -1, -2), "hysterisis: thresholds must be >= 0", ""),
        (lambda: q.hysterisis(q.Tensor(2, 2), 0.6, 0.5), "hysterisis: low must be <= high", ""),
    ],
)
def test_refusals(call, message, printed, capfd):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == message
    assert capfd.readouterr().out == printed


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.sobel_operator(None),
        lambda: q.non_max_suppression([[1, 2], [3, 4]]),
        lambda: q.gaussian_blur(q.Tensor(9, 9), 1.0),
        lambda: q.gaussian_blur(q.Tensor(9, 9), 2**31),
        lambda: q.double_threshold(q.Tensor(2, 2), "1", 2),
        lambda: q.hysterisis(q.Tensor(2, 2), 1),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call, capfd):
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr().out == ""


def test_double_threshold_takes_any_thresholds():
    image = tensor([[0, 3, 7]])
    assert array(q.double_threshold(image, 9, 5)).tolist() == [[0, 0, 255]]
    assert array(q.double_threshold(image, -1, 5)).tolist() == [[50, 50, 255]]


def test_sobel_with_infinities_and_nan_follows_the_full_sums():
    image = data.camera()[:30, :40].astype(np.float32)
    image[5, 7], image[12, 20], image[20, 3] = np.inf, -np.inf, np.nan
    image[25, 30] = 3.0e38
    expected = ref.sobel_operator(image)
    actual = array(q.sobel_operator(tensor(image)))
    assert np.array_equal(actual, expected, equal_nan=True)
    assert np.isnan(actual).any()
