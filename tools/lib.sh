#!/usr/bin/env bash
# The launcher that tests/run, bench/run and the tools share: it finds the
# interpreters, names the build trees, configures and builds them, and sets
# the sanitizer environment. Sourced, it changes to the repository root and
# provides the functions below; run as a command, it answers the tools that
# are not shell scripts (tools/mutants):
#   tools/lib.sh python27            the Python 2.7 a tool uses by default
#   tools/lib.sh configure DIR PATH  configures DIR for interpreter PATH with the tests
set -euo pipefail
# The caller's own name, for its messages (tools/soak stays tools/soak).
me=$(realpath -s --relative-to="$(dirname "${BASH_SOURCE[0]}")/.." "$0")
caller_dir=$PWD
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# ---- interpreters ----

# python_version PATH: "X.Y" of an interpreter ("X.Yd" for a debug build,
# one with sys.gettotalrefcount), or nothing when it does not run.
python_version() {
    "$1" -c 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2] +
                                          ("d" if hasattr(sys, "gettotalrefcount") else ""))' \
        2>/dev/null || true
}

# check_python PATH: prints its version; ends the script (status 2) when PATH
# is no interpreter, or a pyenv shim, which picks another one at each run.
check_python() {
    [ -x "$1" ] || { echo "$me: $1 is not an executable" >&2; exit 2; }
    case "$(readlink -f "$1")" in
        */shims/*) echo "$me: $1 is a pyenv shim; pass the interpreter itself" >&2
                   exit 2 ;;
    esac
    local version
    version=$(python_version "$1")
    [ -n "$version" ] || { echo "$me: $1 does not run" >&2; exit 2; }
    echo "$version"
}

# pyenv_versions: the versions/ folders of pyenv, in the order CMake's
# search for 2.7 takes them (cmake/FindPython27.cmake).
pyenv_versions() {
    if [ -n "${PYENV_ROOT:-}" ]; then echo "$PYENV_ROOT/versions"; fi
    if command -v pyenv >/dev/null 2>&1; then
        local root
        root=$(pyenv root 2>/dev/null || true)
        if [ -n "$root" ]; then echo "$root/versions"; fi
    fi
    echo "$HOME/.pyenv/versions"
}

# python27: $PYTHON2, else the highest 2.7 release under pyenv, as CMake
# finds it; nothing when there is none.
python27() {
    if [ -n "${PYTHON2:-}" ]; then echo "$PYTHON2"; return; fi
    local versions
    while IFS= read -r versions; do
        ls -d "$versions"/2.7.*/bin/python2.7 2>/dev/null || true
    done < <(pyenv_versions) | sort -V | tail -n 1
}

# find_pythons: a line "X.Y PATH" per interpreter to build for. First 2.7,
# with $PYTHON2 or an empty PATH (CMake's own search, as for the README's
# plain build); then the highest patch release of each 3.X from 3.6 under
# pyenv, always by full path, never through the shims; then each debug
# interpreter /usr/bin/python3.*d (such as Debian's python3.11-dbg), as "X.Yd".
find_pythons() {
    echo "2.7 ${PYTHON2:-}"
    # Highest patch release of each 3.X: sort by version, keep the last per X.Y.
    local -A best=()
    local python release minor version versions
    while IFS= read -r python; do
        release=${python%/bin/python3}
        release=${release##*/}
        # Releases only: not 3.13t, 3.14-dev and the like.
        [[ "$release" =~ ^3\.[0-9]+\.[0-9]+$ ]] || continue
        best[${release%.*}]=$python
    done < <(while IFS= read -r versions; do
                 for python in "$versions"/3.*/bin/python3; do
                     if [ -x "$python" ]; then echo "$python"; fi
                 done
             done < <(pyenv_versions) |
             awk -F/ '{ print $(NF-2) "\t" $0 }' | sort -t. -k1,1n -k2,2n -k3,3n | cut -f2-)
    for minor in $(printf '%s\n' "${!best[@]}" | sort -t. -k1,1n -k2,2n); do
        if [ "${minor#3.}" -lt 6 ]; then continue; fi
        version=$(python_version "${best[$minor]}")
        if [ "$version" != "$minor" ]; then
            echo "$me: warning: ${best[$minor]} does not run as Python $minor; left out" >&2
            continue
        fi
        echo "$minor ${best[$minor]}"
    done
    for python in /usr/bin/python3.*d; do
        [ -x "$python" ] || continue
        version=$(python_version "$python")
        case "$version" in
            *d) echo "$version $python" ;;
            *) echo "$me: warning: $python is not a debug interpreter; left out" >&2 ;;
        esac
    done
}

