#!/usr/bin/env bash
# The main job: installs missing packages, builds the engine library and
# StorageHost into build/ (nothing else: no tests, fuzzers or benchmarks),
# then runs the engine's demo and exits with its status. Arguments go to
# `StorageHost demo` (e.g. --size-mib 1024, --no-dedup).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" TarnixVantLibOld StorageHost
exec "$root/build/tools/storage_host/StorageHost" demo "$@"
