#include "crash_workload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "crash_check.h"

namespace StorageHost::Crash {

namespace {

bool Overlap(const Extent& a, const Extent& b) {
    return a.Blocks != 0 && b.Blocks != 0 && a.Lun == b.Lun && a.Lba < b.Lba + b.Blocks && b.Lba < a.Lba + a.Blocks;
}

}  // namespace

WriteWindow::WriteWindow(std::uint32_t depth, std::size_t bufferBytes) {
    for (std::uint32_t i = 0; i < std::max(depth, 1u); ++i) {
        auto slot = std::make_unique<WriteSlot>();
        slot->Window = this;
        slot->Buffer.resize(bufferBytes);
        m_Slots.push_back(std::move(slot));
    }
}

WriteWindow::~WriteWindow() { Drain(); }

WriteSlot* WriteWindow::Acquire(const Extent& extent, const Extent& also) {
    std::unique_lock<std::mutex> hold(m_Lock);
    WriteSlot* slot = nullptr;
    m_Wake.wait(hold, [&] { return (slot = Free(extent, also)) != nullptr; });
    return Take(slot, extent, also);
}

WriteSlot* WriteWindow::TryAcquire(const Extent& extent, const Extent& also) {
    std::lock_guard<std::mutex> hold(m_Lock);
    WriteSlot* slot = Free(extent, also);
    return slot != nullptr ? Take(slot, extent, also) : nullptr;
}

void WriteWindow::Drain() {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Wake.wait(hold, [this] {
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
    if (status != 0 && m_Error == 0) {
        m_Error = status;
    }
    m_Wake.notify_all();
}

WriteSlot* WriteWindow::Free(const Extent& extent, const Extent& also) const {
    WriteSlot* free = nullptr;
    for (const auto& slot : m_Slots) {
        if (!slot->Busy) {
            free = free != nullptr ? free : slot.get();
            continue;
        }
        for (const Extent& busy : {slot->Where, slot->Also}) {
            if (Overlap(busy, extent) || Overlap(busy, also)) {
                return nullptr;  // overlaps a step in flight
            }
        }
    }
    return free;
}

WriteSlot* WriteWindow::Take(WriteSlot* slot, const Extent& extent, const Extent& also) {
    slot->Busy = true;
    slot->Where = extent;
    slot->Also = also;
    return slot;
}

namespace {

constexpr std::uint32_t kJournalFailed = 31;  // the journal refused a line: nothing more may be done
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kMostLus = 256;

// The mixed operations' LUs: a second one of this size; grows of this many
// blocks while an LU is less than kMostGrowth above its first size. Small,
// and with many unmaps: with the page space capped at 128 pages, the live blocks of
// both LUs must leave about as many pages free as LU 0 alone does with
// writes only, since a page comes free only once all its blocks are dead.
constexpr std::uint64_t kNewLuBlocks = 128;
constexpr std::uint64_t kGrowBlocks = 32;
constexpr std::uint64_t kMostGrowth = 64;

// The mixed operations' shares of the steps, in percent; writes take the rest.
constexpr std::uint64_t kSameWritePercent = 12;
constexpr std::uint64_t kCopyPercent = 15;
constexpr std::uint64_t kUnmapPercent = 25;

// The snapshot operations: about one step in this many. The device holds
// at most MostSnapshots of them at a time: each keeps the blocks its LU
// overwrote since, which a capped page space must find room for.
constexpr std::uint64_t kSnapshotOneIn = 24;
constexpr std::size_t kMostSnapshots = 4;
constexpr std::uint64_t kDataSlotsEighths = 7;  // of a page's slots, in eighths
// Their shares, in percent; reverts take the rest.
constexpr std::uint64_t kSnapshotCreatePercent = 45;
constexpr std::uint64_t kSnapshotRemovePercent = 35;
constexpr char kSnapshotDescription[] = "crash harness";

// The first pass over LU 0 writes this many blocks a step (no fewer than
// the random steps may).
constexpr std::uint32_t kFillBlocks = 8;
// Down to the low-space mark: the engine's writers wait for room once
// fewer than a kLowSpaceShare-th of the cap's pages beyond its reserve are
// free (or go on beside defragmentation's moves while it finds pages that
// give back much); the space is looked at every kLowSpaceBatch writes, and the writes
// stop after kLowSpaceCapFills times the cap's blocks in any case.
constexpr std::uint64_t kLowSpaceShare = 8;
constexpr std::uint32_t kLowSpaceBatch = 64;
constexpr std::uint64_t kLowSpaceCapFills = 4;
// Low on space, a flush after about one write in this many: a flush waits
// for every write in flight, and at one in 24 a round's writer got too few
// writes in to reach the mark at all (about 300 a second).
constexpr std::uint32_t kLowSpaceFlushOneIn = 256;
// Filling: a snapshot of LU 0 every this many steps; after this many
// refusals the writer gives room back for this many steps, with these
// shares (in percent; writes take the rest) and a removal of the oldest
// snapshot every kFillSnapshotEvery steps.
constexpr std::uint32_t kResultDiskFull = 112;
// A copy of a block whose full bucket cannot count it is refused whole.
constexpr std::uint32_t kResultCannotCopy = 266;
constexpr std::uint64_t kFillSnapshotEvery = 25;
constexpr std::uint64_t kRefusalsBeforeFreeing = 40;
constexpr std::uint64_t kFreeingSteps = 400;
constexpr std::uint64_t kFillCopyPercent = 20;
constexpr std::uint64_t kFreeUnmapPercent = 50;
constexpr std::uint64_t kFreeCopyPercent = 20;
// A refused step comes after the engine waited for defragmentation to give
// pages back; in the smallest spaces most steps are refused, so a filling
// writer ends after this long, well within the crash child's deadline.
constexpr auto kFillMostTime = std::chrono::seconds(20);
// The shared-block operations. Growing: LU 0 grows by this factor, to at
// most kMostGrowFactor times its first size (each growth gives the rebuilt
// database several times the buckets); pairs and overwrites stay in its
// first writable LBAs and the first kGrownWritten of the grown ones, which
// the virtual map has room for. Shares in percent; overwrites take the rest.
constexpr std::uint64_t kGrowFactor = 4;
constexpr std::uint64_t kMostGrowFactor = 64;
constexpr std::uint64_t kGrownWritten = 256;
constexpr std::uint64_t kGrowPermille = 4;
constexpr std::uint64_t kPairPercent = 50;
// Pool: this many LUs besides LU 0, of kPoolLuBlocks each, and contents
// drawn from kPoolContents, a few more than a one-bucket database holds
// (341): its bucket fills with blocks of many references each, and the
// contents left out are written again and again as blocks of their own.
// Shares in percent; plain writes take the rest. No copies: a copy of a
// block the full database cannot count is refused part way (ERROR_CANNOT_COPY),
// which the journal cannot tell from a copy made.
constexpr std::size_t kPoolLus = 5;
constexpr std::uint64_t kPoolLuBlocks = 512;
constexpr std::uint64_t kPoolContents = 400;
constexpr std::uint64_t kBucketEntries = 341;  // of a 4096-byte bucket
constexpr std::uint64_t kPoolWritePercent = 90;
constexpr std::uint64_t kPoolUnmapPercent = 8;
// A pool content is the test block of (its number, this generation), which
// no plain write reaches.
constexpr std::uint64_t kPoolGeneration = std::uint64_t{1} << 48;

// An LU as the mixed writer uses it: LBAs [0, Base - Tail) and [Base, Size)
// are written, the tail [Base - Tail, Base) never is.
struct LuLayout {
    std::uint32_t Lun = 0;
    std::uint64_t Base = 0;  // the size it was made with
    std::uint64_t Size = 0;
    std::uint64_t Tail = 0;

    std::uint64_t Head() const { return Base - Tail; }
    std::uint64_t Writable() const { return Head() + (Size - Base); }
    // The n-th writable LBA.
    std::uint64_t Nth(std::uint64_t n) const { return n < Head() ? n : Base + (n - Head()); }
    // The writable run `lba` is in.
    std::uint64_t RunStart(std::uint64_t lba) const { return lba < Head() ? 0 : Base; }
    std::uint64_t RunEnd(std::uint64_t lba) const { return lba < Head() ? Head() : Size; }
};

// A snapshot as the writer knows it.
struct SnapshotRef {
    std::uint64_t Serial = 0;
    std::uint32_t Uid = 0;
};

class Writer {
public:
    Writer(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options, JournalSink& journal)
        : m_Core(core),
          m_BlockSize(blockSize),
          m_Options(options),
          m_Journal(journal),
          m_Choices(options.Choices),
          m_MostSnapshots(MostSnapshots(options, blockSize)),
          m_Window(options.Depth, std::size_t{std::max(options.MaxRequestBlocks, kFillBlocks)} * blockSize) {
        m_Result.NextGeneration = options.FirstGeneration;
    }

    WorkloadResult Run() {
        if (m_Options.Mixed && !ReadLus()) {
            return m_Result;
        }
        // Filling writes LU 0 at random from the start: the first pass
        // would find the space full with no refusal allowed. The pool has a
        // fill of its own (FillBucketWithSharedBlocks), by the writer that
        // makes its LUs.
        const bool fillFirst = m_Options.FillFirst && !m_Options.Fill && m_Options.Shared != SharedWork::Pool;
        for (std::uint64_t lba = 0; fillFirst && lba < m_Options.WritableBlocks && Going(); lba += kFillBlocks) {
            Step(Extent{lba, Clip(lba, kFillBlocks)});
        }
        if (m_Options.DownToLowSpace) {
            DownToLowSpaceMark();
        }
        if (m_Options.Fill) {
            RunFill();
        } else if (m_Options.Shared == SharedWork::GrowLu0) {
            RunSharedGrow();
        } else if (m_Options.Shared == SharedWork::Pool) {
            RunSharedPool();
        } else if (m_Options.Mixed) {
            RunMixed();
        } else {
            RunWrites();
        }
        m_Window.Drain();
        if (m_Result.Error == 0 && m_Window.FirstError() != 0) {
            Fail("write", m_Window.FirstError());
        }
        return m_Result;
    }

private:
    bool Going() const { return m_Result.Error == 0 && !m_Result.Stopped; }
    std::uint32_t Most() const { return std::max(m_Options.MaxRequestBlocks, 1u); }

    std::uint32_t Clip(std::uint64_t lba, std::uint32_t blocks) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, m_Options.WritableBlocks - lba));
    }

    // Random writes of Most() blocks, no flush among them, until the capped
    // space's free pages are down to its low-space mark; at most enough to
    // fill the cap a few times over.
    void DownToLowSpaceMark() {
        const std::uint64_t writable = m_Options.WritableBlocks;
        const std::uint64_t limit = m_Options.PageLimit;
        const std::uint64_t mark = m_Options.EngineReservePages + limit / kLowSpaceShare;
        const std::uint64_t most = limit * kLowSpaceCapFills * (m_Options.PageSize / m_BlockSize);
        for (std::uint64_t written = 0; limit != 0 && writable != 0 && written < most && Going();) {
            std::uint64_t used = 0;
            std::uint64_t ignored = 0;
            if (const std::uint32_t error = m_Core->QueryStatistics(&ignored, &ignored, &used, &ignored, &ignored);
                error != 0) {
                Fail("statistics", error);
                return;
            }
            if (used + mark >= limit) {
                return;
            }
            for (std::uint32_t i = 0; i < kLowSpaceBatch && Going(); ++i, ++written) {
                const std::uint64_t lba = m_Choices() % writable;
                Write(Extent{lba, Clip(lba, Most())});
            }
        }
    }

    void RunWrites() {
        const std::uint64_t writable = m_Options.WritableBlocks;
        for (std::uint64_t i = 0; i < m_Options.Requests && writable != 0 && Going(); ++i) {
            const std::uint64_t lba = m_Choices() % writable;
            Step(Extent{lba, Clip(lba, static_cast<std::uint32_t>(1 + m_Choices() % Most()))});
        }
    }

    // One write, then perhaps a flush of LU 0.
    void Step(const Extent& extent) {
        if (Write(extent) && m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
            Flush(0);
        }
    }

    // ---- the mixed operations

    // The device's LUs as the writer finds them.
    bool ReadLus() {
        std::vector<TN_CORE_LU_LIST_ENTRY> entries(kMostLus);
        std::uint32_t count = 0;
        if (const std::uint32_t error = m_Core->GetLUList(entries.data(), kMostLus, &count); error != 0) {
            return Fail("lus", error);
        }
        const std::uint64_t tail = m_Options.LuBlocks - m_Options.WritableBlocks;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t base = entries[i].Lun == 0 ? m_Options.LuBlocks : kNewLuBlocks;
            if (entries[i].SizeInBlocks < base || base < tail) {
                return Fail("lus", kResultInvalidData);
            }
            m_Lus.push_back({entries[i].Lun, base, entries[i].SizeInBlocks, tail});
        }
        if (m_Lus.empty() || m_Lus[0].Lun != 0) {
            return Fail("lus", kResultInvalidData);
        }
        TN_CORE_CREATE_PARAMETERS state;
        if (const std::uint32_t error = m_Core->QueryEx(&state); error != 0) {
            return Fail("query", error);
        }
        m_Dedup = state.DDDisabled == 0;
        return !(m_Options.Snapshots || m_Options.Fill) || ReadSnapshots();
    }

