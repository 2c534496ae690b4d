"""A decoder crashing on a file, for real: a picture that takes a while to decode, and a watcher
that ends whichever process opens it with a signal, as a bug in a decoding library would."""
import contextlib
import os
import signal
import threading

import numpy as np
from PIL import Image


def slow_picture(path, side=2600):
    """A JPEG 2000 file of noise, which OpenCV takes about a second to decode."""
    noise = np.random.default_rng(11).integers(0, 256, (side, side), np.uint8)
    Image.fromarray(noise).save(path, "JPEG2000")
    return path


def _openers(path, spared):
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in spared:
            continue
        try:
            for fd in os.listdir(f"/proc/{entry}/fd"):
                if os.readlink(f"/proc/{entry}/fd/{fd}") == path:
                    yield int(entry)
                    break
        except OSError:  # gone meanwhile, or not ours to look at
            continue


@contextlib.contextmanager
def crash_whoever_opens(path, signum=signal.SIGKILL, spared=()):
    """While the block runs, every process but this one and `spared` that opens `path` gets
    `signum`. Yields a list that collects the pids signalled.

    SIGKILL by default: the sanitizers turn a SIGSEGV into a report and an exit status of their
    own, and no process can catch SIGKILL."""
    path = os.path.realpath(path)
    signalled = []
    done = threading.Event()
    spared = {os.getpid(), *spared}

    def watch():
        while not done.is_set():
            for pid in _openers(path, spared):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signum)
                    signalled.append(pid)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield signalled
    finally:
        done.set()
        watcher.join()
