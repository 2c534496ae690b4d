"""The `quorvale edges` command end to end, on real files, in a child process."""
import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from quorvale import canny
from quorvale.batch import DEFAULT_HIGH, DEFAULT_LOW, to_uint8

NONE_SKIPPED = "0 skipped (output exists)"
THRESHOLDS = "thresholds must satisfy 0 <= low <= high"


def quorvale(*args, **options):
    return subprocess.run(
        [sys.executable, "-m", "quorvale", *map(str, args)],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **options,
    )


def edges_of(path, low=DEFAULT_LOW, high=DEFAULT_HIGH, blur=1):
    return to_uint8(canny(path, low, high, blur))


def read_png(path):
    with Image.open(path) as image:
        assert (image.format, image.mode) == ("PNG", "L")
        return np.asarray(image)


def square(seed, rows=48, cols=56):
    rng = np.random.default_rng(seed)
    image = rng.normal(80, 5, (rows, cols))
    image[12:36, 10 + seed % 5 : 40] += 120
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for seed in range(3):
        Image.fromarray(square(seed)).save(folder / f"square{seed}.png")
    return folder


def test_edge_maps_of_good_files(inputs, tmp_path):
    out = tmp_path / "out"
    done = quorvale("edges", *sorted(inputs.iterdir()), "-o", out, "--blur", "2", "--low", "10")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"3 images: 3 written, 0 failed, {NONE_SKIPPED}; output in {out}\n"
    assert done.stderr == ""
    for source in inputs.iterdir():
        written = read_png(out / f"{source.stem}_edges.png")
        np.testing.assert_array_equal(written, edges_of(source, low=10, blur=2))
        assert written.shape == (48 - 10, 56 - 10)


def test_stages_are_written_too(inputs, tmp_path):
    done = quorvale("edges", inputs / "square1.png", "-o", tmp_path, "--stages")
    assert done.returncode == 0, done.stderr
    stages = canny(inputs / "square1.png", DEFAULT_LOW, DEFAULT_HIGH, stages=True)
    for name, stage in zip(stages._fields, stages):
        np.testing.assert_array_equal(read_png(tmp_path / f"square1_{name}.png"), to_uint8(stage))


def test_a_folder_gives_its_image_files(inputs, tmp_path):
    (inputs / "notes.txt").write_text("not an image")
    done = quorvale("edges", inputs, "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "out")) == [f"square{i}_edges.png" for i in range(3)]


def test_broken_files_are_reported_and_the_batch_goes_on(inputs, tmp_path):
    (inputs / "text.png").write_text("not an image")
    (inputs / "truncated.png").write_bytes((inputs / "square0.png").read_bytes()[:60])
    missing = inputs / "missing.jpg"
    out = tmp_path / "out"
    done = quorvale("edges", inputs, missing, "-o", out, "-j", "2")
    assert done.returncode == 1
    assert done.stdout == f"6 images: 3 written, 3 failed, {NONE_SKIPPED}; output in {out}\n"
    # Only the reports, one line per file: libpng's own complaint about the truncated file is
    # dropped rather than interleaved with them.
    assert sorted(done.stderr.splitlines()) == sorted([
        f"quorvale: {missing}: no such file",
        f"quorvale: {inputs / 'text.png'}: cannot read image (read_gray: No image data)",
        f"quorvale: {inputs / 'truncated.png'}: cannot read image (read_gray: No image data)",
    ]), done.stderr
    assert sorted(os.listdir(out)) == [f"square{i}_edges.png" for i in range(3)]


def test_many_files_in_parallel(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for seed in range(16):
        Image.fromarray(square(seed, rows=32 + seed, cols=40)).save(folder / f"{seed:02}.png")
    done = quorvale("edges", folder, "-o", tmp_path / "out", "-j", "2")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("16 images: 16 written, 0 failed")
    for seed in range(16):
        written = read_png(tmp_path / "out" / f"{seed:02}_edges.png")
        np.testing.assert_array_equal(written, edges_of(folder / f"{seed:02}.png"))


def test_existing_output_is_not_overwritten_without_force(inputs, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "square0_edges.png").write_bytes(b"earlier result")
    done = quorvale("edges", inputs, "-o", out)
    assert done.returncode == 1
    assert done.stdout.startswith("3 images: 2 written, 0 failed, 1 skipped (output exists)")
    assert done.stderr == (
        f"quorvale: {inputs / 'square0.png'}: skipped, {out / 'square0_edges.png'} exists "
        "(--force overwrites)\n"
    )
    assert (out / "square0_edges.png").read_bytes() == b"earlier result"

    forced = quorvale("edges", inputs, "-o", out, "--force")
    assert forced.returncode == 0, forced.stderr
    written = read_png(out / "square0_edges.png")
    np.testing.assert_array_equal(written, edges_of(inputs / "square0.png"))


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--low", "70", "--high", "60"], f"{THRESHOLDS}, got low=70.0, high=60.0"),
        (["--low", "-1"], f"{THRESHOLDS}, got low=-1.0, high=60.0"),
        (["--blur", "0"], "blur must be >= 1, got 0"),
        (["-j", "0"], "-j/--jobs must be >= 1, got 0"),
    ],
)
def test_usage_errors(inputs, tmp_path, arguments, message):
    done = quorvale("edges", inputs, "-o", tmp_path / "out", *arguments)
    assert done.returncode == 2
    assert done.stderr.endswith(f"quorvale edges: error: {message}\n")
    assert not (tmp_path / "out").exists()


