"""Edge detection over Dask arrays, one tile at a time: ``quorvale.canny``'s edge map, bit for bit,
for pictures too large for one memory, on threads or on a Dask cluster.

Needs the optional extra: ``pip install quorvale[dask]``.
"""
from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import Delayed
from dask.graph_manipulation import bind
from dask.highlevelgraph import HighLevelGraph

import quorvale._native as _native
from ..arrays import check_real, from_numpy
from ..detector.geometry import margin, tile_halo
from ..detector.parameters import Parameters, Size, Suppression, check_picture

__all__ = ["canny"]

# The side of the tiles by default: a megapixel, a few MB per task.
TILE = 1024
# More input chunks than this per tile, and the picture is read once, its tiles held for the
# three passes.
FINE = 4


def canny(
    image: da.Array,
    low: float,
    high: float,
    blur: int = 1,
    *,
    suppression: Suppression = "gradient",
    size: Size = "same",
    tile: int = TILE,
) -> da.Array:
    """Detect the edges of a 2-D Dask array of gray levels, tile by tile.

    Parameters
    ----------
    image : dask.array.Array
        A 2-D Dask array of gray levels, of any dtype that ``quorvale.from_numpy`` takes and any
        chunking: it is read in chunks of ``tile`` x ``tile`` pixels.
    low, high : float
        The hysteresis thresholds, ``0 <= low <= high``, as ``quorvale.canny`` takes them.
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    suppression : {"gradient", "any"}, default "gradient"
        The suppression rule, as in ``quorvale.canny``.
    size : {"same", "valid"}, default "same"
        ``"same"``: the edge map has the input's size, inside a frame of zeros ``2*blur + 1``
        pixels wide; ``"valid"``: each side is that much shorter.
    tile : int, default 1024
        The side of the tiles, which are the output's chunks: all ``tile`` x ``tile`` but the
        last of each row and column. At least ``2 * (2*blur + 2)``.

    Returns
    -------
    dask.array.Array
        A lazy float32 array that, once computed, equals
        ``quorvale.canny(image.compute(), low, high, blur, suppression=suppression, size=size)``
        bit for bit: same shape, same alignment, same values.

    Raises
    ------
    ValueError, TypeError
        As ``quorvale.canny`` raises them for the thresholds, ``blur``, ``suppression``,
        ``size``, a shape that is not 2-D or too small, and a dtype that is not real;
        ValueError also for a Dask array whose chunk sizes are unknown.

    Notes
    -----
    The picture is read three times, a few rows of chunks at a time, and no process holds it
    whole, nor anything of its size:

    1. each tile's largest gradient magnitude (and whether one is not finite), reduced to the
       scale factor of the whole picture;
    2. each tile's suppressed gradient and double threshold, linked inside the tile; the weak
       chains that reach the tile's border without a strong pixel are numbered, and a
       union-find over the border pixels of all tiles finds those that reach one elsewhere;
    3. each tile's edge map, those chains included.

    Blur, Sobel and suppression read a halo of 2*blur + 2 pixels around each tile and use the
    row kernels of ``quorvale.canny``. A picture whose gradient is not finite takes the literal
    route of ``sobel_operator``, tile by tile, as ``quorvale.canny`` does for the whole picture.
    The native calls release the GIL: the threaded scheduler uses every core, and
    ``dask.distributed`` workers work as well.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quorvale
    >>> from quorvale.dask import canny
    >>> step = np.zeros((40, 40), np.uint8)
    >>> step[:, 20:] = 200
    >>> edges = canny(da.from_array(step, chunks=20), 20, 60)
    >>> edges.shape, edges.dtype
    ((40, 40), dtype('float32'))
    >>> np.array_equal(edges.compute(), quorvale.canny(step, 20, 60))
    True
    """
    parameters = Parameters.checked(low, high, blur, suppression, size, threads=1)
    if parameters.chosen:
        raise ValueError(
            "quorvale.dask.canny: give both thresholds (they are not chosen from the picture here)"
        )
    if not isinstance(image, da.Array):
        raise TypeError(f"quorvale.dask.canny: expected a dask array, got {type(image).__name__}")
    if any(math.isnan(extent) for extent in image.shape):
        raise ValueError("quorvale.dask.canny: the array's chunk sizes are unknown (call compute_chunk_sizes())")
    check_picture(list(image.shape), parameters.blur)
    check_real(image.dtype)

    grid = TileGrid(image.shape, parameters, _tile_side(tile, parameters.blur))
    names = _PassNames(tokenize(image, grid.tile, parameters))
    tiles = image.rechunk(grid.picture_chunks)
    if image.npartitions > FINE * tiles.npartitions:
        # Chunks far smaller than the tiles: reading them costs more than holding the tiles,
        # which the three passes then share.
        scale = _largest_pass(tiles, grid, names)
        join = _border_pass(tiles, grid, names, parameters, scale)
        return _edges_pass(tiles, grid, names, parameters, scale, join)
    # Each pass reads the picture anew, and only once the pass before it is done: a copy shared
    # by two passes, or read ahead of its pass, would be held whole from one pass to the next.
    scale = _largest_pass(tiles, grid, names)
    join = _border_pass(_after(image, scale, 1, grid), grid, names, parameters, scale)
    return _edges_pass(_after(image, join, 2, grid), grid, names, parameters, scale, join)


