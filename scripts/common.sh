# Shared steps of setup.sh and test.sh: system packages, the Python venvs and the builds.
# Each step checks first and does nothing when nothing changed.

QUORVALE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$QUORVALE_ROOT/.venv"
PY="$VENV/bin/python"

say() { printf '[quorvale] %s\n' "$*" >&2; }
die() { printf '[quorvale] error: %s\n' "$*" >&2; exit 1; }

BASE_PACKAGES=(g++ libopencv-core-dev libopencv-imgcodecs-dev libopencv-highgui-dev libtiff-dev libjpeg-dev zlib1g-dev libxcb1-dev)
TEST_PACKAGES=(libgtest-dev xvfb xdotool imagemagick)
# Sanitizer, fuzzing and leak checks: clang with its libFuzzer runtime, and valgrind.
CHECK_PACKAGES=(clang libclang-rt-14-dev llvm valgrind)

ensure_system_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || die "missing Debian packages: ${missing[*]} (run as root or install sudo)"
        sudo=sudo
    fi
    command -v apt-get >/dev/null || die "missing packages ${missing[*]} and no apt-get to install them"
    say "installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The CPython versions that quorvale builds for, as pyproject.toml's classifiers list them. The
# whole test suite runs under 3.10 in .venv; each other version gets its own .venv-X.Y.
PYTHON_VERSIONS=($(sed -n 's/.*"Programming Language :: Python :: \(3\.[0-9]*\)".*/\1/p' \
    "$QUORVALE_ROOT/pyproject.toml"))

# The X.Y version of a Python interpreter; fails when it does not run.
python_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }

is_python_version() { [ "$(python_version "$2")" = "$1" ]; }  # VERSION PYTHON

# Prints the path of a Python VERSION: QUORVALE_PYTHON when it is that version, pythonVERSION on
# PATH (the interpreter itself, not a pyenv shim), or the newest pyenv build of it. Fails quietly
# when there is none.
find_python() {
    local version=$1 candidate root
    for candidate in "${QUORVALE_PYTHON:-}" "python$version"; do
        [ -n "$candidate" ] && candidate=$(command -v "$candidate") &&
            is_python_version "$version" "$candidate" &&
            { "$candidate" -c 'import sys; print(sys.executable)'; return 0; }
    done
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$root/versions/$version".*/bin/python"$version" 2>/dev/null |
        sort -V -r); do
        is_python_version "$version" "$candidate" && { echo "$candidate"; return 0; }
    done
    return 1
}

# The version that setup.sh builds for: QUORVALE_PYTHON's (a path, or a name such as python3.12,
# which find_python also looks for under pyenv when PATH has no working one), or 3.10.
chosen_python_version() {
    [ -z "${QUORVALE_PYTHON:-}" ] && { echo 3.10; return 0; }
    local version
    version=$(python_version "$(command -v "$QUORVALE_PYTHON")") ||
        version=$(basename "$QUORVALE_PYTHON" | sed -n 's/^python\(3\.[0-9]*\)$/\1/p')
    [ -n "$version" ] || die "QUORVALE_PYTHON=$QUORVALE_PYTHON does not run"
    [[ " ${PYTHON_VERSIONS[*]} " == *" $version "* ]] ||
        die "QUORVALE_PYTHON=$QUORVALE_PYTHON is Python $version; quorvale builds for" \
            "${PYTHON_VERSIONS[*]}"
    echo "$version"
}

venv_for() { [ "$1" = 3.10 ] && echo "$VENV" || echo "$QUORVALE_ROOT/.venv-$1"; }

