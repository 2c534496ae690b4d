"""Tensor construction and text form against NumPy, as ratios measured side by side.

Run: .venv/bin/python bench/bench_tensor.py
"""
import io
import random
import timeit

import numpy as np

import _quorvale as q

SIZE = 1000


def best_of(func, repeat=7):
    """Fastest of `repeat` single runs, in seconds: the least disturbed by the machine."""
    return min(timeit.repeat(func, number=1, repeat=repeat))


def main():
    rng = random.Random(1)
    nested = [[rng.uniform(-1000, 1000) for _ in range(SIZE)] for _ in range(SIZE)]
    array = np.array(nested, dtype=np.float32)
    tensor = q.from_list(nested)
    assert repr(tensor).count("\n") == SIZE

    rows = []
    ours = best_of(lambda: q.from_list(nested))
    peer = best_of(lambda: np.array(nested, dtype=np.float32))
    rows.append(("from_list, 1000x1000 nested list", "np.array(lst, dtype=np.float32)", ours, peer, "<= 1.0"))
    ours = best_of(lambda: repr(tensor))
    peer = best_of(lambda: np.savetxt(io.StringIO(), array, fmt="%f"), repeat=3)
    rows.append(("repr(), 1000x1000", 'np.savetxt(buf, a, fmt="%f")', ours, peer, "<= 0.33"))

    print(f"{'operation':36} {'peer':34} {'ours ms':>9} {'peer ms':>9} {'ratio':>7}  target")
    for name, peer_name, ours, peer, target in rows:
        print(f"{name:36} {peer_name:34} {ours * 1e3:9.1f} {peer * 1e3:9.1f} {ours / peer:7.3f}  {target}")


if __name__ == "__main__":
    main()
