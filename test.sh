#!/usr/bin/env bash
# Runs every test of quorvale, C++ and Python, installing whatever is missing first.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

ensure_system_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv test.txt
ensure_built

cd "$QUORVALE_ROOT"
status=0
# A build for each other CPython version installed here; tests/test_python_versions.py checks
# them against the 3.10 one.
for version in "${PYTHON_VERSIONS[@]:1}"; do
    if ! find_python "$version" >/dev/null; then
        say "no Python $version here: its build is not tested"
        continue
    fi
    (ensure_venv_for "$version" build.txt run.txt && ensure_built_for "$version") || status=1
done

say "C++ unit tests"
cmake_build build/cpp-tests -DQUORVALE_TESTS=ON -DQUORVALE_MODULE=OFF
(cd build/cpp-tests && "$VENV/bin/ctest" --output-on-failure) || status=1

say "Python tests"
"$PY" -m pytest "$@" || status=1
exit $status
