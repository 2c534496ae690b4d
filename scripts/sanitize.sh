#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and UBSan and runs every test under them.
# Usage: scripts/sanitize.sh [pytest arguments]
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
ensure_venv test.txt

cd "$QUORVALE_ROOT"
BUILD=build/asan
SANITIZE="-fsanitize=address,undefined"
say "building the module and the C++ tests with $SANITIZE in $BUILD"
build_with_sanitizers "$BUILD" "$SANITIZE" "-fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DQUORVALE_TESTS=ON

# Every finding stops the process with a report; leaks of the C++ tests count as findings.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
status=0
say "C++ unit tests under the sanitizers"
(cd "$BUILD" && ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" "$VENV/bin/ctest" --output-on-failure) ||
    status=1

# The interpreter itself is not instrumented: the runtimes are preloaded so that the module's
# checks work, and leak detection is off because CPython frees much of its memory only at exit
# (or never) by design. NumPy and the OpenCV wheel share the process; their reports are real
# findings unless listed with a reason in scripts/asan.supp.
say "Python tests under the sanitizers"
REPORTS="$QUORVALE_ROOT/$BUILD/reports"
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0:suppressions=$QUORVALE_ROOT/scripts/asan.supp:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$REPORTS/ubsan"
python_under_sanitizers "$BUILD" __asan_init "$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
"$PY" -m pytest -p no:cacheprovider "$@" || status=1
show_sanitizer_reports "$REPORTS" || status=1

[ $status -eq 0 ] && say "sanitizer run clean" || say "sanitizer run FAILED"
exit $status
