/*
 * Applies deferred dereference records to page reference counters, and runs the thread that does
 * this for each recorded flush context. A record is reached through its header. The cookie is
 * checked first, then the type picks one of two kinds. A heap page list lowers each entry's page
 * by that entry's own count. A dump list kept inline in the context lowers all its pages by one
 * weight, derived from the type and the blocks per page. The thread pops contexts from the queue,
 * applies and frees the record, releases the page's reservation directly or through chain holds,
 * and hands the context back to the pool.
 */
#include "engine/core/log/dereference.h"

#include <iterator>
#include <new>
#include <type_traits>

#include "engine/core/format/dump_weights.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// Standard layout is what makes the offsetof checks below well defined.
static_assert(std::is_standard_layout_v<TN_CORE_INLINE_DEREFERENCE>);
// Both records are reached through their header, so it must be pointer-interconvertible with them.
static_assert(std::is_standard_layout_v<TN_CORE_PAGE_DEREFERENCE_LIST>);
static_assert(offsetof(TN_CORE_PAGE_DEREFERENCE_LIST, Header) == 0);
static_assert(offsetof(TN_CORE_INLINE_DEREFERENCE, Header) == 0);

namespace {

// Other users of the page space get the lock between slices of a long list.
constexpr std::uint32_t kEntriesPerLockHold = 1000;

// Lowers each entry by its own count while holding the lock. It leaves and re-enters the lock
// after entries 0, 1000, 2000 and so on, so a 2500-entry list gives it up three times. Decrement
// results are never passed back to the caller.
void ApplyPageList(const TN_CORE_PAGE_DEREFERENCE_LIST& list, CTarnixPageReferences* pages, CTarnixCritical* lock) {
    lock->Enter();
    for (std::size_t i = 0; i < list.Entries.size(); ++i) {
        const TN_CORE_DEREFERENCE_ENTRY& entry = list.Entries[i];
        // A failed decrement leaves that page counted; the others still go.
        pages->DecrementPageReferenceCounter(entry.Page, static_cast<std::uint32_t>(entry.Count));
        if (i % kEntriesPerLockHold == 0) {
            lock->Leave();
            lock->Enter();
        }
    }
    lock->Leave();
}

// The whole inline array length is passed as the limit; a zero slot ends the walk sooner.
DWORD ApplyDumpList(const TN_CORE_INLINE_DEREFERENCE& list, CTarnixPageReferences* pages, CTarnixCritical* lock,
                    std::uint32_t weight) {
    return TnLowerDumpPages(list.Pages, std::size(list.Pages), pages, lock, weight);
}

}  // namespace

