/*
 * Keeps a fixed pool of request contexts that Create allocates once. Take pops a context, waiting
 * up to ms, fills it from the start record and links it on the pending list. Reference and
 * Dereference count its holders, and the last Dereference completes it: Complete settles the
 * status, calls the host callback, reports slow requests, and Release returns the context to the
 * pool. m_Pending counts the taken contexts, and WaitUntilNonePending sleeps until Release brings
 * it to zero. A context's Links serves as both pool node and pending-list node.
 */
#include "engine/core/io/request_contexts.h"

#include <chrono>
#include <new>
#include <type_traits>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// FromLinks casts a Links pointer straight to its request, which holds only while Links is the
// first member of a standard-layout type.
static_assert(std::is_standard_layout_v<TN_CORE_READ_WRITE_REQUEST>);
static_assert(offsetof(TN_CORE_READ_WRITE_REQUEST, Links) == 0);

namespace {

// More requests than this pending at once is worth a notice: the host
// submits faster than the device completes.
constexpr std::int32_t kPendingNotice = 1000;

std::uint64_t NowNs() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Only the first failure sticks: the exchange succeeds only while Status is still pending, so
// later errors leave it unchanged and Complete reports the first.
void TN_CORE_READ_WRITE_REQUEST::Fail(DWORD error) noexcept {
    DWORD pending = TN_CORE_REQUEST_PENDING;
    Status.compare_exchange_strong(pending, error);
}

TN_CORE_READ_WRITE_REQUEST* TN_CORE_READ_WRITE_REQUEST::FromLinks(TN_LIST_ENTRY* links) noexcept {
    return reinterpret_cast<TN_CORE_READ_WRITE_REQUEST*>(links);
}

// StartNs and the slow-request check both read m_Clock, which starts as the steady clock in
// nanoseconds.
CTarnixRequestContexts::CTarnixRequestContexts() noexcept : m_Clock(&NowNs) {}

// Only logs when contexts are still pending; it does not wait for them.
CTarnixRequestContexts::~CTarnixRequestContexts() {
    if (m_Pending.load() != 0) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::~CTarnixCore");
        TN_ERROR("Logical error. m_PendingRequestsCount is [%d]\n", static_cast<int>(m_Pending.load()));
    }
}

DWORD CTarnixRequestContexts::Create(std::uint32_t count, void* owner) {
    // A zero count or a second Create fails before anything is made. On an allocation failure
    // m_Requests stays empty, so Take keeps returning ERROR_INVALID_STATE.
    if (count == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_Requests) {
        return ERROR_INVALID_STATE;
    }
    const DWORD error = m_PendingLock.Create();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::unique_ptr<TN_CORE_READ_WRITE_REQUEST[]> requests(new (std::nothrow) TN_CORE_READ_WRITE_REQUEST[count]);
    if (!requests) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    TnListHeadInitialize(&m_PendingHead);
    m_Pool.Initialize();
    for (std::uint32_t i = 0; i < count; ++i) {
        requests[i].Owner = owner;
        m_Pool.Push(&requests[i].Links);
    }
    // m_Requests is set only after the pool is filled, and it owns the array that the pool entries
    // point into.
    m_Requests = std::move(requests);
    return ERROR_SUCCESS;
}

DWORD CTarnixRequestContexts::Take(const TN_CORE_REQUEST_START& start, DWORD ms, TN_CORE_READ_WRITE_REQUEST** out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    if (!m_Requests) {
        return ERROR_INVALID_STATE;
    }
    TN_LIST_ENTRY* entry = nullptr;
    const DWORD wait = m_Pool.TimeWaitPop(&entry, ms);
    // Any error from the pool wait is returned as is, with nothing linked or counted.
    if (wait != ERROR_SUCCESS) {
        return wait;
    }
    TN_CORE_READ_WRITE_REQUEST* request = TN_CORE_READ_WRITE_REQUEST::FromLinks(entry);
    request->Write = start.Write;
    request->Lun = start.Lun;
    request->Lba = start.Lba;
    request->Blocks = start.Blocks;
    request->BlockSize = start.BlockSize;
    request->Buffer = start.Buffer;
    request->Callback = start.Callback;
    request->CallbackContext = start.CallbackContext;
    // Status starts as pending so that Fail can replace it. References starts at 1 for the taker,
    // whose Dereference completes the request unless others have taken references too.
    request->Status.store(TN_CORE_REQUEST_PENDING);
    request->References.store(1);
    TnResetTicks(&request->Ticks);
    request->StartNs = m_Clock();
    {
        // The request is linked and m_Pending raised under m_PendingLock, the same lock that
        // Release and WaitUntilNonePending take.
        CTarnixCriticalLock lock(&m_PendingLock);
        TnListHeadInsertTail(&m_PendingHead, &request->Links);
        m_Pending.fetch_add(1);
    }
    *out = request;
    return ERROR_SUCCESS;
}

