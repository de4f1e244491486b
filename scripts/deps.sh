#!/usr/bin/env bash
# Installs the build's Debian packages that are missing (needs root for apt),
# then clang and its compiler runtime (sanitizers, libFuzzer), which only the
# fuzzers and the sanitizer builds need: --without-clang leaves them out.
set -euo pipefail
packages=(g++ cmake ninja-build make pkg-config libb2-dev liburing-dev uuid-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  local apt_get=(apt-get)
  [[ $(id -u) -eq 0 ]] || apt_get=(sudo apt-get)
  "${apt_get[@]}" update -qq || true
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y "${missing[@]}"
}

install_missing "${packages[@]}"
[[ ${1:-} == --without-clang ]] && exit 0
install_missing clang
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
install_missing "libclang-rt-${clang_major}-dev"
