// The defragmenter against a host of its own: how it moves one live block
// of a locked region into a defragmentation page, which engine locks it
// holds meanwhile, and when it lets the region go.
#include "engine/core/defrag/defragmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/space/space_stub_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 16 * kBlock;
constexpr std::uint32_t kSourcePage = 20;
constexpr std::uint32_t kTargetPage = 40;
constexpr std::uint64_t kVlba = 7;
constexpr std::uint16_t kFirstSlot = 1;

// One data page holding one block (VLBA 7 unless said) in its first data slot.
std::vector<std::uint8_t> SourcePage(std::uint64_t vlba = kVlba) {
    std::vector<std::uint8_t> page(kPage, 0);
    TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, 1, TN_PAGE_TYPE_DATA, 1);
    TnStoreLe16(page.data() + TnPageHeader::kDataFirstSlot, kFirstSlot);
    TnStoreLe32(page.data() + TN_DATA_PAGE_SLOT_COUNT_OFFSET, 1);
    const std::uint8_t hash[TN_PAGE_BLOCK_HASH_SIZE] = {};
    TnWriteDataBlockDescriptor(page.data() + TN_DATA_PAGE_DESCRIPTORS_OFFSET, vlba, hash);
    std::memset(page.data() + kFirstSlot * kBlock, 0x5A, kBlock);
    return page;
}

class Space final : public CTarnixSpaceStub {
public:
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t, std::uint32_t offset, std::uint32_t length,
                   std::uint32_t) override {
        const std::vector<std::uint8_t>& read = page == kSourcePage ? Source : Before;
        if ((page != kSourcePage && page + 1 != kSourcePage) || offset > read.size()) {
            return ERROR_INVALID_PARAMETER;
        }
        std::memcpy(buffer, read.data() + offset, std::min<std::size_t>(length, read.size() - offset));
        BytesRead += length;
        return ERROR_SUCCESS;
    }
    DWORD LockPages(std::uint32_t first, std::uint32_t) override {
        ++Locked;
        LockedFirst.push_back(first);
        return ERROR_SUCCESS;
    }
    void CheckWaterMarks(std::uint32_t percent) override {
        if (OnCheck) {
            OnCheck(percent);
        }
    }
    DWORD UnLockPages(std::uint32_t, std::uint32_t) override {
        ++Unlocked;
        return ERROR_SUCCESS;
    }
    DWORD DecrementPageReferenceCounter(std::uint32_t, std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD TestValidPagesRange(std::uint32_t*, std::uint32_t*) override { return ERROR_SUCCESS; }

    std::vector<std::uint8_t> Source = SourcePage();
    std::vector<std::uint8_t> Before;            // the page before the source page, when in use
    std::function<void(std::uint32_t)> OnCheck;  // what the space reports
    std::vector<std::uint32_t> LockedFirst;      // on the defragmentation thread only
    int Locked = 0;
    int Unlocked = 0;
    std::uint64_t BytesRead = 0;
};

// The engine side: one written page whose block the virtual map still
// names, and flush contexts that keep what they were given.
class Host final : public CTarnixDefragHost {
public:
    Host() {
        EXPECT_EQ(ERROR_SUCCESS, m_References.Create());
        EXPECT_EQ(ERROR_SUCCESS, m_DataFlush.Create());
        m_Buffer.resize(kPage);
        m_Next.Page = kTargetPage + 1;
        m_Context.Page = kTargetPage;
        m_Context.Next = &m_Next;
        m_Context.Buffer = m_Buffer.data();
        m_Context.FirstBlockSlot = kFirstSlot;
        m_Context.Timestamp = 9;
    }

