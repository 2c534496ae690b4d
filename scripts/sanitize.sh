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
quiet "$VENV/bin/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DPython_EXECUTABLE="$PY" -DQUORVALE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS="$SANITIZE -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" \
    -DCMAKE_MODULE_LINKER_FLAGS="$SANITIZE" || die "configuring the sanitizer build failed"
quiet "$VENV/bin/cmake" --build "$BUILD" || die "the sanitizer build failed"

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
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0:suppressions=$QUORVALE_ROOT/scripts/asan.supp"
export PYTHONMALLOC=malloc PYTHONPATH="$QUORVALE_ROOT/$BUILD:$QUORVALE_ROOT/src${PYTHONPATH:+:$PYTHONPATH}"
module=$("$PY" -c 'import _quorvale; print(_quorvale.__file__)')
case "$module" in
    "$QUORVALE_ROOT/$BUILD/"*) ;;
    *) die "the sanitizer run would test $module instead of the build in $BUILD" ;;
esac
nm -D "$module" | grep -c __asan_init >/dev/null || die "$module is not instrumented"
"$PY" -m pytest -p no:cacheprovider "$@" || status=1

[ $status -eq 0 ] && say "sanitizer run clean" || say "sanitizer run FAILED"
exit $status
