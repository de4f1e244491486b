// CTarnixDereferenceList: the open page's deferred page reference changes,
// one entry per page index, in the order pages were first named. Adding to
// a page already listed finds its entry through a hash index, so an add
// costs the same however many pages the open page supersedes.
//
// Own lock: adds come from every writer's map updates and must not queue
// behind the packer's block and chunk work. Entries()/Count() read without
// the lock; the caller keeps adds out meanwhile (the core reads them with no
// request in flight).
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

// A deferred page reference change, travelling with the next data page.
struct DEREFERENCE_ENTRY {
    std::uint32_t PageIndex;
    std::int32_t Count;
};
static_assert(sizeof(DEREFERENCE_ENTRY) == 8);

class CTarnixDereferenceList {
public:
    CTarnixDereferenceList() noexcept = default;
    CTarnixDereferenceList(const CTarnixDereferenceList&) = delete;
    CTarnixDereferenceList& operator=(const CTarnixDereferenceList&) = delete;

    // Room for `capacity` pages (a power of two); it doubles as needed.
    DWORD Create(std::int32_t capacity);
    // Empties the list.
    void Clear();
    // Adds `count` to the entry of `pageIndex` (a new one at the end when
    // the page is not listed). ERROR_NOT_ENOUGH_MEMORY when the list cannot
    // grow; nothing changes then.
    DWORD Add(std::uint32_t pageIndex, std::int32_t count);

    const DEREFERENCE_ENTRY* Entries() const noexcept { return m_pEntries; }
    std::int32_t Count() const noexcept { return m_Count; }

private:
    // The index slot holding `pageIndex`, or the empty slot where it goes.
    std::uint32_t SlotOf(std::uint32_t pageIndex) const noexcept;
    // Doubles the entries and rebuilds the index at twice its size.
    DWORD Grow();
    // Index of 2 x capacity slots.
    void SetIndexSize(std::int32_t capacity) noexcept;
    void Reindex() noexcept;

    CTarnixCritical m_Lock;
    CTarnixBuffer m_EntryBuffer;
    CTarnixBuffer m_IndexBuffer;  // entry position + 1 per slot, 0 for a free slot
    DEREFERENCE_ENTRY* m_pEntries = nullptr;
    std::int32_t* m_pIndex = nullptr;
    std::int32_t m_Count = 0;
    std::int32_t m_Capacity = 0;
    std::uint32_t m_IndexMask = 0;  // slots - 1; slots = 2 x capacity
    std::uint32_t m_HashShift = 64;  // 64 - log2(slots)
};

}  // namespace CTarnixCoreOld
