"""The README as a user follows it: its shell commands run in a fresh copy of the project and its
Python blocks pasted line by line into an interactive interpreter, in the order they stand; and
its Python checked by mypy --strict."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from xvfb_display import XvfbDisplay

ROOT = Path(__file__).resolve().parent.parent
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)

# Commands of the README that this test does not run, and the run that does.
RUN_ELSEWHERE = {
    "./setup.sh": "test.sh builds and installs quorvale the same way before any test runs",
    "./test.sh": "the run this test is part of",
    "QUORVALE_PYTHON=python3.12 ./setup.sh": "test.sh builds every installed version, and "
    "test_python_versions.py checks those builds",
    "scripts/sanitize.sh": ".ci/run, after the tests",
    "scripts/tsan.sh": ".ci/run, after the tests",
    "scripts/fuzz.sh 60": ".ci/run, after the tests",
    "scripts/valgrind.sh": ".ci/run, after the tests",
    ".venv/bin/python scripts/leaks.py": "test_leaks.py runs its calls and bounds what they gain",
}
# Benchmarks run once on a small picture: they check that they run, not how fast.
QUICK_BENCHMARKS = {"QUORVALE_BENCH_QUICK": "1"}


def readme_blocks():
    """(language, code) of each fenced block of the README, in order."""
    return [(match[1], match[2]) for match in BLOCK.finditer((ROOT / "README.md").read_text())]


def commands(code):
    """The command lines of a shell block, without their comments."""
    lines = (re.sub(r"\s+#.*$", "", line).strip() for line in code.splitlines())
    return [line for line in lines if line and not line.startswith("#")]


@pytest.fixture(scope="module")
def fresh_copy(tmp_path_factory):
    """The project's files as a clone has them, with this run's built venv."""
    copy = tmp_path_factory.mktemp("readme") / "quorvale"
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True)
    for name in listed.stdout.decode().split("\0"):
        if name and (ROOT / name).exists():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy / name, follow_symlinks=False)
    (copy / ".venv").symlink_to(Path(sys.prefix))
    return copy


class Session:
    """A user's shell and interpreter sessions in one folder; background jobs last to the end."""

    def __init__(self, folder, display):
        self.folder = folder
        self.display = display
        self.background = []
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env = dict(env, **QUICK_BENCHMARKS)

    def shell(self, line):
        if line.endswith("&"):
            job = subprocess.Popen(["bash", "-c", line[:-1]], cwd=self.folder, env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            self.background.append(job)
            time.sleep(3)  # a scheduler or worker coming up
            assert job.poll() is None, f"{line}: stopped at once"
            return
        if " tune " in line:
            return self.tune(line)
        done = subprocess.run(["bash", "-c", line], cwd=self.folder, env=self.env,
                              capture_output=True, text=True, timeout=1800)
        assert done.returncode == 0, f"{line}\n{done.stdout}\n{done.stderr}"

    def tune(self, line):
        child = subprocess.Popen(["bash", "-c", line], cwd=self.folder,
                                 env=dict(self.display.environment(), **QUICK_BENCHMARKS),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            name = line.split(" tune ", 1)[1].split()[0]
            window = self.display.find_window(f"quorvale tune: {os.path.basename(name)}", child)
            assert window is not None, child.poll()
            self.display.focus(window)
            self.display.type_keys("q")
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
        assert child.returncode == 0, err
        self.shell(out.strip())  # the command it prints runs when pasted

    def python(self, code):
        console = subprocess.run(
            [sys.executable, "-c", "import code, sys; console = code.InteractiveConsole()\n"
             "for line in sys.stdin.read().splitlines(): console.push(line)\nconsole.push('')"],
            input=code, cwd=self.folder, env=self.env, capture_output=True, text=True, timeout=600,
        )
        assert "Traceback" not in console.stderr, console.stderr
        return console.stdout

    def close(self):
        for job in self.background:
            with contextlib.suppress(ProcessLookupError):  # a job that ended by itself
                os.killpg(job.pid, signal.SIGTERM)
            job.wait(30)


def test_the_readme_runs_as_written(fresh_copy):
    display = XvfbDisplay(width=1600, height=900)
    session = Session(fresh_copy, display)
    try:
        for language, code in readme_blocks():
            if language == "python":
                session.python(code)
            elif language == "sh":
                for line in commands(code):
                    if line not in RUN_ELSEWHERE:
                        session.shell(line)
    finally:
        session.close()
        display.stop()
    assert (fresh_copy / "edges" / "big_edges.tif").exists()


def test_the_readme_python_passes_mypy_strict(tmp_path):
    for number, (language, code) in enumerate(readme_blocks()):
        if language == "python":
            (tmp_path / f"block{number}.py").write_text(code)
    # dask.distributed's Client has no annotations of its own: calls into it are all mypy could
    # fault there.
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--untyped-calls-exclude=distributed",
         "--no-incremental", *sorted(map(str, tmp_path.glob("*.py")))],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
