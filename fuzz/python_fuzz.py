"""Fuzzes _quorvale from Python: constructors, from_list of arbitrary nested and hostile objects,
get/set with arbitrary arguments, every stage with arbitrary thresholds, imread of arbitrary files
and imshow without a window system.

Every call must return a well-formed result or raise one of the documented exceptions; anything
else (another exception, a wrong result, a signal) is a finding.

    python fuzz/python_fuzz.py [libFuzzer options] [corpus dir]     coverage-guided, with atheris
    python fuzz/python_fuzz.py --random SECONDS [--seed N]          seeded random driver
"""
import math
import os
import random
import struct
import sys
import tempfile
import time
import types

import _quorvale as q
from quorvale.native_output import silence_native_stdout
from quorvale.cli.window_system import WINDOW_SYSTEM_VARIABLES

# A call may legitimately ask for this much and more; such calls are not made, so that the
# fuzzer's allocation limit reports only unexpected allocations.
MAX_ELEMENTS = 1 << 20
SCRATCH = tempfile.mkdtemp(prefix="quorvale-fuzz-")


class Hostile(Exception):
    """Raised by the hostile objects below; it must reach the caller unchanged."""


# Exceptions that a call may raise: the module's own errors (RuntimeError), pybind11's argument
# errors (TypeError), refused sizes (MemoryError), and what the interpreter itself raises for
# objects that break its protocols while being read.
EXPECTED = (RuntimeError, TypeError, MemoryError, Hostile, OverflowError, ValueError, IndexError)