def test_missing_outdir_and_command(inputs):
    assert quorvale("edges", inputs).returncode == 2
    assert quorvale().returncode == 2


def test_help_documents_the_default_thresholds():
    done = quorvale("edges", "--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert f"(default: {DEFAULT_LOW})" in text and f"(default: {DEFAULT_HIGH})" in text


def test_show_needs_a_window_system(inputs, tmp_path):
    unset = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    env = {k: v for k, v in os.environ.items() if k not in unset}
    done = quorvale("edges", inputs, "-o", tmp_path / "out", "--show", env=env)
    assert done.returncode == 2
    assert done.stderr.endswith(
        "--show needs a window system (none of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set)\n"
    )


def test_show_with_an_unreachable_display_reports_it_without_a_traceback(inputs, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["DISPLAY"] = ":4093"  # no server there
    done = quorvale("edges", inputs, "-o", tmp_path / "out", "--show", env=env)
    assert done.returncode == 2
    assert "quorvale: show_tensor: " in done.stderr
    assert "Traceback" not in done.stderr


def run_with_terminal_stderr(*args):
    """Runs the command with stderr on a pseudo-terminal; gives (status, stdout, terminal text)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        child = subprocess.Popen(
            [sys.executable, "-m", "quorvale", *map(str, args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal, text=True,
        )
        os.close(terminal)
        terminal = None
        seen = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        out = child.stdout.read()
        child.stdout.close()
        return child.wait(timeout=120), out, seen.decode()
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)


def test_progress_bar_only_on_a_terminal(inputs, tmp_path):
    status, out, terminal = run_with_terminal_stderr("edges", inputs, "-o", tmp_path / "out")
    assert status == 0
    assert "3/3" in terminal and "100%" in terminal
    assert out.startswith("3 images: 3 written")


@pytest.fixture
def display():
    from xvfb_display import XvfbDisplay

    server = XvfbDisplay(width=1600, height=900)
    yield server
    server.stop()


def test_show_opens_every_stage_and_waits_for_a_key(display, inputs, tmp_path):
    # Wide enough for the window to show it at 1:1 beside the toolbar.
    source = inputs / "square2.png"
    Image.fromarray(square(2, rows=150, cols=420)).save(source)
    out = tmp_path / "out"
    shown = quorvale_in_background(display, "edges", source, "-o", out, "--show", "-j", "2")
    try:
        stages = canny(source, DEFAULT_LOW, DEFAULT_HIGH, stages=True)
        for name, stage in zip(stages._fields, stages):
            window = display.find_window(f"square2.png: {name}")
            assert window is not None, f"no window for the {name} stage"
            assert display.wait_for_picture(window, to_uint8(stage)) is not None
            display.press_key(window)
        summary, err = shown.communicate(timeout=60)
    finally:
        if shown.poll() is None:
            shown.kill()
            shown.communicate()
    assert shown.returncode == 0, err
    assert summary.startswith("1 images: 1 written")
    np.testing.assert_array_equal(read_png(out / "square2_edges.png"), to_uint8(stages[-1]))
    assert os.listdir(out) == ["square2_edges.png"]


def quorvale_in_background(display, *args):
    return subprocess.Popen(
        [sys.executable, "-m", "quorvale", *map(str, args)], env=display.environment(),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
