#!/usr/bin/env bash
# Checks the layering, then builds and runs the tests three times:
#   build/       g++, plain, every test (with the fuzzers' seeds and short runs)
#   build-asan/  clang, AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/  g++, ThreadSanitizer
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
source "$root/scripts/common.sh"
"$root/scripts/deps.sh"
"$root/scripts/check_layering.sh"

# run DIR [ctest options --] cmake options...
run() {
  local dir=$1; shift
  local ctest_options=()
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do ctest_options+=("$1"); shift; done
    shift
  fi
  configure "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "${ctest_options[@]}"
}

run "$root/build" "${plain_options[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTN_SANITIZE=ON -DTN_BUILD_BENCH=OFF -DTN_BUILD_FUZZERS=OFF \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTN_SANITIZE=thread -DTN_BUILD_BENCH=OFF -DTN_BUILD_FUZZERS=OFF \
      -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
echo "all tests passed (plain, address/undefined and thread sanitizer builds)"
