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
from dask.base import compute as dask_compute
from dask.base import tokenize
from dask.delayed import Delayed, delayed
from dask.graph_manipulation import bind
from dask.highlevelgraph import HighLevelGraph

import quorvale._native as _native
from ..arrays import check_real, from_numpy
from ..detector.automatic import Choice, applied
from ..detector.geometry import margin, tile_halo
from ..detector.parameters import Border, EdgeType, Parameters, Size, Suppression, check_picture

__all__ = ["canny", "choose", "detect"]

# The side of the tiles by default: a megapixel, a few MB per task.
TILE = 1024
# More input chunks than this per tile, and the picture is read once, its tiles held for the
# three passes.
FINE = 4


def canny(
    image: da.Array,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    *,
    suppression: Suppression = "gradient",
    size: Size = "same",
    border: Border = "reflect",
    tile: int = TILE,
    dtype: Any = np.float32,
) -> da.Array:
    """Detect the edges of a 2-D Dask array of gray levels, tile by tile.

    Parameters
    ----------
    image : dask.array.Array
        A 2-D Dask array of gray levels, of any dtype that ``quorvale.from_numpy`` takes and any
        chunking: it is read in chunks of ``tile`` x ``tile`` pixels.
    low, high : float, optional
        The hysteresis thresholds, ``0 <= low <= high <= 255``, as ``quorvale.canny`` takes
        them. Leave both out to have them chosen from the picture, as ``quorvale.canny`` chooses
        them.
    blur : int, optional
        Passes of the 5x5 Gaussian kernel, at least 1. Default: chosen with the thresholds, or 1
        when the thresholds are given.
    suppression : {"gradient", "any"}, default "gradient"
        The suppression rule, as in ``quorvale.canny``.
    size : {"same", "valid"}, default "same"
        With ``border="none"``: ``"same"``: the edge map has the input's size, inside a frame
        of zeros ``2*blur + 1`` pixels wide; ``"valid"``: each side is that much shorter.
    border : {"reflect", "none"}, default "reflect"
        As in ``quorvale.canny``: the picture mirrored beyond its border, so that the map
        covers it whole; only the tiles along the picture's border read the mirrored pixels.
    tile : int, default 1024
        The side of the tiles, which are the output's chunks: all ``tile`` x ``tile`` but the
        last of each row and column. At least ``2 * (2*blur + 2)``.
    dtype : {numpy.float32, numpy.uint8, bool}, default numpy.float32
        The edge map's element type, as in ``quorvale.canny``.

    Returns
    -------
    dask.array.Array
        A lazy array that, once computed, equals ``quorvale.canny(image.compute(), low, high,
        blur, suppression=suppression, size=size, border=border, dtype=dtype)`` bit for bit:
        same shape, same alignment, same type, same values.

    Raises
    ------
    ValueError, TypeError
        As ``quorvale.canny`` raises them for the thresholds, ``blur``, ``suppression``,
        ``size``, ``border`` and ``dtype``, a shape that is not 2-D or too small, and an
        array whose dtype is not real; ValueError also for a Dask array whose chunk sizes are unknown.

    Notes
    -----
    Parameters left out are chosen before this returns: the rule's statistics (its noise
    residuals and sums of 8 x 8 blocks) are measured tile by tile and put together, which reads
    the picture once. ``choose`` gives the choice itself.

    The edge map reads the picture three times, a few rows of chunks at a time, and no process
    holds it whole, nor anything of its size:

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
    parameters = Parameters.checked(low, high, blur, suppression, size, threads=1, border=border, dtype=dtype)
    names, grid, settings = _passes(image, parameters, _checked_choice(image, parameters, tile), tile)
    return _edge_map(image, names, grid, settings, kind=parameters.dtype)


def choose(
    image: da.Array, blur: int | None = None, *, suppression: Suppression = "gradient",
    border: Border = "reflect", tile: int = TILE,
) -> Choice:
    """The blur and thresholds that ``canny(image)`` (or ``canny(image, blur=blur)``) uses, as
    ``quorvale.choose`` gives them for ``image.compute()``: the rule's statistics measured tile
    by tile, then the largest gradient magnitude, which scales the thresholds (two reads of the
    picture).

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quorvale
    >>> from quorvale.dask import choose
    >>> rng = np.random.default_rng(1)
    >>> noisy = (100 + rng.normal(0, 20, (128, 128))).clip(0, 255).astype(np.uint8)
    >>> noisy[32:96, 32:96] += 30
    >>> choose(da.from_array(noisy, chunks=40), tile=64) == quorvale.choose(noisy)
    True
    """
    return detect(image, None, None, blur, suppression=suppression, border=border, tile=tile)[1]


def detect(
    image: da.Array, low: float | None = None, high: float | None = None, blur: int | None = None, *,
    suppression: Suppression = "gradient", size: Size = "same", border: Border = "reflect", tile: int = TILE,
    dtype: Any = np.float32,
) -> tuple[da.Array, Choice]:
    """``canny``'s lazy edge map with the blur and the thresholds that hysteresis applies: the
    choice and the largest gradient magnitude are computed before this returns (two reads of
    the picture, or one with everything given), the map's own two passes when it is."""
    parameters = Parameters.checked(low, high, blur, suppression, size, threads=1, border=border, dtype=dtype)
    choice = _checked_choice(image, parameters, tile)
    names, grid, settings = _passes(image, parameters, choice, tile)
    (scaling,) = dask_compute(_largest_pass(image.rechunk(grid.picture_chunks), grid, names))
    edges = _edge_map(image, names, grid, settings, scaling, parameters.dtype)
    used = applied(choice.low, choice.high, scaling[1], unscaled=parameters.chosen)
    return edges, Choice(choice.blur, *used, choice.noise, choice.contrast)


