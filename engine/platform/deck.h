// CTarnixDeck<T*>: a growable array of element pointers that never moves
// them. A root list of slots, each slot a block of items-per-slot pointers
// allocated when the deck grows to it. Growth takes the deck's lock; Get
// below the current size takes none: blocks never move and are freed only
// by the destructor, and a block is published (release) before the size
// that covers it, so a reader that saw the size (acquire) sees the block.
// Elements are atomic: an owner's Set (release) is seen whole by a later
// Get (acquire) on any thread. The deck does not own the elements.
//
// Every element type names itself for the trace lines:
//   template <> struct TnDeckElementName<CTarnixCoreOld::CTarnixSpaceSegment*> {
//       static constexpr char kName[] = "class CTarnixCoreOld::CTarnixSpaceSegment *";
//   };
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/trace.h"

template <class Pointer>
struct TnDeckElementName;

// Concatenates string literals at compile time (trace names of templates).
template <std::size_t... N>
constexpr auto TnJoinNames(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> joined{};
    std::size_t at = 0;
    const auto append = [&](const char* part, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i) {
            joined[at++] = part[i];
        }
    };
    (append(parts, N), ...);
    return joined;
}

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_DECK_DEFAULT_ITEMS_PER_SLOT = 4096;
constexpr std::uint32_t TN_DECK_MINIMUM_ITEMS_PER_SLOT = 16;
constexpr std::uint32_t TN_DECK_DEFAULT_SLOT_COUNT = 1024;

template <class Pointer>
class CTarnixDeck : public CTarnixObject {
    static_assert(std::is_pointer_v<Pointer>, "a deck holds element pointers");

public:
    // 4096 items per slot, 1024 slots.
    CTarnixDeck() {
        m_LockStatus = m_Lock.Create();
        Resize(0, 0);
    }
    ~CTarnixDeck() override {
        const std::uint32_t allocated = m_AllocatedSlots.load(std::memory_order_acquire);
        for (std::uint32_t slot = 0; slot < allocated; ++slot) {
            delete[] m_pRoot[slot];
        }
        delete[] m_pRoot;
    }

    // Sets the geometry of an empty deck: itemsPerSlot 0 means 4096 and is
    // raised to 16 when below; slotCount 0 means 1024. ERROR_INVALID_STATE once the deck
    // has grown, ERROR_INVALID_PARAMETER for items per slot that are not a power of two.
    DWORD Resize(std::uint32_t itemsPerSlot, std::uint32_t slotCount) {
        TN_TRACE_FAILURES_ARGS(kResizeName.data(), "Items in Slot : %u, total Slots: %u", itemsPerSlot, slotCount);
        if (m_LockStatus != ERROR_SUCCESS) {
            TN_RETURN_FAIL(m_LockStatus);
        }
        CTarnixCriticalLock guard(&m_Lock);
        if (Size() != 0) {
            TN_ERROR("Error: We can't resize the deck if there is data!\r\n");
            TN_RETURN_FAIL(ERROR_INVALID_STATE);
        }
        std::uint32_t items = itemsPerSlot == 0 ? TN_DECK_DEFAULT_ITEMS_PER_SLOT : itemsPerSlot;
        if (items < TN_DECK_MINIMUM_ITEMS_PER_SLOT) {
            items = TN_DECK_MINIMUM_ITEMS_PER_SLOT;
        }
        if ((items & (items - 1)) != 0) {  // the index split needs a power of two
            TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
        }
        m_ItemsPerSlot = items;
        m_Shift = static_cast<std::uint32_t>(__builtin_ctz(items));
        m_SlotCount = slotCount == 0 ? TN_DECK_DEFAULT_SLOT_COUNT : slotCount;
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }

