#!/usr/bin/env bash
# Runs every benchmark under bench/ with the project's venv; pass a build dir to bench that build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] && export PYTHONPATH="$(cd "$1" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
"$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/requirements/bench.txt"
for script in "$root"/bench/bench_*.py; do
    echo "== $(basename "$script")"
    "$root/.venv/bin/python" "$script"
done
