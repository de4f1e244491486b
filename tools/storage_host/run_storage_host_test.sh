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
expect "copy 1 at byte 2048 of page 1: valid, time stamp 0  <- used" "$out"
expect "copy 2 at byte 4096 of page 1: valid, time stamp 0" "$out"
expect "LU list +page 1 block 12, 1 block" "$out"
expect "LU 0: 2097152 blocks \(1 GiB\)" "$out"

# A second format of the same device is refused; a missing device fails.
if "$tool" format "$dir/dev" >/dev/null 2>&1; then fail "formatted over an existing device"; fi
if "$tool" info "$dir/none" >/dev/null 2>&1; then fail "info of a missing device succeeded"; fi
if "$tool" format "$dir/x" --block-size 0 >/dev/null 2>&1; then fail "accepted block size 0"; fi

# info is a look: it changes no byte, size or time of a device's files,
# also of a damaged one (a segment file cut to nothing), and it works where
# the device cannot be written.
# Its shut downs report the hash database's dump as they write it, to its
# last page, before the shut down's line.
out=$("$tool" demo "$dir/written" --size-mib 64 --write-mib 8) || { echo "$out" >&2; fail "the demo failed"; }
dumps=$(grep -A1 -E "engine: writing the hash database's dump \(pages\) ([0-9]+)/\1 \(100%\)$" <<<"$out" |
    grep -c "^shut down" || true)
[[ "$dumps" == 2 ]] || { echo "$out" >&2; fail "the demo's two shut downs did not both report their dump's pages"; }
rm -f "$dir/written/"*.log
state() { (cd "$dir/written" && find . -type f -printf '%p %s %T@\n' | sort && sha256sum -- *); }
before=$(state)
out=$("$tool" info "$dir/written") || fail "info of the written device failed: $out"
expect "this library can serve it" "$out"
[[ "$before" == "$(state)" ]] || fail "info changed the files of the written device"
# Read-only: as root, permissions do not bite, so another user, who cannot
# write the device's files, runs it (when that user can reach the tool);
# otherwise the files are made read-only.
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$tool"; then
    chmod 755 "$dir"
    mkdir -m 1777 "$dir/tmp"
    TMPDIR=$dir/tmp setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" info "$dir/written" \
        --log "$dir/tmp/engine.log" >/dev/null ||
        fail "info of a device it cannot write failed"
    [[ "$before" == "$(state)" ]] || fail "info by another user changed the device's files"
elif [[ $(id -u) != 0 ]]; then
    chmod a-w "$dir/written" "$dir/written/"*
    status=0
    "$tool" info "$dir/written" >/dev/null || status=$?
    chmod u+w "$dir/written" "$dir/written/"*
    [[ $status == 0 ]] || fail "info of a read-only device failed"
    [[ "$before" == "$(state)" ]] || fail "info of a read-only device changed its files"
fi
# A damaged device: info shows what it read, names the file and what is
# wrong, and exits 1.
for damage in truncated; do
    : >"$(ls "$dir/written/"*.tnspx | head -n1)"
    before=$(state)
    status=0
    out=$("$tool" info "$dir/written") || status=$?
    [[ "$before" == "$(state)" ]] || fail "info changed the files of the $damage device"
    [[ $status == 1 ]] || fail "info of the $damage device exited $status: $out"
    expect "DAMAGED \(the faults are listed below\)" "$out"
    expect "LU 0: 16384 blocks" "$out"
    expect "dev_[0-9]+\.tnspx: 0 bytes, but its header says|dev_[0-9]+\.tnspx: its header \(bytes 0 to 4095\) is damaged or missing" "$out"
    ! grep -q "this library can serve it" <<<"$out" || fail "info called the $damage device servable: $out"
done
# Both superblock copies damaged: the header is still shown, and both
# copies are named with their place in page 1 and in the file.
"$tool" format "$dir/fresh" --size-gib 1 --page-size 262144 >/dev/null
for at in 540672 557056; do  # page 1 starts two 256 KiB pages into dev.tnsp
    printf '\xff' | dd of="$dir/fresh/dev.tnsp" bs=1 seek=$((at + 40)) conv=notrunc status=none
done
status=0
out=$("$tool" info "$dir/fresh") || status=$?
[[ $status == 1 ]] || fail "info of a device without a valid superblock exited $status: $out"
expect "device id +0x" "$out"
expect "copy 1 at byte 16384 of page 1: DAMAGED" "$out"
expect "superblock copy 2 at byte 32768 of page 1 \(byte 557056 of dev.tnsp\) is damaged" "$out"
echo "StorageHost format and info: ok"