class Bytes:
    """Typed values read off the front of the fuzzer's input; an exhausted input reads zeros."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk.ljust(n, b"\0")

    def byte(self):
        return self.take(1)[0]

    def pick(self, options):
        return options[self.byte() % len(options)]

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]

    def float32(self):
        return struct.unpack("<f", self.take(4))[0]

    def rest(self, limit):
        return self.take(min(limit, max(0, len(self.data) - self.at)))


class LyingLength:
    """A sequence whose length says more than its items give."""

    def __init__(self, claimed, real):
        self.claimed, self.real = claimed, real

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= self.real:
            raise IndexError(i)
        return float(i)


class ShiftingRows:
    """A 2-D sequence whose rows change length between the shape pass and the fill pass."""

    def __init__(self, rows, cols):
        self.rows, self.cols, self.reads = rows, cols, 0

    def __len__(self):
        return self.rows

    def __getitem__(self, i):
        if not 0 <= i < self.rows:
            raise IndexError(i)
        self.reads += 1
        # from_list reads row 0 twice before the shape pass; the fill pass reads them all again
        return [1.0] * (self.cols if self.reads <= self.rows + 2 else self.cols - 1)


class RaisingItems:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise Hostile("item")


class RaisingLength:
    def __len__(self):
        raise Hostile("len")

    def __getitem__(self, i):
        return 1.0


class FloatRaises:
    def __float__(self):
        raise Hostile("float")


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IntSubclass(int):
    pass


def number(b):
    kind = b.byte() % 12
    if kind == 0:
        return b.int32()
    if kind == 1:
        return b.pick([0, 1, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63, 10**30, -10**30])
    if kind == 2:
        return b.float32()
    if kind == 3:
        return b.pick([math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 1e39, -1e39, 5e-324])
    if kind == 4:
        return b.pick([True, False])
    if kind == 5:
        return IntSubclass(b.int32())
    if kind == 6:
        return IndexLike(b.pick([0, 3, -1, 2**40]))
    if kind == 7:
        return FloatLike(b.pick([1.5, math.nan, 1e300]))
    if kind == 8:
        return FloatRaises()
    if kind == 9:
        return b.byte() % 8
    if kind == 10:
        return struct.unpack("<d", b.take(8))[0]
    return b.pick([None, "1", b"\x01", "", object(), 1j])


def value(b, depth=0):
    """An arbitrary Python object: numbers, strings, nested sequences and hostile objects."""
    kind = b.byte() % 10
    if kind < 4 or depth > 3:
        return number(b)
    if kind < 7:
        items = [value(b, depth + 1) for _ in range(b.byte() % 6)]
        return b.pick([list, tuple])(items)
    if kind == 7:
        return b.pick([range(b.byte() % 5), b.take(b.byte() % 4), "ab", bytearray(b"\x00\x02"),
                       {1: 2}, {1.0}, memoryview(b"\x05\x06")])
    if kind == 8:
        # Claims past 2**31 are refused before anything is allocated for them (pybind11 first
        # reserves a claimed length, which 2**40 ints exceed); claims between are not made.
        return b.pick([LyingLength(5, b.byte() % 5), LyingLength(2**40, 1),
                       LyingLength(2**62, 0), ShiftingRows(3, 4), RaisingItems(), RaisingLength()])
    return [[number(b) for _ in range(b.byte() % 4 + 1)] for _ in range(b.byte() % 4 + 1)]


def small_image(b):
    rows, cols = b.byte() % 24, b.byte() % 24
    if rows == 23 and cols == 23:
        return q.Tensor.__new__(q.Tensor), 0, 0  # __init__ never ran: must be refused
    palette = [b.pick([b.float32(), math.nan, math.inf, -math.inf, 0.0, 255.0, -1.0, 1e30])
               for _ in range(4)]
    return q.from_list([[palette[b.byte() % 4] for _ in range(cols)] for _ in range(rows)]
                       if rows and cols else [0.0]), rows, cols


def check_tensor(t):
    assert isinstance(t, q.Tensor)
    assert t.rank >= 0 and len(t.dims) == t.rank
    assert t.length == math.prod(t.dims)
    if t.length <= 4096:
        assert repr(t).startswith(f"tensor({t.rank}D)<f>:\n")


def fits(dims):
    """Whether the tensor that ``dims`` claim is small, or past what a tensor may hold (refused
    before anything is allocated): Tensor(*dims), or Tensor(rank, dims) for a sequence among them."""
    sequences = [d for d in dims if isinstance(d, (list, tuple))]
    claimed = sequences[0] if sequences else dims
    product = math.prod(abs(int(d)) for d in claimed if isinstance(d, int)) if claimed else 1
    return product <= MAX_ELEMENTS or product >= 2**31


def construct(b):
    args = [value(b) if b.byte() % 4 == 0 else b.pick([b.byte() % 9, b.int32(), 2**31])
            for _ in range(b.byte() % 4)]
    if not fits(args):
        return
    if b.byte() % 2:
        check_tensor(q.Tensor(*args))
    else:
        rank = b.pick([len(args), b.int32(), value(b)])
        check_tensor(q.Tensor(rank, args) if b.byte() % 2 else q.Tensor(rank=rank, dims=args))


def element_access(b):
    dims = [b.byte() % 4 + 1 for _ in range(b.byte() % 4)]
    t = q.Tensor(*dims) if dims else q.scalar(b.float32())
    args = [b.pick([b.byte() % 5, -1, 2**31, 2**40, True, 1.0, "0", None, IndexLike(1)])
            for _ in range(b.byte() % 6)]
    before = repr(t)
    if b.byte() % 2:
        assert isinstance(t.get(*args), float)
    else:
        try:
            t.set(*args, value(b))
        except EXPECTED:
            assert repr(t) == before, "a failed set changed the tensor"
            raise


def stages(b):
    image, rows, cols = small_image(b)
    before = repr(image)
    low, high = value(b) if b.byte() % 4 == 0 else b.float32(), b.float32()
    stage = b.byte() % 6
    if stage == 0:
        result = q.gaussian_blur(image, b.pick([1, 2, 3, 0, -1, 2**31 - 1, -2**31, 2**31]))
    elif stage == 1:
        result = q.sobel_operator(image)
    elif stage == 2:
        result = q.non_max_suppression(image)
        assert result.dims == image.dims
    elif stage == 3:
        result = q.double_threshold(image, low, high)
        assert all(result.get(r, c) in (0.0, 50.0, 255.0)
                   for r in range(result.dims[0]) for c in range(result.dims[1]))
    elif stage == 4:
        result = q.hysterisis(image, low, high)
        assert all(result.get(r, c) in (0.0, 255.0)
                   for r in range(result.dims[0]) for c in range(result.dims[1]))
    else:
        result = q.hysterisis(image=image, low=low, high=high)
    check_tensor(result)
    assert repr(image) == before, "a stage changed its input"


def read_file(b):
    suffix = b.pick([".png", ".jpg", ".bmp", ".tiff", ".pgm", ".webp", ".exr", ".hdr", ".txt", ""])
    kind = b.byte() % 8
    if kind == 0:
        check_tensor(q.imread(b.pick(["", b"", bytearray(), "a\0b", b"\0", SCRATCH,
                                      os.path.join(SCRATCH, "missing.png"), "/dev/null"])))
        return
    path = os.path.join(SCRATCH, "input" + suffix)
    with open(path, "wb") as file:
        file.write(b.rest(4096))
    check_tensor(q.imread(path if kind % 2 else os.fsencode(path)))


def show(b):
    image, _, _ = small_image(b)
    q.imshow(image, b.pick(["t", "a\0b", b"x", bytearray(b"y"), 3]), b.pick([0, 1, 2**31, 1.5]))


def scalar_and_list(b):
    if b.byte() % 2:
        check_tensor(q.scalar(number(b)))
    else:
        check_tensor(q.from_list(value(b)))


OPERATIONS = [construct, element_access, stages, read_file, show, scalar_and_list]


def test_one_input(data):
    b = Bytes(data)
    operation = OPERATIONS[b.byte() % len(OPERATIONS)]
    try:
        operation(b)
    except EXPECTED as error:
        message = str(error)
        assert not isinstance(error, RuntimeError) or message, "a RuntimeError without a message"
        if isinstance(error, RuntimeError) and operation is show:
            assert message.startswith(("show_tensor: ", "imshow: ")), message


def run_random(seconds, seed):
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        test_one_input(rng.randbytes(rng.randrange(1, 512)))
        runs += 1
    print(f"python_fuzz: {runs} random inputs in {seconds} s (seed {seed}), no finding",
          file=sys.stderr)


def main(argv):
    for name in WINDOW_SYSTEM_VARIABLES:  # imshow must refuse cleanly
        os.environ.pop(name, None)
    with silence_native_stdout():  # no progress lines on the terminal
        if argv[1:2] == ["--random"]:
            seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else 1
            run_random(float(argv[2]), seed)
            return
        import atheris  # pylint: disable=import-outside-toplevel

        # Python-side coverage of this harness; the native module brings its own counters.
        for item in list(globals().values()):
            for function in [item] + list(vars(item).values() if isinstance(item, type) else []):
                if isinstance(function, types.FunctionType) and function.__module__ == __name__:
                    atheris.instrument_func(function)
        atheris.Setup(argv, test_one_input)
        atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
