"""imshow in real windows: a private Xvfb, window capture, key presses, and no window system."""
import json
import os
import select
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _quorvale as q
from xvfb_display import XvfbDisplay, environment_without_display, unused_display

# Tensor values and the bytes that the window must show for them: truncation toward zero, then
# the low 8 bits, with no clamping.
SHOWN_VALUES = [[50.7, 0.0, 255.0, 255.9], [256.0, -1.0, 300.0, 128.0]]
SHOWN_BYTES = [[50, 0, 255, 255], [0, 255, 44, 128]]
# Large enough that the window shows the image at 1:1 beside OpenCV's toolbar.
BLOCK = 40

# Runs in a child process so that each window system connection ends with its process.
CHILD = r"""
import json, sys
import _quorvale as q

case = json.loads(sys.argv[1])
rows, block = case["rows"], case["block"]
image = q.from_list([[rows[r // block][c // block] for c in range(len(rows[0]) * block)]
                     for r in range(len(rows) * block)])
before = repr(image)
kwargs = dict(case["kwargs"])
if case.get("title_bytes") is not None:
    kwargs["title"] = bytearray(case["title_bytes"].encode())

def show():
    q.imshow(image, *case["args"], **kwargs)
    return "unchanged" if repr(image) == before else "changed"

if case["mode"] == "once":
    print("returned", show(), flush=True)
else:
    for line in sys.stdin:
        print("shown", show(), flush=True)
"""

WINDOW_CASES = {
    "default title, waits for a key": dict(title="Plexwright", args=[], kwargs={}),
    "custom title, waits for a key": dict(title="quorvale edges", args=["quorvale edges", 0],
                                          kwargs={}),
    "default title, positive delay": dict(title="Plexwright", args=[],
                                          kwargs={"delay_ms": 150}),
    "bytearray title, positive delay": dict(title="Kanten – Stufe 3", args=[],
                                            kwargs={"delay_ms": 150},
                                            title_bytes="Kanten – Stufe 3"),
}


def child_environment(base):
    module_dir = str(Path(q.__file__).resolve().parent)
    env = dict(base)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    return env


def start_child(display, case):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, json.dumps(case)],
        env=child_environment(display.environment()), stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop_child(child):
    if child.poll() is None:
        child.kill()
    child.wait()
    for stream in (child.stdin, child.stdout, child.stderr):
        stream.close()


def read_line(child, timeout=60.0):
    """The child's next line of output, or "" when none comes in time."""
    if not select.select([child.stdout], [], [], timeout)[0]:
        return ""
    return child.stdout.readline()


def child_failure(child):
    """What the child said, for a failed assertion: it may have died before showing anything."""
    if child.poll() is None:
        return "the child is still running but shows no such window"
    return f"the child exited with {child.returncode}: {child.stderr.read()}"


@pytest.fixture(scope="module")
def display():
    server = XvfbDisplay()
    yield server
    server.stop()


def expected_picture():
    return np.kron(np.array(SHOWN_BYTES, dtype=np.int16), np.ones((BLOCK, BLOCK), np.int16))


def wait_for_exit(child, display, window, presses=5):
    """Presses a key until the child's imshow returns; False if it never does."""
    for _ in range(presses):
        display.press_key(window)
        try:
            child.wait(timeout=2)
            return True
        except subprocess.TimeoutExpired:
            continue
    return False


@pytest.mark.parametrize("name", list(WINDOW_CASES))
def test_window_shows_the_byte_rule(display, name):
    setting = WINDOW_CASES[name]
    positive_delay = setting["kwargs"].get("delay_ms", 0) > 0
    case = dict(rows=SHOWN_VALUES, block=BLOCK, args=setting["args"], kwargs=setting["kwargs"],
                title_bytes=setting.get("title_bytes"),
                mode="repeat" if positive_delay else "once")
    child = start_child(display, case)
    try:
        if positive_delay:
            # Each round shows the image again and returns by itself after the delay, no key
            # pressed; the window keeps its picture after the call.
            position = None
            for _ in range(15):
                child.stdin.write("show\n")
                child.stdin.flush()
                assert read_line(child) == "shown unchanged\n", child_failure(child)
                window = display.find_window(setting["title"], child)
                assert window is not None, child_failure(child)
                position = display.wait_for_picture(window, expected_picture(), timeout=3)
                if position is not None:
                    break
            assert position is not None
            child.stdin.close()
            assert child.wait(timeout=30) == 0
        else:
            window = display.find_window(setting["title"], child)
            assert window is not None, child_failure(child)
            assert display.wait_for_picture(window, expected_picture()) is not None
            assert child.poll() is None, "imshow returned before a key was pressed"
            assert wait_for_exit(child, display, window)
            assert child.returncode == 0
            assert child.stdout.read() == "returned unchanged\n"
    finally:
        stop_child(child)