    CTarnixSpace& DefragSpace() override { return TheSpace; }
    CTarnixCritical& ReferenceLock() override { return m_References; }
    bool NextDataPage(std::uint32_t* page) override {
        *page = kTargetPage + 1;
        return true;
    }
    std::uint64_t SettledTimestamp() override { return Settled; }
    bool PinWrittenPage(std::uint32_t page) override {
        return page == kSourcePage || (page + 1 == kSourcePage && !TheSpace.Before.empty());
    }
    bool HeldForRecovery(std::uint32_t) override { return false; }
    bool RoomForDefragPage() override { return true; }
    DWORD CheckPageHeader(const std::uint8_t*, std::uint32_t* version) override {
        *version = TN_PAGE_HEADER_FIRST_CURRENT_LAYOUT;
        return ERROR_SUCCESS;
    }
    DWORD ReadVirtualMap(std::uint64_t vlba, PAGE_ADDRESS* address) override {
        *address = vlba == kVlba && !Superseded ? PAGE_ADDRESS{kSourcePage, kFirstSlot, 0} : PAGE_ADDRESS{};
        if (BeforeVlba != 0 && vlba == BeforeVlba) {
            *address = PAGE_ADDRESS{kSourcePage - 1, kFirstSlot, 0};
        }
        return ERROR_SUCCESS;
    }
    DWORD RequeueVMapChunk(std::uint32_t, PAGE_ADDRESS, bool* queued) override {
        *queued = false;
        return ERROR_SUCCESS;
    }
    DWORD RestageListAt(std::uint32_t, PAGE_ADDRESS, bool* staged) override {
        *staged = false;
        return ERROR_SUCCESS;
    }
    DWORD RelocateEntry(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source, PAGE_ADDRESS target,
                        bool* moved) override {
        Relocations.push_back({vlba, dataBlock, source, target, TheSpace.Unlocked});
        *moved = true;
        return ERROR_SUCCESS;
    }
    DWORD AddPageReferences(std::uint32_t page, std::uint32_t count) override {
        References += page == kTargetPage ? count : 0;
        return ERROR_SUCCESS;
    }
    CTarnixCritical& DataFlushLock() override { return m_DataFlush; }
    DWORD NewDefragContext(TN_CORE_FLUSH_CONTEXT** context, DWORD* pinned) override {
        HeldAtNew = m_DataFlush.Section().IsHeldByCaller();
        *context = &m_Context;
        *pinned = ERROR_SUCCESS;
        return ERROR_SUCCESS;
    }
    void ReleaseDefragContext(TN_CORE_FLUSH_CONTEXT* context) override {
        HeldAtRelease = m_DataFlush.Section().IsHeldByCaller();
        Released = context;
        Written.assign(context->Buffer, context->Buffer + kPage);
        if (context->Callback != nullptr) {
            m_Unrecorded.push_back({context->Callback, context->CallbackContext});
        }
    }
    DWORD SubmitOpenPage() override {
        ++OpenPagesClosed;
        return ERROR_SUCCESS;
    }
    void MovesInOpenPage() override { ++OpenPagesLeft; }

    // The pages' records: what the flushing thread does once each released
    // page is recorded (the callback frees what the page held).
    void Record() {
        ASSERT_NE(nullptr, Released);
        for (const auto& [callback, context] : m_Unrecorded) {
            callback(context, 0, 0, 0, 0, 0, 0);
        }
        m_Unrecorded.clear();
    }

    struct Relocation {
        std::uint64_t Vlba;
        bool DataBlock;
        PAGE_ADDRESS Source;
        PAGE_ADDRESS Target;
        int UnlockedBefore;  // segment unlocks seen when it ran
    };
    Space TheSpace;
    std::uint64_t Settled = ~std::uint64_t{0};  // pages written later are too recent to move
    bool Superseded = false;  // the virtual map no longer names the source page's block
    std::uint64_t BeforeVlba = 0;  // the VLBA the map places in the page before the source page (0: none)
    std::vector<Relocation> Relocations;
    std::uint32_t References = 0;
    bool HeldAtNew = false;
    bool HeldAtRelease = false;
    TN_CORE_FLUSH_CONTEXT* Released = nullptr;
    std::vector<std::uint8_t> Written;
    int OpenPagesClosed = 0;
    int OpenPagesLeft = 0;

private:
    CTarnixCritical m_References;
    CTarnixCritical m_DataFlush;
    std::vector<std::uint8_t> m_Buffer;
    TN_CORE_FLUSH_CONTEXT m_Context;
    TN_CORE_FLUSH_CONTEXT m_Next;
    std::vector<std::pair<TN_CORE_FLUSH_CALLBACK, void*>> m_Unrecorded;
};