    // The snapshots an earlier writer left on the device; any other is refused.
    bool ReadSnapshots() {
        std::vector<LuSize> lus;
        for (const LuLayout& lu : m_Lus) {
            lus.push_back({lu.Lun, lu.Size});
        }
        std::vector<SnapshotSeen> found;
        std::string problem;
        if (const std::uint32_t error = ListSnapshots(m_Core, lus, &found, &problem); error != 0) {
            return Fail("snapshots", error);
        }
        for (const SnapshotSeen& snapshot : found) {
            if (snapshot.Serial == 0) {
                return Fail("snapshots", kResultInvalidData);
            }
            m_Snapshots[snapshot.Lun].push_back({snapshot.Serial, snapshot.Uid});
        }
        return true;
    }

    void RunMixed() {
        const std::uint64_t requests = m_Options.Requests;
        const std::uint64_t createAt = m_Choices() % 8;
        const std::uint64_t growAt = m_Choices() % std::max<std::uint64_t>(1, std::min<std::uint64_t>(requests, 256));
        for (std::uint64_t i = 0; i < requests && Going(); ++i) {
            if (!LuSteps(i, createAt, growAt)) {
                return;
            }
            if (m_Options.Snapshots && m_Choices() % kSnapshotOneIn == 0 && !SnapshotStep()) {
                return;
            }
            if (MixedStep() && m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
                Flush(m_Lus[m_Choices() % m_Lus.size()].Lun);
            }
        }
    }

