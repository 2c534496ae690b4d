"""The tiled detector (quorvale.dask, threaded scheduler, 1024x1024 chunks) against the in-memory
canny on a 16384x16384 synthetic picture: time and peak resident memory, each run in a child
process of its own. With --huge, a 50000x50000 synthetic TIFF (2.5e9 pixels, more than a Tensor
holds) through `quorvale edges --tiles` under a 4 GB address-space limit.

Run: .venv/bin/python bench/bench_tiles.py [--huge] [--keep DIR]
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import make_big_tiff  # noqa: E402

# QUORVALE_BENCH_QUICK=1: a small picture, to check that it runs.
SIDE = 2048 if os.environ.get("QUORVALE_BENCH_QUICK", "") not in ("", "0") else 16384
HUGE = 50000
CHUNK = 1024
LOW, HIGH = 20.0, 60.0
LIMIT = 4 << 30


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# Children: each prints one JSON line.

def child_in_memory(source: str, target: str) -> dict:
    import tifffile

    import quorvale

    start = time.perf_counter()
    picture = tifffile.imread(source)
    read = time.perf_counter()
    edges = quorvale.canny(picture, LOW, HIGH)
    detected = time.perf_counter()
    tifffile.imwrite(target, edges.astype(np.uint8), tile=(256, 256), bigtiff=True, compression="zlib",
                     compressionargs={"level": 1})
    done = time.perf_counter()
    return {"read": read - start, "detect": detected - read, "total": done - start, "rss": peak_rss_bytes()}


def child_tiled(source: str, target: str) -> dict:
    from quorvale import dask as tiled
    from quorvale import tiled_io

    start = time.perf_counter()
    picture = tiled_io.read_tiff(source)
    edges = tiled.canny(picture, LOW, HIGH)
    tiled_io.write_tiff(edges, target, scheduler="threads")
    return {"total": time.perf_counter() - start, "rss": peak_rss_bytes()}


def child_tiled_detector(source: str, _: str) -> dict:
    """The detector alone, from a picture in memory into an array in memory, as canny does."""
    import dask.array as da
    import tifffile

    from quorvale import dask as tiled

    picture = tifffile.imread(source)
    out = np.empty(picture.shape, np.float32)
    # Dask hashes the whole picture to name the array (0.16 s at 16384x16384): not the detector.
    lazy = da.from_array(picture, chunks=CHUNK)
    start = time.perf_counter()
    da.store(tiled.canny(lazy, LOW, HIGH), out, lock=False, scheduler="threads")
    return {"detect": time.perf_counter() - start}


def _warm_up() -> None:
    """Dask imports distributed on its first compute when it is installed: not the picture's cost."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        pass


CHILDREN = {"in-memory": child_in_memory, "tiled": child_tiled, "tiled-detector": child_tiled_detector}


def run_child(kind: str, source: str, target: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--child", kind, source, target],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"bench_tiles --child {kind} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in subprocess.run(
        ["lscpu"], capture_output=True, text=True).stdout.splitlines() if line.startswith("Model name")), "?")
    return f"{model}, {os.cpu_count()} cores (shared with other work), {platform.python_version()}"


def compare(folder: str) -> None:
    source = os.path.join(folder, "picture.tif")
    make_big_tiff.write(source, SIDE)
    best: dict[str, dict] = {}
    for _ in range(2):  # the better of two runs of each, alternated
        for kind in CHILDREN:
            result = run_child(kind, source, os.path.join(folder, f"{kind}.tif"))
            if kind not in best or result.get("total", result.get("detect")) < best[kind].get(
                    "total", best[kind].get("detect")):
                best[kind] = result
    memory, tiled, detector = best["in-memory"], best["tiled"], best["tiled-detector"]
    print(f"{SIDE}x{SIDE} uint8, {CHUNK}x{CHUNK} chunks, threaded scheduler; {machine()}")
    print("| measure | in-memory canny | quorvale.dask | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| detector alone, picture in memory (s) | {memory['detect']:.2f} | {detector['detect']:.2f} | "
          f"{detector['detect'] / memory['detect']:.2f} | <= 2.0 |")
    print(f"| TIFF in to edge TIFF out (s) | {memory['total']:.2f} | {tiled['total']:.2f} | "
          f"{tiled['total'] / memory['total']:.2f} | |")
    print(f"| peak resident memory (MB) | {memory['rss'] / 2**20:.0f} | {tiled['rss'] / 2**20:.0f} | "
          f"{tiled['rss'] / memory['rss']:.2f} | <= 0.25 |")


def huge(folder: str) -> None:
    source = os.path.join(folder, "huge.tif")
    start = time.perf_counter()
    make_big_tiff.write(source, HUGE)
    print(f"wrote the {HUGE}x{HUGE} synthetic TIFF in {time.perf_counter() - start:.0f} s")
    command = ["prlimit", f"--as={LIMIT}", sys.executable, "-m", "quorvale", "edges", source,
               "-o", os.path.join(folder, "out"), "--tiles"]
    start = time.perf_counter()
    subprocess.run(command, check=True)
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    size = os.path.getsize(os.path.join(folder, "out", "huge_edges.tif"))
    print(f"{HUGE}x{HUGE} under a {LIMIT >> 30} GB address-space limit: {elapsed:.0f} s, "
          f"peak resident memory {peak / 2**20:.0f} MB, edge TIFF of {size / 2**20:.0f} MB; {machine()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--huge", action="store_true", help="the 50000x50000 run instead")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep its files")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, source, target = args.child
        _warm_up()
        print(json.dumps(CHILDREN[kind](source, target)))
        return
    folder = args.keep or tempfile.mkdtemp(prefix="bench_tiles.")
    os.makedirs(folder, exist_ok=True)
    try:
        (huge if args.huge else compare)(folder)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
