"""Silencing the lines that the native module writes straight to the process's stdout."""
from __future__ import annotations

import os
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager

_lock = threading.Lock()
_depth = 0
_saved_fd: int | None = None


@contextmanager
def silence_native_stdout() -> Iterator[None]:
    """Send file descriptor 1 to the null device while the block runs.

    ``gaussian_blur`` writes a progress line per pass to the process's standard output, below
    Python's ``sys.stdout``; this is how to keep it out of a program's output. The redirection is
    process-wide, so anything written to stdout meanwhile, from any thread, is dropped too.
    Nested and concurrent uses are safe: the first to enter redirects, the last to leave restores.
    """
    global _depth, _saved_fd
    with _lock:
        if _depth == 0:
            _saved_fd = _redirect_to_null()
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0 and _saved_fd is not None:
                _flush_python_stdout()
                os.dup2(_saved_fd, 1)
                os.close(_saved_fd)
                _saved_fd = None


def _redirect_to_null() -> int | None:
    """Points fd 1 at the null device and returns a duplicate of the old fd 1 (None if closed)."""
    _flush_python_stdout()
    try:
        saved = os.dup(1)
    except OSError:  # no stdout at all: nothing to silence
        return None
    try:
        null_fd = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null_fd, 1)
        finally:
            os.close(null_fd)
    except OSError:
        os.close(saved)
        raise
    return saved


def _flush_python_stdout() -> None:
    if sys.stdout is not None:
        sys.stdout.flush()
