// Request contexts: one per accepted host read or write, taken from a fixed
// pool (which bounds the requests in flight) and kept on the pending list
// until the last of its work items or page reads drops its reference. The
// drop of the last reference completes the request: the host's callback runs
// exactly once, with the request's own LU, LBA and block count and the first
// failure any part of it met, and the context goes back to the pool.
//
// Also the range check every block request passes before it is accepted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/core/io/request_statistics.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/list.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/work_queue.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_CORE_REQUEST_CONTEXTS = 1028;
constexpr std::uint32_t TN_CORE_MAX_REQUEST_BLOCKS = 256;
// The status of a request that has not completed yet.
constexpr DWORD TN_CORE_REQUEST_PENDING = 170;

struct TN_CORE_READ_WRITE_REQUEST {
    TN_LIST_ENTRY Links;  // first: the pool or the pending list
    bool Write = false;
    std::uint32_t Lun = 0;
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
    std::uint32_t BlockSize = 0;
    std::atomic<DWORD> Status{TN_CORE_REQUEST_PENDING};
    std::atomic<std::int32_t> References{0};
    void* Buffer = nullptr;  // the host's read buffer; null for writes
    TN_CORE_IO_COMPLETION_CALLBACK Callback = nullptr;
    void* CallbackContext = nullptr;
    std::uint64_t StartNs = 0;  // monotonic time of acceptance
    void* Owner = nullptr;      // what the pool's creator named: completions find their way back
    TN_CORE_REQUEST_TICKS Ticks;  // reset when the context is taken

    // Keeps the first failure: later ones leave it.
    void Fail(DWORD error) noexcept;
    static TN_CORE_READ_WRITE_REQUEST* FromLinks(TN_LIST_ENTRY* links) noexcept;
};

// What a request is about when it is taken.
struct TN_CORE_REQUEST_START {
    bool Write = false;
    std::uint32_t Lun = 0;
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
    std::uint32_t BlockSize = 0;
    void* Buffer = nullptr;
    TN_CORE_IO_COMPLETION_CALLBACK Callback = nullptr;
    void* CallbackContext = nullptr;
};

class CTarnixRequestContexts {
public:
    CTarnixRequestContexts() noexcept;
    ~CTarnixRequestContexts();
    CTarnixRequestContexts(const CTarnixRequestContexts&) = delete;
    CTarnixRequestContexts& operator=(const CTarnixRequestContexts&) = delete;

    // Fills the pool; every context carries `owner`. ERROR_INVALID_PARAMETER for a zero count,
    // ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_STATE when already created.
    DWORD Create(std::uint32_t count = TN_CORE_REQUEST_CONTEXTS, void* owner = nullptr);

    // Waits up to ms for a free context and puts it on the pending list with
    // the submitter's reference and status ERROR_BUSY: 0, or WAIT_TIMEOUT on timeout.
    DWORD Take(const TN_CORE_REQUEST_START& start, DWORD ms, TN_CORE_READ_WRITE_REQUEST** out);

    // One more reference for a queued work item or a started page read.
    static void Reference(TN_CORE_READ_WRITE_REQUEST* request) noexcept;
    // Drops one reference; the last completes the request (callback on this
    // thread, no lock held) and returns the context to the pool.
    void Dereference(TN_CORE_READ_WRITE_REQUEST* request);

    // Accepted and not completed.
    std::int32_t Pending() const noexcept { return m_Pending.load(std::memory_order_relaxed); }
    // Returns once no request is pending: every callback has run and every
    // context is back in the pool, so nothing of a completion touches the
    // pool after this returns. Takes nothing from new requests.
    void WaitUntilNonePending();

    // A request that completes more whole seconds than this after it was
    // taken is reported with its statistics (10 until set).
    void SetTimeout(std::uint32_t seconds) noexcept { m_TimeoutSeconds.store(seconds); }
    // Monotonic nanoseconds, as the requests' stamps and statistics use.
    std::uint64_t Now() const noexcept { return m_Clock(); }
    // Test seam: the clock the stamps are taken from.
    using Clock = std::uint64_t (*)();
    void SetClock(Clock clock) noexcept { m_Clock = clock; }

private:
    void Complete(TN_CORE_READ_WRITE_REQUEST* request);
    void ReportSlow(TN_CORE_READ_WRITE_REQUEST* request, std::uint64_t callbackTicks);
    // Takes the context off the pending list, gives it back to the pool and
    // counts it out; the last one wakes WaitUntilNonePending.
    void Release(TN_CORE_READ_WRITE_REQUEST* request);

    std::unique_ptr<TN_CORE_READ_WRITE_REQUEST[]> m_Requests;
    CTarnixBlockingQueue m_Pool;
    CTarnixCritical m_PendingLock;
    TN_LIST_ENTRY m_PendingHead{};
    std::atomic<std::int32_t> m_Pending{0};  // changed under m_PendingLock
    std::condition_variable m_NonePending;   // m_Pending came to 0; waited on under m_PendingLock
    std::atomic<std::uint32_t> m_TimeoutSeconds{10};
    Clock m_Clock;
};

// True when `blocks` blocks from `lba` lie inside an LU of `size` blocks.
// Written so that no sum can wrap around.
constexpr bool TnBlockRangeFits(std::uint64_t lba, std::uint64_t blocks, std::uint64_t size) noexcept {
    return blocks <= size && lba <= size - blocks;
}

class CTarnixCore;

}  // namespace CTarnixCoreOld

// One work item: a block of a write, or a whole read. Built on the
// submitter's stack and copied by value into a worker packet.
struct TN_CORE_READ_WRITE {
    CTarnixCoreOld::CTarnixCore* Core = nullptr;
    std::uint16_t Lun = 0;
    std::uint64_t Lba = 0;  // of this block
    CTarnixCoreOld::TN_CORE_READ_WRITE_REQUEST* Request = nullptr;
    const void* Buffer = nullptr;  // a write's block; null unmaps
    std::uint8_t Hash[32] = {};
    bool NoNewDataBlock = false;  // the block needs no data slot (zero, known, or unmapped)
    std::uint64_t Vlba = 0;
    std::uint32_t Bucket = 0;
    std::uint64_t QueuedNs = 0;  // when it was handed to the worker pool
};
