"""Silencing what native code writes straight to the process's stdout and stderr."""
from __future__ import annotations

import os
import sys
import threading
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager

_lock = threading.Lock()
_depth = {1: 0, 2: 0}  # open silencing blocks per file descriptor
_saved: dict[int, int] = {}  # file descriptor -> duplicate of what it pointed at before


@contextmanager
def silence_native_stdout() -> Iterator[None]:
    """Send file descriptor 1 to the null device while the block runs.

    ``gaussian_blur`` writes a progress line per pass to the process's standard output, below
    Python's ``sys.stdout``; this is how to keep it out of a program's output.

    Returns
    -------
    contextlib.AbstractContextManager
        A context manager: stdout is silenced from its entry to its exit.

    Raises
    ------
    OSError
        When the null device cannot be opened.

    Notes
    -----
    The redirection is process-wide, so anything written to stdout meanwhile, from any thread,
    is dropped too. Nested and concurrent uses are safe: the first to enter redirects, the last
    to leave restores. Python's own streams are flushed at both ends.

    Examples
    --------
    >>> from quorvale import Tensor, gaussian_blur, silence_native_stdout
    >>> with silence_native_stdout():
    ...     blurred = gaussian_blur(Tensor(9, 9), 2)
    >>> blurred.dims
    [1, 1]
    """
    with _silenced(1):
        yield


@contextmanager
def silence_native_output() -> Iterator[None]:
    """Like ``silence_native_stdout``, for stdout and stderr both (e.g. libpng's messages)."""
    with ExitStack() as stack:
        for fd in (1, 2):
            stack.enter_context(_silenced(fd))
        yield


@contextmanager
def _silenced(fd: int) -> Iterator[None]:
    with _lock:
        if _depth[fd] == 0:
            saved = _redirect_to_null(fd)
            if saved is not None:
                _saved[fd] = saved
        _depth[fd] += 1
    try:
        yield
    finally:
        with _lock:
            _depth[fd] -= 1
            if _depth[fd] == 0 and fd in _saved:
                _flush_python_streams()
                os.dup2(_saved[fd], fd)
                os.close(_saved.pop(fd))


def _redirect_to_null(fd: int) -> int | None:
    """Points ``fd`` at the null device; returns a duplicate of its old target (None if closed)."""
    _flush_python_streams()
    try:
        saved = os.dup(fd)
    except OSError:  # nothing open there: nothing to silence
        return None
    try:
        null_fd = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null_fd, fd)
        finally:
            os.close(null_fd)
    except OSError:
        os.close(saved)
        raise
    return saved


def _flush_python_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
