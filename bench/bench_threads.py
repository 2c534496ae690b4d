"""The stage chain in two Python threads, one 3840x2160 picture each, against the same two
pictures one after the other on one thread: the gain from the stages releasing the interpreter
lock, printed as serial time over threaded time. The threaded results are checked against the
serial ones before they are timed.

Run (after the module is built and importable): .venv/bin/python bench/bench_threads.py
(QUORVALE_BENCH_QUICK=1: once, on small pictures, to check that it runs.)
"""
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from skimage import data

from grid import Case, at_least, cpu_name, dims, gray, print_table, same_bits, sizes, timed, usable_cores
from quorvale import from_numpy, silence_native_stdout
from quorvale import stage_chain

LOW, HIGH = 20.0, 60.0
TARGET = 1.6


def frames(size):
    """Two float frames enlarged from photographs."""
    rows, cols = dims(size)
    return [from_numpy(cv2.resize(gray(rgb), (cols, rows), interpolation=cv2.INTER_CUBIC).astype(np.float32))
            for rgb in (data.astronaut(), data.coffee())]


def edges(t):
    return stage_chain(t, LOW, HIGH).edges


def main():
    (size,) = sizes("3840x2160")
    pictures = frames(size)
    with ThreadPoolExecutor(max_workers=2) as pool, silence_native_stdout():
        serial = [np.asarray(edges(t)) for t in pictures]
        threaded = [np.asarray(result) for result in pool.map(edges, pictures)]
        assert all(same_bits(a, b) for a, b in zip(serial, threaded)), "threads changed the result"
        # The ratio is serial over threaded: the threads are the peer, so that gains read >= 1.
        rows = timed([Case("stage chain, 2 pictures, serial / 2 threads", size, "the same in 2 threads",
                           lambda: [edges(t) for t in pictures], lambda: list(pool.map(edges, pictures)),
                           None, at_least(TARGET))])
    print_table(rows, f"{cpu_name()}, {usable_cores()} cores usable, fastest of alternated runs")


if __name__ == "__main__":
    main()
