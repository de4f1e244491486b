/*
 * Builds page 1 in memory for a new format or for a version 9 device's upgrade. Each builder
 * refuses a zero block size or an image that overruns the page, with 87, before writing anything.
 * It then zeroes the page, encodes the device header at byte 0 and encodes the same superblock at
 * both copy offsets. The superblock's list fields are set before the copies are encoded, so both
 * copies name the lists laid down in the same page.
 */
#include "engine/core/format/root_page.h"

#include <cstring>

#include "engine/core/format/device_geometry.h"
#include "engine/core/format/list_blocks.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// A list offset in blocks is carried as a u16 slot.
void TraceSlotRange(const char* name, std::uint64_t offsetBytes, std::uint32_t blockSize) {
    const TnTraceName tnScope(name);
    // A byte offset becomes a u16 slot by whole blocks, e.g. 49152 bytes at 4096-byte blocks is
    // slot 12; a slot above 0xFFFF is only traced, never refused.
    const std::uint64_t slot = offsetBytes / blockSize;
    if (slot > 0xFFFF) {
        TN_ERROR("Range check error. LUListOffsetInBlocks [%llu] is larger than USHORT [%llu]\r\n",
                 static_cast<ull>(slot), static_cast<ull>(0xFFFF));
    }
}

}  // namespace

// `root` is updated in place: its header takes the layout's copy offsets and its superblock the
// LU-list address, so afterwards it describes the page built.
DWORD TnBuildNewRootPage(TN_CORE_NEW_ROOT* root, std::uint8_t* page, std::uint32_t pageSize) {
    const std::uint32_t blockSize = root->Header.BlockSize;
    if (blockSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const TN_CORE_ROOT_LAYOUT layout = TnRootLayout(blockSize);
    const std::uint32_t listBytes = TnLUListBytes(1, blockSize);
    if (layout.LUListOffset + listBytes > pageSize) {
        return ERROR_INVALID_PARAMETER;
    }
    TraceSlotRange("CTarnixCoreOld::CTarnixCore::FormatNewStorage", layout.LUListOffset, blockSize);
    std::memset(page, 0, pageSize);

    TN_CORE_DEVICE_HEADER& header = root->Header;
    header.SuperblockOffset[0] = layout.SuperblockOffset[0];
    header.SuperblockOffset[1] = layout.SuperblockOffset[1];
    header.Encode(page);

    TN_CORE_LOG_STATE& state = root->Superblock.State;
    // The list is addressed as page 1 at the layout's slot and counted in whole blocks of its
    // encoded size.
    state.LastLUListAddress = PAGE_ADDRESS{1, static_cast<std::uint16_t>(layout.LUListSlot), 0};
    state.LastLUListBlocks = listBytes / blockSize;
    state.LastLUListTimestamp = 0;
    root->Superblock.Encode(page + layout.SuperblockOffset[0]);
    root->Superblock.Encode(page + layout.SuperblockOffset[1]);

    const std::vector<TN_CORE_LU_LIST_RECORD> lus{{0, root->LU0Id, root->LU0SizeInBlocks, 0, 0}};
    return TnEncodeLUList(lus, page + layout.LUListOffset, listBytes);
}

DWORD TnBuildUpgradedRootPage(const TN_CORE_DEVICE_HEADER& header, const TN_CORE_SUPERBLOCK& superblock,
                              std::uint8_t* page, std::uint32_t pageSize, const TN_CORE_UPGRADE_LISTS* lists) {
    const std::uint32_t blockSize = header.BlockSize;
    if (blockSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint64_t copiesEnd = TN_UPGRADE_SUPERBLOCK_OFFSET_2 + TN_UPGRADE_SUPERBLOCK_IMAGE_BYTES;
    // The LU list starts at the first block boundary after the second copy's image, 131072 + 4096
    // = 135168: slot 33 with 4096-byte blocks, or 139264 (slot 17) with 8192-byte blocks.
    const std::uint64_t luListOffset = (copiesEnd + blockSize - 1) / blockSize * blockSize;
    const std::uint64_t ssListOffset = luListOffset + (lists != nullptr ? lists->LUListBytes : 0);
    const std::uint64_t end = ssListOffset + (lists != nullptr ? lists->SSListBytes : 0);
    // Lists must be whole blocks, since their counts are taken by division, and the LU list must
    // not be empty; an empty snapshot list leaves the superblock's snapshot-list fields as given.
    if (end > pageSize || (lists != nullptr && (lists->LUListBytes % blockSize != 0 ||
                                                lists->SSListBytes % blockSize != 0 || lists->LUListBytes == 0))) {
        return ERROR_INVALID_PARAMETER;
    }
    TraceSlotRange("CTarnixCoreOld::CTarnixCore::UpdateHeadersToNewVersion",
                   TN_UPGRADE_SUPERBLOCK_OFFSET_2 + TN_UPGRADE_SUPERBLOCK_OFFSET_1, header.BlockSize);
    std::memset(page, 0, pageSize);
    // The caller's header is kept, device id included, and restamped with the current tag, format,
    // versions and copy offsets.
    TN_CORE_DEVICE_HEADER current = header;
    current.Tag = TN_DEVICE_HEADER_TAG;
    current.Format = TN_DEVICE_HEADER_FORMAT;
    current.CoreVersion = TN_CORE_VERSION_CURRENT;
    current.LibraryVersion = TN_CORE_LIBRARY_VERSION;
    current.VirtualEntries = 0;  // the superblock holds it from version 10 on
    current.Two = 2;
    current.SuperblockOffset[0] = TN_UPGRADE_SUPERBLOCK_OFFSET_1;
    current.SuperblockOffset[1] = TN_UPGRADE_SUPERBLOCK_OFFSET_2;
    current.Encode(page);
    TN_CORE_SUPERBLOCK sb = superblock;
    sb.Version = TN_SUPERBLOCK_VERSION;
    sb.DeviceId = header.DeviceId;
    if (lists != nullptr) {
        std::memcpy(page + luListOffset, lists->LUList, lists->LUListBytes);
        sb.State.LastLUListAddress = PAGE_ADDRESS{1, static_cast<std::uint16_t>(luListOffset / blockSize), 0};
        sb.State.LastLUListBlocks = lists->LUListBytes / blockSize;
        sb.State.LastLUListTimestamp = sb.Timestamp;
        if (lists->SSListBytes != 0) {
            std::memcpy(page + ssListOffset, lists->SSList, lists->SSListBytes);
            sb.State.LastSSListAddress = PAGE_ADDRESS{1, static_cast<std::uint16_t>(ssListOffset / blockSize), 0};
            sb.State.LastSSListBlocks = lists->SSListBytes / blockSize;
            sb.State.LastSSListTimestamp = sb.Timestamp;
        }
    }
    sb.Encode(page + TN_UPGRADE_SUPERBLOCK_OFFSET_1);
    sb.Encode(page + TN_UPGRADE_SUPERBLOCK_OFFSET_2);
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
