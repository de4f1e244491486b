// What the crash commands of StorageHost share: the test device's geometry
// and optional page cap, the work directory and the writer's operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "interrupt_cleanup.h"
#include "storage_host.h"

namespace StorageHost::Crash {

enum class Ops;

// Small pages and segments, so that a short run fills pages, starts new
// segment files and writes many superblocks. The shared-pool operations get
// an LU 0 of a quarter of the size (a hash database of one bucket) and room
// in the virtual map for the other LUs' blocks. `segmentPages` pages per
// segment file: with the default every page of segment 0 is taken at
// format, with more its file grows as the log goes on (the page space holds
// pages ahead of the log there). Low on space under a cap of `pageLimit`
// pages (0: none), LU 0 grows with the cap, so that the space runs near full.
Geometry TestGeometry(Ops ops, std::uint32_t segmentPages, std::uint32_t pageLimit);
// LBAs [0, WritableBlocks) are written; the rest of LU 0 never is, and must
// read zeros after every crash.
std::uint64_t WritableBlocks(const Geometry& geometry);

// The test device's file-name prefix: segment 0 is "dev.tnsp", segment n
// "dev_<n>.tnspx".
constexpr char kTestPrefix[] = "dev";
// The smallest page cap a crash command takes: LU 0 alone holds 16 pages'
// worth of blocks. Only the fill workload runs there, as it takes the
// engine's refusals; the others must never be refused, and need room for
// LU 0, the engine's reserve (three sets of map dumps and 8 pages), the
// pages a recovery keeps held and those defragmentation is emptying: caps
// of 32, 48 and 64 pages refused their writes, snapshots, flushes or LU
// creations, and long runs at 96 refused the mixed and snapshot workloads'
// flushes and writes now and then. (A randomly overwritten page comes free
// only once every block in it was written again, so about 128 pages keep
// the space from filling up.)
constexpr std::uint32_t kMinPageLimit = 16;
// The test device's pages per segment file unless a run asks for others,
// and the fewest and most the engine formats with: segment 0 must hold the
// device root's two pages before the log's first, and a segment's blocks
// (of 4096 bytes, 64 to a small page) must fit in 32 bits.
constexpr std::uint32_t kTestSegmentPages = 4;
constexpr std::uint32_t kFewestSegmentPages = 2;
constexpr std::uint32_t kMostSegmentPages = 0xFFFFFFFFu / (kSmallPageSize / 4096);
constexpr std::uint32_t kMinPageLimitUnrefused = 128;
// The pool's six LUs and their dumps take more: at 96 and 128 pages its
// flushes and writes were refused.
constexpr std::uint32_t kMinPageLimitPool = 256;

// The folder inside the device directory that holds the maps' files when a
// run keeps its maps in files: every copy of the directory carries them.
constexpr char kMapFolder[] = "maps";

// The test device in `directory`. `pageLimit` non-zero caps its page space,
// which then reuses freed pages; `mapFiles` keeps its maps in files in the
// map folder (made here when missing); `defrag` has every open defragment.
// The device stores none of them, so every open of it must come through
// here with the same values.
HostDevice TestDevice(const std::string& directory, std::uint32_t pageLimit, bool mapFiles, bool defrag);

// The directory a crash command works in: the one given (made when missing,
// refused when it is not empty), or a fresh temporary one, removed at the
// end unless kept for a look after a failure.
class WorkDirectory {
public:
    WorkDirectory() = default;
    ~WorkDirectory();
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    // Empty on success, else what went wrong.
    std::string Prepare(const std::string& given, const std::string& temporaryName);
    const std::string& Path() const { return m_Path; }
    std::string Sub(const std::string& name) const { return m_Path + "/" + name; }
    // A temporary directory stays; says where on `err`.
    void KeepAfterFailure(std::ostream& err);
    // Routes the engine's log into the directory unless the caller chose a
    // file; the children inherit it.
    void SendEngineLogHere();
    // On a signal, what the command made goes: the directory when it made
    // it, else what it made inside.
    void RemoveOnInterrupt(InterruptCleanup* interrupt) const;

private:
    std::string m_Path;
    bool m_Temporary = false;
    bool m_Made = false;
    bool m_Keep = false;
};

// ", page limit N" for a command's first line; empty without a cap.
std::string PageLimitText(std::uint32_t pageLimit);
// ", N pages per segment" for a command's first line; empty for the default.
std::string SegmentPagesText(std::uint32_t segmentPages);
// Empty when no segment file of the test device in `directory` starts at or
// past `pageLimit` (0: no cap), else which one does (or that the directory
// could not be listed). A capped space must never grow past its cap, not
// even while it recovers from a crash.
std::string SegmentPastPageLimit(const std::string& directory, std::uint32_t pageLimit, std::uint32_t segmentPages);

// The writer's operations: writes alone; the mixed operations; the mixed
// operations with snapshots; writes while the host keeps asking the engine
// to defragment; a space filled with snapshots held until it refuses, then
// given room back by unmaps and removals while copies and writes go on;
// pairs of LBAs sharing a block while LU 0 grows; blocks from a small pool
// of contents shared across several LUs; one-block writes to random LBAs of
// an LU 0 sized to hold a capped space at its low-space mark.
enum class Ops { Writes, Mixed, Snapshots, Defrag, Fill, SharedGrow, SharedPool, LowSpace };

// The smallest cap `ops` runs in without a refusal it cannot take, with
// segments of the default size.
constexpr std::uint32_t MinPageLimit(Ops ops) {
    return ops == Ops::Fill ? kMinPageLimit : ops == Ops::SharedPool ? kMinPageLimitPool : kMinPageLimitUnrefused;
}

// Whether the writer works on several LUs or grows them (the mixed
// operations, with or without snapshots, filling, and the shared-block
// ones): the checks then judge the LUs the device lists.
bool MixedOps(Ops ops);

// While it lives, asks the engine every few milliseconds to defragment
// every segment below 80 percent referenced (nothing when `on` is false).
class DefragDriver {
public:
    DefragDriver(CTarnixCoreBase* engine, bool on);
    ~DefragDriver();
    DefragDriver(const DefragDriver&) = delete;
    DefragDriver& operator=(const DefragDriver&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The --ops word of `ops`.
const char* OpsName(Ops ops);
// ", mixed operations" (", snapshot operations", ", defragmentation") for a
// command's first line; empty for writes alone.
std::string OpsText(Ops ops);

// ", no deduplication" for a command's first line; empty with it.
std::string DedupText(bool dedup);
// ", maps in files" for a command's first line; empty with the maps in memory.
std::string MapFilesText(bool mapFiles);
// ", no defragmentation" for a command's first line; empty with it.
std::string DefragText(bool defrag);

std::uint64_t RandomSeed();

}  // namespace StorageHost::Crash