    // ---- filling and giving room back

    void RunFill() {
        const auto end = std::chrono::steady_clock::now() + kFillMostTime;
        bool filling = true;
        std::uint64_t refusals = 0;
        std::uint64_t freeing = 0;
        const auto inTime = [end] { return std::chrono::steady_clock::now() < end; };
        for (std::uint64_t i = 1; i <= m_Options.Requests && Going() && inTime(); ++i) {
            const bool snapshotTurn = i % kFillSnapshotEvery == 0;
            bool refused = false;
            if (filling && snapshotTurn) {
                refused = !FillSnapshot();
            } else if (!filling && snapshotTurn && !RemoveOldest()) {
                return;
            } else if (!snapshotTurn) {
                refused = !FillStep(filling);
            }
            if (!Going()) {
                return;
            }
            refusals += refused ? 1 : 0;
            if (filling && refusals >= kRefusalsBeforeFreeing) {
                filling = false;
                freeing = 0;
            } else if (!filling && ++freeing >= kFreeingSteps) {
                filling = true;
                refusals = 0;
            }
            if (m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
                Flush(0, true);
            }
        }
    }

    // One synchronous one-block step on LU 0; false when it was refused.
    bool FillStep(bool filling) {
        const std::uint64_t roll = m_Choices() % 100;
        const Extent extent = Pick(1);
        const std::uint64_t copies = m_Dedup ? (filling ? kFillCopyPercent : kFreeCopyPercent) : 0;
        const std::uint64_t unmaps = filling ? 0 : kFreeUnmapPercent;
        if (roll < unmaps) {
            return Refusable(JournalEvent::OfUnmap(0, extent.Lba, 1), extent,
                             [&] { return m_Core->MultiUnmap(0, extent.Lba, 1); });
        }
        if (roll < unmaps + copies) {
            const Extent source = Pick(1);
            return Refusable(JournalEvent::OfCopy(0, source.Lba, extent.Lba, 1), extent,
                             [&] { return m_Core->MultiXCopy(0, source.Lba, extent.Lba, 1); });
        }
        const std::uint64_t generation = m_Result.NextGeneration++;
        std::vector<std::uint8_t> block(m_BlockSize);
        FillBlock(block, {m_Options.Seed, extent.Lba, generation});
        return Refusable(JournalEvent::OfWrite(extent.Lba, 1, generation), extent,
                         [&] { return m_Core->MultiWrite(0, extent.Lba, block.data(), 1); });
    }

