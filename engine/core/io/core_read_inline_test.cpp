// Reads served on the submitting thread: a read whose blocks resolve without
// waiting completes there (the open page, a page a flush context holds,
// unmapped blocks); one that would wait for a lock is left to a request
// worker and the submitter goes on; a refused page read fails the request
// once; a close waits for the reads still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/core_test_support.h"
#include "engine/core/log/core_log_test_support.h"
#include "engine/platform/thread_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {

class CTarnixCoreReadTestAccess {
public:
    static CTarnixCore* Core(CoreTestEngine& engine) { return static_cast<CTarnixCore*>(engine.operator->()); }
    static CTarnixCritical& CoreLock(CoreTestEngine& engine) { return Core(engine)->m_CoreLock; }
    static Tarnix::CTarnixSnapshotDiffContainer& LuMap(CoreTestEngine& engine) { return *Core(engine)->m_LUs[0].Map; }
    static Tarnix::CTarnixMapContainerVirtual& VirtualMap(CoreTestEngine& engine) {
        return Core(engine)->m_VirtualMap;
    }
    static std::uint64_t Vlba(CoreTestEngine& engine, std::uint64_t lba) {
        std::uint64_t vlba = 0;
        EXPECT_EQ(ERROR_SUCCESS, LuMap(engine).Read(lba, &vlba));
        return vlba;
    }
    // Points the block of `lba` at a page the space does not hold: its map
    // entry is damage from now on.
    static void DamageEntry(CoreTestEngine& engine, std::uint64_t lba) {
        const std::uint64_t vlba = Vlba(engine, lba);
        ASSERT_NE(0u, vlba);
        std::uint32_t bucket = 0;
        PAGE_ADDRESS address{};
        ASSERT_EQ(ERROR_SUCCESS, VirtualMap(engine).Read(vlba, &bucket, &address));
        std::int32_t reserve = 1000;
        ASSERT_EQ(ERROR_SUCCESS,
                  VirtualMap(engine).Write(vlba, bucket, Tarnix::TnPageAddressToU64({0x00FFFFFFu, 0, 0}), &reserve));
    }
};

namespace {

using Access = CTarnixCoreReadTestAccess;
using LogAccess = CTarnixCoreLogTestAccess;
constexpr std::uint32_t kBlock = 4096;

std::vector<std::uint8_t> Filled(std::uint32_t blocks, std::uint8_t seed) {
    std::vector<std::uint8_t> data(std::size_t{blocks} * kBlock);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(seed + i / kBlock * 7 + i % 251);
    }
    return data;
}

// The host's side of one asynchronous request: how often its callback ran,
// with what status, on which thread.
class Heard {
public:
    static void Callback(void* context, std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t status) {
        auto* self = static_cast<Heard*>(context);
        std::lock_guard<std::mutex> hold(self->m_Lock);
        ++self->m_Calls;
        self->m_Status = status;
        self->m_Thread = std::this_thread::get_id();
        self->m_Wake.notify_all();
    }
    int Calls() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Calls;
    }
    // Waits for the first call; then its status.
    std::uint32_t Wait() {
        std::unique_lock<std::mutex> hold(m_Lock);
        EXPECT_TRUE(m_Wake.wait_for(hold, std::chrono::seconds(30), [this] { return m_Calls > 0; }));
        return m_Status;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Thread;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    int m_Calls = 0;
    std::uint32_t m_Status = ~0u;
    std::thread::id m_Thread;
};

class CoreReadInline : public ::testing::TestWithParam<bool> {
protected:
    CoreReadInline() : m_Engine(m_Device.FullNew(GetParam())) {}
    void SetUp() override { ASSERT_EQ(ERROR_SUCCESS, m_Engine.Status()); }
    CTarnixCoreBase* Core() { return m_Engine.operator->(); }

    CoreTestDevice m_Device;
    CoreTestEngine m_Engine;
};

INSTANTIATE_TEST_SUITE_P(Dedup, CoreReadInline, ::testing::Values(false, true));

// Blocks in memory or unmapped need no device and no lock that waits: the
// read has completed, on the submitting thread, when the call returns.
TEST_P(CoreReadInline, AReadOfBlocksInMemoryHasCompletedWhenTheCallReturns) {
    const auto data = Filled(4, 10);
    // LBAs 0..1 go to a page the flush contexts keep, 2..3 stay in the open page.
    LogAccess::HoldPageWrites(m_Engine);
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiWrite(0, 0, data.data(), 2));
    LogAccess::PackOpenPage(m_Engine);
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiWrite(0, 2, data.data() + 2 * kBlock, 2));
    struct Case {
        const char* Name;
        std::uint64_t Lba;
        std::uint32_t Blocks;
        std::size_t DataBlock;  // where the expected data starts; unmapped blocks are zeros
        std::uint32_t Written;  // blocks of the read that hold data
    };
    const Case cases[] = {
        {"a page held by a flush context", 0, 2, 0, 2},
        {"the open page", 2, 2, 2, 2},
        {"both", 1, 2, 1, 2},
        {"unmapped", 100, 3, 0, 0},
        {"the open page, then unmapped", 3, 3, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint8_t> back(std::size_t{c.Blocks} * kBlock, 0xEE);
        Heard heard;
        ASSERT_EQ(ERROR_SUCCESS, Core()->MultiReadAsyncEx(0, c.Lba, back.data(), c.Blocks, &Heard::Callback, &heard));
        EXPECT_EQ(1, heard.Calls());
        EXPECT_EQ(std::this_thread::get_id(), heard.Thread());
        EXPECT_EQ(ERROR_SUCCESS, heard.Wait());
        std::vector<std::uint8_t> expected(back.size(), 0);
        std::memcpy(expected.data(), data.data() + c.DataBlock * kBlock, std::size_t{c.Written} * kBlock);
        EXPECT_EQ(expected, back);
    }
    ASSERT_EQ(ERROR_SUCCESS, LogAccess::ResumePageWrites(m_Engine));
}

