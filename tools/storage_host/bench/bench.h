// `StorageHost bench`: the engine measured against the volume it runs on.
//
//   StorageHost bench DIR [--seconds S] [--threads T] [--depth D] [--blocks N] [--pattern rand|seq]
//                         [--dedup on|off] [--data unique|dup|zero] [--read] [--size-mib M] [--peer on|off]
//
// DIR must exist; the run works in a fresh temporary directory under it,
// removed at the end (kept, with the engine's log, after an engine failure).
// Every figure is measured for S seconds (default 10):
//
// 1. The volume itself (volume_baseline.h), before the engine starts:
//    4 MiB writes with O_DIRECT|O_DSYNC one at a time into a scratch file
//    -> "RESULT device-seq-4m mb_per_s=..."; with --read also random 4 KiB
//    reads and sequential 1 MiB reads at depth D over what that wrote ->
//    "RESULT device-read-rand-4k blocks_per_s=... mb_per_s=..." and
//    "RESULT device-read-seq-1m mb_per_s=...". The scratch file goes then.
//    Unless --peer off, a peer on the same volume (peer_baseline.h): 4 KiB
//    writes at depth 32 into a new qcow2 image through qemu-img bench ->
//    "RESULT peer-qcow2-write-4k blocks_per_s=... mb_per_s=...", or a line
//    saying qemu-img is missing.
// 2. A new device, LU 0 of M MiB (default 4096, thin: its space grows as
//    written), 4 KiB blocks, deduplication as --dedup (default on, the
//    engine's default), opened fully with T request-worker threads (default
//    the core count) and enough packets for D requests in flight.
// 3. Writes through MultiWriteAsyncEx, D in flight (default 64), N blocks
//    each (default 1, at most 256), at LBAs drawn at random from LU 0 or
//    one after the other (wrapping at its end), each request aligned to N
//    blocks. Data: every block distinct (unique, the default), blocks drawn
//    from a set of 64 (dup: deduplication finds them) or zeros. A
//    FlushLUSync of LU 0 ends the run and counts in its time ->
//    "RESULT engine-write-<rand|seq>-<4N>k blocks_per_s=... mb_per_s=...
//    ratio_to_device=..." (the ratio of MB/s to device-seq-4m), with
//    "ratio_to_peer=..." (blocks/s to the peer's writes/s) after a peer figure.
// 4. With --read, reads through MultiReadAsyncEx, D in flight, of the
//    flushed data (so none comes from the open page): 4 KiB reads of LBAs
//    drawn at random from those written -> "RESULT engine-read-rand-4k
//    blocks_per_s=... mb_per_s=... ratio_to_device=..." (to the volume's
//    random reads), and 256-block reads in LBA order over LBAs 0 up to the
//    highest written, wrapping -> "RESULT engine-read-seq-1m mb_per_s=...
//    ratio_to_device=..." (to the volume's sequential reads). With
//    --pattern seq the data lies in the log in LBA order; after random
//    writes the sequential reads gather scattered blocks, and unwritten
//    LBAs among them read as zeros without I/O (the output says how many).
//
// MB are 10^6 bytes. Lines other than RESULT lines are for people. On a
// terminal a progress line is redrawn every second. Every request's status
// is checked: a failure ends the run with exit status 1, naming the engine's
// error; a usage error exits with 2.
#pragma once

#include <ostream>
#include <string>

namespace StorageHost {

extern const char kBenchUsage[];

bool IsBenchCommand(const std::string& command);

// `terminal`: `out` is a terminal, so progress may redraw a line there.
int RunBenchCommand(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace StorageHost
