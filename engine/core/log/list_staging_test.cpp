// The list staging against a model of the open page: a list becomes the
// log state's only with the page that carries it, and what it replaces is
// released with that page and no earlier.
#include "engine/core/log/list_staging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/maps/page_block_descriptor.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlockSize = 512;

// The open page: slots handed out in order, releases queued with it, and
// each packed page's releases kept by page index.
class OpenPageModel final : public CTarnixListStagingHost {
public:
    OpenPageModel() {
        EXPECT_EQ(ERROR_SUCCESS, m_Core.Create());
        EXPECT_EQ(ERROR_SUCCESS, m_Flush.Create());
    }

    CTarnixCritical* StagingCoreLock() override { return &m_Core; }
    CTarnixCritical* StagingFlushLock() override { return &m_Flush; }
    std::uint32_t ListBlockSize() const override { return kBlockSize; }
    DWORD CreateSnapshotListBuffer(CTarnixBuffer* out) override { return out->Allocate(SSBlocks * kBlockSize, true); }
    DWORD CreateLUListBuffer(CTarnixBuffer* out) override {
        const DWORD error = out->Allocate(LUBlocks * kBlockSize, true);
        if (error == ERROR_SUCCESS) {
            std::memset(out->Bytes(), LUListVersion, out->Size());
        }
        return error;
    }
    DWORD CloseOpenPage() override {
        ++Closes;
        if (OnClose) {
            OnClose();
        }
        Staging->PublishStagedLists(Page, Timestamp, &Log);
        Released.push_back(Pending);
        Pending.clear();
        ++Page;
        ++Timestamp;
        m_NextSlot = 0;
        return ERROR_SUCCESS;
    }
    DWORD ReserveListBlocks(std::int32_t* reserve, std::int32_t total) override {
        if (CloseToReserve) {
            CloseOpenPage();  // the open page had no room left
        }
        Reservations.push_back(total);
        *reserve = total;
        return ERROR_SUCCESS;
    }
    DWORD AddListBlocks(const void* images, std::uint32_t marker, std::uint32_t blocks, PAGE_ADDRESS* address) override {
        if (marker == FailMarker) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        Markers.push_back(marker);
        if (marker == TN_PAGE_MARKER_LU_LIST) {
            AddedLUListVersions.push_back(*static_cast<const std::uint8_t*>(images));
        }
        *address = {TnPageIndexCurrent, static_cast<std::uint16_t>(m_NextSlot), 0};
        m_NextSlot += blocks;
        return ERROR_SUCCESS;
    }
    void ReturnListReserve(std::int32_t blocks) override { Returned += blocks; }
    void DereferenceWithOpenPage(std::uint32_t page, std::int32_t count) override { Pending.push_back({page, count}); }
    std::uint64_t OldestLUDumpTimestamp() const override { return OldestDump; }
    TN_CORE_PUBLISHED_LIST PublishedList(bool snapshotList) const override {
        return snapshotList ? TN_CORE_PUBLISHED_LIST{Log.LastSSListAddress, Log.LastSSListBlocks}
                            : TN_CORE_PUBLISHED_LIST{Log.LastLUListAddress, Log.LastLUListBlocks};
    }

    CTarnixListStaging* Staging = nullptr;
    TN_CORE_LOG_STATE Log;
    std::uint32_t SSBlocks = 2;
    std::uint32_t LUBlocks = 1;
    std::uint64_t OldestDump = 0;
    std::uint32_t FailMarker = 0;
    std::uint32_t Page = 100;  // the index the open page is packed as
    std::uint64_t Timestamp = 1000;
    int Closes = 0;
    std::uint8_t LUListVersion = 1;  // what CreateLUListBuffer fills a list with
    std::function<void()> OnClose;   // runs as the page is packed
    bool CloseToReserve = false;
    std::vector<std::uint8_t> AddedLUListVersions;
    std::int32_t Returned = 0;
    std::vector<std::int32_t> Reservations;
    std::vector<std::uint32_t> Markers;
    std::vector<TN_CORE_DEREFERENCE_ENTRY> Pending;            // with the open page
    std::vector<std::vector<TN_CORE_DEREFERENCE_ENTRY>> Released;  // by packed page, oldest first

private:
    CTarnixCritical m_Core;
    CTarnixCritical m_Flush;
    std::uint32_t m_NextSlot = 0;
};

class ListStaging : public ::testing::Test {
protected:
    ListStaging() { page.Staging = &staging; }
    OpenPageModel page;
    CTarnixListStaging staging{&page};
};

TEST_F(ListStaging, AListIsPublishedOnlyWithThePageThatCarriesIt) {
    page.OldestDump = 7;
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(false, true));
    EXPECT_TRUE(staging.IsStaged(false));
    EXPECT_FALSE(staging.IsStaged(true));
    EXPECT_EQ(0u, page.Log.LastLUListAddress.PageIndex);
    EXPECT_EQ(0u, staging.PublishedLUDumpFloor());
    page.OldestDump = 9;  // a dump after the staging: the staged list does not name it

    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());
    EXPECT_EQ(100u, page.Log.LastLUListAddress.PageIndex);
    EXPECT_EQ(0u, page.Log.LastLUListAddress.Slot);
    EXPECT_EQ(1u, page.Log.LastLUListBlocks);
    EXPECT_EQ(1000u, page.Log.LastLUListTimestamp);
    EXPECT_EQ(7u, staging.PublishedLUDumpFloor());
    EXPECT_FALSE(staging.IsStaged(false));
    EXPECT_EQ(0u, page.Log.LastSSListAddress.PageIndex);

    // A page packed with nothing staged changes nothing.
    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());
    EXPECT_EQ(100u, page.Log.LastLUListAddress.PageIndex);
    EXPECT_EQ(7u, staging.PublishedLUDumpFloor());
}

