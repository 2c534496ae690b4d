"""`quorvale edges --tiles`: pictures larger than memory, through quorvale.dask, written as tiled
BigTIFF, on this machine's threads or on a Dask cluster."""
from __future__ import annotations

import argparse
import os
import sys
from collections import Counter
from collections.abc import Sequence
from typing import Any

from tqdm import tqdm  # type: ignore[import-untyped]

from .batch import EXISTS, FAILED, WRITTEN
from .pipeline import margin

# TIFF files of more pixels than this take the tiled path without --tiles: 16384 x 16384, where
# the in-memory detector needs about 2 GB for an 8-bit picture.
AUTO_PIXELS = 1 << 28
TIFF_SUFFIXES = (".tif", ".tiff")
SCHEDULER_TIMEOUT = "5s"


def add_arguments(edges: argparse.ArgumentParser) -> None:
    edges.add_argument(
        "--tiles", action="store_true",
        help="read TIFF files tile by tile and write OUTDIR/<name>_edges.tif, a tiled BigTIFF, "
        "in bounded memory (taken without asking for TIFF files above "
        f"{AUTO_PIXELS:,} pixels); needs quorvale[dask]",
    )
    edges.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT",
        help="run the tiled path on this Dask scheduler (implies --tiles); its workers must "
        "see the input files and OUTDIR at the same paths",
    )


def takes_tiles(source: str, args: argparse.Namespace) -> bool:
    """Whether ``source`` goes the tiled way: asked for, or a TIFF file above AUTO_PIXELS when the
    thresholds are given (the tiled path does not choose them)."""
    if args.tiles or args.scheduler:
        return True
    if args.low is None:
        return False
    if not source.lower().endswith(TIFF_SUFFIXES):
        return False
    try:
        import tifffile
    except ImportError:  # without the extra, every picture goes in memory
        return False
    try:
        with tifffile.TiffFile(source) as tiff:
            shape = tiff.series[0].shape
    except Exception:  # not readable as TIFF: the in-memory path reports it
        return False
    pixels = 1
    for extent in shape:
        pixels *= extent
    return pixels > AUTO_PIXELS


def output_path(source: str, outdir: str) -> str:
    return os.path.join(outdir, os.path.splitext(os.path.basename(source))[0] + "_edges.tif")


def run(sources: Sequence[str], args: argparse.Namespace, threads: int) -> Counter[str]:
    """Write the edge map of each source through the tiled path; returns the count per status."""
    counts: Counter[str] = Counter()
    if args.low is None:
        for source in sources:
            print(f"quorvale: {source}: the tiled path needs --low and --high (it does not choose "
                  "thresholds from the picture)", file=sys.stderr)
        counts[FAILED] += len(sources)
        return counts
    try:
        from . import dask as tiled
        from . import tiled_io
    except ImportError as error:
        for source in sources:
            print(f"quorvale: {source}: the tiled path needs quorvale[dask] ({error})", file=sys.stderr)
        counts[FAILED] += len(sources)
        return counts
    try:
        client = _client(args.scheduler) if args.scheduler else None
    except (OSError, TimeoutError) as error:
        print(f"quorvale: cannot reach the Dask scheduler at {args.scheduler}: {error}", file=sys.stderr)
        counts[FAILED] += len(sources)
        return counts
    try:
        for source in sources:
            target = output_path(source, args.outdir)
            if os.path.exists(target) and not args.force:
                print(f"quorvale: {source}: skipped, {target} exists (--force overwrites)", file=sys.stderr)
                counts[EXISTS] += 1
                continue
            try:
                image = tiled_io.read_tiff(source, lambda shape: tiled_io.tiles_for(shape, margin(args.blur)))
                edges = tiled.canny(
                    image, args.low, args.high, args.blur, suppression=args.suppression, size=args.size
                )
                with _bar(os.path.basename(source)) as bar:
                    tiled_io.write_tiff(
                        edges, target, store=lambda edges, path: _store(edges, path, client, threads, bar)
                    )
                counts[WRITTEN] += 1
            except (OSError, ValueError, TypeError) as error:
                message = str(error)
                prefix = f"{source}: "
                print(f"quorvale: {source}: {message.removeprefix(prefix)}", file=sys.stderr)
                counts[FAILED] += 1
    finally:
        if client is not None:
            client.close()
    return counts


def _client(address: str) -> Any:
    import distributed

    return distributed.Client(address, set_as_default=False, timeout=SCHEDULER_TIMEOUT)


def _store(edges: Any, path: str, client: Any, threads: int, bar: tqdm) -> None:
    from .tiled_io import stored_tiles

    stored = stored_tiles(edges, path)
    tiles = stored.numblocks[0] * stored.numblocks[1]
    bar.reset(total=tiles)
    if client is None:
        from dask.callbacks import Callback

        name = stored.name

        def count_tile(key: Any, *_: Any) -> None:
            if isinstance(key, tuple) and key[0] == name:
                bar.update()

        with Callback(posttask=count_tile):  # unfused, so that each tile's store keeps its key
            stored.compute(scheduler="threads", num_workers=threads, optimize_graph=False)
    else:
        import distributed

        futures = distributed.futures_of(client.persist(stored))
        for _ in distributed.as_completed(futures, loop=client.loop, raise_errors=False):
            bar.update()
        client.gather(futures)  # raises a task's error, if any
    bar.set_postfix_str("writing the TIFF file")


def _bar(label: str) -> tqdm:
    return tqdm(desc=label, unit="tile", file=sys.stderr, disable=not sys.stderr.isatty())