Place = tuple[int, int, int, int, int, int]


def _tile_side(tile: int, blur: int) -> int:
    if isinstance(tile, bool) or not isinstance(tile, int):
        raise TypeError(f"quorvale.dask.canny: tile must be an int, got {type(tile).__name__}")
    smallest = 2 * tile_halo(blur)
    if tile < smallest:
        raise ValueError(f"quorvale.dask.canny: tile must be at least {smallest} for blur={blur}, got {tile}")
    return tile


class TileGrid:
    """How the output is cut into tiles: square chunks of ``tile`` pixels from its top left
    corner, each the edge map under it (or, in the frame of a map of the picture's size, zeros);
    the picture read in chunks of the same grid; and the chunks each tile reads with its halo."""

    def __init__(self, shape: tuple[int, ...], parameters: Parameters, tile: int) -> None:
        self.blur = parameters.blur
        self.tile = tile
        self.margin = margin(parameters.blur)
        self.map_rows, self.map_cols = (extent - 2 * self.margin for extent in shape)
        self.picture_chunks = tuple(_regular(extent, tile) for extent in shape)
        # Where the map lies in the output: inside the frame, or the whole output.
        self.offset = self.margin if parameters.size == "same" else 0
        self.output_chunks = self.picture_chunks if self.offset else (
            _regular(self.map_rows, tile), _regular(self.map_cols, tile))
        # The map rows (or columns) under each output chunk; empty in the frame.
        self.row_ranges = _under(self.output_chunks[0], self.offset, self.map_rows)
        self.col_ranges = _under(self.output_chunks[1], self.offset, self.map_cols)
        # The tiles that hold map pixels, by their output chunk's index: the grid the passes run on.
        self.rows = [i for i, (start, stop) in enumerate(self.row_ranges) if stop > start]
        self.cols = [j for j, (start, stop) in enumerate(self.col_ranges) if stop > start]

    @property
    def indices(self) -> list[tuple[int, int]]:
        return [(i, j) for i in self.rows for j in self.cols]

    def place(self, i: int, j: int) -> Place:
        """Where tile (i, j) lies in the edge map, as the native tile functions take it."""
        return (self.map_rows, self.map_cols, *self.row_ranges[i], *self.col_ranges[j])

    def block(self, array: da.Array, i: int, j: int) -> tuple[Any, ...]:
        """The task that gathers tile (i, j)'s gray levels and halo from the chunks of ``array``,
        which has this grid's picture chunks."""
        rows = _read(self.row_ranges[i], self.map_rows, self.margin, self.tile)
        cols = _read(self.col_ranges[j], self.map_cols, self.margin, self.tile)
        pieces = [[(array.name, r, c) for c, _ in cols] for r, _ in rows]
        return (_block, pieces, [cut for _, cut in rows], [cut for _, cut in cols])

    def in_rows(self, stage: str, task: Callable[[int, int], tuple[Any, ...]]) -> dict[Any, Any]:
        """The tasks of a pass, ``task(i, j)`` for each tile, a row of tiles starting once the
        row above it is done: Dask then reads the picture a few rows of chunks ahead of the
        tiles, not half of it."""
        graph: dict[Any, Any] = {}
        for k, i in enumerate(self.rows):
            for j in self.cols:
                graph[(stage, i, j)] = task(i, j) if k == 0 else (_first, task(i, j), (f"{stage}-row", self.rows[k - 1]))
            graph[(f"{stage}-row", i)] = (_done, [(stage, i, j) for j in self.cols])
        return graph


