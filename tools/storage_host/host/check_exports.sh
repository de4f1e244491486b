#!/usr/bin/env bash
# The shared library exports the four functions of its host interface and
# nothing else.
set -euo pipefail
library=$1
expected=$'_Z23GetTarnixCoreOldVersionv\n_Z24SetTarnixCoreOldTraceSetj\n_Z25CreateTarnixCoreObjectOldPP15CTarnixCoreBase\n_Z26DestroyTarnixCoreObjectOldP15CTarnixCoreBase'
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exports of $library:" >&2
  echo "$actual" | head -20 >&2
  echo "($(echo "$actual" | wc -l) symbols; expected the four of engine/include/tarnix_core.h)" >&2
  exit 1
fi
echo "exports: ok"
