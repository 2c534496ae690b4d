"""The examples in the package's docstrings run and show what they say, on the package that the
tests import (the installed one, or a build's)."""
import doctest
import importlib
import importlib.util
import pkgutil

import pytest

import quorvale

# Modules that need dependencies beyond the package's own (the dask extra), and those.
OPTIONAL = {"quorvale.dask": ("dask",), "quorvale.tiled_io": ("dask", "tifffile", "zarr")}
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def module_names():
    return sorted(info.name for info in pkgutil.iter_modules(quorvale.__path__, "quorvale.")
                  if info.name != "quorvale.__main__")


@pytest.mark.parametrize("name", ["quorvale", *module_names()])
def test_docstring_examples_run(name):
    for dependency in OPTIONAL.get(name, ()):
        pytest.importorskip(dependency)
    module = importlib.import_module(name)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    for test in doctest.DocTestFinder().find(module, name):
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_the_public_api_has_examples():
    documented = [quorvale.canny, quorvale.thresholds, quorvale.from_numpy, quorvale.detect_edges,
                  quorvale.silence_native_stdout, quorvale.Stages, quorvale.stage_chain,
                  quorvale.batch.Settings, quorvale.batch.FileResult]
    if importlib.util.find_spec("dask") is not None:
        documented.append(importlib.import_module("quorvale.dask").canny)
    for item in documented:
        for section in ("Examples\n", ">>> "):
            assert section in item.__doc__, f"{item.__qualname__} has no {section!r}"