class _PassNames:
    """The names of a run's graph layers."""

    def __init__(self, token: str) -> None:
        self.largest, self.scaling, self.border, self.joined, self.edges = (
            f"quorvale-{stage}-{token}" for stage in ("largest", "scaling", "border", "joined", "edges")
        )


def _after(image: da.Array, done: Delayed, seed: int, grid: TileGrid) -> da.Array:
    """A fresh copy of the picture, read only once ``done`` is computed."""
    return bind(image, done, seed=seed, assume_layers=False).rechunk(grid.picture_chunks)


def _largest_pass(picture: da.Array, grid: TileGrid, names: _PassNames) -> Delayed:
    """Pass 1: each tile's largest magnitude, reduced to the scaling of the whole picture."""
    graph = grid.in_rows(names.largest, lambda i, j: (_largest, grid.block(picture, i, j), grid.place(i, j), grid.blur))
    graph[names.scaling] = (_scaling, [(names.largest, *index) for index in grid.indices], grid.map_rows, grid.map_cols)
    return Delayed(names.scaling, HighLevelGraph.from_collections(names.scaling, graph, dependencies=_of(picture)))


def _border_pass(
    picture: da.Array, grid: TileGrid, names: _PassNames, parameters: Parameters, scale: Delayed
) -> Delayed:
    """Pass 2: the weak chains at each tile's border, joined across the tiles."""
    settings = _settings(parameters)
    graph = grid.in_rows(
        names.border, lambda i, j: (_border, grid.block(picture, i, j), grid.place(i, j), settings, names.scaling)
    )
    graph[names.joined] = (
        _join,
        [[(names.border, i, j) for j in grid.cols] for i in grid.rows],
        [grid.row_ranges[i][1] - grid.row_ranges[i][0] for i in grid.rows],
        [grid.col_ranges[j][1] - grid.col_ranges[j][0] for j in grid.cols],
    )
    layers = HighLevelGraph.from_collections(names.joined, graph, dependencies=_of(picture, scale))
    return Delayed(names.joined, layers)


def _edges_pass(
    picture: da.Array, grid: TileGrid, names: _PassNames, parameters: Parameters, scale: Delayed, join: Delayed
) -> da.Array:
    """Pass 3: each tile's edge map, the chains joined in pass 2 included, in its output chunk."""
    settings = _settings(parameters)
    graph = grid.in_rows(
        names.edges,
        lambda i, j: (_edges, grid.block(picture, i, j), grid.place(i, j), settings, names.scaling, names.joined,
                      _at(grid, i, j)),
    )
    for i, rows in enumerate(grid.output_chunks[0]):  # the chunks in the frame alone
        for j, cols in enumerate(grid.output_chunks[1]):
            if (names.edges, i, j) not in graph:
                graph[(names.edges, i, j)] = (np.zeros, (rows, cols), np.float32)
    layers = HighLevelGraph.from_collections(names.edges, graph, dependencies=_of(picture, join, scale))
    return da.Array(layers, names.edges, grid.output_chunks, meta=np.empty((0, 0), np.float32))


