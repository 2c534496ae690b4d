"""The blur and thresholds chosen from the picture: the rule on pictures whose choice is known,
the properties it promises (scale, a hot pixel, noise), and the map it gives equal to the map of
the same parameters given."""
import numpy as np
import pytest

import quorvale._native as _native
from quorvale import Choice, Thresholds, canny, choose, from_numpy, thresholds
from quorvale.detector.automatic import choice_text, threshold_text
from scenes import scene


def noisy_scene(noise, rows=256, cols=256, seed=0):
    """Shapes of contrast 25 to 40 on a ground of 100, with Gaussian noise, in float64."""
    y, x = np.mgrid[:rows, :cols]
    picture = np.full((rows, cols), 100.0)
    picture[40:120, 30:140] = 130
    picture[np.hypot(y - 170, x - 180) < 50] = 65
    picture[(x - y > 60) & (x - y < 90)] = 125
    return picture + np.random.default_rng(seed).normal(0, noise, picture.shape)


def step(rows=16, cols=16, at=8, value=100):
    picture = np.zeros((rows, cols), np.uint8)
    picture[:, at:] = value
    return picture


def test_a_clean_step_has_no_noise_and_its_height_for_contrast():
    # Residuals are 0 but on the column before the step; 2 of the 4 blocks are 0, 2 are 6400.
    choice = choose(step())
    assert choice[:1] + choice[3:] == (1, 0.0, 100.0)
    # Thresholds of 1/4 and 0.175 of the step's peak response: the peak is the largest magnitude.
    assert choice.high == pytest.approx(0.25 * 255) and choice.low == pytest.approx(0.175 * 255)
    assert canny(step()).any(axis=0).tolist() == [i == 7 for i in range(16)]


def near(mask, reach=2):
    """The pixels within `reach` (chessboard distance) of a pixel of `mask`."""
    wide = np.pad(mask, reach)
    rows, cols = mask.shape
    return np.logical_or.reduce([wide[r:r + rows, c:c + cols] for r in range(2 * reach + 1)
                                 for c in range(2 * reach + 1)])


def f_measure(edges, clean):
    """Precision and recall, within 2 pixels, of an edge map against the boundary of the clean
    picture (the pixels whose right or lower neighbour differs)."""
    boundary = np.zeros(clean.shape, bool)
    boundary[:, :-1] |= clean[:, 1:] != clean[:, :-1]
    boundary[:-1] |= clean[1:] != clean[:-1]
    found = edges > 0
    precision = (found & near(boundary)).sum() / max(found.sum(), 1)
    recall = (boundary & near(found)).sum() / boundary.sum()
    return 2 * precision * recall / (precision + recall)


def test_noise_is_measured_and_blurred_away():
    blurs = []
    for noise in (0, 4, 8, 14, 20, 25):
        picture = noisy_scene(noise)
        choice = choose(picture)
        assert choice.noise == pytest.approx(noise, rel=0.06, abs=0.01)
        assert choice.contrast == pytest.approx(65, rel=0.2)
        assert f_measure(canny(picture), noisy_scene(0)) > 0.9, noise
        blurs.append(choice.blur)
    assert blurs == sorted(blurs) and blurs[0] == 1 < blurs[-1]


def test_pure_noise_has_no_edges():
    noise = np.random.default_rng(0).normal(128, 10, (512, 512)).astype(np.float32)
    choice = choose(noise)
    assert choice.blur == _native.most_blur() and choice.high > 255
    assert not canny(noise).any()
    assert choice_text(choice).endswith("(no edge stands out from the noise)")


def test_a_flat_picture_has_no_edges_and_says_so():
    flat = np.full((20, 20), 90, np.uint8)
    assert choose(flat) == Choice(1, 255.0, 255.0, 0.0, 0.0)
    assert not canny(flat).any()
    assert not canny(flat, *thresholds(flat)).any()  # the choice given back


def scaled_16_bit(picture):
    return (picture.astype(np.uint16) * 257).astype(np.uint16)