def _checked_choice(image: da.Array, parameters: Parameters, tile: int) -> Choice:
    """The blur and thresholds to run with, once the array and the tile side are checked."""
    _check_array(image)
    _tile_side(tile, parameters.passes)
    choice = _choice(image, parameters, tile)
    _tile_side(tile, choice.blur)
    return choice


def _check_array(image: da.Array) -> None:
    if not isinstance(image, da.Array):
        raise TypeError(f"quorvale.dask.canny: expected a dask array, got {type(image).__name__}")
    if any(math.isnan(extent) for extent in image.shape):
        raise ValueError("quorvale.dask.canny: the array's chunk sizes are unknown (call compute_chunk_sizes())")
    check_picture(list(image.shape), 1, "reflect", in_memory=False)
    check_real(image.dtype)


def _edge_map(
    image: da.Array, names: _PassNames, grid: TileGrid, settings: Settings,
    scaling: tuple[bool, float] | None = None, kind: EdgeType = "float32",
) -> da.Array:
    """The lazy edge map of a run's passes, its elements of type ``kind``, given the picture's
    route and largest magnitude when already measured."""
    picture, scale, join = linked(image, names, grid, settings, scaling)
    return _edges_pass(picture, grid, names, settings, scale, join, kind)


def linked(
    image: da.Array, names: _PassNames, grid: TileGrid, settings: Settings,
    scaling: tuple[bool, float] | None = None,
) -> tuple[da.Array, Delayed, Delayed]:
    """Passes 1 and 2 of a run, lazy: the picture in tiles as the last pass reads it, the
    picture's route and largest magnitude (measured, or given as ``scaling``), and the chains
    joined across tiles."""
    tiles = image.rechunk(grid.picture_chunks)
    if scaling is None:
        scale = _largest_pass(tiles, grid, names)
    else:
        scale = Delayed(names.scaling, HighLevelGraph.from_collections(names.scaling, {names.scaling: scaling}))
    if image.npartitions > FINE * tiles.npartitions:
        # Chunks far smaller than the tiles: reading them costs more than holding the tiles,
        # which the passes then share.
        return tiles, scale, _border_pass(tiles, grid, names, settings, scale)
    # Each pass reads the picture anew, and only once the pass before it is done: a copy shared
    # by two passes, or read ahead of its pass, would be held whole from one pass to the next.
    join = _border_pass(_after(image, scale, 1, grid), grid, names, settings, scale)
    return _after(image, join, 2, grid), scale, join


def _passes(
    image: da.Array, parameters: Parameters, choice: Choice, tile: int
) -> tuple[_PassNames, TileGrid, Settings]:
    """What the passes of a run share: their names, their grid, the settings."""
    check_picture(list(image.shape), choice.blur, parameters.border, in_memory=False)
    # Extended at its border, the picture's map is that of a grid whose tiles along the border
    # read mirrored rows and columns.
    halo = tile_halo(choice.blur) if parameters.border == "reflect" else 0
    grid = TileGrid(image.shape, choice.blur, "valid" if halo else parameters.size, tile, halo)
    settings: Settings = (choice.low, choice.high, parameters.chosen, choice.blur, parameters.native_suppression)
    return _PassNames(tokenize(image, grid.tile, parameters, settings)), grid, settings


def _mirrored(at: np.ndarray, length: int) -> np.ndarray:
    """Indices of a line of ``length`` pixels, those beyond its ends mirrored about its end
    pixels (BORDER_REFLECT_101) as often as it takes; a line of one pixel repeats it."""
    if length == 1:
        return np.zeros_like(at)
    period = 2 * length - 2
    at = np.abs(at) % period
    return np.where(at < length, at, period - at)


