"""The stage chain in two Python threads, one 3840x2160 picture each, against the same two
pictures one after the other on one thread: the gain from the stages releasing the interpreter
lock, printed as serial time over threaded time.

Run (after the module is built and importable): .venv/bin/python bench/bench_threads.py
"""
import os
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from skimage import data

import _quorvale as q
from bench_edges import HIGH, LOW, best_pair, gray, stdout_silenced, tensor

TARGET = 1.6


def frames():
    """Two 3840x2160 float frames enlarged from photographs."""
    return [tensor(cv2.resize(gray(rgb), (3840, 2160), interpolation=cv2.INTER_CUBIC).astype(np.float32))
            for rgb in (data.astronaut(), data.coffee())]


def chain(t):
    return q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(t))), LOW, HIGH)


def cpu_model():
    with open("/proc/cpuinfo") as info:
        return next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "unknown CPU")


def main():
    pictures = frames()
    with ThreadPoolExecutor(max_workers=2) as pool, stdout_silenced():
        serial = [np.asarray(chain(t)) for t in pictures]
        threaded = [np.asarray(edges) for edges in pool.map(chain, pictures)]
        assert all(np.array_equal(a, b) for a, b in zip(serial, threaded)), "threads changed the result"
        threaded_s, serial_s = best_pair(lambda: list(pool.map(chain, pictures)),
                                         lambda: [chain(t) for t in pictures], repeat=8)
    ratio = serial_s / threaded_s
    print(f"{'measure':44} {'threads ms':>10} {'serial ms':>10} {'ratio':>7}  target")
    print(f"{'stage chain, 2 pictures 3840x2160, 2 threads':44} {threaded_s * 1e3:10.1f} {serial_s * 1e3:10.1f} "
          f"{ratio:7.2f}  >= {TARGET}  {'ok' if ratio >= TARGET else 'MISSED'}")
    print(f"({cpu_model()}, {len(os.sched_getaffinity(0))} cores usable, fastest of alternated runs)")


if __name__ == "__main__":
    main()
