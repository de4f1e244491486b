// The writer of the crash tests: asynchronous writes of test blocks to
// random LBAs, each with a generation of its own, and FlushLUSync at random
// points, every step recorded in a journal first.
//
// With the mixed operations, the writer also writes one block's content to
// a range (write-same, the content fresh or read from the device), copies
// ranges within an LU (overlapping ones too), unmaps ranges, makes a second
// LU early in the run, grows an LU and writes its new blocks, and flushes
// every LU. Write-same and copies need deduplication: on a device without
// it their share goes to writes.
//
// With snapshots besides, the writer also snapshots LU 0 and the second
// LU, removes the newest, a middle or the oldest (often the only) snapshot
// of an LU, reverts an LU to its newest snapshot, and grows an LU right
// before it creates the second one. Every snapshot call waits for the
// steps in flight first, so that a snapshot holds what its LU held when it
// was called. The writer knows its snapshots by the serial in their user
// ids, drawn from the generations, and finds those of an earlier run on
// the device when it starts.
//
// Filling (with the mixed operations besides), the writer runs one
// one-block step at a time on LU 0: writes and copies with a snapshot of
// LU 0 every few steps, none removed, until the engine refused several
// steps with ERROR_DISK_FULL; then unmaps, copies, writes and the removal
// of the oldest snapshots give it room back for a while, and it fills
// again, for at most 20 s. A step refused with 112 is journaled as refused (it must never
// have happened); a flush or a removal refused with 112 journals no
// return (the flush made nothing durable, the snapshot may still be
// there); any other failure is the writer's error. What the engine
// acknowledged must survive a clean close all the same.
//
// The shared-block operations share blocks between LBAs while the hash
// database that counts them changes shape. With LU 0 growing: pairs of LU 0
// LBAs take one content (a write and a copy of it, or a second write of its
// content), single LBAs are overwritten, and LU 0 grows now and then by a
// large factor, so that the database a crash makes the next open rebuild
// has more buckets than the one the pairs were counted in. With a small
// pool: LU 0 is small (a database of few buckets) and the writer makes more
// LUs, writing to all of them contents drawn from a pool larger than the
// database holds, besides copies, unmaps and plain writes.
//
// No two steps in flight overlap, a copy's source included: the engine may
// complete overlapping steps in either order, and a copy reads its source
// when it runs, so the journal could not tell what the device holds.
// Before a flush every step has completed, so a flush makes every step of
// its LU recorded before it durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash_journal.h"
#include "crash_setup.h"
#include "tarnix_core.h"

