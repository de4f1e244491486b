// Flush contexts: every page the core appends to the log passes through one.
// A context is a page-sized buffer bound to a reserved page index and a
// timestamp. Preparers fill contexts, the flushing threads take them in
// allocation order and write several at once, and the recording step takes them back strictly in
// allocation order before they go to the dereference thread, which returns
// them to the free list.
//
// CTarnixFlushContexts owns the contexts, the free list (last in, first
// out), the flush queue (every allocated, not yet recorded context, in
// allocation order), the write cursor and the counters that chain
// completion and recording from one context to the next. What a completed
// or recorded page means (its header, the superblock, the host's callback,
// the dereference queue) is the owner's, told through
// CTarnixFlushContextEvents.
//
// Life of a context: free -> allocated (in the flush queue, being prepared)
// -> complete (header filled, may be written) -> written -> recorded (out of
// the flush queue) -> free when its last holder drops. After a failed page
// write, that context and every later one are stranded instead of recorded.
//
// Invariant the owner keeps: the next context is allocated before the
// previous one is handed to its preparer. So every context knows the page
// that follows it (Next), and a context can never complete or be recorded
// before its successor exists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/list.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

struct CTarnixCoreLogState;

constexpr std::uint32_t TN_CORE_FLUSH_CONTEXTS = 16;

// Every dereference record begins with this header (dereference.h).
struct TN_CORE_DEREFERENCE_HEADER {
    std::uint64_t Cookie = 0;
    std::uint32_t Type = 0;
};

// The dereference record of a metadata dump (types 2, 3 and 4), kept in
// the context; data pages carry a heap record instead.
struct TN_CORE_INLINE_DEREFERENCE {
    TN_CORE_DEREFERENCE_HEADER Header;
    std::uint32_t Pages[8] = {};  // a 0 ends the list
};

struct TN_CORE_FLUSH_CONTEXT {
    TN_LIST_ENTRY Links;  // first: the free list, the flush queue or the dereference queue
    TN_CORE_FLUSH_CALLBACK Callback = nullptr;  // FlushLU's completion, or null
    void* CallbackContext = nullptr;
    // The page and time stamp the callback names; 0: this page's own.
    std::uint32_t CallbackPage = 0;
    std::uint64_t CallbackTimestamp = 0;
    std::uint64_t Timestamp = 0;
    bool WriteSuperblock = false;
    bool NoData = false;  // a data page without pending items
    std::uint32_t Page = 0;
    std::uint32_t PreviousPage = 0;
    std::uint8_t* Buffer = nullptr;  // page image; all zero while the context is free
    std::uint16_t FirstBlockSlot = 0;
    // The preparer's hand-off plus the dereference thread's; a reader adds
    // one while it copies. The context is free again at 0.
    std::atomic<std::int32_t> Holders{0};
    // The preparer's release and the previous context's completion.
    std::atomic<std::int32_t> Completions{0};
    // This page written and the previous page recorded.
    std::atomic<std::int32_t> Records{0};
    TN_CORE_FLUSH_CONTEXT* Next = nullptr;  // allocated right after this one
    TN_CORE_DEREFERENCE_HEADER* DereferenceRecord = nullptr;  // the inline record or a heap one
    TN_CORE_INLINE_DEREFERENCE InlineRecord;
    std::uint32_t WriteStatus = 0;  // the page write's result, set before recording
    // The context's place in allocation order (0, 1, 2, ...): the order in
    // which the page writers seal pages.
    std::uint64_t Sequence = 0;
    // The oldest time stamp a recovery from this page's superblock may start
    // from (set with the header), and whether that superblock was written.
    std::uint64_t ChainFloor = 0;
    bool SuperblockWritten = false;

    static TN_CORE_FLUSH_CONTEXT* FromLinks(TN_LIST_ENTRY* links) noexcept;
};

// The warning a reader of a context's buffer writes, under its own name,
// once it holds the context (CTarnixFlushContexts::FindPage added a holder).
void TnTraceFlushContextHeld(const char* name, const TN_CORE_FLUSH_CONTEXT& context);

// What the owner does when a context moves on. Both run without any lock of
// CTarnixFlushContexts held, in allocation order.
class CTarnixFlushContextEvents {
public:
    // Every earlier context completed and the preparer released this one:
    // finish its header. The page is written after this returns.
    virtual void OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // The page was written (WriteStatus holds the result) and every earlier
    // page recorded; the context has left the flush queue. The owner keeps
    // one holder and drops it (DropHolder) when it is done with the context.
    virtual void OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // The context's turn to be recorded came after a page write failed (its
    // own or an earlier one): the log is broken there, so the page is not
    // recorded and nothing it supersedes may be freed. The context stays in
    // the flush queue with its buffer, so reads of its blocks are still
    // served from memory. `failure` is the first failed write's result.
    virtual void OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) = 0;

protected:
    ~CTarnixFlushContextEvents() = default;
};

// What a new context starts with; the owner keeps the counters behind them.
struct TN_CORE_FLUSH_CONTEXT_START {
    std::uint32_t Page = 0;
    std::uint32_t PreviousPage = 0;
    std::uint64_t Timestamp = 0;
    std::uint16_t FirstBlockSlot = 0;
};

class CTarnixFlushContexts {
public:
    CTarnixFlushContexts() noexcept = default;
    ~CTarnixFlushContexts();
    CTarnixFlushContexts(const CTarnixFlushContexts&) = delete;
    CTarnixFlushContexts& operator=(const CTarnixFlushContexts&) = delete;

