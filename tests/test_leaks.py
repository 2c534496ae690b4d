"""Every call of the module, error paths included, repeated many times leaves memory flat.

The calls and the readings are those of scripts/leaks.py, which prints the figures per 100,000
calls. The bounds here are generous: a call that leaks anything at all per call (one Python
object, or one small array such as a tensor's extents) exceeds them many times over.
"""
import os
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import leaks  # noqa: E402
from quorvale.native_output import silence_native_output  # noqa: E402
from sanitizers import address_sanitizer_loaded  # noqa: E402

CALLS = 10_000
MAX_RSS = 4 << 20  # bytes; one leaked 48x64 tensor per call would add 120 MB
MAX_HEAP = 64 << 10  # bytes; one leaked extents array per call would add 320 KB
MAX_OBJECTS = 200  # memory blocks of live Python objects; one per call would add 10,000
# Not one file descriptor: OpenCV's HDR decoder leaked one per broken file until no file opened.
MAX_FDS = 0


pytestmark = pytest.mark.skipif(
    address_sanitizer_loaded(),
    reason="ASan's allocator and quarantine hide the heap and hold freed memory resident",
)


@pytest.fixture(scope="module")
def calls(tmp_path_factory):
    return dict(leaks.calls(leaks.make_files(tmp_path_factory.mktemp("images"))))


@pytest.mark.parametrize("name", [name for name, _ in leaks.calls({})])
def test_repeated_call_leaves_memory_flat(calls, name):
    with leaks.no_window_system(), silence_native_output():
        rss, heap, objects, fds = leaks.growth(calls[name], CALLS)
    assert rss <= MAX_RSS, f"resident size grew by {rss} bytes over {CALLS} calls"
    assert heap <= MAX_HEAP, f"C heap grew by {heap} bytes over {CALLS} calls"
    assert objects <= MAX_OBJECTS, f"{objects} more Python memory blocks after {CALLS} calls"
    assert fds <= MAX_FDS, f"{fds} more open file descriptors after {CALLS} calls"


CALL_IN_A_LOOP = """
import resource, sys
import numpy as np
import _quorvale as q
import quorvale
from quorvale import silence_native_stdout, stage_chain
path = sys.argv[1]
with silence_native_stdout():
    for _ in range(3):
        {call}
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(20):
        {call}
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
print(faults / 20)
"""

# Results dropped before the next call, as a loop over pictures drops them: each call, and the
# most fresh pages it may fault in.
CALLS_IN_A_LOOP = {
    # The C library gave the chain's 1 MB stages back to the system together.
    "stage chain from a file": ("stage_chain(q.imread(path), 20, 60)", 40),
    # The map was made by the package's module and freed by _quorvale's Tensor, each module
    # keeping the arrays that it freed for itself.
    "canny from a file": ("quorvale.canny(path)", 40),
    "canny with thresholds, float map": ("quorvale.canny(path, 20, 60)", 40),
    "canny with thresholds, byte map": ("quorvale.canny(path, 20, 60, dtype=np.uint8)", 40),
    # The positions, their located values and the refinement's columns were fresh memory: 1400
    # pages a call. The native threads' small scratch still comes from the C library's arena of
    # each thread, which gives its top back after the call.
    "edge_points from a file": ("quorvale.edge_points(path, 20, 60)", 100),
}


@pytest.mark.parametrize("call, most", CALLS_IN_A_LOOP.values(), ids=list(CALLS_IN_A_LOOP))
def test_calls_in_a_loop_fault_in_no_fresh_pages(call, most, tmp_path):
    # A 512x512 picture's 1 MB results faulted in again on every call, 1200 pages for the chain,
    # which took longer than its work. In a fresh interpreter, as a user's script runs them.
    path = tmp_path / "picture.png"
    cv2.imwrite(str(path), np.random.default_rng(5).integers(0, 256, (512, 512)).astype(np.uint8))
    # Importing dask's distributed sets MALLOC_TRIM_THRESHOLD_ for the whole process, and with
    # it the C library gives back even OpenCV's decoded picture on every call.
    env = {name: value for name, value in os.environ.items() if not name.startswith("MALLOC_")}
    done = subprocess.run([sys.executable, "-c", CALL_IN_A_LOOP.format(call=call), path], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < most, f"{done.stdout.strip()} page faults a call"
