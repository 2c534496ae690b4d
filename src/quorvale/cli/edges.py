"""`quorvale edges`: edge maps of image files, many at a time: a plan of the files, their run
on worker processes, and a summary."""
from __future__ import annotations

import argparse
import itertools
import os
import sys
from collections import Counter
from collections.abc import Sequence
from typing import Any, NamedTuple, TextIO

from ..detector.automatic import choice_text
from ..detector.parameters import (
    BORDERS,
    DEFAULT_BLUR,
    DEFAULT_BORDER,
    DEFAULT_SIZE,
    DEFAULT_SUPPRESSION,
    SIZES,
    SUPPRESSIONS,
    Parameters,
    usable_cores,
)
from ..pictures.diagnosis import describe_os_error, why_unreadable
from ..pictures.records import read_record
from ..scale.batch import DECODE_SECONDS, EXISTS, FAILED, WRITTEN, FileResult, Settings, detect_edges
from ..scale.isolation import IsolatedPool
from . import tiled
from .window_system import missing_window_system

# Files taken from a folder given as input; a file named on the command line is always tried.
IMAGE_SUFFIXES = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm .pam .pfm .sr .ras "
    ".tiff .tif .exr .hdr .pic".split()
)


def add_parser(commands: Any) -> None:
    """Registers `quorvale edges` with the command line's subcommands."""
    edges = commands.add_parser(
        "edges",
        help="write the edge maps of image files as PNG",
        description=(
            "Read each image at its stored depth (colour made gray; a multi-page TIFF file's first "
            "page), detect its edges (Gaussian blur, Sobel gradient "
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
    edges.add_argument(
        "-r", "--recursive", action="store_true",
        help="take the image files of the folders' sub-folders too, their edge maps in the same "
        "sub-folders of OUTDIR (links to folders are not followed)",
    )
    edges.add_argument("-o", "--outdir", required=True, help="folder for the PNG files (created)")
    edges.add_argument(
        "--low", type=float,
        help="weak-edge threshold, 0-255 on the gradient scaled to a largest value of 255: such "
        "pixels are kept when they touch an edge (default: chosen from each image)",
    )
    edges.add_argument(
        "--high", type=float,
        help="strong-edge threshold, 0-255, at least --low: such pixels are always edges; 255 "
        "keeps the strongest (default: chosen from each image, from its noise and the contrast "
        "of its edges; give both thresholds or neither)",
    )
    edges.add_argument(
        "--blur", type=int, metavar="N",
        help="passes of the 5x5 Gaussian blur (default: chosen from each image's noise with "
        f"the thresholds, or {DEFAULT_BLUR} when they are given)",
    )
    edges.add_argument(
        "--border", choices=BORDERS,
        help="reflect: the image mirrored about its edge pixels, so that edges are found up to "
        f"its border; none: no edge within 2*BLUR + 1 pixels of it (default: {DEFAULT_BORDER})",
    )
    edges.add_argument(
        "--suppression", choices=SUPPRESSIONS,
        help="non-maximum suppression along the gradient (thin edges) or along any of four "
        f"directions (default: {DEFAULT_SUPPRESSION})",
    )
    edges.add_argument(
        "--size", choices=SIZES,
        help="with --border none, same: edge maps of the input's size, lying on it pixel for "
        "pixel; valid: only what the detector sees, 2*BLUR + 1 pixels less on each side "
        f"(default: {DEFAULT_SIZE}); with the border extended the maps have the input's size",
    )
    edges.add_argument(
        "--like", metavar="FILE",
        help="the parameters recorded in an edge map written before (its PNG text chunks, or "
        "its TIFF description), for those not given here: the same map again",
    )
    edges.add_argument(
        "--overlay", action="store_true",
        help="also write <name>_overlay.png: the image in gray with its edges in red",
    )
    edges.add_argument(
        "--chains", action="store_true",
        help="also write <name>_chains.geojson: the edge chains at sub-pixel positions, one "
        "LineString each (x = column, y = row)",
    )
    edges.add_argument(
        "--chains-svg", action="store_true",
        help="also write <name>_chains.svg: the edge chains over the picture, for a browser",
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
    tiled.add_arguments(edges)
    edges.set_defaults(run=run, parser=edges)  # usage errors found after parsing name the subcommand


class Plan(NamedTuple):
    """What a run of `quorvale edges` does: the files and how."""

    outdir: str
    parameters: Parameters
    settings: Settings
    sources: list[str]  # in memory, on worker processes
    tiled: list[str]  # through quorvale.dask
    failures: list[FileResult]  # entries of the inputs that could not be examined
    passed_over: int  # sub-folders not gone into (without --recursive)
    roots: list[str]  # folders whose layout the outputs mirror (with --recursive)
    jobs: int
    show: bool
    force: bool
    scheduler: str | None

    @property
    def total(self) -> int:
        return len(self.sources) + len(self.tiled) + len(self.failures)


class Outcome:
    """What a run has done so far: files by status, and the thresholds chosen for each."""

    def __init__(self) -> None:
        self.counts: Counter[str] = Counter()
        self.chosen: dict[str, str] = {}  # source -> the thresholds chosen for it


def run(args: argparse.Namespace) -> int:
    """Runs `quorvale edges`; returns the exit status."""
    plan = _plan(args)
    if plan.total == 0:
        print("quorvale: no image files in the inputs", file=sys.stderr)
        return 1
    try:
        os.makedirs(plan.outdir, exist_ok=True)
    except OSError as error:  # a file in the way, or a place where folders cannot be made
        print(f"quorvale: cannot create the output folder: {error}", file=sys.stderr)
        return 1
    outcome = Outcome()
    if plan.tiled:  # pictures too large to hold: tile by tile, one after another, before the others
        counts, choices = tiled.run(
            plan.tiled, plan.outdir, plan.parameters, force=plan.force, scheduler=plan.scheduler
        )
        outcome.counts += counts
        if plan.parameters.chosen:
            outcome.chosen.update((source, f"{source}: {choice_text(choice)}") for source, choice in choices.items())
    status = _run_in_memory(plan, outcome)
    return status if status is not None else _summary(plan, outcome)


def _plan(args: argparse.Namespace) -> Plan:
    """The run that the arguments ask for; a usage error ends the command here."""
    try:
        parameters = Parameters.checked(**_parameters_asked(args), threads=None)
    except (TypeError, ValueError) as error:
        args.parser.error(str(error))
    if args.jobs is not None and args.jobs < 1:
        args.parser.error(f"-j/--jobs must be >= 1, got {args.jobs}")
    if not args.timeout > 0:
        args.parser.error(f"--timeout must be more than 0 seconds, got {args.timeout:g}")
    no_window_system = missing_window_system("--show") if args.show else None
    if no_window_system:
        args.parser.error(no_window_system)

    sources, failures, passed_over = _expand(args.inputs, args.recursive)
    asked = bool(args.tiles or args.scheduler)
    in_tiles = [s for s in sources if tiled.takes_tiles(s, asked)]
    in_memory = [s for s in sources if s not in in_tiles]
    cores = usable_cores()
    jobs = max(1, min(args.jobs or cores, len(in_memory)))
    settings = Settings(
        parameters.low, parameters.high, parameters.blur, args.stages, args.force,
        threads=max(1, cores // jobs),  # processes times threads stay within the cores
        suppression=parameters.suppression, size=parameters.size, overlay=args.overlay,
        timeout=args.timeout, border=parameters.border, chains=args.chains, chains_svg=args.chains_svg,
    )
    roots = [path for path in args.inputs if args.recursive and os.path.isdir(path)]
    return Plan(
        args.outdir, parameters, settings, in_memory, in_tiles, failures, passed_over, roots,
        1 if args.show else jobs, args.show, args.force, args.scheduler,
    )


def _parameters_asked(args: argparse.Namespace) -> dict[str, Any]:
    """The parameters given on the command line; those left out come from --like's record, then
    from the defaults."""
    given = {name: getattr(args, name) for name in ("low", "high", "blur", "suppression", "size", "border")}
    if args.like:
        try:
            record = read_record(args.like)
        except (OSError, ValueError) as error:
            args.parser.error(f"--like: {error}")
        recorded = {"low": float, "high": float, "blur": int, "suppression": str, "size": str, "border": str}
        for name, kind in recorded.items():
            if given[name] is None and name in record:
                given[name] = kind(record[name])
        if (args.low is None) != (args.high is None):  # one threshold given replaces the pair
            given["low"], given["high"] = args.low, args.high
    defaults = {"suppression": DEFAULT_SUPPRESSION, "size": DEFAULT_SIZE, "border": DEFAULT_BORDER}
    return {name: defaults[name] if value is None and name in defaults else value
            for name, value in given.items()}


def _run_in_memory(plan: Plan, outcome: Outcome) -> int | None:
    """Runs the in-memory files; returns an exit status that ends the command, or None."""
    # Each file is decoded in a worker process: a decoder that crashes takes only its file.
    pool = IsolatedPool(plan.jobs, preload=["quorvale.scale.batch"])
    progress = _progress(len(plan.failures) + len(plan.sources))
    try:
        results = detect_edges(
            plan.sources, plan.outdir, plan.settings, pool, keep_images=plan.show, relative_to=plan.roots
        )
        for result in itertools.chain(plan.failures, results):
            outcome.counts[result.status] += 1
            _report(result, progress)
            if plan.parameters.chosen and result.choice is not None:
                outcome.chosen[result.source] = f"{result.source}: {choice_text(result.choice)}"
            if plan.show and result.images and not _show(result):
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
    return None


def _progress(total: int) -> Any:
    """The progress bar on a terminal; elsewhere, where there is no bar, the messages alone."""
    if not sys.stderr.isatty():
        return _Messages()
    from tqdm import tqdm  # type: ignore[import-untyped]

    tqdm.monitor_interval = 0  # no monitor thread: the pool may fork its workers meanwhile
    return tqdm(total=total, unit="image", file=sys.stderr)


class _Messages:
    """A progress bar that shows no bar: its messages, as tqdm writes them."""

    def write(self, text: str, file: TextIO) -> None:
        print(text, file=file)

    def update(self) -> None:
        pass

    def close(self) -> None:
        pass


def _show(result: FileResult) -> bool:
    """Shows each stage of a result in a window; False when no window system can be reached."""
    from _quorvale import imshow

    from ..arrays import from_numpy

    try:
        for stage, image in (result.images or {}).items():
            if image.ndim == 2:  # the stages; imshow shows no colour overlay
                imshow(from_numpy(image), f"{os.path.basename(result.source)}: {stage}")
    except RuntimeError as error:  # a window system named but out of reach
        print(f"quorvale: {error}", file=sys.stderr)
        return False
    return True


def _summary(plan: Plan, outcome: Outcome) -> int:
    """Prints the thresholds chosen for each file and the counts; returns the exit status."""
    for source in dict.fromkeys(plan.tiled + plan.sources):
        if source in outcome.chosen:
            print(outcome.chosen[source])
    counts = outcome.counts
    passed_over = (
        f"; {plan.passed_over} sub-folder{'s' if plan.passed_over > 1 else ''} passed over "
        "(-r takes them)" if plan.passed_over else ""
    )
    print(
        f"{plan.total} images: {counts[WRITTEN]} written, {counts[FAILED]} failed, "
        f"{counts[EXISTS]} skipped (output exists); output in {plan.outdir}{passed_over}"
    )
    return 0 if counts[WRITTEN] == plan.total else 1


def _expand(inputs: Sequence[str], recursive: bool) -> tuple[list[str], list[FileResult], int]:
    """The files to run, an entry of each input that could not be examined (as a failure), and
    the number of sub-folders passed over."""
    sources: list[str] = []
    failures: list[FileResult] = []
    passed_over = 0
    for path in inputs:
        if not os.path.isdir(path):
            sources.append(path)  # named on the command line: always tried
            continue
        folders = [path]
        while folders:
            folder = folders.pop(0)
            try:
                entries = sorted(os.scandir(folder), key=lambda entry: entry.name)
            except OSError as error:
                failures.append(FileResult(folder, FAILED, message=_unlistable(error)))
                continue
            below = [entry.path for entry in entries if _is_folder(entry)]
            if recursive:
                folders[:0] = below  # depth first, in name order
            else:
                passed_over += len(below)
            for entry in entries:
                if os.path.splitext(entry.name)[1].lower() not in IMAGE_SUFFIXES:
                    continue
                if _is_file(entry):
                    sources.append(entry.path)
                elif entry.is_symlink() and not os.path.exists(entry.path):  # dangling, or a loop
                    failures.append(FileResult(entry.path, FAILED, message=why_unreadable(entry.path)))
    return sources, failures, passed_over


def _is_folder(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir(follow_symlinks=False)
    except OSError:
        return False


def _is_file(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_file()
    except OSError:  # a symbolic link loop
        return False


def _unlistable(error: OSError) -> str:
    return f"cannot list the folder: {describe_os_error(error)}"


def _report(result: FileResult, progress: Any) -> None:
    if result.status == WRITTEN and result.message:  # a note on the file, as its values rounded
        progress.write(f"quorvale: {result.source}: {result.message}", file=sys.stderr)
    elif result.status == FAILED:
        progress.write(f"quorvale: {result.source}: {result.message}", file=sys.stderr)
    elif result.status == EXISTS:
        progress.write(
            f"quorvale: {result.source}: skipped, {', '.join(result.outputs)} exists "
            "(--force overwrites)",
            file=sys.stderr,
        )

