#!/usr/bin/env bash
# Fails when a file includes a header from a layer above its own, or when the
# engine and the plug-in reach into each other. Layers, lowest first:
#   compat -> engine/platform -> engine/space, engine/maps (siblings) -> engine/core
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the tree folders its files may include from
declare -A allowed=(
  [compat]="compat"
  [engine/platform]="compat engine/platform"
  [engine/space]="compat engine/platform engine/space"
  [engine/maps]="compat engine/platform engine/maps"
  [engine/core]="compat engine/platform engine/space engine/maps engine/core engine/include"
  [fabricgate]="compat fabricgate"
)

status=0
for folder in "${!allowed[@]}"; do
  pattern=$(printf '%s/\\|' ${allowed[$folder]})
  pattern="^#include \"\\(${pattern%\\|}\\)"
  while IFS= read -r hit; do
    file=${hit%%:*}
    line=${hit#*:}; line=${line#*:}
    if [[ $line == *'"../'* ]] || ! grep -q "$pattern" <<<"$line"; then
      echo "layering: $hit" >&2
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' "$folder" || true)
done
# The benchmarks share with the tools only through tools/common's targets,
# never by reaching into a tool's folder.
while IFS= read -r hit; do
  echo "layering: $hit" >&2
  status=1
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "\(\.\./\|tools/\)' bench || true)
if ((status)); then
  echo "layering: includes above reach a layer the file may not use" >&2
else
  echo "layering: ok"
fi
exit $status