    // Records `event`, runs `call`: a refusal (112, or 266 for a copy) is
    // journaled and answers false, any other error fails the writer.
    template <class Call>
    bool Refusable(const JournalEvent& event, const Extent& extent, Call&& call) {
        if (!m_Journal.Record(event)) {
            return Fail("journal", kJournalFailed);
        }
        const std::uint32_t error = call();
        if (error == kResultDiskFull || (event.Kind == EventKind::Copy && error == kResultCannotCopy)) {
            ++m_Result.Refusals;
            return m_Journal.Record(JournalEvent::OfRefusal(0, extent.Lba, extent.Blocks)) ||
                   Fail("journal", kJournalFailed);
        }
        if (error != 0) {
            return Fail(event.Kind == EventKind::Unmap ? "unmap" : event.Kind == EventKind::Copy ? "copy" : "write",
                        error);
        }
        m_Result.Unmaps += event.Kind == EventKind::Unmap ? 1 : 0;
        m_Result.Copies += event.Kind == EventKind::Copy ? 1 : 0;
        m_Result.Writes += event.Kind == EventKind::Write ? 1 : 0;
        return true;
    }

    // A snapshot of LU 0; false when the engine refused it (112: the space
    // or the snapshot table is full).
    bool FillSnapshot() {
        const std::uint64_t serial = m_Result.NextGeneration++;
        std::uint8_t userId[kSnapshotUserIdBytes];
        FillSnapshotUserId(userId, serial);
        if (!m_Journal.Record(JournalEvent::OfSnapshot(EventKind::SnapshotBegun, 0, serial))) {
            return Fail("journal", kJournalFailed);
        }
        std::uint32_t uid = 0;
        const std::uint32_t error = m_Core->CreateSnapshot(0, userId, sizeof(userId), kSnapshotDescription,
                                                           sizeof(kSnapshotDescription), &uid);
        if (error == kResultDiskFull) {
            ++m_Result.Refusals;
            return false;  // it stays one that may be there: the checks allow either
        }
        if (error != 0) {
            return Fail("snapshot", error);
        }
        if (!m_Journal.Record(JournalEvent::OfSnapshot(EventKind::SnapshotCreated, 0, serial, uid))) {
            return Fail("journal", kJournalFailed);
        }
        m_Snapshots[0].push_back({serial, uid});
        ++m_Result.SnapshotsMade;
        return true;
    }

    // The oldest snapshot of LU 0 removed, if there is one: it must work on
    // a full space.
    bool RemoveOldest() {
        std::vector<SnapshotRef>& snapshots = m_Snapshots[0];
        if (snapshots.empty()) {
            return true;
        }
        const SnapshotRef removed = snapshots.front();
        if (!m_Journal.Record(JournalEvent::OfSnapshot(EventKind::RemovalBegun, 0, removed.Serial))) {
            return Fail("journal", kJournalFailed);
        }
        const std::uint32_t error = m_Core->RemoveSnapshot(removed.Uid);
        if (error == kResultDiskFull) {
            ++m_Result.Refusals;
            return true;  // tried again at the next turn
        }
        if (error != 0) {
            return Fail("remove", error);
        }
        if (!m_Journal.Record(JournalEvent::OfSnapshot(EventKind::SnapshotRemoved, 0, removed.Serial))) {
            return Fail("journal", kJournalFailed);
        }
        snapshots.erase(snapshots.begin());
        ++m_Result.Removals;
        return true;
    }

    // The LU steps due before step `i`. With snapshots an LU grows and the
    // second LU is created right after it, so that the new LU's slot and
    // map follow a grown map with snapshots on it.
    bool LuSteps(std::uint64_t i, std::uint64_t createAt, std::uint64_t growAt) {
        if (m_Options.Snapshots) {
            return i != growAt || (Grow() && (m_Lus.size() != 1 || Create()));
        }
        return (i != createAt || m_Lus.size() != 1 || Create()) && (i != growAt || Grow());
    }

    bool MixedStep() {
        const std::uint64_t roll = m_Choices() % 100;
        const Extent extent = Pick(Most());
        if (!m_Dedup && roll < kSameWritePercent + kCopyPercent) {
            return Write(extent);
        }
        if (roll < kSameWritePercent) {
            return WriteSame(extent);
        }
        if (roll < kSameWritePercent + kCopyPercent) {
            return Copy(extent);
        }
        if (roll < kSameWritePercent + kCopyPercent + kUnmapPercent) {
            return Unmap(extent);
        }
        return Write(extent);
    }

    LuLayout& LayoutOf(std::uint32_t lun) {
        return *std::find_if(m_Lus.begin(), m_Lus.end(), [lun](const LuLayout& lu) { return lu.Lun == lun; });
    }

    // A random writable extent of up to `most` blocks, over every LU's
    // writable LBAs alike.
    Extent Pick(std::uint32_t most) {
        std::uint64_t n = m_Choices() % std::accumulate(m_Lus.begin(), m_Lus.end(), std::uint64_t{0},
                                                         [](std::uint64_t sum, const LuLayout& lu) {
                                                             return sum + lu.Writable();
                                                         });
        return Nth(n, static_cast<std::uint32_t>(1 + m_Choices() % most));
    }

