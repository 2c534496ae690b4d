"""`quorvale tune` in a real window under Xvfb: trackbars and keys driven by xdotool, the window
captured; and what it says without a window system."""
import os
import shlex
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from quorvale import canny, overlay, thresholds
from quorvale.detector.automatic import threshold_text
from xvfb_display import XvfbDisplay, environment_without_display, unused_display
from scenes import scene
from picture_files import edge_map

TITLE = "quorvale tune: scene.png"
# The command line that `python -m quorvale tune` prints begins so, as it was started.
PYTHON_M = f"{shlex.quote(sys.executable)} -m quorvale"
NO_WINDOW_SYSTEM = (
    "tuning_window: cannot reach a window system (an X display through DISPLAY, a Wayland "
    "display through WAYLAND_DISPLAY, or a Qt platform such as QT_QPA_PLATFORM=offscreen)"
)


def edges(image, low, high, blur):
    return np.asarray(canny(image, low, high, blur)).astype(np.uint8)


@pytest.fixture
def scene_png(tmp_path):
    path = tmp_path / "scene.png"
    Image.fromarray(scene(120, 200, seed=5)).save(path)
    return path


@pytest.fixture(scope="module")
def display():
    server = XvfbDisplay(width=1600, height=900)
    yield server
    server.stop()


def tune(env, *args, cwd=None):
    return subprocess.Popen(
        [sys.executable, "-m", "quorvale", "tune", *map(str, args)], env=env, cwd=cwd,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def finish(child, timeout=60):
    """(exit status, stdout, stderr); the child is killed if it is still running then."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    return child.returncode, out, err


GROOVE_END = 15  # pixels from the window's right end to a point on every trackbar's groove


def trackbar_rows(shot, below):
    """The rows of the trackbars' grooves under the picture: runs of white near the window's
    right end, where every groove is still empty."""
    white = np.all(shot[below:, shot.shape[1] - GROOVE_END] == 255, axis=-1)
    changes = np.flatnonzero(np.diff(white.astype(np.int8)))
    starts, ends = changes[::2] + 1, changes[1::2] + 1
    return [below + (start + end) // 2 for start, end in zip(starts, ends)]


def test_trackbars_and_keys_redraw_the_picture(display, scene_png):
    gray = scene(120, 200, seed=5)
    low, high = thresholds(gray)
    largest_blur = 10
    # What the window must show after each step (a trackbar clicked to give it the keyboard,
    # then keys); each differs from the one before.
    steps = [
        ("high", ("End",), edges(gray, low, 255, 1)),
        ("blur", ("End",), edges(gray, low, 255, largest_blur)),
        (None, ("o",), overlay(gray, edges(gray, low, 255, largest_blur))),
        # Back to the edge map; high down to 0 pulls low down with it.
        ("high", ("o", "Home"), edges(gray, 0, 0, largest_blur)),
    ]
    pictures = [edges(gray, low, high, 1)] + [picture for _, _, picture in steps]
    for before, after in zip(pictures, pictures[1:]):
        assert before.shape != after.shape or not np.array_equal(before, after)

    child = tune(display.environment(), scene_png)
    try:
        window = display.find_window(TITLE, child)
        assert window is not None, child.poll()
        # At first, the thresholds chosen from the picture.
        top, _ = display.wait_for_picture(window, pictures[0])
        shot = display.capture(window)
        rows = dict(zip(["low", "high", "blur"], trackbar_rows(shot, top + gray.shape[0])))
        assert len(rows) == 3, rows
        display.focus(window)
        for trackbar, keys, picture in steps:
            if trackbar is not None:
                display.click(window, rows[trackbar], shot.shape[1] - GROOVE_END)
            display.type_keys(*keys)
            assert display.wait_for_picture(window, picture, timeout=30) is not None, keys
        assert child.poll() is None, "the window closed before Esc or q"
        display.type_keys("q")
    finally:
        status, out, err = finish(child)
    assert status == 0, err
    assert out == f"{PYTHON_M} edges {scene_png} -o edges --low 0 --high 0 --blur {largest_blur}\n"


def test_esc_prints_a_command_line_that_makes_the_map_shown(display, tmp_path):
    # A name beyond ASCII, with a space, as people name their files.
    name = "scène d'été.png"
    gray = scene(120, 200, seed=5)
    Image.fromarray(gray).save(tmp_path / name)
    low, high = thresholds(gray, blur=2)
    child = tune(display.environment(), name, "--blur", "2", cwd=tmp_path)
    try:
        window = display.find_window(f"quorvale tune: {name}", child)
        assert window is not None, child.poll()
        assert display.wait_for_picture(window, edges(gray, low, high, 2)) is not None
        display.focus(window)
        display.type_keys("Escape")
    finally:
        status, out, err = finish(child)
    assert status == 0, err
    assert out == (
        f"{PYTHON_M} edges {shlex.quote(name)} -o edges --low {threshold_text(low)} "
        f"--high {threshold_text(high)} --blur 2\n"
    )
    pasted = subprocess.run(["bash", "-c", out], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert pasted.returncode == 0, pasted.stderr
    written = edge_map(tmp_path / "edges" / "scène d'été_edges.png")
    np.testing.assert_array_equal(written, edges(gray, low, high, 2))


def run_tune(env, *args):
    return subprocess.run(
        [sys.executable, "-m", "quorvale", "tune", *map(str, args)], env=env,
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
    )


@pytest.mark.parametrize("variables, status, message", [
    ({}, 2, "quorvale tune: error: tune needs a window system (none of DISPLAY, "
     "WAYLAND_DISPLAY, QT_QPA_PLATFORM is set)"),
    ({"DISPLAY": unused_display()}, 2, f"quorvale: {NO_WINDOW_SYSTEM}"),
], ids=["nothing set", "DISPLAY pointing nowhere"])
def test_without_a_window_system(scene_png, variables, status, message):
    done = run_tune(environment_without_display(**variables), scene_png)
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.splitlines()[-1] == message, done.stderr


@pytest.mark.parametrize("arguments, status, message", [
    (["missing.png"], 1, "quorvale: missing.png: no such file"),
    (["SCENE", "--blur", "0"], 2, "quorvale tune: error: blur must be from 1 to 10, got 0"),
    (["SCENE", "--blur", "11"], 2, "quorvale tune: error: blur must be from 1 to 10, got 11"),
], ids=["unreadable image", "blur 0", "blur 11"])
def test_refusals_before_any_window(scene_png, tmp_path, arguments, status, message):
    named = {"SCENE": str(scene_png)}
    arguments = [named.get(a, a) for a in arguments]
    env = environment_without_display(DISPLAY=unused_display())
    done = subprocess.run([sys.executable, "-m", "quorvale", "tune", *arguments], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.splitlines()[-1] == message, done.stderr
    assert "Traceback" not in done.stderr
