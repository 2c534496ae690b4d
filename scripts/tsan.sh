#!/usr/bin/env bash
# Builds every native module and the C++ tests with ThreadSanitizer and runs the threaded tests
# (and the other quick ones) under it. Any report fails the run.
# Usage: scripts/tsan.sh [pytest arguments; test paths among them replace the default selection]
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv test.txt

cd "$QUORVALE_ROOT"
BUILD=build/tsan
SANITIZE="-fsanitize=thread"
say "building the native modules and the C++ tests with $SANITIZE in $BUILD"
build_with_sanitizers "$BUILD" "$SANITIZE" "-fno-omit-frame-pointer" -DQUORVALE_TESTS=ON

# A child forked by a process pool starts its own detector threads: ThreadSanitizer stops such a
# child by default, though the pool is made anew after a fork (thread_pool.cpp).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$QUORVALE_ROOT/scripts/tsan.supp"
export TSAN_OPTIONS
status=0
say "C++ unit tests under ThreadSanitizer"
(cd "$BUILD" && "$VENV/bin/ctest" --output-on-failure) || status=1

# The interpreter, NumPy and OpenCV are not instrumented: the runtime is preloaded so that the
# modules' checks work, and sees the interpreter lock through the pthread calls it intercepts.
# Reports go to files because pytest's output capture would swallow them.
say "Python tests under ThreadSanitizer"
REPORTS="$QUORVALE_ROOT/$BUILD/reports"
export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$REPORTS/tsan"
python_under_sanitizers "$BUILD" __tsan_init "$(g++ -print-file-name=libtsan.so)"
# The threaded tests and the quick ones; test paths among the arguments replace this selection.
selection=(tests/test_threads.py tests/test_detector.py tests/test_batch.py tests/test_module.py
    tests/test_construction.py tests/test_element_access.py tests/test_numpy.py
    tests/test_edge_detection.py tests/test_suppression_along_gradient.py tests/test_image_io.py)
for argument in "$@"; do
    [ -e "${argument%%::*}" ] && selection=() && break
done
"$PY" -m pytest -p no:cacheprovider "${selection[@]}" "$@" || status=1
show_sanitizer_reports "$REPORTS" || status=1

[ $status -eq 0 ] && say "ThreadSanitizer run clean" || say "ThreadSanitizer run FAILED"
exit $status
