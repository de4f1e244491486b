/*
 * Runs a fixed pool of page-sized flush contexts through their life. Create fills the free list
 * and the free semaphore. Allocate takes a context and appends it to the flush queue and the Next
 * chain. Release counts down Completions so contexts complete in allocation order, TakeNextToWrite
 * hands completed ones to writers through the cursor, and Written counts down Records so they are
 * recorded or stranded in that same order. m_Lock guards the lists, the tail and the cursor, while
 * per-context atomics chain each step to the predecessor; DropHolder zeroes and returns a context
 * once its last holder goes.
 */
#include "engine/core/log/flush_contexts.h"

#include <chrono>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// FromLinks casts a list entry straight back to its context, which holds only because Links sits
// at offset 0 of a standard-layout struct.
static_assert(std::is_standard_layout_v<TN_CORE_FLUSH_CONTEXT>);
static_assert(offsetof(TN_CORE_FLUSH_CONTEXT, Links) == 0);

TN_CORE_FLUSH_CONTEXT* TN_CORE_FLUSH_CONTEXT::FromLinks(TN_LIST_ENTRY* links) noexcept {
    return reinterpret_cast<TN_CORE_FLUSH_CONTEXT*>(links);
}

void TnTraceFlushContextHeld(const char* name, const TN_CORE_FLUSH_CONTEXT& context) {
    TN_TRACE_NAME(name);
    // Readers are the only holders besides the page's own: no writer counts.
    TN_WARNING("Increment TotalRefCount. Writers/Total RefCount at context 0x%p is %d/%d\r\n",
               static_cast<const void*>(&context), 0, static_cast<int>(context.Holders.load()));
}

void CTarnixFlushContexts::BufferRelease::operator()(std::uint8_t* buffer) const noexcept {
    TnMemoryFree(buffer);
}

CTarnixFlushContexts::~CTarnixFlushContexts() = default;

// Contexts and buffers stay in local owners until all count pages exist, so m_Contexts stays null
// on any failure and the other methods keep reporting not created.
DWORD CTarnixFlushContexts::Create(CTarnixFlushContextEvents* events, std::uint32_t pageSize, std::uint32_t count) {
    if (events == nullptr || pageSize == 0 || count == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_Contexts) {
        return ERROR_INVALID_STATE;
    }
    DWORD error = m_Lock.Create();
    if (error == ERROR_SUCCESS) {
        error = m_FreeSemaphore.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_CompleteSemaphore.Create();
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The nothrow form yields null instead of throwing, which the check below turns into
    // ERROR_NOT_ENOUGH_MEMORY.
    std::unique_ptr<TN_CORE_FLUSH_CONTEXT[]> contexts(new (std::nothrow) TN_CORE_FLUSH_CONTEXT[count]);
    std::unique_ptr<std::unique_ptr<std::uint8_t, BufferRelease>[]> buffers(
        new (std::nothrow) std::unique_ptr<std::uint8_t, BufferRelease>[count]);
    if (!contexts || !buffers) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    TnListHeadInitialize(&m_FreeHead);
    TnListHeadInitialize(&m_QueueHead);
    for (std::uint32_t i = 0; i < count; ++i) {
        void* block = nullptr;
        if (TnMemoryAllocate(&block, pageSize, 1) != ERROR_SUCCESS) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        buffers[i].reset(static_cast<std::uint8_t*>(block));
        contexts[i].Buffer = buffers[i].get();
        TnListHeadInsertTail(&m_FreeHead, &contexts[i].Links);
    }
    m_pEvents = events;
    m_PageSize = pageSize;
    m_Count = count;
    m_Contexts = std::move(contexts);
    m_Buffers = std::move(buffers);
    // Units are signalled only after every field is published, one per context, so the free
    // semaphore starts at count (16 by default) and matches the free list.
    for (std::uint32_t i = 0; i < count; ++i) {
        m_FreeSemaphore.Signal();
    }
    return ERROR_SUCCESS;
}

TN_CORE_FLUSH_CONTEXT* CTarnixFlushContexts::TakeFree() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::AllocateNewFlushContext");
    TN_LIST_ENTRY* entry = TnListHeadRemove(&m_FreeHead);
    if (entry == nullptr) {
        TN_ERROR("Logical error. m_FreeFlushQueue is empty\n");
        return nullptr;
    }
    return TN_CORE_FLUSH_CONTEXT::FromLinks(entry);
}

