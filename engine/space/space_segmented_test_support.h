// Test support for the segmented space: small spaces (256 KiB pages, a few
// pages per segment) in a per-test directory, a free-space source the test
// sets, a clock for the free-space tracker, and a monitor that records what
// it hears.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/space/segment_test_support.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t kTestPageSize = 0x40000;  // 256 KiB: the smallest power of two a space takes
constexpr std::uint32_t kTestSegmentPages = 4;

// The free space the test says the volume has.
class TestFreeSpace final : public CTarnixFreeSpaceSource {
public:
    explicit TestFreeSpace(std::shared_ptr<std::atomic<std::uint64_t>> bytes) : m_pBytes(std::move(bytes)) {}
    DWORD Create(std::uint32_t, const wchar_t*) override { return ERROR_SUCCESS; }
    bool QueryFreeBytes(std::uint64_t* bytes) override {
        *bytes = m_pBytes->load();
        return true;
    }
    const wchar_t* VolumePath() const override { return L"/testvolume"; }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_pBytes;
};

// The free-space tracker's clock: counts the pauses and, unless RealTime,
// shortens each to 1 ms so that polls follow each other at once.
struct TestClockState {
    std::atomic<int> Pauses{0};
    std::atomic<bool> RealTime{false};
};

class TestClock final : public CTarnixSpaceClock {
public:
    explicit TestClock(std::shared_ptr<TestClockState> state) : m_pState(std::move(state)) {}
    bool Pause(CTarnixSpaceWorker& worker, std::uint32_t ms) override {
        m_pState->Pauses.fetch_add(1);
        return worker.SleepUnlessStopped(m_pState->RealTime.load() ? ms : 1);
    }

private:
    std::shared_ptr<TestClockState> m_pState;
};

// Records monitor notifications.
struct MonitorLog {
    static std::uint32_t Callback(void* context, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION* info) {
        auto* self = static_cast<MonitorLog*>(context);
        std::lock_guard guard(self->Lock);
        self->Codes.push_back(code);
        self->Volumes.emplace_back(info->Volume);
        return ERROR_SUCCESS;
    }
    std::vector<std::uint32_t> Seen() {
        std::lock_guard guard(Lock);
        return Codes;
    }
    std::mutex Lock;
    std::vector<std::uint32_t> Codes;
    std::vector<std::u16string> Volumes;
};

using SpacePtr = std::unique_ptr<CTarnixSpaceSegmented>;

// Parameters of a new space of `segments` segments in `directory`.
inline TN_SPACE_PARAMETERS NewSpaceParameters(const std::string& directory, std::uint32_t segments,
                                              std::uint32_t segmentPages = kTestSegmentPages,
                                              std::uint32_t pageSize = kTestPageSize) {
    TN_SPACE_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.Storage = StorageIn(directory, TN_SPACE_ID_UNKNOWN);
    params.PageSize = pageSize;
    params.SegmentPages = segmentPages;
    params.PageManagerSegmentSize = segmentPages;
    params.TotalBlocks = std::uint64_t{segments} * segmentPages * pageSize / params.Storage.BlockSize;
    return params;
}

// Parameters that open the space in `directory`: the geometry comes from it.
inline TN_SPACE_PARAMETERS OpenSpaceParameters(const std::string& directory) {
    TN_SPACE_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.Storage = StorageIn(directory, TN_SPACE_ID_UNKNOWN);
    params.Storage.BlockSize = 0;
    params.OpenExisting = 1;
    return params;
}

inline DWORD MakeSpace(TN_SPACE_PARAMETERS* params, SpacePtr* out,
                       std::unique_ptr<CTarnixFreeSpaceSource> freeSpace = nullptr,
                       std::unique_ptr<CTarnixSpaceClock> clock = nullptr) {
    CTarnixSpace* space = nullptr;
    const DWORD error = CTarnixSpaceSegmented::CreateInstance(params, std::move(freeSpace), std::move(clock), &space);
    out->reset(static_cast<CTarnixSpaceSegmented*>(space));
    return error;
}

// Reserves `count` pages (a failure fails the test): the first.
inline std::uint32_t ReservePages(CTarnixSpace* space, std::uint32_t count) {
    std::uint32_t first = 0;
    EXPECT_EQ(space->ReserveNewPage(&first, count), ERROR_SUCCESS);
    return first;
}

// The whole page of a space of kTestPageSize pages.
inline std::vector<std::uint8_t> ReadWholePage(CTarnixSpace* space, std::uint32_t page) {
    std::vector<std::uint8_t> bytes(kTestPageSize, 0xCC);
    EXPECT_EQ(space->ReadPage(page, bytes.data(), kTestPageSize, 0, 0, 0), ERROR_SUCCESS);
    return bytes;
}

}  // namespace CTarnixCoreOld
