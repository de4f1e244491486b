#!/usr/bin/env bash
# StorageHost bench, short, in a scratch directory: the form of its output
# and its exit status, never its speed.
#   run_storage_host_bench_test.sh TOOL read|dup|zero|peer|usage
set -euo pipefail
tool=$1
mode=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/storagehost-bench-test-XXXXXX")
trap 'rm -rf "$dir"' EXIT

fail() { echo "StorageHost bench test: $*" >&2; exit 1; }
number='[0-9]+(\.[0-9]+)?'

# Each expected line ("name key key ...") appears once, with exactly those
# keys in that order, each with a number; no other RESULT line appears.
check_results() {
    local out=$1; shift
    local line pattern name keys key
    for line in "$@"; do
        read -r name keys <<<"$line"
        pattern="^RESULT $name"
        for key in $keys; do pattern+=" $key=$number"; done
        [ "$(grep -cE -- "$pattern\$" <<<"$out")" = 1 ] || { echo "$out" >&2; fail "expected one line /$pattern\$/"; }
    done
    [ "$(grep -c '^RESULT ' <<<"$out")" = $# ] || { echo "$out" >&2; fail "expected $# RESULT lines"; }
}

run_bench() {
    local out status=0
    out=$("$tool" bench "$dir" --seconds 1 --size-mib 256 "$@" 2>"$dir.err") || status=$?
    if [ "$status" != 0 ]; then cat "$dir.err" >&2; rm -f "$dir.err"; fail "bench $* exited with $status"; fi
    rm -f "$dir.err"
    # Not a terminal: no progress line redrawn with carriage returns.
    if grep -q $'\r' <<<"$out"; then fail "progress output although standard output is no terminal"; fi
    # The run's temporary directory and the volume's scratch file are gone.
    [ -z "$(ls -A "$dir")" ] || fail "left behind in $dir: $(ls -A "$dir")"
    printf '%s\n' "$out"
}

case $mode in
read)
    out=$(run_bench --read --peer off)
    check_results "$out" \
        "device-seq-4m mb_per_s" \
        "device-read-rand-4k blocks_per_s mb_per_s" \
        "device-read-seq-1m mb_per_s" \
        "engine-write-rand-4k blocks_per_s mb_per_s ratio_to_device" \
        "engine-read-rand-4k blocks_per_s mb_per_s ratio_to_device" \
        "engine-read-seq-1m mb_per_s ratio_to_device"
    ;;
dup)
    out=$(run_bench --dedup on --data dup --pattern seq --blocks 8 --threads 2 --depth 16 --peer off)
    check_results "$out" \
        "device-seq-4m mb_per_s" \
        "engine-write-seq-32k blocks_per_s mb_per_s ratio_to_device"
    ;;
zero)
    # Only zero blocks: the pages the flushes close hold nothing to count.
    out=$(run_bench --dedup off --data zero --peer off)
    check_results "$out" \
        "device-seq-4m mb_per_s" \
        "engine-write-rand-4k blocks_per_s mb_per_s ratio_to_device"
    ;;
peer)
    # The peer's line where qemu-img is installed, else a line saying it is missing.
    out=$(run_bench --dedup off)
    if command -v qemu-img >/dev/null; then
        check_results "$out" \
            "device-seq-4m mb_per_s" \
            "peer-qcow2-write-4k blocks_per_s mb_per_s" \
            "engine-write-rand-4k blocks_per_s mb_per_s ratio_to_device ratio_to_peer"
    else
        grep -q "qemu-img is missing" <<<"$out" || { echo "$out" >&2; fail "no line saying qemu-img is missing"; }
        check_results "$out" \
            "device-seq-4m mb_per_s" \
            "engine-write-rand-4k blocks_per_s mb_per_s ratio_to_device"
    fi
    ;;
usage)
    expect_usage_error() {
        local status=0
        "$tool" bench "$@" >/dev/null 2>"$dir.err" || status=$?
        grep -q "usage:" "$dir.err" || { rm -f "$dir.err"; fail "no usage text for: bench $*"; }
        rm -f "$dir.err"
        [ "$status" = 2 ] || fail "bench $* exited with $status, not 2"
    }
    expect_usage_error
    # A directory is made when missing, but a file cannot become one: refused
    # in words with exit 1, as every command refuses a file for DIR.
    : >"$dir.file"
    status=0
    "$tool" bench "$dir.file" >/dev/null 2>"$dir.err" || status=$?
    grep -q "$dir.file is not a directory (a file of that name is in the way); ERROR_DIRECTORY (267)" "$dir.err" || { cat "$dir.err" >&2; fail "bench on a file"; }
    rm -f "$dir.file" "$dir.err"
    [ "$status" = 1 ] || fail "bench on a file exited with $status, not 1"
    expect_usage_error "$dir" --pattern diagonal
    expect_usage_error "$dir" --dedup maybe
    expect_usage_error "$dir" --peer maybe
    expect_usage_error "$dir" --data random
    expect_usage_error "$dir" --blocks 0
    expect_usage_error "$dir" --blocks 257
    expect_usage_error "$dir" --depth x
    expect_usage_error "$dir" --seconds
    expect_usage_error "$dir" --turbo
    [ -z "$(ls -A "$dir")" ] || fail "a refused run left $(ls -A "$dir")"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "StorageHost bench $mode: ok"
