"""Threads: every computation lets other Python threads run while it computes, and a storm of
threads running them on shared and private tensors, while other threads re-initialise, drop,
replace and view the shared ones, gives the serial results bit for bit."""
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image
from skimage import data

import _quorvale as q
from tensor_arrays import tensor

LOW, HIGH = 60.0, 140.0  # thresholds on raw gray levels that keep both classes populated

# One tensor in, a tensor or a string out.
COMPUTATIONS = {
    "gaussian_blur": lambda t: q.gaussian_blur(t, 2),
    "sobel_operator": q.sobel_operator,
    "non_max_suppression": q.non_max_suppression,
    "double_threshold": lambda t: q.double_threshold(t, LOW, HIGH),
    "hysterisis": lambda t: q.hysterisis(t, LOW, HIGH),
    "repr": repr,
}

# Crops of different shapes, so that a result computed from the wrong tensor cannot match.
PICTURES = {
    "camera": data.camera()[100:196, 150:278],
    "coins": data.coins()[40:120, 60:172],
    "moon": data.moon()[200:264, 100:250],
}


def fingerprint(result):
    """A result as comparable, hashable bits: the text, or the extents and the element bytes."""
    return result if isinstance(result, str) else (tuple(result.dims), bytes(memoryview(result)))


def chain(t):
    """The stages one after another, each on the previous stage's private result."""
    return q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(t))), LOW, HIGH)


@pytest.fixture(scope="module")
def picture_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pictures")
    paths = {}
    for name, pixels in PICTURES.items():
        paths[name] = str(folder / f"{name}.png")
        Image.fromarray(pixels).save(paths[name])
    return paths


# --- the interpreter lock is released -----------------------------------------------------------


@pytest.fixture
def no_forced_switches():
    """While the test runs, a thread holding the interpreter lock keeps it until it blocks."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(before)


def other_thread_progress(call, attempts=100):
    """How far a counting thread got during `call`, summed over attempts until it moved at all.

    The counter thread sleeps between increments, so it waits for the lock only while this
    thread holds it; with no forced switches it can only count while `call` runs without it.
    """
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0005)

    thread = threading.Thread(target=counter)
    thread.start()
    progress = 0
    try:
        for _ in range(attempts):
            before = count[0]
            call()
            progress += count[0] - before
            if progress:
                break
    finally:
        stop.set()
        thread.join()
    return progress


@pytest.fixture(scope="module")
def large_picture():
    return tensor(np.tile(data.camera(), (2, 2)).astype(np.float32))


@pytest.fixture(scope="module")
def large_picture_file(large_picture, tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.png"
    Image.fromarray(np.asarray(large_picture).astype(np.uint8)).save(path)
    return str(path)


@pytest.mark.parametrize("name", [*COMPUTATIONS, "imread"])
def test_each_computation_lets_other_threads_run(name, large_picture, large_picture_file,
                                                 no_forced_switches, capfd):
    if name == "imread":
        call = lambda: q.imread(large_picture_file)  # noqa: E731
    else:
        call = lambda: COMPUTATIONS[name](large_picture)  # noqa: E731
    assert other_thread_progress(call) > 0


def test_a_call_that_reads_python_objects_keeps_the_lock(no_forced_switches):
    # The probe's control: while the lock is held nothing else runs, however long the call takes.
    rows = [[float(i)] * 500 for i in range(500)]
    assert other_thread_progress(lambda: q.from_list(rows), attempts=1) == 0


# --- the storm ----------------------------------------------------------------------------------

ROUNDS = 12


def test_a_thread_storm_gives_the_serial_results_bit_for_bit(picture_files, capfd):
    expected = {(name, key): fingerprint(compute(tensor(pixels)))
                for name, compute in COMPUTATIONS.items() for key, pixels in PICTURES.items()}
    expected.update({("chain", key): fingerprint(chain(tensor(pixels)))
                     for key, pixels in PICTURES.items()})
    expected.update({("imread", key): fingerprint(q.imread(path))
                     for key, path in picture_files.items()})

    shared = {key: tensor(pixels) for key, pixels in PICTURES.items()}
    done = threading.Event()

    def compare(seen, mismatches, what, key, result):
        seen.add(what)
        if fingerprint(result) != expected[what, key]:
            mismatches.append((what, key))

    def worker():
        seen, mismatches = set(), []
        own = {key: tensor(pixels) for key, pixels in PICTURES.items()}
        for _ in range(ROUNDS):
            for key in PICTURES:
                for name, compute in COMPUTATIONS.items():
                    try:
                        # The call's own argument may be the tensor's last reference.
                        compare(seen, mismatches, name, key, compute(shared[key]))
                    except KeyError:  # dropped this instant; it is back at once
                        pass
                    compare(seen, mismatches, name, key, compute(own[key]))
                compare(seen, mismatches, "chain", key, chain(own[key]))
                compare(seen, mismatches, "imread", key, q.imread(picture_files[key]))
        return seen, mismatches

    def reinitialise():
        while not done.is_set():
            for key in PICTURES:
                for args in [(3, 4), (), (2, [5, 5]), (7,)]:
                    try:
                        shared[key].__init__(*args)  # ignored: the tensor is constructed
                    except KeyError:
                        pass

    def drop_and_replace():
        while not done.is_set():
            for key, pixels in PICTURES.items():
                shared[key] = tensor(pixels)
                del shared[key]
                shared[key] = tensor(pixels)

    def view():
        views, wrong = [], 0
        while not done.is_set():
            for key, pixels in PICTURES.items():
                try:
                    views.append((key, np.asarray(shared[key])))  # keeps its tensor alive
                    wrong += not np.array_equal(memoryview(shared[key]), pixels)
                except KeyError:
                    pass
            wrong += sum(not np.array_equal(array, PICTURES[key]) for key, array in views)
            del views[:-6]
        return wrong

    with ThreadPoolExecutor(max_workers=6) as pool:
        mutators = [pool.submit(task) for task in (reinitialise, drop_and_replace, view)]
        workers = [pool.submit(worker) for _ in range(3)]
        try:
            results = [future.result() for future in workers]
        finally:
            done.set()
        wrong_views = mutators[2].result()
        for future in mutators:
            future.result()

    for seen, mismatches in results:
        assert seen == {what for what, _ in expected}
        assert mismatches == []
    assert wrong_views == 0
    assert {key: tuple(t.dims) for key, t in shared.items()} == {
        key: pixels.shape for key, pixels in PICTURES.items()}
