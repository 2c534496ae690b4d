#!/usr/bin/env bash
# Runs every test of quorvale, C++ and Python, installing whatever is missing first.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

ensure_system_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv test.txt
ensure_built

cd "$QUORVALE_ROOT"
status=0
say "C++ unit tests"
quiet "$VENV/bin/cmake" -S . -B build/cpp-tests -G Ninja -DQUORVALE_TESTS=ON -DQUORVALE_MODULE=OFF \
    -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" || die "configuring the C++ tests failed"
quiet "$VENV/bin/cmake" --build build/cpp-tests || die "building the C++ tests failed"
(cd build/cpp-tests && "$VENV/bin/ctest" --output-on-failure) || status=1

say "Python tests"
"$PY" -m pytest "$@" || status=1
exit $status