def test_the_same_scene_at_8_and_16_bits_gives_the_same_edges():
    eight = np.clip(np.rint(noisy_scene(10)), 0, 255).astype(np.uint8)
    sixteen = scaled_16_bit(eight)
    choice8, choice16 = choose(eight), choose(sixteen)
    assert choice16.blur == choice8.blur
    assert choice16.noise == pytest.approx(257 * choice8.noise, rel=1e-6)
    np.testing.assert_array_equal(canny(sixteen), canny(eight))


def test_a_hot_pixel_changes_nothing_away_from_it():
    picture = np.clip(np.rint(noisy_scene(8)), 0, 255).astype(np.uint8)
    hot = picture.copy()
    hot[200, 60] = 255
    before, after = choose(picture), choose(hot)
    assert (after.blur, after.noise, after.contrast) == (before.blur, before.noise, before.contrast)
    reach = _native.margin(before.blur) + 2
    away = np.ones(picture.shape, bool)
    away[200 - reach:200 + reach + 1, 60 - reach:60 + reach + 1] = False
    np.testing.assert_array_equal(canny(hot)[away], canny(picture)[away])


INPUTS = {
    "uint8 array": lambda: scene(60, 80, seed=3),
    "float array": lambda: scene(60, 80, seed=3).astype(np.float64),
    "Tensor": lambda: from_numpy(scene(60, 80, seed=3)),
}


@pytest.mark.parametrize("border", ["reflect", "none"])
@pytest.mark.parametrize("suppression", ["gradient", "any"])
@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_the_choice_given_back_gives_the_same_map(make, suppression, border):
    options = dict(suppression=suppression, border=border)
    choice = choose(make(), **options)
    auto = np.asarray(canny(make(), **options))
    assert auto.any()
    np.testing.assert_array_equal(np.asarray(canny(make(), *choice.thresholds, choice.blur, **options)), auto)
    np.testing.assert_array_equal(np.asarray(canny(make(), stages=True, **options).edges), auto)


def test_a_blur_given_is_kept_and_the_thresholds_chosen_for_it():
    picture = noisy_scene(14)
    for blur in (1, 3, 12):
        choice = choose(picture, blur)
        assert choice.blur == blur and 0 < choice.low < choice.high
        assert thresholds(picture, blur) == choice.thresholds
    # More blur lowers the gradient's noise and its edges alike: the ratio to the largest holds.
    assert choose(picture, 1).high != choose(picture, 3).high


def test_thresholds_given_without_blur_keep_one_pass():
    from quorvale.detector.canny import detect
    detection = detect(noisy_scene(14), 20, 40)
    assert detection.choice == Choice(1, 20.0, 40.0)
    assert detection.thresholds == Thresholds(20.0, 40.0)


def measured_whole(picture):
    rows, cols = picture.shape
    return _native.measure(np.ascontiguousarray(picture), (rows, cols, 0, rows, 0, cols))


# The whole picture's choice counts the values of 8-bit statistics and measures bands of rows on
# several threads; the parts' statistics, sorted, must give the same.
WHOLE_PICTURES = {
    "noisy scene": lambda: np.clip(np.rint(noisy_scene(10, rows=203, cols=170)), 0, 255).astype(np.uint8),
    # Beyond 2^21 pixels: the counts of three workers add up.
    "large noisy scene": lambda: np.clip(np.rint(noisy_scene(10, rows=1203, cols=1800)), 0, 255).astype(np.uint8),
    "float scene": lambda: noisy_scene(3, rows=131, cols=77).astype(np.float32),
    "extremes": lambda: np.where(np.indices((61, 67)).sum(axis=0) % 3 == 0, 255, 0).astype(np.uint8),
    "flat": lambda: np.full((40, 33), 9, np.uint8),
    "narrow": lambda: np.arange(5 * 90, dtype=np.uint8).reshape(5, 90),
    "one row": lambda: np.arange(30, dtype=np.uint8).reshape(1, 30),
    "float with NaN": lambda: np.where(np.eye(50, dtype=bool), np.nan, noisy_scene(8, rows=50, cols=50)).astype(np.float32),
}


@pytest.mark.parametrize("name", WHOLE_PICTURES)
def test_the_whole_picture_s_choice_is_that_of_its_statistics_sorted(name):
    picture = WHOLE_PICTURES[name]()
    residuals, sums, side = measured_whole(picture)
    expected = _native.choose_from(residuals, sums, side, 0)
    for threads in (1, 2, 3, 8):
        assert _native.choose(picture, 0, threads) == expected, threads
        assert _native.choose(picture, 3, threads) == _native.choose_from(residuals, sums, side, 3)