TEST_F(ListStaging, WhatAListReplacesIsReleasedWithItsSuccessorsPage) {
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(true, true));
    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());  // page 100: SS list at slot 0, LU list at slot 2
    staging.QueueReplacedDump(false, 40, 5);
    staging.QueueReplacedDump(true, 41, 6);
    EXPECT_TRUE(page.Pending.empty());

    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(false, true));
    // The old LU list's block and the LU-map dump go with the new LU list;
    // the snapshot-map dump waits for the next snapshot list.
    EXPECT_EQ((std::vector<TN_CORE_DEREFERENCE_ENTRY>{{100, 1}, {40, 5}}), page.Pending);
    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());
    EXPECT_EQ(101u, page.Log.LastLUListAddress.PageIndex);
    EXPECT_EQ(100u, page.Log.LastSSListAddress.PageIndex);

    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(true, false));
    EXPECT_EQ((std::vector<TN_CORE_DEREFERENCE_ENTRY>{{100, 2}, {41, 6}}), page.Pending);
    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());
    ASSERT_EQ(3u, page.Released.size());
    EXPECT_TRUE(page.Released[0].empty());
    EXPECT_EQ((std::vector<TN_CORE_DEREFERENCE_ENTRY>{{100, 1}, {40, 5}}), page.Released[1]);

    // A dump is released once: the next LU list releases only its predecessor.
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(false, true));
    EXPECT_EQ((std::vector<TN_CORE_DEREFERENCE_ENTRY>{{101, 1}}), page.Pending);
}

TEST_F(ListStaging, StagingAgainIntoTheSamePageClosesItFirst) {
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(true, false));
    EXPECT_EQ(0, page.Closes);
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(true, false));
    // The first copy went out with page 100; the second waits in page 101.
    EXPECT_EQ(1, page.Closes);
    EXPECT_EQ(100u, page.Log.LastSSListAddress.PageIndex);
    EXPECT_TRUE(staging.IsStaged(true));
    EXPECT_EQ((std::vector<TN_CORE_DEREFERENCE_ENTRY>{{100, 2}}), page.Pending);

    // Another kind staged into the page does not close it.
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(false, true));
    EXPECT_EQ(1, page.Closes);
}

TEST_F(ListStaging, BothListsTakeOneReservationAndLandInOnePage) {
    ASSERT_EQ(ERROR_SUCCESS, staging.StageLists(true, true));
    EXPECT_EQ((std::vector<std::int32_t>{3}), page.Reservations);
    EXPECT_EQ((std::vector<std::uint32_t>{TN_PAGE_MARKER_SNAPSHOT_LIST, TN_PAGE_MARKER_LU_LIST}), page.Markers);
    EXPECT_EQ(0, page.Returned);
    ASSERT_EQ(ERROR_SUCCESS, page.CloseOpenPage());
    EXPECT_EQ(100u, page.Log.LastSSListAddress.PageIndex);
    EXPECT_EQ(100u, page.Log.LastLUListAddress.PageIndex);
    EXPECT_EQ(2u, page.Log.LastLUListAddress.Slot);
}

TEST_F(ListStaging, AListThatDoesNotGoInGivesItsReservationBack) {
    page.FailMarker = TN_PAGE_MARKER_LU_LIST;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), staging.StageLists(true, true));
    EXPECT_EQ(1, page.Returned);
    EXPECT_TRUE(staging.IsStaged(true));
    EXPECT_FALSE(staging.IsStaged(false));
}

}  // namespace

// Packing the open page runs the engine's whole-map flush when one is due,
// and that dumps maps anew: a list staged after a close the staging itself
// caused (a list already staged there, or no room left for its blocks)
// names what holds after the close. A list made before it would name dumps
// that the page it lands in releases.
TEST_F(ListStaging, AListIsMadeAfterTheClosesItsStagingCauses) {
    for (const bool noRoom : {false, true}) {
        SCOPED_TRACE(noRoom ? "no room left" : "staged already");
        OpenPageModel model;
        CTarnixListStaging lists{&model};
        model.Staging = &lists;
        ASSERT_EQ(ERROR_SUCCESS, lists.StageLists(false, true));
        model.OnClose = [&] { model.LUListVersion = 2; };
        model.CloseToReserve = noRoom;
        if (noRoom) {
            ASSERT_EQ(ERROR_SUCCESS, model.CloseOpenPage());
            model.LUListVersion = 1;
        }
        ASSERT_EQ(ERROR_SUCCESS, lists.StageLists(false, true));
        EXPECT_EQ((std::vector<std::uint8_t>{1, 2}), model.AddedLUListVersions);
    }
}
