"""The fused detector against OpenCV, side by side in one process: all cores and one thread,
its scaling over threads and over picture sizes, the blur on every instruction set, and its peak
memory. Each of our outputs is checked against the stage chain before it is timed.

Run (after ./setup.sh): .venv/bin/python bench/bench_detector.py
(QUORVALE_BENCH_QUICK=1: once, on small pictures, to check that it runs.)
"""
import os
import subprocess
import sys

import cv2
import numpy as np

import quorvale
from grid import (QUICK, Case, Row, at_least, at_most, check, cpu_name, photograph, print_table,
                  reflected_edges, sizes, timed, usable_cores)
from quorvale import _native

LOW, HIGH = 25.0, 60.0
CORES = usable_cores()


def opencv_canny(image):
    return cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), LOW, HIGH, L2gradient=True)


def canny_cases():
    """canny against OpenCV on all cores and on one thread, both suppressions."""
    for threads, goals in ((CORES, {"3840x2160": 0.4, "512x512": 0.5}), (1, {"3840x2160": 0.6, "512x512": 0.7})):
        for size in sizes(*goals):
            image = photograph(size)
            for suppression in ("any", "gradient"):
                expected = reflected_edges(image, LOW, HIGH, suppression=suppression)
                yield threads, Case(
                    f"canny({suppression}) {threads} thr", size, "cv2 GaussianBlur+Canny",
                    lambda image=image, threads=threads, suppression=suppression: quorvale.canny(
                        image, LOW, HIGH, threads=threads, suppression=suppression),
                    lambda image=image: opencv_canny(image), expected,
                    at_most(goals.get(size, 1.0)), 20 if size == "512x512" else 8)
            expected = reflected_edges(image, LOW, HIGH, suppression="gradient").astype(np.uint8)
            yield threads, Case(
                f"canny(gradient) uint8 out {threads} thr", size, "cv2 GaussianBlur+Canny",
                lambda image=image, threads=threads: quorvale.canny(image, LOW, HIGH, threads=threads, dtype=np.uint8),
                lambda image=image: opencv_canny(image), expected,
                at_most(goals.get(size, 1.0)), 20 if size == "512x512" else 8)


def scaling_cases():
    """One thread against two, and the time per pixel of a large picture against a small one."""
    (size,) = sizes("3840x2160")
    image = photograph(size)
    expected = reflected_edges(image, LOW, HIGH, suppression="gradient")
    yield Case("canny 1 thread / 2 threads", size, "canny on 2 threads",
               lambda: quorvale.canny(image, LOW, HIGH, threads=1), lambda: quorvale.canny(image, LOW, HIGH, threads=2),
               expected, at_least(1.7))
    small_size, big_size = ("64x64", "128x128") if QUICK else ("2048x2048", "16384x16384")
    small, big = photograph(small_size), photograph(big_size)
    # The large picture's stage chain would hold 5 GiB: the small one's output is checked
    # instead, on the same route.
    check(quorvale.canny(small, LOW, HIGH), reflected_edges(small, LOW, HIGH, suppression="gradient"),
          f"canny {small_size}")
    yield Case("canny per pixel, large / small", big_size, f"canny {small_size}",
               lambda: quorvale.canny(big, LOW, HIGH), lambda: quorvale.canny(small, LOW, HIGH), None,
               at_most(1.3), 3, (big.size, small.size))
    cv2.setNumThreads(-1)
    yield Case(f"canny uint8 out {CORES} thr", big_size, "cv2 GaussianBlur+Canny",
               lambda: quorvale.canny(big, LOW, HIGH, dtype=np.uint8), lambda: opencv_canny(big), None,
               at_most(0.5), 3)


def choice_cases():
    """canny with nothing given, which chooses blur and thresholds from the picture, against
    OpenCV and against the same call given what it chose (the tests check the maps)."""
    (size,) = sizes("3840x2160")
    image = photograph(size)
    choice = quorvale.choose(image)
    yield Case("canny() chosen", size, "cv2 GaussianBlur+Canny", lambda: quorvale.canny(image),
               lambda: opencv_canny(image), None, at_most(0.5))
    yield Case("canny() chosen / the choice given", size, f"canny(blur={choice.blur}, low, high)",
               lambda: quorvale.canny(image), lambda: quorvale.canny(image, *choice.thresholds, choice.blur), None,
               at_most(1.15))


