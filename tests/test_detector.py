"""quorvale.canny, the fused multi-core detector, against the NumPy float32 reference bit for
bit: photographs and noise, every kind of input, thread counts, pictures that are not finite,
sizes around the vector lanes and the row stripes, array layouts, and calls from several Python
threads at once."""
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

import numpy as np
import pytest

import reference_canny as ref
from detector_pictures import PHOTOGRAPHS, edge_shapes, noise, non_finite_pictures
from sanitizers import address_sanitizer_loaded
from quorvale import Tensor, from_numpy, silence_native_stdout, stage_chain
from quorvale import canny as canny_any_size

BORDERS = ["reflect", "none"]


def canny(*args, border="reflect", **options):
    """The detector's map as the reference computes it: with the border extended, or without
    (its valid map, which the input-sized one frames)."""
    return canny_any_size(*args, border=border, size="valid", **options)

SUPPRESSIONS = ["gradient", "any"]
THRESHOLDS = [(20, 60), (35, 35), (0, 40), (0, 0)]
THREADS = [1, 2, 3, 7]


@lru_cache(maxsize=None)
def photograph(name):
    return PHOTOGRAPHS[name]()


def as_float32(image):
    with np.errstate(over="ignore"):  # float64 beyond the float32 range becomes infinite
        return np.asarray(image, dtype=np.float32)


@pytest.fixture(scope="module")
def reference_edges():
    """The reference's edges; the suppressed stage of each picture is computed once for the module."""
    suppressed = {}

    def edges(image, blur, low, high, suppression, border="reflect"):
        image = as_float32(image)
        if border == "reflect":
            image = ref.extended(image, blur)
        key = (image.shape, image.tobytes(), blur, suppression)
        if key not in suppressed:
            suppressed[key] = ref.suppressed_stages(image, blur, suppression)[-1]
        edges = ref.hysterisis(suppressed[key], low, high)
        return edges[1:-1, 1:-1] if border == "reflect" else edges

    yield edges
    photograph.cache_clear()


def assert_same_edges(actual, expected, what=""):
    actual = np.asarray(actual)
    assert actual.dtype == np.float32 and actual.shape == expected.shape, what
    mismatches = np.argwhere(actual != expected)
    assert mismatches.size == 0, f"{what}: {len(mismatches)} pixels differ, first at {mismatches[0].tolist()}"


@pytest.mark.parametrize("border", BORDERS)
@pytest.mark.parametrize("suppression", SUPPRESSIONS)
@pytest.mark.parametrize("blur", [1, 2, 3])
@pytest.mark.parametrize("name", sorted(PHOTOGRAPHS))
def test_photographs_and_noise_match_the_reference(reference_edges, name, blur, suppression, border):
    image = photograph(name)
    for low, high in THRESHOLDS:
        expected = reference_edges(image, blur, low, high, suppression, border)
        for threads in THREADS:
            edges = canny(image, low, high, blur, threads=threads, suppression=suppression, border=border)
            assert_same_edges(edges, expected, f"low={low} high={high} threads={threads}")


# Each kind of input reaches the detector by its own road: uint8 arrays without a float copy,
# other arrays through a float32 Tensor, Tensors as they are.
KINDS = {
    "uint8 array": lambda levels: levels.astype(np.uint8),
    "float32 array": lambda levels: levels.astype(np.float32),
    "float64 array": lambda levels: levels.astype(np.float64),
    "float64 between floats": lambda levels: levels + np.linspace(0, 1e-3, levels.size).reshape(levels.shape),
    "int16 array": lambda levels: levels.astype(np.int16),
    "Tensor": lambda levels: from_numpy(levels.astype(np.float32)),
}


@pytest.mark.parametrize("suppression", SUPPRESSIONS)
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_input_matches_the_reference(reference_edges, kind, blur, suppression):
    image = KINDS[kind](photograph("camera_odd"))
    before = np.array(image, copy=True)
    expected = reference_edges(np.asarray(image), blur, 20, 60, suppression)
    for threads in THREADS:
        edges = canny(image, 20, 60, blur, threads=threads, suppression=suppression)
        assert isinstance(edges, Tensor if isinstance(image, Tensor) else np.ndarray)
        assert_same_edges(edges, expected, f"threads={threads}")
    assert np.array_equal(np.asarray(image), before)


