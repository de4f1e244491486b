#!/usr/bin/env bash
# StorageHost format, then info, in a scratch directory.
set -euo pipefail
tool=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/storagehost-XXXXXX")
trap 'rm -rf "$dir"' EXIT
export JOTLIB_LOG_FILE="$dir/engine.log"

fail() { echo "StorageHost test: $*" >&2; exit 1; }
expect() { grep -qE -- "$1" <<<"$2" || { echo "$2" >&2; fail "expected /$1/"; }; }

out=$("$tool" format "$dir/dev" --size-gib 1 --block-size 512 --page-size 262144)
expect "Formatted device dev in $dir/dev" "$out"
expect "LU 0 +2097152 blocks of 512 bytes" "$out"

out=$("$tool" info "$dir/dev")
expect "this library can serve it" "$out"
expect "core version +10" "$out"
expect "block size +512 bytes" "$out"
expect "page size +262144 bytes" "$out"
expect "copy 1 at byte 2048: valid, time stamp 0  <- used" "$out"
expect "copy 2 at byte 4096: valid, time stamp 0" "$out"
expect "LU list +page 1 block 12, 1 block" "$out"
expect "LU 0: 2097152 blocks \(1 GiB\)" "$out"

# A second format of the same device is refused; a missing device fails.
if "$tool" format "$dir/dev" >/dev/null 2>&1; then fail "formatted over an existing device"; fi
if "$tool" info "$dir/none" >/dev/null 2>&1; then fail "info of a missing device succeeded"; fi
if "$tool" format "$dir/x" --block-size 0 >/dev/null 2>&1; then fail "accepted block size 0"; fi
echo "StorageHost format and info: ok"
