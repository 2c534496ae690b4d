"""Repeats every call of _quorvale, error paths included, and prints how much the resident size,
the native heap, the count of live Python objects and the open file descriptors grow per
100,000 calls.

    python scripts/leaks.py [--calls N] [NAME-SUBSTRING ...]

Growth is measured after a warm-up, with the garbage collector run before each reading:
  rss     resident set size of the process (/proc/self/statm)
  heap    bytes in use in the C heap (glibc mallinfo2), where tensors keep their arrays
  objects memory blocks held by live Python objects (sys.getallocatedblocks)
  fds     open file descriptors (/proc/self/fd)
A call that leaks shows growth that scales with the number of calls; a flat process shows
growth near zero. tests/test_leaks.py runs the same table with a generous bound.
"""
import ctypes
import gc
import os
import struct
import sys
import tempfile
import zlib
from contextlib import contextmanager
from pathlib import Path

import _quorvale as q
from quorvale.native_output import silence_native_output
from quorvale.cli.window_system import WINDOW_SYSTEM_VARIABLES

PER = 100_000
WARM_UP = 2_000


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2
_PAGE = os.sysconf("SC_PAGE_SIZE")


def heap_bytes():
    """Bytes in use in the C heap, small chunks and mmapped ones; 0 where unknown."""
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE


def readings():
    gc.collect()
    return rss_bytes(), heap_bytes(), sys.getallocatedblocks(), len(os.listdir("/proc/self/fd"))