namespace StorageHost::Crash {

// The shared-block operations of a workload, if any.
enum class SharedWork { None, GrowLu0, Pool };

SharedWork SharedWorkOf(Ops ops);

struct WorkloadOptions {
    std::uint64_t Seed = 0;     // of the block contents
    std::uint64_t Choices = 0;  // of the LBAs, request sizes and flush points
    std::uint64_t FirstGeneration = 1;
    std::uint64_t WritableBlocks = 0;  // LU 0's writes stay in LBAs [0, WritableBlocks)
    bool FillFirst = false;     // first write every writable LBA of LU 0 once, in order (not the pool)
    // Before the random steps, unflushed random writes bring a capped space
    // (PageLimit) down to its low-space mark: no more than an eighth of the
    // cap beyond the engine's reserve (EngineReservePages) left free.
    bool DownToLowSpace = false;
    bool StopAfterFill = false;  // the pool: stop right after its own fill (a crash then finds that state)
    std::uint64_t Requests = 0;  // random steps (after the fill)
    std::uint32_t MaxRequestBlocks = 8;
    std::uint32_t Depth = 8;        // steps in flight
    std::uint32_t FlushOneIn = 32;  // a flush after about one step in this many; 0: none
    std::uint32_t StopAtFlush = 0;  // n > 0: stop right after the n-th flush returned
    bool Mixed = false;             // the mixed operations besides writes
    bool Snapshots = false;         // with Mixed: the snapshot operations too
    bool Fill = false;              // with Mixed: fill the space, then give it room back
    SharedWork Shared = SharedWork::None;  // with Mixed: these instead of the mixed operations
    // Mixed: the size LU 0 was made with. Its LBAs [WritableBlocks,
    // LuBlocks) are never written, nor the same share at the end of a new
    // LU's first size; a grown LU's new blocks are.
    std::uint64_t LuBlocks = 0;
    // The page space's cap (0: none) and its page size: with a cap the
    // snapshots held at a time are as many as leave half the cap's pages
    // for what is not live data (see MostSnapshots).
    std::uint32_t PageLimit = 0;
    std::uint32_t PageSize = 0;
    // Of a capped space, the pages the engine keeps back for its close and
    // its recovery (the map dumps and, with deduplication, the hash
    // database's dump); they hold no live data.
    std::uint32_t EngineReservePages = 0;
};

// The pages the engine keeps back in the test device's capped space: its
// map dumps twice and a few more; with deduplication, the hash database's
// dump as well (15 pages of 256 KiB).
constexpr std::uint32_t EngineReservePages(bool dedup) {
    return dedup ? 32 : 16;
}

// The low-space operations: one-block writes (a page comes free only once
// defragmentation empties it) and few flushes, after unflushed ones that
// bring the capped space down to its low-space mark.
void SetLowSpace(WorkloadOptions* options);

// Snapshots the writer holds at most. Sized so the workload cannot fill a
// capped space: its live data at most is its LUs' blocks (LU 0 and the
// second LU, each grown to its limit) plus, for every snapshot, a full copy
// of LU 0 (every block overwritten since it was taken), and that must fit
// in half the cap's pages at the log's packing (a data page also carries
// map chunks: about 7/8 of its slots hold data), once the engine's
// reserve is taken off. The other half is for the pages defragmentation is
// emptying and those recent writes and dumps hold. Without a cap, or with
// room for more, 4; at least 1.
std::size_t MostSnapshots(const WorkloadOptions& options, std::uint32_t blockSize);

struct WorkloadResult {
    std::uint32_t Error = 0;  // the engine's code of the failed step
    std::string Step;         // "write", "flush", "journal", ...
    std::uint64_t NextGeneration = 0;
    std::uint64_t Writes = 0;   // write requests submitted
    std::uint64_t SameWrites = 0;
    std::uint64_t Copies = 0;
    std::uint64_t Unmaps = 0;
    std::uint64_t Flushes = 0;
    std::uint64_t Creates = 0;  // LUs made
    std::uint64_t Grows = 0;
    std::uint64_t SnapshotsMade = 0;
    std::uint64_t Removals = 0;
    std::uint64_t Reverts = 0;
    std::uint64_t Refusals = 0;  // steps refused with ERROR_DISK_FULL (Fill)
    std::uint64_t PoolWrites = 0;  // writes of a pool content
    bool Stopped = false;  // at StopAtFlush
};

struct Extent {
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;  // 0: none
    std::uint32_t Lun = 0;
};

class WriteWindow;

struct WriteSlot {
    WriteWindow* Window = nullptr;
    std::vector<std::uint8_t> Buffer;
    Extent Where;
    Extent Also;  // a copy's source; none for other steps
    bool Busy = false;
};

// The steps in flight, each with a buffer of its own that the engine may
// read until the step's completion. A slot for one or two extents is given
// only while no step in flight overlaps either. The destructor waits for
// them all.
class WriteWindow {
public:
    WriteWindow(std::uint32_t depth, std::size_t bufferBytes);
    ~WriteWindow();
    WriteWindow(const WriteWindow&) = delete;
    WriteWindow& operator=(const WriteWindow&) = delete;

    // A slot for `extent` (and `also`), once one is free and no step in
    // flight overlaps.
    WriteSlot* Acquire(const Extent& extent, const Extent& also = {});
    // The same without waiting: null when Acquire would wait.
    WriteSlot* TryAcquire(const Extent& extent, const Extent& also = {});
    // A step the engine refused: its slot is free again.
    void Abandon(WriteSlot* slot) { Complete(slot, 0); }
    // A synchronous step ended with `status`: its slot is free again.
    void Release(WriteSlot* slot, std::uint32_t status) { Complete(slot, status); }
    void Drain();
    // The status of the first step that completed with an error, or 0.
    std::uint32_t FirstError();

    // The engine's completion routine; the context is the slot.
    static void Completion(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                           std::uint32_t status);

private:
    void Complete(WriteSlot* slot, std::uint32_t status);
    WriteSlot* Free(const Extent& extent, const Extent& also) const;
    static WriteSlot* Take(WriteSlot* slot, const Extent& extent, const Extent& also);

    std::vector<std::unique_ptr<WriteSlot>> m_Slots;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::uint32_t m_Error = 0;
};

// Runs on `core` (blocks of `blockSize`); returns with no step in flight.
WorkloadResult RunWorkload(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options,
                           JournalSink& journal);

}  // namespace StorageHost::Crash
