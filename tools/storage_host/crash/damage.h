// `StorageHost damage`: a campaign of damaged copies of a closed device.
//
//   StorageHost damage DIR [--trials N] [--seed S] [--prefix NAME] [--work W] [--map-dir FOLDER]
//
// DIR holds a closed device (the demo's, for instance); it is never changed.
// A missing DIR, a plain file, a folder without the device and a device
// another process has open are refused in words with their code (exit 1);
// the device is held open read-only while the campaign runs. The campaign
// copies it to W (made when missing, refused when not empty; a fresh
// temporary directory when none is given: removed after a run without wrong
// data, an error or a signal, kept and named after wrong data), takes a
// snapshot of LU 0
// there and overwrites a few of its blocks, closes it, and reads every
// block of every LU and of the snapshot from an undamaged copy. Then, for
// each kind of damage, N times (50 by default): a fresh copy of that
// device gets the damage, is opened with the engine and every block read is
// compared with the undamaged copy's. Kinds:
//   state-bytes     1 to 16 bytes flipped in a map state file
//   state-cut       a map state file truncated or deleted
//   dump-bytes      1 to 16 bytes flipped in an LU-map or virtual-map dump
//                   page (its header or its piece of the dump)
//   header-bytes    1 to 16 bytes flipped in a log page's header (with a
//                   data page's block descriptors)
//   segment-cut     a segment file truncated
//   segment-delete  a segment file deleted
// With --map-dir FOLDER the device keeps its maps in files in FOLDER (a
// folder inside DIR, as `demo DIR --map-dir DIR/FOLDER` leaves them), every
// copy carries them, and four more kinds damage them:
//   map-header      1 to 16 bytes flipped in a map file's first 64 bytes
//   map-table       1 to 16 bytes flipped in a map file's chunk table
//   map-chunks      1 to 16 bytes flipped in a map file's chunks
//   map-cut         a map file truncated or deleted
// Each damaged copy is opened twice, as the host asks: read-write, then
// (the same damage, a fresh copy) read-only. Each open counts once per kind
// and way: refused (13, or another code), or opened (read-only or not) and
// every block read back right, or some reads failed (13, or another code),
// or a read returned WRONG data with status 0. Ends with
// "RESULT damage trials=T wrong=W" (W over both ways) and exit status 0 only
// when W is 0. The engine's log goes to W/engine.log; a trial with wrong data or an
// answer other than 13 keeps its damaged copy, as the open found it, in
// W/kept-KIND-TRIAL.
#pragma once

#include <ostream>
#include <string>

namespace StorageHost {

bool IsDamageCommand(const std::string& command);
int RunDamageCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

extern const char kDamageUsage[];

}  // namespace StorageHost
