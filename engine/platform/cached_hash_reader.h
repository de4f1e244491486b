// CTarnixCachedHashReader: fetches the stored 32-byte hash of a block that
// already lies in a written data page, keeping the header area (the page
// header and the block descriptors) of the two most recently missed pages.
// Misses refill the two buffers strictly in turn; hits change nothing.
// The reader's lock guards the buffers only: a miss reads its page without
// it, so lookups of other threads go on meanwhile.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/hash.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/page_address.h"
#include "engine/platform/page_reader.h"

namespace CTarnixCoreOld {

class CTarnixCachedHashReader {
public:
    CTarnixCachedHashReader() noexcept = default;
    ~CTarnixCachedHashReader() = default;
    CTarnixCachedHashReader(const CTarnixCachedHashReader&) = delete;
    CTarnixCachedHashReader& operator=(const CTarnixCachedHashReader&) = delete;

    // Binds the reader to `space` and the page geometry, once; creates the
    // lock and the two buffers of HeaderBlocks() x blockSize bytes. ERROR_INVALID_ADDRESS for a
    // null space, ERROR_INVALID_PARAMETER for a geometry without a header area, ERROR_INVALID_DATA
    // when already bound, else the first failure.
    DWORD Create(CTarnixPageReader* space, std::uint32_t pageSize, std::uint32_t blockSize);

    // Copies the hash of the block at `address` to `out` (may be null: only
    // the checks). ERROR_INVALID_DATA for an unknown header version or a slot whose hash
    // would lie outside the header area (out is zeroed then), ERROR_INVALID_STATE before
    // Create, else the page read's failure.
    DWORD ReadHash(PAGE_ADDRESS address, std::uint8_t out[TN_HASH_SIZE]);

    // The page is about to be written anew: what is kept of it goes, and a
    // read of it already under way is not kept.
    void Forget(std::uint32_t page);

    // Whole blocks at the start of a page that hold its header and the block
    // descriptors: pageSize / blockSize - (pageSize - 179) / (blockSize + 38).
    static std::uint32_t HeaderBlocksOf(std::uint32_t pageSize, std::uint32_t blockSize) noexcept;
    std::uint32_t HeaderBlocks() const noexcept { return m_HeaderBlocks; }

private:
    struct CachedPage {
        CTarnixBuffer Buffer;
        std::uint32_t PageIndex = 0;
        bool Filled = false;  // Buffer holds the header area of PageIndex
    };

    // The cached page that holds `page`, or null. Under m_Lock.
    const CachedPage* Find(std::uint32_t page) const;
    // Keeps `header` (just read) as the header area of `page` in the next
    // buffer in turn, unless the page was forgotten since `generation`.
    // Under m_Lock; `header` gets the buffer it replaces.
    void Keep(std::uint32_t page, std::uint64_t generation, CTarnixBuffer* header);
    // Copies the hash of `slot` from a header area to `out`.
    DWORD CopyHash(const std::uint8_t* header, std::uint32_t bytes, std::uint32_t page, std::uint16_t slot,
                   std::uint8_t* out) const;

    CTarnixPageReader* m_pSpace = nullptr;
    CTarnixCritical m_Lock;
    CachedPage m_Pages[2];
    std::uint32_t m_LastFilled = 0;  // 0 none yet, 1 the first, 2 the second
    std::uint64_t m_Forgotten = 0;   // Forget calls so far
    std::uint32_t m_HeaderBlocks = 0;
};

}  // namespace CTarnixCoreOld
