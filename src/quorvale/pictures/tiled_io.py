"""Big pictures in and out without holding them: TIFF files as lazy Dask arrays, and edge maps
written as zarr arrays or tiled BigTIFF files.

Needs the optional extra: ``pip install quorvale[dask]`` (tifffile and zarr).
"""
from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
import threading
from collections.abc import Callable, Iterator
from typing import Any, cast

import dask.array as da
import numpy as np
import tifffile
import zarr  # type: ignore[import-untyped]

import quorvale._native as _native

__all__ = ["TiffReader", "read_tiff", "stored_tiles", "write_tiff", "write_zarr"]

# The tile side of the TIFF files written here, and the default chunk side of those read.
TIFF_TILE = 256
CHUNK = 1024


class TiffReader:
    """Regions of the first page of a TIFF file as gray levels, read on demand (tiles or strips,
    any compression that tifffile decodes), as ``quorvale.pictures.reading`` reads the file
    whole: gray at its stored depth (MINISWHITE unsigned samples turned to maximum - value),
    colour and palettes made gray by the reader's own rule, as float32. Rows and columns as
    stored: ``read_tiff`` applies the Orientation tag. Picklable: each process opens the file
    for itself, so Dask workers read the file where they run. Errors name the file."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        with self._failures_named("cannot read"):
            with tifffile.TiffFile(self.path) as tiff:
                page = cast(tifffile.TiffPage, tiff.pages[0])
                stored = np.dtype(page.dtype)
                self.photometric = int(page.photometric)
                orientation = page.tags.get(274)  # Orientation
                self.orientation = int(orientation.value) if orientation is not None else 1
                self.separate = page.planarconfig == tifffile.PLANARCONFIG.SEPARATE and page.samplesperpixel > 1
                self.shape: tuple[int, ...] = (page.imagelength, page.imagewidth)
                colormap = page.colormap
                self.storage_chunks: tuple[int, int] = (
                    (page.tilelength, page.tilewidth) if page.is_tiled else (page.rowsperstrip, page.imagewidth)
                )
                ends = [offset + count for offset, count in zip(page.dataoffsets, page.databytecounts)]
        self._palette = None
        if self.photometric == tifffile.PHOTOMETRIC.PALETTE and colormap is not None:
            self._palette = _native.gray_of_colour(np.asarray(colormap, np.float64).T[np.newaxis])[0]
        colour = self.photometric in (tifffile.PHOTOMETRIC.RGB, tifffile.PHOTOMETRIC.PALETTE)
        if self.photometric not in (tifffile.PHOTOMETRIC.MINISBLACK, tifffile.PHOTOMETRIC.MINISWHITE) and not colour:
            raise ValueError(
                f"{self.path}: TIFF pictures of photometric interpretation {self.photometric} (YCbCr, CMYK, "
                "CIELab, ...) are not read tile by tile"
            )
        self.dtype = np.dtype(np.float32) if colour else stored
        self._white = (
            np.iinfo(stored).max if self.photometric == tifffile.PHOTOMETRIC.MINISWHITE and stored.kind == "u" else None
        )
        size = os.path.getsize(self.path)
        if ends and max(ends) > size:
            raise OSError(
                f"{self.path}: the file is truncated: its image data runs to byte {max(ends)}, "
                f"the file has {size}"
            )
        self.ndim = 2
        self._array: Any = None
        self._store: Any = None
        self._opening = threading.Lock()

    def __getitem__(self, key: Any) -> np.ndarray:
        with self._failures_named("cannot read the tile(s) under rows/columns " + _region(key) + " of"):
            with self._opening:  # threads share one open file
                if self._array is None:
                    self._store = tifffile.imread(self.path, aszarr=True, key=0)
                    self._array = zarr.open(self._store, mode="r")
            stored = np.asarray(self._array[(slice(None), *key) if self.separate else key])
        return self._gray(np.moveaxis(stored, 0, -1) if self.separate else stored)

    def _gray(self, stored: np.ndarray) -> np.ndarray:
        if self._palette is not None:
            return np.asarray(self._palette[stored])
        if self.photometric == tifffile.PHOTOMETRIC.RGB:  # red, green and blue first
            return _native.gray_of_colour(stored.astype(np.float64))
        gray = stored[..., 0] if stored.ndim == 3 else stored  # extra samples (alpha) left out
        return self._white - gray if self._white is not None else gray

    def close(self) -> None:
        """Closes the file, if open; the next read opens it again."""
        if getattr(self, "_array", None) is not None:
            self._store.close()
            self._array = self._store = None

    __del__ = close

    def __getstate__(self) -> dict[str, Any]:
        return {key: value for key, value in self.__dict__.items() if key not in ("_array", "_store", "_opening")}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state, _array=None, _store=None, _opening=threading.Lock())

    def __dask_tokenize__(self) -> tuple[str, int, int]:
        stat = os.stat(self.path)
        return os.path.abspath(self.path), stat.st_size, stat.st_mtime_ns

    @contextlib.contextmanager
    def _failures_named(self, doing: str) -> Iterator[None]:
        try:
            yield
        except (OSError, ValueError) as error:
            if isinstance(error, OSError) and error.filename is not None:
                raise  # the message names the file already
            raise OSError(f"{self.path}: {doing} the file: {error}") from error
        except Exception as error:  # decoders raise their own types (zlib.error, TiffFileError, ...)
            raise OSError(f"{self.path}: {doing} the file: {type(error).__name__}: {error}") from error


def read_tiff(path: str | os.PathLike[str], chunks: Any = None) -> da.Array:
    """The first page of a TIFF file as a lazy 2-D Dask array of gray levels, as a viewer shows
    it (the Orientation tag applied); see ``TiffReader`` for the values.

    ``chunks`` is anything ``dask.array.from_array`` takes, or a function of the image's shape
    that gives it; by default, blocks of about 1024 x 1024 pixels made of whole tiles (or
    strips) of the file. Raises OSError, naming the file, for a file that cannot be read or is
    truncated, and ValueError for a colour model that is not read; reading a tile that cannot be
    decoded raises OSError naming the file too.
    """
    reader = TiffReader(path)
    if chunks is None:
        chunks = tuple(max(1, CHUNK // side) * side for side in reader.storage_chunks)
    elif callable(chunks):
        chunks = chunks(reader.shape)
    stored = da.from_array(reader, chunks=chunks, asarray=False, meta=np.empty((0, 0), reader.dtype))
    return _oriented(stored, reader.orientation)


def _oriented(picture: da.Array, orientation: int) -> da.Array:
    """The picture turned as the TIFF Orientation tag says (1: as stored)."""
    turned = picture.T if orientation >= 5 else picture  # 5 to 8 swap rows and columns
    flips = {2: (False, True), 3: (True, True), 4: (True, False), 5: (False, False),
             6: (False, True), 7: (True, True), 8: (True, False)}.get(orientation, (False, False))
    rows, cols = flips
    return turned[:: -1 if rows else 1, :: -1 if cols else 1]


Progress = Callable[[int, int], None]


def write_zarr(
    edges: da.Array,
    path: str | os.PathLike[str],
    *,
    client: Any = None,
    progress: Progress | None = None,
    **compute: Any,
) -> None:
    """Compute ``edges`` (0 and 255) into a new uint8 zarr array at ``path``, chunk by chunk.

    The chunks of ``edges`` must be regular (all equal but the last of each axis), as those of
    ``quorvale.dask.canny`` are. The work
    runs on the ``dask.distributed`` ``client`` when one is given, else on ``dask.compute``
    with ``compute`` (e.g. ``scheduler="threads", num_workers=2``). ``progress(done, total)``
    is told the chunks stored, from 0.
    """
    stored = stored_tiles(edges, path)
    total = stored.numblocks[0] * stored.numblocks[1]
    report = progress or (lambda done, total: None)
    report(0, total)
    if client is None:
        _compute_counting(stored, total, report, compute)
        return
    import distributed

    futures = distributed.futures_of(client.persist(stored))
    for done, _ in enumerate(distributed.as_completed(futures, loop=client.loop, raise_errors=False), 1):
        report(done, total)
    client.gather(futures)  # raises a task's error, if any


def _compute_counting(stored: da.Array, total: int, report: Progress, compute: dict[str, Any]) -> None:
    from dask.callbacks import Callback

    counted = threading.Lock()
    done = 0

    def count_chunk(key: Any, *_: Any) -> None:
        nonlocal done
        if isinstance(key, tuple) and key[0] == stored.name:
            with counted:
                done += 1
                report(done, total)

    with Callback(posttask=count_chunk):  # unfused, so that each chunk's store keeps its key
        stored.compute(optimize_graph=False, **compute)


def stored_tiles(edges: da.Array, path: str | os.PathLike[str]) -> da.Array:
    """A new uint8 zarr array at ``path`` for ``edges``, and the lazy array whose 1x1 chunks
    are the stores of the chunks of ``edges`` into it: computing it writes the zarr array."""
    target = zarr.open(os.fspath(path), mode="w-", shape=edges.shape, chunks=_regular(edges.chunks), dtype=np.uint8)
    ones = tuple((1,) * len(sizes) for sizes in edges.chunks)
    return da.map_blocks(_store_chunk, edges, target, chunks=ones, dtype=np.uint8, meta=np.empty((0, 0), np.uint8))


def _store_chunk(chunk: np.ndarray, target: Any, block_info: Any = None) -> np.ndarray:
    (top, bottom), (left, right) = block_info[0]["array-location"]
    target[top:bottom, left:right] = chunk.astype(np.uint8)
    return np.ones((1, 1), np.uint8)


def write_tiff(
    edges: da.Array,
    path: str | os.PathLike[str],
    *,
    client: Any = None,
    progress: Progress | None = None,
    description: str | None = None,
    **compute: Any,
) -> None:
    """Write ``edges`` (0 and 255) as a tiled, deflate-compressed 8-bit BigTIFF at ``path``,
    with ``description`` as its ImageDescription when given.

    The edge map is computed into a temporary zarr folder beside ``path`` (by ``write_zarr``,
    which takes ``client``, ``progress`` and ``compute``), then copied into a temporary TIFF
    file there, one band of chunks at a time, which is renamed to ``path`` at the end: an error
    or an interruption leaves no file under ``path`` and removes the temporary ones.
    """
    path = os.fspath(path)
    folder, name = os.path.split(os.path.abspath(path))
    scratch = tempfile.mkdtemp(prefix=f".{name}.", suffix=".zarr", dir=folder)
    partial = os.path.join(folder, f".{name}.partial")
    try:
        write_zarr(edges, os.path.join(scratch, "edges"), client=client, progress=progress, **compute)
        stored = zarr.open(os.path.join(scratch, "edges"), mode="r")
        tifffile.imwrite(
            partial,
            _tiff_tiles(stored),
            shape=stored.shape,
            dtype=np.uint8,
            tile=(TIFF_TILE, TIFF_TILE),
            bigtiff=True,
            photometric="minisblack",
            description=description,
            metadata=None,
            compression="zlib",
            compressionargs={"level": 1},
        )
        os.replace(partial, path)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)


def _tiff_tiles(stored: Any) -> Iterator[np.ndarray]:
    rows, cols = stored.shape
    band = max(TIFF_TILE, stored.chunks[0] // TIFF_TILE * TIFF_TILE)
    for top in range(0, rows, band):
        strip = np.asarray(stored[top : top + band])
        for row in range(0, len(strip), TIFF_TILE):
            for col in range(0, cols, TIFF_TILE):
                yield _padded(strip[row : row + TIFF_TILE, col : col + TIFF_TILE])


def _padded(tile: np.ndarray) -> np.ndarray:
    if tile.shape == (TIFF_TILE, TIFF_TILE):
        return tile
    full = np.zeros((TIFF_TILE, TIFF_TILE), tile.dtype)
    full[: tile.shape[0], : tile.shape[1]] = tile
    return full


def _regular(chunks: tuple[tuple[int, ...], ...]) -> tuple[int, ...]:
    sides = []
    for sizes in chunks:
        if len(set(sizes[:-1])) > 1 or (len(sizes) > 1 and sizes[-1] > sizes[0]):
            raise ValueError(f"write_zarr: the chunks must be regular, got {chunks}")
        sides.append(sizes[0])
    return tuple(sides)


def _region(key: Any) -> str:
    if isinstance(key, tuple) and all(isinstance(k, slice) for k in key):
        return " x ".join(f"{k.start or 0}:{k.stop}" for k in key)
    return str(key)
