"""Thresholds chosen from the picture: Otsu's rule on hand-made histograms, and the pair that
canny chooses, which gives the same edge map as that pair given."""
import numpy as np
import pytest

import _quorvale
from quorvale import Thresholds, canny, from_numpy, thresholds
from quorvale.detector.automatic import gradient_histogram, otsu_split, threshold_text, thresholds_of
from scenes import scene


def histogram(**counts):
    """256 bins, with counts given as b<index>=count."""
    bins = np.zeros(256, np.int64)
    for name, count in counts.items():
        bins[int(name[1:])] = count
    return bins


@pytest.mark.parametrize("bins, split", [
    # Two groups far apart: every split between them scores the same; the lowest wins.
    (histogram(b10=5, b200=5), 11),
    # 0:4, 1:4, 5:2. Split 1 scores (6*0 - 4*14)**2 / (4*6) = 130.7, splits 2..5 score
    # (2*4 - 8*10)**2 / (8*2) = 324: the lowest of those.
    (histogram(b0=4, b1=4, b5=2), 2),
    # 1:90, 3:10, 250:1. Split 2 scores (11*90 - 90*280)**2 / (90*11) = 5.9e5, split 4
    # (1*120 - 100*250)**2 / (100*1) = 6.2e6: the outlier stands alone above.
    (histogram(b1=90, b3=10, b250=1), 4),
    # 20:50, 21:50, 100:3, 140:30, 141:30. Split 22 scores (63*2050 - 100*8730)**2 / (100*63)
    # = 8.78e7, split 101 (60*2350 - 103*8430)**2 / (103*60) = 8.56e7: the small middle group
    # goes with the upper class.
    (histogram(b20=50, b21=50, b100=3, b140=30, b141=30), 22),
    # One occupied bin, or none: no split scores, and the first one is taken.
    (histogram(b255=7), 1),
    (histogram(), 1),
], ids=["two groups", "worked example", "outlier", "three groups", "one bin", "empty"])
def test_otsu_split_on_hand_made_histograms(bins, split):
    assert otsu_split(bins) == split


@pytest.mark.parametrize("bins", [[5], [1, -1, 3]], ids=["one bin", "negative count"])
def test_otsu_split_refuses_impossible_histograms(bins):
    with pytest.raises(ValueError, match="^otsu_split: expected at least two non-negative"):
        otsu_split(bins)


def test_the_histogram_takes_the_values_above_0_by_their_floor():
    values = np.array([[0, 0.5, 1, 1.99, 2], [254.9, 255, 300, np.nan, -1]], np.float32)
    expected = histogram(b0=1, b1=2, b2=1, b254=1, b255=2)
    np.testing.assert_array_equal(gradient_histogram(values), expected)
    np.testing.assert_array_equal(gradient_histogram(from_numpy(values)), expected)


def test_the_pair_is_the_split_and_its_half():
    suppressed = np.zeros((6, 6), np.float32)
    suppressed[1, 1:5] = [10, 10.5, 200, 201]
    assert thresholds_of(suppressed) == Thresholds(5.5, 11.0)
    # Strong pixels are exactly the upper class: values >= 11.
    edges = np.asarray(_quorvale.hysterisis(from_numpy(suppressed), 5.5, 11.0))
    assert edges[1].tolist() == [0, 255, 255, 255, 255, 0]


INPUTS = {
    "uint8 array": scene,
    "float array": lambda: scene(60, 80, seed=3).astype(np.float64),
    "Tensor": lambda: from_numpy(scene(60, 80, seed=3)),
}


@pytest.mark.parametrize("suppression", ["gradient", "any"])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_canny_chooses_the_pair_from_its_suppressed_stage(make, blur, suppression):
    stages = canny(make(), blur=blur, stages=True, suppression=suppression, size="valid")
    chosen = thresholds(make(), blur, suppression=suppression)
    assert chosen == thresholds_of(stages.suppressed)
    assert 0 < chosen.low == chosen.high / 2 and chosen.high == int(chosen.high)
    # hysterisis on the suppressed stage is the map that the fused detector gives for the pair.
    auto = canny(make(), blur=blur, suppression=suppression, size="valid")
    given = canny(make(), *chosen, blur, suppression=suppression, size="valid")
    np.testing.assert_array_equal(np.asarray(auto), np.asarray(given))
    np.testing.assert_array_equal(np.asarray(auto), np.asarray(stages.edges))
    assert np.asarray(auto).any()


def test_a_flat_image_gives_an_empty_edge_map():
    flat = np.full((20, 20), 90, np.uint8)
    assert thresholds(flat) == Thresholds(0.5, 1.0)
    assert not canny(flat).any()


@pytest.mark.parametrize("arguments, error, message", [
    ((scene(60, 80, seed=3), 0), ValueError, "blur must be >= 1, got 0"),
    ((np.zeros((6, 9)),), ValueError,
     "canny: a 6x9 image is too small for blur=1: each side needs at least 7 pixels"),
    (("no such file.png",), FileNotFoundError, "[Errno 2] no such file: 'no such file.png'"),
], ids=["blur 0", "small", "missing file"])
def test_thresholds_refuses_what_canny_refuses(arguments, error, message):
    with pytest.raises(error) as caught:
        thresholds(*arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("value, text", [(25.0, "25"), (12.5, "12.5"), (0.1, "0.1"), (0.0, "0")])
def test_threshold_text_reads_back_as_the_same_float(value, text):
    assert threshold_text(value) == text and float(text) == value
