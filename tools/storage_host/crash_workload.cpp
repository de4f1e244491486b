/*
 * Implements the crash writer on top of a window of in-flight writes. WriteWindow owns a fixed set
 * of slots, each with its own buffer; Acquire blocks until a slot is free and no busy slot's
 * extent overlaps the new one, and engine threads free slots through the static Completion, which
 * also keeps the first nonzero status. Writer drives the window: an optional sequential fill, then
 * random writes, each filled with a (seed, LBA, generation) pattern, journaled before it is
 * submitted, and sometimes followed by a drain and a flush. All slot state is shared between the
 * writer and engine threads under one mutex, and every failure path abandons its slot so Drain can
 * return.
 */
#include "crash_workload.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

namespace StorageHost::Crash {

WriteWindow::WriteWindow(std::uint32_t depth, std::size_t bufferBytes) {
    // A depth of 0 still gets one slot, so Acquire can ever succeed.
    for (std::uint32_t i = 0; i < std::max(depth, 1u); ++i) {
        auto slot = std::make_unique<WriteSlot>();
        // The back pointer lets the static Completion reach the window from the slot alone;
        // unique_ptr keeps each slot's address fixed while the vector grows.
        slot->Window = this;
        slot->Buffer.resize(bufferBytes);
        m_Slots.push_back(std::move(slot));
    }
}

WriteWindow::~WriteWindow() { Drain(); }

WriteSlot* WriteWindow::Acquire(const Extent& extent) {
    std::unique_lock<std::mutex> hold(m_Lock);
    WriteSlot* slot = nullptr;
    // The predicate stores the slot it found, so Take marks exactly that one; it is re-evaluated
    // after each notify from Complete.
    m_Wake.wait(hold, [&] { return (slot = Free(extent)) != nullptr; });
    return Take(slot, extent);
}

WriteSlot* WriteWindow::TryAcquire(const Extent& extent) {
    std::lock_guard<std::mutex> hold(m_Lock);
    WriteSlot* slot = Free(extent);
    return slot != nullptr ? Take(slot, extent) : nullptr;
}

void WriteWindow::Drain() {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Wake.wait(hold, [this] {
        // Done only when no slot is busy, i.e. every submitted or abandoned write has gone through
        // Complete.
        return std::none_of(m_Slots.begin(), m_Slots.end(), [](const auto& slot) { return slot->Busy; });
    });
}

std::uint32_t WriteWindow::FirstError() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Error;
}

void WriteWindow::Completion(void* context, std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t status) {
    auto* slot = static_cast<WriteSlot*>(context);
    slot->Window->Complete(slot, status);
}

void WriteWindow::Complete(WriteSlot* slot, std::uint32_t status) {
    // Notified under the lock: once it is free the writer may destroy the
    // window, and an engine thread must not touch it any more.
    std::lock_guard<std::mutex> hold(m_Lock);
    slot->Busy = false;
    // Only the first error is kept; later ones are dropped, but their slots are still freed.
    if (status != 0 && m_Error == 0) {
        m_Error = status;
    }
    m_Wake.notify_all();
}

// Every slot is scanned: a busy overlapping slot refuses the extent even after a free slot was
// seen. The ranges are half-open; e.g. busy [10,14) and a request [13,15) overlap since 10<15 and
// 13<14, while [14,16) does not.
WriteSlot* WriteWindow::Free(const Extent& extent) const {
    WriteSlot* free = nullptr;
    for (const auto& slot : m_Slots) {
        if (!slot->Busy) {
            free = free != nullptr ? free : slot.get();
        } else if (slot->Where.Lba < extent.Lba + extent.Blocks && extent.Lba < slot->Where.Lba + slot->Where.Blocks) {
            return nullptr;  // overlaps a write in flight
        }
    }
    return free;
}

WriteSlot* WriteWindow::Take(WriteSlot* slot, const Extent& extent) {
    // Called with m_Lock held by Acquire or TryAcquire, so marking busy and checking overlap are
    // one step.
    slot->Busy = true;
    slot->Where = extent;
    return slot;
}

namespace {

constexpr std::uint32_t kLun = 0;
constexpr std::uint32_t kJournalFailed = 31;  // the journal refused a line: nothing more may be done

class Writer {
public:
    Writer(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options, JournalSink& journal)
        : m_Core(core),
          m_BlockSize(blockSize),
          m_Options(options),
          m_Journal(journal),
          m_Choices(options.Choices),
          m_Window(options.Depth, std::size_t{std::max(options.MaxRequestBlocks, 1u)} * blockSize) {
        m_Result.NextGeneration = options.FirstGeneration;
    }

