"""Packages whose names are imported where they live on first use, so that `quorvale edges`
starts without the parts it does not run (NumPy among them)."""
from __future__ import annotations

import importlib
import sys
import types
from collections.abc import Mapping
from typing import Any


class _LazyPackage(types.ModuleType):
    _homes: Mapping[str, str]

    def __getattr__(self, name: str) -> Any:
        home = type(self)._homes.get(name)
        if home is None:
            raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(home, self.__name__), name)
        self.__dict__[name] = value  # asked once
        return value

    def __setattr__(self, name: str, value: Any) -> None:
        # The import system sets each submodule on its package: a name that the package offers
        # keeps its meaning over a submodule of the same name (quorvale.detector.canny).
        if isinstance(value, types.ModuleType) and name in type(self)._homes:
            return
        super().__setattr__(name, value)

    def __dir__(self) -> list[str]:
        return sorted(set(self.__dict__) | set(type(self)._homes))


def lazy_names(package: str, homes: Mapping[str, str]) -> None:
    """Makes ``package`` import each name of ``homes`` from its module (relative to the package)
    when the name is first asked for."""
    module = sys.modules[package]
    module.__class__ = type("LazyPackage", (_LazyPackage,), {"_homes": dict(homes)})
