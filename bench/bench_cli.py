"""`quorvale edges IN -o OUT` against the few lines of OpenCV people compare it with (read gray,
GaussianBlur 5x5, Canny, imwrite PNG, on a process pool as large as the command's), both started
as a user starts them, in a child process, on the same folder: 24 colour photographs of
2048x1536 and 100 pictures of 512x512, JPEG. The command runs with thresholds given (--low 25
--high 60, as the script's) and with thresholds chosen from each picture. Its edge maps are
checked against quorvale.canny before anything is timed.

Run (after the package is built and installed): .venv/bin/python bench/bench_cli.py
(QUORVALE_BENCH_QUICK=1: once, on a few small pictures, to check that it runs.)
"""
from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
from skimage import data

from grid import QUICK, Row, at_most, cpu_name, print_table, repeats, usable_cores
from quorvale import canny
from quorvale.batch import to_uint8

LOW, HIGH = 25, 60
COMMAND = Path(sys.executable).parent / "quorvale"
OPENCV_SCRIPT = """
import os, sys
from concurrent.futures import ProcessPoolExecutor

import cv2


def edges(paths):
    source, target = paths
    gray = cv2.imread(source, cv2.IMREAD_GRAYSCALE)
    cv2.imwrite(target, cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 0), {low}, {high}))


if __name__ == "__main__":
    folder, outdir, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(outdir, exist_ok=True)
    names = sorted(os.listdir(folder))
    paths = [(os.path.join(folder, name), os.path.join(outdir, os.path.splitext(name)[0] + "_edges.png"))
             for name in names]
    with ProcessPoolExecutor(jobs) as pool:
        list(pool.map(edges, paths))
""".format(low=LOW, high=HIGH)
# (measure, the command's options, goal: at most this times the script's time)
ROWS = [
    ("edges, thresholds given", ["--low", str(LOW), "--high", str(HIGH)], 0.66),
    ("edges, thresholds chosen", [], 0.8),
]


def photographs():
    """Colour photographs bundled with scikit-image, as OpenCV holds them (B, G, R)."""
    return [cv2.cvtColor(picture, cv2.COLOR_RGB2BGR)
            for picture in (data.astronaut(), data.coffee(), data.chelsea(), data.rocket())]


def write_folder(folder: Path, count: int, rows: int, cols: int) -> None:
    """``count`` JPEG files of rows x cols: each a different part of a photograph (turned around
    every other time), enlarged or reduced to the size."""
    rng = np.random.default_rng(25)
    pictures = photographs()
    folder.mkdir()
    for index in range(count):
        picture = pictures[index % len(pictures)]
        height, width = picture.shape[:2]
        part_cols = int(min(width, height * cols / rows) * rng.uniform(0.6, 1.0))
        part_rows = part_cols * rows // cols
        top, left = rng.integers(0, height - part_rows + 1), rng.integers(0, width - part_cols + 1)
        part = picture[top : top + part_rows, left : left + part_cols]
        if index % 2:
            part = part[:, ::-1]
        resized = cv2.resize(part, (cols, rows), interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(str(folder / f"{index:03}.jpg"), resized, [cv2.IMWRITE_JPEG_QUALITY, 90])


def run(command: list[str], outdir: Path) -> float:
    """The wall time of ``command`` run as a user runs it, from a fresh output folder."""
    shutil.rmtree(outdir, ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr}")
    return elapsed


def check(folder: Path, outdir: Path, options: list[str]) -> None:
    """Stops the run unless every edge map the command wrote is quorvale.canny's."""
    run([str(COMMAND), "edges", str(folder), "-o", str(outdir), *options], outdir)
    thresholds = (LOW, HIGH) if options else (None, None)
    for source in sorted(folder.iterdir()):
        written = cv2.imread(str(outdir / f"{source.stem}_edges.png"), cv2.IMREAD_GRAYSCALE)
        if not np.array_equal(written, to_uint8(canny(str(source), *thresholds))):
            sys.exit(f"{source}: the command's edge map differs from canny's")


def measure(folder: Path, size: str, scratch: Path, jobs: int) -> list[Row]:
    """The command's rows on one folder, each run alternated with the OpenCV script."""
    script = scratch / "opencv_edges.py"
    script.write_text(OPENCV_SCRIPT)
    peer = [sys.executable, str(script), str(folder), str(scratch / "peer"), str(jobs)]
    ours = {measure: [str(COMMAND), "edges", str(folder), "-o", str(scratch / "ours"), *options]
            for measure, options, _ in ROWS}
    for measure, options, _ in ROWS:
        check(folder, scratch / "ours", options)
    best = dict.fromkeys([*ours, "peer"], float("inf"))
    run(peer, scratch / "peer")
    for _ in range(repeats(7)):
        best["peer"] = min(best["peer"], run(peer, scratch / "peer"))
        for measure, command in ours.items():
            best[measure] = min(best[measure], run(command, scratch / "ours"))
    return [Row(measure, size, f"cv2 script, {jobs} processes", best[measure], best["peer"],
                best[measure] / best["peer"], at_most(goal)) for measure, _, goal in ROWS]


def main() -> None:
    jobs = usable_cores()
    folders = [("24 photographs", 24, 1536, 2048), ("100 pictures", 100, 512, 512)]
    if QUICK:
        folders = [("4 pictures", 4, 80, 96)]
    rows: list[Row] = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, count, height, width in folders:
            folder = Path(scratch) / f"{count}x{width}x{height}"
            write_folder(folder, count, height, width)
            rows += measure(folder, f"{width}x{height}", Path(scratch), jobs)
            print(f"({name} of {width}x{height}: done)", file=sys.stderr)
    print_table(rows, f"{cpu_name()}, {jobs} cores usable; cv2 {cv2.__version__}; the whole command in a child "
                      "process, JPEG in, PNG out; fastest of alternated runs")


if __name__ == "__main__":
    main()
