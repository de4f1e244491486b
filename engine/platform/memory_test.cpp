/*
 * Checks the raw memory functions and the two allocating roots. It covers argument refusals, page
 * alignment and zero fill of mapped blocks with and without locking, single release, heap round
 * trips, reuse of freed small CTarnixBase blocks, distinct addresses across many live objects, a
 * large object, heap objects, and id uniqueness.
 */
#include "engine/platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/platform/trace_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixBase;
using CTarnixCoreOld::CTarnixBaseHeap;

// Scans byte by byte and returns false at the first non-zero byte; an empty range counts as all
// zero.
bool AllZero(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(TnMemory, FreeingNullOrForeignBlocksIsRefused) {
    EXPECT_EQ(TnMemoryFreeHeap(nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnMemoryFree(nullptr), ERROR_INVALID_ADDRESS);
    int local = 0;
    // A stack address was never returned by TnMemoryAllocate, so it is refused just like null.
    EXPECT_EQ(TnMemoryFree(&local), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnMemoryAllocate(nullptr, 16, 0), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnMemoryAllocateHeap(nullptr, 16), ERROR_INVALID_ADDRESS);
}

TEST(TnMemory, VirtualBlocksAreZeroedPageAlignedAndFreedOnce) {
    for (const std::uint32_t lock : {0u, 1u}) {
        void* block = nullptr;
        // 3 · 4096 + 100 = 12388 bytes is not a page multiple. Alignment is checked against the
        // page size sysconf reports, not a fixed 4096.
        ASSERT_EQ(TnMemoryAllocate(&block, 3 * 4096 + 100, lock), ERROR_SUCCESS);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 0u);
        EXPECT_TRUE(AllZero(block, 3 * 4096 + 100));
        // Every byte is written, in both the locked and the unlocked pass, before the block is
        // freed.
        std::memset(block, 0xA5, 3 * 4096 + 100);
        EXPECT_EQ(TnMemoryFree(block), ERROR_SUCCESS);
        EXPECT_EQ(TnMemoryFree(block), ERROR_INVALID_ADDRESS);  // already released
    }
    // A non-null sentinel, so the check below proves that a refused call still sets *out to null.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(TnMemoryAllocate(&block, 0, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(block, nullptr);
}

TEST(TnMemory, HeapBlocksRoundTrip) {
    void* block = nullptr;
    ASSERT_EQ(TnMemoryAllocateHeap(&block, 100), ERROR_SUCCESS);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 100);
    EXPECT_EQ(TnMemoryFreeHeap(block), ERROR_SUCCESS);
}

template <std::size_t Size>
struct Sized : CTarnixBase {
    std::uint8_t bytes[Size];
};

template <std::size_t Size>
void ExpectZeroFilledAndReused() {
    SCOPED_TRACE(Size);
    auto* first = new Sized<Size>;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(AllZero(first->bytes, Size));
    // Dirtying the block before delete makes the zero check on the reused block meaningful: the
    // memory handed back must be cleared again.
    std::memset(first->bytes, 0xCC, Size);
    CTarnixBase* asBase = first;
    delete asBase;  // the dynamic size reaches the right free list
    auto* second = new Sized<Size>;
    ASSERT_NE(second, nullptr);
    // No other allocation of this size happens between the delete and this new, so the block just
    // freed is the one expected back.
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));  // the free list hands it back
    EXPECT_TRUE(AllZero(second->bytes, Size));
    delete second;
}

TEST(CTarnixBase, SmallObjectsAreZeroFilledAndReusedFromTheFreeList) {
    ExpectZeroFilledAndReused<8>();
    ExpectZeroFilledAndReused<100>();
    ExpectZeroFilledAndReused<2000>();
}

TEST(CTarnixBase, ManySmallObjectsAreDistinct) {
    std::set<void*> seen;
    std::vector<Sized<40>*> objects;
    // All 3000 stay live at once, and inserting into the set fails on any repeated address.
    for (int i = 0; i < 3000; ++i) {  // spans several slabs
        auto* object = new Sized<40>;
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(seen.insert(object).second);
        std::memset(object->bytes, i & 0xFF, sizeof(object->bytes));
        objects.push_back(object);
    }
    for (auto* object : objects) {
        delete object;
    }
}

TEST(CTarnixBase, LargeObjectsAreZeroFilledMappings) {
    // 60000 bytes is far above the small sizes tested above. The object must still arrive
    // zero-filled.
    auto* object = new Sized<60000>;
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(AllZero(object->bytes, sizeof(object->bytes)));
    std::memset(object->bytes, 0x11, sizeof(object->bytes));
    delete object;
}

struct HeapObject : CTarnixBaseHeap {
    int value = 42;
};

TEST(CTarnixBaseHeap, AllocatesFromTheHeap) {
    // Reading back 42 shows that the member initializer ran in the block operator new returned.
    auto* object = new HeapObject;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->value, 42);
    CTarnixBaseHeap* asBase = object;
    // Deleting through the base pointer works because the destructor is virtual, so the derived
    // object is destroyed and CTarnixBaseHeap's operator delete receives the block.
    delete asBase;
}

TEST(TnGenerateUniqueId, IdsDiffer) {
    std::set<std::uint64_t> ids;
    // The set keeps only distinct values, so a size of 100 means no id repeated.
    for (int i = 0; i < 100; ++i) {
        ids.insert(TnGenerateUniqueId());
    }
    EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
