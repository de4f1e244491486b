// CTarnixPageReader: the one page-space operation that the platform layer's
// readers need. The page space implements it; tests give a fake.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

class CTarnixPageReader {
public:
    virtual ~CTarnixPageReader() = default;

    // Reads `size` bytes (0: `bufferSize`) of page `page`, starting
    // `offsetInPage` bytes into it, into `buffer` of `bufferSize` bytes;
    // `readAhead` bytes more may be fetched into a cache. 0 on success,
    // else a Win32 code; on failure the buffer's contents are undefined.
    virtual DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize,
                           std::uint32_t offsetInPage, std::uint32_t size, std::uint32_t readAhead) = 0;
};

}  // namespace CTarnixCoreOld
