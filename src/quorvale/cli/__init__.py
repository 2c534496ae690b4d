"""The `quorvale` command line: `quorvale edges` and `quorvale tune`."""
from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Any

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
    parser.add_argument("--version", action=_Version)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    edges.add_parser(commands)
    tune.add_parser(commands)
    return parser


class _Version(argparse._VersionAction):
    """argparse's --version, the version read only when it is asked for."""

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        from .._version import __version__

        self.version = f"%(prog)s {__version__}"
        super().__call__(parser, *args, **kwargs)
