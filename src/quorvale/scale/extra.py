"""The optional extra that pictures larger than memory need: ``pip install 'quorvale[dask]'``."""
from __future__ import annotations

import importlib


def need_dask_extra(module: str, *names: str) -> None:
    """Raise ModuleNotFoundError, naming the extra that ``module`` needs, when one of the modules
    ``names`` of the extra is missing."""
    for name in names:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as error:
            raise ModuleNotFoundError(
                f"{module} needs the optional extra: pip install 'quorvale[dask]' ({error})",
                name=error.name,
            ) from error
