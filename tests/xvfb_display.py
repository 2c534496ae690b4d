"""A private Xvfb server for tests that open real windows, and the X tools that look at them."""
import io
import os
import select
import subprocess
import time

import numpy as np
from PIL import Image

# Variables that pick a window system; a child sees only the ones a test gives it.
WINDOW_SYSTEM_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY")


def environment_without_display(**extra):
    env = {k: v for k, v in os.environ.items() if k not in WINDOW_SYSTEM_VARIABLES}
    env.update(extra)
    return env


def unused_display():
    """A display name that no X server listens on."""
    number = 5000
    while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
        number += 1
    return f":{number}"


def _ere_literal(text):
    """`text` as a POSIX extended regular expression that matches it literally."""
    return "".join("\\" + ch if ch in ".[]{}()*+?^$|\\" else ch for ch in text)


class XvfbDisplay:
    """Xvfb on the first free display number (chosen by the server itself), stopped by its pid."""

    def __init__(self, width=3000, height=1200, start_timeout=20.0):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            self.name = ":" + self._read_display_number(read_end, start_timeout)
        except BaseException:
            if write_end is not None:
                os.close(write_end)
            if hasattr(self, "process"):
                self.stop()
            raise
        finally:
            os.close(read_end)

    def _read_display_number(self, fd, timeout):
        deadline = time.monotonic() + timeout
        text = b""
        while not text.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                raise RuntimeError("Xvfb did not report its display in time")
            chunk = os.read(fd, 64)
            if not chunk:
                raise RuntimeError(f"Xvfb exited with status {self.process.wait()}")
            text += chunk
        return text.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def environment(self):
        return environment_without_display(DISPLAY=self.name)

    def _run(self, *command, timeout=10.0):
        return subprocess.run(command, env=self.environment(), capture_output=True,
                              timeout=timeout, check=False)

    def find_window(self, title, owner=None, timeout=60.0):
        """The id of the visible window named exactly `title`, once it is mapped; None when it
        is not there by the deadline or the `owner` process has exited."""
        deadline = time.monotonic() + timeout
        pattern = "^" + _ere_literal(title) + "$"
        while time.monotonic() < deadline and (owner is None or owner.poll() is None):
            found = self._run("xdotool", "search", "--onlyvisible", "--name", pattern)
            ids = found.stdout.split()
            if found.returncode == 0 and ids:
                return ids[0].decode()
            time.sleep(0.1)
        return None

    def capture(self, window):
        """The window's pixels as an H×W×3 uint8 array, or None when it cannot be read now."""
        shot = self._run("import", "-silent", "-window", window, "ppm:-")
        if shot.returncode != 0 or not shot.stdout:
            return None
        with Image.open(io.BytesIO(shot.stdout)) as picture:
            return np.asarray(picture.convert("RGB"))

    def wait_for_picture(self, window, expected, timeout=60.0):
        """Captures `window` until the image `expected` (gray, or RGB) appears in it at 1:1; its
        position (row, column) in the window, or None when it has not appeared by the deadline."""
        find = find_gray_image if expected.ndim == 2 else find_rgb_image
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shot = self.capture(window)
            if shot is not None:
                position = find(shot, expected)
                if position is not None:
                    return position
            time.sleep(0.2)
        return None

    def press_key(self, window, key="q"):
        self._run("xdotool", "key", "--window", window, key)

    def click(self, window, row, column):
        """A left click at (row, column) of the window."""
        self._run("xdotool", "mousemove", "--window", window, str(column), str(row), "click", "1")

    def focus(self, window):
        """Gives `window` the keyboard, so that typed keys reach its focused widget."""
        self._run("xdotool", "windowfocus", "--sync", window)

    def type_keys(self, *keys):
        """Types `keys` (xdotool key names) into the focused window, as a keyboard would."""
        for key in keys:
            self._run("xdotool", "key", key)
            time.sleep(0.1)


def find_gray_image(shot, expected):
    """First (row, column) where `shot` holds the gray bytes `expected` exactly, or None."""
    gray = np.where((shot[..., 0] == shot[..., 1]) & (shot[..., 1] == shot[..., 2]),
                    shot[..., 0].astype(np.int16), -1)
    return _find_plane(gray, expected)


def find_rgb_image(shot, expected):
    """First (row, column) where `shot` holds the RGB bytes `expected` exactly, or None."""
    return _find_plane(_packed(shot), _packed(expected))


def _packed(rgb):
    rgb = rgb.astype(np.int32)
    return (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]


def _find_plane(plane, expected):
    height, width = expected.shape
    if plane.shape[0] < height or plane.shape[1] < width:
        return None
    windows = np.lib.stride_tricks.sliding_window_view(plane, expected.shape)
    rows, cols = np.nonzero(windows[..., 0, 0] == expected[0, 0])
    for row, col in zip(rows, cols):
        if np.array_equal(windows[row, col], expected):
            return int(row), int(col)
    return None