    // Makes `count` free contexts with zeroed page buffers of pageSize bytes (page-locked when
    // possible). ERROR_INVALID_PARAMETER for a zero count or size, ERROR_NOT_ENOUGH_MEMORY when
    // memory is short, ERROR_INVALID_STATE when already created.
    DWORD Create(CTarnixFlushContextEvents* events, std::uint32_t pageSize,
                 std::uint32_t count = TN_CORE_FLUSH_CONTEXTS);

    // Waits up to ms for a free context, initialises it from `start` and
    // appends it to the flush queue; the queue's last context gets it as its
    // Next. WAIT_TIMEOUT when none came free in time.
    DWORD Allocate(const TN_CORE_FLUSH_CONTEXT_START& start, DWORD ms, TN_CORE_FLUSH_CONTEXT** out);

    // The preparer's hand-off, and the chained completion of the next
    // context: completes this context (and then those after it that were
    // waiting only for it) once both its preparer and its predecessor are
    // done; each completed context can then be written.
    void Release(TN_CORE_FLUSH_CONTEXT* context);

    // Waits up to ms for a completed context and hands out the next one to
    // write, in allocation order: 0 with the context, WAIT_TIMEOUT on timeout.
    // Several page writers may take contexts at once; each gets its own.
    DWORD TakeNextToWrite(DWORD ms, TN_CORE_FLUSH_CONTEXT** out);

    // The page of `context` was written with `status`. Records it, and then
    // every following context already written, in allocation order; from
    // the first failed write on, contexts are stranded instead. Pages may be
    // written out of order: one whose predecessor is not yet recorded waits
    // here, and the writer that records the predecessor records it too.
    void Written(TN_CORE_FLUSH_CONTEXT* context, DWORD status);

    // The context in the flush queue that holds `page`, with a holder added
    // for the caller, or null. The caller copies without any lock and then
    // calls DropHolder.
    TN_CORE_FLUSH_CONTEXT* FindPage(std::uint32_t page);

    // Drops one holder; the last one zeroes the buffer and frees the context.
    void DropHolder(TN_CORE_FLUSH_CONTEXT* context);

    // Contexts allocated and not yet recorded (the write throttle's count).
    std::uint32_t Outstanding() const noexcept { return m_Outstanding.load(std::memory_order_relaxed); }
    // Of those, the ones still to be written (stranded ones excluded).
    std::uint32_t Unwritten() const noexcept { return Outstanding() - m_Stranded.load(std::memory_order_relaxed); }
    // Of those, the ones no page writer has taken yet (being prepared,
    // completed and waiting, or allocated ahead).
    std::uint32_t Untaken() const noexcept { return m_Untaken.load(std::memory_order_relaxed); }
    // The first failed page write's result, or 0.
    DWORD WriteFailure() const noexcept { return m_WriteFailure.load(); }
    // Contexts on the free list.
    std::uint32_t FreeCount();
    // Waits up to ms until all but `out` contexts are on the free list (a
    // context coming free wakes it): true when they are.
    bool WaitUntilAllFreeBut(std::uint32_t out, DWORD ms);
    std::uint32_t PageSize() const noexcept { return m_PageSize; }

private:
    struct BufferRelease {
        void operator()(std::uint8_t* buffer) const noexcept;
    };
    void Complete(TN_CORE_FLUSH_CONTEXT* context);
    void Record(TN_CORE_FLUSH_CONTEXT* context);
    void Strand(TN_CORE_FLUSH_CONTEXT* context);
    TN_CORE_FLUSH_CONTEXT* TakeFree();

    CTarnixFlushContextEvents* m_pEvents = nullptr;
    std::uint32_t m_PageSize = 0;
    std::uint32_t m_Count = 0;
    std::unique_ptr<TN_CORE_FLUSH_CONTEXT[]> m_Contexts;
    std::unique_ptr<std::unique_ptr<std::uint8_t, BufferRelease>[]> m_Buffers;
    // Guards both lists, the tail and the cursor.
    CTarnixCritical m_Lock;
    std::condition_variable m_CameFree;  // a context joined the free list (under m_Lock)
    CTarnixSemaphore m_FreeSemaphore;      // one unit per free context
    CTarnixSemaphore m_CompleteSemaphore;  // one unit per completed, unwritten context
    TN_LIST_ENTRY m_FreeHead{};
    TN_LIST_ENTRY m_QueueHead{};
    TN_CORE_FLUSH_CONTEXT* m_pTail = nullptr;    // the newest allocated context still queued
    TN_CORE_FLUSH_CONTEXT* m_pCursor = nullptr;  // the next context to write
    std::uint64_t m_NextSequence = 0;            // the next context's Sequence
    std::atomic<std::uint32_t> m_Outstanding{0};
    std::atomic<std::uint32_t> m_Untaken{0};
    std::atomic<std::uint32_t> m_Stranded{0};
    std::atomic<DWORD> m_WriteFailure{0};
};

// The number of milliseconds a block write sleeps when `outstanding` pages
// wait to be written (the log writer's PagesWaiting).
constexpr std::uint32_t TnWriteThrottleMs(std::uint32_t outstanding) noexcept {
    return outstanding > 3 ? outstanding - 3 : 0;
}

// Finishes a completed page's header: Prev, and the log state as of now.
// A page whose preparation failed has no valid header; it gets a stub
// header (type 0) with its own Next, so the log stays walkable past it.
void TnFinishFlushPageHeader(TN_CORE_FLUSH_CONTEXT* context, std::uint64_t deviceId, const CTarnixCoreLogState& log);

}  // namespace CTarnixCoreOld
