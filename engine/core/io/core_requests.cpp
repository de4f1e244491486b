// Request submission: a host read or write becomes one request context and
// work items for the request-worker pool (one per block of a write, one for
// a read). The synchronous operations submit and wait.
#include "engine/core/core.h"
#include "engine/core/io/request_admission.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Each Take waits at most this long; on a timeout TakeRequest checks whether the core still works
// before it waits again, so a stop is noticed within about three seconds.
constexpr DWORD kPoolWaitMs = 3000;
using ull = unsigned long long;

}  // namespace

// Retries on WAIT_TIMEOUT for as long as m_Working holds. Success and every other error return at
// once. A timeout is returned only once the core has stopped working.
DWORD CTarnixCore::TakeRequest(const TN_CORE_REQUEST_START& start, TN_CORE_READ_WRITE_REQUEST** out) {
    for (;;) {
        const DWORD error = m_Requests.Take(start, kPoolWaitMs, out);
        if (error != WAIT_TIMEOUT || !m_Working.load()) {
            return error;
        }
    }
}

// Takes one request context and queues one WriteCall item per block. Each item holds its own
// reference on the context until its worker drops it. A queueing failure is recorded on the
// request with Fail and ends the loop; blocks queued before it still run, and the method itself
// returns ERROR_SUCCESS.
std::uint32_t CTarnixCore::MultiWriteAsyncEx(std::uint32_t lun, std::uint64_t lba, const void* buffer,
                                             std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                             void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiWriteAsyncEx", "%u, %llu, 0x%p, %u, 0x%p, 0x%p", lun,
                           static_cast<ull>(lba), buffer, blocks, reinterpret_cast<void*>(callback), context);
    DWORD error = CheckWritePossibility(lun, lba, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A write item without a buffer unmaps its LBA (see MultiUnmap), so a null buffer is refused
    // here rather than passed on.
    if (buffer == nullptr) {
        TN_ERROR("pWriteBuffer is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    Throttle();
    TN_CORE_READ_WRITE_REQUEST* request = nullptr;
    // For a write the request carries no buffer: each item points at its own block of the caller's
    // buffer.
    error = TakeRequest({true, lun, lba, blocks, m_Geometry.BlockSize, nullptr, callback, context}, &request);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        TN_CORE_READ_WRITE item;
        item.Core = this;
        item.Lun = static_cast<std::uint16_t>(lun);
        item.Lba = lba + i;
        item.Request = request;
        // The index is widened before the multiply so a large block count cannot overflow. With
        // 4096-byte blocks, item 2 starts 8192 bytes into the buffer.
        item.Buffer = bytes + std::uint64_t{i} * m_Geometry.BlockSize;
        // AddItemTicks later takes the time from this stamp to the start of the work as the item's
        // wait in the queue.
        item.QueuedNs = m_Requests.Now();
        // The reference is taken before queueing, so the context outlives the submit loop's own
        // Dereference below even if the worker finishes first.
        CTarnixRequestContexts::Reference(request);
        const DWORD queued = m_Manager.TryQueue(&CTarnixCore::WriteCall, &item, sizeof(item));
        if (queued != ERROR_SUCCESS) {
            TN_ERROR("%u m_Manager.TryQueue( 0x%p, 0x%p, %u, %u, %d ) %u\r\n", queued, nullptr,
                     static_cast<void*>(&item), static_cast<unsigned>(sizeof(item)), i, 0, queued);
            request->Fail(queued);
            // Drops the reference taken for the item that was never queued.
            m_Requests.Dereference(request);
            break;
        }
    }
    // Balances the reference the context was taken with. Each queued item still holds its own.
    m_Requests.Dereference(request);
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::MultiReadAsyncEx(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks,
                                            TN_CORE_IO_COMPLETION_CALLBACK callback, void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiReadAsyncEx", "%u, %llu, 0x%p, %u, 0x%p, 0x%p", lun,
                           static_cast<ull>(lba), buffer, blocks, reinterpret_cast<void*>(callback), context);
    DWORD error = TnCheckReadPossibility({m_Working.load(), false}, m_LUs, lun, lba, buffer, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_READ_WRITE_REQUEST* request = nullptr;
    // A read passes its buffer in the request and makes a single item for all its blocks.
    error = TakeRequest({false, lun, lba, blocks, m_Geometry.BlockSize, buffer, callback, context}, &request);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_READ_WRITE item;
    item.Core = this;
    item.Lun = static_cast<std::uint16_t>(lun);
    item.Lba = lba;
    item.Request = request;
    item.QueuedNs = m_Requests.Now();
    CTarnixRequestContexts::Reference(request);
    // The read is first tried on the caller's thread without waiting for the maps. Only when that
    // would have to wait does the item go to a worker through ReadCall.
    const DWORD queued =
        TryReadInline(&item) ? ERROR_SUCCESS : m_Manager.TryQueue(&CTarnixCore::ReadCall, &item, sizeof(item));
    if (queued != ERROR_SUCCESS) {
        TN_ERROR("%u m_Manager.TryQueue( 0x%p, 0x%p, %u, %u, %d ) %u\r\n", queued, nullptr, static_cast<void*>(&item),
                 static_cast<unsigned>(sizeof(item)), 0u, 0, queued);
        request->Fail(queued);
        // Drops the item's reference, as in the write path. The line after it drops the
        // submitter's reference.
        m_Requests.Dereference(request);
    }
    m_Requests.Dereference(request);
    TN_RETURN(ERROR_SUCCESS);
}

// Entry point for a worker in the pool. It times WriteEx on the item and records a failure on the
// shared request. It then drops the reference taken at submission, which it does on every path
// past the null check.
DWORD CTarnixCore::WriteCall(void* payload) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::WriteCall");
    auto* item = static_cast<TN_CORE_READ_WRITE*>(payload);
    if (item == nullptr || item->Core == nullptr) {
        TN_ERROR("pContext is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    CTarnixCore* core = item->Core;
    const DWORD error = core->TimedItem(item, &CTarnixCore::WriteEx);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u pReadWrite->pCore->Write( %d, 0x%p ) %u\r\n", error, 0, payload, error);
        item->Request->Fail(error);
    }
    core->m_Requests.Dereference(item->Request);
    return error;
}

// The same as WriteCall, with ReadEx and without the error trace.
DWORD CTarnixCore::ReadCall(void* payload) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReadCall");
    auto* item = static_cast<TN_CORE_READ_WRITE*>(payload);
    if (item == nullptr || item->Core == nullptr) {
        TN_ERROR("pContext is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    CTarnixCore* core = item->Core;
    const DWORD error = core->TimedItem(item, &CTarnixCore::ReadEx);
    if (error != ERROR_SUCCESS) {
        item->Request->Fail(error);
    }
    core->m_Requests.Dereference(item->Request);
    return error;
}

// Returns true when it has finished the item, whether it succeeded or failed. In that case it has
// already dropped the item's reference. False leaves the item, and its reference, for the caller
// to queue.
bool CTarnixCore::TryReadInline(TN_CORE_READ_WRITE* item) {
    // The request is pending already: a shutdown that began before this
    // look is left to the queue's refusal, one that begins after it waits
    // for the request.
    if (!m_Working.load()) {
        return false;
    }
    const std::uint64_t started = m_Requests.Now();
    const DWORD error = ReadBlocks(item->Request, Tarnix::TnMapWait::NoWait);
    // ERROR_BUSY means the read would have to wait. No ticks are added and no reference is
    // dropped, because the worker that takes the item does both.
    if (error == ERROR_BUSY) {
        return false;
    }
    // Read inline, the time spent in the queue is only the gap between the QueuedNs stamp and this
    // call.
    AddItemTicks(*item, started);
    if (error != ERROR_SUCCESS) {
        item->Request->Fail(error);
    }
    m_Requests.Dereference(item->Request);
    return true;
}

// Runs the given member function on the item between two readings of the request clock, so pooled
// reads and writes are timed the same way.
DWORD CTarnixCore::TimedItem(TN_CORE_READ_WRITE* item, DWORD (CTarnixCore::*run)(TN_CORE_READ_WRITE*)) {
    const std::uint64_t started = m_Requests.Now();
    const DWORD error = (this->*run)(item);
    AddItemTicks(*item, started);
    return error;
}

void CTarnixCore::AddItemTicks(const TN_CORE_READ_WRITE& item, std::uint64_t started) {
    // How long the item waited for a worker and how long it ran: what the
    // slow-request report shows.
    TN_CORE_REQUEST_TICKS& ticks = item.Request->Ticks;
    // For example, an item queued at 1000 ns that starts at 4000 ns and ends at 9000 ns adds 3000
    // ns to the queue ticks and 5000 ns to TN_TICKS_TOTAL.
    ticks[TN_TICKS_IN_WORK_QUEUE].Add(started - item.QueuedNs);
    ticks[TN_TICKS_TOTAL].Add(m_Requests.Now() - started);
}

// When submission failed, no callback will come, so the completion is released without a wait.
// Otherwise the method waits for the callback, with m_Working passed along, and then releases.
DWORD CTarnixCore::WaitSync(CTarnixSyncCompletion* completion, DWORD submitted) {
    if (submitted != ERROR_SUCCESS) {
        completion->ReleaseUnsubmitted();
        return submitted;
    }
    return completion->WaitAndRelease(m_Working);
}

// Runs on the caller's thread, block by block. It stops at the first failure, and the blocks
// before that one stay unmapped.
std::uint32_t CTarnixCore::MultiUnmap(std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiUnmap", "%u, %llu, %u", lun, static_cast<ull>(lba),
                           blocks);
    const DWORD error = CheckWritePossibility(lun, lba, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The shared lock makes any operation that takes the LU exclusively wait until the unmap ends.
    CTarnixSharedLock shared(m_LUs[lun].Lock.get());
    // A write without data maps the LBA to nothing and releases its old VLBA.
    for (std::uint32_t i = 0; i < blocks; ++i) {
        TN_CORE_READ_WRITE item;
        item.Core = this;
        item.Lun = static_cast<std::uint16_t>(lun);
        item.Lba = lba + i;
        // The item has no buffer, so WriteEx records the LBA as mapped to nothing. This path has
        // no throttle, no request context and no pool.
        const DWORD written = WriteEx(&item);
        if (written != ERROR_SUCCESS) {
            TN_RETURN(written);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::MultiWrite(std::uint32_t lun, std::uint64_t lba, const void* buffer,
                                      std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiWrite", "%u, %llu, 0x%p, %u", lun, static_cast<ull>(lba),
                           buffer, blocks);
    DWORD error = CheckWritePossibility(lun, lba, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A null buffer would unmap the block instead of writing it.
    if (buffer == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    Throttle();
    // An operation that takes the LU exclusively waits for synchronous writes.
    CTarnixSharedLock shared(m_LUs[lun].Lock.get());
    // A single block is written inline, which saves allocating a completion and a round trip
    // through the pool.
    if (blocks == 1) {
        TN_CORE_READ_WRITE item;
        item.Core = this;
        item.Lun = static_cast<std::uint16_t>(lun);
        item.Lba = lba;
        item.Buffer = buffer;
        TN_RETURN(WriteEx(&item));
    }
    CTarnixSyncCompletion* completion = CTarnixSyncCompletion::Make();
    if (completion == nullptr) {
        TN_ERROR("Failed to allocate pCompletionEvent\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The shared lock is still held while WaitSync waits, so the whole batch finishes before an
    // exclusive operation can take the LU.
    error = MultiWriteAsyncEx(lun, lba, buffer, blocks, &CTarnixSyncCompletion::Callback, completion);
    TN_RETURN(WaitSync(completion, error));
}

std::uint32_t CTarnixCore::MultiRead(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiRead", "%u, %llu, 0x%p, %u", lun, static_cast<ull>(lba),
                           buffer, blocks);
    // The completion is made before any check. A read that MultiReadAsyncEx refuses releases it
    // through WaitSync's unsubmitted path.
    CTarnixSyncCompletion* completion = CTarnixSyncCompletion::Make();
    if (completion == nullptr) {
        TN_ERROR("Failed to allocate pCompletionEvent\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    const DWORD error = MultiReadAsyncEx(lun, lba, buffer, blocks, &CTarnixSyncCompletion::Callback, completion);
    TN_RETURN(WaitSync(completion, error));
}

}  // namespace CTarnixCoreOld
