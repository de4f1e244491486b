// The writer of the crash tests: asynchronous writes of test blocks to
// random LBAs of LU 0, each with a generation of its own, and FlushLUSync at
// random points, every step recorded in a journal first.
//
// No two writes in flight overlap: the engine may complete overlapping
// writes in either order, and the journal could then not tell which one the
// device holds. Before a flush every write has completed, so a flush makes
// every write recorded before it durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash_journal.h"
#include "tarnix_core.h"

namespace StorageHost::Crash {

struct WorkloadOptions {
    std::uint64_t Seed = 0;     // of the block contents
    std::uint64_t Choices = 0;  // of the LBAs, request sizes and flush points
    std::uint64_t FirstGeneration = 1;
    std::uint64_t WritableBlocks = 0;  // the writes stay in LBAs [0, WritableBlocks)
    bool FillFirst = false;     // first write every writable LBA once, in order
    std::uint64_t Requests = 0;  // random writes (after the fill)
    std::uint32_t MaxRequestBlocks = 8;
    std::uint32_t Depth = 8;        // writes in flight
    std::uint32_t FlushOneIn = 32;  // a flush after about one request in this many; 0: none
    std::uint32_t StopAtFlush = 0;  // n > 0: stop right after the n-th flush returned
};

struct WorkloadResult {
    std::uint32_t Error = 0;  // the engine's code of the failed step
    std::string Step;         // "write", "flush", "journal"
    std::uint64_t NextGeneration = 0;
    std::uint64_t Writes = 0;   // requests submitted
    std::uint64_t Flushes = 0;
    bool Stopped = false;  // at StopAtFlush
};

struct Extent {
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
};

class WriteWindow;

struct WriteSlot {
    WriteWindow* Window = nullptr;
    std::vector<std::uint8_t> Buffer;
    Extent Where;
    bool Busy = false;
};

// The writes in flight, each with a buffer of its own that the engine may
// read until the write's completion. A slot for an extent is given only
// while no write in flight overlaps it. The destructor waits for them all.
class WriteWindow {
public:
    WriteWindow(std::uint32_t depth, std::size_t bufferBytes);
    ~WriteWindow();
    WriteWindow(const WriteWindow&) = delete;
    WriteWindow& operator=(const WriteWindow&) = delete;

    // A slot for `extent`, once one is free and no write in flight overlaps.
    WriteSlot* Acquire(const Extent& extent);
    // The same without waiting: null when Acquire would wait.
    WriteSlot* TryAcquire(const Extent& extent);
    // A write the engine refused: its slot is free again.
    void Abandon(WriteSlot* slot) { Complete(slot, 0); }
    void Drain();
    // The status of the first write that completed with an error, or 0.
    std::uint32_t FirstError();

    // The engine's completion routine; the context is the slot.
    static void Completion(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                           std::uint32_t status);

private:
    void Complete(WriteSlot* slot, std::uint32_t status);
    WriteSlot* Free(const Extent& extent) const;
    static WriteSlot* Take(WriteSlot* slot, const Extent& extent);

    std::vector<std::unique_ptr<WriteSlot>> m_Slots;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::uint32_t m_Error = 0;
};

// Runs on `core` (LU 0 of blocks of `blockSize`); returns with no write in
// flight.
WorkloadResult RunWorkload(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options,
                           JournalSink& journal);

}  // namespace StorageHost::Crash
