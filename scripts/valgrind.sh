#!/usr/bin/env bash
# Runs every call of the module, error paths included, under valgrind memcheck on a small scale
# and fails on any memory error or definite leak. Usage: scripts/valgrind.sh [CALLS per entry]
set -euo pipefail
source "$(dirname "$0")/common.sh"

calls=${1:-50}
ensure_system_packages "${BASE_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
ensure_venv test.txt

cd "$QUORVALE_ROOT"
BUILD=build/valgrind
say "building the native modules with debug information in $BUILD"
cmake_build "$BUILD" --target _quorvale --target _native -DCMAKE_BUILD_TYPE=RelWithDebInfo
use_built_package "$BUILD"

log="$BUILD/memcheck.log"
say "memcheck over scripts/leaks.py --calls $calls (log: $log)"
# PYTHONMALLOC=malloc sends Python's own objects through malloc too, where memcheck sees them.
status=0
PYTHONMALLOC=malloc nice -n 10 valgrind --tool=memcheck \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --error-exitcode=1 --num-callers=30 --suppressions="$QUORVALE_ROOT/scripts/valgrind.supp" --log-file="$log" \
    "$PY" scripts/leaks.py --calls "$calls" >/dev/null || status=1
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable" "$log" >&2
[ $status -eq 0 ] && say "memcheck clean: no memory error, no definite leak" ||
    say "memcheck FAILED (see $log)"
exit $status
