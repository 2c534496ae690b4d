"""The edge-detection stages against OpenCV, scikit-image and the NumPy reference, as ratios
measured side by side in one process, single thread, on a 512x512 photograph and a 3840x2160
frame.

Run (after the module is built and importable): .venv/bin/python bench/bench_edges.py
"""
import os
import subprocess
import sys
import tempfile
import timeit
from contextlib import contextmanager
from pathlib import Path

import cv2
import numpy as np
from skimage import data, feature, io

import _quorvale as q

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import reference_canny as ref  # noqa: E402

LOW, HIGH = 20.0, 60.0


def gray(rgb):
    r, g, b = (rgb[..., channel].astype(np.int64) for channel in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def photographs():
    """The 512x512 camera photograph and a 3840x2160 frame enlarged from the astronaut."""
    frame = cv2.resize(gray(data.astronaut()), (3840, 2160), interpolation=cv2.INTER_CUBIC)
    return {"512x512": data.camera(), "3840x2160": frame}


def tensor(values):
    t = q.Tensor(*values.shape)
    np.asarray(t)[...] = values
    return t


@contextmanager
def stdout_silenced():
    """gaussian_blur prints a progress line per pass to the process's stdout: drop them."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)


def best_pair(ours, peer, repeat):
    """Fastest single run of each, the two alternated so that both see the same machine."""
    best_ours = best_peer = float("inf")
    ours(), peer()
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=1))
        best_peer = min(best_peer, timeit.timeit(peer, number=1))
    return best_ours, best_peer


def opencv_sobel(a):
    gx = cv2.Sobel(a, cv2.CV_32F, 1, 0)
    gy = cv2.Sobel(a, cv2.CV_32F, 0, 1)
    magnitude = cv2.magnitude(gx, gy)
    _, largest, _, _ = cv2.minMaxLoc(magnitude)
    return cv2.multiply(magnitude, 255.0 / largest)


def opencv_hysteresis(a):
    _, weak_or_strong = cv2.threshold(a, LOW, 255, cv2.THRESH_BINARY)
    return cv2.connectedComponents(weak_or_strong.astype(np.uint8), connectivity=8)


def our_chain(path):
    return q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(q.imread(path)))), LOW, HIGH)


def opencv_chain(path):
    return cv2.Canny(cv2.GaussianBlur(cv2.imread(path, cv2.IMREAD_GRAYSCALE), (5, 5), 0), LOW, HIGH)


def peak_memory_ratio(path, pixels):
    """Peak resident memory of the whole chain in a fresh process, over the float image's size.
    The kernel's high-water mark is reset just before the chain runs."""
    script = (
        "import os, sys, _quorvale as q\n"
        "path = sys.argv[1]\n"
        "q.imread(path)\n"  # loads the codec once, outside the measurement
        "sys.stdout = open(os.devnull, 'w')\n"
        "def resident(field):\n"
        "    line = next(l for l in open('/proc/self/status') if l.startswith(field))\n"
        "    return int(line.split()[1]) * 1024\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "base = resident('VmRSS:')\n"
        f"edges = q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(q.imread(path)))), {LOW}, {HIGH})\n"
        "print(resident('VmHWM:') - base, file=sys.stderr)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, check=True)
    return int(run.stderr.split()[-1]) / (pixels * 4)


def measure(name, image, paths, repeat):
    a = image.astype(np.float32)
    t = tensor(a)
    blurred = q.gaussian_blur(t)
    thinned = q.non_max_suppression(q.sobel_operator(blurred))
    thinned_array = np.array(np.asarray(thinned))
    rows = []

    def row(stage, peer_name, ours, peer, target, times=repeat):
        ours_s, peer_s = best_pair(ours, peer, times)
        rows.append((stage, name, peer_name, ours_s, peer_s, target))

    row("gaussian_blur(t, 1)", "cv2.GaussianBlur 5x5 f32", lambda: q.gaussian_blur(t), lambda: cv2.GaussianBlur(a, (5, 5), 0),
        0.75 if name == "512x512" else 0.9)
    row("sobel_operator", "2 Sobel+magnitude+max+scale", lambda: q.sobel_operator(blurred), lambda: opencv_sobel(a), 0.4)
    row("non_max_suppression", "fresh copy of the image", lambda: q.non_max_suppression(thinned), lambda: thinned_array.copy(), 2.0)
    row("hysterisis", "threshold+connectedComponents", lambda: q.hysterisis(thinned, LOW, HIGH),
        lambda: opencv_hysteresis(thinned_array), 1.0)
    for suffix, file in sorted(paths.items()):
        row(f"whole chain, {suffix} file to edges", "imread+GaussianBlur+Canny", lambda: our_chain(file),
            lambda: opencv_chain(file), 0.95 if name == "512x512" else 1.3)
        row(f"whole chain, {suffix} file to edges", "skimage io.imread+canny", lambda: our_chain(file),
            lambda: feature.canny(io.imread(file), sigma=1.4, low_threshold=LOW, high_threshold=HIGH), 0.05,
            max(2, repeat // 4))
    row("whole chain on the array", "NumPy float32 reference",
        lambda: q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(t))), LOW, HIGH),
        lambda: ref.canny(a, 1, LOW, HIGH), None, max(2, repeat // 4))
    return rows


def main():
    cv2.setNumThreads(1)
    results, memory = [], []
    with tempfile.TemporaryDirectory() as folder:
        for name, image in photographs().items():
            paths = {suffix: str(Path(folder) / f"{name}.{suffix}") for suffix in ("png", "bmp")}
            for path in paths.values():
                cv2.imwrite(path, image)
            with stdout_silenced():
                results += measure(name, image, paths, repeat=30 if name == "512x512" else 8)
            memory.append((name, peak_memory_ratio(paths["png"], image.size)))

    print(f"{'stage':32} {'image':10} {'peer':30} {'ours ms':>9} {'peer ms':>9} {'ratio':>7}  target")
    for stage, name, peer_name, ours, peer, target in results:
        verdict = "" if target is None else f"<= {target}  {'ok' if ours / peer <= target else 'MISSED'}"
        print(f"{stage:32} {name:10} {peer_name:30} {ours * 1e3:9.2f} {peer * 1e3:9.2f} {ours / peer:7.3f}  {verdict}")
    for name, ratio in memory:
        verdict = "ok" if ratio <= 4 else "MISSED"
        print(f"{'peak memory of the chain':32} {name:10} {'x the float image':30} {'':9} {'':9} {ratio:7.2f}  <= 4  {verdict}")
    print(f"(single thread, cv2 {cv2.__version__}, fastest of alternated runs)")


if __name__ == "__main__":
    main()
