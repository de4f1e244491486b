#!/usr/bin/env bash
# StorageHost's refusals in words: each names what is wrong and what is
# allowed, keeps the engine's code where there is one, and exits with the
# documented status; --help prints the usage and exits 0. Nothing of the
# engine reaches the console of a run that succeeds. A failed format leaves
# nothing behind, a format over an older device's files is refused, and
# Ctrl-C on the demo or the bench removes its temporary directory.
set -euo pipefail
tool=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/storagehost-usage-XXXXXX")
trap 'rm -rf "$dir"' EXIT
unset JOTLIB_LOG_FILE
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"

fail() { echo "StorageHost usage test: $*" >&2; exit 1; }

# expect STATUS TEXT ARGS...: the run exits with STATUS and its standard
# error (or, for status 0, its standard output) holds TEXT.
expect() {
  local status=$1 text=$2; shift 2
  local out err got=0
  out=$("$tool" "$@" 2>"$dir/err") || got=$?
  err=$(<"$dir/err")
  [[ $got == "$status" ]] || fail "StorageHost $*: exit $got, expected $status; $err"
  local shown=$err
  [[ $status == 0 ]] && shown=$out
  grep -qF -- "$text" <<<"$shown" || fail "StorageHost $*: expected \"$text\" in: $shown"
}

# Help, and usage errors (2).
for help in --help -h help "format --help" "info $dir -h"; do
  expect 0 "usage: StorageHost format DIR" $help
done
expect 2 "a command is needed"
expect 2 "unknown command frobnicate"            frobnicate "$dir"
expect 2 "info needs a directory"                info --prefix dev
expect 2 "unexpected argument extra (format takes one directory" format "$dir/x" extra
expect 2 "missing value after --size-gib"        format "$dir/x" --size-gib
expect 2 "unknown option --colour for info"      info "$dir/x" --colour red
expect 2 "bad value for --size-gib: 0 (a whole number from 1" format "$dir/x" --size-gib 0
expect 2 "--prefix \"../escape\" is not allowed" format "$dir/x" --prefix ../escape
expect 2 "--prefix \"a/b\" is not allowed"       demo --prefix a/b
# Values the engine does not allow: what is allowed, and its code.
expect 2 "block size 1000 is not allowed: a block is a multiple of 512 bytes" format "$dir/x" --block-size 1000
expect 2 "ERROR_INVALID_PARAMETER (87)"           format "$dir/x" --block-size 1000
expect 2 "page size 3 is not allowed with 4096-byte blocks: a page is a multiple of 4096 bytes, at least 135168" \
  format "$dir/x" --page-size 3
expect 2 "a device of 1 MiB is not allowed with 4096-byte blocks and 4 MiB pages: the smallest is 8 MiB" \
  demo --size-mib 1
expect 2 "a device of 1 PiB is not allowed" format "$dir/x" --size-gib 1048576
expect 2 "ERROR_NOT_SUPPORTED (50)"         format "$dir/x" --size-gib 1048576
[[ ! -e $dir/x ]] || fail "a refused format left $dir/x"
# The crash commands refuse before they make their directory.
expect 2 "StorageHost crashtest: unknown option --points"      crashtest "$dir/c" --points 3
expect 2 "StorageHost powerloss: unknown option --rounds"      powerloss "$dir/c" --rounds 3
expect 2 "StorageHost powerloss: bad value for --points: many" powerloss "$dir/c" --points many
expect 2 "StorageHost crashtest: --ops must be writes, mixed, snapshots, defrag, shared-grow or shared-pool, not reads" \
  crashtest "$dir/c" --ops reads
expect 2 "StorageHost: missing value after --seed"             crashtest "$dir/c" --seed
[[ ! -e $dir/c ]] || fail "a refused crash command made $dir/c"

# No device where one is named (1).
expect 1 "$dir/none does not exist" info "$dir/none"
expect 1 "$dir/none does not exist" check "$dir/none"
expect 1 "holds no device named dev (no file dev.tnsp)" info "$dir"

# A format shows only its own lines; the engine's trace goes to --log.
out=$("$tool" format "$dir/dev" --log "$dir/engine.log" 2>"$dir/err")
[[ ! -s $dir/err ]] || fail "format wrote to standard error: $(<"$dir/err")"
[[ $(wc -l <<<"$out") -le 6 && $out == "Formatted device dev in $dir/dev"* ]] || fail "format printed: $out"
grep -q "Tn: " "$dir/engine.log" || fail "the engine's trace is not in the --log file"
for command in info check; do
  out=$("$tool" $command "$dir/dev" 2>"$dir/err")
  [[ ! -s $dir/err ]] || fail "$command wrote to standard error: $(<"$dir/err")"
  ! grep -qE "^Tn: |processor cores" <<<"$out" || fail "$command printed the engine's lines: $out"
done
[[ -z $(ls -A "$TMPDIR") ]] || fail "a successful run left its temporary engine log: $(ls "$TMPDIR")"
expect 1 "already holds a device named dev" format "$dir/dev"
expect 1 "it holds dev (choose with --prefix NAME)" info "$dir/dev" --prefix other

# A format over what an older device left (its main file gone) is refused
# and names the files.
"$tool" demo "$dir/old" --size-mib 16 --write-mib 1 --page-size 262144 >/dev/null
rm "$dir/old/dev.tnsp"
expect 1 "holds files of an older device named dev: dev.000.tnlumap, dev.tnvmap, dev_1.tnspx" format "$dir/old"

# A format that fails half-way (the volume full) removes what it made.
status=0
(trap '' XFSZ; ulimit -f 4096; exec "$tool" format "$dir/full/dev" 2>"$dir/err") || status=$?
[[ $status == 1 ]] || fail "a format on a full volume exited $status"
grep -qF "the volume is full; ERROR_DISK_FULL (112)" "$dir/err" || fail "$(<"$dir/err")"
[[ -d $dir/full && -z $(ls -A "$dir/full") ]] || fail "a failed format left: $(ls -R "$dir/full")"
rm -f "$TMPDIR"/storagehost-engine-*  # kept for a look after the failure

# Ctrl-C on the demo: the temporary directory goes, the status is 130.
"$tool" demo --size-mib 1024 --write-mib 1024 >"$dir/demo.out" 2>&1 &
demo=$!
until grep -q "engine: open finished" "$dir/demo.out" || ! kill -0 $demo 2>/dev/null; do sleep 0.1; done
kill -INT $demo
status=0
wait $demo || status=$?
[[ $status == 130 ]] || fail "the interrupted demo exited $status: $(<"$dir/demo.out")"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the interrupted demo left $(ls "$TMPDIR")"
# And on the bench: its work directory under DIR goes.
"$tool" bench "$dir/bench" --seconds 60 >"$dir/bench.out" 2>&1 &
bench=$!
until grep -q "StorageHost bench in" "$dir/bench.out" || ! kill -0 $bench 2>/dev/null; do sleep 0.1; done
kill -INT $bench
status=0
wait $bench || status=$?
[[ $status == 130 ]] || fail "the interrupted bench exited $status: $(<"$dir/bench.out")"
[[ -z $(ls -A "$dir/bench") ]] || fail "the interrupted bench left $(ls "$dir/bench")"
echo "StorageHost usage: ok"