def spread_values(rng, count):
    """float32 values of every kind the statistics hold: runs of one value, zeros, subnormals,
    negatives, values far apart, and values one step apart."""
    base = rng.choice(np.float32([0.0, 1e-42, 3.0, 3.0000002, 17.5, -2.25, 1e30, -1e30]), count)
    spread = rng.normal(0, 50, count).astype(np.float32)
    return np.where(rng.random(count) < 0.5, base, spread).astype(np.float32)


@pytest.mark.parametrize("count", [1, 2, 7, 1000, 250_001])
def test_the_rule_reads_the_order_statistics_of_its_values(count):
    """sigma and R are the values at their ranks, as a full sort gives them."""
    rng = np.random.default_rng(count)
    residuals = np.abs(spread_values(rng, count))
    sums = spread_values(rng, count)
    _, _, _, noise, contrast = _native.choose_from(residuals, sums, 8, 1)
    ordered_residuals, ordered_sums = np.sort(residuals), np.sort(sums)
    assert noise == ordered_residuals[(count - 1) // 2] * np.float32(0.24710037)
    lo = (count - 1) // 200
    expected = (ordered_sums[count - 1 - lo] - ordered_sums[lo]) / np.float32(64)
    if expected == 0:
        expected = (ordered_sums[-1] - ordered_sums[0]) / np.float32(64)
    assert contrast == expected


def test_parts_measured_apart_give_the_choice_of_the_whole():
    picture = WHOLE_PICTURES["noisy scene"]()
    rows, cols = picture.shape
    residuals, sums = [], []
    for first_row, end_row in [(0, 64), (64, 72), (72, 203)]:
        for first_col, end_col in [(0, 96), (96, 170)]:
            block = picture[max(first_row - 1, 0):end_row + 1, max(first_col - 1, 0):end_col + 1]
            r, s, side = _native.measure(np.ascontiguousarray(block), (rows, cols, first_row, end_row, first_col, end_col))
            residuals += r.tolist()
            sums += s.tolist()
    assert _native.choose_from(residuals, sums, side, 0) == _native.choose(picture, 0, 1)
    with pytest.raises(ValueError, match="grid of 8 x 8 blocks"):
        _native.measure(picture[:12, :12].copy(), (rows, cols, 0, 10, 0, 10))


@pytest.mark.parametrize("value, text", [(25.0, "25"), (12.5, "12.5"), (0.1, "0.1"), (0.0, "0")])
def test_threshold_text_reads_back_as_the_same_float(value, text):
    assert threshold_text(value) == text and float(text) == value


def test_threshold_text_is_numpy_s_shortest_positional_text_of_the_float32():
    rng = np.random.default_rng(11)
    any_bits = rng.integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    powers = np.ldexp(np.float32(1), np.arange(-149, 128)).astype(np.float32)
    around_powers = np.concatenate([np.nextafter(powers, np.float32(0)), powers, np.nextafter(powers, np.float32(np.inf))])
    thresholds_like = rng.uniform(0, 400, 5000).astype(np.float32)
    values = np.concatenate([any_bits, around_powers, thresholds_like, np.array([-0.0, 0.0], np.float32)])
    for value in values[np.isfinite(values)]:
        assert threshold_text(float(value)) == np.format_float_positional(value, unique=True, trim="-")


@pytest.mark.parametrize("arguments, error, message", [
    ((scene(60, 80, seed=3), 0), ValueError, "blur must be >= 1, got 0"),
    (("no such file.png",), FileNotFoundError, "[Errno 2] no such file: 'no such file.png'"),
], ids=["blur 0", "missing file"])
def test_choose_refuses_what_canny_refuses(arguments, error, message):
    with pytest.raises(error) as caught:
        choose(*arguments)
    assert str(caught.value) == message


def test_a_block_that_does_not_cover_its_part_is_refused():
    with pytest.raises(ValueError, match="must cover the part and the ring"):
        _native.measure(np.zeros((9, 9), np.uint8), (40, 40, 8, 16, 8, 16))
