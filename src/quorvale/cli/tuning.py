"""The window of `quorvale tune` and what it shows: the settings being tuned and their edge map."""
from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from _quorvale import hysterisis

import quorvale._native as _native
from ..detector.automatic import Choice, applied
from ..detector.canny import suppressed_stage
from ..detector.parameters import Parameters
from ..pictures.drawing import EDGE_COLOUR, displayed, overlay, shrink, shrink_factor
from .tune import LARGEST_PICTURE

if TYPE_CHECKING:
    from ..pictures.reading import Gray

DONE_KEYS = frozenset({27, ord("q")})  # Esc, q
TOGGLE_KEYS = frozenset({ord("o"), ord(" ")})  # edge map <-> overlay
POLL_MS = 20  # how often the trackbars are read while no key comes


class Tuning:
    """The settings being tuned and the picture they give, starting from the blur and the
    thresholds chosen from the picture (the blur given, if any). The suppressed gradient is
    computed once per blur; a change of thresholds only runs hysteresis again."""

    def __init__(self, gray: Gray, blur: int | None, depth: str | None = None) -> None:
        self.gray = gray
        self.factor = shrink_factor(gray.shape, LARGEST_PICTURE)
        self.shown_gray = shrink(displayed(gray, depth), self.factor)
        self.parameters = Parameters.checked(blur=blur)
        chosen = Choice(*_native.choose(gray, blur or 0, self.parameters.threads))
        self.set_blur(chosen.blur)
        self.low, self.high = applied(chosen.low, chosen.high, self.largest, unscaled=True)

    def set_blur(self, blur: int) -> None:
        self.blur = blur
        self.suppressed, self.largest = suppressed_stage(self.gray, self.parameters._replace(blur=blur))

    def edges(self) -> NDArray[np.uint8]:
        """The edge map at the image's size, 255 on edges: canny(image, low, high, blur)."""
        used = applied(self.low, self.high, self.largest, unscaled=False)
        return np.asarray(hysterisis(self.suppressed, *used)).astype(np.uint8)  # 0.0 and 255.0

    def picture(self, with_overlay: bool) -> NDArray[np.uint8]:
        """What the window shows: the edge map, or the image in gray with its edges in colour
        (BGR, as OpenCV draws it), shrunk to fit."""
        edges = shrink(self.edges(), self.factor, keep_largest=True)
        if not with_overlay:
            return edges
        return overlay(self.shown_gray, edges, colour=EDGE_COLOUR[::-1])


class TuningWindow:
    """The window, driven from here: show the picture, read the trackbars, wait for a key."""

    def __init__(self, title: str, tuning: Tuning, largest_blur: int) -> None:
        self.title = title
        self.tuning = tuning
        self.overlay = False
        _native.open_tuning_window(title, [
            ("low", 0, 255, min(round(tuning.low), 255)),
            ("high", 0, 255, min(round(tuning.high), 255)),
            ("blur", 1, largest_blur, tuning.blur),
        ])
        self.positions = self._read()

    def run(self) -> None:
        """Until Esc or q, or until the window is closed; it is closed on return."""
        self._show()
        while True:
            key = _native.wait_key(POLL_MS)
            if key != -1 and key & 0xFF in DONE_KEYS or not _native.window_open(self.title):
                break
            changed = self._follow_trackbars()
            if key != -1 and key & 0xFF in TOGGLE_KEYS:
                self.overlay = not self.overlay
                changed = True
            if changed:
                self._show()
        _native.close_window(self.title)

    def _read(self) -> dict[str, int]:
        return {
            name: _native.trackbar_position(self.title, name) for name in ("low", "high", "blur")
        }

    def _follow_trackbars(self) -> bool:
        """Takes what the user moved; keeps low <= high by moving the other trackbar."""
        now = self._read()
        if now == self.positions:
            return False
        tuning = self.tuning
        low_moved = now["low"] != self.positions["low"]
        high_moved = now["high"] != self.positions["high"]
        if low_moved:
            tuning.low = float(now["low"])
        if high_moved:
            tuning.high = float(now["high"])
        if tuning.low > tuning.high:
            if low_moved and not high_moved:
                tuning.high = tuning.low
                now["high"] = self._move("high", tuning.high)
            else:
                tuning.low = tuning.high
                now["low"] = self._move("low", tuning.low)
        if now["blur"] != self.positions["blur"]:
            tuning.set_blur(now["blur"])
        self.positions = now
        return True

    def _move(self, trackbar: str, value: float) -> int:
        _native.set_trackbar_position(self.title, trackbar, round(value))
        return round(value)

    def _show(self) -> None:
        _native.show_picture(self.title, self.tuning.picture(self.overlay))
