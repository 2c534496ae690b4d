"""The tiled detector on dask.distributed worker processes: the same edge map, a worker killed
in the middle of a run changing nothing, and `quorvale edges --scheduler`."""
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")
cloudpickle = pytest.importorskip("cloudpickle")

import dask.array as da  # noqa: E402

import quorvale  # noqa: E402
from valid_canny import valid_canny  # noqa: E402
from valid_canny import valid_tiled_canny as tiled_canny  # noqa: E402

# The workers cannot import this file: its functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    # A dashboard on a free port: with None, distributed still takes 8787, which another
    # cluster on the machine may hold.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def picture(rows=90, cols=110, seed=5):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    image = 110 + 80 * np.sin(r / 9.0 + c / 23.0) * np.cos(c / 12.0) + rng.normal(0, 5, (rows, cols))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def kill_worker_once(block, counter, at):
    """Counts the blocks read, in a file; the worker that reads block number `at` dies."""
    with open(counter, "ab") as file:
        file.write(b".")
    if os.path.getsize(counter) == at:
        os.kill(os.getpid(), signal.SIGKILL)
    return block


@pytest.mark.parametrize("suppression", ["gradient", "any"])
def test_worker_processes_give_the_same_edge_map(client, suppression):
    image = picture()
    edges = tiled_canny(da.from_array(image, chunks=(25, 30)), 10, 40, 2, suppression=suppression)
    np.testing.assert_array_equal(
        client.compute(edges).result(), valid_canny(image, 10, 40, 2, suppression=suppression)
    )


def test_a_worker_killed_in_the_middle_changes_nothing(client, tmp_path):
    image = picture()
    source = da.from_array(image, chunks=(30, 37))
    blocks = source.npartitions  # each of the three passes reads them all
    counter = tmp_path / "reads"
    at = blocks + blocks // 2  # during the second pass
    edges = tiled_canny(source.map_blocks(kill_worker_once, str(counter), at), 10, 40, tile=32)
    np.testing.assert_array_equal(client.compute(edges).result(), valid_canny(image, 10, 40))
    assert os.path.getsize(counter) > at, "the worker was killed and the run went on"


def test_the_command_line_sends_the_work_to_a_scheduler(client, tmp_path):
    image = picture(300, 280)
    tifffile.imwrite(tmp_path / "big.tif", image, tile=(64, 64), compression="zlib")
    done = subprocess.run(
        [sys.executable, "-m", "quorvale", "edges", str(tmp_path / "big.tif"), "-o", str(tmp_path / "out"),
         "--scheduler", client.scheduler.address],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stderr
    assert "1 images: 1 written, 0 failed" in done.stdout
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out" / "big_edges.tif"), quorvale.canny(image))
