"""The `quorvale edges` command end to end, on real files, in a child process."""
import contextlib
import fcntl
import importlib.metadata
import os
import pty
import struct
import subprocess
import sys
import termios
import textwrap
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from skimage import data

from decoder_crashes import crash_whoever_opens, slow_picture
from picture_files import DICOM_CRASH, edge_map, encoded, png_claiming, tiff
from quorvale import Choice, canny, choose
from quorvale.detector.automatic import choice_text, threshold_text
from quorvale.pictures.records import FIELDS, read_record, record_of
from quorvale.batch import STAGE_NAMES, to_uint8

NONE_SKIPPED = "0 skipped (output exists)"
THRESHOLDS = "thresholds must satisfy 0 <= low <= high <= 255"
TOGETHER = "low and high go together: give both, or neither to have them chosen from the image"


def quorvale(*args, **options):
    return subprocess.run(
        [sys.executable, "-m", "quorvale", *map(str, args)],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **options,
    )


def edges_of(path, low=None, high=None, blur=1, size="same", border="reflect"):
    return to_uint8(canny(path, low, high, blur, size=size, border=border))


def read_png(path, mode="L"):
    with Image.open(path) as image:
        assert (image.format, image.mode) == ("PNG", mode)
        return np.asarray(image)


def last_line(text):
    """The summary, after the lines that name the thresholds chosen for each file."""
    return text.splitlines()[-1]


def png_text(path):
    with Image.open(path) as image:
        return dict(image.text)


def square(seed, rows=48, cols=56):
    rng = np.random.default_rng(seed)
    image = rng.normal(80, 5, (rows, cols))
    image[12:36, 10 + seed % 5 : 40] += 120
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for seed in range(3):
        Image.fromarray(square(seed)).save(folder / f"square{seed}.png")
    return folder


def test_edge_maps_of_good_files(inputs, tmp_path):
    out = tmp_path / "out"
    done = quorvale("edges", *sorted(inputs.iterdir()), "-o", out, "--blur", "2", "--low", "10",
                    "--high", "60")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"3 images: 3 written, 0 failed, {NONE_SKIPPED}; output in {out}\n"
    assert done.stderr == ""
    for source in inputs.iterdir():
        written = edge_map(out / f"{source.stem}_edges.png")
        np.testing.assert_array_equal(written, edges_of(source, low=10, high=60, blur=2))
        assert written.shape == (48, 56)
        assert png_text(out / f"{source.stem}_edges.png") == {
            "low": "10", "high": "60", "blur": "2", "suppression": "gradient", "size": "same",
            "border": "reflect", "depth": "uint8"}


@pytest.fixture
def photographs(tmp_path):
    """Colour photographs as JPEG files, and a gray one as PNG, in one folder."""
    folder = tmp_path / "photographs"
    folder.mkdir()
    for name, rgb in [("astronaut", data.astronaut()), ("coffee", data.coffee())]:
        Image.fromarray(rgb[::3, ::3]).save(folder / f"{name}.jpg", quality=90)
    Image.fromarray(data.camera()[::2, ::2]).save(folder / "camera.png")
    return folder


@pytest.mark.parametrize("thresholds", [[], ["--low", "25", "--high", "60"]], ids=["chosen", "given"])
def test_the_command_as_typed_writes_1_bit_maps_that_record_their_parameters(photographs, tmp_path, thresholds):
    out = tmp_path / "out"
    command = Path(sys.executable).parent / "quorvale"  # the command users type
    done = subprocess.run([command, "edges", photographs, "-o", out, *thresholds], capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stderr) == (0, "")
    sources = sorted(photographs.iterdir())
    given = [25.0, 60.0] if thresholds else [None, None]
    chosen = [f"{source}: {choice_text(choose(source))}" for source in sources] if not thresholds else []
    assert done.stdout.splitlines() == chosen + [f"3 images: 3 written, 0 failed, {NONE_SKIPPED}; output in {out}"]
    for source in sources:
        written = out / f"{source.stem}_edges.png"
        np.testing.assert_array_equal(edge_map(written), to_uint8(canny(source, *given)))
        choice = choose(source) if not thresholds else Choice(1, 25.0, 60.0)
        record = record_of(choice.low, choice.high, choice.blur, "gradient", "same", "uint8", border="reflect")
        assert png_text(written) == record
        assert read_record(written) == {name: record[name] for name in FIELDS}


