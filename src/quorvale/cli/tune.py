"""`quorvale tune`: a window with trackbars to choose the thresholds and the blur by eye; the
window itself is ``tuning``'s."""
from __future__ import annotations

import argparse
import os
import shlex
import sys
from typing import Any

import quorvale._native as _native
from ..detector.automatic import threshold_text
from .window_system import missing_window_system

LARGEST_PICTURE = (720, 1280)  # rows, columns: larger images are shown shrunk by a whole factor
LARGEST_BLUR = _native.most_blur()  # the trackbar reaches every blur the choice can make
EDGES_FOLDER = "edges"  # where the command line printed on closing writes its edge map


def add_parser(commands: Any) -> None:
    """Registers `quorvale tune` with the command line's subcommands."""
    parser = commands.add_parser(
        "tune",
        help="choose the thresholds and the blur of an image in a window",
        description=(
            "Open a window with the edge map of IMAGE and trackbars for low, high and blur, "
            "starting from the thresholds chosen from the image. o or Space switches between "
            "the edge map and the image with its edges in red; Esc or q closes the window and "
            f"prints the matching 'quorvale edges' command line (its output folder: {EDGES_FOLDER}). "
            f"Images larger than {LARGEST_PICTURE[1]}x{LARGEST_PICTURE[0]} are shown shrunk (the "
            "detector runs on the whole image)."
        ),
        epilog="The exit status is 0 when the window was closed, 1 when the image cannot be "
        "read, and 2 for a usage error or when no window system can be reached.",
    )
    parser.add_argument("image", metavar="IMAGE", help="the image file")
    parser.add_argument(
        "--blur", type=int, metavar="N",
        help="passes of the 5x5 Gaussian blur to start with (default: chosen from the image)",
    )
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace) -> int:
    """Runs `quorvale tune`; returns the exit status."""
    if args.blur is not None and not 1 <= args.blur <= LARGEST_BLUR:
        args.parser.error(f"blur must be from 1 to {LARGEST_BLUR}, got {args.blur}")
    no_window_system = missing_window_system("tune")
    if no_window_system:
        args.parser.error(no_window_system)
    # The window, the picture and NumPy are loaded for this command only.
    from ..pictures.reading import UnreadablePicture, failure_cause, read_picture
    from .tuning import Tuning, TuningWindow

    try:
        picture = read_picture(args.image)
    except (OSError, UnreadablePicture) as error:
        print(f"quorvale: {args.image}: {failure_cause(error)}", file=sys.stderr)
        return 1
    tuning = Tuning(picture.gray, args.blur, picture.depth)
    title = f"quorvale tune: {os.path.basename(args.image)}"
    try:
        TuningWindow(title, tuning, LARGEST_BLUR).run()
    except RuntimeError as error:  # no window system within reach
        print(f"quorvale: {error}", file=sys.stderr)
        return 2
    print(
        f"{_this_command()} edges {shlex.quote(args.image)} -o {EDGES_FOLDER} "
        f"--low {threshold_text(tuning.low)} --high {threshold_text(tuning.high)} --blur {tuning.blur}"
    )
    return 0


def _this_command() -> str:
    """The command line that started this one, as the shell it ran in takes it again."""
    if os.path.basename(sys.argv[0]) == "__main__.py":  # python -m quorvale
        return f"{shlex.quote(sys.executable)} -m quorvale"
    return shlex.quote(sys.argv[0])