class LyingLength:
    """A sequence that claims more items than it gives."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0


def _png_claiming(width, height):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(64))) + chunk(b"IEND", b""))


def _gray_pgm(rows, cols):
    return b"P5\n%d %d\n255\n" % (cols, rows) + bytes(range(256)) * (rows * cols // 256 + 1)


def make_files(folder):
    """The image files that the imread calls read, written into `folder`."""
    folder = Path(folder)
    files = {"gray": (folder / "gray.pgm", _gray_pgm(48, 64)),
             "not an image": (folder / "text.png", b"not an image\n" * 10),
             "huge claim": (folder / "claims.png", _png_claiming(30000, 30000)),
             "broken hdr": (folder / "broken.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1A")}
    for path, data in files.values():
        path.write_bytes(data)
    return {name: str(path) for name, (path, _) in files.items()}


def calls(files):
    """(name, call) for every entry of the module, each success and each error path."""
    image = q.from_list([[float((r * 7 + c * 3) % 256) for c in range(64)] for r in range(48)])
    t = q.Tensor(2, 3)
    s = q.scalar(1.5)
    rank3 = q.Tensor(2, 2, 2)
    return [
        ("(nothing: the measurement itself)", lambda: None),
        ("Tensor()", lambda: q.Tensor()),
        ("Tensor(rank, dims)", lambda: q.Tensor(2, [48, 64])),
        ("Tensor(*dims)", lambda: q.Tensor(48, 64)),
        ("Tensor(rank, dims) rank < 0", lambda: q.Tensor(-1, [])),
        ("Tensor(rank, dims) rank 0", lambda: q.Tensor(0, [5])),
        ("Tensor(rank, dims) len != rank", lambda: q.Tensor(2, [3])),
        ("Tensor(rank, dims) extent 0", lambda: q.Tensor(2, [3, 0])),
        ("Tensor(*dims) not int", lambda: q.Tensor(2.0, [3, 4])),
        ("Tensor(*dims) extent < 1", lambda: q.Tensor(3, -1, "a")),
        ("Tensor(*dims) cast error", lambda: q.Tensor(2**31)),
        ("Tensor past 32 bits", lambda: q.Tensor(65536, 32768)),
        ("Tensor keyword TypeError", lambda: q.Tensor(x=3)),
        ("scalar", lambda: q.scalar(2.5)),
        ("scalar TypeError", lambda: q.scalar("1")),
        ("from_list 1-D", lambda: q.from_list([1, 2.5, True] * 100)),
        ("from_list 2-D", lambda: q.from_list([[1, 2, 3], [4, 5, 6]] * 50)),
        ("from_list empty", lambda: q.from_list([])),
        ("from_list not a sequence", lambda: q.from_list(None)),
        ("from_list ragged", lambda: q.from_list([[1, 2], [3]])),
        ("from_list empty row", lambda: q.from_list([[]])),
        ("from_list row not a list", lambda: q.from_list([[1], 2])),
        ("from_list cast error 1-D", lambda: q.from_list([1, [2]])),
        ("from_list cast error 2-D", lambda: q.from_list([[1, 2], [3, "x"]])),
        ("from_list item error", lambda: q.from_list(LyingLength())),
        ("rank, length, dims", lambda: (t.rank, t.length, t.dims)),
        ("instance made by __new__ alone", lambda: q.Tensor.__new__(q.Tensor).get()),
        ("repr", lambda: repr(image)),
        ("buffer", lambda: memoryview(image).tobytes()),
        ("get", lambda: t.get(1, 2)),
        ("set", lambda: t.set(1, 2, 7)),
        ("scalar get/set", lambda: (s.get(), s.set(2.5))),
        ("get count", lambda: t.get(0)),
        ("get not int", lambda: t.get(0.0, 0)),
        ("get negative", lambda: t.get(-1, 0)),
        ("get out of bounds", lambda: t.get(0, 3)),
        ("get cast error", lambda: t.get(2**40, 0)),
        ("set count", lambda: t.set(0, 0)),
        ("set value cast error", lambda: t.set(0, 0, "x")),
        ("scalar get with index", lambda: s.get(0)),
        ("scalar set count", lambda: s.set()),
        ("add_ints", lambda: q.add_ints(2, 3)),
        ("add_ints TypeError", lambda: q.add_ints(1.5, 2)),
        ("make_tensor", q.make_tensor),
        ("gaussian_blur", lambda: q.gaussian_blur(image, 2)),
        ("gaussian_blur times < 1", lambda: q.gaussian_blur(image, 0)),
        ("gaussian_blur rank 3", lambda: q.gaussian_blur(rank3)),
        ("gaussian_blur too small", lambda: q.gaussian_blur(image, 20)),
        ("gaussian_blur TypeError", lambda: q.gaussian_blur(None)),
        ("sobel_operator", lambda: q.sobel_operator(image)),
        ("sobel_operator rank 3", lambda: q.sobel_operator(rank3)),
        ("sobel_operator too small", lambda: q.sobel_operator(q.Tensor(1, 5))),
        ("non_max_suppression", lambda: q.non_max_suppression(image)),
        ("non_max_suppression rank 3", lambda: q.non_max_suppression(rank3)),
        ("double_threshold", lambda: q.double_threshold(image, 50, 100)),
        ("double_threshold rank 3", lambda: q.double_threshold(rank3, 50, 100)),
        ("hysterisis", lambda: q.hysterisis(image, 50, 100)),
        ("hysterisis negative", lambda: q.hysterisis(image, -1, 10)),
        ("hysterisis low > high", lambda: q.hysterisis(image, 0.6, 0.5)),
        ("hysterisis rank 3", lambda: q.hysterisis(rank3, 1, 2)),
        ("hysterisis TypeError", lambda: q.hysterisis(image, "a", 2)),
        ("imread", lambda: q.imread(files["gray"])),
        ("imread missing", lambda: q.imread(files["gray"] + ".missing")),
        ("imread not an image", lambda: q.imread(files["not an image"])),
        ("imread huge claim", lambda: q.imread(files["huge claim"])),
        ("imread broken HDR", lambda: q.imread(files["broken hdr"])),
        ("imread empty path", lambda: q.imread("")),
        ("imread NUL", lambda: q.imread("a\0b")),
        ("imshow without a display", lambda: q.imshow(image, "leaks", 1)),
        ("imshow TypeError", lambda: q.imshow(image, "leaks", 1.5)),
    ]


@contextmanager
def no_window_system():
    saved = {name: os.environ.pop(name) for name in WINDOW_SYSTEM_VARIABLES if name in os.environ}
    try:
        yield
    finally:
        os.environ.update(saved)


def repeat(call, count):
    for _ in range(count):
        try:
            call()
        except (RuntimeError, TypeError, MemoryError, IndexError):
            pass


def growth(call, count):
    """(rss, heap, objects, fds) growth over `count` calls, after a warm-up."""
    repeat(call, min(WARM_UP, count))
    before = readings()
    repeat(call, count)
    after = readings()
    return tuple(b - a for a, b in zip(before, after))


def measure(count, selected=()):
    """Yields (name, growth) for each call whose name contains one of `selected` (all if none)."""
    with tempfile.TemporaryDirectory() as folder, no_window_system():
        for name, call in calls(make_files(folder)):
            if not selected or any(part in name for part in selected):
                # make_tensor and gaussian_blur write to the process's stdout, and libpng and
                # OpenCV report broken files on its stderr, every time.
                with silence_native_output():
                    result = growth(call, count)
                yield name, result


def main(argv):
    count = PER
    if argv[:1] == ["--calls"]:
        count, argv = int(argv[1]), argv[2:]
    scale = PER / count
    print(f"growth per {PER:,} calls (measured over {count:,} after {WARM_UP:,} warm-up calls)")
    print(f"{'call':38} {'rss KiB':>10} {'heap KiB':>10} {'objects':>9} {'fds':>7}")
    worst = [0, 0, 0, 0]
    for name, (rss, heap, objects, fds) in measure(count, argv):
        row = (rss * scale / 1024, heap * scale / 1024, objects * scale, fds * scale)
        worst = [max(w, r) for w, r in zip(worst, row)]
        print(f"{name:38} {row[0]:10.1f} {row[1]:10.1f} {row[2]:9.0f} {row[3]:7.0f}", flush=True)
    print(f"{'largest':38} {worst[0]:10.1f} {worst[1]:10.1f} {worst[2]:9.0f} {worst[3]:7.0f}")


if __name__ == "__main__":
    main(sys.argv[1:])
