"""Sub-pixel edge positions over Dask arrays, one tile at a time: ``quorvale.edge_points``, bit
for bit, for pictures too large for one memory."""
from __future__ import annotations

import math

import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph
from numpy.typing import NDArray

import quorvale._native as _native
from ..detector.parameters import Border, Parameters, Suppression
from .dask import TILE, Settings, TileGrid, _at, _checked_choice, _gray, _of, _passes, linked

__all__ = ["edge_points"]


def edge_points(
    image: da.Array, low: float | None = None, high: float | None = None, blur: int | None = None, *,
    suppression: Suppression = "gradient", border: Border = "reflect", tile: int = TILE,
) -> da.Array:
    """The sub-pixel positions of the edge pixels of a 2-D Dask array's edge map, tile by tile.

    Parameters
    ----------
    image, low, high, blur, suppression, border, tile
        As in ``quorvale.dask.canny``, with the same choices when left out.

    Returns
    -------
    dask.array.Array
        A lazy float32 array of shape (N, 2), one chunk per row of tiles (their lengths unknown
        until computed), that equals ``quorvale.edge_points(image.compute(), low, high, blur,
        suppression=suppression, border=border)`` bit for bit: the (row, column) of each edge
        pixel's position, in row-major order.

    Raises
    ------
    ValueError, TypeError
        As ``quorvale.dask.canny`` raises them.

    Notes
    -----
    The edge map comes from the passes of ``quorvale.dask.canny``; its last pass gives, for each
    tile, its edge pixels located from the tile's gray levels and halo, by the rule and the
    kernels of ``quorvale.edge_points``. The edge pixels of a row of tiles are then put in
    row-major order and refined from those of the rows of tiles within reach.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quorvale
    >>> from quorvale.dask import edge_points
    >>> y, x = np.mgrid[:60, :60]
    >>> disc = np.where(np.hypot(y - 29.5, x - 30.2) < 20, 150, 50).astype(np.uint8)
    >>> points = edge_points(da.from_array(disc, chunks=25), 20, 60, tile=32)
    >>> np.array_equal(points.compute(), quorvale.edge_points(disc, 20, 60))
    True
    """
    parameters = Parameters.checked(low, high, blur, suppression, "same", threads=1, border=border)
    names, grid, settings = _passes(image, parameters, _checked_choice(image, parameters, tile), tile)
    picture, scale, join = linked(image, names, grid, settings)
    origin = grid.margin - grid.halo  # the picture's row (and column) of map pixel (0, 0)
    graph = grid.in_rows(
        names.points,
        lambda i, j: (_tile_points, grid.block(picture, i, j), grid.place(i, j), settings, names.scaling,
                      names.joined, _at(grid, i, j)[0], origin),
    )
    for k, i in enumerate(grid.rows):
        graph[(names.located_rows, k)] = (_row_major, [(names.points, i, j) for j in grid.cols])
    for k, i in enumerate(grid.rows):
        near = _rows_within_reach(grid, i)
        graph[(names.point_rows, k, 0)] = (
            _refined, [(names.located_rows, m) for m in near], near.index(k), grid.blur,
        )
    layers = HighLevelGraph.from_collections(names.point_rows, graph, dependencies=_of(picture, join, scale))
    chunks = ((math.nan,) * len(grid.rows), (2,))
    return da.Array(layers, names.point_rows, chunks, meta=np.empty((0, 2), np.float32))


Located = tuple[NDArray[np.int64], NDArray[np.float32]]


def _rows_within_reach(grid: TileGrid, i: int) -> list[int]:
    """The rows of tiles (by their index among the grid's) that hold the map rows whose edge
    pixels refine those of tile row ``i``."""
    start, stop = grid.row_ranges[i]
    reach = _native.refinement_reach()
    return [k for k, other in enumerate(grid.rows)
            if grid.row_ranges[other][0] < stop + reach and grid.row_ranges[other][1] > start - reach]


def _tile_points(
    block: np.ndarray, place: tuple[int, int, int, int, int, int], settings: Settings,
    scaling: tuple[bool, float], joined: dict[tuple[int, int], np.ndarray], index: tuple[int, int], origin: int,
) -> tuple[NDArray[np.int64], NDArray[np.float32], NDArray[np.int64]]:
    return _native.tile_points(_gray(block), place, *settings, *scaling, joined[index], origin, origin)


def _row_major(tiles: list[tuple[NDArray[np.int64], NDArray[np.float32], NDArray[np.int64]]]) -> Located:
    """The located edge pixels of a row of tiles, each in row-major order with its edge pixels
    per row, put in row-major order across the tiles."""
    pixels = np.concatenate([pixels for pixels, _, _ in tiles])
    located = np.concatenate([located for _, located, _ in tiles])
    order = np.argsort(np.concatenate([np.repeat(np.arange(len(counts)), counts) for _, _, counts in tiles]),
                       kind="stable")
    return pixels[order], located[order]


def _refined(rows: list[Located], which: int, blur: int) -> NDArray[np.float32]:
    """The positions of row of tiles ``which`` of ``rows``, refined from the edge pixels of all."""
    first = sum(len(pixels) for pixels, _ in rows[:which])
    pixels = np.concatenate([pixels for pixels, _ in rows])
    located = np.concatenate([located for _, located in rows])
    return _native.refine_points(pixels, located, blur, first, first + len(rows[which][0]))

