#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer, ASan and UBSan, and runs each for a given time.
# Usage: scripts/fuzz.sh [SECONDS per harness, default 60] [HARNESS ...]
# Harnesses: the C++ ones in fuzz/*_fuzzer.cpp and python_fuzz (fuzz/python_fuzz.py). Inputs
# that found something land in build/fuzz/findings/; new coverage in build/fuzz/corpus/.
# decode_fuzzer runs ten times as long: files from anywhere reach the decoders it drives.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || die "usage: scripts/fuzz.sh [SECONDS] [HARNESS ...]"

ensure_system_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
ensure_venv check.txt
ATHERIS_RUNTIME=$("$PY" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so
if [ ! -f "$ATHERIS_RUNTIME" ]; then
    say "rebuilding atheris from source for its merged ASan and libFuzzer runtime"
    quiet "$PY" -m pip install --force-reinstall --no-deps --no-binary atheris \
        "$(grep -E '^atheris==' "$QUORVALE_ROOT/requirements/check.txt")" || die "atheris did not build"
fi

cd "$QUORVALE_ROOT"
BUILD=build/fuzz
# The module is loaded into Python beside atheris's merged runtime, which carries no C++ part
# of UBSan: the two checks that need it (vptr, function) stay off in this build. The sanitizer
# run (scripts/sanitize.sh) has them.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function"
say "building the fuzz harnesses in $BUILD"
cmake_build "$BUILD" -DQUORVALE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$FLAGS -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
# The Python harness imports the whole package from this build, its native modules instrumented.
ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$ATHERIS_RUNTIME" use_instrumented_modules "$BUILD" __asan_init

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    for source in fuzz/*_fuzzer.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
    harnesses+=(python_fuzz)
fi

export ASAN_OPTIONS="abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export OPENCV_LOG_LEVEL=ERROR
# A picture may have 2^30 pixels, 4 GB as float32, and a few hundred bytes truly decode to that:
# a TIFF file of fax code, a bit per blank row, or a JPEG 2000 file of empty code blocks. The
# dearest rightful reading takes about 28 bytes a pixel: OpenJPEG's four 32-bit samples, the
# picture's four 16-bit ones and the float gray. Held to 2^24 pixels, that is under 500 MB, so
# memory beyond the 2 GB below is a fault of the reader, never a picture's rightful size.
export OPENCV_IO_MAX_IMAGE_PIXELS=$((1 << 24))
status=0
summary=()
for name in "${harnesses[@]}"; do
    corpus="$BUILD/corpus/$name"
    findings="$BUILD/findings/$name"
    log="$BUILD/logs/$name.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    # Memory really used is held to libFuzzer's default 2 GB (-rss_limit_mb). Single allocations
    # may be larger: OpenCV reserves the size that an image header claims (up to the pixel limit,
    # 12 bytes a pixel for 3-channel float HDR) before it finds that the data is missing, and
    # never touches it; the test suite checks that such files leave the resident size flat.
    budget=$seconds
    [ "$name" = decode_fuzzer ] && budget=$((seconds * 10))
    options=(-max_total_time="$budget" -timeout=30 -malloc_limit_mb=16384 -print_final_stats=1
             -artifact_prefix="$findings/" "$corpus" "${seeds[@]}")
    say "fuzzing $name for $budget s"
    if [ "$name" = python_fuzz ]; then
        # The interpreter is not instrumented and frees its own memory at exit, or never.
        command=(env LD_PRELOAD="$ATHERIS_RUNTIME" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
                 "$PY" fuzz/python_fuzz.py -max_len=4096)
    else
        [ -x "$BUILD/fuzz/$name" ] || die "no harness named $name"
        command=("$BUILD/fuzz/$name" -max_len=8192)
    fi
    if nice -n 10 "${command[@]}" "${options[@]}" >"$log" 2>&1; then
        result="no finding"
    else
        result="FINDING (see $log and $findings/)"
        status=1
        grep -E "ERROR|check failed|runtime error|Traceback|Error:" "$log" | head -n 5 >&2 || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$(printf '%-22s %6s s %12s runs  %s' "$name" "$budget" "${runs:-?}" "$result")")
done

say "fuzzing summary"
printf '  %s\n' "${summary[@]}" >&2
exit $status
