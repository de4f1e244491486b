#!/usr/bin/env bash
# Runs FabricGateTest in scratch folders and checks its output and the file
# it leaves. The serial number and the worker-cores line depend on the
# machine and are masked before comparing.
#   run_script_test.sh <FabricGateTest> <plug-in-written nvmf.conf> <expected nvmf.conf> <scratch dir>
set -euo pipefail
program=$(realpath "$1") seed=$(realpath "$2") expected=$(realpath "$3") scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "FAIL: $*" >&2; exit 1; }
mask() { sed -E -e $'s/^  SN [0-9]+\r$/  SN <generated>\r/' -e '/^  WorkerCores /d' "$1"; }

# 1. A file the plug-in wrote: the script succeeds silently and rewrites it.
mkdir "$scratch/script"
cp "$seed" "$scratch/script/nvmf.conf"
status=0
out=$(cd "$scratch/script" && "$program") || status=$?
[[ $status -eq 0 ]] || fail "script run exited $status: $out"
[[ -z $out ]] || fail "script run printed: $out"
cmp <(mask "$scratch/script/nvmf.conf") <(mask "$expected") ||
  fail "rewritten nvmf.conf differs from $expected"
ls "$scratch/script" | grep -qv '^nvmf.conf$' && fail "temporary file left behind"

# 2. No nvmf.conf: file-not-found from the file manager, exit status 2.
mkdir "$scratch/missing"
status=0
out=$(cd "$scratch/missing" && "$program") || status=$?
[[ $status -eq 2 ]] || fail "missing-file run exited $status"
[[ $out == *$'Code:\t0x80070002\n'* ]] || fail "missing-file code line: $out"
[[ $out == *$'Source:\tNvmfCfgFileMgr::Open@27'* ]] || fail "missing-file source line: $out"
[[ $out == *"File:"*"/missing/nvmf.conf was not found"* ]] || fail "missing-file run does not name the file: $out"

# Help, and a usage error for an argument (it takes none).
out=$("$program" --help) || fail "--help failed"
[[ $out == "usage: FabricGateTest"* ]] || fail "--help printed: $out"
status=0
"$program" extra 2>/dev/null || status=$?
[[ $status -eq 2 ]] || fail "an argument gave exit $status"

# 3. The file already lists image A: the duplicate fails the script (code
#    0x40000000, whose low byte is 0, still exits non-zero) and the file stays.
mkdir "$scratch/duplicate"
sed $'s|^\\[Image\\]\r$|[Image]\r\\\n  File C:/FabricGateTest/imageA.img\r|' "$seed" \
  > "$scratch/duplicate/nvmf.conf"
grep -q 'imageA.img' "$scratch/duplicate/nvmf.conf" || fail "could not seed image A"
cp "$scratch/duplicate/nvmf.conf" "$scratch/duplicate.before"
status=0
out=$(cd "$scratch/duplicate" && "$program") || status=$?
[[ $status -ne 0 ]] || fail "duplicate run exited 0"
[[ $out == *$'Code:\t0x40000000\n'* ]] || fail "duplicate code line: $out"
[[ $out == *$'Source:\tNvmfCfgImageSectionMgr::AddImagePath@51'* ]] || fail "duplicate source: $out"
cmp "$scratch/duplicate/nvmf.conf" "$scratch/duplicate.before" || fail "failed run changed the file"

echo "FabricGateTest script: 4 passed, 0 failed"
