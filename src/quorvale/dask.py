"""Edge detection over Dask arrays, one tile at a time: ``quorvale.canny``'s edge map and
``quorvale.edge_points``'s positions, bit for bit, for pictures too large for one memory, on
threads or on a Dask cluster.

Needs the optional extra: ``pip install quorvale[dask]``. The tile schedule itself lives in
``quorvale.scale.dask``.
"""
from .scale.extra import need_dask_extra

need_dask_extra("quorvale.dask", "dask.array")

from .scale.dask import canny, choose  # noqa: E402
from .scale.dask_points import edge_points  # noqa: E402

__all__ = ["canny", "choose", "edge_points"]
