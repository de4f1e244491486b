// CTarnixCachedHashReader: fetches the stored 32-byte hash of a block that
// already lies in a written data page, keeping the header area (the page
// header and the block descriptors) of the two most recently missed pages.
// Misses refill the two buffers strictly in turn; hits change nothing.
// ReadHash is serialised by the reader's lock, held across the page read.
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
    // lock and the two buffers of HeaderBlocks() x blockSize bytes. 487 for a
    // null space, 87 for a geometry without a header area, 13 when already
    // bound, else the first failure.
    DWORD Create(CTarnixPageReader* space, std::uint32_t pageSize, std::uint32_t blockSize);

    // Copies the hash of the block at `address` to `out` (may be null: only
    // the checks). 13 for an unknown header version or a slot whose hash
    // would lie outside the header area (out is zeroed then), 5023 before
    // Create, else the page read's failure.
    DWORD ReadHash(PAGE_ADDRESS address, std::uint8_t out[TN_HASH_SIZE]);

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

    // The cached page that holds `page`, refilling one on a miss. Under m_Lock.
    DWORD FindOrLoad(std::uint32_t page, const CachedPage** out);
    // Byte offset of the hash of `slot` in `cached`, checked against the
    // buffer. Writes the error line itself.
    DWORD LocateHash(const CachedPage& cached, std::uint16_t slot, std::uint32_t* offset) const;

    CTarnixPageReader* m_pSpace = nullptr;
    CTarnixCritical m_Lock;
    CachedPage m_Pages[2];
    std::uint32_t m_LastFilled = 0;  // 0 none yet, 1 the first, 2 the second
    std::uint32_t m_HeaderBlocks = 0;
};

}  // namespace CTarnixCoreOld
