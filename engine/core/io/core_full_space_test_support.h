// Test support: a running engine's capped page space made full behind its
// back. The test takes every page the space still hands out, so the engine's
// next page reservation fails as it would on a full space, while the open
// page and everything before it stay as they were; giving the pages back
// lets the engine close normally.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/core/core.h"

namespace CTarnixCoreOld {

class CTarnixCoreSpaceTestAccess {
public:
    static constexpr std::size_t kMaxPages = 1u << 20;

    // Every page the capped space still hands out, reserved for the test.
    // The dereference thread finishes first (every context but the open one
    // is free again), so no recorded page frees another one later.
    static std::vector<std::uint32_t> TakeFreePages(CTarnixCoreBase* base) {
        CTarnixCore* core = static_cast<CTarnixCore*>(base);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (core->m_LogWriter.FreeContexts() != TN_CORE_FLUSH_CONTEXTS - 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(TN_CORE_FLUSH_CONTEXTS - 1, core->m_LogWriter.FreeContexts()) << "the dereference thread is idle";
        std::vector<std::uint32_t> taken;
        CTarnixCriticalLock held(&core->m_DereferenceLock);
        std::uint32_t page = 0;
        while (taken.size() < kMaxPages && core->m_pSpace->ReserveNewPage(&page, 1) == ERROR_SUCCESS) {
            taken.push_back(page);
        }
        EXPECT_LT(taken.size(), kMaxPages) << "the space has no cap";
        return taken;
    }
    // Block slots of the open page no write has taken or reserved.
    static std::int32_t OpenPageRoom(CTarnixCoreBase* base) {
        return static_cast<CTarnixCore*>(base)->m_PagePacker.AvailableBlocks().load();
    }
    // Log pages kept for a recovery's walk, and the whole-map flush period.
    static std::size_t HeldLogPages(CTarnixCoreBase* base) {
        return static_cast<CTarnixCore*>(base)->m_ChainHolds.Count();
    }
    static std::uint64_t WholeMapFlushPeriod(CTarnixCoreBase* base) {
        CTarnixCore* core = static_cast<CTarnixCore*>(base);
        CTarnixCriticalLock flushing(&core->m_LogWriter.DataFlushLock());
        return core->m_WholeMapFlushPeriod;
    }
    // The timed flushing thread's check of the open page, run now (it takes
    // the locks itself, so the thread's own checks run before or after it).
    static void TimedFlushPass(CTarnixCoreBase* base) {
        static_cast<CTarnixCore*>(base)->m_LogWriter.TimedFlushingPass();
    }
    // Free pages of the capped space once every prepared page is written
    // and recorded and what it freed was given back.
    static std::uint64_t SettledFreePages(CTarnixCoreBase* base) {
        CTarnixCore* core = static_cast<CTarnixCore*>(base);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((core->m_LogWriter.FreeContexts() != TN_CORE_FLUSH_CONTEXTS - 1 ||
                core->m_DereferenceQueue.Count() != 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(TN_CORE_FLUSH_CONTEXTS - 1, core->m_LogWriter.FreeContexts()) << "pages still on their way";
        return core->FreeSpacePages();
    }
    static std::uint64_t ReservePages(CTarnixCoreBase* base) {
        return static_cast<CTarnixCore*>(base)->ReservePages();
    }
    static std::uint64_t CloseReservePages(CTarnixCoreBase* base) {
        return static_cast<CTarnixCore*>(base)->CloseReservePages();
    }
    // The page's reference count in the running engine's space (0 when it
    // cannot be read, as for a page no space holds).
    static std::uint32_t PageCounter(CTarnixCoreBase* base, std::uint32_t page) {
        std::uint32_t count = 0;
        CTarnixSpace* space = static_cast<CTarnixCore*>(base)->m_pSpace.get();
        if (space == nullptr || space->GetPageReferenceCounter(page, &count) != ERROR_SUCCESS) {
            return 0;
        }
        return count;
    }
    static void GiveBack(CTarnixCoreBase* base, const std::vector<std::uint32_t>& pages) {
        CTarnixCore* core = static_cast<CTarnixCore*>(base);
        CTarnixCriticalLock held(&core->m_DereferenceLock);
        for (const std::uint32_t page : pages) {
            EXPECT_EQ(ERROR_SUCCESS, core->m_pSpace->DecrementPageReferenceCounter(page, 1));
        }
    }
};

}  // namespace CTarnixCoreOld
