"""Edge maps of many image files, on any concurrent.futures.Executor.

Every value that crosses to a worker and back is plain and picklable (paths, numbers, NumPy
arrays), so the same call runs in-process, on a process pool, or on a Dask cluster through
``client.get_executor()``.
"""
from __future__ import annotations

import atexit
import os
import threading
import warnings
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import BrokenExecutor, Executor, Future, as_completed
from typing import TYPE_CHECKING, NamedTuple, Union

import quorvale._native as _native
from ..detector.automatic import Choice, Thresholds
from ..detector.fused import fused_edges
from ..detector.parameters import (
    DEFAULT_BORDER,
    DEFAULT_SIZE,
    DEFAULT_SUPPRESSION,
    Border,
    Parameters,
    Size,
    Suppression,
    usable_cores,
)
from ..native_output import silence_native_output
from ..pictures.reading import PrecisionWarning, UnreadablePicture, failure_cause, read_pixels
from ..pictures.records import record_of
from .isolation import IsolatedPool, TaskLost, guarded, watch_this_process

if TYPE_CHECKING:  # NumPy is the stages' and the overlay's (stage_images), not the edge map's
    import numpy as np
    from numpy.typing import NDArray

PathName = Union[str, "os.PathLike[str]"]

# The fields of ``Stages``, in pipeline order (named here: the stage chain's module needs NumPy).
STAGE_NAMES: tuple[str, ...] = ("blurred", "gradient", "suppressed", "edges")
WRITTEN = "written"
DETECTED = "detected"  # without an output folder: the images are in the result, nothing written
FAILED = "failed"
EXISTS = "exists"
# How long decoding one file may take by default: the largest picture OpenCV accepts (2^30
# pixels) decodes in well under a minute, even from JPEG 2000.
DECODE_SECONDS = 120.0


class Settings(NamedTuple):
    """How to run the detector on each file, and what to write.

    Attributes
    ----------
    low, high : float or None
        The hysteresis thresholds, as ``canny`` takes them; None for both: chosen from each
        picture.
    blur : int or None
        Passes of the 5x5 Gaussian kernel; None: chosen from each picture with the thresholds,
        or 1 when they are given.
    stages : bool
        Write the blurred, gradient and suppressed stages as well.
    force : bool
        Overwrite existing output files.
    threads : int or None
        Native threads per file (None: all cores).
    suppression : str
        ``"gradient"`` (thin edges) or ``"any"``, as in ``canny``.
    size : str
        ``"same"``: edge maps of the input's size; ``"valid"``: the detector's own.
    overlay : bool
        Also write the picture in gray with its edges in colour.
    timeout : float or None
        Seconds that decoding a file may take before the file is given up (None: no limit).
    border : str
        ``"reflect"`` or ``"none"``, as in ``canny``.
    chains, chains_svg : bool
        Also write the edge chains (``edge_chains``) as ``<name>_chains.geojson``, and as
        ``<name>_chains.svg`` over the picture.

    Examples
    --------
    >>> from quorvale.batch import Settings
    >>> Settings(low=20, high=60, stages=True)
    Settings(low=20, high=60, blur=None, stages=True, force=False, threads=None,
             suppression='gradient', size='same', overlay=False, timeout=120.0, border='reflect',
             chains=False, chains_svg=False)
    """

    low: float | None = None
    high: float | None = None
    blur: int | None = None
    stages: bool = False
    force: bool = False
    threads: int | None = None
    suppression: Suppression = DEFAULT_SUPPRESSION
    size: Size = DEFAULT_SIZE
    overlay: bool = False
    timeout: float | None = DECODE_SECONDS
    border: Border = DEFAULT_BORDER
    chains: bool = False
    chains_svg: bool = False


