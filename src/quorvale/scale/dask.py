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

from .. import _native
from ..arrays import check_real, from_numpy
from ..detector.geometry import margin, tile_halo
from ..detector.parameters import Parameters, Size, Suppression, check_picture

__all__ = ["canny"]

def canny(
    image: da.Array,
    low: float,
    high: float,
    blur: int = 1,
    *,
    suppression: Suppression = "gradient",
    size: Size = "same",
) -> da.Array:
    """Detect the edges of a 2-D Dask array of gray levels, tile by tile.

    Parameters
    ----------
    image : dask.array.Array
        A 2-D Dask array of gray levels, of any dtype that ``quorvale.from_numpy`` takes and any
        chunking. Chunks narrower than ``2*blur + 2`` pixels are merged with their neighbours
        first.
    low, high : float
        The hysteresis thresholds, ``0 <= low <= high``, as ``quorvale.canny`` takes them.
    blur : int, default 1
        Passes of the 5x5 Gaussian kernel, at least 1.
    suppression : {"gradient", "any"}, default "gradient"
        The suppression rule, as in ``quorvale.canny``.
    size : {"same", "valid"}, default "same"
        ``"same"``: the edge map has the input's size, inside a frame of zeros ``2*blur + 1``
        pixels wide; ``"valid"``: each side is that much shorter, and each output chunk is the
        edge map under one input chunk.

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

    grid = TileGrid(image.shape, image.chunks, parameters.blur)
    names = _PassNames(tokenize(image, grid.chunks, parameters))
    # Each pass reads the picture anew, and only once the pass before it is done: a copy shared
    # by two passes, or read ahead of its pass, would be held whole from one pass to the next.
    scale = _largest_pass(image.rechunk(grid.chunks), grid, names)
    join = _border_pass(_after(image, scale, 1, grid), grid, names, parameters, scale)
    edges = _edges_pass(_after(image, join, 2, grid), grid, names, parameters, scale, join)
    return da.pad(edges, margin(parameters.blur), mode="constant") if parameters.size == "same" else edges


Place = tuple[int, int, int, int, int, int]


class TileGrid:
    """How the edge map of a picture is cut into tiles: the picture's chunks (merged until each
    is at least a tile's halo long), the edge-map rows and columns under each chunk, and the
    chunks that each tile reads with its halo."""

    def __init__(self, shape: tuple[int, ...], chunks: tuple[tuple[int, ...], ...], blur: int) -> None:
        self.blur = blur
        halo = tile_halo(blur)
        self.chunks = tuple(_at_least(sizes, halo) for sizes in chunks)
        self.map_rows, self.map_cols = (extent - 2 * margin(blur) for extent in shape)
        self.row_tiles = _tiles(self.chunks[0], margin(blur), self.map_rows)
        self.col_tiles = _tiles(self.chunks[1], margin(blur), self.map_cols)
        self._halos = [_halos(self.chunks[axis], halo) for axis in (0, 1)]

    @property
    def indices(self) -> list[tuple[int, int]]:
        return [(i, j) for i in range(len(self.row_tiles)) for j in range(len(self.col_tiles))]

    @property
    def edge_chunks(self) -> tuple[tuple[int, ...], tuple[int, ...]]:
        return tuple(tuple(stop - start for start, stop in tiles) for tiles in (self.row_tiles, self.col_tiles))  # type: ignore[return-value]

    def place(self, i: int, j: int) -> Place:
        """Where tile (i, j) lies, as the native tile functions take it."""
        return (self.map_rows, self.map_cols, *self.row_tiles[i], *self.col_tiles[j])

    def block(self, array: da.Array, i: int, j: int) -> tuple[Any, ...]:
        """The task that gathers tile (i, j)'s gray levels and halo from the chunks of ``array``."""
        (rows, row_cuts), (cols, col_cuts) = self._halos[0][i], self._halos[1][j]
        return (_block, [[(array.name, r, c) for c in cols] for r in rows], row_cuts, col_cuts)

    def in_rows(self, stage: str, task: Callable[[int, int], tuple[Any, ...]]) -> dict[Any, Any]:
        """The tasks of a pass, ``task(i, j)`` for each tile, a row of tiles starting once the
        row above it is done: Dask then reads the picture a few rows of chunks ahead of the
        tiles, not half of it."""
        graph: dict[Any, Any] = {}
        columns = range(len(self.col_tiles))
        for i in range(len(self.row_tiles)):
            for j in columns:
                graph[(stage, i, j)] = task(i, j) if i == 0 else (_first, task(i, j), (f"{stage}-row", i - 1))
            graph[(f"{stage}-row", i)] = (_done, [(stage, i, j) for j in columns])
        return graph


