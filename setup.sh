#!/usr/bin/env bash
# Sets up everything quorvale needs (Debian packages, a Python venv, the build) and runs it.
# Python 3.10 in .venv by default; QUORVALE_PYTHON=python3.12 (or a path) builds for that
# interpreter's version in .venv-3.12 instead.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

version=$(chosen_python_version)
ensure_system_packages "${BASE_PACKAGES[@]}"
ensure_venv_for "$version" build.txt run.txt
ensure_built_for "$version"

cd "$QUORVALE_ROOT"
say "edge maps of the sample images in samples/, written to out/"
"$(venv_for "$version")/bin/quorvale" edges samples -o out --force