NON_FINITE = non_finite_pictures()


@pytest.mark.parametrize("suppression", SUPPRESSIONS)
@pytest.mark.parametrize(
    "name, blur, border",
    [(name, blur, border) for name in sorted(NON_FINITE) for blur in (1, 2) for border in BORDERS
     if border == "reflect" or min(NON_FINITE[name].shape) >= 4 * blur + 3],
)
def test_pictures_that_are_not_finite_match_the_reference(reference_edges, name, blur, border, suppression):
    image = NON_FINITE[name]
    expected = reference_edges(image, blur, 20, 60, suppression, border)
    staged = canny(image, 20, 60, blur, stages=True, suppression=suppression, border=border).edges
    assert_same_edges(staged, expected, "stages")
    for make in (lambda x: x, lambda x: x.astype(np.float64), from_numpy):
        for threads in (1, 3):
            edges = canny(make(image), 20, 60, blur, threads=threads, suppression=suppression, border=border)
            assert_same_edges(edges, expected, f"{type(make(image)).__name__} threads={threads}")


@pytest.mark.parametrize("suppression", SUPPRESSIONS)
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize(
    "picture",
    [lambda: noise(37, 45, 3), lambda: noise(37, 45, 4, np.float32), lambda: NON_FINITE["nan_centre"]],
    ids=["uint8", "float32", "not finite"],
)
def test_the_input_sized_map_is_the_valid_map_in_a_zero_frame(picture, blur, suppression):
    # Written straight into the frame by the fused route, framed afterwards by the staged one.
    image = picture()
    margin = 2 * blur + 1
    for make in (lambda x: x, from_numpy):
        for threads in (1, 3):
            same = canny_any_size(make(image), 20, 60, blur, threads=threads, suppression=suppression, border="none")
            valid = canny(make(image), 20, 60, blur, threads=threads, suppression=suppression, border="none")
            framed = np.zeros(image.shape, np.float32)
            framed[margin:-margin, margin:-margin] = valid
            np.testing.assert_array_equal(np.asarray(same), framed)


def test_float64_beyond_the_float32_range_is_infinite(reference_edges):
    image = photograph("camera_odd")[:40, :50].astype(np.float64)
    image[12, 30] = 1e39
    image[30, 7] = -1e300
    expected = reference_edges(image, 1, 20, 60, "gradient")
    assert_same_edges(canny(image, 20, 60), expected)
    assert_same_edges(canny(image, 20, 60, stages=True).edges, expected)


@pytest.mark.parametrize(
    "blur, rows, cols", [(blur, rows, cols) for blur in (1, 2, 3) for rows, cols in edge_shapes(blur)]
)
def test_sizes_around_lanes_and_stripes_match_the_reference(reference_edges, blur, rows, cols):
    # The sizes put the valid map's width around the vector lanes; the border extended, the map
    # is two pixels wider than the picture and lands elsewhere.
    seed = rows * 1000 + cols
    for image in (noise(rows, cols, seed), noise(rows, cols, seed, np.float32)):
        for suppression, border in zip(SUPPRESSIONS, BORDERS):
            expected = reference_edges(image, blur, 20, 60, suppression, border)
            for threads in (1, 2, 7):
                edges = canny(image, 20, 60, blur, threads=threads, suppression=suppression, border=border)
                assert_same_edges(edges, expected, f"{image.dtype} {suppression} {border} threads={threads}")


