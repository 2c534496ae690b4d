"""Each instruction set's kernels, chosen with QUORVALE_ISA in a child process, give the stage
functions and the detector the reference's results bit for bit; an instruction set that cannot
run is named on stderr and the best one runs instead."""
import os
import platform
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import reference_canny as ref
from detector_outputs import HIGH, LOW, cases
from quorvale import _native
from quorvale.detector.parameters import SUPPRESSIONS
from scenes import same_bits

TESTS = Path(__file__).parent
BUILT = ["avx512", "avx2", "portable"] if platform.machine() in ("x86_64", "AMD64") else ["portable"]


def child(isa, *arguments):
    environment = {**os.environ, "QUORVALE_ISA": isa}
    return subprocess.run([sys.executable, *arguments], env=environment, capture_output=True, text=True,
                          timeout=300)


@pytest.fixture(scope="module")
def reference():
    """The reference's result for every key that the child saves."""
    expected = {}
    for key, picture, blur in cases():
        chains = {suppression: ref.suppressed_stages(picture, blur, suppression) for suppression in SUPPRESSIONS}
        extended = ref.extended(picture.astype(np.float32), blur)
        blurred, gradient, thinned_any = chains["any"]
        expected[key + "blurred"] = blurred
        expected[key + "gradient"] = gradient
        expected[key + "double_threshold"] = ref.double_threshold(thinned_any, LOW, HIGH)
        for suppression, (_, _, thinned) in chains.items():
            edges = ref.hysterisis(thinned, LOW, HIGH)
            expected[key + f"suppressed_{suppression}"] = thinned
            expected[key + f"hysterisis_{suppression}"] = edges
            # The picture extended at its border: its map less the outer ring.
            reflected = ref.hysterisis(ref.suppressed_stages(extended, blur, suppression)[-1], LOW, HIGH)[1:-1, 1:-1]
            for threads in (1, 2):
                expected[key + f"canny_{suppression}_{threads}"] = edges
                expected[key + f"canny_reflect_{suppression}_{threads}"] = reflected
    return expected


@pytest.mark.parametrize("isa", BUILT)
def test_each_instruction_set_gives_the_reference_results(isa, reference, tmp_path):
    if isa not in _native.runnable_isas():
        pytest.skip(f"this CPU does not run {isa}: it runs {_native.runnable_isas()}")
    saved = tmp_path / f"{isa}.npz"
    run = child(isa, str(TESTS / "detector_outputs.py"), str(saved))
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    with np.load(saved) as results:
        assert str(results["isa"]) == isa
        assert sorted(set(results.files) - {"isa"}) == sorted(reference)
        differing = [key for key, expected in reference.items() if not same_bits(results[key], expected)]
    assert differing == []


@pytest.mark.parametrize("wanted", ["", "sse9", "AVX2"])
def test_an_instruction_set_that_cannot_run_gives_way_to_the_best(wanted):
    run = child(wanted, "-c", "from quorvale import _native; print(_native.isa())")
    best = _native.runnable_isas()[0]
    assert run.returncode == 0, run.stderr
    assert run.stdout == best + "\n"
    warning = f"quorvale: QUORVALE_ISA={wanted} is not an instruction set this CPU and build run; using {best}\n"
    assert run.stderr == ("" if wanted == "" else warning)


def test_runnable_instruction_sets_are_built_ones_best_first():
    runnable = _native.runnable_isas()
    assert runnable == [isa for isa in BUILT if isa in runnable]
    assert runnable[-1] == "portable"
    assert _native.isa() in runnable
