#!/usr/bin/env bash
# The main job: installs missing packages and builds the tree into build/
# (as scripts/build.sh does), then runs the engine's demo and exits with its
# status. Arguments go to `StorageHost demo` (e.g. --size-mib 1024, --no-dedup).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exec "$root/build/tools/storage_host/StorageHost" demo "$@"