RANK_ERROR_CHILD = r"""
import sys
import _quorvale as q
tensors = {"rank 0": q.Tensor(), "rank 1": q.Tensor(4), "rank 3": q.Tensor(2, 3, 4)}
for title, tensor in tensors.items():
    try:
        q.imshow(tensor, title)
        print(title, "returned", flush=True)
    except RuntimeError as error:
        print(title, error, flush=True)
sys.stdin.read()
"""


def test_wrong_rank_is_refused_after_the_window_is_made(display):
    child = subprocess.Popen(
        [sys.executable, "-c", RANK_ERROR_CHILD], env=child_environment(display.environment()),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = [read_line(child) for _ in range(3)]
        assert lines == [f"rank {n} tensor2mat: unsupported image format\n" for n in (0, 1, 3)]
        for n in (0, 1, 3):
            assert display.find_window(f"rank {n}", child) is not None, child_failure(child)
    finally:
        stop_child(child)


def test_windows_open_while_other_x_clients_come_and_go(display):
    # An X server whose last client leaves resets and cuts off connections still being set up;
    # Qt aborts the process when its own is cut. Short-lived clients (as xdotool is) keep that
    # happening while each child opens its window.
    env = child_environment(display.environment())
    code = "import _quorvale as q; q.imshow(q.from_list([[7.0] * 300] * 200), delay_ms=1)"
    stop = threading.Event()

    def come_and_go():
        while not stop.is_set():
            subprocess.run(["xdotool", "search", "--name", "^nothing here$"], env=env,
                           capture_output=True, timeout=10, check=False)

    visitor = threading.Thread(target=come_and_go)
    visitor.start()
    try:
        results = [subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                  text=True, timeout=60) for _ in range(10)]
    finally:
        stop.set()
        visitor.join()
    assert [(r.returncode, r.stderr[-300:] if r.returncode else "") for r in results] == \
        [(0, "")] * 10


DISPLAYLESS_CHILD = r"""
import _quorvale as q
try:
    print("returned", q.imshow(q.from_list([[1.0, 2.0], [3.0, 4.0]]), delay_ms=50), flush=True)
except RuntimeError as error:
    print("raised", error, flush=True)
print("alive", flush=True)
"""

NO_WINDOW_SYSTEM = {
    "nothing set": {},
    "DISPLAY pointing nowhere": {"DISPLAY": unused_display()},
    "xcb chosen without a display": {"QT_QPA_PLATFORM": "xcb"},
    "xcb chosen, DISPLAY pointing nowhere": {"QT_QPA_PLATFORM": "xcb",
                                             "DISPLAY": unused_display()},
    "Wayland display that is not there": {"WAYLAND_DISPLAY": "/nonexistent/wayland-9"},
    "wayland chosen without a compositor": {"QT_QPA_PLATFORM": "wayland",
                                            "WAYLAND_DISPLAY": "/nonexistent/wayland-9"},
}


def run_displayless(variables):
    env = child_environment(environment_without_display(**variables))
    return subprocess.run([sys.executable, "-c", DISPLAYLESS_CHILD], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("variables", NO_WINDOW_SYSTEM.values(), ids=list(NO_WINDOW_SYSTEM))
def test_without_a_window_system_imshow_raises_and_the_interpreter_survives(variables):
    result = run_displayless(variables)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("raised show_tensor: ")
    assert second == "alive"


@pytest.mark.parametrize("platform", ["offscreen", "xcb;offscreen"])
def test_a_qt_platform_chosen_by_the_user_is_used(platform):
    result = run_displayless({"QT_QPA_PLATFORM": platform})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["returned None", "alive"]