class _PassNames:
    """The names of a run's graph layers."""

    def __init__(self, token: str) -> None:
        self.largest, self.scaling, self.border, self.joined, self.edges = (
            f"quorvale-{stage}-{token}" for stage in ("largest", "scaling", "border", "joined", "edges")
        )


def _after(image: da.Array, done: Delayed, seed: int, grid: TileGrid) -> da.Array:
    """A fresh copy of the picture, read only once ``done`` is computed."""
    return bind(image, done, seed=seed, assume_layers=False).rechunk(grid.chunks)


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
    rows, cols = range(len(grid.row_tiles)), range(len(grid.col_tiles))
    graph[names.joined] = (
        _join,
        [[(names.border, i, j) for j in cols] for i in rows],
        list(grid.edge_chunks[0]),
        list(grid.edge_chunks[1]),
    )
    layers = HighLevelGraph.from_collections(names.joined, graph, dependencies=_of(picture, scale))
    return Delayed(names.joined, layers)


def _edges_pass(
    picture: da.Array, grid: TileGrid, names: _PassNames, parameters: Parameters, scale: Delayed, join: Delayed
) -> da.Array:
    """Pass 3: each tile's edge map, the chains joined in pass 2 included."""
    settings = _settings(parameters)
    graph = grid.in_rows(
        names.edges,
        lambda i, j: (_edges, grid.block(picture, i, j), grid.place(i, j), settings, names.scaling, names.joined, (i, j)),
    )
    layers = HighLevelGraph.from_collections(names.edges, graph, dependencies=_of(picture, join, scale))
    return da.Array(layers, names.edges, grid.edge_chunks, meta=np.empty((0, 0), np.float32))


Settings = tuple[float, float, int, _native.Suppression]


def _settings(parameters: Parameters) -> Settings:
    return (*parameters.thresholds, parameters.blur, parameters.native_suppression)


def _of(*collections: Any) -> list[Any]:
    """Dependencies of a graph layer: arrays and delayed values alike (dask's annotations take
    a Delayed for something else)."""
    return list(collections)


def _at_least(chunks: tuple[int, ...], smallest: int) -> tuple[int, ...]:
    """Chunk sizes of one axis, neighbours merged until each is at least ``smallest``."""
    sizes: list[int] = []
    pending = 0
    for size in chunks:
        pending += size
        if pending >= smallest:
            sizes.append(pending)
            pending = 0
    if pending:  # a short remainder joins the chunk before it
        if sizes:
            sizes[-1] += pending
        else:
            sizes.append(pending)
    return tuple(sizes)


def _tiles(chunks: tuple[int, ...], lost: int, extent: int) -> list[tuple[int, int]]:
    """The edge-map rows (or columns) under each chunk: the chunk moved back by the pixels that
    the edge map loses on each side, clipped to the edge map."""
    starts = np.concatenate([[0], np.cumsum(chunks)]).tolist()
    return [
        (0 if k == 0 else starts[k] - lost, extent if k == len(chunks) - 1 else starts[k + 1] - lost)
        for k in range(len(chunks))
    ]


def _first(value: Any, *_: Any) -> Any:
    return value


def _done(_: list[Any]) -> None:
    return None


def _halos(chunks: tuple[int, ...], halo: int) -> list[tuple[list[int], list[slice]]]:
    """For each chunk of an axis, the chunks under it and its halo (the chunk before, itself,
    the chunk after, as far as they exist), and the part of each to take."""
    starts = np.concatenate([[0], np.cumsum(chunks)]).tolist()
    result = []
    for k in range(len(chunks)):
        first, end = max(starts[k] - halo, 0), min(starts[k + 1] + halo, starts[-1])
        under = [n for n in (k - 1, k, k + 1) if 0 <= n < len(chunks) and starts[n] < end and starts[n + 1] > first]
        cuts = [slice(max(first - starts[n], 0), min(end, starts[n + 1]) - starts[n]) for n in under]
        result.append((under, cuts))
    return result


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
    index: tuple[int, int],
) -> np.ndarray:
    return np.asarray(_native.tile_edges(_gray(block), place, *settings, *scaling, joined[index]))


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
