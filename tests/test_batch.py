"""Batches of image files on an executor: in-process, a process pool, a local Dask cluster."""
import contextlib
import multiprocessing
import pickle
import time
from pathlib import Path
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

from decoder_crashes import crash_whoever_opens, slow_picture
from picture_files import DICOM_CRASH, edge_map
from quorvale import Stages, canny, thresholds
from quorvale.pictures.records import read_record
from quorvale.scale.batch import _write_png, threads_of_files
from quorvale.scale.isolation import IsolatedPool
from quorvale.batch import (
    DETECTED,
    EXISTS,
    FAILED,
    STAGE_NAMES,
    WRITTEN,
    FileResult,
    Settings,
    detect_edges,
    output_paths,
    process_file,
    to_uint8,
)

SETTINGS = Settings(low=20, high=50, blur=1)
# Process pools start their workers from the fork server: forked from this process, which has run
# other threads (the crash watcher's, the pools' supervisors), a worker could inherit a lock held
# by one of them, and ThreadSanitizer stops it when it finds their ids in use.
FORK_SERVER = multiprocessing.get_context("forkserver")


def noisy_square(seed, size=40):
    rng = np.random.default_rng(seed)
    image = rng.normal(90, 6, (size, size))
    image[10:30, 12:28] += 100
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


