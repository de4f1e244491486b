// The crash-consistency commands of StorageHost.
//
//   StorageHost crashtest [DIR] [--rounds N] [--seed S] [--kill-within-ms M] [--page-limit P]
//                         [--ops writes|mixed|snapshots|defrag|fill|shared-grow|shared-pool]
//                         [--dedup on|off] [--map-dir on|off] [--rebuild-maps on|off]
//                         [--segment-pages N] [--defrag on|off]
//       rounds of: a child StorageHost writes to a small device and is killed
//       with SIGKILL at a chosen moment; this process then opens the device
//       itself and checks its LUs and every block of them against what the
//       child's journal allows. Ends with
//       "RESULT crashtest rounds=N lost=0 corrupt=0 failed_opens=0 child_errors=0"
//       and exit status 0 only when all of them are 0 (with --page-limit
//       also " past_limit=0": checks that found a segment file past the cap;
//       with --ops snapshots or fill also " snapshot_mismatch=0": snapshot lists the
//       journal does not allow, snapshots that did not open, size or close
//       as snapshot LUs).
//   StorageHost powerloss [DIR] [--seed S] [--points N] [--requests R] [--page-limit P]
//                         [--ops writes|mixed|snapshots|defrag|fill|shared-grow|shared-pool]
//                         [--dedup on|off] [--map-dir on|off] [--rebuild-maps on|off]
//                         [--segment-pages N] [--defrag on|off]
//       writes to a small device in this process while a hook of the
//       completion port sees every write of its files; at N to 2N writes
//       spread over the run it copies the device directory as a power loss
//       would leave it (before the write, and with the write torn after its
//       first block or its first half), then opens each copy and checks it
//       the same way. Ends with
//       "RESULT powerloss points=P images=I lost=0 corrupt=0 failed_opens=0"
//       (with --page-limit also " past_limit=0", with --ops snapshots also
//       " snapshot_mismatch=0", as above).
//   StorageHost crashchild ...
//       the child of crashtest; not for direct use.
//
// --ops mixed runs the writer's mixed operations (write-same, copies,
// unmaps, flushes of every LU, a second LU and grown LUs) besides its
// writes; --ops snapshots adds snapshots of both LUs, their removal and
// reverts to them, and the checks read every snapshot as a snapshot LU;
// --ops fill fills the space one block at a time with a snapshot of LU 0
// every 25 steps until 40 steps were refused (112), then gives it room back
// with unmaps, copies and snapshot removals, and fills it again: a refused
// step must never have happened, a flush or removal may be refused too,
// and every acknowledged step must survive a clean close;
// --ops shared-grow shares blocks between pairs of LU 0 LBAs while LU 0
// grows; --ops shared-pool writes contents from a small pool to a small
// LU 0 and five more LUs (see crash_workload.h);
// --ops writes (the default) only writes LU 0 and flushes it. --dedup off
// formats the device without deduplication (the default is on): the
// writer then leaves out write-same and copies, which need it.
//
// --rebuild-maps on: before each check the device is opened with its maps
// rebuilt from the log (RebuildMaps), and that open is cut: crashtest's
// child is killed, mostly in the open's second half, where the rebuild's
// checkpoint writes the new dumps; powerloss copies the device at points
// among that open's writes, checks each copy, then closes the rebuilt
// device. Every check's own open is a plain one: it recovers from the
// superblock the cut left, maybe the one the rebuild found.
//
// --map-dir on keeps the maps in files (the map-directory mode) in the
// folder "maps" of the device directory, so that every copy of the device
// carries them; the power cuts see their writes as they see the segment
// files'. Off (the default) keeps them in memory with state files.
//
// --defrag off opens the device without defragmentation every time (on,
// the default, has it move the live blocks of fragmented segments while the
// writer runs; --ops defrag needs it, and so does --ops low-space under a
// cap): a capped space then gets pages back only as the log supersedes
// them, and a writer short of room waits for those still on their way back.
// --ops fill brings the space to its reserve (powerloss's writer, which
// stops after 20 s, does so at 32 pages, at 128 only with deduplication and
// thousands of --requests, at 256 not at all).
//
// --page-limit P (0, the default: none; else at least 128, 256 for
// --ops shared-pool, or 16 with
// --ops fill, the one workload that takes the engine's refusals) caps the test
// device's page space at P pages, so that the run reuses freed pages instead
// of taking fresh ones; every open of the device, in this process and in
// each child, gives the cap, which the device does not store.
//
// DIR (made when missing; it must be empty) holds the devices, the engine's
// log and the children's output (crashtest also keeps every child's journal
// in journal.log and the device as the last check found it, before the
// check opened it, in device-before-check; powerloss keeps the writer's
// journal in journal.log, and names the lines an image that failed
// replays); without DIR a temporary directory is used, removed after a run
// that passed.
#pragma once

#include <ostream>
#include <string>

#include "crash_options.h"

namespace StorageHost {

bool IsCrashCommand(const std::string& command);
int RunCrashCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace StorageHost
