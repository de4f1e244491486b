// CTarnixCoreMapCallback: the services that only the core gives the map
// containers (room for changed chunks in the page being packed, VLBAs for
// chunks, page reference counts, block reads during restore, progress and
// cancellation). The core implements it as one of its bases; containers keep
// the pointer for their lifetime and never delete it.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

namespace Tarnix {
struct MAP_CHUNK;
}  // namespace Tarnix

// One range of PageReadBlocksCheck.
struct TN_MAP_BLOCK_READ {
    std::uint32_t PageIndex = 0;
    std::uint32_t FirstBlockSlot = 0;
    void* Buffer = nullptr;
    std::uint32_t Bytes = 0;
    bool ZeroFilled = false;
};

class CTarnixCoreMapCallback {
public:
    // An LU-map chunk changes for the first time since the last page was
    // packed: a new chunk VLBA, the chunk queued in the packer (one chunk
    // reference taken), *reserve lowered by the chunk's page slots.
    virtual DWORD ReserveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber, Tarnix::MAP_CHUNK* chunk,
                                  std::uint64_t* chunkVlba, std::int32_t* reserve) = 0;
    // Drops a queued LU-map chunk from the open page; always 0.
    virtual DWORD RemoveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber) = 0;
    // A virtual-map chunk changes for the first time since the last page was
    // packed: queued for the open page (slot in *newLocation), one chunk
    // reference taken, the previous page dereferenced once when not 0.
    virtual DWORD ReserveVMapChunk(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber, PAGE_ADDRESS* newLocation,
                                   std::uint32_t previousPageIndex) = 0;
    // Drops a queued virtual-map chunk from the open page; always 0.
    virtual DWORD RemoveVMapChunk(std::uint32_t chunkNumber) = 0;
    virtual DWORD ReferencePage(std::uint32_t pageIndex) = 0;
    virtual DWORD DereferencePage(std::uint32_t pageIndex) = 0;
    // Frees the VLBA's virtual-map entry, passing the reserve on.
    virtual DWORD UnmapVirtualLBA(std::uint64_t vlba, std::int32_t* reserve) = 0;
    // Lowers the page's reference count by `count` once the page being
    // packed has been written.
    virtual DWORD AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count) = 0;
    virtual DWORD GetVirtualLBAAddress(std::uint64_t vlba, PAGE_ADDRESS* address) = 0;
    // Reads `bytes` from the page at the block slot; a page judged
    // inconsistent reads as zeros with *zeroFilled set.
    virtual DWORD PageReadBlockCheck(std::uint32_t pageIndex, std::uint32_t firstBlockSlot, void* buffer,
                                     std::uint32_t bytes, bool* zeroFilled, std::uint32_t readAheadBlocks) = 0;
    // PageReadBlockCheck for each range, which the device may serve
    // together; the first range's failure in order (the ranges after it
    // are undefined then).
    virtual DWORD PageReadBlocksCheck(TN_MAP_BLOCK_READ* reads, std::uint32_t count) {
        DWORD error = ERROR_SUCCESS;
        for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < count; ++i) {
            error = PageReadBlockCheck(reads[i].PageIndex, reads[i].FirstBlockSlot, reads[i].Buffer, reads[i].Bytes,
                                       &reads[i].ZeroFilled, 0);
        }
        return error;
    }
    // The host's answer; a non-zero answer cancels for good.
    virtual std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) = 0;
    virtual bool IsCanceled() = 0;
    virtual bool IsPageExisting(std::uint32_t pageIndex) = 0;

protected:
    // Never deleted through this interface.
    ~CTarnixCoreMapCallback() = default;
};

}  // namespace CTarnixCoreOld
