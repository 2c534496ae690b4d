"""`quorvale edges --tiles`: pictures larger than memory, through quorvale.dask, written as tiled
BigTIFF, on this machine's threads or on a Dask cluster."""
from __future__ import annotations

import argparse
import os
import stat
import sys
from collections import Counter
from collections.abc import Sequence
from typing import Any

from ..detector.automatic import Choice
from ..detector.parameters import Parameters
from ..pictures.formats import SIGNATURE_BYTES, identify
from ..pictures.records import record_of, tiff_description
from ..scale.batch import EXISTS, FAILED, WRITTEN

# TIFF files of more pixels than this take the tiled path without --tiles: 16384 x 16384, where
# the in-memory detector needs about 2 GB for an 8-bit picture.
AUTO_PIXELS = 1 << 28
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


def takes_tiles(source: str, asked: bool) -> bool:
    """Whether ``source`` goes the tiled way: a TIFF file (the tiled path reads no other
    format), when ``asked`` for or when it holds more than AUTO_PIXELS pixels."""
    if not _is_tiff(source):
        return False
    if asked:
        return True
    try:
        import tifffile
    except ImportError:  # without the extra, every picture goes in memory
        return False
    try:
        with tifffile.TiffFile(source) as tiff:
            page = tiff.pages[0]
            pixels = page.imagelength * page.imagewidth  # type: ignore[union-attr]
    except Exception:  # not readable as TIFF: the in-memory path reports it
        return False
    return pixels > AUTO_PIXELS


def _is_tiff(source: str) -> bool:
    try:
        if not stat.S_ISREG(os.stat(source).st_mode):  # opening a named pipe would wait for a writer
            return False
        with open(source, "rb") as file:
            return identify(file.read(SIGNATURE_BYTES)) == "TIFF"
    except OSError:  # the in-memory path reports it
        return False


def output_path(source: str, outdir: str) -> str:
    return os.path.join(outdir, os.path.splitext(os.path.basename(source))[0] + "_edges.tif")


def run(
    sources: Sequence[str], outdir: str, parameters: Parameters, *, force: bool,
    scheduler: str | None,
) -> tuple[Counter[str], dict[str, Choice]]:
    """Write the edge map of each source through the tiled path, with a progress bar of tiles
    per file; returns the count per status and the blur and thresholds of each map written."""
    counts: Counter[str] = Counter()
    choices: dict[str, Choice] = {}
    try:
        from .. import dask, tiled_io  # noqa: F401
    except ImportError as error:
        for source in sources:
            print(f"quorvale: {source}: the tiled path needs quorvale[dask] ({error})", file=sys.stderr)
        counts[FAILED] += len(sources)
        return counts, choices
    try:
        client = _client(scheduler) if scheduler else None
    except (OSError, TimeoutError) as error:
        print(f"quorvale: cannot reach the Dask scheduler at {scheduler}: {error}", file=sys.stderr)
        counts[FAILED] += len(sources)
        return counts, choices
    try:
        for source in sources:
            target = output_path(source, outdir)
            if os.path.exists(target) and not force:
                print(f"quorvale: {source}: skipped, {target} exists (--force overwrites)", file=sys.stderr)
                counts[EXISTS] += 1
                continue
            written = _write_edges(os.path.abspath(source), os.path.abspath(target), parameters, client)
            if isinstance(written, str):
                print(f"quorvale: {source}: {written}", file=sys.stderr)
            else:
                choices[source] = written
            counts[WRITTEN if isinstance(written, Choice) else FAILED] += 1
    finally:
        if client is not None:
            client.close()
    return counts, choices


def _write_edges(source: str, target: str, parameters: Parameters, client: Any) -> Choice | str:
    """Writes ``target``; returns the blur and thresholds it applied, or why it failed."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    from .. import tiled_io
    from ..scale.dask import detect

    with tqdm(desc=os.path.basename(source), unit="tile", file=sys.stderr,
              disable=not sys.stderr.isatty()) as bar:

        def progress(done: int, total: int) -> None:
            bar.total = total
            bar.update(done - bar.n)

        try:
            image = tiled_io.read_tiff(source)
            edges, choice = detect(
                image, parameters.low, parameters.high, parameters.blur,
                suppression=parameters.suppression, size=parameters.size, border=parameters.border,
                dtype="uint8",
            )
            compute = {} if client else {"scheduler": "threads", "num_workers": parameters.threads}
            record = record_of(
                choice.low, choice.high, choice.blur, parameters.suppression, parameters.size,
                border=parameters.border,
            )
            tiled_io.write_tiff(
                edges, target, client=client, progress=progress, description=tiff_description(record),
                **compute,
            )
        except (OSError, ValueError, TypeError) as error:
            return str(error).removeprefix(f"{source}: ").removeprefix(f"{os.path.abspath(source)}: ")
    return choice


def _client(address: str) -> Any:
    import distributed

    return distributed.Client(address, set_as_default=False, timeout=SCHEDULER_TIMEOUT)
