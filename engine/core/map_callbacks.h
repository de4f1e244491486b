// The core's side of the map callback interface: what the map containers
// and the deduplication database ask of the core. The engine object derives
// from CTarnixCoreMapCallbacks and points its services at its own members
// (the page space, the page packer, the virtual map, the chunk pool, the
// dereference lock and the hash reader); tests point them at their own.
//
// The chunk and dereference-list operations take no core lock: the paths
// that change the maps hold the locks that keep a page switch out. Page
// references change under the dereference lock, around the one counter call.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/map_callback.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

class CTarnixSpace;
class CTarnixPagePacker;
class CTarnixCritical;
class CTarnixCachedHashReader;
namespace Tarnix {
class CTarnixMapContainerVirtual;
class CTarnixMapChunkPool;
}  // namespace Tarnix

// What the callbacks work on. Pointers the owner has not made yet are null;
// an operation that needs one answers ERROR_INVALID_STATE then.
struct TN_CORE_MAP_SERVICES {
    CTarnixSpace* Space = nullptr;
    CTarnixPagePacker* Packer = nullptr;
    Tarnix::CTarnixMapContainerVirtual* VirtualMap = nullptr;
    Tarnix::CTarnixMapChunkPool* ChunkPool = nullptr;
    CTarnixCritical* DereferenceLock = nullptr;
    CTarnixCachedHashReader* HashReader = nullptr;
    std::uint32_t BlockSize = 0;
    std::uint32_t BlocksPerMapChunk = 0;
    std::uint64_t DeviceId = 0;
};

using TN_CORE_PROGRESS_FUNCTION = std::int32_t (*)(void* context, std::uint8_t code, std::uint64_t done,
                                                   std::uint64_t total);

class CTarnixCoreMapCallbacks : public CTarnixCoreMapCallback {
public:
    DWORD ReserveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber, Tarnix::MAP_CHUNK* chunk,
                          std::uint64_t* chunkVlba, std::int32_t* reserve) override;
    DWORD RemoveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber) override;
    DWORD ReserveVMapChunk(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber, PAGE_ADDRESS* newLocation,
                           std::uint32_t previousPageIndex) override;
    DWORD RemoveVMapChunk(std::uint32_t chunkNumber) override;
    DWORD ReferencePage(std::uint32_t pageIndex) override;
    DWORD DereferencePage(std::uint32_t pageIndex) override;
    DWORD UnmapVirtualLBA(std::uint64_t vlba, std::int32_t* reserve) override;
    DWORD AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count) override;
    DWORD GetVirtualLBAAddress(std::uint64_t vlba, PAGE_ADDRESS* address) override;
    // A page is read only when its first block is a log page of this device
    // (known cookie, header CRC, device id, version) whose links are
    // possible; the page space keeps the verdict, so each page is judged
    // once. Pages are not judged by their position against Next and Prev:
    // the free-page search wraps and reused pages need not be adjacent.
    DWORD PageReadBlockCheck(std::uint32_t pageIndex, std::uint32_t firstBlockSlot, void* buffer,
                             std::uint32_t bytes, bool* zeroFilled, std::uint32_t readAheadBlocks) override;
    // The pages not judged yet have their first blocks read together, then
    // the ranges of valid pages are read together; a read that fails that
    // way is done again as PageReadBlockCheck does it.
    DWORD PageReadBlocksCheck(TN_MAP_BLOCK_READ* reads, std::uint32_t count) override;
    std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) override;
    bool IsCanceled() override;
    bool IsPageExisting(std::uint32_t pageIndex) override;

    // The 32-byte hash of the block of `vlba`: zeros for a free VLBA, the
    // packer's copy for a block of the open page, else the page's descriptor.
    DWORD LookupDataHash(std::uint64_t vlba, std::uint8_t hash[32], std::uint64_t* page);

    // Deduplication database callbacks; context is the callbacks object.
    static DWORD GetNewVirtualLBA(void* context, std::uint64_t* address);
    static DWORD CheckFullHash(void* context, const std::uint32_t* hash, std::uint64_t address, bool* match);

    // A non-zero answer of the callback latches IsCanceled for good.
    void SetProgressCallback(TN_CORE_PROGRESS_FUNCTION callback, void* context) noexcept {
        m_ProgressCallback = callback;
        m_ProgressContext = context;
    }
    TN_CORE_MAP_SERVICES& MapServices() noexcept { return m_Services; }

protected:
    CTarnixCoreMapCallbacks() noexcept = default;
    ~CTarnixCoreMapCallbacks() = default;
    CTarnixCoreMapCallbacks(const CTarnixCoreMapCallbacks&) = delete;
    CTarnixCoreMapCallbacks& operator=(const CTarnixCoreMapCallbacks&) = delete;

    // An LU-map chunk was queued: the LU's map must be written with the next
    // flush.
    virtual void OnLUMapChanged(std::uint16_t lun) = 0;
    // Copies the hash from a page that is written but may not be on disk
    // yet; false when no such page holds `address`.
    virtual bool CopyHashFromFlushingPage(PAGE_ADDRESS address, std::uint8_t hash[32]);

private:
    // The verdict of PageReadBlockCheck for a page not judged before.
    DWORD JudgePage(std::uint32_t pageIndex, bool* valid);
    // The verdict on a page whose first block is `bytes`.
    bool JudgeHeader(std::uint32_t pageIndex, const std::uint8_t* bytes) const;
    // Judges the pages of `reads` not judged yet, their first blocks read together.
    void JudgePagesTogether(const TN_MAP_BLOCK_READ* reads, std::uint32_t count);

    TN_CORE_MAP_SERVICES m_Services;
    TN_CORE_PROGRESS_FUNCTION m_ProgressCallback = nullptr;
    void* m_ProgressContext = nullptr;
    std::atomic<bool> m_bCanceled{false};
};

}  // namespace CTarnixCoreOld
