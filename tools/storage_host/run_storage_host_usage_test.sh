#!/usr/bin/env bash
# StorageHost's refusals in words: each names what is wrong and what is
# allowed, keeps the engine's code where there is one, and exits with the
# documented status; --help prints the usage and exits 0. Nothing of the
# engine reaches the console of a run that succeeds. A failed format leaves
# nothing behind, a format over an older device's files is refused, damage
# refuses what is not a closed device, and a signal to a command that
# writes removes what it made.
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

# Help: the whole synopsis, or one command's own; usage errors (2) name
# the problem and that command's synopsis alone.
for help in --help -h help; do
  expect 0 "StorageHost damage DIR [--trials N]" $help
done
for command in format info check demo crashtest powerloss damage bench; do
  out=$("$tool" $command "$dir/x" --help) || fail "$command --help failed"
  [[ $out == "usage: StorageHost $command "* ]] || fail "$command --help printed: $out"
  [[ $(grep -c "StorageHost " <<<"$out") == 1 ]] || fail "$command --help printed other commands: $out"
done
[[ ! -e $dir/x ]] || fail "--help made $dir/x"
expect 2 "a command is needed"
expect 2 "unknown command frobnicate (commands: format, info, check, demo, crashtest, powerloss, damage, bench)" \
  frobnicate "$dir"
for args in "format $dir/x --bogus 1" "bench $dir/x --bogus" "damage $dir/x --trials 0" "crashtest --rounds many"; do
  status=0
  "$tool" $args >/dev/null 2>"$dir/err" || status=$?
  [[ $status == 2 && $(wc -l <"$dir/err") -le 5 ]] || fail "StorageHost $args: exit $status: $(<"$dir/err")"
  grep -qE "^usage: StorageHost ${args%% *} " "$dir/err" || fail "StorageHost $args: no usage line: $(<"$dir/err")"
done
expect 2 "(a whole number of GiB, digits only without a unit, from 1; the largest device is 2725 GiB" \
  format "$dir/x" --size-gib 3T
# A plain file where a directory belongs: refused in the same words and
# code, exit 1, by every command.
: >"$dir/plain"
for command in format info check demo damage bench; do
  expect 1 "$dir/plain is not a directory" $command "$dir/plain"
  expect 1 "; ERROR_DIRECTORY (267)" $command "$dir/plain"
done
# A --log file that cannot be written is refused before anything runs.
expect 1 "cannot write the log file $dir/none/engine.log" format "$dir/x" --log "$dir/none/engine.log"
[[ ! -e $dir/x ]] || fail "a refused format made $dir/x"
expect 2 "info needs a directory"                info --prefix dev
expect 2 "unexpected argument extra (format takes one directory" format "$dir/x" extra
expect 2 "missing value after --size-gib"        format "$dir/x" --size-gib
expect 2 "unknown option --colour for info"      info "$dir/x" --colour red
expect 2 "bad value for --size-gib: 0 (a whole number of GiB" format "$dir/x" --size-gib 0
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
expect 2 "ERROR_NOT_SUPPORTED (50); --size-gib takes at most 2725 with these blocks and pages" format "$dir/x" --size-gib 2726
expect 2 "the largest 41.97 GiB (45069599232 bytes); ERROR_NOT_SUPPORTED (50); --size-gib takes at most 41 with" \
  format "$dir/x" --size-gib 42 --block-size 512
[[ ! -e $dir/x ]] || fail "a refused format left $dir/x"
# The crash commands refuse before they make their directory.
expect 2 "StorageHost crashtest: unknown option --points"      crashtest "$dir/c" --points 3
expect 2 "StorageHost powerloss: unknown option --rounds"      powerloss "$dir/c" --rounds 3
expect 2 "StorageHost powerloss: bad value for --points: many" powerloss "$dir/c" --points many
expect 2 "StorageHost crashtest: --ops must be writes, mixed, snapshots, defrag, fill, shared-grow, shared-pool or low-space, not reads" \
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
expect 1 "already holds a device named dev (give another directory, or choose another name with --prefix NAME)" \
  demo "$dir/dev"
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