def test_the_edge_maps_are_made_without_numpy_pillow_or_tqdm(photographs, tmp_path):
    # The command, then one file as its worker processes run it, in one interpreter.
    code = textwrap.dedent("""
        import sys
        from quorvale.cli import main
        from quorvale.scale.batch import Settings, process_file

        status = main(["edges", sys.argv[1], "-o", sys.argv[2]])
        result = process_file(sys.argv[3], sys.argv[2], Settings(force=True))
        print(status, result.status, sorted({"numpy", "PIL", "tqdm", "importlib.metadata"} & set(sys.modules)))
    """)
    done = subprocess.run([sys.executable, "-c", code, photographs, tmp_path / "out", photographs / "coffee.jpg"],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "0 written []"


def test_without_thresholds_each_file_gets_its_own_and_the_summary_names_them(inputs, tmp_path):
    out = tmp_path / "out"
    sources = sorted(inputs.iterdir())
    done = quorvale("edges", *sources, "-o", out, "--suppression", "any", "-j", "2")
    assert done.returncode == 0, done.stderr
    chosen = {source: choose(source, suppression="any") for source in sources}
    assert len(set(chosen.values())) > 1  # the pictures differ enough to differ in thresholds
    assert done.stdout.splitlines() == [f"{source}: {choice_text(choice)}" for source, choice in chosen.items()] + [
        f"3 images: 3 written, 0 failed, {NONE_SKIPPED}; output in {out}"]
    for source, choice in chosen.items():
        written = out / f"{source.stem}_edges.png"
        expected = to_uint8(canny(source, suppression="any"))
        np.testing.assert_array_equal(edge_map(written), expected)
        assert png_text(written) == {"low": threshold_text(choice.low), "high": threshold_text(choice.high),
                                     "blur": str(choice.blur), "suppression": "any", "size": "same",
                                     "border": "reflect", "depth": "uint8"}


@pytest.mark.parametrize(
    "size, border, shape",
    [("same", "reflect", (48, 56)), ("valid", "reflect", (48, 56)), ("same", "none", (48, 56)),
     ("valid", "none", (48 - 10, 56 - 10))],
)
def test_size_and_overlay(inputs, tmp_path, size, border, shape):
    source, out = inputs / "square1.png", tmp_path / "out"
    done = quorvale("edges", source, "-o", out, "--overlay", "--size", size, "--blur", "2", "--border", border)
    assert done.returncode == 0, done.stderr
    edges = edge_map(out / "square1_edges.png")
    np.testing.assert_array_equal(edges, edges_of(source, blur=2, size=size, border=border))
    assert edges.shape == shape
    # The overlay lies on the picture whatever the size of the edge map: the gray levels, with
    # the edge pixels in red.
    expected = np.repeat(read_png(source)[..., np.newaxis], 3, axis=2)
    expected[edges_of(source, blur=2, border=border) != 0] = (255, 0, 0)
    np.testing.assert_array_equal(read_png(out / "square1_overlay.png", mode="RGB"), expected)
    assert png_text(out / "square1_overlay.png") == png_text(out / "square1_edges.png")
    assert sorted(os.listdir(out)) == ["square1_edges.png", "square1_overlay.png"]


def test_stages_are_written_too(inputs, tmp_path):
    done = quorvale("edges", inputs / "square1.png", "-o", tmp_path, "--stages")
    assert done.returncode == 0, done.stderr
    stages = canny(inputs / "square1.png", stages=True)
    for name, stage in zip(stages._fields, stages):
        read = edge_map if name == "edges" else read_png
        np.testing.assert_array_equal(read(tmp_path / f"square1_{name}.png"), to_uint8(stage))


def test_a_folder_gives_its_image_files(inputs, tmp_path):
    (inputs / "notes.txt").write_text("not an image")
    done = quorvale("edges", inputs, "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "out")) == [f"square{i}_edges.png" for i in range(3)]


def test_broken_files_are_reported_and_the_batch_goes_on(inputs, tmp_path):
    (inputs / "text.png").write_text("not an image")
    (inputs / "truncated.png").write_bytes((inputs / "square0.png").read_bytes()[:60])
    missing = inputs / "missing.jpg"
    out = tmp_path / "out"
    done = quorvale("edges", inputs, missing, "-o", out, "-j", "2")
    assert done.returncode == 1
    assert last_line(done.stdout) == (
        f"6 images: 3 written, 3 failed, {NONE_SKIPPED}; output in {out}")
    # Only the reports, one line per file: libpng's own complaint about the truncated file is
    # dropped rather than interleaved with them.
    assert sorted(done.stderr.splitlines()) == sorted([
        f"quorvale: {missing}: no such file",
        f"quorvale: {inputs / 'text.png'}: not a picture format that quorvale reads (it holds text)",
        f"quorvale: {inputs / 'truncated.png'}: damaged or truncated PNG file",
    ]), done.stderr
    assert sorted(os.listdir(out)) == [f"square{i}_edges.png" for i in range(3)]


@pytest.fixture(scope="module")
def slow_jp2(tmp_path_factory):
    return slow_picture(tmp_path_factory.mktemp("slow") / "slow.jp2")


@pytest.mark.parametrize("options, cause", [
    ([], "the decoder crashed on this file (killed by SIGKILL)"),
    (["--timeout", "0.4"], "the decoder took longer than 0.4 s on this file"),
], ids=["crash", "overrun"])
def test_a_file_that_takes_its_decoder_down_fails_alone(
        inputs, slow_jp2, tmp_path, options, cause):
    slow, out = inputs / "slow.jp2", tmp_path / "out"
    slow.write_bytes(slow_jp2.read_bytes())
    command = subprocess.Popen(
        [sys.executable, "-m", "quorvale", "edges", inputs, "-o", out, *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
    )
    # The command itself reads the first bytes of each file to tell TIFF from the rest: only the
    # processes that decode, its workers, are crashed.
    crashing = (crash_whoever_opens(slow, spared=[command.pid]) if not options
                else contextlib.nullcontext([0]))
    with crashing as signalled:
        try:
            stdout, stderr = command.communicate(timeout=120)
        finally:
            command.kill()  # nothing once it has ended
            command.wait()
    assert signalled
    assert command.returncode == 1
    assert stderr == f"quorvale: {slow}: {cause}\n"
    assert last_line(stdout) == f"4 images: 3 written, 1 failed, {NONE_SKIPPED}; output in {out}"
    for seed in range(3):
        written = edge_map(out / f"square{seed}_edges.png")
        np.testing.assert_array_equal(written, edges_of(inputs / f"square{seed}.png"))


def as_a_user():
    """Arguments that run the command without root's right to read and list anything."""
    if os.geteuid() != 0:
        return [sys.executable, "-m", "quorvale"]
    return [sys.executable, "-c", textwrap.dedent("""
        import ctypes, os, sys
        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
        os.execv(sys.executable, [sys.executable, "-m", "quorvale", *sys.argv[1:]])
        """)]


def unreadable_picture(path):
    path.write_bytes(encoded(square(2), "PNG"))
    path.chmod(0)


def unlistable_folder(path):
    path.mkdir()
    path.chmod(0)


PIXEL_LIMIT = "the decoder's limit of 1073741824 (OPENCV_IO_MAX_IMAGE_PIXELS)"
# The bad entries of a mixed input folder: how each is made and the cause reported for it.
BAD_ENTRIES = {
    "loop.png": (
        lambda path: path.symlink_to(path),
        "symbolic link loop (too many levels of symbolic links)"),
    "dangling.png": (
        lambda path: path.symlink_to("gone.png"),
        "dangling symbolic link (to gone.png)"),
    "locked.png": (unreadable_picture, "permission denied"),
    "empty.png": (lambda path: path.write_bytes(b""), "empty file"),
    "notes.png": (
        lambda path: path.write_text("a list of photos to take\n"),
        "not a picture format that quorvale reads (it holds text)"),
    "noise.jpg": (
        lambda path: path.write_bytes(bytes(range(7, 256)) * 8),
        "not a picture format that quorvale reads"),
    "dicom.png": (  # the file that aborted the process when GDCM's decoder was reached
        lambda path: path.write_bytes(DICOM_CRASH.read_bytes()),
        "not a picture format that quorvale reads: DICOM"),
    "cut_jpeg.jpg": (
        lambda path: path.write_bytes(encoded(square(1), "JPEG")[:60]),
        "damaged or truncated JPEG file"),
    "cut_png.png": (
        lambda path: path.write_bytes(encoded(square(1), "PNG")[:70]),
        "damaged or truncated PNG file"),
    "huge.png": (
        lambda path: path.write_bytes(png_claiming(100000, 100000)),
        f"a PNG picture of 100000x100000 = 10000000000 pixels, more than {PIXEL_LIMIT}, "
        "and more than the 2147483647 pixels an image holds"),
    "large.png": (
        lambda path: path.write_bytes(png_claiming(40000, 40000)),
        f"a PNG picture of 40000x40000 = 1600000000 pixels, more than {PIXEL_LIMIT}; "
        "set OPENCV_IO_MAX_IMAGE_PIXELS to at least 1600000000 to read it"),
    # Taken by the tiled path, as TIFF pictures this large are.
    "large_tiff.tif": (
        lambda path: path.write_bytes(tiff(40000, 40000)),
        "the file is truncated: its image data runs to byte 1600000122, the file has 122"),
}
# Inputs named on the command line beside the folder (a folder's .gif files are not taken).
BAD_INPUTS = {
    "animation.gif": (
        lambda path: Image.fromarray(square(0)).save(path),
        "not a picture format that quorvale reads: GIF"),
    "missing.png": (lambda path: None, "no such file"),
    "pipe.png": (os.mkfifo, "not a regular file (a named pipe)"),
    "unlistable": (unlistable_folder, "cannot list the folder: permission denied"),
}
GOOD_FILES = {"good0.png": "PNG", "good1.bmp": "BMP", "good2.tif": "TIFF", "good3.jpg": "JPEG"}


def test_a_named_pipe_given_alone_is_reported_without_waiting_for_a_writer(tmp_path):
    # The first file of a worker once set up the decoders by reading its first bytes, before
    # the file was checked: a named pipe with no writer held the command for ever.
    os.mkfifo(tmp_path / "pipe.png")
    done = quorvale("edges", tmp_path / "pipe.png", "-o", tmp_path / "out")
    assert done.returncode == 1
    assert done.stderr == f"quorvale: {tmp_path / 'pipe.png'}: not a regular file (a named pipe)\n"


def test_a_mixed_folder_reports_each_bad_entry_with_its_cause_and_maps_every_good_one(tmp_path):
    folder, out = tmp_path / "in", tmp_path / "out"
    folder.mkdir()
    for seed, (name, format_name) in enumerate(GOOD_FILES.items()):
        (folder / name).write_bytes(encoded(square(seed), format_name))
    (folder / "subfolder.png").mkdir()  # not a file: not taken, as a non-image file is not
    for name, (make, _) in BAD_ENTRIES.items():
        make(folder / name)
    for name, (make, _) in BAD_INPUTS.items():
        make(tmp_path / name)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENCV_IO_")}
    done = subprocess.run(
        [*as_a_user(), "edges", folder, *(tmp_path / name for name in BAD_INPUTS), "-o", out,
         "-j", "2"],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, env=env,
    )
    assert done.returncode == 1
    bad = len(BAD_ENTRIES) + len(BAD_INPUTS)
    assert done.stdout.splitlines()[-1] == (
        f"{len(GOOD_FILES) + bad} images: {len(GOOD_FILES)} written, {bad} failed, "
        f"{NONE_SKIPPED}; output in {out}; 1 sub-folder passed over (-r takes them)"
    ), done.stderr
    assert sorted(done.stderr.splitlines()) == sorted(
        [f"quorvale: {folder / name}: {cause}" for name, (_, cause) in BAD_ENTRIES.items()]
        + [f"quorvale: {tmp_path / name}: {cause}" for name, (_, cause) in BAD_INPUTS.items()]
    )
    assert sorted(os.listdir(out)) == sorted(f"{Path(name).stem}_edges.png" for name in GOOD_FILES)
    for name in GOOD_FILES:
        written = edge_map(out / f"{Path(name).stem}_edges.png")
        np.testing.assert_array_equal(written, edges_of(folder / name))


def test_a_folder_of_only_bad_entries_is_reported_without_a_traceback(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "loop.png").symlink_to(folder / "loop.png")
    done = quorvale("edges", folder, "-o", tmp_path / "out")
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stdout.splitlines()[-1].startswith("1 images: 0 written, 1 failed"), done.stderr


@pytest.mark.parametrize("stage", ["blurred", "edges"])
def test_with_stages_one_output_in_the_way_skips_its_file_and_writes_none_of_its_others(
    inputs, tmp_path, stage
):
    out = tmp_path / "out"
    out.mkdir()
    (out / f"square0_{stage}.png").write_bytes(b"earlier result")
    done = quorvale("edges", inputs, "-o", out, "--stages")
    assert done.returncode == 1
    summary = done.stdout.splitlines()[-1]
    assert summary.startswith("3 images: 2 written, 0 failed, 1 skipped (output exists)")
    assert done.stderr == (
        f"quorvale: {inputs / 'square0.png'}: skipped, {out / f'square0_{stage}.png'} exists "
        "(--force overwrites)\n"
    )
    assert sorted(os.listdir(out)) == sorted(
        [f"square0_{stage}.png"] + [f"square{i}_{name}.png" for i in (1, 2) for name in STAGE_NAMES]
    )
    assert (out / f"square0_{stage}.png").read_bytes() == b"earlier result"


def test_many_files_in_parallel(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for seed in range(16):
        Image.fromarray(square(seed, rows=32 + seed, cols=40)).save(folder / f"{seed:02}.png")
    done = quorvale("edges", folder, "-o", tmp_path / "out", "-j", "2")
    assert done.returncode == 0, done.stderr
    assert last_line(done.stdout).startswith("16 images: 16 written, 0 failed")
    for seed in range(16):
        written = edge_map(tmp_path / "out" / f"{seed:02}_edges.png")
        np.testing.assert_array_equal(written, edges_of(folder / f"{seed:02}.png"))


def test_existing_output_is_not_overwritten_without_force(inputs, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "square0_edges.png").write_bytes(b"earlier result")
    done = quorvale("edges", inputs, "-o", out)
    assert done.returncode == 1
    assert last_line(done.stdout).startswith(
        "3 images: 2 written, 0 failed, 1 skipped (output exists)")
    assert done.stderr == (
        f"quorvale: {inputs / 'square0.png'}: skipped, {out / 'square0_edges.png'} exists "
        "(--force overwrites)\n"
    )
    assert (out / "square0_edges.png").read_bytes() == b"earlier result"

    forced = quorvale("edges", inputs, "-o", out, "--force")
    assert forced.returncode == 0, forced.stderr
    written = edge_map(out / "square0_edges.png")
    np.testing.assert_array_equal(written, edges_of(inputs / "square0.png"))


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--low", "70", "--high", "60"], f"{THRESHOLDS}, got low=70.0, high=60.0"),
        (["--low", "-1", "--high", "60"], f"{THRESHOLDS}, got low=-1.0, high=60.0"),
        (["--low", "10"], f"{TOGETHER} (got low=10.0, high=None)"),
        (["--high", "10"], f"{TOGETHER} (got low=None, high=10.0)"),
        (["--size", "full"],
         "argument --size: invalid choice: 'full' (choose from 'same', 'valid')"),
        (["--blur", "0"], "blur must be >= 1, got 0"),
        (["-j", "0"], "-j/--jobs must be >= 1, got 0"),
        (["--timeout", "0"], "--timeout must be more than 0 seconds, got 0"),
    ],
)
def test_usage_errors(inputs, tmp_path, arguments, message):
    done = quorvale("edges", inputs, "-o", tmp_path / "out", *arguments)
    assert done.returncode == 2
    assert done.stderr.endswith(f"quorvale edges: error: {message}\n")
    assert not (tmp_path / "out").exists()


def test_missing_outdir_and_command(inputs):
    assert quorvale("edges", inputs).returncode == 2
    assert quorvale().returncode == 2


def test_sub_folders_are_passed_over_and_said_so_or_mirrored_with_recursive(inputs, tmp_path):
    (inputs / "a" / "b").mkdir(parents=True)
    (inputs / "c").mkdir()
    for place in ("a/square0.png", "a/b/square0.png"):  # the same name as a file above them
        (inputs / place).write_bytes((inputs / "square0.png").read_bytes())
    flat = quorvale("edges", inputs, "-o", tmp_path / "flat")
    assert flat.returncode == 0, flat.stderr
    assert last_line(flat.stdout) == (
        f"3 images: 3 written, 0 failed, {NONE_SKIPPED}; output in {tmp_path / 'flat'}; "
        "2 sub-folders passed over (-r takes them)")
    deep = quorvale("edges", inputs, "-o", tmp_path / "deep", "-r")
    assert deep.returncode == 0, deep.stderr
    assert last_line(deep.stdout) == (
        f"5 images: 5 written, 0 failed, {NONE_SKIPPED}; output in {tmp_path / 'deep'}")
    written = sorted(str(p.relative_to(tmp_path / "deep")) for p in (tmp_path / "deep").rglob("*.png"))
    assert written == ["a/b/square0_edges.png", "a/square0_edges.png", "square0_edges.png",
                       "square1_edges.png", "square2_edges.png"]


def test_like_makes_the_same_map_from_the_record_alone(inputs, tmp_path):
    first = quorvale("edges", inputs / "square1.png", "-o", tmp_path / "first", "--blur", "2",
                     "--suppression", "any", "--size", "valid")
    assert first.returncode == 0, first.stderr
    record = tmp_path / "first" / "square1_edges.png"
    again = quorvale("edges", inputs / "square1.png", "-o", tmp_path / "again", "--like", record)
    assert again.returncode == 0, again.stderr
    assert png_text(tmp_path / "again" / "square1_edges.png") == png_text(record)
    np.testing.assert_array_equal(edge_map(tmp_path / "again" / "square1_edges.png"), edge_map(record))
    # What is given on the command line wins over the record.
    bluer = quorvale("edges", inputs / "square1.png", "-o", tmp_path / "bluer", "--like", record,
                     "--blur", "1")
    assert png_text(tmp_path / "bluer" / "square1_edges.png")["blur"] == "1"
    nothing = quorvale("edges", inputs / "square1.png", "-o", tmp_path / "x", "--like", inputs / "square1.png")
    assert nothing.returncode == 2
    assert nothing.stderr.endswith(
        f"error: --like: {inputs / 'square1.png'}: the file records no parameters of quorvale's\n")


def test_version():
    done = quorvale("--version")
    assert (done.returncode, done.stdout) == (0, f"quorvale {importlib.metadata.version('quorvale')}\n")


def test_help_documents_the_default_thresholds():
    done = quorvale("edges", "--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "(default: chosen from each image)" in text
    assert "(default: chosen from each image, from its noise and the contrast of its edges" in text
    assert "255 keeps the strongest" in text


def test_show_needs_a_window_system(inputs, tmp_path):
    unset = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    env = {k: v for k, v in os.environ.items() if k not in unset}
    done = quorvale("edges", inputs, "-o", tmp_path / "out", "--show", env=env)
    assert done.returncode == 2
    assert done.stderr.endswith(
        "--show needs a window system (none of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set)\n"
    )


def test_show_with_an_unreachable_display_reports_it_without_a_traceback(inputs, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["DISPLAY"] = ":4093"  # no server there
    done = quorvale("edges", inputs, "-o", tmp_path / "out", "--show", env=env)
    assert done.returncode == 2
    assert "quorvale: show_tensor: " in done.stderr
    assert "Traceback" not in done.stderr


def run_with_terminal_stderr(*args):
    """Runs the command with stderr on a pseudo-terminal; gives (status, stdout, terminal text)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        child = subprocess.Popen(
            [sys.executable, "-m", "quorvale", *map(str, args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal, text=True,
        )
        os.close(terminal)
        terminal = None
        seen = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        out = child.stdout.read()
        child.stdout.close()
        return child.wait(timeout=120), out, seen.decode()
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)


def test_progress_bar_only_on_a_terminal(inputs, tmp_path):
    status, out, terminal = run_with_terminal_stderr("edges", inputs, "-o", tmp_path / "out")
    assert status == 0
    assert "3/3" in terminal and "100%" in terminal
    assert last_line(out).startswith("3 images: 3 written")


@pytest.fixture
def display():
    from xvfb_display import XvfbDisplay

    server = XvfbDisplay(width=1600, height=900)
    yield server
    server.stop()


def test_show_opens_every_stage_and_waits_for_a_key(display, inputs, tmp_path):
    # Wide enough for the window to show it at 1:1 beside the toolbar.
    source = inputs / "square2.png"
    Image.fromarray(square(2, rows=150, cols=420)).save(source)
    out = tmp_path / "out"
    # The stages are shown, not the colour overlay, which is only written.
    shown = quorvale_in_background(display, "edges", source, "-o", out, "--show", "-j", "2",
                                   "--overlay")
    try:
        stages = canny(source, stages=True)
        for name, stage in zip(stages._fields, stages):
            window = display.find_window(f"square2.png: {name}")
            assert window is not None, f"no window for the {name} stage"
            assert display.wait_for_picture(window, to_uint8(stage)) is not None
            display.press_key(window)
        summary, err = shown.communicate(timeout=60)
    finally:
        if shown.poll() is None:
            shown.kill()
            shown.communicate()
    assert shown.returncode == 0, err
    assert last_line(summary).startswith("1 images: 1 written")
    np.testing.assert_array_equal(edge_map(out / "square2_edges.png"), to_uint8(stages[-1]))
    assert sorted(os.listdir(out)) == ["square2_edges.png", "square2_overlay.png"]


def quorvale_in_background(display, *args):
    return subprocess.Popen(
        [sys.executable, "-m", "quorvale", *map(str, args)], env=display.environment(),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
