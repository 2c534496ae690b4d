"""The `quorvale` command: edge maps of image files, many at a time."""
from __future__ import annotations

import argparse
import itertools
import os
import sys
from collections import Counter
from collections.abc import Sequence

from tqdm import tqdm  # type: ignore[import-untyped]

from _quorvale import imshow

from .arrays import from_numpy
from .auto_thresholds import threshold_text
from .batch import (
    DECODE_SECONDS,
    EXISTS,
    FAILED,
    WRITTEN,
    FileResult,
    Settings,
    detect_edges,
)
from .diagnosis import describe_os_error, why_unreadable
from .isolation import IsolatedPool
from .pipeline import check_parameters, usable_cores
from . import tiled_cli
from .tune import add_tune_parser, tune
from .window_system import WINDOW_SYSTEM_VARIABLES, missing_window_system

# Files taken from a folder given as input; a file named on the command line is always tried.
IMAGE_SUFFIXES = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm .pam .pfm .sr .ras "
    ".tiff .tif .exr .hdr .pic".split()
)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    if args.command == "tune":
        return tune(args)
    try:
        check_parameters(args.low, args.high, args.blur)
    except (TypeError, ValueError) as error:
        args.parser.error(str(error))
    if args.jobs is not None and args.jobs < 1:
        args.parser.error(f"-j/--jobs must be >= 1, got {args.jobs}")
    if not args.timeout > 0:
        args.parser.error(f"--timeout must be more than 0 seconds, got {args.timeout:g}")
    no_window_system = missing_window_system("--show") if args.show else None
    if no_window_system:
        args.parser.error(no_window_system)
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
            "OUTDIR/<name>_edges.png, 255 on edges and 0 elsewhere, of the input's size. "
            "Without --low and --high the thresholds are chosen from each image and printed. "
            "Files run in parallel processes."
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
        "--low", type=float,
        help="weak-edge threshold, 0-255: such pixels are kept when they touch an edge "
        "(default: half of --high)",
    )
    edges.add_argument(
        "--high", type=float,
        help="strong-edge threshold, 0-255, at least --low: such pixels are always edges "
        "(default: chosen from each image, by Otsu's method on its thinned gradient; give "
        "both thresholds or neither)",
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
        "--size", choices=("same", "valid"), default="same",
        help="same: edge maps of the input's size, lying on it pixel for pixel; valid: only "
        "what the detector sees, 2*BLUR + 1 pixels less on each side (default: %(default)s)",
    )
    edges.add_argument(
        "--overlay", action="store_true",
        help="also write <name>_overlay.png: the image in gray with its edges in red",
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
    edges.add_argument(
        "--timeout", type=float, default=DECODE_SECONDS, metavar="SECONDS",
        help="give up a file whose decoding takes longer, as one that crashed its decoder "
        "(default: %(default)g)",
    )
    tiled_cli.add_arguments(edges)
    edges.set_defaults(parser=edges)  # usage errors found after parsing name the subcommand
    add_tune_parser(commands)
    return parser


def _edges(args: argparse.Namespace) -> int:
    sources, failures = _expand(args.inputs)
    if not sources and not failures:
        print("quorvale: no image files in the inputs", file=sys.stderr)
        return 1
    try:
        os.makedirs(args.outdir, exist_ok=True)
    except OSError as error:  # a file in the way, or a place where folders cannot be made
        print(f"quorvale: cannot create the output folder: {error}", file=sys.stderr)
        return 1
    counts: Counter[str] = Counter()
    total = len(failures) + len(sources)
    cores = usable_cores()
    tiled = [source for source in sources if tiled_cli.takes_tiles(source, args)]
    if tiled:  # pictures too large to hold: tile by tile, one after another, before the others
        counts += tiled_cli.run(tiled, args, cores)
        sources = [source for source in sources if source not in tiled]
    jobs = max(1, min(args.jobs or cores, len(sources)))
    # Processes times threads stay within the cores.
    settings = Settings(
        args.low, args.high, args.blur, args.stages, args.force,
        threads=max(1, cores // jobs), suppression=args.suppression, size=args.size,
        overlay=args.overlay, timeout=args.timeout,
    )
    chosen: dict[str, str] = {}  # source -> the thresholds chosen for it
    # Each file is decoded in a worker process: a decoder that crashes takes only its file.
    pool = IsolatedPool(1 if args.show else jobs, preload=["quorvale.batch"])
    tqdm.monitor_interval = 0  # no monitor thread: the pool may fork its workers meanwhile
    progress = tqdm(
        total=len(failures) + len(sources), unit="image", file=sys.stderr, disable=not sys.stderr.isatty()
    )
    try:
        results = detect_edges(sources, args.outdir, settings, pool, keep_images=args.show)
        for result in itertools.chain(failures, results):
            counts[result.status] += 1
            _report(result, progress)
            if args.low is None and result.thresholds is not None:
                low, high = map(threshold_text, result.thresholds)
                chosen[result.source] = f"{result.source}: --low {low} --high {high}"
            if args.show and result.images:
                try:
                    for stage, image in result.images.items():
                        if image.ndim == 2:  # the stages; imshow shows no colour overlay
                            imshow(from_numpy(image), f"{os.path.basename(result.source)}: {stage}")
                except RuntimeError as error:  # a window system named but out of reach
                    print(f"quorvale: {error}", file=sys.stderr)
                    return 2
            progress.update()
    except KeyboardInterrupt:
        progress.close()
        pool.terminate()
        print("quorvale: interrupted", file=sys.stderr)
        return 130
    finally:
        progress.close()
        pool.shutdown(cancel_futures=True)
    for source in dict.fromkeys(sources):
        if source in chosen:
            print(chosen[source])
    print(
        f"{total} images: {counts[WRITTEN]} written, {counts[FAILED]} failed, "
        f"{counts[EXISTS]} skipped (output exists); output in {args.outdir}"
    )
    return 0 if counts[WRITTEN] == total else 1


def _expand(inputs: Sequence[str]) -> tuple[list[str], list[FileResult]]:
    """The files to run, and an entry of each input that could not be examined, as a failure."""
    sources: list[str] = []
    failures: list[FileResult] = []
    for path in inputs:
        if not os.path.isdir(path):
            sources.append(path)  # named on the command line: always tried
            continue
        try:
            entries = sorted(os.scandir(path), key=lambda entry: entry.name)
        except OSError as error:
            failures.append(FileResult(path, FAILED, message=_unlistable(error)))
            continue
        for entry in entries:
            if os.path.splitext(entry.name)[1].lower() not in IMAGE_SUFFIXES:
                continue
            if _is_file(entry):
                sources.append(entry.path)
            elif entry.is_symlink() and not os.path.exists(entry.path):  # dangling, or a loop
                failures.append(FileResult(entry.path, FAILED, message=why_unreadable(entry.path)))
    return sources, failures


def _is_file(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_file()
    except OSError:  # a symbolic link loop
        return False


def _unlistable(error: OSError) -> str:
    return f"cannot list the folder: {describe_os_error(error)}"


def _report(result: FileResult, progress: tqdm) -> None:
    if result.status == FAILED:
        progress.write(f"quorvale: {result.source}: {result.message}", file=sys.stderr)
    elif result.status == EXISTS:
        progress.write(
            f"quorvale: {result.source}: skipped, {', '.join(result.outputs)} exists "
            "(--force overwrites)",
            file=sys.stderr,
        )

