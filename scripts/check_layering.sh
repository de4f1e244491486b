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
# Inside the core: only the engine object's own files (core*.cpp, and the
# tests) include core.h, so the parts in its subfolders (log writer, list
# staging, defragmenter, service session, ...) stay below it; and what the
# core stores (format/) uses nothing else of the core.
while IFS= read -r hit; do
  file=${hit%%:*}
  base=$(basename "$file")
  if [[ $base != core*.cpp && $base != *_test.cpp && $base != *test_support.h ]]; then
    echo "layering: $hit" >&2
    status=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "engine/core/core.h"' engine/core || true)
while IFS= read -r hit; do
  echo "layering: $hit" >&2
  status=1
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "engine/core/' engine/core/format |
         grep -v '#include "engine/core/format/' || true)
# No unit (a header and its .cpp) includes another that includes it back:
# in the core and the plug-in, parts depend one way, through an interface
# where they must talk back. (Header pairs are checked everywhere.)
edges=$(grep -rn --include='*.h' --include='*.cpp' '^#include "' compat engine fabricgate |
        sed -E 's/^([^:]+):[0-9]+:#include "([^"]+)".*/\1 \2/' | sort -u)
while IFS= read -r hit; do
  echo "layering: include circle: $hit" >&2
  status=1
done < <(awk '
  function unit(path) { sub(/\.(h|cpp)$/, "", path); return path }
  { file[$1" "$2] = 1; a = unit($1); b = unit($2); if (a != b) { edge[a" "b] = 1 } }
  END {
    for (e in edge) {
      split(e, p, " ")
      if (p[1] < p[2] && (p[2]" "p[1]) in edge && (p[1] ~ /^(engine\/core|fabricgate)\// || p[2] ~ /^(engine\/core|fabricgate)\//)) {
        print p[1] " <-> " p[2]
      }
    }
    for (f in file) {
      split(f, p, " ")
      if (p[1] < p[2] && (p[2]" "p[1]) in file) { print p[1] " <-> " p[2] }
    }
  }' <<<"$edges")
# Recovery stays out of the engine object: the open's folder defines no
# more of CTarnixCore's members than this (their definitions at a line's
# start, as the tree writes them).
open_members_limit=15
open_members=$(grep -hE '^[^ /#&].*\bCTarnixCore::[A-Za-z_0-9~]+\(' engine/core/open/*.cpp |
               grep -v '&CTarnixCore::' | grep -oE 'CTarnixCore::[A-Za-z_0-9~]+' | sort -u | wc -l)
if ((open_members > open_members_limit)); then
  echo "layering: engine/core/open defines $open_members CTarnixCore members (at most $open_members_limit)" >&2
  status=1
fi
if ((status)); then
  echo "layering: includes above reach a layer the file may not use" >&2
else
  echo "layering: ok"
fi
exit $status