    WorkloadResult Run() {
        const std::uint32_t most = std::max(m_Options.MaxRequestBlocks, 1u);
        const std::uint64_t writable = m_Options.WritableBlocks;
        // The fill moves in steps of `most` blocks and Clip shortens the last; e.g. 20 writable
        // blocks with most 8 give writes at 0 (8), 8 (8) and 16 (4).
        for (std::uint64_t lba = 0; m_Options.FillFirst && lba < writable && Going(); lba += most) {
            Step(Extent{lba, Clip(lba, most)});
        }
        // With no writable blocks the random phase is skipped, so the modulo below never divides
        // by zero.
        for (std::uint64_t i = 0; i < m_Options.Requests && writable != 0 && Going(); ++i) {
            const std::uint64_t lba = m_Choices() % writable;
            // Sizes run from 1 to most and are then clipped at the end of the range; e.g. lba =
            // writable-2 with a drawn size of 5 writes 2 blocks.
            Step(Extent{lba, Clip(lba, static_cast<std::uint32_t>(1 + m_Choices() % most))});
        }
        // Waits for every submitted write before reading the window's error, so a failure
        // completed after the last Acquire is still caught.
        m_Window.Drain();
        if (m_Result.Error == 0 && m_Window.FirstError() != 0) {
            Fail("write", m_Window.FirstError());
        }
        return m_Result;
    }

private:
    bool Going() const { return m_Result.Error == 0 && !m_Result.Stopped; }

    std::uint32_t Clip(std::uint64_t lba, std::uint32_t blocks) const {
        // lba is always below WritableBlocks here (fill bound or modulo), so the subtraction
        // cannot wrap.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, m_Options.WritableBlocks - lba));
    }

    // One write, then perhaps a flush.
    void Step(const Extent& extent) {
        // The flush draw is taken only after a successful write, because && skips it otherwise.
        if (Write(extent) && m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
            Flush();
        }
    }

    bool Write(const Extent& extent) {
        WriteSlot* slot = m_Window.Acquire(extent);
        // A failure reported by an earlier completion ends the run before this write; the slot
        // just acquired is handed back.
        if (const std::uint32_t error = m_Window.FirstError(); error != 0) {
            m_Window.Abandon(slot);
            return Fail("write", error);
        }
        // The generation is used up even if the journal or the submission then fails.
        const std::uint64_t generation = m_Result.NextGeneration++;
        for (std::uint32_t i = 0; i < extent.Blocks; ++i) {
            const std::span<std::uint8_t> block(slot->Buffer.data() + std::size_t{i} * m_BlockSize, m_BlockSize);
            FillBlock(block, {m_Options.Seed, extent.Lba + i, generation});
        }
        // Journaled before submission, so any write the engine may hold already has its record
        // when a crash comes.
        if (!m_Journal.Record(JournalEvent::OfWrite(extent.Lba, extent.Blocks, generation))) {
            m_Window.Abandon(slot);
            return Fail("journal", kJournalFailed);
        }
        // The slot's buffer is the data; the slot stays busy, and so its buffer untouched, until
        // Completion frees it.
        const std::uint32_t error = m_Core->MultiWriteAsyncEx(kLun, extent.Lba, slot->Buffer.data(), extent.Blocks,
                                                              &WriteWindow::Completion, slot);
        if (error != 0) {
            m_Window.Abandon(slot);
            return Fail("write", error);
        }
        ++m_Result.Writes;
        return true;
    }

    bool Flush() {
        // Every write recorded so far completes first: the flush covers them all.
        m_Window.Drain();
        if (const std::uint32_t error = m_Window.FirstError(); error != 0) {
            return Fail("write", error);
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        const std::uint32_t error = m_Core->FlushLUSync(kLun, &page, 0, 0, nullptr, &timestamp);
        if (error != 0) {
            return Fail("flush", error);
        }
        // Flushed is recorded only after FlushLUSync returned, so a crash during the flush leaves
        // no Flushed event.
        if (!m_Journal.Record(JournalEvent::Of(EventKind::Flushed))) {
            return Fail("journal", kJournalFailed);
        }
        ++m_Result.Flushes;
        // Stopped makes Going false, ending the fill and random loops right after the n-th
        // successful flush.
        m_Result.Stopped = m_Options.StopAtFlush != 0 && m_Result.Flushes == m_Options.StopAtFlush;
        return true;
    }

    bool Fail(const char* step, std::uint32_t error) {
        // Only the first failure is kept; returning false lets callers write `return Fail(...)`.
        if (m_Result.Error == 0) {
            m_Result.Error = error;
            m_Result.Step = step;
        }
        return false;
    }

    CTarnixCoreBase* m_Core;
    std::uint32_t m_BlockSize;
    const WorkloadOptions& m_Options;
    JournalSink& m_Journal;
    std::mt19937_64 m_Choices;
    WorkloadResult m_Result;
    // Last: destroyed first, waiting for the writes still in flight.
    WriteWindow m_Window;
};

}  // namespace

WorkloadResult RunWorkload(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options,
                           JournalSink& journal) {
    // Run drains before returning, and the window's destructor drains once more when the Writer
    // goes out of scope.
    Writer writer(core, blockSize, options, journal);
    return writer.Run();
}

}  // namespace StorageHost::Crash
