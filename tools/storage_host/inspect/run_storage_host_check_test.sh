#!/usr/bin/env bash
# StorageHost check: a device the demo wrote is found sound and left as it
# was; with its data blocks overwritten, or with one byte of a page header
# flipped, it is found damaged.
set -euo pipefail
tool=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/storagehost-check-XXXXXX")
trap 'rm -rf "$dir"' EXIT
export JOTLIB_LOG_FILE="$dir/engine.log"
device="$dir/dev"

fail() { echo "StorageHost check test: $*" >&2; exit 1; }
expect() { grep -qE -- "$1" <<<"$2" || { echo "$2" >&2; fail "expected /$1/"; }; }
# The device's own files (not the demo's engine log), with their digests.
digests() { (cd "$device" && find . -type f ! -name '*.log' -print0 | sort -z | xargs -0 sha256sum); }

"$tool" demo "$device" --size-mib 64 --write-mib 2 --page-size 262144 --seed 1 >/dev/null || fail "the demo failed"

before=$(digests)
out=$("$tool" check "$device") || { echo "$out" >&2; fail "a sound device was not found sound"; }
expect "data blocks +[1-9][0-9]* read, each matches its content hash" "$out"
expect "Verdict: sound \(log, maps and every data block's content\)" "$out"
[[ "$before" == "$(digests)" ]] || fail "the check changed the device's files"