    // The extent of up to `blocks` blocks from the n-th writable LBA of all
    // LUs, within its run; none past the last.
    Extent Nth(std::uint64_t n, std::uint32_t blocks) const {
        for (const LuLayout& lu : m_Lus) {
            if (n < lu.Writable()) {
                const std::uint64_t lba = lu.Nth(n);
                return {lba, static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, lu.RunEnd(lba) - lba)), lu.Lun};
            }
            n -= lu.Writable();
        }
        return {};
    }

    // A slot for the extents once no step in flight overlaps them; null
    // (with the failure recorded) when a step in flight failed.
    WriteSlot* Slot(const Extent& extent, const Extent& also = {}) {
        WriteSlot* slot = m_Window.Acquire(extent, also);
        if (const std::uint32_t error = m_Window.FirstError(); error != 0) {
            m_Window.Abandon(slot);
            Fail("write", error);
            return nullptr;
        }
        return slot;
    }

    // Records `event`, then submits the step; the slot is freed when either fails.
    template <class Call>
    bool Submit(WriteSlot* slot, const JournalEvent& event, const char* step, Call&& submit) {
        if (!m_Journal.Record(event)) {
            m_Window.Abandon(slot);
            return Fail("journal", kJournalFailed);
        }
        if (const std::uint32_t error = submit(); error != 0) {
            m_Window.Abandon(slot);
            return Fail(step, error);
        }
        return true;
    }

    // The content for a write-same: mostly a fresh block, sometimes one the
    // device holds already (read now), whose content the engine then
    // shares with it.
    bool SameContent(WriteSlot* slot, ContentKey* key) {
        const std::span<std::uint8_t> block(slot->Buffer.data(), m_BlockSize);
        if (slot->Also.Blocks == 0) {
            *key = {slot->Where.Lba, m_Result.NextGeneration++};
            FillBlock(block, {m_Options.Seed, key->Lba, key->Generation});
            return true;
        }
        const Extent& source = slot->Also;
        if (const std::uint32_t error = m_Core->MultiRead(source.Lun, source.Lba, block.data(), 1); error != 0) {
            return Fail("read", error);
        }
        const Content content = Classify(block);
        if (content.Kind == ContentKind::Damaged) {
            return Fail("read", kResultInvalidData);
        }
        *key = KeyOf(content);
        return true;
    }

    bool WriteSame(const Extent& extent) {
        const Extent source = m_Choices() % 3 == 0 ? Pick(1) : Extent{};
        WriteSlot* slot = Slot(extent, source);
        ContentKey key;
        if (slot == nullptr) {
            return false;
        }
        if (!SameContent(slot, &key)) {
            m_Window.Abandon(slot);
            return false;
        }
        const bool submitted = Submit(slot, JournalEvent::OfWriteSame(extent.Lun, extent.Lba, extent.Blocks, key),
                                      "writesame", [&] {
                                          return m_Core->MultiWriteSameAsync(extent.Lun, extent.Lba,
                                                                             slot->Buffer.data(), extent.Blocks,
                                                                             &WriteWindow::Completion, slot);
                                      });
        m_Result.SameWrites += submitted ? 1 : 0;
        return submitted;
    }

    // Where a copy of `source` goes: mostly anywhere in its LU, sometimes
    // overlapping it from above or below. Shortens `*source` to fit.
    Extent CopyDestination(Extent* source) {
        const LuLayout& lu = LayoutOf(source->Lun);
        const std::uint64_t start = lu.RunStart(source->Lba);
        const std::uint64_t end = lu.RunEnd(source->Lba);
        if (source->Blocks > 1 && m_Choices() % 3 == 0) {
            const std::uint64_t shift = 1 + m_Choices() % (source->Blocks - 1);
            if (source->Lba + shift + source->Blocks <= end) {
                return {source->Lba + shift, source->Blocks, source->Lun};
            }
            if (source->Lba >= start + shift) {
                return {source->Lba - shift, source->Blocks, source->Lun};
            }
        }
        const std::uint64_t lba = lu.Nth(m_Choices() % lu.Writable());
        source->Blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(source->Blocks, lu.RunEnd(lba) - lba));
        return {lba, source->Blocks, source->Lun};
    }

    bool Copy(Extent source) {
        const Extent destination = CopyDestination(&source);
        WriteSlot* slot = Slot(destination, source);
        if (slot == nullptr) {
            return false;
        }
        const bool submitted =
            Submit(slot, JournalEvent::OfCopy(source.Lun, source.Lba, destination.Lba, source.Blocks), "copy", [&] {
                return m_Core->MultiXCopyAsync(source.Lun, source.Lba, destination.Lba, source.Blocks,
                                               &WriteWindow::Completion, slot);
            });
        m_Result.Copies += submitted ? 1 : 0;
        return submitted;
    }

    bool Unmap(const Extent& extent) {
        WriteSlot* slot = Slot(extent);
        if (slot == nullptr) {
            return false;
        }
        if (!m_Journal.Record(JournalEvent::OfUnmap(extent.Lun, extent.Lba, extent.Blocks))) {
            m_Window.Abandon(slot);
            return Fail("journal", kJournalFailed);
        }
        const std::uint32_t error = m_Core->MultiUnmap(extent.Lun, extent.Lba, extent.Blocks);
        m_Window.Release(slot, 0);
        if (error != 0) {
            return Fail("unmap", error);
        }
        ++m_Result.Unmaps;
        return true;
    }

    // Records `begun`, runs the synchronous `call`, then records the event
    // `returned` makes once it returned.
    template <class Call, class Returned>
    bool Journaled(const JournalEvent& begun, const char* step, Call&& call, Returned&& returned) {
        if (!m_Journal.Record(begun)) {
            return Fail("journal", kJournalFailed);
        }
        if (const std::uint32_t error = call(); error != 0) {
            return Fail(step, error);
        }
        return m_Journal.Record(returned()) || Fail("journal", kJournalFailed);
    }

    // Records a begun LU step, runs `call`, records its return.
    template <class Call>
    bool LuStep(EventKind begun, EventKind returned, std::uint32_t lun, std::uint64_t blocks, const char* step,
                Call&& call) {
        return Journaled(JournalEvent::OfLu(begun, lun, blocks), step, call,
                         [&] { return JournalEvent::OfLu(returned, lun, blocks); });
    }

    // A second LU, in the lowest free slot.
    bool Create(std::uint64_t blocks = kNewLuBlocks) {
        std::uint32_t lun = 0;
        while (std::any_of(m_Lus.begin(), m_Lus.end(), [lun](const LuLayout& lu) { return lu.Lun == lun; })) {
            ++lun;
        }
        const bool made = LuStep(EventKind::CreateBegun, EventKind::Created, lun, blocks, "create", [&] {
            std::uint32_t given = 0;
            const std::uint32_t error = m_Core->CreateNewLU(blocks, 0, &given);
            return (error != 0 || given == lun) ? error : kResultInvalidData;
        });
        if (made) {
            // ReadLus takes any other LU for one of kNewLuBlocks that grew.
            m_Lus.push_back({lun, kNewLuBlocks, blocks, m_Options.LuBlocks - m_Options.WritableBlocks});
            ++m_Result.Creates;
        }
        return made;
    }

    // Grows an LU that may grow, then writes its new blocks.
    bool Grow() {
        std::vector<LuLayout*> growable;
        for (LuLayout& lu : m_Lus) {
            if (lu.Size < lu.Base + kMostGrowth) {
                growable.push_back(&lu);
            }
        }
        if (growable.empty()) {
            return true;
        }
        LuLayout& lu = *growable[m_Choices() % growable.size()];
        const std::uint64_t old = lu.Size;
        const std::uint64_t size = old + kGrowBlocks;
        if (!LuStep(EventKind::GrowBegun, EventKind::Grown, lu.Lun, size, "grow",
                    [&] { return m_Core->GrowLU(lu.Lun, size); })) {
            return false;
        }
        lu.Size = size;
        ++m_Result.Grows;
        for (std::uint64_t lba = old; lba < size && Going(); lba += Most()) {
            Write({lba, static_cast<std::uint32_t>(std::min<std::uint64_t>(Most(), size - lba)), lu.Lun});
        }
        return Going();
    }

    // ---- the shared-block operations

    void RunSharedGrow() {
        for (std::uint64_t i = 0; i < m_Options.Requests && Going(); ++i) {
            const std::uint64_t roll = m_Choices() % 1000;
            bool done;
            if (roll < kGrowPermille) {
                done = GrowLu0();
            } else if (roll < kGrowPermille + kPairPercent * 10) {
                done = Pair();
            } else {
                done = Write(PickLu0(Most()));
            }
            if (done && m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
                Flush(0);
            }
        }
    }

    // A random extent of up to `most` blocks among the LU 0 LBAs the
    // growing workload writes.
    Extent PickLu0(std::uint32_t most) {
        const LuLayout& lu = LayoutOf(0);
        const std::uint64_t grown = std::min<std::uint64_t>(lu.Size - lu.Base, kGrownWritten);
        const std::uint64_t lba = lu.Nth(m_Choices() % (lu.Head() + grown));
        const std::uint64_t end = lba < lu.Head() ? lu.Head() : lu.Base + grown;
        const auto blocks = static_cast<std::uint32_t>(1 + m_Choices() % most);
        return {lba, static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, end - lba)), 0};
    }

    // Two LU 0 LBAs with one content: a write of the first, then a copy of
    // it to the second, or a write of the same content there.
    bool Pair() {
        const Extent first = PickLu0(1);
        const Extent second = PickLu0(1);
        if (first.Lba == second.Lba) {
            return Write(first);
        }
        const std::uint64_t generation = m_Result.NextGeneration;
        if (!Write(first)) {
            return false;
        }
        if (m_Dedup && m_Choices() % 2 == 0) {
            Extent source = first;
            source.Blocks = 1;
            WriteSlot* slot = Slot(second, source);
            if (slot == nullptr) {
                return false;
            }
            const bool submitted =
                Submit(slot, JournalEvent::OfCopy(0, first.Lba, second.Lba, 1), "copy", [&] {
                    return m_Core->MultiXCopyAsync(0, first.Lba, second.Lba, 1, &WriteWindow::Completion, slot);
                });
            m_Result.Copies += submitted ? 1 : 0;
            return submitted;
        }
        return WriteContent(second, {first.Lba, generation}, false);
    }

    // LU 0 grows by kGrowFactor, up to kMostGrowFactor times its first size.
    bool GrowLu0() {
        LuLayout& lu = LayoutOf(0);
        const std::uint64_t size = lu.Size * kGrowFactor;
        if (size > lu.Base * kMostGrowFactor) {
            return Write(PickLu0(Most()));
        }
        if (!LuStep(EventKind::GrowBegun, EventKind::Grown, 0, size, "grow",
                    [&] { return m_Core->GrowLU(0, size); })) {
            return false;
        }
        lu.Size = size;
        ++m_Result.Grows;
        return true;
    }

    void RunSharedPool() {
        while (m_Lus.size() < 1 + kPoolLus && Going()) {
            Create(kPoolLuBlocks);
        }
        // Until a writer finished the fill, its last LBA reads zeros: the
        // database then holds little but the fill's own contents.
        if (m_Dedup && Going() && FillMissing()) {
            FillBucketWithSharedBlocks();
        } else if (m_Dedup && Going()) {
            OverwriteOneOfTheLastPair();
        }
        for (std::uint64_t i = 0; i < m_Options.Requests && Going(); ++i) {
            const std::uint64_t roll = m_Choices() % 100;
            const Extent extent = Pick(Most());
            bool done;
            if (roll < kPoolWritePercent) {
                done = WriteContent(extent, {m_Choices() % kPoolContents, kPoolGeneration}, m_Dedup);
            } else if (roll < kPoolWritePercent + kPoolUnmapPercent) {
                done = Unmap(extent);
            } else {
                done = Write(extent);
            }
            if (done && m_Options.FlushOneIn != 0 && m_Choices() % m_Options.FlushOneIn == 0) {
                Flush(m_Lus[m_Choices() % m_Lus.size()].Lun);
            }
        }
    }

    // The pool's fill: pool contents 0 .. kBucketEntries - 1 on two
    // LBAs each fill LU 0's one bucket with shared blocks; the next content
    // is written once (the full bucket does not count it), one shared block
    // loses both LBAs, and that content is written twice more (counted now,
    // at a later VLBA than its first copy). A crash then leaves the rebuild
    // a bucket exactly full of shared blocks, and a copy of one of them it
    // may meet first. Every LU is flushed after it.
    void FillBucketWithSharedBlocks() {
        std::uint64_t n = 0;
        for (std::uint64_t content = 0; content < kBucketEntries && Going(); ++content, n += 2) {
            WriteContent(Nth(n, 2), {content, kPoolGeneration}, true, true);
        }
        const ContentKey refused{kBucketEntries, kPoolGeneration};
        if (!Quiesce() || !WriteContent(Nth(n, 1), refused, false) || !Quiesce() || !Unmap(Nth(0, 2)) ||
            !WriteContent(Nth(n + 1, 1), refused, false) || !Quiesce() || !WriteContent(Nth(n + 2, 1), refused, false)) {
            return;
        }
        for (std::size_t i = 0; i < m_Lus.size() && Flush(m_Lus[i].Lun); ++i) {
        }
        m_Result.Stopped = Going() && m_Options.StopAfterFill;
    }

    bool FillMissing() {
        Content content;
        return ReadContent(Nth(2 * kBucketEntries + 2, 1), &content) && content.Kind == ContentKind::Zeros;
    }

    // What one block reads; false (the failure recorded) when the read fails.
    bool ReadContent(const Extent& extent, Content* content) {
        std::vector<std::uint8_t> block(m_BlockSize);
        if (const std::uint32_t error = m_Core->MultiRead(extent.Lun, extent.Lba, block.data(), 1); error != 0) {
            return Fail("read", error);
        }
        *content = Classify(block);
        return true;
    }

    // While both LBAs the fill wrote last still hold its last content, the
    // first writer after it overwrites one of them and reads the other, which
    // must hold that content still: the block they shared is the one a
    // rebuilt database could leave uncounted and free on that overwrite.
    void OverwriteOneOfTheLastPair() {
        const ContentKey refused{kBucketEntries, kPoolGeneration};
        const Extent first = Nth(2 * kBucketEntries + 1, 1);
        const Extent second = Nth(2 * kBucketEntries + 2, 1);
        Content content;
        if (!ReadContent(first, &content) || !(KeyOf(content) == refused) || !ReadContent(second, &content) ||
            !(KeyOf(content) == refused) || !Write(first) || !Quiesce() || !ReadContent(second, &content)) {
            return;
        }
        if (!(KeyOf(content) == refused)) {
            Fail("partner", kResultInvalidData);
        }
    }

    // Every block of `extent` takes the content `key`: as a write of that
    // many blocks, or (`sameAllowed`, one time in two or `sameAlways`) as a
    // write-same.
    bool WriteContent(const Extent& extent, const ContentKey& key, bool sameAllowed, bool sameAlways = false) {
        WriteSlot* slot = Slot(extent);
        if (slot == nullptr) {
            return false;
        }
        for (std::uint32_t i = 0; i < extent.Blocks; ++i) {
            const std::span<std::uint8_t> block(slot->Buffer.data() + std::size_t{i} * m_BlockSize, m_BlockSize);
            FillBlock(block, {m_Options.Seed, key.Lba, key.Generation});
        }
        const bool same = sameAlways || (sameAllowed && m_Choices() % 2 == 0);
        const bool submitted =
            Submit(slot, JournalEvent::OfWriteSame(extent.Lun, extent.Lba, extent.Blocks, key), "write", [&] {
                return same ? m_Core->MultiWriteSameAsync(extent.Lun, extent.Lba, slot->Buffer.data(), extent.Blocks,
                                                          &WriteWindow::Completion, slot)
                            : m_Core->MultiWriteAsyncEx(extent.Lun, extent.Lba, slot->Buffer.data(), extent.Blocks,
                                                        &WriteWindow::Completion, slot);
            });
        m_Result.PoolWrites += submitted && key.Generation == kPoolGeneration ? 1 : 0;
        m_Result.SameWrites += submitted && same ? 1 : 0;
        m_Result.Writes += submitted && !same ? 1 : 0;
        return submitted;
    }

    // ---- the snapshot operations

    // One snapshot call, once no step is in flight.
    bool SnapshotStep() {
        if (!Quiesce()) {
            return false;
        }
        const std::uint64_t roll = m_Choices() % 100;
        const std::size_t held = HeldSnapshots();
        const std::uint32_t lun = SnapshotLun();
        if (roll < kSnapshotCreatePercent + kSnapshotRemovePercent) {
            const bool create = held == 0 || (roll < kSnapshotCreatePercent && held < m_MostSnapshots);
            return create ? CreateSnapshot(lun) : RemoveSnapshot(lun);
        }
        return Revert(lun);
    }

    std::size_t HeldSnapshots() const {
        std::size_t held = 0;
        for (const auto& [lun, snapshots] : m_Snapshots) {
            held += snapshots.size();
        }
        return held;
    }

    // LU 0 two times in three, else another LU when there is one.
    std::uint32_t SnapshotLun() {
        if (m_Lus.size() == 1 || m_Choices() % 3 != 0) {
            return 0;
        }
        return m_Lus[1 + m_Choices() % (m_Lus.size() - 1)].Lun;
    }

    bool CreateSnapshot(std::uint32_t lun) {
        const std::uint64_t serial = m_Result.NextGeneration++;
        std::uint8_t userId[kSnapshotUserIdBytes];
        FillSnapshotUserId(userId, serial);
        std::uint32_t uid = 0;
        const bool made = Journaled(
            JournalEvent::OfSnapshot(EventKind::SnapshotBegun, lun, serial), "snapshot",
            [&] {
                return m_Core->CreateSnapshot(lun, userId, sizeof(userId), kSnapshotDescription,
                                              sizeof(kSnapshotDescription), &uid);
            },
            [&] { return JournalEvent::OfSnapshot(EventKind::SnapshotCreated, lun, serial, uid); });
        if (made) {
            m_Snapshots[lun].push_back({serial, uid});
            ++m_Result.SnapshotsMade;
        }
        return made;
    }

    // The newest, a middle or the oldest snapshot of `lun` (of another LU
    // when `lun` has none): with one, the only one.
    bool RemoveSnapshot(std::uint32_t lun) {
        if (m_Snapshots[lun].empty()) {
            lun = std::find_if(m_Snapshots.begin(), m_Snapshots.end(), [](const auto& lu) {
                      return !lu.second.empty();
                  })->first;
        }
        std::vector<SnapshotRef>& snapshots = m_Snapshots[lun];
        const std::size_t which[] = {snapshots.size() - 1, snapshots.size() / 2, 0};
        const auto at = snapshots.begin() + static_cast<std::ptrdiff_t>(which[m_Choices() % std::size(which)]);
        const SnapshotRef removed = *at;
        const bool done = Journaled(
            JournalEvent::OfSnapshot(EventKind::RemovalBegun, lun, removed.Serial), "remove",
            [&] { return m_Core->RemoveSnapshot(removed.Uid); },
            [&] { return JournalEvent::OfSnapshot(EventKind::SnapshotRemoved, lun, removed.Serial); });
        if (done) {
            snapshots.erase(at);
            ++m_Result.Removals;
        }
        return done;
    }

    // Back to the newest snapshot of `lun`; to zeros without one.
    bool Revert(std::uint32_t lun) {
        const std::vector<SnapshotRef>& snapshots = m_Snapshots[lun];
        const std::uint64_t newest = snapshots.empty() ? 0 : snapshots.back().Serial;
        const bool done = Journaled(
            JournalEvent::OfSnapshot(EventKind::RevertBegun, lun, newest), "revert",
            [&] { return m_Core->RevertToLastSnapshot(lun); },
            [&] { return JournalEvent::OfSnapshot(EventKind::Reverted, lun, newest); });
        m_Result.Reverts += done ? 1 : 0;
        return done;
    }

    // ---- the steps of both modes

    // Every step recorded so far has completed, and none failed.
    bool Quiesce() {
        m_Window.Drain();
        if (const std::uint32_t error = m_Window.FirstError(); error != 0) {
            return Fail("write", error);
        }
        return true;
    }

    bool Write(const Extent& extent) {
        WriteSlot* slot = Slot(extent);
        if (slot == nullptr) {
            return false;
        }
        const std::uint64_t generation = m_Result.NextGeneration++;
        for (std::uint32_t i = 0; i < extent.Blocks; ++i) {
            const std::span<std::uint8_t> block(slot->Buffer.data() + std::size_t{i} * m_BlockSize, m_BlockSize);
            FillBlock(block, {m_Options.Seed, extent.Lba + i, generation});
        }
        const bool submitted =
            Submit(slot, JournalEvent::OfWrite(extent.Lba, extent.Blocks, generation, extent.Lun), "write", [&] {
                return m_Core->MultiWriteAsyncEx(extent.Lun, extent.Lba, slot->Buffer.data(), extent.Blocks,
                                                 &WriteWindow::Completion, slot);
            });
        m_Result.Writes += submitted ? 1 : 0;
        return submitted;
    }

    // `mayBeRefused`: a full space may answer 112, which makes nothing durable.
    bool Flush(std::uint32_t lun, bool mayBeRefused = false) {
        // Every step recorded so far completes first: the flush covers them all.
        if (!Quiesce()) {
            return false;
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        const std::uint32_t error = m_Core->FlushLUSync(lun, &page, 0, 0, nullptr, &timestamp);
        if (error == kResultDiskFull && mayBeRefused) {
            ++m_Result.Refusals;
            // A stop after a flush waits for a return, done or refused.
            m_Result.Stopped = m_Options.StopAtFlush != 0 && ++m_RefusedFlushes + m_Result.Flushes == m_Options.StopAtFlush;
            return true;
        }
        if (error != 0) {
            return Fail("flush", error);
        }
        if (!m_Journal.Record(JournalEvent::Of(EventKind::Flushed, lun))) {
            return Fail("journal", kJournalFailed);
        }
        ++m_Result.Flushes;
        m_Result.Stopped = m_Options.StopAtFlush != 0 && m_RefusedFlushes + m_Result.Flushes == m_Options.StopAtFlush;
        return true;
    }

    bool Fail(const char* step, std::uint32_t error) {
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
    std::vector<LuLayout> m_Lus;  // mixed: the LUs written
    bool m_Dedup = true;          // mixed: the device deduplicates
    std::map<std::uint32_t, std::vector<SnapshotRef>> m_Snapshots;  // by LU, oldest first
    std::size_t m_MostSnapshots;
    std::uint64_t m_RefusedFlushes = 0;  // filling: flushes a full space refused
    // Last: destroyed first, waiting for the steps still in flight.
    WriteWindow m_Window;
};

}  // namespace