def _at(grid: TileGrid, i: int, j: int) -> tuple[tuple[int, int], tuple[int, int], tuple[int, int]]:
    """Tile (i, j)'s place among the tiles of the passes, its output chunk's shape, and the
    corner of the tile's map in that chunk."""
    chunk = (grid.output_chunks[0][i], grid.output_chunks[1][j])
    corner = (grid.row_ranges[i][0] + grid.offset - i * grid.tile,
              grid.col_ranges[j][0] + grid.offset - j * grid.tile)
    return (grid.rows.index(i), grid.cols.index(j)), chunk, corner


Settings = tuple[float, float, int, _native.Suppression]


def _settings(parameters: Parameters) -> Settings:
    return (*parameters.thresholds, parameters.blur, parameters.native_suppression)


def _of(*collections: Any) -> list[Any]:
    """Dependencies of a graph layer: arrays and delayed values alike (dask's annotations take
    a Delayed for something else)."""
    return list(collections)


def _regular(extent: int, side: int) -> tuple[int, ...]:
    """Chunk sizes of one axis: ``side`` each, the last one what is left."""
    return (side,) * (extent // side) + ((extent % side,) if extent % side else ())


def _under(chunks: tuple[int, ...], offset: int, extent: int) -> list[tuple[int, int]]:
    """The map rows (or columns), of ``extent``, under each output chunk of an axis, the map
    lying ``offset`` pixels into the output; (start, start) where a chunk holds none."""
    ranges = []
    start = 0
    for size in chunks:
        first = min(max(start - offset, 0), extent)
        ranges.append((first, max(first, min(start + size - offset, extent))))
        start += size
    return ranges


def _read(tile: tuple[int, int], extent: int, lost: int, side: int) -> list[tuple[int, slice]]:
    """The picture chunks (of ``side``) that a tile of map rows [start, stop) reads, with the
    part of each: the tile, the ring of map pixels around it, and the margin on both sides."""
    start, stop = tile
    first, end = max(start - 1, 0), min(stop + 1, extent) + 2 * lost  # picture rows
    return [
        (k, slice(max(first - k * side, 0), min(end - k * side, side)))
        for k in range(first // side, (end - 1) // side + 1)
    ]


def _first(value: Any, *_: Any) -> Any:
    return value


def _done(_: list[Any]) -> None:
    return None


def _block(pieces: list[list[np.ndarray]], row_cuts: list[slice], col_cuts: list[slice]) -> np.ndarray:
    """A tile's gray levels with its halo, from the chunks under them."""
    parts = [[piece[rows, cols] for piece, cols in zip(line, col_cuts)] for line, rows in zip(pieces, row_cuts)]
    return parts[0][0] if len(parts) == 1 and len(parts[0]) == 1 else np.block(parts)


def _gray(block: np.ndarray) -> np.ndarray:
    """Gray levels as the native calls take them, rows contiguous: uint8, or float32 as
    ``from_numpy`` makes them."""
    if block.dtype in (np.uint8, np.float32):
        return block if block.strides[1] == block.itemsize else np.ascontiguousarray(block)
    return np.asarray(from_numpy(block))


def _largest(block: np.ndarray, place: Place, blur: int) -> tuple[float, bool, float, bool]:
    return _native.tile_largest(_gray(block), place, blur)


def _scaling(largest: list[tuple[float, bool, float, bool]], map_rows: int, map_cols: int) -> tuple[bool, float]:
    """Whether the literal route is taken, and the largest magnitude of that route."""
    value = max(tile[0] for tile in largest)
    # The row kernels are exact while every magnitude is finite, except for a 1x1 edge map.
    literal = any(tile[1] for tile in largest) or value == math.inf or map_rows == map_cols == 1
    if literal:
        value = max(tile[2] for tile in largest)
    return literal, value


def _border(
    block: np.ndarray, place: Place, settings: Settings, scaling: tuple[bool, float]
) -> tuple[np.ndarray, int]:
    return _native.tile_border(_gray(block), place, *settings, *scaling)


def _edges(
    block: np.ndarray,
    place: Place,
    settings: Settings,
    scaling: tuple[bool, float],
    joined: dict[tuple[int, int], np.ndarray],
    at: tuple[tuple[int, int], tuple[int, int], tuple[int, int]],
) -> np.ndarray:
    index, chunk, (top, left) = at
    edges = np.asarray(_native.tile_edges(_gray(block), place, *settings, *scaling, joined[index]))
    if edges.shape == chunk:
        return edges
    out = np.zeros(chunk, np.float32)
    out[top : top + edges.shape[0], left : left + edges.shape[1]] = edges
    return out


def _join(
    borders: list[list[tuple[np.ndarray, int]]], heights: list[int], widths: list[int]
) -> dict[tuple[int, int], np.ndarray]:
    """For each tile, which of its border pixels lie on a chain that reaches a strong pixel in
    another tile: a union-find over the pixels on both sides of every border between tiles."""
    # Chain 0 stands for the edges; the chains of each tile follow those of the tiles before it.
    tiles = [(i, j) for i in range(len(heights)) for j in range(len(widths))]
    first_chain: dict[tuple[int, int], int] = {}
    chains = 1
    for i, j in tiles:
        first_chain[(i, j)] = chains
        chains += borders[i][j][1]

    sides: dict[tuple[int, int], list[np.ndarray]] = {}  # top, bottom, left, right
    for i, j in tiles:
        ring = borders[i][j][0].astype(np.int64)
        chain = np.where(ring > 0, ring + (first_chain[(i, j)] - 1), np.where(ring < 0, 0, -1))
        rows, cols = heights[i], widths[j]
        sides[(i, j)] = np.split(chain, [cols, 2 * cols, 2 * cols + rows])

    pairs = []
    for i in range(len(heights) - 1):
        above = np.concatenate([sides[(i, j)][1] for j in range(len(widths))])
        below = np.concatenate([sides[(i + 1, j)][0] for j in range(len(widths))])
        pairs.append(_touching(above, below))
    for j in range(len(widths) - 1):
        left = np.concatenate([sides[(i, j)][3] for i in range(len(heights))])
        right = np.concatenate([sides[(i, j + 1)][2] for i in range(len(heights))])
        pairs.append(_touching(left, right))
    first = np.concatenate([np.empty(0, np.int64)] + [a for a, _ in pairs])
    second = np.concatenate([np.empty(0, np.int64)] + [b for _, b in pairs])
    joined = _native.joined_to_edges(chains, first, second)

    reached = {}
    for i, j in tiles:
        ring = borders[i][j][0]
        on_chain = ring > 0
        tile = np.zeros(len(ring), np.uint8)
        tile[on_chain] = joined[ring[on_chain].astype(np.int64) + (first_chain[(i, j)] - 1)]
        reached[(i, j)] = tile
    return reached


def _touching(a: np.ndarray, b: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The 8-connected pairs of chains between two lines of pixels side by side (-1: none)."""
    n = len(a)
    firsts, seconds = [], []
    for shift in (-1, 0, 1):  # b[k + shift] beside a[k]
        x = a[max(0, -shift) : n - max(0, shift)]
        y = b[max(0, shift) : n - max(0, -shift)]
        both = (x >= 0) & (y >= 0) & ((x > 0) | (y > 0))
        firsts.append(x[both])
        seconds.append(y[both])
    return np.concatenate(firsts), np.concatenate(seconds)