# ---- build trees ----

# Where tests/run and the tools keep their trees (build/ itself stays free for
# the README's plain `cmake -S . -B build`).
build_root=${TAVOLEN_BUILD_ROOT:-build}

# check_build_root: tests/run puts the tree paths into a makefile: plain
# characters only.
check_build_root() {
    if ! [[ "$build_root" =~ ^[A-Za-z0-9._/+-]+$ ]]; then
        echo "$me: TAVOLEN_BUILD_ROOT=$build_root: use only letters, digits and ._/+-" >&2
        exit 2
    fi
}

# tree_dir VERSION [KIND]: the tree of one interpreter and kind. The kinds:
# "" (the tests), asan (AddressSanitizer and UndefinedBehaviorSanitizer),
# tsan (ThreadSanitizer, the embedding test only) and release (the
# benchmark's, which keeps its figures in build-bench/ apart from the tests).
#   build/py2.7  build/py3.12-asan  build/py3.13-tsan  build/py3.11d  build-bench/3.12
tree_dir() {
    case "${2:-}" in
        release) echo "build-bench/$1" ;;
        "") echo "$build_root/py$1" ;;
        *) echo "$build_root/py$1-$2" ;;
    esac
}

# python_args VERSION PATH: the CMake arguments, one a line, that pick the
# interpreter. An empty PATH leaves 2.7 to CMake's search; a 2.7 PATH goes in
# the variable that search honours (as commits from before TAVOLEN_PYTHON
# expect).
python_args() {
    if [ "$1" != 2.7 ]; then echo "-DTAVOLEN_PYTHON=$2"
    elif [ -n "$2" ]; then echo "-DPython2_EXECUTABLE=$2"
    fi
}

# kind_args KIND: the CMake arguments, one a line, of a tree of that kind.
kind_args() {
    case "${1:-}" in
        release) printf '%s\n' -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
                                -DTAVOLEN_BUILD_TESTS=OFF -DTAVOLEN_SANITIZE=OFF -DTAVOLEN_BUILD_BENCH=ON
                 return ;;
        asan) printf '%s\n' -DTAVOLEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug ;;
        tsan) local tsan="-fsanitize=thread -fno-omit-frame-pointer -g"
              printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$tsan" \
                            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
                            -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread \
                            -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
                            -DTAVOLEN_TEST_ONLY=embed ;;
    esac
    # A plain configure builds no tests; GoogleTest missing must not drop the harness.
    printf '%s\n' -DTAVOLEN_BUILD_TESTS=ON -DTAVOLEN_REQUIRE_HARNESS=ON
}

# tree_targets KIND: what a tree of that kind builds ("": everything).
tree_targets() {
    if [ "${1:-}" = tsan ]; then echo embed_subinterpreters; fi
}