# Damaged user data: the block in the middle of every data page overwritten
# where that slot holds a data block (a page the flush closed early may hold
# map chunks there, whose damage the maps' check rightly reports).
# With deduplication each data block's content hash is kept, and the check
# reads every mapped block against it; without, it says it did not look.
# Each overwritten block is listed as "byte N of FILE" in $1.damaged.
le() { od -An -t "u$3" -j "$2" -N "$3" "$1" | tr -d ' '; }
middle_holds_data() {  # FILE PAGE_OFFSET: the descriptor of slot 32 names a block (its 6-byte VLBA is not 0)
    local first count index
    first=$(le "$1" $(($2 + 173)) 2) count=$(le "$1" $(($2 + 175)) 4) index=$((32 - first))
    ((index >= 0 && index < count)) || return 1
    [[ $(od -An -t x1 -j $(($2 + 179 + index * 38)) -N 6 "$1" | tr -d ' 0\n') != "" ]]
}
damage_data() {
    local file offset
    for file in "$1"/*.tnsp*; do
        while IFS=: read -r offset _; do
            middle_holds_data "$file" "$offset" || continue
            head -c 4096 /dev/urandom | dd of="$file" bs=4096 seek=$(((offset + 131072) / 4096)) conv=notrunc status=none
            echo "byte $((offset + 131072)) of $(basename "$file")" >>"$1.damaged"
        done < <(grep -obUa "TnDataPg" "$file" || true)
    done
}
cp -r "$device" "$dir/data"
damage_data "$dir/data"
if out=$("$tool" check "$dir/data"); then
    echo "$out" >&2
    fail "a device with damaged data blocks was found sound"
fi
expect "maps consistent +yes" "$out"
expect "data blocks +[1-9][0-9]* of [0-9]+ do not match their content hash" "$out"
expect "Verdict: damaged" "$out"
# Each damaged block is named with where it lies, and that is a block the
# damage overwrote.
named=$(grep -oE "data block of virtual block [0-9]+ at page [0-9]+ block [0-9]+ \(byte [0-9]+ of dev(_[0-9]+)?\.tnspx?\): its content does not match its content hash" <<<"$out" || true)
[[ -n "$named" ]] || { echo "$out" >&2; fail "no damaged data block named with its place"; }
while read -r line; do
    place=$(grep -oE "byte [0-9]+ of [^)]+" <<<"$line")
    grep -qxF "$place" "$dir/data.damaged" || { echo "$out" >&2; fail "$place is not a damaged block"; }
done <<<"$named"
"$tool" demo "$dir/plain" --size-mib 64 --write-mib 2 --page-size 262144 --seed 1 --no-dedup >/dev/null ||
    fail "the demo without deduplication failed"
damage_data "$dir/plain"
out=$("$tool" check "$dir/plain") || { echo "$out" >&2; fail "a device without deduplication was not found sound"; }
expect "data blocks +not verified \(no content hashes without deduplication\)" "$out"
expect "Verdict: sound as far as checked .*the data blocks' contents are not verified" "$out"

# One superblock copy damaged: the engine falls back on the other copy,
# whose state may be older. The check names the copy, where it lies and the fallback,
# and does not call the device sound.
cp -r "$device" "$dir/copy1"
copy1=$(( 2 * 262144 + 16384 ))  # page 1 starts two pages into dev.tnsp; copy 1 four blocks into it
printf '\xff' | dd of="$dir/copy1/dev.tnsp" bs=1 seek=$((copy1 + 40)) conv=notrunc status=none
if out=$("$tool" check "$dir/copy1"); then
    echo "$out" >&2
    fail "a device with a damaged superblock copy was found sound"
fi
expect "superblock copies +copy 1 DAMAGED, copy 2 valid \(time stamp [0-9]+\); copy 2 used" "$out"
expect "superblock copy 1 at byte 16384 of page 1 \(byte $copy1 of dev.tnsp\) is damaged" "$out"
expect "falls back on superblock copy 2" "$out"
expect "Verdict: damaged \(the device opens only at the state superblock copy 2 names; the damaged copy may have named a newer one\)" "$out"
expect "What you can do: " "$out"

# The same with the default 4 MiB pages, where the search for the log's end
# reads on past the last segment file: that is where the space ends, no
# fault of the engine's to list.
"$tool" demo "$dir/big" --size-mib 64 --write-mib 16 --seed 1 >/dev/null || fail "the demo with 4 MiB pages failed"
rm -f "$dir/big/"*.log
copy1=$(( 2 * 4194304 + 16384 ))
printf '\xff' | dd of="$dir/big/dev.tnsp" bs=1 seek=$((copy1 + 40)) conv=notrunc status=none
if out=$("$tool" check "$dir/big"); then
    echo "$out" >&2
    fail "a device with a damaged superblock copy was found sound"
fi
expect "superblock copy 1 at byte 16384 of page 1 \(byte $copy1 of dev.tnsp\) is damaged" "$out"
! grep -q "the engine: " <<<"$out" || { echo "$out" >&2; fail "a read past the last segment file was listed as a fault"; }
out=$("$tool" info "$dir/big") && fail "info called a device with a damaged superblock copy sound: $out"
! grep -q "the engine: " <<<"$out" || { echo "$out" >&2; fail "info listed a read past the last segment file as a fault"; }
# The last segment file gone with the log's last page: named, by check and
# by info.
last=$(ls "$dir/big/"*.tnspx | sort -V | tail -n1)
rm "$last"
out=$("$tool" check "$dir/big") && fail "a device without its last segment file was found sound: $out"
expect "$(basename "$last") is missing: it holds page [0-9]+, the last page written that the superblock in use names" "$out"
out=$("$tool" info "$dir/big") && fail "info called a device without its last segment file sound: $out"
expect "$(basename "$last") is missing: it holds page [0-9]+, the last page written" "$out"

# A segment file cut short: the check names the file, where it was cut and
# what the engine met there.
cp -r "$device" "$dir/cut"
cut=$(ls "$dir/cut/"*.tnspx | sort -V | tail -n1)
truncate -s 600000 "$cut"
if out=$("$tool" check "$dir/cut"); then
    echo "$out" >&2
    fail "a device with a cut segment file was found sound"
fi
expect "$(basename "$cut"): 600000 bytes, but its header says [0-9]+ pages of 262144 bytes \([0-9]+ bytes\): the file was cut at byte 600000" "$out"
expect "Verdict: damaged" "$out"

# The newest data page: the last one the log state names, which a recovery
# reads. Its device id (bytes 16..23) lies under the header's CRC.
newest_file="" newest_offset=0 newest_stamp=-1
for file in "$device"/*.tnsp*; do
    while IFS=: read -r offset _; do
        stamp=$(od -An -t u8 -j $((offset + 29)) -N 8 "$file" | tr -d ' ')
        if (( stamp > newest_stamp )); then
            newest_file=$file newest_offset=$offset newest_stamp=$stamp
        fi
    done < <(grep -obUa "TnDataPg" "$file" || true)
done
[[ -n "$newest_file" ]] || fail "no data page found"
at=$((newest_offset + 16))
byte=$(od -An -t u1 -j "$at" -N 1 "$newest_file" | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$newest_file" bs=1 seek="$at" conv=notrunc status=none

if out=$("$tool" check "$device"); then
    echo "$out" >&2
    fail "a device with a damaged page header was found sound"
fi
expect "Verdict: damaged" "$out"
if "$tool" check "$dir/none" >/dev/null 2>&1; then fail "check of a missing device succeeded"; fi
echo "StorageHost check: ok"
