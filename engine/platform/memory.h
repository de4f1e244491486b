// The engine's three object roots and the thin memory functions under them.
//
// CTarnixObject    plain classes, ordinary allocator.
// CTarnixBase      OS-object wrappers and the engine object: committed,
//                  page-locked, zero-filled memory. Small objects come from a
//                  free list of page-locked blocks, so a per-request object
//                  costs no mmap/munmap pair.
// CTarnixBaseHeap  small objects on the process heap.
//
// No function here throws; allocation failures are result codes or null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/win32/win32_errors.h"

// Process heap. *out is null on failure (ERROR_NOT_ENOUGH_MEMORY). ERROR_INVALID_ADDRESS when out
// is null.
DWORD TnMemoryAllocateHeap(void** out, std::uint32_t bytes) noexcept;
// ERROR_INVALID_ADDRESS for null, else 0.
DWORD TnMemoryFreeHeap(const void* block) noexcept;

// Committed, zero-filled, page-aligned read-write memory (mmap). With lock 1
// it is also locked into RAM; a failed lock (small RLIMIT_MEMLOCK) is ignored. *out is null on
// failure. ERROR_INVALID_ADDRESS when out is null, ERROR_INVALID_PARAMETER for 0 bytes.
DWORD TnMemoryAllocate(void** out, std::uint32_t bytes, std::uint32_t lock) noexcept;
// Releases a block of TnMemoryAllocate. ERROR_INVALID_ADDRESS for null or for an address that
// is not such a block.
DWORD TnMemoryFree(const void* block) noexcept;

// A new 64-bit identity: GUID Data1 << 32 | Data2 << 16 | Data3.
std::uint64_t TnGenerateUniqueId() noexcept;

namespace CTarnixCoreOld {

class CTarnixObject {
public:
    CTarnixObject() = default;
    virtual ~CTarnixObject() = default;
    CTarnixObject(const CTarnixObject&) = delete;
    CTarnixObject& operator=(const CTarnixObject&) = delete;
};

class CTarnixBase {
public:
    CTarnixBase() = default;
    virtual ~CTarnixBase() = default;
    CTarnixBase(const CTarnixBase&) = delete;
    CTarnixBase& operator=(const CTarnixBase&) = delete;

    // Zero-filled page-locked memory; null on failure (callers report 8).
    static void* operator new(std::size_t size) noexcept;
    // Deleting through a base pointer passes the dynamic size (the
    // destructor is virtual), which selects the free list or the mapping.
    static void operator delete(void* block, std::size_t size) noexcept;
};

class CTarnixBaseHeap {
public:
    CTarnixBaseHeap() = default;
    virtual ~CTarnixBaseHeap() = default;
    CTarnixBaseHeap(const CTarnixBaseHeap&) = delete;
    CTarnixBaseHeap& operator=(const CTarnixBaseHeap&) = delete;

    // Process heap; null on failure.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

}  // namespace CTarnixCoreOld