TN_CORE_DEFRAG_SETUP SmallPages() {
    TN_CORE_DEFRAG_SETUP setup;
    setup.Geometry.BlockSize = kBlock;
    setup.Geometry.PageSize = kPage;
    setup.Geometry.BlocksPerPage = kPage / kBlock;
    setup.Geometry.BlocksPerMapChunk = 1;
    setup.Geometry.DataSlots = (kPage - TN_DATA_PAGE_DESCRIPTORS_OFFSET) / (kBlock + TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    setup.DeviceId = 1;
    return setup;
}

TEST(Defragmenter, MovesALiveBlockIntoItsPageAndLetsTheRegionGoOnceThePageIsRecorded) {
    Host host;
    CTarnixDefragmenter defragmenter(&host);
    defragmenter.SetScanPeriod(1u << 30);
    defragmenter.StartDefragThread(SmallPages());
    ASSERT_TRUE(defragmenter.IsStarted());
    ASSERT_EQ(ERROR_SUCCESS, defragmenter.PushDefragTask({{kSourcePage, kSourcePage, 1}}, false));
    ASSERT_EQ(ERROR_SUCCESS, defragmenter.WaitForTasks(30000));

    // The page is handed out and released under the data-flush lock: a data
    // page packed between the two would publish lists this page's header
    // names before they are on disk.
    EXPECT_TRUE(host.HeldAtNew);
    EXPECT_TRUE(host.HeldAtRelease);
    // The block was copied into the page and re-pointed there, with the
    // region locked all the while.
    ASSERT_EQ(1u, host.Relocations.size());
    const Host::Relocation& moved = host.Relocations[0];
    EXPECT_EQ(kVlba, moved.Vlba);
    EXPECT_TRUE(moved.DataBlock);
    EXPECT_EQ(kSourcePage, moved.Source.PageIndex);
    EXPECT_EQ(kFirstSlot, moved.Source.Slot);
    EXPECT_EQ(kTargetPage, moved.Target.PageIndex);
    EXPECT_EQ(kFirstSlot, moved.Target.Slot);
    EXPECT_EQ(0, moved.UnlockedBefore);
    ASSERT_EQ(kPage, host.Written.size());
    EXPECT_EQ(1u, TnLoadLe32(host.Written.data() + TN_DATA_PAGE_SLOT_COUNT_OFFSET));
    const PAGE_BLOCK_DESCRIPTOR d =
        PAGE_BLOCK_DESCRIPTOR::Decode(host.Written.data() + TN_DATA_PAGE_DESCRIPTORS_OFFSET);
    EXPECT_EQ(PAGE_BLOCK_DESCRIPTOR::kDataBlock, d.Kind);
    EXPECT_EQ(kVlba, d.Vlba);
    const std::uint8_t* copy = host.Written.data() + kFirstSlot * kBlock;
    EXPECT_EQ(0, std::memcmp(copy, host.TheSpace.Source.data() + kFirstSlot * kBlock, kBlock));
    EXPECT_EQ(1u, host.References);
    EXPECT_EQ(1, host.OpenPagesClosed);
    EXPECT_EQ(1u, defragmenter.ItemsMoved());
    EXPECT_EQ(1u, defragmenter.PagesDone());
    // The region stays locked until the page that took its content is recorded.
    EXPECT_EQ(1, host.TheSpace.Locked);
    EXPECT_EQ(0, host.TheSpace.Unlocked);
    host.Record();
    EXPECT_EQ(1, host.TheSpace.Unlocked);
    defragmenter.StopDefragThread();
}

// A capped space reuses the pages of a segment in no order: a page too
// recent to move may come before an old one in the same region, and the
// old one is still moved.
TEST(Defragmenter, APageTooRecentToMoveLeavesThePagesAfterItToTheMove) {
    Host host;
    host.TheSpace.Before = SourcePage();
    TnStoreLe64(host.TheSpace.Before.data() + TnPageHeader::kTimestamp, 9);
    host.Settled = 5;  // the source page's timestamp is 1
    CTarnixDefragmenter defragmenter(&host);
    defragmenter.SetScanPeriod(1u << 30);
    defragmenter.StartDefragThread(SmallPages());
    ASSERT_EQ(ERROR_SUCCESS, defragmenter.PushDefragTask({{kSourcePage - 1, kSourcePage, 1}}, false));
    ASSERT_EQ(ERROR_SUCCESS, defragmenter.WaitForTasks(30000));
    ASSERT_EQ(1u, host.Relocations.size());
    EXPECT_EQ(kSourcePage, host.Relocations[0].Source.PageIndex);
    EXPECT_EQ(kTargetPage, host.Relocations[0].Target.PageIndex);
    host.Record();
    defragmenter.StopDefragThread();
}

// A page is read in full only when it still holds a live block: one whose
// blocks were all superseded (as one a move has just emptied) costs the
// read of its header and descriptors, and is still counted as examined.
TEST(Defragmenter, APageWithNothingLiveIsReadNoFurtherThanItsDescriptors) {
    struct Case {
        bool superseded;
        std::uint64_t maxBytes;
        std::size_t relocations;
    };
    for (const Case c : {Case{false, kPage, 1}, Case{true, kBlock, 0}}) {
        SCOPED_TRACE(c.superseded);
        Host host;
        host.Superseded = c.superseded;
        CTarnixDefragmenter defragmenter(&host);
        defragmenter.SetScanPeriod(1u << 30);
        defragmenter.StartDefragThread(SmallPages());
        ASSERT_EQ(ERROR_SUCCESS, defragmenter.PushDefragTask({{kSourcePage, kSourcePage, 1}}, false));
        ASSERT_EQ(ERROR_SUCCESS, defragmenter.WaitForTasks(30000));
        EXPECT_LE(host.TheSpace.BytesRead, c.maxBytes);
        EXPECT_LT(0u, host.TheSpace.BytesRead);
        EXPECT_EQ(c.relocations, host.Relocations.size());
        EXPECT_EQ(1u, defragmenter.PagesDone());
        if (c.relocations != 0) {
            host.Record();
        }
        defragmenter.StopDefragThread();
    }
}

// Making room, the last defragmentation page, which the moved blocks fill
// only in part, is written only when it gives back more pages than it
// takes: the blocks of one page would just move to another, and a full
// space lost a page on every task that ended so. A task beside writes that
// go on leaves the open page, which carries the re-pointed map chunks, to
// them instead of sending it out early and mostly empty.
TEST(Defragmenter, MakingRoomWritesItsLastPageOnlyWhenItGivesBackMoreThanItTakes) {
    constexpr std::uint64_t kOtherVlba = 8;
    struct Case {
        const char* name;
        bool twoPages;  // the page before the source page holds a live block too
        bool besideWrites;
        std::size_t relocations;
        int sentOut;  // open pages sent out early
        int left;     // open pages left to the writes
    };
    for (const Case& c : {Case{"one page", false, false, 0, 0, 0}, Case{"two pages", true, false, 2, 1, 0},
                          Case{"two pages beside writes", true, true, 2, 0, 1}}) {
        SCOPED_TRACE(c.name);
        Host host;
        if (c.twoPages) {
            host.TheSpace.Before = SourcePage(kOtherVlba);
            host.BeforeVlba = kOtherVlba;
        }
        CTarnixDefragmenter defragmenter(&host);
        defragmenter.SetScanPeriod(1u << 30);
        defragmenter.StartDefragThread(SmallPages());
        const std::uint32_t first = c.twoPages ? kSourcePage - 1 : kSourcePage;
        ASSERT_EQ(ERROR_SUCCESS, defragmenter.PushRoomTask({{first, kSourcePage, 1}}, 0, c.besideWrites));
        ASSERT_EQ(ERROR_SUCCESS, defragmenter.WaitForTasks(30000));
        EXPECT_EQ(c.relocations, host.Relocations.size());
        EXPECT_EQ(c.relocations != 0, host.Released != nullptr);
        EXPECT_EQ(c.relocations, defragmenter.ItemsMoved());
        EXPECT_EQ(c.sentOut, host.OpenPagesClosed);
        EXPECT_EQ(c.left, host.OpenPagesLeft);
        if (c.relocations != 0) {
            host.Record();
        }
        // Written or not, the region is let go.
        EXPECT_EQ(host.TheSpace.Locked, host.TheSpace.Unlocked);
        defragmenter.StopDefragThread();
    }
}

// Holds the defragmentation thread inside a task that moves the source
// page's block, so that tasks pushed meanwhile stay queued.
class Gate {
public:
    explicit Gate(CTarnixDefragmenter* defragmenter) : m_Defragmenter(defragmenter) {
        defragmenter->SetCopyHook([this](std::uint64_t, PAGE_ADDRESS) {
            std::unique_lock held(m_Lock);
            const int entered = ++m_Entered;
            m_Changed.notify_all();
            if (entered <= m_Closed) {  // a held task, not the same page asked for again
                m_Changed.wait(held, [&] { return m_Opened >= entered; });
            }
        });
    }
    // Queues a task on the source page and waits until the thread is in it.
    void Close() {
        {
            const std::lock_guard held(m_Lock);
            ++m_Closed;
        }
        ASSERT_EQ(ERROR_SUCCESS, m_Defragmenter->PushDefragTask({{kSourcePage, kSourcePage, 1}}, false));
        std::unique_lock held(m_Lock);
        m_Changed.wait(held, [&] { return m_Entered >= m_Closed; });
    }
    // Lets the held task and every task queued behind it run.
    void Open() {
        {
            const std::lock_guard held(m_Lock);
            m_Opened = m_Closed;
            m_Changed.notify_all();
        }
        ASSERT_EQ(ERROR_SUCCESS, m_Defragmenter->WaitForTasks(30000));
    }

private:
    CTarnixDefragmenter* m_Defragmenter;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Closed = 0;
    int m_Entered = 0;
    int m_Opened = 0;
};

// A host asking for defragmentation again and again must not queue the same
// segments again while a task still holds them (near full they would pile
// up faster than they drain); what is new is queued, emptiest first, and a
// segment is free again once its task ran. Each case runs its steps while
// the thread is held in a task on the source page (S); the segments locked
// tell which regions the tasks took, in order.
TEST(Defragmenter, AHostRequestQueuesOnlySegmentsNoTaskHolds) {
    using R = TN_CORE_DEFRAG_REGION;
    const R s{kSourcePage, kSourcePage, 1};
    const R a{100, 103, 10};
    const R b{104, 107, 20};
    const R c{108, 111, 30};
    const R aFuller{100, 103, 50};
    enum class Do { Ask, Scan, Drain };  // a host request, a scan's task, run everything queued
    struct Step {
        Do what;
        std::vector<R> regions;  // the space's report, or the scan's task
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t tasks;  // pushed besides the held ones
        std::vector<std::uint32_t> locked;
    };
    const std::vector<Case> cases = {
        {"asked again before its task ran", {{Do::Ask, {a, b}}, {Do::Ask, {a, b}}, {Do::Ask, {b, a}}}, 1,
         {20, 100, 104}},
        {"only the new segments of a request", {{Do::Ask, {a}}, {Do::Ask, {a, b}}, {Do::Ask, {b, c}}}, 3,
         {20, 100, 104, 108}},
        {"a segment being moved", {{Do::Ask, {s, c}}}, 1, {20, 108}},
        {"the emptiest first", {{Do::Ask, {aFuller, b, c}}}, 1, {20, 104, 108, 100}},
        {"a scan's task holds its segments too", {{Do::Scan, {a}}, {Do::Ask, {a, b}}}, 2, {20, 100, 104}},
        {"free again once its task ran", {{Do::Ask, {a}}, {Do::Drain, {}}, {Do::Ask, {a}}}, 2, {20, 100, 20, 100}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Host host;
        CTarnixDefragmenter defragmenter(&host);
        defragmenter.SetScanPeriod(1u << 30);
        std::vector<R> report;
        host.TheSpace.OnCheck = [&](std::uint32_t) {
            for (const R& r : report) {
                defragmenter.QueueDefrag(r.First, r.Last, r.Referenced, false);
            }
        };
        defragmenter.StartDefragThread(SmallPages());
        ASSERT_TRUE(defragmenter.IsStarted());
        Gate gate(&defragmenter);
        gate.Close();
        std::uint64_t held = 1;
        for (const Step& step : k.steps) {
            if (step.what == Do::Ask) {
                report = step.regions;
                ASSERT_EQ(ERROR_SUCCESS, defragmenter.InitiateDefrag(80));
            } else if (step.what == Do::Scan) {
                ASSERT_EQ(ERROR_SUCCESS, defragmenter.PushDefragTask(step.regions, false));
            } else {
                gate.Open();
                gate.Close();
                ++held;
            }
        }
        gate.Open();
        EXPECT_EQ(held + k.tasks, defragmenter.TasksPushed());
        ASSERT_EQ(ERROR_SUCCESS, defragmenter.WaitForTasks(30000));
        EXPECT_EQ(k.locked, host.TheSpace.LockedFirst);
        if (host.Released != nullptr) {
            host.Record();
        }
        defragmenter.StopDefragThread();
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
