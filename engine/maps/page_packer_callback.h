// CTarnixPagePackerCallback: how the page packer tells the virtual map where
// packed items landed. The virtual map implements it as its second base.
// The packer never holds its own lock while it calls these.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

class CTarnixPagePackerCallback {
public:
    // The data block or LU-map chunk stored under `vlba` now lives at [page:slot].
    virtual DWORD WriteUpdate(std::uint64_t vlba, std::uint32_t pageIndex, std::uint16_t slot) = 0;
    // The virtual-map chunk now lives at [page:slot].
    virtual DWORD UpdateChunkAddress(std::uint32_t chunkNumber, std::uint32_t pageIndex, std::uint16_t slot) = 0;

protected:
    // Never deleted through this interface.
    ~CTarnixPagePackerCallback() = default;
};

}  // namespace CTarnixCoreOld