    // *out = the element at `index` (null when none was stored), growing the
    // deck first when `index` lies beyond its size. ERROR_INVALID_INDEX when it cannot be
    // grown that far (ERROR_NOT_ENOUGH_MEMORY from growth too), ERROR_INVALID_ADDRESS for a
    // null out.
    DWORD Get(std::uint32_t index, Pointer* out) {
        TN_TRACE_NAME(kGetName.data());
        if (out == nullptr) {
            return ERROR_INVALID_ADDRESS;
        }
        if (!IsAddressable(index)) {
            const DWORD error = Grow(index);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("Failed to grow deck to position '%u'! Status ('%u').\r\n", index, error);
                return ERROR_INVALID_INDEX;
            }
        }
        const std::uint32_t slot = index >> m_Shift;
        if (slot >= m_SlotCount) {
            TN_ERROR("Failed to access slot '%u'! Slot index is out of possible range, max allowed index is '%u'.\r\n",
                     slot, m_SlotCount - 1);
            return ERROR_INVALID_INDEX;
        }
        *out = Element(index).load(std::memory_order_acquire);
        return ERROR_SUCCESS;
    }

    // Stores `element` at `index`, which Get or Grow made addressable;
    // ERROR_INVALID_INDEX otherwise. Owners serialise their stores with their own lock.
    DWORD Set(std::uint32_t index, Pointer element) noexcept {
        if (!IsAddressable(index)) {
            return ERROR_INVALID_INDEX;
        }
        Element(index).store(element, std::memory_order_release);
        return ERROR_SUCCESS;
    }

    // Adds zeroed blocks until `index` is addressable. 0 at once when it is already;
    // ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_INDEX when every slot is taken.
    // Blocks added before a failure stay.
    DWORD Grow(std::uint32_t index) {
        TN_TRACE_FAILURES(kGrowName.data());
        if (IsAddressable(index)) {
            TN_INFO("Ignore growing deck size to '%u'! Current size of deck is '%llu'.\r\n", index,
                    static_cast<unsigned long long>(Size()));
            TN_RETURN_QUIET(ERROR_SUCCESS);
        }
        if (m_LockStatus != ERROR_SUCCESS) {
            TN_RETURN_FAIL(m_LockStatus);
        }
        CTarnixCriticalLock guard(&m_Lock);
        if (m_pRoot == nullptr) {
            m_pRoot = new (std::nothrow) Block*[m_SlotCount]();
            if (m_pRoot == nullptr) {
                TN_ERROR("Failed to allocate the root slots list, slots count - '%u', slot size - '%u', Out of memory!\r\n",
                         m_SlotCount, m_ItemsPerSlot);
                TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
        // Looked at again under the lock: a concurrent grower may have
        // added the blocks already.
        std::uint32_t allocated = m_AllocatedSlots.load(std::memory_order_relaxed);
        while ((index >> m_Shift) >= allocated) {
            if (allocated == m_SlotCount) {
                TN_ERROR("Failed to access slot '%u'! Slot index is out of possible range, max allowed index is '%u'.\r\n",
                         index >> m_Shift, m_SlotCount - 1);
                TN_RETURN_FAIL(ERROR_INVALID_INDEX);
            }
            Block* block = new (std::nothrow) Block[m_ItemsPerSlot]();
            if (block == nullptr) {
                TN_ERROR("Failed to allocate slot, alocated slots - '%u', slot size - '%u', Out of memory!\r\n",
                         allocated, m_ItemsPerSlot);
                TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
            }
            m_pRoot[allocated] = block;
            m_AllocatedSlots.store(++allocated, std::memory_order_release);
        }
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }

    // Bytes of the root list and the blocks, plus elementUsage(element) for
    // every stored element. The usage callback runs without the deck's lock.
    template <class ElementUsage>
    std::uint64_t GetUsedRAM(ElementUsage elementUsage) {
        if (m_LockStatus != ERROR_SUCCESS) {
            return 0;  // nothing was ever allocated
        }
        std::uint64_t total = 0;
        std::uint32_t allocated = 0;
        {
            CTarnixCriticalLock guard(&m_Lock);
            allocated = m_AllocatedSlots.load(std::memory_order_relaxed);
            total += m_pRoot == nullptr ? 0 : std::uint64_t{m_SlotCount} * sizeof(Block*);
            total += std::uint64_t{allocated} * m_ItemsPerSlot * sizeof(Block);
        }
        for (std::uint32_t slot = 0; slot < allocated; ++slot) {
            for (std::uint32_t item = 0; item < m_ItemsPerSlot; ++item) {
                const Pointer element = m_pRoot[slot][item].load(std::memory_order_acquire);
                if (element != nullptr) {
                    total += elementUsage(element);
                }
            }
        }
        return total;
    }

    // Indices below Size() are addressable.
    std::uint64_t Size() const noexcept {
        return std::uint64_t{m_AllocatedSlots.load(std::memory_order_acquire)} * m_ItemsPerSlot;
    }
    std::uint32_t ItemsPerSlot() const noexcept { return m_ItemsPerSlot; }
    std::uint32_t SlotCount() const noexcept { return m_SlotCount; }
    std::uint32_t AllocatedSlots() const noexcept { return m_AllocatedSlots.load(std::memory_order_acquire); }

    // Highest index + 1 that the owner has stored; kept by the owner.
    std::uint32_t HighestUsed() const noexcept { return m_HighestUsed.load(std::memory_order_relaxed); }
    void SetHighestUsed(std::uint32_t value) noexcept { m_HighestUsed.store(value, std::memory_order_relaxed); }

private:
    using Block = std::atomic<Pointer>;

    static constexpr auto kResizeName =
        TnJoinNames("CTarnixCoreOld::CTarnixDeck<", TnDeckElementName<Pointer>::kName, ">::Resize");
    static constexpr auto kGetName =
        TnJoinNames("CTarnixCoreOld::CTarnixDeck<", TnDeckElementName<Pointer>::kName, ">::Get");
    static constexpr auto kGrowName =
        TnJoinNames("CTarnixCoreOld::CTarnixDeck<", TnDeckElementName<Pointer>::kName, ">::Grow");

    // One acquire load: the slot of `index` is allocated, and with it
    // everything Grow wrote before publishing it.
    bool IsAddressable(std::uint32_t index) const noexcept {
        const std::uint32_t allocated = m_AllocatedSlots.load(std::memory_order_acquire);
        return allocated != 0 && (index >> m_Shift) < allocated;
    }
    // Only for an addressable index.
    Block& Element(std::uint32_t index) const noexcept {
        return m_pRoot[index >> m_Shift][index & (m_ItemsPerSlot - 1)];
    }

    std::atomic<std::uint32_t> m_HighestUsed{0};
    std::uint32_t m_Shift = 0;
    std::uint32_t m_ItemsPerSlot = 0;
    std::uint32_t m_SlotCount = 0;
    std::atomic<std::uint32_t> m_AllocatedSlots{0};  // publishes m_pRoot and its blocks
    Block** m_pRoot = nullptr;                       // written under m_Lock before publication
    CTarnixCritical m_Lock;                          // serialises growth
    DWORD m_LockStatus = ERROR_SUCCESS;
};

}  // namespace CTarnixCoreOld