void SetLowSpace(WorkloadOptions* options) {
    options->MaxRequestBlocks = 1;
    options->FlushOneIn = kLowSpaceFlushOneIn;
    options->DownToLowSpace = true;
}

SharedWork SharedWorkOf(Ops ops) {
    switch (ops) {
    case Ops::SharedGrow: return SharedWork::GrowLu0;
    case Ops::SharedPool: return SharedWork::Pool;
    default: return SharedWork::None;
    }
}

std::size_t MostSnapshots(const WorkloadOptions& options, std::uint32_t blockSize) {
    if (options.PageLimit == 0 || options.PageSize == 0 || blockSize == 0) {
        return kMostSnapshots;
    }
    const std::uint64_t dataPerPage = std::uint64_t{options.PageSize} / blockSize * kDataSlotsEighths / 8;
    const std::uint64_t usable =
        options.PageLimit > options.EngineReservePages ? options.PageLimit - options.EngineReservePages : 0;
    const std::uint64_t room = usable / 2 * dataPerPage;
    const std::uint64_t lu0 = options.LuBlocks + kMostGrowth;
    const std::uint64_t lus = lu0 + kNewLuBlocks + kMostGrowth;
    const std::uint64_t fit = room > lus && lu0 != 0 ? (room - lus) / lu0 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, kMostSnapshots));
}

WorkloadResult RunWorkload(CTarnixCoreBase* core, std::uint32_t blockSize, const WorkloadOptions& options,
                           JournalSink& journal) {
    Writer writer(core, blockSize, options, journal);
    return writer.Run();
}

}  // namespace StorageHost::Crash