# damage refuses what is not a closed device of its own (missing, a file,
# empty, in use by another process) in words, with the code, and leaves no
# work directory behind.
mkdir "$dir/empty"
expect 1 "$dir/none does not exist; ERROR_PATH_NOT_FOUND (3)" damage "$dir/none"
expect 1 "$dir/plain is not a directory" damage "$dir/plain"
expect 1 "holds no device named dev (no file dev.tnsp); ERROR_FILE_NOT_FOUND (2)" damage "$dir/empty"
flock -x "$dir/dev/dev.tnsp" sleep 60 &
holder=$!
until ! flock -n -s "$dir/dev/dev.tnsp" true; do sleep 0.05; done
expect 1 "in use by another process; ERROR_SHARING_VIOLATION (32)" damage "$dir/dev"
kill $holder; wait $holder 2>/dev/null || true
[[ -z $(ls -A "$TMPDIR") ]] || fail "a refused damage left $(ls "$TMPDIR")"
# A short campaign: every count is a number, and its copies go.
"$tool" demo "$dir/small" --size-mib 16 --write-mib 1 --page-size 262144 >/dev/null
out=$("$tool" damage "$dir/small" --trials 1) || fail "damage failed: $out"
grep -qE "^RESULT damage trials=[0-9]+ wrong=0" <<<"$out" || fail "damage printed: $out"
! grep -E "^KIND" <<<"$out" | grep -qE "=-|=$| $" || fail "damage printed a count that is no number: $out"
[[ -z $(ls -A "$TMPDIR") ]] || fail "damage left $(ls "$TMPDIR")"