// The lock is held for the whole walk, not sliced the way a page list is. The loop returns on the
// first failed decrement, so later pages keep their counts. Example: for {7, 9, 11} with 9
// failing, 7 is lowered, 9 is tried and fails, and 11 is never reached.
DWORD TnLowerDumpPages(const std::uint32_t* dumpPages, std::size_t count, CTarnixPageReferences* pages,
                       CTarnixCritical* lock, std::uint32_t weight) {
    CTarnixCriticalLock held(lock);
    for (std::size_t i = 0; i < count && dumpPages[i] != 0; ++i) {
        const DWORD error = pages->DecrementPageReferenceCounter(dumpPages[i], weight);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

namespace {

// A heap record of `count` entries, each made by `entry(i)`; null when
// memory is short.
template <class Entry>
TN_CORE_PAGE_DEREFERENCE_LIST* MakeList(std::uint32_t count, Entry&& entry) {
    // Only the record allocation is nothrow. The vector growth below can throw std::bad_alloc,
    // which is caught so that both failures end as a null return, with the unique_ptr freeing a
    // half-built record.
    std::unique_ptr<TN_CORE_PAGE_DEREFERENCE_LIST> list(new (std::nothrow) TN_CORE_PAGE_DEREFERENCE_LIST);
    if (!list) {
        return nullptr;
    }
    try {
        list->Entries.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            list->Entries.push_back(entry(i));
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The caller owns the record; TnFreeDereferenceRecord deletes it as this type.
    return list.release();
}

}  // namespace

TN_CORE_PAGE_DEREFERENCE_LIST* TN_CORE_PAGE_DEREFERENCE_LIST::Make(const TN_CORE_DEREFERENCE_ENTRY* entries,
                                                                   std::uint32_t count) {
    return MakeList(count, [entries](std::uint32_t i) { return entries[i]; });
}

// Copies each page packer entry field by field, with PageIndex going into Page.
TN_CORE_PAGE_DEREFERENCE_LIST* TN_CORE_PAGE_DEREFERENCE_LIST::Make(const DEREFERENCE_ENTRY* entries,
                                                                   std::uint32_t count) {
    return MakeList(count, [entries](std::uint32_t i) {
        return TN_CORE_DEREFERENCE_ENTRY{entries[i].PageIndex, entries[i].Count};
    });
}

// The context's pointer is cleared before any delete, so it never names freed memory. A record
// that points at the context's own inline header is left alone. Any other non-null record is
// deleted as a page list, which the offset-zero header assertion makes a valid cast, so such
// records must come from Make.
void TnFreeDereferenceRecord(TN_CORE_FLUSH_CONTEXT* context) {
    TN_CORE_DEREFERENCE_HEADER* record = context->DereferenceRecord;
    context->DereferenceRecord = nullptr;
    if (record != nullptr && record != &context->InlineRecord.Header) {
        delete reinterpret_cast<TN_CORE_PAGE_DEREFERENCE_LIST*>(record);
    }
}

// A zero result doubles as the unknown-type signal that TnParseDereferenceBuffer rejects. Type 1,
// the page list, also maps to zero here.
std::uint32_t TnDumpPageWeight(std::uint32_t type, std::uint32_t blocksPerPage) noexcept {
    switch (type) {
        case TN_CORE_DEREFERENCE_LU_MAP_DUMP:
            return TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_LU_MAP);
        case TN_CORE_DEREFERENCE_VIRTUAL_MAP_DUMP:
            return TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_VIRTUAL_MAP);
        case TN_CORE_DEREFERENCE_SNAPSHOT_MAP_DUMP:
            return TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP);
        default:
            return 0;
    }
}