@pytest.fixture
def images(tmp_path):
    """Three readable PNG files and one that is not an image."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for seed in range(3):
        paths.append(folder / f"square{seed}.png")
        Image.fromarray(noisy_square(seed)).save(paths[-1])
    paths.append(folder / "broken.png")
    paths[-1].write_text("not an image")
    return paths


def expected_edges(path):
    return to_uint8(canny(path, SETTINGS.low, SETTINGS.high, SETTINGS.blur))


def check_batch(results, images, outdir):
    by_source = {result.source: result for result in results}
    assert set(by_source) == {str(path) for path in images}
    broken = by_source.pop(str(images[-1]))
    assert broken.status == FAILED
    assert broken.message == "not a picture format that quorvale reads (it holds text)"
    for source, result in by_source.items():
        assert result.status == (WRITTEN if outdir is not None else DETECTED), result.message
        if outdir is None:
            assert result.outputs == ()
            assert list(result.images) == ["edges"]
            np.testing.assert_array_equal(result.images["edges"], expected_edges(source))
        else:
            assert result.outputs == (str(outdir / f"{Path(source).stem}_edges.png"),)
            np.testing.assert_array_equal(edge_map(result.outputs[0]), expected_edges(source))


@pytest.mark.parametrize("to_folder", [True, False], ids=["files", "arrays"])
def test_in_process(images, tmp_path, to_folder):
    outdir = tmp_path / "out" if to_folder else None
    check_batch(list(detect_edges(images, outdir, SETTINGS)), images, outdir)


@pytest.mark.parametrize("files, workers, threads, cores, expected", [
    (5, 2, 1, 2, [1, 1, 1, 1, 2]),
    (24, 15, 1, 15, [1] * 17 + [2, 2, 3, 3, 5, 7, 15]),
    (3, 3, 5, 16, [5, 8, 16]),
    (40, 4, 2, 8, [2] * 37 + [2, 4, 8]),
    (1, 4, 4, 16, [16]),
    (6, 1, 15, 15, [15] * 6),
])
def test_the_last_files_share_the_cores_the_others_leave(files, workers, threads, cores, expected):
    assert threads_of_files(files, workers, threads, cores) == expected


@pytest.mark.parametrize("workers", [None, 2], ids=["own worker", "two isolated workers"])
def test_files_of_a_lazy_iterable_start_as_they_come(images, tmp_path, workers):
    """A caller who feeds files as they arrive sees the first one done before giving the next."""
    outdir = tmp_path / "out"
    first = outdir / f"{images[0].stem}_edges.png"
    seen_before_the_next = []

    def arriving():
        yield images[0]
        for _ in range(600):
            if first.exists():
                break
            time.sleep(0.05)
        seen_before_the_next.append(first.exists())
        yield from images[1:]

    pool = IsolatedPool(workers) if workers else None
    try:
        check_batch(list(detect_edges(arriving(), outdir, SETTINGS, pool)), images, outdir)
    finally:
        if pool is not None:
            pool.shutdown()
    assert seen_before_the_next == [True]


def test_on_a_process_pool(images, tmp_path):
    outdir = tmp_path / "out"
    with ProcessPoolExecutor(2, mp_context=FORK_SERVER) as pool:
        check_batch(list(detect_edges(images, outdir, SETTINGS, pool)), images, outdir)


@pytest.fixture(scope="module")
def dask_executor():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client.get_executor()


@pytest.mark.parametrize("to_folder", [True, False], ids=["files", "arrays"])
def test_on_a_local_dask_cluster(dask_executor, images, tmp_path, to_folder):
    outdir = tmp_path / "out" if to_folder else None
    check_batch(list(detect_edges(images, outdir, SETTINGS, dask_executor)), images, outdir)


EXECUTORS = {
    "none": lambda: contextlib.nullcontext(None),
    "isolated pool": lambda: IsolatedPool(2),
    "process pool": lambda: ProcessPoolExecutor(2, mp_context=FORK_SERVER),
    "thread pool": lambda: ThreadPoolExecutor(2),
}


@pytest.fixture(scope="module")
def slow(tmp_path_factory):
    return slow_picture(tmp_path_factory.mktemp("slow") / "slow.jp2")


@pytest.mark.parametrize("executor", EXECUTORS.values(), ids=list(EXECUTORS))
@pytest.mark.parametrize("timeout, message", [
    (None, "the decoder crashed on this file (killed by SIGKILL)"),
    (0.4, "the decoder took longer than 0.4 s on this file"),
], ids=["crash", "overrun"])
def test_a_decoder_lost_on_a_file_fails_that_file_alone(
        images, slow, tmp_path, executor, timeout, message):
    outdir = tmp_path / "out"
    settings = SETTINGS._replace(timeout=timeout)
    crashing = crash_whoever_opens(slow) if timeout is None else contextlib.nullcontext([0])
    with executor() as runner, crashing as signalled:
        results = list(detect_edges([slow, *images], outdir, settings, runner))
    assert signalled
    lost = [result for result in results if result.source == str(slow)]
    assert lost == [FileResult(str(slow), FAILED, message=message)]
    check_batch([result for result in results if result not in lost], images, outdir)


def test_a_file_that_would_crash_its_decoder_is_refused_by_name(tmp_path):
    source = tmp_path / "crash.png"
    source.write_bytes(DICOM_CRASH.read_bytes())
    assert list(detect_edges([source], None, SETTINGS)) == [
        FileResult(str(source), FAILED, message="not a picture format that quorvale reads: DICOM")]


def test_results_are_plain_picklable_values(images):
    result = process_file(images[0], None, SETTINGS._replace(stages=True))
    assert list(result.images) == ["blurred", "gradient", "suppressed", "edges"]
    copy = pickle.loads(pickle.dumps(result))
    assert copy.source == result.source and copy.status == DETECTED
    for name, image in result.images.items():
        np.testing.assert_array_equal(copy.images[name], image)


def test_stages_are_written_as_8_bit_pngs_and_the_edges_with_1_bit(images, tmp_path):
    result = process_file(images[0], tmp_path, SETTINGS._replace(stages=True))
    stages = canny(images[0], SETTINGS.low, SETTINGS.high, stages=True)
    assert result.outputs == tuple(output_paths(images[0], tmp_path, stages=True).values())
    for path, name, stage in zip(result.outputs, stages._fields, stages):
        if name == "edges":
            np.testing.assert_array_equal(edge_map(path), to_uint8(stage))
            continue
        with Image.open(path) as written:
            assert (written.format, written.mode) == ("PNG", "L")
            np.testing.assert_array_equal(np.asarray(written), to_uint8(stage))


RECORD = {"low": "25", "high": "60", "blur": "1", "suppression": "gradient", "size": "same", "border": "reflect"}


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
@pytest.mark.parametrize("cols", [1, 7, 8, 9, 17, 64])
def test_edge_maps_are_1_bit_pngs_that_read_back_as_0_and_255_with_their_record(cols, dtype, tmp_path):
    edges = np.where(np.random.default_rng(cols).random((5, cols)) < 0.3, 255, 0).astype(dtype)
    edges[0, 0], edges[-1, -1] = 255, 0
    path = _write_png(edges, str(tmp_path / "map_edges.png"), False, RECORD | {"depth": "uint8"}, bilevel=True)
    np.testing.assert_array_equal(edge_map(path), edges.astype(np.uint8))
    assert read_record(path) == RECORD
    with Image.open(path) as written:
        assert written.text == RECORD | {"depth": "uint8"}


@pytest.mark.parametrize("image, text, message", [
    (np.array([[0, 128]], np.uint8), RECORD, "encode_png: a bilevel map holds 0 and 255 alone"),
    (np.array([[0, 254.5] + [0] * 8], np.float32), RECORD, "encode_png: a bilevel map holds 0 and 255 alone"),
    (np.array([[0, np.nan]], np.float32), RECORD, "encode_png: a bilevel map holds 0 and 255 alone"),
    (np.zeros((2, 2), np.uint8), {"low": "été"}, "encode_png: a text is ASCII without NUL"),
    (np.zeros((2, 2), np.uint8), {"": "1"}, "encode_png: a text keyword has 1 to 79 characters, got ''"),
], ids=["byte", "float in a run of 8", "NaN", "text not ASCII", "no keyword"])
def test_an_edge_map_that_cannot_be_written_as_asked_leaves_no_file(image, text, message, tmp_path):
    with pytest.raises(ValueError) as caught:
        _write_png(image, str(tmp_path / "map_edges.png"), False, text, bilevel=True)
    assert str(caught.value) == message
    assert list(tmp_path.iterdir()) == []


def test_the_stage_names_are_the_fields_of_the_stages():
    assert STAGE_NAMES == Stages._fields


def test_to_uint8_rounds_and_clips():
    values = np.array([-3, 0.49, 0.5, 1.5, 254.6, 300, np.nan, np.inf], np.float32)
    np.testing.assert_array_equal(to_uint8(values), [0, 0, 0, 2, 255, 255, 0, 255])


def test_existing_outputs_are_kept_unless_forced(images, tmp_path):
    target = output_paths(images[0], tmp_path, stages=False)["edges"]
    with open(target, "wb") as file:
        file.write(b"keep me")
    refused = process_file(images[0], tmp_path, SETTINGS)
    assert refused == FileResult(str(images[0]), EXISTS, (target,), "output exists")
    with open(target, "rb") as file:
        assert file.read() == b"keep me"
    forced = process_file(images[0], tmp_path, SETTINGS._replace(force=True))
    assert forced.status == WRITTEN
    np.testing.assert_array_equal(edge_map(target), expected_edges(images[0]))


def test_a_missing_file_and_a_clash_fail_alone(images, tmp_path):
    twin = tmp_path / "twin"
    twin.mkdir()
    (twin / "square0.png").write_bytes(images[0].read_bytes())
    sources = [images[0], twin / "square0.png", tmp_path / "missing.png", images[1]]
    results = {r.source: r for r in detect_edges(sources, tmp_path / "out", SETTINGS)}
    assert results[str(twin / "square0.png")].message == f"its output names clash with {images[0]}"
    assert results[str(tmp_path / "missing.png")].message == "no such file"
    assert [results[str(path)].status for path in sources] == [WRITTEN, FAILED, FAILED, WRITTEN]


def test_an_image_too_small_fails_with_the_reason(tmp_path):
    Image.fromarray(np.zeros((5, 40), np.uint8)).save(tmp_path / "thin.png")
    result = process_file(tmp_path / "thin.png", None, Settings(low=20, high=50, blur=1, border="none"))
    assert (result.status, result.message) == (
        FAILED, "canny: a 5x40 image is too small for blur=1: each side needs at least 7 pixels")


@pytest.mark.parametrize("size, border, shape", [("same", "reflect", (40, 40)), ("valid", "reflect", (40, 40)),
                                                 ("valid", "none", (34, 34))])
def test_default_settings_choose_each_files_thresholds(images, size, border, shape):
    result = process_file(images[0], None, Settings(size=size, overlay=True, border=border))
    assert result.thresholds == thresholds(images[0], border=border)
    np.testing.assert_array_equal(result.images["edges"], to_uint8(canny(images[0], size=size, border=border)))
    assert result.images["edges"].shape == shape
    assert result.images["overlay"].shape == (40, 40, 3)