// While a lock the read resolves under is held elsewhere, the submitter is
// not held up: the read goes to a request worker, which completes it once
// the lock is free.
TEST_P(CoreReadInline, AReadThatWouldWaitForALockIsLeftToAWorker) {
    const auto data = Filled(1, 20);
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiWrite(0, 7, data.data(), 1));
    const std::uint64_t vlba = Access::Vlba(m_Engine, 7);
    const std::uint32_t vmapChunk = static_cast<std::uint32_t>(
        vlba / (Access::VirtualMap(m_Engine).ChunkSize() / Tarnix::TN_VMAP_ENTRY_SIZE));
    CoreTestEngine& engine = m_Engine;
    struct Holder {
        const char* Name;
        std::function<void()> Take;
        std::function<void()> Give;
    };
    const Holder holders[] = {
        {"the core lock", [&engine] { Access::CoreLock(engine).Enter(); },
         [&engine] { Access::CoreLock(engine).Leave(); }},
        {"the LU map's chunk", [&engine] { Access::LuMap(engine).LockChunkAsWriter(0); },
         [&engine] { Access::LuMap(engine).UnlockChunkAsWriter(0); }},
        {"the virtual map's chunk", [&engine, vmapChunk] { Access::VirtualMap(engine).LockChunkAsWriter(vmapChunk); },
         [&engine, vmapChunk] { Access::VirtualMap(engine).UnlockChunkAsWriter(vmapChunk); }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.Name);
        std::vector<std::uint8_t> back(kBlock, 0xEE);
        Heard heard;
        std::future<std::uint32_t> submitted;  // outlives the hold: a submitter that waits gets free
        {
            const HeldOnAnotherThread held(holder.Take, holder.Give);
            submitted = std::async(std::launch::async, [&] {
                return Core()->MultiReadAsyncEx(0, 7, back.data(), 1, &Heard::Callback, &heard);
            });
            ASSERT_EQ(std::future_status::ready, submitted.wait_for(std::chrono::seconds(10)))
                << "the submitter waits for the lock";
            EXPECT_EQ(ERROR_SUCCESS, submitted.get());
            EXPECT_EQ(0, heard.Calls());
        }
        EXPECT_EQ(ERROR_SUCCESS, heard.Wait());
        EXPECT_EQ(1, heard.Calls());
        EXPECT_EQ(data, back);
    }
}

// A page read refused at its issue (the map names a page the space does not
// hold) fails the request once, whether the read has other runs or not.
TEST_P(CoreReadInline, ARefusedPageReadFailsTheRequestOnce) {
    const auto data = Filled(3, 30);
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiWrite(0, 40, data.data(), 3));
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, Core()->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    // A write queues the virtual map's chunk again, so that the damage below
    // needs no room of its own in the open page.
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiWrite(0, 43, data.data(), 1));
    ASSERT_NO_FATAL_FAILURE(Access::DamageEntry(m_Engine, 41));
    TraceCapture quiet;
    for (const std::uint64_t lba : {41u, 40u}) {
        const std::uint32_t blocks = lba == 41 ? 1 : 3;
        SCOPED_TRACE(blocks);
        std::vector<std::uint8_t> back(std::size_t{blocks} * kBlock);
        Heard heard;
        ASSERT_EQ(ERROR_SUCCESS, Core()->MultiReadAsyncEx(0, lba, back.data(), blocks, &Heard::Callback, &heard));
        EXPECT_EQ(ERROR_INVALID_DATA, heard.Wait());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(1, heard.Calls());
    }
    EXPECT_TRUE(AnyLineContains(quiet, "which the space does not hold")) << "refused at the issue";
    std::vector<std::uint8_t> back(kBlock);
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiRead(0, 42, back.data(), 1));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 2 * kBlock));
}

// Reads issued from the submitting thread are still in flight when the
// engine closes: the close waits for them, and each callback comes once.
TEST(CoreReadInlineClose, ACloseWaitsForTheReadsInFlight) {
    constexpr std::uint32_t kReads = 200;
    CoreTestDevice device;
    CoreTestEngine engine(device.FullNew(false));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const auto data = Filled(kReads, 40);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, data.data(), kReads));
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    std::vector<std::uint8_t> back(data.size());
    std::vector<Heard> heard(kReads);
    for (std::uint32_t i = 0; i < kReads; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiReadAsyncEx(0, i, back.data() + std::size_t{i} * kBlock, 1,
                                                          &Heard::Callback, &heard[i]));
    }
    engine.Close();
    for (std::uint32_t i = 0; i < kReads; ++i) {
        ASSERT_EQ(1, heard[i].Calls()) << "read " << i;
        ASSERT_EQ(ERROR_SUCCESS, heard[i].Wait()) << "read " << i;
    }
    EXPECT_EQ(data, back);
}

}  // namespace
}  // namespace CTarnixCoreOld