class FileResult(NamedTuple):
    """What happened to one input file.

    Attributes
    ----------
    source : str
        The input file, as given.
    status : str
        ``"written"``; ``"detected"`` when there is no output folder (the images are in
        ``images``, nothing was written); ``"failed"`` (``message`` says why; for a file that
        cannot be read, the cause that ``quorvale.pictures.why_unreadable`` finds); or
        ``"exists"`` (an output file was already there and ``force`` was off; ``outputs`` lists
        the files in the way).
    outputs : tuple of str
        The files written, or the ones in the way.
    message : str
        Why the file failed; for a file written, a note (stored values rounded to float32);
        empty otherwise.
    images : dict of str to numpy.ndarray, or None
        The 8-bit image of each stage by name, when they were asked for or when there is no
        output folder.
    thresholds : Thresholds or None
        The thresholds hysteresis applied, given or chosen from the picture.
    choice : Choice or None
        The blur and thresholds used, with the picture's noise and contrast when they were
        chosen.

    Examples
    --------
    >>> from quorvale import detect_edges
    >>> next(detect_edges(["no such file.png"], None))
    FileResult(source='no such file.png', status='failed', outputs=(), message='no such file',
               images=None, thresholds=None, choice=None)
    """

    source: str
    status: str
    outputs: tuple[str, ...] = ()
    message: str = ""
    images: dict[str, NDArray[np.uint8]] | None = None
    thresholds: Thresholds | None = None
    choice: Choice | None = None
def output_paths(
    source: PathName, outdir: PathName, stages: bool, overlay: bool = False
) -> dict[str, str]:
    """The PNG file of each stage written for ``source``: OUTDIR/<name>_<stage>.png, and
    OUTDIR/<name>_overlay.png with ``overlay``."""
    stem = os.path.splitext(os.path.basename(os.fsdecode(source)))[0]
    names = STAGE_NAMES if stages else ("edges",)
    names += ("overlay",) if overlay else ()
    return {name: os.path.join(os.fsdecode(outdir), f"{stem}_{name}.png") for name in names}


def chain_paths(source: PathName, outdir: PathName, settings: Settings) -> dict[str, str]:
    """OUTDIR/<name>_chains.geojson and OUTDIR/<name>_chains.svg, as ``settings`` asks."""
    stem = os.path.join(os.fsdecode(outdir), os.path.splitext(os.path.basename(os.fsdecode(source)))[0])
    paths = {"chains": f"{stem}_chains.geojson"} if settings.chains else {}
    return paths | ({"chains_svg": f"{stem}_chains.svg"} if settings.chains_svg else {})


def process_file(
    source: PathName,
    outdir: PathName | None,
    settings: Settings = Settings(),
    keep_images: bool = False,
) -> FileResult:
    """Detect the edges of one image file and write them as 8-bit PNG files under ``outdir``.

    Nothing is written when ``outdir`` is None: the images come back in the result instead.
    With ``keep_images`` every stage is computed and returned, whatever is written. Failures are
    returned, not raised, so that a batch goes on. What native code writes to stdout and stderr
    meanwhile (the blur's progress lines, libpng's complaints) is dropped.
    """
    name = os.fsdecode(source)
    targets = (
        output_paths(source, outdir, settings.stages, settings.overlay)
        if outdir is not None else {}
    )
    existing = _existing_outputs(source, outdir, settings)
    if existing:
        return FileResult(name, EXISTS, existing, "output exists")
    every_stage = settings.stages or keep_images
    keep = keep_images or outdir is None
    map_alone = not (every_stage or settings.overlay or keep)
    # The detector alone reads 16-bit levels as they are; pictures for people are drawn from float32.
    kept_16_bit = map_alone and not (settings.chains or settings.chains_svg)
    _prepare_decoders(name)  # once a process, outside the time a file's decoding may take
    try:
        with guarded("the decoder", settings.timeout), warnings.catch_warnings(record=True) as noted:
            warnings.simplefilter("always", PrecisionWarning)
            # The failure is reported here, by the file's name.
            pixels, depth, _ = read_pixels(source, kept_16_bit=kept_16_bit)
    except (OSError, UnreadablePicture) as error:
        return FileResult(name, FAILED, message=failure_cause(error))
    except MemoryError as error:
        return FileResult(name, FAILED, message=str(error) or "not enough memory to read it")
    try:
        if not map_alone:
            from .stage_images import stage_images  # NumPy, which the edge map alone does without

            images, choice = stage_images(pixels, depth, settings, every_stage)
        else:  # the edge map alone, written from the detector's own values
            with silence_native_output():  # a map in bytes: a quarter of the fresh pages of floats
                edges, choice = fused_edges(pixels, pixels.shape, _parameters(settings)._replace(dtype="uint8"))
            images = {"edges": edges}  # type: ignore[dict-item]  # bytes 0 and 255
        text = _settings_text(choice, settings, depth)
        if targets:
            os.makedirs(os.fsdecode(outdir), exist_ok=True)  # type: ignore[arg-type]
        written = tuple(
            _write_png(images[stage], path, settings.force, text, bilevel=stage == "edges")
            for stage, path in targets.items()
        )
        chain_files = chain_paths(source, outdir, settings) if outdir is not None else {}
        if chain_files:
            from .stage_images import write_chain_files

            written += write_chain_files(pixels, depth, settings, chain_files)
    except (OSError, ValueError, MemoryError) as error:
        return FileResult(name, FAILED, message=str(error) or type(error).__name__)
    note = "; ".join(str(w.message).removeprefix(f"{name}: ") for w in noted)
    return FileResult(
        name, WRITTEN if outdir is not None else DETECTED, written, note,
        images=images if keep else None, thresholds=choice.thresholds, choice=choice,
    )


