#!/usr/bin/env bash
# Installs missing packages and builds into build/ (Ninja, g++, the
# configuration scripts/test.sh uses). With target names as arguments it
# builds only those (e.g. scripts/build.sh StorageHost); without, everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/common.sh"
# clang builds only the fuzzers (and the sanitizer builds of test.sh): the
# whole tree needs it, the demo's targets do not.
"$root/scripts/deps.sh" ${1:+--without-clang}
configure "$root/build" "${plain_options[@]}"
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$root/build" -j"$(nproc)" "${targets[@]}"
