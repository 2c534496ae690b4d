"""The fused detector against OpenCV, side by side in one process: all cores and one thread,
its scaling over threads and over picture sizes, the blur on every instruction set, and its peak
memory. Each of our outputs is checked against the chain of single calls before it is timed.

Run (after ./setup.sh): .venv/bin/python bench/bench_detector.py
"""
import os
import platform
import subprocess
import sys
import timeit

import cv2
import numpy as np
from skimage import data

import _quorvale as q
import quorvale
from quorvale import _native

LOW, HIGH = 25.0, 60.0
CORES = len(os.sched_getaffinity(0))


def gray(rgb):
    r, g, b = (rgb[..., channel].astype(np.int64) for channel in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def photograph(rows, cols):
    """The astronaut in gray, resized; the 512x512 camera photograph as it is."""
    if (rows, cols) == (512, 512):
        return data.camera()
    return cv2.resize(gray(data.astronaut()), (cols, rows), interpolation=cv2.INTER_CUBIC)


def stage_chain(image, suppression):
    with quorvale.silence_native_stdout():
        return quorvale.canny(image, LOW, HIGH, stages=True, suppression=suppression).edges


def checked(ours, image, suppression="any"):
    """``ours`` after one run whose output equals the chain of single calls bit for bit."""
    if not np.array_equal(np.asarray(ours()), stage_chain(image, suppression)):
        sys.exit(f"the timed output differs from the chain of single calls ({image.shape})")
    return ours


def best_pair(ours, peer, repeat):
    """Fastest single run of each, the two alternated so that both see the same machine."""
    best_ours = best_peer = float("inf")
    ours(), peer()
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=1))
        best_peer = min(best_peer, timeit.timeit(peer, number=1))
    return best_ours, best_peer


def opencv_canny(image):
    return cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), LOW, HIGH, L2gradient=True)


def ratio_rows():
    rows = []
    for threads, goals in ((CORES, {"3840x2160": 0.4, "512x512": 0.5}), (1, {"3840x2160": 0.6, "512x512": 0.7})):
        cv2.setNumThreads(-1 if threads > 1 else 0)  # 0: sequential, -1: all cores
        for size, goal in goals.items():
            image = photograph(*map(int, size.split("x")[::-1]))
            for suppression in ("any", "gradient"):
                ours = checked(lambda: quorvale.canny(image, LOW, HIGH, threads=threads, suppression=suppression),
                               image, suppression)
                mine, theirs = best_pair(ours, lambda: opencv_canny(image), 20 if size == "512x512" else 8)
                rows.append((f"canny({suppression}) / cv2 GaussianBlur+Canny", size, f"{threads} thr",
                             mine / theirs, f"<= {goal}", mine / theirs <= goal))
    cv2.setNumThreads(0)
    image = photograph(2160, 3840)
    one = min(timeit.repeat(lambda: quorvale.canny(image, LOW, HIGH, threads=1), number=1, repeat=8))
    two = min(timeit.repeat(lambda: quorvale.canny(image, LOW, HIGH, threads=2), number=1, repeat=8))
    rows.append(("canny 1 thread / 2 threads", "3840x2160", "", one / two, ">= 1.7", one / two >= 1.7))
    small = photograph(2048, 2048)
    big = photograph(16384, 16384)
    canny = lambda image: quorvale.canny(image, LOW, HIGH)  # noqa: E731
    canny(small), canny(big)
    per_small = min(timeit.repeat(lambda: canny(small), number=1, repeat=6)) / small.size
    per_big = min(timeit.repeat(lambda: canny(big), number=1, repeat=3)) / big.size
    rows.append(("canny per pixel, 16384^2 / 2048^2", "", "", per_big / per_small, "<= 1.3", per_big / per_small <= 1.3))
    return rows


BLUR_SCRIPT = """
import sys, timeit, cv2, numpy as np, _quorvale as q
from quorvale import _native, silence_native_stdout
sys.path.insert(0, sys.argv[1])
from bench_detector import photograph
cv2.setNumThreads(0)
for size in ("512x512", "3840x2160"):
    a = photograph(*map(int, size.split("x")[::-1])).astype(np.float32)
    t = q.Tensor(*a.shape)
    np.asarray(t)[...] = a
    with silence_native_stdout():
        best = [float("inf")] * 2
        for _ in range(20):
            best[0] = min(best[0], timeit.timeit(lambda: q.gaussian_blur(t), number=1))
            best[1] = min(best[1], timeit.timeit(lambda: cv2.GaussianBlur(a, (5, 5), 0), number=1))
    print(_native.isa(), size, best[0] / best[1])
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
            goal = 0.9 if size == "512x512" else 0.75
            rows.append((f"gaussian_blur / cv2.GaussianBlur f32 [{ran}]", size, "1 thr", float(ratio),
                         f"<= {goal}", float(ratio) <= goal))
    return rows


MEMORY_SCRIPT = """
import sys, numpy as np, quorvale
sys.path.insert(0, sys.argv[1])
from bench_detector import photograph
image = photograph(2160, 3840)
quorvale.canny(image[:64, :64], 25, 60)
def resident(field):
    line = next(l for l in open('/proc/self/status') if l.startswith(field))
    return int(line.split()[1]) * 1024
open('/proc/self/clear_refs', 'w').write('5')
base = resident('VmRSS:')
edges = quorvale.canny(image, 25, 60)
print((resident('VmHWM:') - base) / (image.size * 4))
"""


def memory_row():
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, os.path.dirname(__file__)],
                         capture_output=True, text=True, check=True)
    ratio = float(run.stdout.split()[-1])
    return [("peak memory of canny above the input", "3840x2160", "", ratio, "<= 2.0 (x f32 picture)", ratio <= 2.0)]


def cpu_name():
    try:
        return next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor()


def main():
    rows = ratio_rows() + blur_rows() + memory_row()
    print(f"{cpu_name()}, {CORES} cores usable; kernels: {_native.isa()} (runs: {', '.join(_native.runnable_isas())});"
          f" cv2 {cv2.__version__}; fastest of alternated runs")
    print(f"{'measure':48} {'size':10} {'threads':7} {'ratio':>7}  goal")
    for measure, size, threads, ratio, goal, met in rows:
        print(f"{measure:48} {size:10} {threads:7} {ratio:7.3f}  {goal:24} {'ok' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
