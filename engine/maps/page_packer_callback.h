// CTarnixPagePackerCallback: how the page packer tells the virtual map where
// packed items landed. The virtual map implements it as its second base.
// The packer never holds its own lock while it calls these.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

// One packed item's entry: the data block or LU-map chunk stored under Vlba
// now lives at [page:Slot]. Taken is the callback's answer.
struct TN_PACKED_ENTRY_UPDATE {
    std::uint64_t Vlba;
    std::uint16_t Slot;
    bool Taken;  // the entry was placed, or found not waiting and left alone
};

class CTarnixPagePackerCallback {
public:
    // Every entry of a page's data blocks and LU-map chunks, at once, in the
    // page's slot order; `scratch` has `count` words for the callback's own
    // use. Sets Taken on each update it dealt with; a failure leaves the
    // others' entries as they were (the packer keeps their items queued).
    virtual DWORD WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t* scratch, std::uint32_t count,
                               std::uint32_t pageIndex) = 0;
    // The virtual-map chunk now lives at [page:slot]. After WriteUpdates.
    virtual DWORD UpdateChunkAddress(std::uint32_t chunkNumber, std::uint32_t pageIndex, std::uint16_t slot) = 0;

protected:
    // Never deleted through this interface.
    ~CTarnixPagePackerCallback() = default;
};

}  // namespace CTarnixCoreOld
