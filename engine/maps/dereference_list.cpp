#include "engine/maps/dereference_list.h"

#include <bit>

namespace CTarnixCoreOld {

namespace {

constexpr std::uint32_t kMaxCapacity = std::uint32_t{1} << 26;  // index bytes stay within 32 bits

std::uint32_t IndexBytes(std::int32_t capacity) noexcept {
    return static_cast<std::uint32_t>(capacity) * 2 * sizeof(std::int32_t);
}

}  // namespace

DWORD CTarnixDereferenceList::Create(std::int32_t capacity) {
    if (capacity <= 0 || (capacity & (capacity - 1)) != 0 || static_cast<std::uint32_t>(capacity) > kMaxCapacity) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD error = m_Lock.Create();
    if (error == ERROR_SUCCESS) {
        error = m_EntryBuffer.Allocate(static_cast<std::uint32_t>(capacity) * sizeof(DEREFERENCE_ENTRY), true);
    }
    if (error == ERROR_SUCCESS) {
        error = m_IndexBuffer.Allocate(IndexBytes(capacity), true);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    m_pEntries = static_cast<DEREFERENCE_ENTRY*>(m_EntryBuffer.Data());
    m_pIndex = static_cast<std::int32_t*>(m_IndexBuffer.Data());
    m_Capacity = capacity;
    SetIndexSize(capacity);
    m_Count = 0;
    return ERROR_SUCCESS;
}

void CTarnixDereferenceList::Clear() {
    CTarnixCriticalLock guard(&m_Lock);
    // Only the slots in use are cleared: a page names far fewer pages than
    // the list has room for once it has grown. Latest first, so that every
    // probe run still leads to the entry being cleared (an entry's run only
    // crosses slots of entries placed before it).
    for (std::int32_t i = m_Count - 1; i >= 0; --i) {
        m_pIndex[SlotOf(m_pEntries[i].PageIndex)] = 0;
    }
    m_Count = 0;
}

std::uint32_t CTarnixDereferenceList::SlotOf(std::uint32_t pageIndex) const noexcept {
    // Fibonacci hashing (the product's top bits) spreads neighbouring and
    // strided page indexes alike; linear probing finds the key or the free
    // slot it goes in (the index is never more than half full).
    std::uint32_t slot = static_cast<std::uint32_t>((std::uint64_t{pageIndex} * 0x9E3779B97F4A7C15ull) >> m_HashShift);
    while (m_pIndex[slot] != 0 && m_pEntries[m_pIndex[slot] - 1].PageIndex != pageIndex) {
        slot = (slot + 1) & m_IndexMask;
    }
    return slot;
}

DWORD CTarnixDereferenceList::Add(std::uint32_t pageIndex, std::int32_t count) {
    CTarnixCriticalLock guard(&m_Lock);
    std::uint32_t slot = SlotOf(pageIndex);
    if (m_pIndex[slot] != 0) {
        m_pEntries[m_pIndex[slot] - 1].Count += count;
        return ERROR_SUCCESS;
    }
    if (m_Count == m_Capacity) {
        const DWORD error = Grow();
        if (error != ERROR_SUCCESS) {
            return error;
        }
        slot = SlotOf(pageIndex);
    }
    m_pEntries[m_Count] = DEREFERENCE_ENTRY{pageIndex, count};
    m_pIndex[slot] = ++m_Count;
    return ERROR_SUCCESS;
}

DWORD CTarnixDereferenceList::Grow() {
    if (static_cast<std::uint32_t>(m_Capacity) >= kMaxCapacity) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::int32_t capacity = m_Capacity * 2;
    // The new index first: when the entries cannot grow, the old index
    // still describes them.
    CTarnixBuffer index;
    DWORD error = index.Allocate(IndexBytes(capacity), true);
    if (error == ERROR_SUCCESS) {
        error = m_EntryBuffer.Reallocate(static_cast<std::uint32_t>(capacity) * sizeof(DEREFERENCE_ENTRY), true);
    }
    if (error != ERROR_SUCCESS) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_IndexBuffer.Swap(index);
    m_pEntries = static_cast<DEREFERENCE_ENTRY*>(m_EntryBuffer.Data());
    m_pIndex = static_cast<std::int32_t*>(m_IndexBuffer.Data());
    m_Capacity = capacity;
    SetIndexSize(capacity);
    Reindex();
    return ERROR_SUCCESS;
}

void CTarnixDereferenceList::SetIndexSize(std::int32_t capacity) noexcept {
    const std::uint32_t slots = static_cast<std::uint32_t>(capacity) * 2;
    m_IndexMask = slots - 1;
    m_HashShift = 64 - static_cast<std::uint32_t>(std::countr_zero(slots));
}

void CTarnixDereferenceList::Reindex() noexcept {
    for (std::int32_t i = 0; i < m_Count; ++i) {
        m_pIndex[SlotOf(m_pEntries[i].PageIndex)] = i + 1;
    }
}

}  // namespace CTarnixCoreOld
