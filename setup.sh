#!/usr/bin/env bash
# Sets up everything quorvale needs (Debian packages, a Python 3.10 venv, the build) and runs it.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

ensure_system_packages "${BASE_PACKAGES[@]}"
ensure_venv build.txt run.txt
ensure_built

cd "$QUORVALE_ROOT"
say "edge maps of the sample images in samples/, written to out/"
"$VENV/bin/quorvale" edges samples -o out --force
