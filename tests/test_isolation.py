"""Worker processes that can be lost: a crash or an overrun fails its own task, and the pool goes
on with every other one, whether its workers were forked or came from the fork server."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from quorvale.scale.isolation import IsolatedPool, TaskLost, guarded


def square(value):
    return value * value


def crash_while(step):
    with guarded(step, None):
        os.abort()


def crash_outside_any_step():
    os.kill(os.getpid(), signal.SIGKILL)  # a SIGSEGV would be the sanitizers' to report


def hang_while(step, seconds):
    with guarded(step, seconds):
        time.sleep(60)


def finish_within(seconds):
    with guarded("the decoder", seconds):
        time.sleep(seconds / 10)
    return "in time"


def fail():
    raise ValueError("the task's own error")


def unpicklable_result():
    return threading.Lock()


# Each task, and what its future gives.
TASKS = [
    (square, (3,), 9),
    (crash_while, ("the decoder",), TaskLost("the decoder crashed on this file (killed by SIGABRT)")),
    (square, (4,), 16),
    (hang_while, ("the decoder", 0.3), TaskLost("the decoder took longer than 0.3 s on this file")),
    (crash_outside_any_step, (),
     TaskLost("the worker process died on this file (killed by SIGKILL)")),
    (finish_within, (3,), "in time"),
    (fail, (), ValueError("the task's own error")),
    (unpicklable_result, (), RuntimeError),
    (square, (5,), 25),
]


def check_pool():
    """Every task of TASKS on two workers, twice over: the second round runs on the workers that
    replaced those lost in the first."""
    with IsolatedPool(2) as pool:
        for _ in range(2):
            futures = [pool.submit(task, *args) for task, args, _ in TASKS]
            for future, (task, _, expected) in zip(futures, TASKS):
                if isinstance(expected, type):
                    assert isinstance(future.exception(60), expected), task.__name__
                elif isinstance(expected, Exception):
                    error = future.exception(60)
                    assert type(error) is type(expected), task.__name__
                    assert str(error) == str(expected)
                else:
                    assert future.result(60) == expected


def test_forked_workers():
    # A fresh interpreter runs a single thread, so the pool forks its first workers.
    done = subprocess.run(
        [sys.executable, "-c", "import test_isolation; test_isolation.check_pool()"],
        cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr


def test_workers_of_the_fork_server():
    # With a second thread running, forking is unsafe: every worker comes from the fork server.
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:
        check_pool()
    finally:
        stop.set()
        other.join()


def test_guarded_outside_a_pool_just_runs():
    assert finish_within(5) == "in time"


def hang_after_telling(step, marker):
    with guarded(step, None):
        open(marker, "w").close()
        time.sleep(60)


def test_shutdown_cancels_what_waits_and_terminate_stops_what_runs(tmp_path):
    pool = IsolatedPool(1)
    marker = tmp_path / "in the step"
    running = pool.submit(hang_after_telling, "the decoder", str(marker))
    waiting = pool.submit(square, 2)
    while not marker.exists():
        time.sleep(0.01)
    time.sleep(0.2)  # the step's message on its way to the supervisor
    pool.terminate()
    assert waiting.cancelled()
    assert str(running.exception(10)) == "the decoder crashed on this file (killed by SIGKILL)"
    with pytest.raises(RuntimeError, match="cannot submit after shutdown"):
        pool.submit(square, 3)


def test_terminate_ends_a_task_sent_ahead_to_a_worker_as_unrun(tmp_path):
    """While more tasks wait than there are workers, each worker holds its next task too: one
    terminated there fails as never run, and those still waiting here are cancelled."""
    pool = IsolatedPool(1)
    marker = tmp_path / "in the step"
    running = pool.submit(hang_after_telling, "the decoder", str(marker))
    sent_ahead, *waiting = [pool.submit(square, n) for n in range(3)]
    while not marker.exists():
        time.sleep(0.01)
    time.sleep(0.2)
    pool.terminate()
    assert str(running.exception(10)) == "the decoder crashed on this file (killed by SIGKILL)"
    assert str(sent_ahead.exception(10)) == "the pool shut down before the task ran"
    assert all(future.cancelled() for future in waiting)


def test_a_pool_needs_a_worker():
    with pytest.raises(ValueError, match="workers must be >= 1, got 0"):
        IsolatedPool(0)
