"""Threads: every computation lets other Python threads run while it computes; a tensor that
another thread re-initialises, drops, replaces or views meanwhile is read as it was; and a storm
of threads doing all of that at once gives the serial results bit for bit."""
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image
from skimage import data

import _quorvale as q
from quorvale import stage_chain
from tensor_arrays import tensor

LOW, HIGH = 60.0, 140.0  # thresholds on raw gray levels that keep both classes populated

# Each computation as its function and the arguments after the tensor.
COMPUTATIONS = {
    "gaussian_blur": (q.gaussian_blur, (2,)),
    "sobel_operator": (q.sobel_operator, ()),
    "non_max_suppression": (q.non_max_suppression, ()),
    "double_threshold": (q.double_threshold, (LOW, HIGH)),
    "hysterisis": (q.hysterisis, (LOW, HIGH)),
    "repr": (repr, ()),
}

# Crops of different shapes, so that a result computed from the wrong tensor cannot match.
PICTURES = {
    "camera": data.camera()[100:196, 150:278],
    "coins": data.coins()[40:120, 60:172],
    "moon": data.moon()[200:264, 100:250],
}
# Large enough that each computation lasts a few milliseconds: time for another thread to act.
LARGE = np.tile(data.camera(), (2, 2))


def compute(name, t):
    function, arguments = COMPUTATIONS[name]
    return function(t, *arguments)


def fingerprint(result):
    """A result as comparable, hashable bits: the text, or the extents and the element bytes."""
    return result if isinstance(result, str) else (tuple(result.dims), bytes(memoryview(result)))


def chain(t):
    """Every stage of the detector, each reading the previous one's private result."""
    return tuple(fingerprint(stage) for stage in stage_chain(t, LOW, HIGH, suppression="gradient"))


@pytest.fixture(scope="module")
def picture_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pictures")
    paths = {}
    for name, pixels in {**PICTURES, "large": LARGE}.items():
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


@pytest.mark.parametrize("name", [*COMPUTATIONS, "imread"])
def test_each_computation_lets_other_threads_run(name, picture_files, no_forced_switches, capfd):
    if name == "imread":
        call = lambda: q.imread(picture_files["large"])  # noqa: E731
    else:
        large = tensor(LARGE)
        call = lambda: compute(name, large)  # noqa: E731
    assert other_thread_progress(call) > 0


def test_a_call_that_reads_python_objects_keeps_the_lock(no_forced_switches):
    # The probe's control: while the lock is held nothing else runs, however long the call takes.
    rows = [[float(i)] * 500 for i in range(500)]
    assert other_thread_progress(lambda: q.from_list(rows), attempts=1) == 0


# --- another thread acts on the tensor while a computation reads it -----------------------------

# Each takes the slot holding the computation's tensor; "drop" and "replace" leave the call's own
# argument as the tensor's only reference.
MUTATIONS = {
    "re-initialise": lambda slot: [slot["tensor"].__init__(*args) for args in [(3, 4), (), (7,)]],
    "drop": lambda slot: slot.pop("tensor"),
    "replace": lambda slot: slot.update(tensor=q.Tensor(3, 4)),
    "view": lambda slot: slot.update(view=np.asarray(slot["tensor"]),
                                     total=np.asarray(slot["tensor"]).sum()),
}


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("name", COMPUTATIONS)
def test_a_tensor_changed_by_another_thread_during_a_computation_is_read_as_it_was(
        name, mutation, no_forced_switches, capfd):
    function, arguments = COMPUTATIONS[name]
    expected = fingerprint(function(tensor(LARGE), *arguments))
    for _ in range(50):  # until the other thread acted while the computation ran
        slot = {"tensor": tensor(LARGE)}
        died_in = []
        weakref.finalize(slot["tensor"], lambda: died_in.append(threading.current_thread()))
        go, began = threading.Event(), threading.Event()

        def act():
            go.wait()
            began.set()  # holding the lock, which only the computation gives up meanwhile
            MUTATIONS[mutation](slot)

        other = threading.Thread(target=act)
        other.start()
        go.set()  # the other thread now waits for the lock, which only the computation gives up
        result = function(slot["tensor"], *arguments)
        during = began.is_set()
        other.join()
        assert fingerprint(result) == expected
        if during:
            break
    assert during
    if mutation in ("drop", "replace"):
        assert died_in == [threading.current_thread()]  # freed by the call's end, not before
    else:
        assert slot["tensor"].dims == list(LARGE.shape) and died_in == []
    if mutation == "view":
        assert np.array_equal(slot["view"], LARGE)
        assert slot["total"] == LARGE.astype(np.float32).sum()


# --- the storm ----------------------------------------------------------------------------------

ROUNDS = 12


def test_a_thread_storm_gives_the_serial_results_bit_for_bit(picture_files, capfd):
    expected = {(name, key): fingerprint(compute(name, tensor(pixels)))
                for name in COMPUTATIONS for key, pixels in PICTURES.items()}
    expected.update({("chain", key): chain(tensor(pixels)) for key, pixels in PICTURES.items()})
    expected.update({("imread", key): fingerprint(q.imread(picture_files[key])) for key in PICTURES})

    shared = {key: tensor(pixels) for key, pixels in PICTURES.items()}
    done = threading.Event()

    def worker():
        seen, mismatches = set(), []

        def check(what, key, bits):
            seen.add(what)
            if bits != expected[what, key]:
                mismatches.append((what, key))

        own = {key: tensor(pixels) for key, pixels in PICTURES.items()}
        for _ in range(ROUNDS):
            for key in PICTURES:
                for name, (function, arguments) in COMPUTATIONS.items():
                    try:
                        check(name, key, fingerprint(function(shared[key], *arguments)))
                    except KeyError:  # dropped this instant; it is back at once
                        pass
                    check(name, key, fingerprint(function(own[key], *arguments)))
                check("chain", key, chain(own[key]))
                check("imread", key, fingerprint(q.imread(picture_files[key])))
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
