/*
 * Keeps one owned heap block. NewBlock is the only allocation path: Allocate fills an empty
 * buffer, Reallocate moves the contents into a new block, and Free gives the block back. Failures
 * are traced on leave.
 */
#include "engine/platform/buffer.h"

#include <utility>

#include <algorithm>
#include <cstring>

#include "engine/platform/trace.h"

CTarnixBuffer::~CTarnixBuffer() {
    Free();
}

DWORD CTarnixBuffer::NewBlock(std::uint32_t size, bool zero, void** out) {
    const DWORD error = TnMemoryAllocateHeap(out, size);
    // Zeroing comes before Reallocate's copy, so bytes past the old size stay zero; 16 to 64 bytes
    // with zero leaves bytes 16..63 at 0.
    if (error == ERROR_SUCCESS && zero) {
        std::memset(*out, 0, size);
    }
    return error;
}

DWORD CTarnixBuffer::Allocate(std::uint32_t size, bool zero) {
    TN_TRACE_FAILURES_ARGS("CTarnixBuffer::Allocate", "%u, %d", size, zero ? 1 : 0);
    if (m_pData != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    if (size == 0) {
        TN_ERROR("Passed buffer size value is '0'!!\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = NewBlock(size, zero, &m_pData);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    m_Size = size;
    m_Heap = 1;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixBuffer::Reallocate(std::uint32_t size, bool zero) {
    TN_TRACE_FAILURES_ARGS("CTarnixBuffer::Reallocate", "%u, %d", size, zero ? 1 : 0);
    if (size == 0) {  // would leave a block of size 0
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    void* block = nullptr;
    // The new block is obtained before the old one is touched, so a failed allocation returns with
    // data and size as they were.
    const DWORD error = NewBlock(size, zero, &block);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (m_pData != nullptr) {
        // Copies the shorter of the two sizes: shrinking 64 to 16 keeps 16 bytes, and growing 16
        // to 64 copies all 16.
        std::memcpy(block, m_pData, std::min(size, m_Size));
        TnMemoryFreeHeap(m_pData);
    }
    m_pData = block;
    m_Size = size;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

void CTarnixBuffer::Swap(CTarnixBuffer& other) noexcept {
    std::swap(m_pData, other.m_pData);
    std::swap(m_Size, other.m_Size);
    std::swap(m_Heap, other.m_Heap);
}

DWORD CTarnixBuffer::Free() {
    TN_TRACE_FAILURES("CTarnixBuffer::Free");
    DWORD error = ERROR_SUCCESS;
    if (m_pData != nullptr) {
        error = TnMemoryFreeHeap(m_pData);
    }
    // Cleared even when the heap free fails, so the buffer never keeps a pointer it has handed
    // back.
    m_pData = nullptr;
    m_Size = 0;
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}