# A signal while a command writes (format, demo, crashtest, damage): what
# it made goes, its temporary engine log too, and the status is 128 +
# the signal. The command is stopped once its first file appears, so that
# the signal comes while it works.
interrupt() {  # interrupt SIGNAL STATUS FILES-TO-WAIT-FOR (a pattern) ARGS...
  local signal=$1 want=$2 wait_for=$3 status=0; shift 3
  "$tool" "$@" >"$dir/int.out" 2>&1 &
  local pid=$!
  until compgen -G "$wait_for" >/dev/null || ! kill -0 $pid 2>/dev/null; do :; done
  kill -STOP $pid 2>/dev/null || true
  kill -$signal $pid 2>/dev/null || true
  kill -CONT $pid 2>/dev/null || true
  wait $pid || status=$?
  [[ $status == "$want" ]] || fail "StorageHost $* on SIG$signal exited $status: $(<"$dir/int.out")"
  grep -q "^StorageHost: interrupted" "$dir/int.out" || fail "StorageHost $* on SIG$signal said: $(<"$dir/int.out")"
}
# interrupt_on_output PATTERN OUT ARGS...: runs StorageHost ARGS and sends
# it SIGINT once OUT holds a line matching PATTERN; its status in $status.
# OUT goes first: an earlier run's line would send the signal before the
# command is started (and a shell's background job ignores SIGINT till then).
interrupt_on_output() {
  local pattern=$1 out=$2; shift 2
  rm -f "$out"
  "$tool" "$@" >"$out" 2>&1 &
  local pid=$!
  until grep -q "$pattern" "$out" || ! kill -0 $pid 2>/dev/null; do sleep 0.01; done
  kill -INT $pid
  status=0
  wait $pid || status=$?
}
for signal in INT:130 TERM:143 HUP:129; do
  interrupt ${signal%:*} ${signal#*:} "$dir/formatted/dev.tnsp" format "$dir/formatted" --size-gib 2700
  [[ ! -e $dir/formatted ]] || fail "an interrupted format left $(ls -A "$dir/formatted")"
done
mkdir "$dir/kept"
touch "$dir/kept/notes"
interrupt TERM 143 "$dir/kept/dev.tnsp" format "$dir/kept" --size-gib 2700
[[ $(ls -A "$dir/kept") == notes ]] || fail "an interrupted format in a directory it did not make left $(ls -A "$dir/kept")"
interrupt INT 130 "$dir/given/dev.tnsp" demo "$dir/given" --size-mib 1024 --write-mib 1024 --map-dir "$dir/maps"
[[ ! -e $dir/given && ! -e $dir/maps ]] || fail "an interrupted demo left $(ls -A "$dir/given" "$dir/maps")"
interrupt INT 130 "$dir/crash/device/dev.tnsp" crashtest "$dir/crash" --rounds 50
[[ ! -e $dir/crash ]] || fail "an interrupted crashtest left $(ls -A "$dir/crash")"
# A signal while a round's writer runs: the writer is killed and the device
# removed under the round, and that is no lost block, failed open or dead
# child to report.
interrupt_on_output "^round 3/" "$dir/int.out" crashtest "$dir/crash" --rounds 50
[[ $status == 130 && $(tail -n1 "$dir/int.out") == "StorageHost: interrupted; the directory $dir/crash it made removed" ]] ||
  fail "the crashtest interrupted in round 3 exited $status: $(<"$dir/int.out")"
! grep -qE "FAILED|^RESULT|kept for a look" "$dir/int.out" ||
  fail "the crashtest reported its own interrupt as a failure: $(<"$dir/int.out")"
[[ ! -e $dir/crash ]] || fail "an interrupted crashtest left $(ls -A "$dir/crash")"
interrupt HUP 129 "$dir/power/device/dev.tnsp" powerloss "$dir/power" --points 400
[[ ! -e $dir/power ]] || fail "an interrupted powerloss left $(ls -A "$dir/power")"
interrupt TERM 143 "$TMPDIR/tn-damage-*/base/dev.tnsp" damage "$dir/small" --trials 50
[[ -z $(ls -A "$TMPDIR") ]] || fail "an interrupted damage left $(ls "$TMPDIR")"

# A temporary demo with its maps elsewhere: the map files go with it. In a
# log the reopen's count of page references ends at 100% of the few map
# chunks that hold entries, not at 0 of every chunk the size allows.
out=$("$tool" demo --size-mib 16 --write-mib 1 --page-size 262144 --map-dir "$dir/elsewhere")
grep -qE "^  engine: counting page references \(map chunks\) ([1-9][0-9]?)/\1 \(100%\)$" <<<"$out" ||
  fail "the demo's progress in a log: $out"
[[ ! -e $dir/elsewhere ]] || fail "the demo left its map files: $(ls -A "$dir/elsewhere")"
mkdir "$dir/own-maps"
touch "$dir/own-maps/notes"
"$tool" demo --size-mib 16 --write-mib 1 --page-size 262144 --map-dir "$dir/own-maps" >/dev/null
[[ $(ls -A "$dir/own-maps") == notes ]] || fail "the demo left its map files: $(ls -A "$dir/own-maps")"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the demo left $(ls "$TMPDIR")"

# Ctrl-C on the demo: the temporary directory goes, the status is 130.
interrupt_on_output "engine: open finished" "$dir/demo.out" demo --size-mib 1024 --write-mib 1024
[[ $status == 130 ]] || fail "the interrupted demo exited $status: $(<"$dir/demo.out")"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the interrupted demo left $(ls "$TMPDIR")"
# And on the bench: its work directory under DIR goes, and DIR when the
# bench made it.
mkdir "$dir/bench-kept"
touch "$dir/bench-kept/notes"
for bench_dir in "$dir/bench" "$dir/bench-kept"; do
  interrupt_on_output "StorageHost bench in" "$dir/bench.out" bench "$bench_dir" --seconds 60
  [[ $status == 130 ]] || fail "the interrupted bench exited $status: $(<"$dir/bench.out")"
done
[[ ! -e $dir/bench ]] || fail "the interrupted bench left the directory it made: $(ls -A "$dir/bench")"
[[ $(ls -A "$dir/bench-kept") == notes ]] || fail "the interrupted bench left $(ls -A "$dir/bench-kept")"
echo "StorageHost usage: ok"
