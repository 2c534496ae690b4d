"""Work that native libraries might crash or hang on, run in worker processes that can be lost.

A picture decoder is a large body of C code that any file from the internet reaches. Should one
abort, crash or loop on a file, ``IsolatedPool`` loses the worker that held that file, fails that
one task with the cause, starts a new worker and goes on with every other task. Inside a task,
``guarded`` names the risky step and bounds its time.
"""
from __future__ import annotations

import ctypes
import multiprocessing
import os
import signal
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Executor, Future
from contextlib import contextmanager
from multiprocessing.connection import Connection, wait
from multiprocessing.reduction import ForkingPickler
from typing import Any, NamedTuple, TypeVar

T = TypeVar("T")

# How often an idle worker looks whether the process that started it is still there.
_PARENT_CHECK_SECONDS = 1.0


class TaskLost(Exception):
    """The worker running a task died or was stopped: the message says which step and why."""


# Set in a worker of an IsolatedPool: the channel to the supervisor. In a worker of another
# executor's process: the pid of that process, so that a step over its time ends the process.
_channel: Connection | None = None
_watched_pid: int | None = None


@contextmanager
def guarded(step: str, seconds: float | None) -> Iterator[None]:
    """Run the block as ``step`` (e.g. "the decoder"), allowed ``seconds`` (None: no limit).

    In a worker of an ``IsolatedPool``, a crash inside the block fails the task with
    "<step> crashed on this file", and a block over its time with "<step> took longer than
    <seconds> s on this file". In a process of another executor marked by ``watch_this_process``,
    a block over its time ends the process, which that executor reports as a lost worker. Anywhere
    else the block just runs.
    """
    if _channel is not None:
        _channel.send(("guard", step, seconds))
        try:
            yield
        finally:
            _channel.send(("guard", None, None))
    elif _watched_pid == os.getpid() and seconds is not None:
        timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGKILL))
        timer.daemon = True
        timer.start()
        try:
            yield
        finally:
            timer.cancel()
    else:
        yield


def watch_this_process() -> None:
    """Let ``guarded`` blocks of this process end it when they overrun: for the worker
    processes of executors that replace a lost worker and report its task."""
    global _watched_pid
    _watched_pid = os.getpid()


class _Task(NamedTuple):
    future: Future[Any]
    call: tuple[Callable[..., Any], tuple[Any, ...], dict[str, Any]]
    running: bool = False  # sent to a worker that was lost before it began

    def drop(self) -> None:
        """Ends the task unrun: cancelled, or failed when it was already running."""
        if not self.future.cancel() and not self.future.done():
            self.future.set_exception(TaskLost("the pool shut down before the task ran"))


class _Worker:
    """A worker process, its end of the pipe, and the task and step it is on."""

    __slots__ = ("process", "connection", "tasks", "step", "deadline", "seconds", "started")

    def __init__(self, process: multiprocessing.process.BaseProcess, connection: Connection) -> None:
        self.process = process
        self.connection = connection
        self.tasks: deque[_Task] = deque()  # the one it is on, then the one sent to it next
        self.step: str | None = None
        self.deadline: float | None = None
        self.seconds: float | None = None
        self.started = time.monotonic()


