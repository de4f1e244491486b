/*
 * Checks page geometry and converts between TN_SPACE_SETTINGS and the fixed 4096-byte
 * little-endian settings area. TnEncodeSpaceSettings writes the whole area from zero and stamps
 * both signatures and both version fields itself. TnDecodeSpaceSettings reads the area back, then
 * applies TnCheckSpacePageSize and the non-zero page-count and segment-page checks before anything
 * reaches the caller.
 */
#include "engine/space/space_settings_header.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/space/page_memory_state.h"

namespace CTarnixCoreOld {

DWORD TnCheckSpacePageSize(std::uint32_t pageSize, std::uint32_t blockSize) noexcept {
    // blockSize == 0 is tested before pageSize % blockSize, so the modulo never divides by zero.
    // Example: 0x21000 with block 0x2000 fails, because 0x21000 is 33 pages of 4096 but 16.5
    // blocks of 8192.
    if (pageSize < TN_SPACE_MIN_PAGE_SIZE || pageSize % 4096 != 0 || blockSize == 0 || pageSize % blockSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

void TnEncodeSpaceSettings(const TN_SPACE_SETTINGS& settings, std::uint8_t (&area)[TN_SPACE_SETTINGS_SIZE]) noexcept {
    // Zeroing first leaves every gap at zero whatever the caller's buffer held, including the NUL
    // padding after the signatures and the reserved ranges.
    std::memset(area, 0, sizeof(area));
    std::memcpy(area, TN_SPACE_SETTINGS_SIGNATURE, TN_SPACE_SETTINGS_SIGNATURE_SIZE);
    TnStoreLe32(area + TN_SPACE_SETTINGS_PAGE_COUNT_OFFSET, settings.PageCount);
    TnStoreLe32(area + TN_SPACE_SETTINGS_PAGE_SIZE_OFFSET, settings.PageSize);
    TnStoreLe32(area + TN_SPACE_SETTINGS_SEGMENT_PAGES_OFFSET, settings.SegmentPages);
    TnStoreLe32(area + TN_SPACE_SETTINGS_VERSION_OFFSET, TN_SPACE_SETTINGS_VERSION);
    TnStoreLe32(area + TN_SPACE_SETTINGS_BLOCK_SIZE_OFFSET, settings.BlockSize);
    std::memcpy(area + TN_SPACE_SETTINGS_MANAGER_SIGNATURE_OFFSET, TN_PAGE_MEMORY_STATE_SIGNATURE,
                TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE);
    // The page-manager section is stamped unconditionally; settings.HasPageManager is not
    // consulted here.
    area[TN_SPACE_SETTINGS_MANAGER_VERSION_OFFSET] = TN_PAGE_MEMORY_STATE_VERSION;
    TnStoreLe32(area + TN_SPACE_SETTINGS_MANAGER_SEGMENT_SIZE_OFFSET, settings.PageManagerSegmentSize);
    TnStoreLe32(area + TN_SPACE_SETTINGS_MANAGER_PAGE_COUNT_OFFSET, settings.PageManagerPageCount);
    TnStoreLe64(area + TN_SPACE_SETTINGS_SPACE_ID_OFFSET, settings.SpaceId);
}

DWORD TnDecodeSpaceSettings(const std::uint8_t (&area)[TN_SPACE_SETTINGS_SIZE], TN_SPACE_SETTINGS* settings) noexcept {
    if (std::memcmp(area, TN_SPACE_SETTINGS_SIGNATURE, TN_SPACE_SETTINGS_SIGNATURE_SIZE) != 0) {
        return ERROR_TAG_NOT_PRESENT;
    }
    // Fields are gathered in a local copy, so *settings stays untouched on every refusal. The
    // page-manager fields keep their 0 default when that section's signature is absent.
    TN_SPACE_SETTINGS read;
    read.PageCount = TnLoadLe32(area + TN_SPACE_SETTINGS_PAGE_COUNT_OFFSET);
    read.PageSize = TnLoadLe32(area + TN_SPACE_SETTINGS_PAGE_SIZE_OFFSET);
    read.SegmentPages = TnLoadLe32(area + TN_SPACE_SETTINGS_SEGMENT_PAGES_OFFSET);
    read.BlockSize = TnLoadLe32(area + TN_SPACE_SETTINGS_BLOCK_SIZE_OFFSET);
    read.SpaceId = TnLoadLe64(area + TN_SPACE_SETTINGS_SPACE_ID_OFFSET);
    read.HasPageManager = std::memcmp(area + TN_SPACE_SETTINGS_MANAGER_SIGNATURE_OFFSET,
                                      TN_PAGE_MEMORY_STATE_SIGNATURE, TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE) == 0;
    if (read.HasPageManager) {
        read.PageManagerSegmentSize = TnLoadLe32(area + TN_SPACE_SETTINGS_MANAGER_SEGMENT_SIZE_OFFSET);
        read.PageManagerPageCount = TnLoadLe32(area + TN_SPACE_SETTINGS_MANAGER_PAGE_COUNT_OFFSET);
    }
    if (TnCheckSpacePageSize(read.PageSize, read.BlockSize) != ERROR_SUCCESS || read.PageCount == 0 ||
        read.SegmentPages == 0) {
        return ERROR_INVALID_DATA;
    }
    *settings = read;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