@pytest.mark.parametrize("rows, cols, threads", [(2000, 2000, None), (2000, 2000, 2), (3000, 4000, None)])
def test_pictures_whose_magnitudes_are_kept_or_recomputed_give_the_stage_chain_s_edges(rows, cols, threads):
    # 4 M pixels on 2 threads keep their magnitudes between the detector's passes, 12 M pixels
    # compute them again, and so do 4 M pixels on more than 4 threads: at the defaults and on 2
    # threads, against the stage chain on the picture mirrored at its border.
    image = np.kron(noise(rows // 8, cols // 8, rows), np.ones((8, 8), np.uint8))
    image = (image.astype(np.int16) + noise(rows, cols, cols) // 16).astype(np.uint8)
    pad = 4
    with silence_native_stdout():
        chain = stage_chain(from_numpy(np.pad(image, pad, mode="reflect")), 20, 60, 1, "gradient")
    expected = np.asarray(chain.edges)[1:-1, 1:-1]
    assert_same_edges(canny_any_size(image, 20, 60, threads=threads), expected)
    assert np.array_equal(canny_any_size(image, 20, 60, dtype=np.uint8, threads=threads), expected.astype(np.uint8))


LAYOUTS = {
    "uint8 column slice": lambda a: a[:, 5:97],
    "uint8 every other row": lambda a: a[::2, 3:],
    "uint8 rows and columns stepped": lambda a: a[1::3, 2:120:2],
    "uint8 reversed columns": lambda a: a[:, ::-1],
    "uint8 reversed rows": lambda a: a[::-1],
    "uint8 repeated row": lambda a: np.broadcast_to(a[40], (30, a.shape[1])),
    "uint8 Fortran order": np.asfortranarray,
    "uint8 transposed": lambda a: a.T,
    "float32 Fortran order": lambda a: np.asfortranarray(a, dtype=np.float32),
    "float32 column slice": lambda a: a.astype(np.float32)[:, 7:99],
    "float64 Fortran order": lambda a: np.asfortranarray(a, dtype=np.float64),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_array_layouts_give_the_edges_of_their_values(reference_edges, layout):
    image = LAYOUTS[layout](photograph("camera_odd")[:120, :150])
    expected = reference_edges(np.ascontiguousarray(image), 1, 20, 60, "gradient")
    for threads in (1, 3):
        assert_same_edges(canny(image, 20, 60, threads=threads), expected, f"threads={threads}")


def test_calls_from_several_python_threads_give_the_serial_results():
    cases = [
        (name, blur, suppression, threads)
        for name in ("camera", "coins_odd", "noise_float")
        for blur in (1, 2)
        for suppression in SUPPRESSIONS
        for threads in (1, 2, 3)
    ]

    def run(case):
        name, blur, suppression, threads = case
        return canny(photograph(name), 20, 60, blur, threads=threads, suppression=suppression)

    serial = [run(case) for case in cases]
    assert any(edges.any() for edges in serial)
    with ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(3):
            for case, edges, expected in zip(cases, pool.map(run, cases), serial):
                assert_same_edges(edges, expected, str(case))


def exit_status_within(pid, seconds):
    """The child's exit code, or None after killing it when it has not ended in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


FORKED_OUTCOMES = {0: "same edges", 1: "other edges", 2: "an exception", None: "no end within 60 s"}


def wait_for_ending_threads(seconds=5.0):
    """Returns once the process's threads stay the same for 20 ms. A thread that Python has
    joined may still be ending in the C library, where AddressSanitizer's runtime (which does not
    lock its allocator around fork) frees its caches: a child forked then inherits those locks
    held, and its first allocation never returns."""
    deadline = time.monotonic() + seconds
    seen = set(os.listdir("/proc/self/task"))
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now = set(os.listdir("/proc/self/task"))
        if now == seen:
            return
        seen = now


def forked_outcome(expected, image):
    """What a forked child's canny gave: a name from FORKED_OUTCOMES, or its exit status."""
    wait_for_ending_threads()
    pid = os.fork()
    if pid == 0:  # the child: nothing of pytest's may run here
        try:
            os._exit(0 if np.array_equal(canny(image, 20, 60, threads=3), expected) else 1)
        finally:
            os._exit(2)
    status = exit_status_within(pid, 60)
    return FORKED_OUTCOMES.get(status, f"exit status {status}")


@pytest.mark.parametrize("pool", ["idle", "at work"])
def test_a_forked_child_runs_on_a_pool_of_its_own(pool):
    # The parent's pool threads do not exist in the child, whether the pool was idle or at work.
    if pool == "at work" and address_sanitizer_loaded():
        pytest.skip("GCC 12's AddressSanitizer does not lock its allocator around fork: a child "
                    "forked while another thread allocates may inherit that lock held")
    image = photograph("camera")
    expected = canny(image, 20, 60, threads=3)
    if pool == "idle":
        assert forked_outcome(expected, image) == "same edges"
        return
    stop = threading.Event()

    def keep_the_pool_busy():
        while not stop.is_set():
            canny(image, 20, 60, threads=3)

    busy = threading.Thread(target=keep_the_pool_busy)
    busy.start()
    try:
        for _ in range(3):
            assert forked_outcome(expected, image) == "same edges"
    finally:
        stop.set()
        busy.join()


BYTE_TYPES = {"uint8": (np.uint8, 255), "bool": (bool, True)}

# From 4 M pixels on, the classes of hysteresis lie in the edge map's own memory, which they then
# become, band after band: across bands of every height, and one band where the rows are so
# short that each overwrites the rows of many above it.
@pytest.mark.parametrize("shape", [(2100, 2100), (600_000, 14), (14, 600_000)], ids=["square", "tall", "wide"])
@pytest.mark.parametrize("border, size", [("reflect", "same"), ("none", "valid")])
def test_large_byte_maps_are_the_float_map_in_bytes(shape, border, size):
    image = np.kron(noise(-(-shape[0] // 4), -(-shape[1] // 4), shape[0] + shape[1]),
                    np.ones((4, 4), np.uint8))[: shape[0], : shape[1]]
    values = np.asarray(canny_any_size(image, 20, 60, border=border, size=size))
    assert values.any()
    for threads in (1, 2, None):
        for kind, on in BYTE_TYPES.values():
            edges = canny_any_size(image, 20, 60, threads=threads, border=border, size=size, dtype=kind)
            assert np.array_equal(edges, np.where(values == 255, on, 0).astype(kind)), (kind, threads)

BYTE_CASES = {
    "photograph": lambda: photograph("astronaut_odd"),
    "float noise": lambda: photograph("noise_float"),
    "Tensor": lambda: from_numpy(photograph("coins_odd").astype(np.float32)),
    "not finite": lambda: NON_FINITE["inf_and_minus_inf_near"],
    "one pixel": lambda: np.array([[7]], np.uint8),
}


@pytest.mark.parametrize("dtype", BYTE_TYPES)
@pytest.mark.parametrize("case, border, size", [
    (case, border, size) for case in BYTE_CASES
    for border, size in [("reflect", "same"), ("none", "same"), ("none", "valid")]
    if border == "reflect" or case != "one pixel"
])
def test_byte_maps_are_the_float_map_in_bytes(case, border, size, dtype):
    image = BYTE_CASES[case]()
    kind, on = BYTE_TYPES[dtype]
    for suppression in SUPPRESSIONS:
        for low, high in [(20, 60), (None, None)]:
            values = np.asarray(canny_any_size(image, low, high, suppression=suppression, border=border, size=size))
            for threads in (1, 3):
                edges = canny_any_size(image, low, high, threads=threads, suppression=suppression, border=border,
                                       size=size, dtype=kind)
                assert isinstance(edges, np.ndarray) and edges.dtype == np.dtype(kind) and edges.flags.c_contiguous
                assert np.array_equal(edges, np.where(values == 255, on, 0).astype(kind)), (suppression, low, threads)


@pytest.mark.parametrize("dtype, message", [
    (np.int16, "dtype must be float32, uint8 or bool, got <class 'numpy.int16'>"),
    ("float64", "dtype must be float32, uint8 or bool, got 'float64'"),
    (None, "dtype must be float32, uint8 or bool, got None"),
    ("no such type", "dtype must be float32, uint8 or bool, got 'no such type'"),
])
def test_other_edge_types_are_refused(dtype, message):
    with pytest.raises(ValueError) as refused:
        canny_any_size(photograph("noise"), 20, 60, dtype=dtype)
    assert str(refused.value) == message


def test_stages_come_in_float32_only():
    with pytest.raises(ValueError, match="dtype=uint8 is for the edge map alone: stages=True gives float32 stages"):
        canny_any_size(photograph("noise"), 20, 60, stages=True, dtype=np.uint8)
    assert canny_any_size(photograph("noise"), 20, 60, stages=True, dtype="float32").edges.dtype == np.float32
