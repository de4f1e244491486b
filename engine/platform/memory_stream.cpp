/*
 * Implements a bounded cursor over a buffer the stream does not own. Open rewinds to zero and
 * marks the stream open; Write and Read copy bytes at the position and advance it; Close rewinds
 * and marks it closed. Both transfers run the same CheckTransfer before touching memory, so a
 * refused call leaves the position and the buffer as they were. The buffer's current size is the
 * hard limit, and nothing here grows it. Open must come before any transfer, and opening a stream
 * that is already open keeps its position.
 */
#include "engine/platform/memory_stream.h"

#include <cstring>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

CVantMemoryStream::CVantMemoryStream(CTarnixBuffer* buffer) noexcept : m_pBuffer(buffer) {}

// Close never fails, but it warns when the stream is not open, so destroying a stream that was
// never opened, or was already closed, logs that warning.
CVantMemoryStream::~CVantMemoryStream() {
    TN_TRACE_NAME("CTarnixCoreOld::CVantMemoryStream::~CVantMemoryStream");
    const DWORD error = Close();
    if (error != ERROR_SUCCESS) {
        TN_WARNING("Failed to close memory stream! Status (%u).\r\n", error);
    }
}

std::uint32_t CVantMemoryStream::BytesLeft() const noexcept {
    // The size is read on every call, so a buffer resized after Open moves the limit.
    const std::uint32_t size = m_pBuffer == nullptr ? 0 : m_pBuffer->Size();
    // A position at or past the size gives 0 instead of an unsigned wrap. Example: size 25 and
    // position 20 give 5 bytes left; position 25 gives 0.
    return m_Position < size ? size - m_Position : 0;
}

CVantMemoryStream::Refusal CVantMemoryStream::CheckTransfer(const void* data, std::uint32_t length) const noexcept {
    if (!m_Open) {
        return Refusal::kClosed;
    }
    // Size is checked before data. On an empty buffer, a 1-byte transfer is refused as past the
    // end (0 bytes left), while a 0-byte transfer passes here and is refused by the next check
    // instead.
    if (length > BytesLeft()) {
        return Refusal::kPastEnd;
    }
    if (m_pBuffer == nullptr || m_pBuffer->IsEmpty() || data == nullptr) {
        return Refusal::kNoData;
    }
    return Refusal::kNone;
}

DWORD CVantMemoryStream::Write(const void* data, std::uint32_t length) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CVantMemoryStream::Write", "0x%p, %u", data, length);
    switch (CheckTransfer(data, length)) {
        case Refusal::kClosed:
            TN_ERROR("Failed to WRITE to memory stream! Stream is closed.\r\n");
            TN_RETURN_FAIL(ERROR_INVALID_STATE);
        case Refusal::kPastEnd:
            TN_ERROR("Failed to WRITE to memory stream! Buffer is overflow, - allowed size '%u' byte, written size '%u' bytes.\r\n",
                     BytesLeft(), length);
            TN_RETURN_FAIL(ERROR_INCORRECT_SIZE);
        case Refusal::kNoData:
            TN_ERROR("Failed to WRITE to memory stream! Status (%u).\r\n", ERROR_INVALID_ADDRESS);
            TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
        case Refusal::kNone:
            break;
    }
    // The checks guarantee that Position + length is at most Size, so the copy stays inside the
    // block. A zero-length write on a non-empty buffer passes every check and copies nothing.
    std::memcpy(m_pBuffer->Bytes() + m_Position, data, length);
    m_Position += length;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CVantMemoryStream::Read(void* data, std::uint32_t length) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CVantMemoryStream::Read", "0x%p, %u", data, length);
    switch (CheckTransfer(data, length)) {
        case Refusal::kClosed:
            TN_ERROR("Failed to READ from memory stream! Stream is closed.\r\n");
            TN_RETURN_FAIL(ERROR_INVALID_STATE);
        case Refusal::kPastEnd:
            TN_ERROR("Failed to READ from memory stream! Buffer is too small, - allowed size '%u' byte, read size '%u' bytes.\r\n",
                     BytesLeft(), length);
            TN_RETURN_FAIL(ERROR_INCORRECT_SIZE);
        case Refusal::kNoData:
            TN_ERROR("Failed to READ from memory stream! Status (%u).\r\n", ERROR_INVALID_ADDRESS);
            TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
        case Refusal::kNone:
            break;
    }
    // The same bound as in Write holds for the source range. A refused read leaves the caller's
    // memory unwritten.
    std::memcpy(data, m_pBuffer->Bytes() + m_Position, length);
    m_Position += length;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CVantMemoryStream::Open() {
    TN_TRACE_METHOD("CTarnixCoreOld::CVantMemoryStream::Open");
    if (m_Open) {
        TN_WARNING("Memory stream is already openned!\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    if (m_pBuffer == nullptr) {
        TN_ERROR("Failed to open memory stream! The remote buffer is not specified!\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Only this path rewinds. A stream that was already open returned above with its position
    // kept.
    m_Position = 0;
    // An empty buffer still opens, but any later transfer of 1 or more bytes is refused as past
    // the end.
    if (m_pBuffer->Size() == 0) {
        TN_WARNING("Stream is empty!\r\n");
    }
    m_Open = true;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CVantMemoryStream::Close() {
    TN_TRACE_METHOD("CTarnixCoreOld::CVantMemoryStream::Close");
    // Rewinds even when the stream is already closed, and leaves it closed whatever its state was.
    m_Position = 0;
    if (!m_Open) {
        TN_WARNING("Memory stream is already closed!\r\n");
    }
    m_Open = false;
    TN_RETURN(ERROR_SUCCESS);
}

bool CVantMemoryStream::IsEndOfStream() {
    // A closed stream counts as ended even when bytes remain, so callers looping on this method
    // stop as soon as it is closed.
    return !m_Open || m_pBuffer == nullptr || BytesLeft() == 0;
}

}  // namespace CTarnixCoreOld