def _parameters(settings: Settings) -> Parameters:
    return Parameters.checked(
        settings.low, settings.high, settings.blur, settings.suppression, settings.size, settings.threads,
        settings.border,
    )


_decoders_prepared = threading.Event()


def _prepare_decoders(path: str) -> None:
    if not _decoders_prepared.is_set() and _native.prepare_decoders(path):
        _decoders_prepared.set()


def _settings_text(choice: Choice, settings: Settings, depth: str) -> dict[str, str]:
    """What each PNG file records of the run that made it, as text chunks."""
    return record_of(
        choice.low, choice.high, choice.blur, settings.suppression, settings.size, depth,
        border=settings.border,
    )


def detect_edges(
    sources: Iterable[PathName],
    outdir: PathName | None,
    settings: Settings = Settings(),
    executor: Executor | None = None,
    keep_images: bool = False,
    *,
    relative_to: Sequence[PathName] = (),
) -> Iterator[FileResult]:
    """Run ``process_file`` on every source and yield the results as they complete.

    Parameters
    ----------
    sources : iterable of str or os.PathLike
        The image files.
    outdir : str, os.PathLike or None
        The folder for the PNG files, created if missing; None to write nothing and return
        the images instead.
    settings : Settings, optional
        How to run the detector and what to write.
    executor : concurrent.futures.Executor, optional
        Where the files run: without one, one after another in a worker process of quorvale's
        own (``quorvale.isolation.IsolatedPool``); with one (a ``ProcessPoolExecutor``, a Dask
        ``client.get_executor()``, an ``IsolatedPool`` of several workers, ...) every file is
        submitted at once, and the workers must see the sources and ``outdir`` under the same
        paths.
    keep_images : bool, default False
        Compute every stage and return its image, whatever is written.
    relative_to : sequence of str or os.PathLike, optional
        Folders whose layout the outputs mirror: the outputs of a source under one of them (the
        first that holds it) go into the same sub-folder of ``outdir`` as the source's in it.
        Other sources' outputs go into ``outdir`` itself.

    Yields
    ------
    FileResult
        One per source, in the order they complete.

    Raises
    ------
    OSError
        When ``outdir`` cannot be created. A file's own failure is yielded, not raised.

    Notes
    -----
    Two sources that would write the same output file are refused, the second one as failed.
    A task that cannot run fails its file only.

    A decoder that crashes or hangs on a file (a bug of a library that a hostile file can
    reach) fails that file alone, as "the decoder crashed on this file" or "the decoder took
    longer than <timeout> s on this file", whatever the executor: the files that a lost worker of
    another executor held are run again here, each in a worker of its own, to find the one that
    took it down; a thread of this process hands its file to such a worker.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from PIL import Image
    >>> from quorvale import detect_edges
    >>> from quorvale.batch import Settings
    >>> step = np.zeros((12, 12), np.uint8)
    >>> step[:, 6:] = 200
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     Image.fromarray(step).save(os.path.join(folder, "step.png"))
    ...     source, outdir = os.path.join(folder, "step.png"), os.path.join(folder, "out")
    ...     results = list(detect_edges([source], outdir, Settings(low=20, high=60)))
    ...     written = sorted(os.listdir(os.path.join(folder, "out")))
    >>> results[0].status, written
    ('written', ['step_edges.png'])
    """
    if outdir is not None:
        os.makedirs(outdir, exist_ok=True)
    own_pool = IsolatedPool(1, preload=[__name__]) if executor is None else None
    runner: Executor = own_pool or executor  # type: ignore[assignment]
    pending: dict[Future[FileResult], PathName] = {}
    claimed: dict[str, str] = {}
    lost: list[PathName] = []
    isolated = own_pool is not None or isinstance(executor, IsolatedPool)

    def submit(source: PathName, folder: PathName | None, task_settings: Settings) -> None:
        task = (source, folder, task_settings, keep_images)
        if isolated:
            pending[runner.submit(_process_file_in_worker, *task)] = source
        else:
            pending[runner.submit(_process_file_elsewhere, os.getpid(), *task)] = source

    # The last files of several workers share the cores that the others leave as they finish,
    # where the tail of the run would otherwise leave cores idle. Only a sequence tells which
    # files are last; the files of any other iterable start as they come.
    shared = isinstance(runner, IsolatedPool) and runner.size > 1 and isinstance(sources, Sequence)
    try:
        held: list[tuple[PathName, PathName | None]] = []
        for source in sources:
            name = os.fsdecode(source)
            folder = _mirrored(source, outdir, relative_to)
            clash = _claim_outputs(name, folder, settings, claimed)
            if clash:
                yield FileResult(name, FAILED, message=f"its output names clash with {clash}")
                continue
            existing = _existing_outputs(source, folder, settings)
            if existing:
                yield FileResult(name, EXISTS, existing, "output exists")
                continue
            if shared:
                held.append((source, folder))
            else:
                submit(source, folder, settings)
        threads: Sequence[int | None] = [settings.threads] * len(held)
        if settings.threads is not None and isinstance(runner, IsolatedPool):
            threads = threads_of_files(len(held), runner.size, settings.threads, usable_cores())
        for (source, folder), count in zip(held, threads):
            submit(source, folder, settings._replace(threads=count))
        for future in as_completed(pending):
            source = pending[future]
            try:
                yield future.result()
            except TaskLost as error:
                yield FileResult(os.fsdecode(source), FAILED, message=str(error))
            except Exception as error:
                if _lost_worker(error):
                    lost.append(source)
                else:  # the task, not the file, failed: report it on the file
                    message = f"{type(error).__name__}: {error}"
                    yield FileResult(os.fsdecode(source), FAILED, message=message)
    finally:
        if own_pool is not None:
            own_pool.shutdown(cancel_futures=True)
    if lost:  # which of them took the worker down shows when each runs alone
        workers = IsolatedPool(min(len(lost), usable_cores()), preload=[__name__])
        # What the lost worker wrote of these files' outputs, none of which was there before,
        # is written again.
        again = settings._replace(force=True)
        try:
            yield from detect_edges(lost, outdir, again, workers, keep_images, relative_to=relative_to)
        finally:
            workers.shutdown(cancel_futures=True)


