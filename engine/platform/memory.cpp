/*
 * Backs the engine's allocations on Linux: TnMemoryAllocate maps anonymous pages and records each
 * mapping's length in a process-wide registry, so TnMemoryFree can unmap exactly that length and
 * refuse any other address. CTarnixBase objects of up to 2048 bytes come from a pool of size
 * classes whose slabs are mapped by TnMemoryAllocate and never given back; larger objects each get
 * a mapping of their own. CTarnixBaseHeap objects and the Heap functions use malloc and free
 * instead. Every path reports failure with a Win32-style error code and does not throw.
 */
#include "engine/platform/memory.h"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "compat/win32/errno_map.h"
#include "compat/win32/guid.h"
#include "engine/platform/trace.h"

namespace {

// Mappings made by TnMemoryAllocate, by address, so that TnMemoryFree can
// unmap the right length and refuse what it did not hand out.
class MappingRegistry {
public:
    bool Add(void* block, std::size_t length) {
        std::lock_guard guard(m_Lock);
        try {
            // emplace reports false for an address that is already present; a failed node
            // allocation is also turned into false, so the caller can unmap and return an error.
            return m_Mappings.emplace(block, length).second;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The length of `block`, removed from the registry; 0 when unknown.
    std::size_t Take(const void* block) {
        std::lock_guard guard(m_Lock);
        const auto found = m_Mappings.find(block);
        if (found == m_Mappings.end()) {
            // A registered length is never 0, because TnMemoryAllocate refuses zero bytes, so 0
            // can stand for an unknown block.
            return 0;
        }
        const std::size_t length = found->second;
        m_Mappings.erase(found);
        return length;
    }

private:
    std::mutex m_Lock;
    std::unordered_map<const void*, std::size_t> m_Mappings;
};

MappingRegistry& Mappings() {
    static MappingRegistry* registry = new MappingRegistry;  // outlives static destructors
    return *registry;
}

// Page-locked blocks for small CTarnixBase objects, by power-of-two class
// from 64 to 2048 bytes. Blocks are carved from 64 KiB slabs and kept for the
// life of the process; a block is zeroed whenever it is handed out. Free
// blocks are poisoned for AddressSanitizer so that a stale use is caught.
class SmallBlockPool {
public:
    static constexpr std::size_t kSmallest = 64;
    static constexpr std::size_t kLargest = 2048;
    static constexpr std::uint32_t kSlabBytes = 64 * 1024;

    static bool Serves(std::size_t size) { return size <= kLargest; }

    DWORD Allocate(void** out, std::size_t size) {
        const std::size_t index = ClassIndex(size);
        FreeBlock* block = Pop(index);
        if (block == nullptr) {
            const DWORD error = Refill(index, &block);
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        // A reused block still holds old data and its free-list link, so it is cleared here,
        // outside the lock, because the block now belongs to the caller alone.
        std::memset(static_cast<void*>(block), 0, BlockSize(index));
        *out = block;
        return ERROR_SUCCESS;
    }

    // size must be the size the block was allocated with, so that the block goes back to the same
    // class.
    void Free(void* block, std::size_t size) {
        const std::size_t index = ClassIndex(size);
        std::lock_guard guard(m_Lock);
        Push(index, static_cast<FreeBlock*>(block));
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static constexpr std::size_t kClasses = 6;  // 64 .. 2048

    // Picks the smallest class that fits: 100 bytes skips 64 and gives index 1, a 128-byte block,
    // and 0 gives index 0. Callers keep size within kLargest.
    static std::size_t ClassIndex(std::size_t size) {
        std::size_t index = 0;
        while (BlockSize(index) < size) {
            ++index;
        }
        return index;
    }
    static std::size_t BlockSize(std::size_t index) { return kSmallest << index; }

    FreeBlock* Pop(std::size_t index) {
        std::lock_guard guard(m_Lock);
        FreeBlock* block = m_Free[index];
        if (block != nullptr) {
            // The block is unpoisoned before block->next is read, because the link lives inside
            // the block; Push writes the link before poisoning for the same reason.
            ASAN_UNPOISON_MEMORY_REGION(block, BlockSize(index));
            m_Free[index] = block->next;
        }
        return block;
    }

    // Under m_Lock.
    void Push(std::size_t index, FreeBlock* block) {
        block->next = m_Free[index];
        m_Free[index] = block;
        ASAN_POISON_MEMORY_REGION(block, BlockSize(index));
    }

    // Maps a new slab, gives its first block to the caller and frees the rest.
    DWORD Refill(std::size_t index, FreeBlock** first) {
        void* slab = nullptr;
        const DWORD error = TnMemoryAllocate(&slab, kSlabBytes, 1);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        auto* bytes = static_cast<std::uint8_t*>(slab);
        const std::size_t blockSize = BlockSize(index);
        std::lock_guard guard(m_Lock);
        // For the 2048 class this pushes offsets 63488 down to 2048, which is 31 blocks, so the
        // lowest offset ends up at the list head; offset 0 is never pushed and goes to the caller.
        for (std::size_t offset = kSlabBytes - blockSize; offset > 0; offset -= blockSize) {
            Push(index, reinterpret_cast<FreeBlock*>(bytes + offset));
        }
        *first = static_cast<FreeBlock*>(slab);
        return ERROR_SUCCESS;
    }

    std::mutex m_Lock;
    std::array<FreeBlock*, kClasses> m_Free{};
};

SmallBlockPool& SmallBlocks() {
    static SmallBlockPool* pool = new SmallBlockPool;  // outlives static destructors
    return *pool;
}

}  // namespace

DWORD TnMemoryAllocateHeap(void** out, std::uint32_t bytes) noexcept {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = std::malloc(bytes == 0 ? 1 : bytes);
    return *out == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
}

DWORD TnMemoryFreeHeap(const void* block) noexcept {
    if (block == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    std::free(const_cast<void*>(block));
    return ERROR_SUCCESS;
}

DWORD TnMemoryAllocate(void** out, std::uint32_t bytes, std::uint32_t lock) noexcept {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    if (bytes == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return compat::LastWin32Error();
    }
    // If the mapping cannot be recorded it is unmapped again, because TnMemoryFree would refuse an
    // address that is not in the registry.
    if (!Mappings().Add(block, bytes)) {
        ::munmap(block, bytes);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (lock == 1) {
        (void)::mlock(block, bytes);  // best effort: RLIMIT_MEMLOCK may be small
    }
    *out = block;
    return ERROR_SUCCESS;
}

DWORD TnMemoryFree(const void* block) noexcept {
    if (block == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    const std::size_t length = Mappings().Take(block);
    if (length == 0) {
        return ERROR_INVALID_ADDRESS;
    }
    if (::munmap(const_cast<void*>(block), length) != 0) {
        return compat::LastWin32Error();
    }
    return ERROR_SUCCESS;
}

std::uint64_t TnGenerateUniqueId() noexcept {
    const GUID guid = compat::NewGuid();
    // Packs Data1 into the high 32 bits, Data2 into the next 16 bits and Data3 into the low 16
    // bits; Data4 is not used.
    return static_cast<std::uint64_t>(guid.Data1) << 32 | static_cast<std::uint64_t>(guid.Data2) << 16 |
           guid.Data3;
}

namespace CTarnixCoreOld {

void* CTarnixBase::operator new(std::size_t size) noexcept {
    void* block = nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (SmallBlockPool::Serves(size)) {
        error = SmallBlocks().Allocate(&block, size);
    } else if (size <= UINT32_MAX) {
        error = TnMemoryAllocate(&block, static_cast<std::uint32_t>(size), 1);
    }
    if (error != ERROR_SUCCESS) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixBase::operator new");
        TN_ERROR("0x%p TnMemoryAllocate( 0x%p, %u ) %u\n\r\n", block, static_cast<void*>(&block),
                 static_cast<unsigned>(size), error);
    }
    // A null return from this non-throwing operator new makes the new-expression yield null
    // without running the constructor.
    return block;
}

void CTarnixBase::operator delete(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    // The size picks the path in the same way as in operator new, so pool blocks return to their
    // class and larger blocks are unmapped.
    if (SmallBlockPool::Serves(size)) {
        SmallBlocks().Free(block, size);
    } else {
        (void)TnMemoryFree(block);
    }
}

void* CTarnixBaseHeap::operator new(std::size_t size) noexcept {
    void* block = nullptr;
    const DWORD error = size > UINT32_MAX ? ERROR_NOT_ENOUGH_MEMORY
                                          : TnMemoryAllocateHeap(&block, static_cast<std::uint32_t>(size));
    if (error != ERROR_SUCCESS) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixBaseHeap::operator new");
        TN_ERROR("0x%p TnMemoryAllocate( 0x%p, %u ) %u\r\n", block, static_cast<void*>(&block),
                 static_cast<unsigned>(size), error);
    }
    return block;
}

void CTarnixBaseHeap::operator delete(void* block) noexcept {
    if (block != nullptr) {
        (void)TnMemoryFreeHeap(block);
    }
}

}  // namespace CTarnixCoreOld
