/*
 * Runs single page reads in the background and builds a walk's read-ahead window out of several of
 * them. Read first looks for the asked page among the slots. StartAfter then refills the window of
 * the next depth pages. Only after that, on a miss or a failed read, does Read read synchronously,
 * so the new background reads overlap it. Each CTarnixPageRead goes through Start, Completed on
 * the space's thread, Wait, then Reset, and Reset must come before its next Start.
 */
#include "engine/core/log/log_page_reads.h"

#include <cstring>
#include <limits>

#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

DWORD CTarnixPageRead::Start(CTarnixSpace* space, std::uint32_t page, std::uint32_t offset, std::uint32_t bytes) {
    if (m_Started) {
        return ERROR_INVALID_STATE;
    }
    // The buffer only grows: a later, smaller read reuses the larger buffer.
    if (m_Buffer.Size() < bytes) {
        m_Buffer.Free();
        const DWORD error = m_Buffer.Allocate(bytes, false);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    m_Page = page;
    // Cleared before the request is made, because a completion that arrives before ReadPageAsync
    // returns would otherwise have its m_Completed overwritten, and Wait would then never return.
    m_Completed = false;
    m_Status = ERROR_SUCCESS;
    m_Started = true;
    const DWORD error = space->ReadPageAsync(page, m_Buffer.Data(), bytes, 0, &CTarnixPageRead::Completed, this,
                                             offset);
    if (error != ERROR_SUCCESS) {
        m_Started = false;  // refused: the routine never runs
    }
    return error;
}

void CTarnixPageRead::Completed(void* context, std::uint32_t /*bytes*/, std::uint32_t status) {
    auto* read = static_cast<CTarnixPageRead*>(context);
    // Notified under the lock: the waiter may destroy the read as soon as it sees it done.
    read->m_Lock.Enter();
    read->m_Status = status;
    read->m_Completed = true;
    read->m_Done.notify_all();
    read->m_Lock.Leave();
}

DWORD CTarnixPageRead::Wait() {
    if (!m_Started) {
        return ERROR_INVALID_STATE;
    }
    m_Lock.Enter();
    // Looped, so a wakeup that comes before m_Completed is set just sleeps again.
    while (!m_Completed) {
        m_Lock.SleepCondition(m_Done, TN_WAIT_INFINITE);
    }
    const DWORD status = m_Status;
    m_Lock.Leave();
    return status;
}

void CTarnixPageRead::Reset() noexcept {
    // Waits first so that a read in flight cannot land in the buffer after the slot is reused. On
    // a slot that was never started, Wait just returns ERROR_INVALID_STATE.
    Wait();
    m_Started = false;
}

CTarnixLogReadAhead::CTarnixLogReadAhead(CTarnixSpace* space, std::uint32_t bytes, std::uint32_t depth)
    : m_Space(space), m_Bytes(bytes) {
    for (std::uint32_t i = 0; i < depth; ++i) {
        m_Slots.push_back(std::make_unique<CTarnixPageRead>());
    }
}

DWORD CTarnixLogReadAhead::Read(std::uint32_t page, std::uint8_t* out) {
    const bool done = ReadAhead(page, out);
    StartAfter(page);
    return done ? ERROR_SUCCESS : m_Space->ReadPage(page, out, m_Bytes, 0, m_Bytes, 0);
}

bool CTarnixLogReadAhead::ReadAhead(std::uint32_t page, std::uint8_t* out) {
    for (const auto& slot : m_Slots) {
        if (slot->Started() && slot->Page() == page) {
            // A failed read is still reset, which frees its slot, and is reported as a miss so
            // that Read falls back to a synchronous read.
            const bool read = slot->Wait() == ERROR_SUCCESS;
            if (read) {
                std::memcpy(out, slot->Bytes(), m_Bytes);
            }
            slot->Reset();
            return read;
        }
    }
    return false;
}

void CTarnixLogReadAhead::StartAfter(std::uint32_t page) {
    const auto depth = static_cast<std::uint32_t>(m_Slots.size());
    // The window is the depth pages after page: with page 5 and depth 4, it holds pages 6 to 9.
    // other > page is tested first so the unsigned subtraction cannot wrap.
    const auto ahead = [&](std::uint32_t other) { return other > page && other - page <= depth; };
    // Guesses the walk went past are dropped (once their reads are done).
    for (const auto& slot : m_Slots) {
        if (slot->Started() && !ahead(slot->Page())) {
            slot->Reset();
        }
    }
    // Stops at the window's end, at TnPageIndexCurrent, or at the first page the space cannot
    // hold.
    for (std::uint32_t next = page + 1; ahead(next) && next < TnPageIndexCurrent && m_Space->CanHoldPage(next);
         ++next) {
        bool started = false;
        CTarnixPageRead* idle = nullptr;
        for (const auto& slot : m_Slots) {
            started = started || (slot->Started() && slot->Page() == next);
            // The first slot not started becomes the idle one; when no slot is idle, this page is
            // skipped and the loop moves on.
            idle = idle == nullptr && !slot->Started() ? slot.get() : idle;
        }
        if (!started && idle != nullptr && idle->Start(m_Space, next, 0, m_Bytes) != ERROR_SUCCESS) {
            return;  // the space takes no more now: the walk reads on synchronously
        }
    }
}

}  // namespace CTarnixCoreOld