# configure_tree DIR [CMAKE ARGUMENTS...]: configures DIR from $source_dir
# (the work tree unless set). A tree belongs to one interpreter (CMake caches
# what it found): a tree of another one loses its cache and build files
# first; logs and figures stay. A new tree uses Makefiles, whose job server
# tests/run shares between trees.
source_dir=.
configure_tree() {
    local dir=$1 arg wanted= cached
    shift
    for arg in "$@"; do
        case "$arg" in -DTAVOLEN_PYTHON=*) wanted=${arg#*=} ;; esac
    done
    cached=$(sed -n 's/^_TAVOLEN_PYTHON_REQUESTED:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
    if [ -n "$wanted" ] && [ -f "$dir/CMakeCache.txt" ] && [ "$cached" != "$wanted" ]; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    local generator=()
    if [ ! -f "$dir/CMakeCache.txt" ]; then generator=(-G "Unix Makefiles"); fi
    mkdir -p "$dir"
    cmake -S "$source_dir" -B "$dir" "${generator[@]}" "$@"
}

# build_tree DIR [-j N] [TARGET...]: builds DIR (everything, or those
# targets) with N jobs, one per core by default. Under tests/run's make it
# takes its jobs from the job server instead, so the trees share the cores.
build_tree() {
    local dir=$1 jobs
    jobs=$(nproc)
    shift
    if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
    if [[ " ${MAKEFLAGS:-} " == *" --jobserver-"* ]]; then
        make -C "$dir" --no-print-directory --keep-going "$@"
    elif [ $# -gt 0 ]; then
        cmake --build "$dir" -j "$jobs" --target "$@"
    else
        cmake --build "$dir" -j "$jobs"
    fi
}

# tree_python DIR: the interpreter DIR is built for.
tree_python() {
    local python
    python=$(sed -n 's/^TAVOLEN_PYTHON_EXECUTABLE:[A-Z]*=//p' "$1/CMakeCache.txt")
    # Trees of commits from before that entry have only CMake's own.
    echo "${python:-$(sed -n 's/^Python2_EXECUTABLE:[A-Z]*=//p' "$1/CMakeCache.txt")}"
}

# ready_tree DIR LOG [CMAKE ARGUMENTS...] [-- [-j N] TARGET...]: configures
# and builds DIR with its output in DIR/LOG, shown only when that fails (and
# the script ends); then PYTHON is the tree's interpreter.
ready_tree() {
    local dir=$1 log=$2 args=() build=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    if [ $# -gt 0 ]; then shift; build=("$@"); fi
    mkdir -p "$dir"
    if ! { configure_tree "$dir" "${args[@]}" && build_tree "$dir" "${build[@]}"; } \
            >"$dir/$log" 2>&1; then
        cat "$dir/$log" >&2
        echo "$me: the build in $dir failed" >&2
        exit 1
    fi
    PYTHON=$(tree_python "$dir")
}

# sanitizer_env DIR: when DIR is a sanitizer tree, the environment its
# programs run in, as CTest gives it to the tests (tests/CMakeLists.txt):
# the interpreter is not instrumented, so the runtime comes first, and its
# own leaks at exit make LeakSanitizer useless.
sanitizer_env() {
    grep -q '^TAVOLEN_SANITIZE:BOOL=ON' "$1/CMakeCache.txt" || return 0
    local cxx
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")
    LD_PRELOAD=$("${cxx:-c++}" -print-file-name=libasan.so)
    export LD_PRELOAD
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=86
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# ---- the tools' common options ----

# tool_tree TARGETS [ARGUMENTS...]: takes the tree options every tool has and
# builds that tree with the tests (quietly, the log in tool-build.log), only
# TARGETS when not empty ("tavolen": just the module):
#   --python PATH    a tree for PATH, build/py<X.Y> ($TAVOLEN_PYTHON)
#   --asan           its ASan+UBSan twin, build/py<X.Y>-asan
#   --build-dir DIR  the tree DIR, with its own interpreter ($TAVOLEN_BUILD_DIR)
#   none             build/py2.7, Python 2.7 ($PYTHON2, else as CMake finds it)
# TREE is then the tree's absolute path, PYTHON its interpreter, and ARGS the
# other arguments in order; a -- and all after it are left to the tool.
tool_tree() {
    local targets python=${TAVOLEN_PYTHON:-} dir=${TAVOLEN_BUILD_DIR:-} kind= version=2.7
    read -r -a targets <<<"$1"
    shift
    ARGS=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --python) [ $# -ge 2 ] || { echo "$me: --python needs a path" >&2; exit 2; }
                      python=$2; shift ;;
            --python=*) python=${1#*=} ;;
            --build-dir) [ $# -ge 2 ] || { echo "$me: --build-dir needs a path" >&2; exit 2; }
                         dir=$2; shift ;;
            --build-dir=*) dir=${1#*=} ;;
            --asan) kind=asan ;;
            --) ARGS+=("$@"); break ;;
            *) ARGS+=("$1") ;;
        esac
        shift
    done
    if [ -n "$python" ]; then version=$(check_python "$python"); fi
    if [ -n "$dir" ]; then
        # Relative to where the tool was started.
        dir=$(cd "$caller_dir" && mkdir -p "$dir" && cd "$dir" && pwd)
    else
        check_build_root
        dir=$(realpath -m "$(tree_dir "$version" "$kind")")
    fi
    local args=()
    # An existing tree named by --build-dir keeps its interpreter.
    if [ -n "$python" ] || [ ! -f "$dir/CMakeCache.txt" ]; then
        mapfile -t args < <(python_args "$version" "${python:-${PYTHON2:-}}")
    fi
    mapfile -t -O "${#args[@]}" args < <(kind_args "$kind")
    ready_tree "$dir" tool-build.log "${args[@]}" -- "${targets[@]}"
    TREE=$dir
}

# ---- as a command ----
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-} $#" in
        "python27 1") python=$(python27)
                      [ -n "$python" ] || { echo "$me: no Python 2.7; set PYTHON2" >&2; exit 2; }
                      echo "$python" ;;
        "configure 3") version=$(check_python "$3")
                       mapfile -t args < <(python_args "$version" "$3"; kind_args "")
                       configure_tree "$2" "${args[@]}" ;;
        *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    esac
fi
