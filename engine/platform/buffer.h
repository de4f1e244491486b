// CTarnixBuffer: an owned byte block on the process heap. Not thread-safe:
// the lock of the object that owns the buffer guards it.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"

class CTarnixBuffer : public CTarnixCoreOld::CTarnixObject {
public:
    CTarnixBuffer() noexcept = default;
    ~CTarnixBuffer() override;

    // A new block of `size` bytes, zeroed when `zero`. ERROR_INVALID_DATA when a block is held
    // already (it is kept), ERROR_INVALID_PARAMETER for size 0, ERROR_NOT_ENOUGH_MEMORY when memory
    // is short.
    DWORD Allocate(std::uint32_t size, bool zero);
    // Replaces the block by one of `size` bytes (zeroed when `zero`) that
    // starts with the old contents. On failure the buffer is unchanged.
    DWORD Reallocate(std::uint32_t size, bool zero);
    // Frees the block; the buffer is empty afterwards in every case.
    DWORD Free();
    // Exchanges the blocks of the two buffers.
    void Swap(CTarnixBuffer& other) noexcept;

    void* Data() const noexcept { return m_pData; }
    std::uint8_t* Bytes() const noexcept { return static_cast<std::uint8_t*>(m_pData); }
    std::uint32_t Size() const noexcept { return m_Size; }
    bool IsEmpty() const noexcept { return m_pData == nullptr; }

private:
    // A heap block of `size` bytes into *out (null on failure), zeroed when `zero`.
    static DWORD NewBlock(std::uint32_t size, bool zero, void** out);

    void* m_pData = nullptr;
    std::uint32_t m_Size = 0;
    std::uint8_t m_Heap = 1;  // the block lives on the process heap
};
