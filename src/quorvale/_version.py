"""The package's version: the installed distribution's, read when asked for (reading it takes
longer than starting the command line)."""
from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("quorvale")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"
