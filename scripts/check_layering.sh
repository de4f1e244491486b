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
# The log writer (engine/core/log/) writes every page of the log and every
# superblock: nothing else in the core calls the writes it goes through.
while IFS= read -r hit; do
  echo "layering: a log page or superblock written past the log writer: $hit" >&2
  status=1
done < <(grep -rnE '(m_SuperblockWriter\.Write|WriteSuperblockImage|WriteLogPage)\(' engine/core |
         grep -v '^engine/core/log/' | grep -vE '^engine/core/core\.h:[0-9]+: +DWORD ' || true)
# No unit (a header and its .cpp) includes another that includes it back, in
# any folder: parts depend one way, through an interface or a small header
# of what they share where they must talk back. The tools and benchmarks
# include their own folders' headers by bare name: such a name is the file
# beside the includer, else the one file of that name under tools, bench or
# engine/include.
sources=$(find compat engine fabricgate tools bench \( -name '*.h' -o -name '*.cpp' \) | sort)
edges=$(grep -rn --include='*.h' --include='*.cpp' '^#include "' compat engine fabricgate tools bench |
        sed -E 's/^([^:]+):[0-9]+:#include "([^"]+)".*/\1 \2/' | sort -u)
while IFS= read -r hit; do
  echo "layering: include circle: $hit" >&2
  status=1
done < <(awk '
  function unit(path) { sub(/\.(h|cpp)$/, "", path); return path }
  function folder(path) { sub(/\/[^\/]*$/, "", path); return path }
  function base(path) { sub(/^.*\//, "", path); return path }
  function resolve(from, name,    local) {
    if (name in exists) { return name }
    local = folder(from) "/" name
    if (local in exists) { return local }
    return byName[name] != "" && !(name in twice) ? byName[name] : name
  }
  FNR == NR {
    exists[$0] = 1
    if ($0 ~ /^(tools|bench|engine\/include)\//) {
      if (base($0) in byName) { twice[base($0)] = 1 }
      byName[base($0)] = $0
    }
    next
  }
  {
    target = resolve($1, $2)
    a = unit($1); b = unit(target)
    if (a != b) { edge[a" "b] = 1 }
  }
  END {
    for (e in edge) {
      split(e, p, " ")
      if (p[1] < p[2] && (p[2]" "p[1]) in edge) { print p[1] " <-> " p[2] }
    }
  }' <(printf '%s\n' $sources) <(printf '%s\n' "$edges"))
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
