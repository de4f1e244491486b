/*
 * Holds the logic shared by every kind of page-space segment: the byte layout of the dump record,
 * the counting of used pages against a release, and the clamped reference and lock counters.
 * AllocatePage implementations call CountAllocatedPage, and ResetSegment implementations bracket
 * the drop of their store with BeginRelease and EndRelease. All of these meet at m_GateLock, where
 * m_Releasing is read and written, so a page is never counted while a release is under way.
 * ReleasePage lowers the used pages under the same lock and wakes WaitForRoom. Counters that must
 * not go below zero are changed with compare-exchange loops that refuse or clamp the step.
 */
#include "engine/space/segment.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Byte offsets of the six little-endian u32 fields of the segment record. The static_assert ties
// the last field's end to the 24-byte record size, so adding a field without resizing the record
// fails to compile.
constexpr std::uint32_t kRecordFirstPageOffset = 0;
constexpr std::uint32_t kRecordPagesOffset = 4;
constexpr std::uint32_t kRecordIndexOffset = 8;
constexpr std::uint32_t kRecordUsedPagesOffset = 12;
constexpr std::uint32_t kRecordPageSizeOffset = 16;
constexpr std::uint32_t kRecordReferenceSumOffset = 20;
static_assert(kRecordReferenceSumOffset + 4 == TN_SPACE_SEGMENT_RECORD_SIZE);

}  // namespace

// Each field is stored byte by byte at its fixed offset, so the record reads the same on any host
// byte order.
void TnEncodeSegmentRecord(const TN_SPACE_SEGMENT_RECORD& record,
                           std::uint8_t (&bytes)[TN_SPACE_SEGMENT_RECORD_SIZE]) noexcept {
    TnStoreLe32(bytes + kRecordFirstPageOffset, record.FirstPage);
    TnStoreLe32(bytes + kRecordPagesOffset, record.Pages);
    TnStoreLe32(bytes + kRecordIndexOffset, record.Index);
    TnStoreLe32(bytes + kRecordUsedPagesOffset, record.UsedPages);
    TnStoreLe32(bytes + kRecordPageSizeOffset, record.PageSize);
    TnStoreLe32(bytes + kRecordReferenceSumOffset, record.ReferenceSum);
}

// Only decodes the bytes and checks nothing; RestoreState compares the fields with the live
// segment and the space parameters.
TN_SPACE_SEGMENT_RECORD TnDecodeSegmentRecord(const std::uint8_t (&bytes)[TN_SPACE_SEGMENT_RECORD_SIZE]) noexcept {
    TN_SPACE_SEGMENT_RECORD record;
    record.FirstPage = TnLoadLe32(bytes + kRecordFirstPageOffset);
    record.Pages = TnLoadLe32(bytes + kRecordPagesOffset);
    record.Index = TnLoadLe32(bytes + kRecordIndexOffset);
    record.UsedPages = TnLoadLe32(bytes + kRecordUsedPagesOffset);
    record.PageSize = TnLoadLe32(bytes + kRecordPageSizeOffset);
    record.ReferenceSum = TnLoadLe32(bytes + kRecordReferenceSumOffset);
    return record;
}

// The full check and the increment both happen under the gate, so two allocators cannot both pass
// the check for the last free page. Example: with Pages() 4 and 4 pages used, the call gives
// ERROR_DISK_FULL and changes nothing. When Pages() is 0, as it is for a file segment after Close,
// every call is refused this way.
DWORD CTarnixSpaceSegment::CountAllocatedPage(const char* traceName, std::uint32_t page) {
    TN_TRACE_NAME(traceName);
    std::unique_lock gate(m_GateLock);
    // The gate is still held once the wait returns, so BeginRelease cannot set m_Releasing between
    // this check and the counting below.
    m_GateOpened.wait(gate, [this] { return !m_Releasing; });
    if (m_UsedPages.load(std::memory_order_relaxed) >= Pages()) {
        TN_ERROR("Failed to allocate page '%u' in the file segment #'%u'! Segment is full\r\n", page, m_Index);
        return ERROR_DISK_FULL;
    }
    m_UsedPages.fetch_add(1, std::memory_order_acq_rel);
    AddRef(1);
    return ERROR_SUCCESS;
}