class IsolatedPool(Executor):
    """A ``concurrent.futures.Executor`` whose tasks run in worker processes, one at a time each;
    a worker lost on a task fails that task alone (``TaskLost``) and is replaced.

    Parameters
    ----------
    workers : int
        How many worker processes run tasks side by side.
    preload : sequence of str, optional
        Modules that workers started by the fork server import once, ahead of their tasks.

    Notes
    -----
    Workers are forked from this process while it runs no other Python thread (they start at
    once, with every module already imported), otherwise started by multiprocessing's fork
    server.
    Tasks, their arguments and results cross between processes, so they must pickle.
    """

    def __init__(self, workers: int, preload: Sequence[str] = ()) -> None:
        if workers < 1:
            raise ValueError(f"IsolatedPool: workers must be >= 1, got {workers}")
        self._preload = [__name__, *preload]
        self._lock = threading.Lock()
        self._queue: deque[_Task] = deque()
        self._closing = False
        self._terminated = False
        self._wake_read, self._wake_write = os.pipe()
        self._workers = [self._start_worker() for _ in range(workers)]
        self._thread = threading.Thread(target=self._supervise, name="IsolatedPool", daemon=True)
        self._thread.start()

    @property
    def size(self) -> int:
        """How many worker processes run tasks side by side."""
        return len(self._workers)

    def submit(self, fn: Callable[..., T], /, *args: Any, **kwargs: Any) -> Future[T]:
        future: Future[T] = Future()
        with self._lock:
            if self._closing:
                raise RuntimeError("IsolatedPool: cannot submit after shutdown")
            self._queue.append(_Task(future, (fn, args, kwargs)))
        self._wake()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        with self._lock:
            self._closing = True
            if cancel_futures:
                while self._queue:
                    self._queue.popleft().drop()
        self._wake()
        if wait:
            self._thread.join()

    def terminate(self) -> None:
        """Stop at once: cancel what waits, kill the workers, fail their tasks."""
        with self._lock:
            self._closing = self._terminated = True
            while self._queue:
                self._queue.popleft().drop()
            for worker in self._workers:
                worker.process.kill()
        self._wake()
        self._thread.join()

    def _wake(self) -> None:
        try:
            os.write(self._wake_write, b"\0")
        except OSError:  # the supervisor has finished and closed it
            pass

    def _start_worker(self) -> _Worker:
        if _single_threaded():
            context: Any = multiprocessing.get_context("fork")
        else:
            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload(self._preload)
        ours, theirs = context.Pipe()
        process = context.Process(target=_serve, args=(theirs,), daemon=True, name="quorvale worker")
        process.start()
        theirs.close()
        return _Worker(process, ours)

    def _supervise(self) -> None:
        try:
            while True:
                self._assign_tasks()
                if self._finished():
                    break
                ready = set(wait(self._waitables(), self._seconds_to_next_deadline()))
                if self._wake_read in ready:
                    os.read(self._wake_read, 4096)
                for index, worker in enumerate(self._workers):
                    if worker.connection in ready or self._overrun(worker):
                        self._receive(worker)  # the step may have ended since the wait
                    if worker.process.sentinel in ready and not worker.process.is_alive():
                        self._workers[index] = self._replace(worker, self._lost(worker))
                    elif self._overrun(worker):
                        worker.process.kill()
                        worker.process.join()
                        self._workers[index] = self._replace(
                            worker, f"{worker.step} took longer than {worker.seconds:g} s on this file"
                        )
        finally:
            _stop(self._workers)
            os.close(self._wake_read)
            os.close(self._wake_write)

    def _assign_tasks(self) -> None:
        # Every idle worker gets a task; while more tasks wait than there are workers, each also
        # gets its next one, which it starts without waiting for this process to hear of the
        # last. The last tasks go to whichever worker is free first.
        gone: set[int] = set()
        with self._lock:
            for depth, more_than in ((1, 0), (2, len(self._workers))):
                for index, worker in enumerate(self._workers):
                    while index not in gone and len(worker.tasks) < depth and len(self._queue) > more_than:
                        task = self._queue.popleft()
                        if not task.running and not task.future.set_running_or_notify_cancel():
                            continue
                        try:
                            call = ForkingPickler.dumps(task.call)
                        except Exception as error:  # a task that does not pickle fails alone
                            task.future.set_exception(error)
                            continue
                        try:
                            worker.connection.send_bytes(call)
                        except OSError:
                            # The worker died on its last task, and its sentinel has yet to say
                            # so: this one waits for the worker that replaces it.
                            self._queue.appendleft(task._replace(running=True))
                            gone.add(index)
                            continue
                        worker.tasks.append(task)

    def _finished(self) -> bool:
        with self._lock:
            return self._closing and not self._queue and not any(w.tasks for w in self._workers)

    def _waitables(self) -> list[Any]:
        waitables: list[Any] = [self._wake_read]
        for worker in self._workers:
            waitables += [worker.connection, worker.process.sentinel]
        return waitables

    def _seconds_to_next_deadline(self) -> float | None:
        deadlines = [w.deadline for w in self._workers if w.deadline is not None]
        return max(0.0, min(deadlines) - time.monotonic()) if deadlines else None

    @staticmethod
    def _overrun(worker: _Worker) -> bool:
        return worker.deadline is not None and time.monotonic() >= worker.deadline

    def _receive(self, worker: _Worker) -> None:
        while True:
            try:
                if not worker.connection.poll():
                    return
                message = worker.connection.recv()
            except (EOFError, OSError):  # the worker is gone; its sentinel tells the rest
                return
            if message[0] == "guard":
                _, worker.step, worker.seconds = message
                worker.deadline = (
                    time.monotonic() + worker.seconds if worker.step and worker.seconds else None
                )
            else:
                _, succeeded, value = message
                task = worker.tasks.popleft() if worker.tasks else None
                worker.step, worker.deadline = None, None
                if task is not None:
                    if succeeded:
                        task.future.set_result(value)
                    else:
                        task.future.set_exception(value)

    def _lost(self, worker: _Worker) -> str:
        code = worker.process.exitcode or 0
        how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        if worker.step:
            return f"{worker.step} crashed on this file ({how})"
        return f"the worker process died on this file ({how})"

    def _replace(self, worker: _Worker, message: str) -> _Worker:
        # Every outcome it sent has been read: it was on its first task, and had not begun the next.
        if worker.tasks and not worker.tasks[0].future.done():
            worker.tasks[0].future.set_exception(TaskLost(message))
        worker.connection.close()
        with self._lock:
            for task in list(worker.tasks)[:0:-1]:
                if self._terminated:
                    task.drop()
                else:
                    self._queue.appendleft(task._replace(running=True))
            worker.tasks.clear()
            if self._closing and not self._queue:
                # Nothing more to run: a stand-in that is not started keeps the list's shape.
                return _Worker(worker.process, worker.connection)
        return self._start_worker()


