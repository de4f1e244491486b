// CVantStream: a sequential byte stream. CVantMemoryStream: one over a
// CTarnixBuffer that it does not own; the buffer's size is the capacity.
// The page space writes and reads its state dumps through it. Not
// thread-safe: one owner at a time.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/memory.h"

namespace CTarnixCoreOld {

class CVantStream {
public:
    virtual ~CVantStream() = default;
    virtual DWORD Write(const void* data, std::uint32_t length) = 0;
    virtual DWORD Read(void* data, std::uint32_t length) = 0;
    virtual DWORD Open() = 0;
    virtual DWORD Close() = 0;
    virtual bool IsEndOfStream() = 0;
};

class CVantMemoryStream : public CVantStream, public CTarnixObject {
public:
    // Closed, at position 0, over `buffer` (may be null: Open then fails).
    explicit CVantMemoryStream(CTarnixBuffer* buffer) noexcept;
    ~CVantMemoryStream() override;

    // Writes `length` bytes at the position and advances it. ERROR_INVALID_STATE when
    // closed, ERROR_INCORRECT_SIZE when they would pass the buffer's end (nothing written),
    // ERROR_INVALID_ADDRESS for null data or a buffer without a block.
    DWORD Write(const void* data, std::uint32_t length) override;
    // The mirror of Write: ERROR_INVALID_STATE, ERROR_INCORRECT_SIZE when fewer than `length` bytes
    // are left (nothing read), 487.
    DWORD Read(void* data, std::uint32_t length) override;
    // Rewinds and opens: ERROR_INVALID_STATE without a buffer; 0 when already open.
    DWORD Open() override;
    // Rewinds and closes; always 0.
    DWORD Close() override;
    // True when closed, without a buffer, or at the buffer's end.
    bool IsEndOfStream() override;

    std::uint32_t Position() const noexcept { return m_Position; }

private:
    // Why a transfer of `length` bytes at `data` cannot happen, if at all:
    // the checks that Write and Read share, in their order.
    enum class Refusal { kNone, kClosed, kPastEnd, kNoData };
    Refusal CheckTransfer(const void* data, std::uint32_t length) const noexcept;
    std::uint32_t BytesLeft() const noexcept;

    CTarnixBuffer* m_pBuffer;
    std::uint32_t m_Position = 0;
    bool m_Open = false;
};

}  // namespace CTarnixCoreOld
