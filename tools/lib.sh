# Sourced by the tools: works from the repository root, builds a tree and
# finds the interpreter that tree was configured with.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# build_tree DIR [cmake arguments...]: configures and builds DIR quietly,
# showing the log only when that fails; sets PYTHON.
build_tree() {
    local dir=$1
    shift
    local flags=()
    if [ -n "${PYTHON2:-}" ]; then flags=(-DPython2_EXECUTABLE="$PYTHON2"); fi
    mkdir -p "$dir"
    # The tools run the test suite, which a configure leaves out unless asked.
    if ! { cmake -S . -B "$dir" -DTAVOLEN_BUILD_TESTS=ON "${flags[@]}" "$@" &&
           cmake --build "$dir" -j "$(nproc)"; } \
            >"$dir/tool-build.log" 2>&1; then
        cat "$dir/tool-build.log" >&2
        echo "build of $dir failed" >&2
        exit 1
    fi
    PYTHON=$(sed -n 's/^Python2_EXECUTABLE:[A-Z]*=//p' "$dir/CMakeCache.txt")
}