def _stop(workers: list[_Worker]) -> None:
    """Asks every worker to stop, then waits for them: they end side by side."""
    for worker in workers:
        if worker.process.is_alive():
            try:
                worker.connection.send(None)
            except OSError:
                pass
    for worker in workers:
        if worker.process.pid is not None:
            worker.process.join(5)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
        worker.connection.close()


def _single_threaded() -> bool:
    """Whether no other Python thread runs, as multiprocessing's own fork start has always
    asked. Native threads that wait for work (OpenBLAS's, the detector's pool) hold no lock a
    child could inherit, and their libraries reset them in a forked child; ThreadSanitizer,
    though, loses track of a child forked beside them."""
    return threading.active_count() == 1 and not _under_thread_sanitizer()


def _under_thread_sanitizer() -> bool:
    return hasattr(ctypes.CDLL(None), "__tsan_init")


def _serve(connection: Connection) -> None:
    """A worker's life: run each task sent, send back its outcome, until told to stop."""
    global _channel
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the parent's to handle
    _channel = connection
    parent = multiprocessing.parent_process()
    while True:
        while not connection.poll(_PARENT_CHECK_SECONDS):
            if parent is not None and not parent.is_alive():
                return
        try:
            task = connection.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        fn, args, kwargs = task
        try:
            outcome: tuple[bool, Any] = (True, fn(*args, **kwargs))
        except BaseException as error:  # noqa: B036 - every failure belongs to the task
            outcome = (False, error)
        try:
            connection.send(("done", *outcome))
        except Exception as error:  # an outcome that does not pickle
            connection.send(("done", False, RuntimeError(f"the task's outcome cannot be sent: {error}")))
