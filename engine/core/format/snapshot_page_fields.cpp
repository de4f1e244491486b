/*
 * Writes a snapshot's fields into an LU-map dump page in the version 5 layout and reads them back
 * by header version. OffsetsOf picks the description length, user id and description offsets per
 * version. The UID and time stamp always sit at 2263 and 2267, and only versions from 3 on carry
 * them.
 */
#include "engine/core/format/snapshot_page_fields.h"

#include <algorithm>
#include <cstring>

#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

namespace {

struct FieldOffsets {
    std::uint32_t DescriptionLength;
    std::uint32_t UserId;
    std::uint32_t Description;
    bool HasUid;
};
constexpr std::uint32_t kUid = 2263;
constexpr std::uint32_t kTimestamp = 2267;
constexpr FieldOffsets kCurrent{203, 207, 215, true};

// The description ends where the UID begins (215 + 2048 = 2263) and the time stamp ends at 2275,
// inside the area before dump data.
static_assert(kCurrent.Description + TN_SNAPSHOT_PAGE_DESCRIPTION_BYTES == kUid);
static_assert(kTimestamp + 8 == TN_SNAPSHOT_PAGE_FIELDS_END);
static_assert(TN_SNAPSHOT_PAGE_FIELDS_END <= TnPageHeader::kLUMapDumpEnd + 1,
              "the fields lie in the header area a dump page leaves free");

FieldOffsets OffsetsOf(std::uint32_t version) noexcept {
    switch (version) {
        case 0:
            return {191, 195, 203, false};
        case 1:
            return {79, 83, 91, false};
        case 2:
            return {203, 207, 215, false};
        default:
            return kCurrent;
    }
}

}  // namespace

void TnWriteSnapshotPageFields(std::uint8_t* page, const TN_CORE_SNAPSHOT_PAGE_FIELDS& fields) noexcept {
    std::memcpy(page + kCurrent.UserId, fields.UserId.data(), fields.UserId.size());
    TnStoreLe32(page + kUid, fields.Uid);
    TnStoreLe64(page + kTimestamp, fields.Timestamp);
    // With a length of 0 neither the length field nor the description bytes are written; a length
    // of 3000 is stored as given while only 2048 bytes are copied.
    if (fields.DescriptionLength != 0) {
        TnStoreLe32(page + kCurrent.DescriptionLength, fields.DescriptionLength);
        const std::uint32_t kept = std::min(fields.DescriptionLength, TN_SNAPSHOT_PAGE_DESCRIPTION_BYTES);
        std::memcpy(page + kCurrent.Description, fields.Description.data(), kept);
    }
}

DWORD TnReadSnapshotPageFields(const std::uint8_t* page, std::uint32_t version, std::uint64_t pageTimestamp,
                               TN_CORE_SNAPSHOT_PAGE_FIELDS* out) noexcept {
    if (version > TN_PAGE_HEADER_MAX_VERSION) {
        return ERROR_INVALID_DATA;
    }
    const FieldOffsets at = OffsetsOf(version);
    out->DescriptionLength = TnLoadLe32(page + at.DescriptionLength);
    const std::uint32_t kept = std::min(out->DescriptionLength, TN_SNAPSHOT_PAGE_DESCRIPTION_BYTES);
    // Cleared first so that bytes past the kept length read as 0.
    out->Description = {};
    std::memcpy(out->Description.data(), page + at.Description, kept);
    std::memcpy(out->UserId.data(), page + at.UserId, out->UserId.size());
    // Versions 0..2, version 2 included despite sharing version 3's first offsets, get UID 0 and
    // the caller's page time stamp.
    out->Uid = at.HasUid ? TnLoadLe32(page + kUid) : 0;
    out->Timestamp = at.HasUid ? TnLoadLe64(page + kTimestamp) : pageTimestamp;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
