// Reads of log pages at open that go to the device together instead of one
// after another: a read of a page range that runs while the caller does
// other work, and a walk's read-ahead, which guesses that the log's next
// pages follow the current one (the log takes free pages in rising order,
// so it mostly does). A guess that misses costs a read, never a wrong page:
// a walk only gets the page it asks for, and a page whose read-ahead failed
// is read again, synchronously, as without read-ahead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/sync_primitives.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// How many pages past the one a walk asks for are read ahead.
constexpr std::uint32_t kTnLogReadAheadPages = 8;

// One asynchronous read of `bytes` bytes at `offset` of a page into a
// buffer of its own. Destroying it waits for a read in flight.
class CTarnixPageRead {
public:
    CTarnixPageRead() = default;
    CTarnixPageRead(const CTarnixPageRead&) = delete;
    CTarnixPageRead& operator=(const CTarnixPageRead&) = delete;
    ~CTarnixPageRead() { Wait(); }

    // ERROR_SUCCESS when the read is in flight (or done already); a refusal
    // leaves nothing in flight. The previous read must be waited for.
    DWORD Start(CTarnixSpace* space, std::uint32_t page, std::uint32_t offset, std::uint32_t bytes);
    // The started read's status once it is done; ERROR_INVALID_STATE when none was started.
    DWORD Wait();
    // Forgets the finished read, so the object may start another.
    void Reset() noexcept;
    bool Started() const noexcept { return m_Started; }
    std::uint32_t Page() const noexcept { return m_Page; }
    const std::uint8_t* Bytes() const noexcept { return m_Buffer.Bytes(); }

private:
    static void Completed(void* context, std::uint32_t bytes, std::uint32_t status);

    TnCriticalSection m_Lock;
    std::condition_variable m_Done;  // the read completed (under m_Lock)
    CTarnixBuffer m_Buffer;
    std::uint32_t m_Page = 0;
    bool m_Started = false;
    bool m_Completed = false;  // under m_Lock
    DWORD m_Status = ERROR_SUCCESS;
};

// A walk's reads of the first `bytes` bytes of pages, with up to `depth`
// pages past the last one asked for read ahead.
class CTarnixLogReadAhead {
public:
    CTarnixLogReadAhead(CTarnixSpace* space, std::uint32_t bytes, std::uint32_t depth);

    // The first `bytes` bytes of `page` into `out`: what a synchronous read
    // of the page gives. Starts the reads of the pages after it.
    DWORD Read(std::uint32_t page, std::uint8_t* out);

private:
    bool ReadAhead(std::uint32_t page, std::uint8_t* out);
    void StartAfter(std::uint32_t page);

    CTarnixSpace* m_Space;
    std::uint32_t m_Bytes;
    std::vector<std::unique_ptr<CTarnixPageRead>> m_Slots;
};

}  // namespace CTarnixCoreOld