def _choice(image: da.Array, parameters: Parameters, tile: int) -> Choice:
    """The blur and thresholds to run with: those given, or (unscaled) those of the rule, from
    statistics measured on parts of about ``tile`` pixels on the grid of its blocks."""
    if not parameters.chosen:
        return Choice(parameters.passes, *parameters.thresholds)
    rows, cols = image.shape
    block = min(8, rows, cols)  # the side of the rule's blocks, which no part may cut
    parts = image.rechunk((-(-tile // block) * block,) * 2)
    with_ring = da.overlap.overlap(parts, depth={0: 1, 1: 1}, boundary="none")
    blocks = with_ring.to_delayed()
    starts = [np.cumsum((0,) + chunks) for chunks in parts.chunks]
    measured = [
        delayed(_measure)(blocks[i, j], (rows, cols, int(starts[0][i]), int(starts[0][i + 1]),
                                         int(starts[1][j]), int(starts[1][j + 1])))
        for i in range(len(parts.chunks[0])) for j in range(len(parts.chunks[1]))
    ]
    (chosen,) = dask_compute(delayed(_chosen)(measured, parameters.blur or 0))
    return Choice(*chosen)


def _measure(block: np.ndarray, place: Place) -> tuple[np.ndarray, np.ndarray, int]:
    return _native.measure(_gray(block), place)


def _chosen(measured: list[tuple[np.ndarray, np.ndarray, int]], blur: int) -> tuple[int, float, float, float, float]:
    residuals = np.concatenate([np.empty(0, np.float32)] + [m[0] for m in measured])
    sums = np.concatenate([np.empty(0, np.float32)] + [m[1] for m in measured])
    return _native.choose_from(residuals, sums, measured[0][2], blur)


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
    the picture read in chunks of the same grid; and the chunks each tile reads with its halo.

    With a ``halo``, the map is that of the picture extended by ``halo`` pixels on every side,
    its outer ring beyond the output; the tiles still read the picture itself."""

    def __init__(self, shape: tuple[int, ...], blur: int, size: Size, tile: int, halo: int = 0) -> None:
        self.blur = blur
        self.tile = tile
        self.margin = margin(blur)
        self.halo = halo
        self.picture_rows, self.picture_cols = shape
        self.map_rows, self.map_cols = (extent + 2 * halo - 2 * self.margin for extent in shape)
        self.picture_chunks = tuple(_regular(extent, tile) for extent in shape)
        # Where the map lies in the output: inside the frame, the whole output, or with its
        # outer ring beyond the output.
        ring = 1 if halo else 0
        self.offset = -ring if halo else self.margin if size == "same" else 0
        self.output_chunks = self.picture_chunks if self.offset > 0 else (
            _regular(self.map_rows - 2 * ring, tile), _regular(self.map_cols - 2 * ring, tile))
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
        rows, row_index = _read(self.row_ranges[i], self.map_rows, self.margin, self.tile, self.halo, self.picture_rows)
        cols, col_index = _read(self.col_ranges[j], self.map_cols, self.margin, self.tile, self.halo, self.picture_cols)
        pieces = [[(array.name, r, c) for c, _ in cols] for r, _ in rows]
        return (_block, pieces, [cut for _, cut in rows], [cut for _, cut in cols], row_index, col_index)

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
        (self.largest, self.scaling, self.border, self.joined, self.edges, self.points, self.located_rows,
         self.point_rows) = (
            f"quorvale-{stage}-{token}"
            for stage in ("largest", "scaling", "border", "joined", "edges", "points", "located-rows", "point-rows")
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
    picture: da.Array, grid: TileGrid, names: _PassNames, settings: Settings, scale: Delayed
) -> Delayed:
    """Pass 2: the weak chains at each tile's border, joined across the tiles."""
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
    picture: da.Array, grid: TileGrid, names: _PassNames, settings: Settings, scale: Delayed, join: Delayed,
    kind: EdgeType,
) -> da.Array:
    """Pass 3: each tile's edge map, the chains joined in pass 2 included, in its output chunk."""
    graph = grid.in_rows(
        names.edges,
        lambda i, j: (_edges, grid.block(picture, i, j), grid.place(i, j), settings, names.scaling, names.joined,
                      _at(grid, i, j), kind),
    )
    for i, rows in enumerate(grid.output_chunks[0]):  # the chunks in the frame alone
        for j, cols in enumerate(grid.output_chunks[1]):
            if (names.edges, i, j) not in graph:
                graph[(names.edges, i, j)] = (np.zeros, (rows, cols), kind)
    layers = HighLevelGraph.from_collections(names.edges, graph, dependencies=_of(picture, join, scale))
    return da.Array(layers, names.edges, grid.output_chunks, meta=np.empty((0, 0), kind))


def _at(grid: TileGrid, i: int, j: int) -> tuple[tuple[int, int], tuple[int, int], tuple[int, int]]:
    """Tile (i, j)'s place among the tiles of the passes, its output chunk's shape, and the
    corner of the tile's map in that chunk."""
    chunk = (grid.output_chunks[0][i], grid.output_chunks[1][j])
    corner = (grid.row_ranges[i][0] + grid.offset - i * grid.tile,
              grid.col_ranges[j][0] + grid.offset - j * grid.tile)
    return (grid.rows.index(i), grid.cols.index(j)), chunk, corner


# low, high, whether they are unscaled (chosen), blur, suppression.
Settings = tuple[float, float, bool, int, _native.Suppression]


def _of(*collections: Any) -> list[Any]:
    """Dependencies of a graph layer: arrays and delayed values alike (dask's annotations take
    a Delayed for something else)."""
    return list(collections)


def _regular(extent: int, side: int, first: int | None = None) -> tuple[int, ...]:
    """Chunk sizes of one axis: ``side`` each (the first ``first``, if given), the last one what
    is left."""
    if first is not None and first < extent:
        return (first,) + _regular(extent - first, side)
    if first is not None:
        return (extent,)
    return (side,) * (extent // side) + ((extent % side,) if extent % side else ())


def _under(chunks: tuple[int, ...], offset: int, extent: int) -> list[tuple[int, int]]:
    """The map rows (or columns), of ``extent``, under each output chunk of an axis, the map
    lying ``offset`` pixels into the output; (start, start) where a chunk holds none. A map that
    reaches beyond the output (offset < 0) has its rows beyond it in the first and last tiles."""
    ranges = []
    start = 0
    for size in chunks:
        first = min(max(start - offset, 0), extent)
        ranges.append((first, max(first, min(start + size - offset, extent))))
        start += size
    filled = [k for k, (first, stop) in enumerate(ranges) if stop > first]
    if filled:
        ranges[filled[0]] = (0, ranges[filled[0]][1])
        ranges[filled[-1]] = (ranges[filled[-1]][0], extent)
    return ranges


def _read(
    tile: tuple[int, int], extent: int, lost: int, side: int, halo: int, length: int
) -> tuple[list[tuple[int, slice]], np.ndarray | None]:
    """The picture chunks (of ``side``) that a tile of map rows [start, stop) reads, with the
    part of each: the tile, the ring of map pixels around it, and the margin on both sides. Rows
    beyond the picture, of its extension by ``halo``, come with the indices that mirror them."""
    start, stop = tile
    first, end = max(start - 1, 0) - halo, min(stop + 1, extent) + 2 * lost - halo  # picture rows
    index = None
    if first < 0 or end > length:
        mirrored = _mirrored(np.arange(first, end), length)
        first, end = int(mirrored.min()), int(mirrored.max()) + 1
        index = mirrored - first
    chunks = [
        (k, slice(max(first - k * side, 0), min(end - k * side, side)))
        for k in range(first // side, (end - 1) // side + 1)
    ]
    return chunks, index


def _first(value: Any, *_: Any) -> Any:
    return value


def _done(_: list[Any]) -> None:
    return None


def _block(
    pieces: list[list[np.ndarray]], row_cuts: list[slice], col_cuts: list[slice],
    row_index: np.ndarray | None, col_index: np.ndarray | None,
) -> np.ndarray:
    """A tile's gray levels with its halo, from the chunks under them, mirrored beyond the
    picture's border where indices are given."""
    parts = [[piece[rows, cols] for piece, cols in zip(line, col_cuts)] for line, rows in zip(pieces, row_cuts)]
    block = parts[0][0] if len(parts) == 1 and len(parts[0]) == 1 else np.block(parts)
    if row_index is not None:
        block = block[row_index]
    if col_index is not None:
        block = block[:, col_index]
    return block


def _gray(block: np.ndarray) -> np.ndarray:
    """Gray levels as the native calls take them, rows contiguous: uint8, uint16, or float32 as
    ``from_numpy`` makes them."""
    if block.dtype in (np.uint8, np.uint16, np.float32):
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
    kind: EdgeType,
) -> np.ndarray:
    index, chunk, (top, left) = at
    edges = np.asarray(_native.tile_edges(_gray(block), place, *settings, *scaling, joined[index]))
    if kind != "float32":
        edges = (edges != 0) if kind == "bool" else np.where(edges != 0, np.uint8(255), np.uint8(0))
    if edges.shape == chunk and top == left == 0:
        return edges
    # In the frame of zeros, or (of a map with its ring beyond the output) cut.
    out = np.zeros(chunk, kind)
    rows = slice(max(top, 0), min(top + edges.shape[0], chunk[0]))
    cols = slice(max(left, 0), min(left + edges.shape[1], chunk[1]))
    out[rows, cols] = edges[rows.start - top : rows.stop - top, cols.start - left : cols.stop - left]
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