# ensure_venv_for VERSION REQUIREMENTS...: the venv of that version with requirements/<file>s
# installed; checks a stamp first and does nothing when nothing changed.
ensure_venv_for() {
    local version=$1 venv python
    shift
    venv=$(venv_for "$version")
    if [ ! -x "$venv/bin/python" ] || ! is_python_version "$version" "$venv/bin/python"; then
        python=$(find_python "$version") ||
            die "Python $version was not found on PATH nor under pyenv. Install it, for example" \
                "with 'pyenv install $version', or point QUORVALE_PYTHON at a python$version."
        say "creating a Python $version virtual environment in ${venv#"$QUORVALE_ROOT/"} with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv" ||
            die "could not create a venv with $python (is its venv module installed?)"
    fi
    local stamp="$venv/.requirements-$(IFS=-; echo "$*")" wanted args=() req
    wanted=$(printf '%s\n' "$@" | cat - "$QUORVALE_ROOT"/requirements/*.txt | sha256sum | cut -d' ' -f1)
    [ -f "$stamp" ] && grep -qx "$wanted" "$stamp" && return 0
    for req in "$@"; do args+=(-r "$QUORVALE_ROOT/requirements/$req"); done
    say "installing Python requirements ($*) into ${venv#"$QUORVALE_ROOT/"}"
    quiet "$venv/bin/python" -m pip install --disable-pip-version-check "${args[@]}" ||
        die "pip could not install $* for Python $version"
    echo "$wanted" >"$stamp"
}

ensure_venv() { ensure_venv_for 3.10 "$@"; }

# Runs a command with its output kept in a log that is shown only when it fails.
quiet() {
    local log
    log=$(mktemp)
    if "$@" >"$log" 2>&1; then rm -f "$log"; return 0; fi
    grep -v "is ignored" "$log" | tail -n 60 >&2
    rm -f "$log"
    return 1
}

source_digest() (
    local paths=() path
    cd "$QUORVALE_ROOT"
    for path in CMakeLists.txt pyproject.toml README.md cmake tensor imaging bindings src; do
        [ -e "$path" ] && paths+=("$path")
    done
    find "${paths[@]}" -type f ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
)

# ensure_built_for VERSION: quorvale built by pip into the venv of that version, incrementally in
# build/<wheel tag>; does nothing when no source changed since the last build.
ensure_built_for() {
    local venv stamp wanted
    venv=$(venv_for "$1")
    stamp="$venv/.build"
    wanted=$(source_digest)
    if [ -f "$stamp" ] && grep -qx "$wanted" "$stamp" &&
        "$venv/bin/python" -c 'import quorvale' 2>/dev/null; then
        return 0
    fi
    say "building and installing quorvale for Python $1 (incremental, in build/)"
    (cd "$QUORVALE_ROOT" && quiet "$venv/bin/python" -m pip install --disable-pip-version-check \
        --no-deps --no-build-isolation .) ||
        die "the build for Python $1 failed (see the messages above)"
    echo "$wanted" >"$stamp"
}

ensure_built() { ensure_built_for 3.10; }

# cmake_build BUILD [--target NAME ...] [CMAKE ARGUMENTS ...]: configures the project with Ninja
# in the build folder BUILD (relative to the root) for the venv's Python, then builds every
# target or the ones named. The arguments after the targets go to the configure step.
cmake_build() {
    local build=$1 targets=()
    shift
    while [ "${1:-}" = --target ]; do
        targets+=(--target "$2")
        shift 2
    done
    quiet "$VENV/bin/cmake" -S "$QUORVALE_ROOT" -B "$QUORVALE_ROOT/$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" -DPython_EXECUTABLE="$PY" "$@" ||
        die "configuring the build in $build failed"
    quiet "$VENV/bin/cmake" --build "$QUORVALE_ROOT/$build" "${targets[@]}" || die "the build in $build failed"
}

# Builds the project in the build folder $1 with gcc, the sanitizer flags $2 on every compile and
# link and the further compile flags $3; any further arguments go to CMake. Every target is
# built, so every native module is instrumented.
build_with_sanitizers() {
    local build=$1 sanitize=$2 compile=$3
    shift 3
    cmake_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc \
        -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="$sanitize $compile" \
        -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
        -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" "$@"
}

# Puts the build folder $1 first on PYTHONPATH, then src/, with the package's Python files linked
# into the build's quorvale/ folder beside its native module: `import quorvale` then takes the
# whole package, native modules included, from that build.
use_built_package() {
    local build="$QUORVALE_ROOT/$1" file
    for file in "$QUORVALE_ROOT"/src/quorvale/*; do
        case "$file" in *__pycache__) continue ;; esac
        ln -sfn "$file" "$build/quorvale/$(basename "$file")"
    done
    export PYTHONPATH="$build:$QUORVALE_ROOT/src${PYTHONPATH:+:$PYTHONPATH}"
}

# use_built_package, then checks that every extension module built there is the one Python
# imports and is instrumented (has the dynamic symbol $2). Run it with the sanitizer runtime
# already preloaded: the check imports the modules' packages.
use_instrumented_modules() {
    local build="$QUORVALE_ROOT/$1" symbol=$2 module name origin found=0
    use_built_package "$1"
    while IFS= read -r -d '' module; do
        found=1
        name=${module#"$build/"}
        name=${name%%.*}
        name=${name//\//.}
        origin=$("$PY" -c 'import importlib.util, sys; print(importlib.util.find_spec(sys.argv[1]).origin)' \
            "$name") || die "$name, built as $module, cannot be imported"
        [ "$origin" = "$module" ] || die "the run would test $origin instead of the build $module"
        nm -D "$module" | grep -c "$symbol" >/dev/null || die "$module is not instrumented ($symbol missing)"
    done < <(find "$build" -name '*.cpython-*.so' -not -path '*/CMakeFiles/*' -print0)
    [ $found -eq 1 ] || die "no Python extension module was built in $build"
}

# Readies this shell to run Python over the build folder $1 under the sanitizer runtimes $3 (an
# LD_PRELOAD list): an empty $1/reports folder for their log_path, Python's own objects through
# malloc, where the runtimes see them, and the build's package first on PYTHONPATH, checked for
# the symbol $2. Export the runtimes' options first: the check imports the modules.
python_under_sanitizers() {
    rm -rf "$QUORVALE_ROOT/$1/reports" && mkdir -p "$QUORVALE_ROOT/$1/reports"
    export LD_PRELOAD="$3" PYTHONMALLOC=malloc
    use_instrumented_modules "$1" "$2"
}

# Shows the sanitizer reports written under the folder $1 (the runtimes' log_path), which the
# test runner's output capture would otherwise swallow; fails when there is any.
show_sanitizer_reports() {
    local report status=0
    for report in "$1"/*; do
        [ -f "$report" ] || continue
        cat "$report" >&2
        status=1
    done
    return $status
}
