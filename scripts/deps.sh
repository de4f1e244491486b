#!/usr/bin/env bash
# Installs the build's Debian packages that are missing (needs root for apt).
set -euo pipefail
packages=(g++ cmake make pkg-config libb2-dev liburing-dev uuid-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then apt_get=(apt-get); else apt_get=(sudo apt-get); fi
  "${apt_get[@]}" update -qq || true
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y "${missing[@]}"
fi
