// The defragmenter against a host of its own: how it moves one live block
// of a locked region into a defragmentation page, which engine locks it
// holds meanwhile, and when it lets the region go.
#include "engine/core/defrag/defragmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// One data page holding one block (VLBA 7) in its first data slot.
std::vector<std::uint8_t> SourcePage() {
    std::vector<std::uint8_t> page(kPage, 0);
    TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, 1, TN_PAGE_TYPE_DATA, 1);
    TnStoreLe16(page.data() + TnPageHeader::kDataFirstSlot, kFirstSlot);
    TnStoreLe32(page.data() + TN_DATA_PAGE_SLOT_COUNT_OFFSET, 1);
    const std::uint8_t hash[TN_PAGE_BLOCK_HASH_SIZE] = {};
    TnWriteDataBlockDescriptor(page.data() + TN_DATA_PAGE_DESCRIPTORS_OFFSET, kVlba, hash);
    std::memset(page.data() + kFirstSlot * kBlock, 0x5A, kBlock);
    return page;
}

class Space final : public CTarnixSpaceStub {
public:
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t, std::uint32_t, std::uint32_t length,
                   std::uint32_t) override {
        if (page != kSourcePage) {
            return ERROR_INVALID_PARAMETER;
        }
        std::memcpy(buffer, Source.data(), std::min<std::size_t>(length, Source.size()));
        return ERROR_SUCCESS;
    }
    DWORD LockPages(std::uint32_t, std::uint32_t) override {
        ++Locked;
        return ERROR_SUCCESS;
    }
    DWORD UnLockPages(std::uint32_t, std::uint32_t) override {
        ++Unlocked;
        return ERROR_SUCCESS;
    }
    DWORD DecrementPageReferenceCounter(std::uint32_t, std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD TestValidPagesRange(std::uint32_t*, std::uint32_t*) override { return ERROR_SUCCESS; }

    std::vector<std::uint8_t> Source = SourcePage();
    int Locked = 0;
    int Unlocked = 0;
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
    std::uint64_t SettledTimestamp() override { return ~std::uint64_t{0}; }
    bool PinWrittenPage(std::uint32_t page) override { return page == kSourcePage; }
    DWORD CheckPageHeader(const std::uint8_t*, std::uint32_t* version) override {
        *version = TN_PAGE_HEADER_FIRST_CURRENT_LAYOUT;
        return ERROR_SUCCESS;
    }
    DWORD ReadVirtualMap(std::uint64_t vlba, PAGE_ADDRESS* address) override {
        *address = vlba == kVlba ? PAGE_ADDRESS{kSourcePage, kFirstSlot, 0} : PAGE_ADDRESS{};
        return ERROR_SUCCESS;
    }
    DWORD RequeueVMapChunk(std::uint32_t, PAGE_ADDRESS) override { return ERROR_SUCCESS; }
    DWORD RestageListAt(std::uint32_t, PAGE_ADDRESS) override { return ERROR_SUCCESS; }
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
    }
    DWORD SubmitOpenPage() override {
        ++OpenPagesClosed;
        return ERROR_SUCCESS;
    }

    // The page's record: what the flushing thread does once it is recorded.
    void Record() {
        ASSERT_NE(nullptr, Released);
        Released->Callback(Released->CallbackContext, 0, 0, 0, 0, 0, 0);
    }

    struct Relocation {
        std::uint64_t Vlba;
        bool DataBlock;
        PAGE_ADDRESS Source;
        PAGE_ADDRESS Target;
        int UnlockedBefore;  // segment unlocks seen when it ran
    };
    Space TheSpace;
    std::vector<Relocation> Relocations;
    std::uint32_t References = 0;
    bool HeldAtNew = false;
    bool HeldAtRelease = false;
    TN_CORE_FLUSH_CONTEXT* Released = nullptr;
    std::vector<std::uint8_t> Written;
    int OpenPagesClosed = 0;

private:
    CTarnixCritical m_References;
    CTarnixCritical m_DataFlush;
    std::vector<std::uint8_t> m_Buffer;
    TN_CORE_FLUSH_CONTEXT m_Context;
    TN_CORE_FLUSH_CONTEXT m_Next;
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

}  // namespace
}  // namespace CTarnixCoreOld
