"""The builds for the other CPython versions (test.sh makes .venv-X.Y for each one installed),
against this interpreter's: each build loads only into its own version and refuses the others by
name, and every version's edge maps of photographs, from canny and from the command line, are
this build's bit for bit."""
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from packaging.specifiers import SpecifierSet
from packaging.version import Version
from PIL import Image
from skimage import data

from quorvale import canny
from quorvale.batch import STAGE_NAMES, to_uint8

ROOT = Path(__file__).resolve().parent.parent
SUPPORTED = re.findall(
    r'"Programming Language :: Python :: (3\.\d+)"', (ROOT / "pyproject.toml").read_text()
)
THIS = "%d.%d" % sys.version_info[:2]


def venv_python(version):
    return ROOT / (".venv" if version == SUPPORTED[0] else f".venv-{version}") / "bin" / "python"


BUILT = [THIS] + [v for v in SUPPORTED if v != THIS and venv_python(v).exists()]
OTHERS = [
    pytest.param(v, id=v) if v in BUILT else pytest.param(v, id=v, marks=pytest.mark.skip(
        reason=f"no build for Python {v} (test.sh makes .venv-{v} where Python {v} is installed)"))
    for v in SUPPORTED if v != THIS
]


def python_of(version):
    return sys.executable if version == THIS else str(venv_python(version))


def run(command, **options):
    env = dict(os.environ)
    if command[0] != sys.executable:
        env.pop("PYTHONPATH", None)  # the sanitizer run points it at this interpreter's build
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL, **options)


def run_python(version, script, *args, **options):
    ran = run([python_of(version), "-c", script, *map(str, args)], **options)
    assert ran.returncode == 0, ran.stderr
    return ran.stdout


# The compiled modules that quorvale's detector loads, and the file suffix of this interpreter.
EXTENSIONS = """
import importlib.machinery, json, sys
import quorvale
quorvale.canny, quorvale.Tensor  # the package imports its names, and their modules, on first use
suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
modules = {name: getattr(module, "__file__", None) or "" for name, module in sys.modules.items()
           if name.split(".")[0] in ("quorvale", "_quorvale")}
print(json.dumps({"suffix": suffix, "package": quorvale.__file__, "extensions": {
    name: path for name, path in modules.items() if path.endswith(".so")}}))
"""


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("anywhere")  # nothing of the source tree on sys.path
    return {v: json.loads(run_python(v, EXTENSIONS, cwd=cwd)) for v in BUILT}


def test_the_listed_versions_are_the_ones_pip_and_cmake_accept():
    pyproject = (ROOT / "pyproject.toml").read_text()
    requires = SpecifierSet(re.search(r'^requires-python = "(.*)"$', pyproject, re.M).group(1))
    low, high = re.search(r"find_package\(Python (3\.\d+)\.\.\.<(3\.\d+) ",
                          (ROOT / "CMakeLists.txt").read_text()).groups()
    minors = [f"3.{minor}" for minor in range(30)]
    assert [v for v in minors if f"{v}.0" in requires] == SUPPORTED
    assert [v for v in minors if Version(low) <= Version(v) < Version(high)] == SUPPORTED


@pytest.mark.parametrize("version", OTHERS)
def test_the_venv_imports_its_own_build(builds, version):
    build = builds[version]
    assert build["suffix"].startswith(f".cpython-{version.replace('.', '')}-")
    assert Path(build["package"]).is_relative_to(venv_python(version).parent.parent)
    assert "_quorvale" in build["extensions"]
    assert all(path.endswith(build["suffix"]) for path in build["extensions"].values())
    assert build["extensions"].keys() == builds[THIS]["extensions"].keys()


REFUSAL = """
import importlib, sys
try:
    importlib.import_module(sys.argv[1])
except ImportError as error:
    print(error)
else:
    print("imported")
print(sys.version)
"""


@pytest.mark.parametrize("built, running", itertools.permutations(BUILT, 2))
def test_a_build_is_refused_by_every_other_version_by_name(builds, built, running, tmp_path):
    # Each compiled module, copied beside nothing else under the running interpreter's suffix.
    for dotted, path in builds[built]["extensions"].items():
        name = dotted.rpartition(".")[2]
        shutil.copy(path, tmp_path / (name + builds[running]["suffix"]))
        message, version = run_python(running, REFUSAL, name, cwd=tmp_path).splitlines()[:2]
        assert message == (
            f"Python version mismatch: module was compiled for Python {built}, "
            f"but the interpreter version is incompatible: {version}."
        ), dotted


@pytest.fixture(scope="module")
def photographs(tmp_path_factory):
    """Three photographs as PNG files: two gray, one in colour (read as gray)."""
    folder = tmp_path_factory.mktemp("photographs")
    images = {"camera": data.camera(), "coins": data.coins(), "astronaut": data.astronaut()}
    for name, image in images.items():
        Image.fromarray(image).save(folder / f"{name}.png")
    return sorted(folder.iterdir())


# Every stage of canny for each photograph and blur, in that order, into one .npz file.
STAGES = """
import sys
import numpy as np
import quorvale
out, *paths = sys.argv[1:]
with quorvale.silence_native_stdout():
    stages = [quorvale.canny(path, 25, 60, blur, stages=True) for path in paths for blur in (1, 2)]
np.savez(out, *[stage for four in stages for stage in four])
"""


@pytest.mark.parametrize("version", OTHERS)
def test_canny_gives_this_builds_stages_bit_for_bit(photographs, version, tmp_path):
    run_python(version, STAGES, tmp_path / "stages.npz", *photographs)
    theirs = np.load(tmp_path / "stages.npz")
    stages = [canny(path, 25, 60, blur, stages=True) for path in photographs for blur in (1, 2)]
    ours = [stage for four in stages for stage in four]
    assert len(theirs.files) == len(ours)
    for index, stage in enumerate(ours):
        their_stage = theirs[f"arr_{index}"]
        assert their_stage.dtype == np.float32
        np.testing.assert_array_equal(their_stage.view(np.uint32), stage.view(np.uint32))


@pytest.mark.parametrize("version", OTHERS)
def test_the_command_line_writes_this_builds_edge_maps(photographs, version, tmp_path):
    command = Path(python_of(version)).parent / "quorvale"
    out = tmp_path / "out"
    ran = run([str(command), "edges", *map(str, photographs), "-o", str(out), "--stages",
               "--low", "25", "--high", "60"])
    assert (ran.returncode, ran.stderr) == (0, "")
    summary = f"3 images: 3 written, 0 failed, 0 skipped (output exists); output in {out}\n"
    assert ran.stdout == summary
    for path in photographs:
        stages = canny(path, 25, 60, stages=True)
        for name in STAGE_NAMES:
            with Image.open(out / f"{path.stem}_{name}.png") as written:
                values = np.asarray(written.convert("L"))  # the edge map has 1 bit per pixel
            np.testing.assert_array_equal(values, to_uint8(getattr(stages, name)))