def ratio_rows():
    rows = []
    for threads, case in canny_cases():
        cv2.setNumThreads(-1 if threads > 1 else 0)  # 0: sequential, -1: all cores
        rows += timed([case])
    cv2.setNumThreads(-1)
    rows += timed(choice_cases())
    cv2.setNumThreads(0)
    return rows + timed(scaling_cases())


BLUR_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import cv2, numpy as np, _quorvale as q
from grid import Case, chain, photograph, sizes, timed
from quorvale import _native, from_numpy, silence_native_stdout
cv2.setNumThreads(0)
for size in sizes("512x512", "3840x2160"):
    image = photograph(size)
    a = image.astype(np.float32)
    t = from_numpy(a)
    with silence_native_stdout():
        (row,) = timed([Case("gaussian_blur", size, "cv2.GaussianBlur", lambda: q.gaussian_blur(t),
                             lambda: cv2.GaussianBlur(a, (5, 5), 0), chain(image, 25, 60).blurred, None, 20)])
    print(_native.isa(), size, row.ratio)
"""


def blur_rows():
    """gaussian_blur / cv2.GaussianBlur on float32, one thread, in a process per instruction set."""
    rows = []
    for isa in _native.runnable_isas():
        env = dict(os.environ, QUORVALE_ISA=isa)
        run = subprocess.run([sys.executable, "-c", BLUR_SCRIPT, os.path.dirname(__file__)], env=env,
                             capture_output=True, text=True, check=True)
        for line in run.stdout.splitlines():
            ran, size, ratio = line.split()
            rows.append(Row(f"gaussian_blur [{ran}] 1 thr", size, "cv2.GaussianBlur f32", None, None, float(ratio),
                            at_most(0.9 if size == "512x512" else 0.75)))
    return rows


MEMORY_SCRIPT = """
import resource, sys, cv2, numpy as np, quorvale
sys.path.insert(0, sys.argv[1])
from grid import peak_above_now, photograph, sizes
size, run = sys.argv[2], sys.argv[3]
image = photograph(size)
calls = {
    "float32": lambda: quorvale.canny(image, 25, 60),
    "chosen": lambda: quorvale.canny(image),
    "uint8": lambda: quorvale.canny(image, 25, 60, dtype=np.uint8),
    "cv2": lambda: cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), 25, 60, L2gradient=True),
}
quorvale.canny(image[:64, :64], 25, 60)
faults = []
for call in range(10):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    peak = peak_above_now(calls[run])
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    if call == 0:
        first_peak = peak
print(first_peak / image.size, faults[0], faults[-1])
"""


def memory_rows():
    """Peak memory above the input in bytes per pixel, each call in a process of its own, and the
    minor page faults of the first and the tenth call."""
    def measured(size, run):
        out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, os.path.dirname(__file__), size, run],
                             capture_output=True, text=True, check=True).stdout.split()
        return float(out[-3]), int(out[-2]), int(out[-1])

    big, small = sizes("16384x16384", "3840x2160") if not QUICK else sizes("3840x2160") * 2
    rows = []
    for size, run, goal in ((small, "float32", None), (small, "chosen", None), (small, "uint8", 2.0),
                            (big, "uint8", 2.0), (big, "float32", None)):
        peak, first, tenth = measured(size, run)
        cv2_peak, cv2_first, cv2_tenth = measured(size, "cv2")
        rows += [Row(f"peak memory, canny {run}", size, f"bytes per pixel (cv2 {cv2_peak:.2f})", None, None, peak,
                     at_most(goal) if goal else None),
                 Row(f"minor faults of call 10, canny {run}", size, f"cv2: {cv2_first} / {cv2_tenth}", None, None,
                     float(tenth), f"call 1: {first}")]
    return rows


def main():
    rows = ratio_rows() + blur_rows() + memory_rows()
    print_table(rows, f"{cpu_name()}, {CORES} cores usable; kernels: {_native.isa()} (runs: "
                f"{', '.join(_native.runnable_isas())}); cv2 {cv2.__version__}; fastest of alternated runs")


if __name__ == "__main__":
    main()