DWORD CTarnixFlushContexts::Allocate(const TN_CORE_FLUSH_CONTEXT_START& start, DWORD ms,
                                     TN_CORE_FLUSH_CONTEXT** out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    if (!m_Contexts) {
        return ERROR_INVALID_STATE;
    }
    // A unit taken here guarantees a context on the free list, so an empty list below is a logic
    // error, not contention.
    const DWORD wait = m_FreeSemaphore.TimeWait(ms);
    if (wait != ERROR_SUCCESS) {
        return wait;
    }
    CTarnixCriticalLock lock(&m_Lock);
    TN_CORE_FLUSH_CONTEXT* context = TakeFree();
    if (context == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    context->Callback = nullptr;
    context->CallbackContext = nullptr;
    context->CallbackPage = 0;
    context->CallbackTimestamp = 0;
    context->Timestamp = start.Timestamp;
    context->WriteSuperblock = false;
    context->NoData = false;
    context->Page = start.Page;
    context->PreviousPage = start.PreviousPage;
    context->FirstBlockSlot = start.FirstBlockSlot;
    context->Next = nullptr;
    context->DereferenceRecord = nullptr;
    context->InlineRecord = TN_CORE_INLINE_DEREFERENCE{};
    context->WriteStatus = ERROR_SUCCESS;
    context->ChainFloor = 0;
    context->SuperblockWritten = false;
    // Read and bumped under m_Lock, so sequences are unique and gapless: 0, 1, 2, ...
    context->Sequence = m_NextSequence++;
    // With nothing queued ahead of it there is no predecessor to wait for,
    // and so no chained release that would drop the preparer's holder.
    const bool first = m_pTail == nullptr;
    // Worked case: A allocated into an empty queue gets 1/1/1, and B after it gets 2/2/2. If B's
    // preparer releases first, B's Completions goes 2→1 and its Holders 2→1. A's completion then
    // takes B's Completions to 0 and completes B, leaving one holder for recording.
    context->Holders.store(first ? 1 : 2);
    context->Completions.store(first ? 1 : 2);
    context->Records.store(first ? 1 : 2);
    if (m_pTail != nullptr) {
        m_pTail->Next = context;
    }
    m_pTail = context;
    // A null cursor means writers have taken every queued context, so the new one is the next to
    // write.
    if (m_pCursor == nullptr) {
        m_pCursor = context;
    }
    TnListHeadInsertTail(&m_QueueHead, &context->Links);
    m_Outstanding.fetch_add(1);
    m_Untaken.fetch_add(1);
    *out = context;
    return ERROR_SUCCESS;
}

void CTarnixFlushContexts::Release(TN_CORE_FLUSH_CONTEXT* context) {
    // Iterative: completing one context may complete the chain behind it.
    while (context != nullptr) {
        // fetch_sub returns the old value: 1 means this call supplied the last of the two counts
        // and the context completes. Otherwise the other party is still to come, and this call
        // only drops the extra holder.
        if (context->Completions.fetch_sub(1) != 1) {
            DropHolder(context);
            return;
        }
        // Next is read first: once completed, the context may be written,
        // recorded and recycled before this thread looks at it again.
        TN_CORE_FLUSH_CONTEXT* next = context->Next;
        Complete(context);
        context = next;
    }
}

void CTarnixFlushContexts::Complete(TN_CORE_FLUSH_CONTEXT* context) {
    // The owner finishes the header before the semaphore lets any writer take the page.
    m_pEvents->OnFlushContextComplete(context);
    m_CompleteSemaphore.Signal();
}

DWORD CTarnixFlushContexts::TakeNextToWrite(DWORD ms, TN_CORE_FLUSH_CONTEXT** out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    // Completions happen in allocation order and the cursor advances in that order, so after a
    // successful wait the cursor is on a completed context.
    const DWORD wait = m_CompleteSemaphore.TimeWait(ms);
    if (wait != ERROR_SUCCESS) {
        return wait;
    }
    CTarnixCriticalLock lock(&m_Lock);
    TN_CORE_FLUSH_CONTEXT* context = m_pCursor;
    if (context == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    // Becomes null after the tail is taken; Allocate points it at the next new context.
    m_pCursor = context->Next;
    m_Untaken.fetch_sub(1);
    *out = context;
    return ERROR_SUCCESS;
}

void CTarnixFlushContexts::Written(TN_CORE_FLUSH_CONTEXT* context, DWORD status) {
    context->WriteStatus = status;
    // Records counts this page's write and the predecessor's recording. Worked case: if B is
    // written before A, B goes 2→1 and the loop stops. A's write then takes A 1→0, A is handled,
    // and the loop takes B 1→0, so B follows in order.
    while (context != nullptr && context->Records.fetch_sub(1) == 1) {
        // Next is read first: once recorded, the context may go back to the pool.
        TN_CORE_FLUSH_CONTEXT* next = context->Next;
        // Once a failure is stored, every later context is stranded even if its own write
        // succeeded.
        if (context->WriteStatus != ERROR_SUCCESS || m_WriteFailure.load() != ERROR_SUCCESS) {
            Strand(context);
        } else {
            Record(context);
        }
        context = next;
    }
}

void CTarnixFlushContexts::Record(TN_CORE_FLUSH_CONTEXT* context) {
    {
        CTarnixCriticalLock lock(&m_Lock);
        // Leaving the queue hides the page from FindPage. Clearing the tail makes the next
        // allocation start at 1/1/1, since no predecessor remains to complete or record it.
        TnListEntryRemove(&context->Links);
        if (m_pTail == context) {
            m_pTail = nullptr;
        }
    }
    m_Outstanding.fetch_sub(1);
    m_pEvents->OnFlushContextRecorded(context);
}

void CTarnixFlushContexts::Strand(TN_CORE_FLUSH_CONTEXT* context) {
    // Only the recording chain gets here, one context at a time in log order.
    DWORD none = ERROR_SUCCESS;
    // Only the first failure is kept; later calls leave it as it is.
    m_WriteFailure.compare_exchange_strong(none, context->WriteStatus);
    // No holder is dropped and the context stays queued and outstanding, so it never returns to
    // the free list; Unwritten subtracts these.
    m_Stranded.fetch_add(1);
    m_pEvents->OnFlushContextStranded(context, m_WriteFailure.load());
}

TN_CORE_FLUSH_CONTEXT* CTarnixFlushContexts::FindPage(std::uint32_t page) {
    // An open looks up hashes before the engine makes its contexts.
    if (!m_Contexts) {
        return nullptr;
    }
    CTarnixCriticalLock lock(&m_Lock);
    // A linear walk under m_Lock, so a context cannot leave the queue mid-scan.
    for (TN_LIST_ENTRY* entry = m_QueueHead.Next; entry != &m_QueueHead; entry = entry->Next) {
        TN_CORE_FLUSH_CONTEXT* context = TN_CORE_FLUSH_CONTEXT::FromLinks(entry);
        if (context->Page == page) {
            // Queued contexts still carry the recording holder, so this never revives a free one.
            context->Holders.fetch_add(1);
            return context;
        }
    }
    return nullptr;
}

void CTarnixFlushContexts::DropHolder(TN_CORE_FLUSH_CONTEXT* context) {
    // Old value 1 means this call dropped the last holder.
    if (context->Holders.fetch_sub(1) != 1) {
        return;
    }
    // Zeroed only now: a reader that still held the context was copying from it.
    std::memset(context->Buffer, 0, m_PageSize);
    {
        CTarnixCriticalLock lock(&m_Lock);
        // Front: the context freed last is taken next, while its buffer is warm.
        TN_LIST_ENTRY* first = m_FreeHead.Next;
        context->Links.Next = first;
        context->Links.Prev = &m_FreeHead;
        first->Prev = &context->Links;
        m_FreeHead.Next = &context->Links;
        // Notified under m_Lock so WaitUntilAllFreeBut cannot miss the change between its check
        // and its sleep.
        m_CameFree.notify_all();
    }
    // Signalled after the insert, so an Allocate woken by it always finds a context.
    m_FreeSemaphore.Signal();
}

std::uint32_t CTarnixFlushContexts::FreeCount() {
    if (!m_Contexts) {
        return 0;
    }
    CTarnixCriticalLock lock(&m_Lock);
    std::uint32_t count = 0;
    // Counted by walking the list each time, so the cost grows with the number of free contexts.
    for (TN_LIST_ENTRY* entry = m_FreeHead.Next; entry != &m_FreeHead; entry = entry->Next) {
        ++count;
    }
    return count;
}

bool CTarnixFlushContexts::WaitUntilAllFreeBut(std::uint32_t out, DWORD ms) {
    if (!m_Contexts) {
        return false;
    }
    // The deadline is fixed once, so wakeups before it is reached never lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    CTarnixCriticalLock lock(&m_Lock);
    // For example, with out = 1 and 16 contexts, this waits until 15 are free.
    while (FreeCount() + out < m_Count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        m_Lock.Section().SleepCondition(m_CameFree, static_cast<std::int32_t>(left.count()));
    }
    return true;
}

namespace {

bool HasValidPageType(const std::uint8_t* page) noexcept {
    // A still-zero buffer fails here, since its cookie loads as 0.
    const std::uint8_t type = page[TnPageHeader::kType];
    return type >= TN_PAGE_TYPE_DATA && type <= TN_PAGE_TYPE_HASH_DB &&
           TnLoadLe64(page + TnPageHeader::kCookie) != 0;
}

}  // namespace

void TnFinishFlushPageHeader(TN_CORE_FLUSH_CONTEXT* context, std::uint64_t deviceId, const CTarnixCoreLogState& log) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReleaseDataBuffer");
    std::uint8_t* page = context->Buffer;
    // Nothing packed (buffer still zero) gets a stub header whose Next comes from the context
    // chain, or 0 without a successor.
    if (!HasValidPageType(page)) {
        TN_ERROR("Invalid PageType [%u] at page index [%u]\n", static_cast<unsigned>(page[TnPageHeader::kType]),
                 context->Page);
        // Its preparation failed; a stub keeps recovery walking to the pages after it.
        TnWritePageHeader(page, TN_PAGE_COOKIE_HASH_DB, TN_PAGE_HEADER_LENGTH_SHORT, deviceId, TN_PAGE_TYPE_NONE,
                          context->Timestamp);
        TnStoreLe32(page + TnPageHeader::kNext, context->Next != nullptr ? context->Next->Page : 0);
    }
    // Prev is set from the context whether or not the header was valid, and the log state is
    // filled last.
    TnStoreLe32(page + TnPageHeader::kPrev, context->PreviousPage);
    log.FillPageHeader(page);
}

}  // namespace CTarnixCoreOld
