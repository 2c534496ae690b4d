"""The edge-detection stages against OpenCV, scikit-image and the NumPy reference, as ratios
measured side by side in one process, single thread, on a 512x512 photograph and a 3840x2160
frame: a grid of stage x size x contender, each output of ours checked against the stage chain
before it is timed. Then the peak memory of the chain.

Run (after the module is built and importable): .venv/bin/python bench/bench_edges.py
(QUORVALE_BENCH_QUICK=1: once, on a small picture, to check that it runs.)
"""
import subprocess
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np
from skimage import feature, io

import _quorvale as q
from grid import Case, Row, at_most, chain, photograph, print_table, sizes, timed
from quorvale import from_numpy, silence_native_stdout
from quorvale import stage_chain

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import reference_canny as ref  # noqa: E402

LOW, HIGH = 20.0, 60.0
LARGE = "3840x2160"


def opencv_sobel(a):
    gx = cv2.Sobel(a, cv2.CV_32F, 1, 0)
    gy = cv2.Sobel(a, cv2.CV_32F, 0, 1)
    magnitude = cv2.magnitude(gx, gy)
    _, largest, _, _ = cv2.minMaxLoc(magnitude)
    return cv2.multiply(magnitude, 255.0 / largest)


def opencv_hysteresis(a):
    _, weak_or_strong = cv2.threshold(a, LOW, 255, cv2.THRESH_BINARY)
    return cv2.connectedComponents(weak_or_strong.astype(np.uint8), connectivity=8)


def opencv_chain(path):
    return cv2.Canny(cv2.GaussianBlur(cv2.imread(path, cv2.IMREAD_GRAYSCALE), (5, 5), 0), LOW, HIGH)


def skimage_chain(path):
    return feature.canny(io.imread(path), sigma=1.4, low_threshold=LOW, high_threshold=HIGH)


def our_chain(source):
    """The stage chain's edges, from a tensor or from a file read by imread."""
    return stage_chain(q.imread(source) if isinstance(source, str) else source, LOW, HIGH).edges


def cases(size, image, files):
    """The grid's cells for one picture: each stage, then the whole chain from each file."""
    large = size == LARGE
    repeat = 8 if large else 30
    a = image.astype(np.float32)
    t = from_numpy(a)
    stages = chain(image, LOW, HIGH)
    thinned_array = np.array(np.asarray(stages.suppressed))
    yield Case("gaussian_blur(t, 1)", size, "cv2.GaussianBlur 5x5 f32", lambda: q.gaussian_blur(t),
               lambda: cv2.GaussianBlur(a, (5, 5), 0), stages.blurred, at_most(0.9 if large else 0.75), repeat)
    yield Case("sobel_operator", size, "2 Sobel+magnitude+max+scale", lambda: q.sobel_operator(stages.blurred),
               lambda: opencv_sobel(a), stages.gradient, at_most(0.4), repeat)
    yield Case("non_max_suppression", size, "fresh copy of the image",
               lambda: q.non_max_suppression(stages.gradient), thinned_array.copy, stages.suppressed,
               at_most(2.0), repeat)
    yield Case("hysterisis", size, "threshold+connectedComponents", lambda: q.hysterisis(stages.suppressed, LOW, HIGH),
               lambda: opencv_hysteresis(thinned_array), stages.edges, at_most(1.0), repeat)
    for suffix, file in sorted(files.items()):
        measure = f"whole chain, {suffix} file to edges"
        yield Case(measure, size, "imread+GaussianBlur+Canny", lambda file=file: our_chain(file),
                   lambda file=file: opencv_chain(file), stages.edges, at_most(1.3 if large else 0.95), repeat)
        yield Case(measure, size, "skimage io.imread+canny", lambda file=file: our_chain(file),
                   lambda file=file: skimage_chain(file), stages.edges, at_most(0.05), max(2, repeat // 4))
    yield Case("whole chain on the array", size, "NumPy float32 reference", lambda: our_chain(t),
               lambda: ref.canny(a, 1, LOW, HIGH), stages.edges, None, max(2, repeat // 4))


MEMORY_SCRIPT = f"""
import os, sys, _quorvale as q
sys.path.insert(0, sys.argv[2])
from grid import peak_above_now
from quorvale import stage_chain
path = sys.argv[1]
q.imread(path)  # loads the codec once, outside the measurement
sys.stdout = open(os.devnull, 'w')
print(peak_above_now(lambda: stage_chain(q.imread(path), {LOW}, {HIGH})), file=sys.stderr)
"""


def peak_memory_ratio(path, pixels):
    """Peak resident memory of the stage chain in a fresh process, over the float image's size.
    The kernel's high-water mark is reset just before the chain runs. The chain keeps its four
    stages, none larger than the input: with the input, 5 float images, and hysteresis's byte
    per pixel."""
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, path, str(Path(__file__).parent)], capture_output=True,
                         text=True, check=True)
    return int(run.stderr.split()[-1]) / (pixels * 4)


def main():
    cv2.setNumThreads(1)
    rows, memory = [], []
    with tempfile.TemporaryDirectory() as folder:
        for size in sizes("512x512", LARGE):
            image = photograph(size)
            files = {suffix: str(Path(folder) / f"{size}.{suffix}") for suffix in ("png", "bmp")}
            for path in files.values():
                cv2.imwrite(path, image)
            with silence_native_stdout():
                rows += timed(cases(size, image, files))
            memory.append((size, peak_memory_ratio(files["png"], image.size)))
    rows += [Row("peak memory of the stage chain", size, "x the float image", None, None, ratio, at_most(5.5))
             for size, ratio in memory]
    print_table(rows, f"single thread, cv2 {cv2.__version__}, fastest of alternated runs")


if __name__ == "__main__":
    main()
