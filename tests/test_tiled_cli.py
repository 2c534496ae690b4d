"""`quorvale edges --tiles`: TIFF files through the tiled detector, written as tiled BigTIFF."""
import os

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")
pytest.importorskip("zarr")
pytest.importorskip("dask")

from quorvale import cli  # noqa: E402
from quorvale.cli import tiled as tiled_cli  # noqa: E402
from test_cli import NONE_SKIPPED, quorvale, run_with_terminal_stderr  # noqa: E402
from quorvale import canny as quorvale_canny  # noqa: E402
from quorvale import choose  # noqa: E402
from quorvale.detector.automatic import choice_text, threshold_text  # noqa: E402
from quorvale.pictures.records import read_record  # noqa: E402


def picture(rows=280, cols=330, seed=7):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    image = 100 + 90 * np.sin(r / 11.0) * np.cos(c / 15.0) + rng.normal(0, 6, (rows, cols))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


@pytest.fixture
def big_tiff(tmp_path):
    path = tmp_path / "big.tif"
    tifffile.imwrite(path, picture(), tile=(64, 64), compression="zlib")
    return path


def read_edges(path):
    with tifffile.TiffFile(path) as tiff:
        page = tiff.pages[0]
        assert tiff.is_bigtiff and page.is_tiled and page.dtype == np.uint8
        return page.asarray()


@pytest.mark.parametrize(
    "options, given",
    [
        ((), {}),
        (("--low", "5", "--high", "30", "--blur", "2", "--suppression", "any"),
         {"low": 5.0, "high": 30.0, "blur": 2, "suppression": "any"}),
        (("--border", "none"), {"border": "none"}),
    ],
    ids=["defaults", "options", "no-border"],
)
def test_writes_the_edge_map_as_a_tiled_bigtiff(big_tiff, tmp_path, options, given):
    out = tmp_path / "out"
    done = quorvale("edges", big_tiff, "-o", out, "--tiles", *options)
    assert done.returncode == 0, done.stderr
    chosen = "low" not in given
    choice = choose(picture(), given.get("blur"), border=given.get("border", "reflect")) if chosen else None
    assert done.stdout == (f"{big_tiff}: {choice_text(choice)}\n" if chosen else "") + (
        f"1 images: 1 written, 0 failed, {NONE_SKIPPED}; output in {out}\n")
    assert os.listdir(out) == ["big_edges.tif"]
    expected = quorvale_canny(picture(), given.get("low"), given.get("high"), given.get("blur"),
                              suppression=given.get("suppression", "gradient"), border=given.get("border", "reflect"))
    np.testing.assert_array_equal(read_edges(out / "big_edges.tif"), expected)
    low, high, blur = (choice.low, choice.high, choice.blur) if choice else (given["low"], given["high"], given["blur"])
    assert read_record(out / "big_edges.tif") == {
        "low": threshold_text(low), "high": threshold_text(high), "blur": str(blur),
        "suppression": given.get("suppression", "gradient"), "size": "same", "border": given.get("border", "reflect")}


def test_an_existing_output_is_kept_unless_forced(big_tiff, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "big_edges.tif").write_bytes(b"keep me")
    kept = quorvale("edges", big_tiff, "-o", out, "--tiles")
    assert kept.returncode == 1
    assert f"big_edges.tif exists (--force overwrites)" in kept.stderr
    assert (out / "big_edges.tif").read_bytes() == b"keep me"
    forced = quorvale("edges", big_tiff, "-o", out, "--tiles", "--force")
    assert forced.returncode == 0, forced.stderr
    np.testing.assert_array_equal(read_edges(out / "big_edges.tif"), quorvale_canny(picture()))


def test_a_broken_tile_fails_naming_the_file_and_leaves_no_output(big_tiff, tmp_path):
    with tifffile.TiffFile(big_tiff) as tiff:
        offset = tiff.pages[0].dataoffsets[-3]
    with open(big_tiff, "r+b") as file:
        file.seek(offset)
        file.write(b"\x00" * 12)
    out = tmp_path / "out"
    done = quorvale("edges", big_tiff, "-o", out, "--tiles")
    assert done.returncode == 1
    assert done.stderr.startswith(f"quorvale: {big_tiff}: cannot read the tile(s) under rows/columns ")
    assert done.stdout.startswith("1 images: 0 written, 1 failed")
    assert os.listdir(out) == []


def test_a_truncated_file_fails_naming_the_file(big_tiff, tmp_path):
    data = big_tiff.read_bytes()
    big_tiff.write_bytes(data[: len(data) // 2])
    done = quorvale("edges", big_tiff, "-o", tmp_path / "out", "--tiles")
    assert done.returncode == 1
    assert done.stderr.startswith(f"quorvale: {big_tiff}: ")
    assert os.listdir(tmp_path / "out") == []


def test_large_tiffs_take_the_tiled_path_by_themselves(big_tiff, tmp_path, monkeypatch, capsys):
    small = tmp_path / "small.tif"
    tifffile.imwrite(small, picture(40, 50))
    monkeypatch.setattr(tiled_cli, "AUTO_PIXELS", 50 * 50)
    assert cli.main(["edges", str(big_tiff), str(small), "-o", str(tmp_path / "out"), "-j", "1"]) == 0
    assert sorted(os.listdir(tmp_path / "out")) == ["big_edges.tif", "small_edges.png"]
    assert "2 images: 2 written, 0 failed" in capsys.readouterr().out


def test_the_progress_bar_counts_tiles_on_a_terminal(big_tiff, tmp_path):
    status, out, terminal = run_with_terminal_stderr("edges", big_tiff, "-o", tmp_path / "out", "--tiles")
    assert status == 0
    assert "big.tif" in terminal and "tile" in terminal and "100%" in terminal


def test_an_unreachable_scheduler_fails_every_file_with_the_reason(big_tiff, tmp_path):
    import socket

    with socket.socket() as unused:  # a port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    done = quorvale("edges", big_tiff, "-o", tmp_path / "out", "--scheduler", f"tcp://127.0.0.1:{port}")
    assert done.returncode == 1
    assert done.stderr.startswith(f"quorvale: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}: ")
    assert done.stdout.startswith("1 images: 0 written, 1 failed")