void CTarnixRequestContexts::Reference(TN_CORE_READ_WRITE_REQUEST* request) noexcept {
    request->References.fetch_add(1);
}

void CTarnixRequestContexts::Dereference(TN_CORE_READ_WRITE_REQUEST* request) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceReadWriteRequest");
    // left is the count after the drop: one holder gives 0 and completes the request. A count that
    // went below zero is only logged.
    const std::int32_t left = request->References.fetch_sub(1) - 1;
    if (left < 0) {
        TN_ERROR("RefCount dropped below zero\n");
        return;
    }
    if (left == 0) {
        Complete(request);
    }
}

void CTarnixRequestContexts::Complete(TN_CORE_READ_WRITE_REQUEST* request) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceReadWriteRequest");
    // Still pending means no Fail was recorded, so the request succeeded; any other value is the
    // first recorded error and is logged.
    DWORD status = request->Status.load();
    if (status == TN_CORE_REQUEST_PENDING) {
        status = ERROR_SUCCESS;
        request->Status.store(status);
    } else {
        TN_ERROR("Request returned error [%u]. LBA:[%u:%llu], Blocks: [%u]\n", static_cast<unsigned>(status),
                 request->Lun, static_cast<unsigned long long>(request->Lba), request->Blocks);
    }
    // called marks the callback start, so ReportSlow gets the callback's own duration apart from
    // the whole lifetime measured from StartNs.
    const std::uint64_t called = m_Clock();
    if (request->Callback != nullptr) {
        request->Callback(request->CallbackContext, request->Lun, request->Lba, request->Blocks, status);
    }
    const std::uint64_t now = m_Clock();
    if (TnRequestTimedOut(now - request->StartNs, m_TimeoutSeconds.load())) {
        ReportSlow(request, now - called);
    }
    // Release comes after the callback and the report, so the context is not handed out again
    // while they still read it.
    Release(request);
}

void CTarnixRequestContexts::ReportSlow(TN_CORE_READ_WRITE_REQUEST* request, std::uint64_t callbackTicks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceReadWriteRequest");
    const std::uint64_t ticks = m_Clock() - request->StartNs;
    TN_ERROR("Request timed out (%u ms)! pRequest = 0x%p, LUN = %u, LBA = %llu, NumberOfBlocks = %u, Write = %s\r\n",
             static_cast<unsigned>(TnTicksToMs(ticks)), static_cast<void*>(request), request->Lun,
             static_cast<unsigned long long>(request->Lba), request->Blocks, request->Write ? "true" : "false");
    TN_ERROR("Request statistics:\r\n");
    TN_ERROR("Frequency: %lld, CallbackCallTime: %lld ms\r\n", static_cast<long long>(TN_CORE_TICK_FREQUENCY),
             static_cast<long long>(TnTicksToMs(callbackTicks)));
    // Prints one statistics block for each tick stage recorded on the request.
    for (std::uint32_t stage = 0; stage < TN_TICKS_STAGES; ++stage) {
        PrintTicksStatistics(&request->Ticks[stage], TnTickStageName(stage));
    }
    TN_ERROR("\r\n");
}

void CTarnixRequestContexts::Release(TN_CORE_READ_WRITE_REQUEST* request) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceReadWriteRequest");
    std::int32_t left = 0;
    {
        // Counted out only once the context is back in the pool, so nothing
        // of this completion touches the pool after WaitUntilNonePending.
        CTarnixCriticalLock lock(&m_PendingLock);
        // The context leaves the pending list before it is pushed to the pool, since one Links
        // cannot sit on both lists.
        TnListEntryRemove(&request->Links);
        m_Pool.Push(&request->Links);
        left = m_Pending.fetch_sub(1) - 1;
        // Notifying under the lock means a waiter that saw a positive count is already asleep on
        // the condition and cannot miss the wake.
        if (left == 0) {
            m_NonePending.notify_all();
        }
    }
    // Logging runs after the lock is dropped, so it does not hold up other releases or takes.
    if (left < 0) {
        TN_ERROR("Logical error. m_PendingRequestsCount is [%d]\r\n", static_cast<int>(left));
    } else if (left > kPendingNotice) {
        TN_NOTICE("m_PendingRequestsCount is %d\r\n", static_cast<int>(left));
    }
}

void CTarnixRequestContexts::WaitUntilNonePending() {
    if (!m_PendingLock.IsCreated()) {
        return;  // never created: nothing was ever taken
    }
    CTarnixCriticalLock lock(&m_PendingLock);
    // The count is rechecked after every wake. Takes made meanwhile keep it above zero and prolong
    // the wait.
    while (m_Pending.load() > 0) {
        m_PendingLock.Section().SleepCondition(m_NonePending, TN_WAIT_INFINITE);
    }
}

}  // namespace CTarnixCoreOld
