"""The `quorvale` command line: `quorvale edges` and `quorvale tune`."""
from __future__ import annotations

import argparse
from collections.abc import Sequence

from .. import __version__
from . import edges, tune


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    status: int = args.run(args)
    return status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvale", description="Canny edge detection on image files."
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    edges.add_parser(commands)
    tune.add_parser(commands)
    return parser
