"""The worked examples of tests/worked_examples.txt (the file says its format), which the C++
tests read too."""
from pathlib import Path
from typing import NamedTuple

import numpy as np

FILE = Path(__file__).with_name("worked_examples.txt")


class Example(NamedTuple):
    name: str
    stage: str
    arguments: tuple
    input: np.ndarray
    expected: np.ndarray


def _argument(text):
    """Whole numbers as int (a blur's passes), others as float."""
    return int(text) if text.lstrip("-").isdigit() else float(text)


def load(path=FILE):
    lines = [words for line in path.read_text().splitlines() if (words := line.split("#", 1)[0].split())]
    at = 0

    def matrix(keyword):
        nonlocal at
        word, rows, cols = lines[at]
        rows, cols = int(rows), int(cols)
        written = rows if cols else 0  # a matrix without columns has no lines
        values = lines[at + 1 : at + 1 + written]
        assert word == keyword and all(len(row) == cols for row in values), f"{path}: {lines[at]}"
        at += 1 + written
        return np.array([[float(v) for v in row] for row in values], np.float32).reshape(rows, cols)

    examples = []
    while at < len(lines):
        keyword, name, stage, *arguments = lines[at]
        assert keyword == "example", f"{path}: {lines[at]}"
        at += 1
        examples.append(Example(name, stage, tuple(map(_argument, arguments)), matrix("input"), matrix("expected")))
    return examples
