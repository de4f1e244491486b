/*
 * Converts a segment file's header fields to and from the 4096-byte area at file offset 0.
 * Encoding stores each field little-endian at its fixed offset and then seals the first 49 bytes
 * with a CRC. Decoding checks the signature and accepts a CRC over either the 49-byte span or the
 * older 45-byte span. It then rejects page sizes and has-data values the file cannot use. Both
 * sides go through TnSuperPageCrc, so they agree on the span and on taking the CRC field as zero.
 */
#include "engine/space/segment_file_header.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"

namespace CTarnixCoreOld {

std::uint32_t TnSuperPageCrc(const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE], std::uint32_t span) noexcept {
    return TnCrc32WithFieldZeroed(area, span, TN_SUPERPAGE_CRC_OFFSET);
}

void TnEncodeSuperPage(const TN_SUPERPAGE& header, std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE]) noexcept {
    // Zeroing first leaves bytes 49..4095 zero, whatever the caller's buffer held.
    std::memset(area, 0, sizeof(area));
    std::memcpy(area, TN_SUPERPAGE_SIGNATURE, TN_SUPERPAGE_SIGNATURE_SIZE);
    TnStoreLe64(area + TN_SUPERPAGE_VERSION_OFFSET, header.Version);
    TnStoreLe32(area + TN_SUPERPAGE_PAGES_OFFSET, header.Pages);
    TnStoreLe32(area + TN_SUPERPAGE_INDEX_OFFSET, header.Index);
    TnStoreLe32(area + TN_SUPERPAGE_PAGE_SIZE_OFFSET, header.PageSize);
    TnStoreLe64(area + TN_SUPERPAGE_SPACE_ID_OFFSET, header.SpaceId);
    TnStoreLe32(area + TN_SUPERPAGE_HAS_DATA_OFFSET, header.HasData);
    // Stored last, once every field the CRC covers is in place.
    TnStoreLe32(area + TN_SUPERPAGE_CRC_OFFSET, TnSuperPageCrc(area, TN_SUPERPAGE_SIZE));
}

DWORD TnDecodeSuperPage(const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE], TN_SUPERPAGE* header) noexcept {
    if (std::memcmp(area, TN_SUPERPAGE_SIGNATURE, TN_SUPERPAGE_SIGNATURE_SIZE) != 0) {
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t stored = TnLoadLe32(area + TN_SUPERPAGE_CRC_OFFSET);
    bool legacy = false;
    if (stored != TnSuperPageCrc(area, TN_SUPERPAGE_SIZE)) {
        if (stored != TnSuperPageCrc(area, TN_SUPERPAGE_LEGACY_SIZE)) {
            return ERROR_INVALID_DATA;
        }
        legacy = true;
    }
    TN_SUPERPAGE decoded;
    decoded.Version = TnLoadLe64(area + TN_SUPERPAGE_VERSION_OFFSET);
    decoded.Pages = TnLoadLe32(area + TN_SUPERPAGE_PAGES_OFFSET);
    decoded.Index = TnLoadLe32(area + TN_SUPERPAGE_INDEX_OFFSET);
    decoded.PageSize = TnLoadLe32(area + TN_SUPERPAGE_PAGE_SIZE_OFFSET);
    decoded.SpaceId = TnLoadLe64(area + TN_SUPERPAGE_SPACE_ID_OFFSET);
    // An older header has no has-data field, so bytes 45..48 are neither covered by its CRC nor
    // read, and the segment is taken as having data.
    decoded.HasData = legacy ? 1 : TnLoadLe32(area + TN_SUPERPAGE_HAS_DATA_OFFSET);
    // Every page offset in the file derives from the page size.
    if (decoded.PageSize == 0 || decoded.PageSize % TN_SUPERPAGE_PAGE_ALIGNMENT != 0 || decoded.HasData > 1) {
        return ERROR_INVALID_DATA;
    }
    *header = decoded;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
