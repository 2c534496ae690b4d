"""What the benchmarks share: their pictures, a grid of cases (stage x size x contender) whose
outputs of ours are checked against the stage chain before they are timed, alternated timing
that gives ratios, and the table they print.

QUORVALE_BENCH_QUICK=1 runs every case once on small pictures: a check that the scripts work,
not a measurement.
"""
from __future__ import annotations

import os
import platform
import sys
import timeit
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

import cv2
import numpy as np
from skimage import data

from quorvale import from_numpy, silence_native_stdout
from quorvale import stage_chain

# The check of our outputs is the tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from scenes import same_bits  # noqa: E402

QUICK = os.environ.get("QUORVALE_BENCH_QUICK", "") not in ("", "0")
QUICK_SIZE = "96x80"


def gray(rgb):
    """A fixed integer rule from RGB to gray levels 0..255, as uint8."""
    r, g, b = (rgb[..., channel].astype(np.int64) for channel in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def dims(size):
    """(rows, cols) of a size written as COLSxROWS, the way pictures' sizes are read out."""
    cols, rows = map(int, size.split("x"))
    return rows, cols


def photograph(size):
    """The 512x512 camera photograph as it is; any other size, the astronaut in gray, resized."""
    if size == "512x512":
        return data.camera()
    rows, cols = dims(size)
    return cv2.resize(gray(data.astronaut()), (cols, rows), interpolation=cv2.INTER_CUBIC)


def sizes(*full):
    """The sizes to run: the ones given, or one small size in a quick run."""
    return (QUICK_SIZE,) if QUICK else full


def repeats(count):
    return 1 if QUICK else count


def chain(image, low, high, blur=1, suppression="any"):
    """The stage chain on gray levels, its progress lines dropped: what our outputs must equal."""
    with silence_native_stdout():
        return stage_chain(from_numpy(image), low, high, blur, suppression)


def reflected_edges(image, low, high, blur=1, suppression="any"):
    """canny's edge map at its default border, from the stage chain: the chain on the picture
    mirrored 2*blur + 2 pixels beyond each side, less the outer ring of its map."""
    stages = chain(np.pad(image, 2 * blur + 2, mode="reflect"), low, high, blur, suppression)
    return np.asarray(stages.edges)[1:-1, 1:-1]


def best_pair(ours, peer, repeat):
    """Fastest single run of each, the two alternated so that both see the same machine."""
    best_ours = best_peer = float("inf")
    ours(), peer()
    for _ in range(repeats(repeat)):
        best_ours = min(best_ours, timeit.timeit(ours, number=1))
        best_peer = min(best_peer, timeit.timeit(peer, number=1))
    return best_ours, best_peer


@dataclass(frozen=True)
class Goal:
    """What a ratio must meet: at most (``<=``) or at least (``>=``) a value."""

    sign: str
    value: float

    def met(self, ratio):
        return ratio <= self.value if self.sign == "<=" else ratio >= self.value

    def __str__(self):
        return f"{self.sign} {self.value}"


def at_most(value):
    return Goal("<=", value)


def at_least(value):
    return Goal(">=", value)


@dataclass(frozen=True)
class Case:
    """One cell of the grid: ``ours`` against ``peer``, ``ours`` giving ``expected``.

    ``expected`` is the stage chain's output (None: not checked, with the reason where the case
    is made). ``per`` divides each side's time, e.g. by its pixels, before the ratio is taken."""

    measure: str
    size: str
    contender: str
    ours: Callable[[], object]
    peer: Callable[[], object]
    expected: object
    goal: Goal | None
    repeat: int = 8
    per: tuple[float, float] = (1.0, 1.0)


@dataclass(frozen=True)
class Row:
    measure: str
    size: str
    contender: str
    ours_s: float | None
    peer_s: float | None
    ratio: float
    goal: Goal | str | None

    @property
    def verdict(self):
        if not isinstance(self.goal, Goal):
            return ""
        return "ok" if self.goal.met(self.ratio) else "MISSED"


def check(output, expected, what):
    """Stops the run unless ``output`` equals the stage chain's ``expected`` bit for bit."""
    if not same_bits(output, expected):
        sys.exit(f"{what}: the output of ours differs from the stage chain")


def checked(case: Case):
    """``case.ours`` after one run whose output was checked (when ``expected`` is given)."""
    if case.expected is not None:
        check(case.ours(), case.expected, f"{case.measure} ({case.size}, against {case.contender})")
    return case.ours


def timed(cases: Iterable[Case]) -> list[Row]:
    """Each case checked, then timed alternately with its peer."""
    rows = []
    for case in cases:
        ours_s, peer_s = best_pair(checked(case), case.peer, case.repeat)
        ratio = (ours_s / case.per[0]) / (peer_s / case.per[1])
        rows.append(Row(case.measure, case.size, case.contender, ours_s, peer_s, ratio, case.goal))
    return rows


def resident(field):
    """A size of this process in bytes, from its line ``field`` of /proc/self/status."""
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith(field)).split()[1]) * 1024


def peak_above_now(run):
    """How far the resident size peaks above its present level while ``run()`` runs, in bytes:
    the kernel's high-water mark is reset to the present first."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    base = resident("VmRSS:")
    run()
    return resident("VmHWM:") - base


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            return next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or "unknown CPU"


def usable_cores():
    return len(os.sched_getaffinity(0))


def print_table(rows: Sequence[Row], note: str):
    """The rows as a table of times, ratios (ours / peer: lower is better unless the goal says
    otherwise) and goals, then a note on how they were taken."""
    print(f"{'measure':44} {'size':10} {'contender':32} {'ours ms':>9} {'peer ms':>9} {'ratio':>7}  goal")
    for row in rows:
        ours = "" if row.ours_s is None else f"{row.ours_s * 1e3:.2f}"
        peer = "" if row.peer_s is None else f"{row.peer_s * 1e3:.2f}"
        goal = "" if row.goal is None else f"{row.goal}  {row.verdict}"
        print(f"{row.measure:44} {row.size:10} {row.contender:32} {ours:>9} {peer:>9} {row.ratio:7.3f}  {goal}"
              .rstrip())
    print(f"({note}{'; QUICK RUN: no figure means anything' if QUICK else ''})")
