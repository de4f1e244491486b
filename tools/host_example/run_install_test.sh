#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the host example against
# that tree alone (find_package), and runs it.
#   run_install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-install-XXXXXX")
trap 'rm -rf "$dir"' EXIT
export JOTLIB_LOG_FILE="$dir/engine.log"

cmake --install "$build" --prefix "$dir/prefix" >/dev/null
cmake -S "$source/tools/host_example" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$dir/prefix" >/dev/null
cmake --build "$dir/build" >/dev/null
# The program finds the library in the installed tree, not in the build.
if ldd "$dir/build/host_example" | grep -F -- "$build" >&2; then
    echo "install test: the host example links the build tree" >&2
    exit 1
fi
# A library a program links is quiet: only the program's own line, and the
# trace where JOTLIB_LOG_FILE asks for it.
mkdir "$dir/device" "$dir/quiet"
(unset JOTLIB_LOG_FILE; "$dir/build/host_example" "$dir/quiet" 2>"$dir/stderr")
if [[ -s $dir/stderr ]]; then
    echo "install test: the libraries wrote to standard error:" >&2
    head -n 5 "$dir/stderr" >&2
    exit 1
fi
"$dir/build/host_example" "$dir/device"
[[ -s $JOTLIB_LOG_FILE ]] || { echo "install test: no trace in JOTLIB_LOG_FILE" >&2; exit 1; }