// Checks run in order: null, then cookie, then type. Nothing is lowered until all three pass.
// Example: a record whose cookie is 0 is rejected before its type is read.
DWORD TnParseDereferenceBuffer(const TN_CORE_DEREFERENCE_HEADER* record, CTarnixPageReferences* pages,
                               CTarnixCritical* lock, std::uint32_t blocksPerPage) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ParseDereferenceBuffer", "0x%p",
                           static_cast<const void*>(record));
    if (record == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (record->Cookie != TN_CORE_DEREFERENCE_COOKIE) {
        TN_ERROR("Invalid cookie [%llX] of Dereference list at [0x%p]\n",
                 static_cast<unsigned long long>(record->Cookie), static_cast<const void*>(record));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // A page list's decrement failures are not reported; this branch returns success whatever the
    // decrements return.
    if (record->Type == TN_CORE_DEREFERENCE_PAGE_LIST) {
        ApplyPageList(*reinterpret_cast<const TN_CORE_PAGE_DEREFERENCE_LIST*>(record), pages, lock);
        TN_RETURN(ERROR_SUCCESS);
    }
    const std::uint32_t weight = TnDumpPageWeight(record->Type, blocksPerPage);
    if (weight == 0) {
        TN_ERROR("Invalid type [%u] of Dereference list at [0x%p]\n", record->Type, static_cast<const void*>(record));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Reading the record as the inline type is valid because its header also sits at offset zero.
    TN_RETURN(ApplyDumpList(*reinterpret_cast<const TN_CORE_INLINE_DEREFERENCE*>(record), pages, lock, weight));
}

CTarnixDereferenceThread::CTarnixDereferenceThread(CTarnixWorkQueue* queue, CTarnixFlushContexts* contexts,
                                                   CTarnixPageReferences* pages, CTarnixCritical* lock,
                                                   std::uint32_t blocksPerPage, DWORD waitMs,
                                                   CTarnixChainHolds* holds) noexcept
    : m_pQueue(queue),
      m_pContexts(contexts),
      m_pPages(pages),
      m_pLock(lock),
      m_BlocksPerPage(blocksPerPage),
      m_WaitMs(waitMs),
      m_pHolds(holds) {}

// Stopping in the destructor keeps the worker from running on a destroyed object.
CTarnixDereferenceThread::~CTarnixDereferenceThread() {
    Stop();
}

// The holds pointer is not checked, because null holds is a supported mode.
DWORD CTarnixDereferenceThread::Start(const GROUP_AFFINITY* affinity) {
    if (m_pQueue == nullptr || m_pContexts == nullptr || m_pPages == nullptr || m_pLock == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The worker gets this object as its argument and reaches Run through Routine.
    return m_Thread.Start(&CTarnixDereferenceThread::Routine, this, affinity);
}

DWORD CTarnixDereferenceThread::Stop() { return m_Thread.Stop(); }

// Static entry point for the thread; the void pointer is the object that Start passed in.
DWORD CTarnixDereferenceThread::Routine(void* self) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceThreadWrapper");
    if (self == nullptr) {
        TN_TRACE(TN_TRACE_ERROR, "--- %s(%s) (line #%d) %u\n", tnScope.Name(), "NULL", __LINE__,
                 static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    TN_NOTICE("Starting dereference thread at core [0x%p]\n", self);
    const DWORD result = static_cast<CTarnixDereferenceThread*>(self)->Run();
    TN_NOTICE("Closing dereference thread at core [0x%p]\n", self);
    return result;
}

// The loop exits only when a pop fails (timeout or error) and the running flag is already cleared.
// Contexts still queued therefore keep being processed after Stop begins. The wait length only
// sets how soon an idle thread notices the stop.
DWORD CTarnixDereferenceThread::Run() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceThread");
    for (;;) {
        TN_LIST_ENTRY* entry = nullptr;
        const DWORD wait = m_pQueue->TimeWaitPop(m_WaitMs, &entry);
        if (wait != ERROR_SUCCESS) {
            if (wait != WAIT_TIMEOUT) {
                TN_ERROR("%u Semaphore wait returned error\n", static_cast<unsigned>(wait));
            }
            if (!m_Thread.IsRunning()) {
                return ERROR_SUCCESS;
            }
            continue;
        }
        // A successful pop with no entry is logged and skipped rather than dereferenced.
        if (entry == nullptr) {
            TN_ERROR("pContext is NULL\n");
            continue;
        }
        Process(TN_CORE_FLUSH_CONTEXT::FromLinks(entry));
    }
}

// Order matters here. The record is applied and freed first, then the page's reservation is
// handled. The context goes back to its pool only at the end, so it is not reused while its fields
// are still being read.
void CTarnixDereferenceThread::Process(TN_CORE_FLUSH_CONTEXT* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferenceThread");
    if (context->DereferenceRecord != nullptr) {
        TnParseDereferenceBuffer(context->DereferenceRecord, m_pPages, m_pLock, m_BlocksPerPage);
        TnFreeDereferenceRecord(context);
    }
    // The page's own reservation, taken when its context was allocated.
    std::vector<std::uint32_t> released;
    // Without chain holds, the page releases its own reservation now. With them, the page is only
    // held under its timestamp. Pages come back only when this context's superblock was written:
    // those older than its chain floor, which may be none.
    if (m_pHolds == nullptr) {
        released.push_back(context->Page);
    } else {
        m_pHolds->Hold(context->Page, context->Timestamp);
        if (context->SuperblockWritten) {
            released = m_pHolds->ReleaseOlderThan(context->ChainFloor);
        }
    }
    for (const std::uint32_t page : released) {
        DWORD error;
        {
            // Each decrement takes the lock on its own, so a long release list never holds it
            // throughout. A failure is logged and the loop goes on.
            CTarnixCriticalLock held(m_pLock);
            error = m_pPages->DecrementPageReferenceCounter(page, 1);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Page [%u] dereference failed. Error [%u]\n", page, static_cast<unsigned>(error));
        }
    }
    // The buffer is zeroed when the last holder lets go (a reader may still copy).
    m_pContexts->DropHolder(context);
}

}  // namespace CTarnixCoreOld
