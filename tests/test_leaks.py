"""Every call of the module, error paths included, repeated many times leaves memory flat.

The calls and the readings are those of scripts/leaks.py, which prints the figures per 100,000
calls. The bounds here are generous: a call that leaks anything at all per call (one Python
object, or one small array such as a tensor's extents) exceeds them many times over.
"""
import sys
from pathlib import Path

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
