"""Big pictures in and out without holding them (``quorvale.pictures.tiled_io``): TIFF files as
lazy Dask arrays, edge maps written as zarr arrays or tiled BigTIFF files.

Needs the optional extra: ``pip install quorvale[dask]``.
"""
from .scale.extra import need_dask_extra

need_dask_extra("quorvale.tiled_io", "dask.array", "tifffile", "zarr")

from .pictures.tiled_io import (  # noqa: E402
    TIFF_TILE,
    TiffReader,
    read_tiff,
    stored_tiles,
    write_tiff,
    write_zarr,
)

__all__ = ["TIFF_TILE", "TiffReader", "read_tiff", "stored_tiles", "write_tiff", "write_zarr"]
