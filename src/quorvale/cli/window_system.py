"""Whether the command line can open windows at all, checked before any work is done."""
from __future__ import annotations

import os

# What tells OpenCV's Qt windows where to appear; the native code checks that it can be reached.
WINDOW_SYSTEM_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


def missing_window_system(what: str = "it") -> str | None:
    """The usage error of ``what`` when none of the variables is set, else None."""
    if any(os.environ.get(name) for name in WINDOW_SYSTEM_VARIABLES):
        return None
    names = ", ".join(WINDOW_SYSTEM_VARIABLES)
    return f"{what} needs a window system (none of {names} is set)"
