// Test support: a look at the engine's log writer from outside, to keep
// packed pages from being written and to read and check log pages as the
// engine does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/core_test_support.h"

namespace CTarnixCoreOld {

class CTarnixCoreLogTestAccess {
public:
    static CTarnixCore* Core(CoreTestEngine& engine) { return static_cast<CTarnixCore*>(engine.operator->()); }
    // The page writers write what is queued, then stop: pages packed from
    // now on stay in the flush queue, unwritten, until ResumePageWrites.
    static void HoldPageWrites(CoreTestEngine& engine) { Core(engine)->m_LogWriter.StopFlushingThread(); }
    static DWORD ResumePageWrites(CoreTestEngine& engine) {
        return Core(engine)->m_LogWriter.StartFlushingThread(nullptr, 100);
    }
    // Packs the open page as the timed flush does; the page it went to.
    static std::uint32_t PackOpenPage(CoreTestEngine& engine) {
        CTarnixCore* core = Core(engine);
        CTarnixCriticalLock locked(&core->m_CoreLock);
        CTarnixCriticalLock flushing(&core->m_LogWriter.DataFlushLock());
        const std::uint32_t page = core->m_LogWriter.NextDataFlushContext()->Page;
        EXPECT_EQ(ERROR_SUCCESS, core->PrepareDataFlush());
        return page;
    }
    // The page the open page goes to when packed.
    static std::uint32_t OpenPage(CoreTestEngine& engine) {
        CTarnixCore* core = Core(engine);
        CTarnixCriticalLock flushing(&core->m_LogWriter.DataFlushLock());
        return core->m_LogWriter.NextDataFlushContext()->Page;
    }
    // The open page's slots no write holds or took yet, and all of its slots.
    static std::int32_t FreeSlots(CoreTestEngine& engine) {
        CTarnixCore* core = Core(engine);
        CTarnixCriticalLock locked(&core->m_CoreLock);
        return core->m_PagePacker.AvailableBlocks().load();
    }
    static std::int32_t PageSlots(CoreTestEngine& engine) { return Core(engine)->m_PagePacker.Capacity(); }
    // Whether a flush context still holds `page`.
    static bool Queued(CoreTestEngine& engine, std::uint32_t page) {
        TN_CORE_FLUSH_CONTEXT* context = Core(engine)->m_LogWriter.FindPage(page);
        if (context != nullptr) {
            Core(engine)->m_LogWriter.DropHolder(context);
        }
        return context != nullptr;
    }
    // The first block of `page`, wherever the engine holds it.
    static std::vector<std::uint8_t> FirstBlock(CoreTestEngine& engine, std::uint32_t page) {
        CTarnixCore* core = Core(engine);
        std::vector<std::uint8_t> block(core->m_Geometry.BlockSize);
        EXPECT_EQ(ERROR_SUCCESS, core->PageReadRAW(page, 0, 0, 0, block.data(), static_cast<std::uint32_t>(block.size())));
        return block;
    }
    // Whether the calling thread holds the log's data-flush lock or the core lock.
    static bool HoldsLogLocks(const CTarnixCore* core) {
        return const_cast<CTarnixCore*>(core)->m_LogWriter.DataFlushLock().Section().IsHeldByCaller() ||
               const_cast<CTarnixCore*>(core)->m_CoreLock.Section().IsHeldByCaller();
    }
    // The check every reader of log headers makes, the log's end included.
    static DWORD CheckPageConsistency(CoreTestEngine& engine, const std::vector<std::uint8_t>& block,
                                      std::uint32_t* version) {
        return Core(engine)->CheckPageConsistency(block.data(), version);
    }
};

}  // namespace CTarnixCoreOld