// The base segment has no store, so every page counts as held and there is nothing to allocate.
DWORD CTarnixSpaceSegment::CheckHoldsPage(std::uint32_t, std::uint32_t) { return ERROR_SUCCESS; }

DWORD CTarnixSpaceSegment::HoldPage(std::uint32_t) { return ERROR_SUCCESS; }

std::uint32_t CTarnixSpaceSegment::PagesHeld() { return Pages(); }

DWORD CTarnixSpaceSegment::ReleasePage(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegment::ReleasePage");
    {
        // Lowered under the gate, so a WaitForRoom that has just found the
        // segment full is asleep before the wake comes.
        std::lock_guard gate(m_GateLock);
        // Close and AdoptCount write m_UsedPages without the gate, so the decrement is still a
        // compare-exchange. A failed exchange reloads `used`, and the zero check runs again on the
        // fresh value.
        std::uint32_t used = m_UsedPages.load(std::memory_order_relaxed);
        do {
            if (used == 0) {
                TN_ERROR("Failed to release page '%u' in segment #'%u'! No page is counted as used.\r\n", page,
                         m_Index);
                return ERROR_INVALID_STATE;
            }
        } while (
            !m_UsedPages.compare_exchange_weak(used, used - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    }
    // Notified after the gate is released; each woken WaitForRoom checks its predicate again under
    // the gate.
    m_PageReleased.notify_all();
    return ERROR_SUCCESS;
}

// wait_for with a predicate returns the predicate's value, so a timeout still gives true if room
// appeared in the meantime. A limit of 0 only checks once.
bool CTarnixSpaceSegment::WaitForRoom(std::chrono::milliseconds limit) {
    std::unique_lock gate(m_GateLock);
    return m_PageReleased.wait_for(gate, limit,
                                   [this] { return m_UsedPages.load(std::memory_order_relaxed) < Pages(); });
}

// The emptiness and lock checks and the setting of m_Releasing form one critical section with
// CountAllocatedPage's wait. On false nothing changes. On true the caller must call EndRelease, or
// every later AllocatePage waits forever.
bool CTarnixSpaceSegment::BeginRelease(const char* traceName) {
    TN_TRACE_NAME(traceName);
    std::lock_guard gate(m_GateLock);
    const std::uint32_t used = UsedPages();
    const std::uint32_t references = ReferenceSum();
    if (used != 0 || references != 0) {
        TN_WARNING("Failed to reset segment file with index '%u'! Segment is not empty! Ref.Count: %u, Number of used pages: %u.\r\n",
                   m_Index, references, used);
        return false;
    }
    // The lock count is signed and is cast to unsigned only for the log message.
    const std::int32_t locks = LockCount();
    if (locks != 0) {
        TN_WARNING("Failed to reset segment file with index '%u'! Segment is locked! Lock.Count: %u\r\n", m_Index,
                   static_cast<unsigned>(locks));
        return false;
    }
    m_Releasing = true;
    return true;
}

// The flag is cleared under the gate, and the waiters are woken after the gate is released.
// Blocked allocators then count into the segment that was just released.
void CTarnixSpaceSegment::EndRelease() {
    {
        std::lock_guard gate(m_GateLock);
        m_Releasing = false;
    }
    m_GateOpened.notify_all();
}

// fetch_add returns the value before the addition, so n is added once more to return the new sum.
std::uint32_t CTarnixSpaceSegment::AddRef(std::uint32_t n) {
    return m_ReferenceSum.fetch_add(n, std::memory_order_acq_rel) + n;
}

// Clamps at zero instead of failing. Example: with a sum of 3 and n of 5, an error is logged and
// the sum becomes 0, which is returned. When the exchange fails, it reloads `sum` and the clamp is
// computed again.
std::uint32_t CTarnixSpaceSegment::Release(std::uint32_t n) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegment::Release");
    std::uint32_t sum = m_ReferenceSum.load(std::memory_order_relaxed);
    std::uint32_t next = 0;
    do {
        if (n > sum) {
            TN_ERROR("The reference sum %u of segment #'%u' is smaller than the %u to release!\r\n", sum, m_Index, n);
        }
        next = n > sum ? 0 : sum - n;
    } while (!m_ReferenceSum.compare_exchange_weak(sum, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return next;
}

// sizeof(*this) is the size of CTarnixSpaceSegment here, and memory the object points to is not
// added.
DWORD CTarnixSpaceSegment::AddMemoryUsage(std::uint64_t* total) {
    if (total == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *total += sizeof(*this);
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegment::Lock(std::uint32_t n) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegment::Lock");
    // The value returned by fetch_add plus n is the new count, which the log reports.
    const std::int32_t value = m_LockCount.fetch_add(static_cast<std::int32_t>(n), std::memory_order_acq_rel) +
                               static_cast<std::int32_t>(n);
    TN_INFO("Segment %u has been locked! Current lock value is  %u\r\n", m_Index, static_cast<unsigned>(value));
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegment::UnLock(std::uint32_t n, std::int32_t* lockCount) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegment::UnLock");
    std::int32_t value = m_LockCount.load(std::memory_order_relaxed);
    DWORD result = ERROR_SUCCESS;
    for (;;) {
        // n is promoted to 64 bits, so the difference cannot wrap. Example: a count of 2 with n of
        // 5 gives -3, and the call returns ERROR_INVALID_PARAMETER with the count unchanged.
        if (static_cast<std::int64_t>(value) - n < 0) {
            TN_ERROR("Failed to unlock the space segment %u! Amount of unlocked pages %u exceeds the value of locked pages.\r\n",
                     m_Index, n);
            result = ERROR_INVALID_PARAMETER;
            break;
        }
        const std::int32_t next = value - static_cast<std::int32_t>(n);
        // A failed exchange reloads `value`, and the loop checks the amount again against it.
        if (m_LockCount.compare_exchange_weak(value, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            value = next;
            TN_INFO("Segment %u has been unLocked! Current lock value is  %u\r\n", m_Index, static_cast<unsigned>(value));
            break;
        }
    }
    // Receives the count after the unlock on success, or the unchanged current count on failure.
    if (lockCount != nullptr) {
        *lockCount = value;
    }
    return result;
}

DWORD CTarnixSpaceSegment::Reserved2() { return ERROR_SUCCESS; }

// Zero-fills without any store. Example: bufferSize 4096 with size 0 writes 4096 zeros, while size
// 5000 gives ERROR_INCORRECT_SIZE and writes nothing.
DWORD CTarnixSpaceSegment::ReadNULLPage(void* buffer, std::uint32_t bufferSize, std::uint32_t size) {
    if (buffer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (size == 0) {
        size = bufferSize;
    }
    if (bufferSize < size) {
        return ERROR_INCORRECT_SIZE;
    }
    std::memset(buffer, 0, size);
    return ERROR_SUCCESS;
}

// Uses the strong exchange so that a spurious failure is never mistaken for a live count. A live
// count that has already moved away from 0 is kept; if the live count is 0, a stored 0 also
// succeeds.
bool CTarnixSpaceSegment::AdoptCount(std::atomic<std::uint32_t>& live, std::uint32_t stored) noexcept {
    std::uint32_t expected = 0;
    return live.compare_exchange_strong(expected, stored, std::memory_order_acq_rel);
}

}  // namespace CTarnixCoreOld
