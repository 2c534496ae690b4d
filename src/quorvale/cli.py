"""The `quorvale` command: edge maps of image files, many at a time."""
from __future__ import annotations

import argparse
import os
import signal
import sys
from collections import Counter
from collections.abc import Sequence
from concurrent.futures import ProcessPoolExecutor

from tqdm import tqdm  # type: ignore[import-untyped]

from _quorvale import imshow

from .arrays import from_numpy
from .batch import (
    DEFAULT_HIGH,
    DEFAULT_LOW,
    EXISTS,
    FAILED,
    WRITTEN,
    FileResult,
    Settings,
    detect_edges,
)
from .pipeline import check_parameters, usable_cores
from . import tiled_cli

# What tells OpenCV's Qt windows where to appear; imshow itself checks that it can be reached.
WINDOW_SYSTEM_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")

# Files taken from a folder given as input; a file named on the command line is always tried.
IMAGE_SUFFIXES = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm .pfm .sr .ras "
    ".tiff .tif .exr .hdr .pic".split()
)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        check_parameters(args.low, args.high, args.blur)
    except (TypeError, ValueError) as error:
        args.parser.error(str(error))
    if args.jobs is not None and args.jobs < 1:
        args.parser.error(f"-j/--jobs must be >= 1, got {args.jobs}")
    if args.show and not any(os.environ.get(name) for name in WINDOW_SYSTEM_VARIABLES):
        names = ", ".join(WINDOW_SYSTEM_VARIABLES)
        args.parser.error(f"--show needs a window system (none of {names} is set)")
    return _edges(args)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvale", description="Canny edge detection on image files."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    edges = commands.add_parser(
        "edges",
        help="write the edge maps of image files as PNG",
        description=(
            "Read each image as 8-bit grayscale, detect its edges (Gaussian blur, Sobel gradient "
            "scaled so that its maximum is 255, non-maximum suppression, hysteresis) and write "
            "OUTDIR/<name>_edges.png, 255 on edges and 0 elsewhere. Each side shrinks by "
            "2*BLUR + 1 pixels. Files run in parallel processes."
        ),
        epilog=(
            "The exit status is 0 when every file was written, 1 when a file could not be read "
            "or its output already existed, and 2 for a usage error."
        ),
    )
    edges.add_argument(
        "inputs", nargs="+", metavar="IN",
        help="image files, or folders whose image files are all taken",
    )
    edges.add_argument("-o", "--outdir", required=True, help="folder for the PNG files (created)")
    edges.add_argument(
        "--low", type=float, default=DEFAULT_LOW,
        help="weak-edge threshold, 0-255: such pixels are kept when they touch an edge "
        "(default: %(default)s)",
    )
    edges.add_argument(
        "--high", type=float, default=DEFAULT_HIGH,
        help="strong-edge threshold, 0-255, at least --low: such pixels are always edges "
        "(default: %(default)s)",
    )
    edges.add_argument(
        "--blur", type=int, default=1, metavar="N",
        help="passes of the 5x5 Gaussian blur (default: %(default)s)",
    )
    edges.add_argument(
        "--suppression", choices=("gradient", "any"), default="gradient",
        help="non-maximum suppression along the gradient (thin edges) or along any of four "
        "directions (default: %(default)s)",
    )
    edges.add_argument(
        "--stages", action="store_true",
        help="also write <name>_blurred.png, <name>_gradient.png and <name>_suppressed.png",
    )
    edges.add_argument(
        "--show", action="store_true",
        help="show every stage of each image in a window, one file at a time; "
        "a key press moves on",
    )
    edges.add_argument(
        "-j", "--jobs", type=int, metavar="N",
        help="parallel processes (default: all cores); each runs the detector on "
        "cores / N threads",
    )
    edges.add_argument("--force", action="store_true", help="overwrite existing output files")
    tiled_cli.add_arguments(edges)
    edges.set_defaults(parser=edges)  # usage errors found after parsing name the subcommand
    return parser


def _edges(args: argparse.Namespace) -> int:
    sources = _expand(args.inputs)
    if not sources:
        print("quorvale: no image files in the inputs", file=sys.stderr)
        return 1
    try:
        os.makedirs(args.outdir, exist_ok=True)
    except OSError as error:  # a file in the way, or a place where folders cannot be made
        print(f"quorvale: cannot create the output folder: {error}", file=sys.stderr)
        return 1
    counts: Counter[str] = Counter()
    cores = usable_cores()
    tiled = [source for source in sources if tiled_cli.takes_tiles(source, args)]
    if tiled:
        counts += tiled_cli.run(tiled, args, cores)
        if len(tiled) == len(sources):
            return _summary(len(sources), counts, args.outdir)
        sources = [source for source in sources if source not in tiled]
    jobs = min(args.jobs or cores, len(sources))
    # Processes times threads stay within the cores.
    settings = Settings(
        args.low, args.high, args.blur, args.stages, args.force,
        threads=max(1, cores // jobs), suppression=args.suppression,
    )
    parallel = jobs > 1 and not args.show
    pool = ProcessPoolExecutor(jobs, initializer=_ignore_interrupts) if parallel else None
    tqdm.monitor_interval = 0  # no monitor thread: the pool forks its workers meanwhile
    progress = tqdm(
        total=len(sources), unit="image", file=sys.stderr, disable=not sys.stderr.isatty()
    )
    try:
        for result in detect_edges(sources, args.outdir, settings, pool, keep_images=args.show):
            counts[result.status] += 1
            _report(result, progress)
            if args.show and result.images:
                try:
                    for stage, image in result.images.items():
                        imshow(from_numpy(image), f"{os.path.basename(result.source)}: {stage}")
                except RuntimeError as error:  # a window system named but out of reach
                    print(f"quorvale: {error}", file=sys.stderr)
                    return 2
            progress.update()
    except KeyboardInterrupt:
        progress.close()
        print("quorvale: interrupted", file=sys.stderr)
        return 130
    finally:
        progress.close()
        if pool is not None:
            pool.shutdown(cancel_futures=True)
    return _summary(len(sources) + len(tiled), counts, args.outdir)


def _summary(images: int, counts: Counter[str], outdir: str) -> int:
    print(
        f"{images} images: {counts[WRITTEN]} written, {counts[FAILED]} failed, "
        f"{counts[EXISTS]} skipped (output exists); output in {outdir}"
    )
    return 0 if counts[WRITTEN] == images else 1


def _expand(inputs: Sequence[str]) -> list[str]:
    sources: list[str] = []
    for path in inputs:
        if os.path.isdir(path):
            sources.extend(
                entry.path
                for entry in sorted(os.scandir(path), key=lambda entry: entry.name)
                if entry.is_file() and os.path.splitext(entry.name)[1].lower() in IMAGE_SUFFIXES
            )
        else:
            sources.append(path)
    return sources


def _report(result: FileResult, progress: tqdm) -> None:
    if result.status == FAILED:
        progress.write(f"quorvale: {result.source}: {result.message}", file=sys.stderr)
    elif result.status == EXISTS:
        progress.write(
            f"quorvale: {result.source}: skipped, {', '.join(result.outputs)} exists "
            "(--force overwrites)",
            file=sys.stderr,
        )


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group; the parent alone handles it and stops the pool.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