def threads_of_files(files: int, workers: int, threads: int, cores: int) -> list[int]:
    """The threads of each of ``files`` files run in order on ``workers`` workers of ``threads``
    threads each. The k-th file from the last, for k below the number of workers, runs on
    cores // k threads (the last on every core): the files before it finish first, each leaving
    its cores to those after it. More threads than that leave processes to wait on each other's
    spinning threads."""
    return [max(threads, cores // (files - index)) if files - index < workers else threads
            for index in range(files)]


def _process_file_in_worker(
    source: PathName, outdir: PathName | None, settings: Settings, keep_images: bool
) -> FileResult:
    """``process_file`` in a worker process of quorvale's own, which runs file after file: the
    memory one picture frees is kept for the next."""
    if not _worker_prepared.is_set():
        _native.keep_freed_memory()
        _worker_prepared.set()
    return process_file(source, outdir, settings, keep_images)


_worker_prepared = threading.Event()


def _process_file_elsewhere(
    submitter: int, source: PathName, outdir: PathName | None, settings: Settings,
    keep_images: bool,
) -> FileResult:
    """``process_file`` as a task of another executor, from the process ``submitter``."""
    if os.getpid() == submitter:  # a thread of the submitting process: a crash would end it
        return _shared_pool().submit(process_file, source, outdir, settings, keep_images).result()
    watch_this_process()
    return process_file(source, outdir, settings, keep_images)


_shared: list[IsolatedPool] = []
_shared_lock = threading.Lock()


def _shared_pool() -> IsolatedPool:
    """The worker processes that threads of this process hand their files to."""
    with _shared_lock:
        if not _shared:
            _shared.append(IsolatedPool(usable_cores(), preload=[__name__]))
            atexit.register(_shared[0].terminate)
        return _shared[0]


def _lost_worker(error: BaseException) -> bool:
    """Whether ``error`` says that the executor lost the worker running the task: a broken
    process pool, or a Dask task that took its workers down (KilledWorker)."""
    return isinstance(error, BrokenExecutor) or type(error).__name__ == "KilledWorker"


def _mirrored(source: PathName, outdir: PathName | None, roots: Sequence[PathName]) -> PathName | None:
    """The folder for the outputs of ``source``: ``outdir``, or its sub-folder that mirrors the
    source's place in the first of ``roots`` that holds it."""
    if outdir is None:
        return None
    folder = os.path.dirname(os.path.abspath(os.fsdecode(source)))
    for root in roots:
        inside = os.path.relpath(folder, os.path.abspath(os.fsdecode(root)))
        if inside != os.pardir and not inside.startswith(os.pardir + os.sep):
            return os.path.normpath(os.path.join(os.fsdecode(outdir), inside))
    return outdir


def _existing_outputs(
    source: PathName, outdir: PathName | None, settings: Settings
) -> tuple[str, ...]:
    """The outputs of ``source`` that are there already and would be kept."""
    if outdir is None or settings.force:
        return ()
    targets = [*output_paths(source, outdir, settings.stages, settings.overlay).values(),
               *chain_paths(source, outdir, settings).values()]
    return tuple(path for path in targets if os.path.exists(path))


def _claim_outputs(
    name: str, outdir: PathName | None, settings: Settings, claimed: dict[str, str]
) -> str | None:
    """Records the outputs of ``name``; returns the earlier source that claimed one of them."""
    if outdir is None:
        return None
    paths = output_paths(name, outdir, settings.stages, settings.overlay).values()
    for path in paths:
        if path in claimed:
            return claimed[path]
    claimed.update(dict.fromkeys(paths, name))
    return None


def _write_png(
    image: object, path: str, overwrite: bool, text: dict[str, str] | None = None, bilevel: bool = False
) -> str:
    """Writes ``image`` (8-bit; with ``bilevel``, an edge map of 0 and 255, as bytes or the
    detector's float32 values, stored with 1 bit per pixel) as a PNG file with ``text`` in its
    text chunks."""
    # Encoded first, so that only a failing write can leave a partial file, which is removed.
    encoded = _native.encode_png(image, list((text or {}).items()), bilevel)
    file = open(path, "wb" if overwrite else "xb")
    try:
        with file:  # the buffered bytes reach the disk at close, which can fail too (disk full)
            file.write(encoded)
    except OSError:
        os.unlink(path)
        raise
    return path
