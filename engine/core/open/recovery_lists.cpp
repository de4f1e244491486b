// The LU table and the snapshot lists at open (from the last LU and
// snapshot lists, or from a version 9 superblock) and the UIDs of listed
// snapshots that have none.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/open/log_end.h"
#include "engine/core/open/recovery.h"
#include "engine/core/format/page_header.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// Reads `blocks` blocks at `slot` of `page` into `out`; 13 when they do not
// lie within the page.
DWORD ReadListBlocks(CTarnixSpace* space, const TN_CORE_GEOMETRY& g, PAGE_ADDRESS address,
                            std::uint32_t blocks, CTarnixBuffer* out) {
    // The sum is taken in 64 bits, so a huge block count cannot wrap below BlocksPerPage. For
    // example, with 16 blocks per page and slot 12, a count of 4 passes and 5 fails. A count of
    // zero fails too.
    if (blocks == 0 || std::uint64_t{address.Slot} + blocks > g.BlocksPerPage) {
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t bytes = blocks * g.BlockSize;
    DWORD error = out->Allocate(bytes, true);
    if (error == ERROR_SUCCESS) {
        // The read starts Slot * BlockSize bytes into the page. For example, slot 3 with 4096-byte
        // blocks starts at offset 12288 and reads exactly the bytes the buffer was sized for.
        error = space->ReadPage(address.PageIndex, out->Data(), bytes, address.Slot * g.BlockSize, bytes, 0);
    }
    return error;
}

}  // namespace

DWORD CTarnixRecovery::LoadLUList() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixCore::LoadLUList");
    const PAGE_ADDRESS address = m_State.LastLUListAddress;
    const std::uint32_t blocks = m_State.LastLUListBlocks;
    // Both values zero means no LU list was ever written, so the open goes on with an empty table
    // and only logs the condition.
    if (address.PageIndex == 0 && blocks == 0) {
        TN_ERROR("Logical error. m_LastLUListAddress.PageIndex is 0\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    DWORD error = ERROR_SUCCESS;
    // Page 1 is the root, where an upgrade puts the list, and it is read without a log-page check.
    // Any other page must pass TnCheckLogPage before its blocks are trusted.
    if (address.PageIndex != 1) {
        error = TnCheckLogPage(m_Scope.Space, m_Scope.DeviceId, m_Scope.Geometry.BlockSize, address.PageIndex, nullptr);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Page with last LU list [%u] is broken. Device is inconsistent\r\n", address.PageIndex);
            TN_RETURN(ListLoadFailure(error));
        }
    }
    CTarnixBuffer list;
    error = ReadListBlocks(m_Scope.Space, m_Scope.Geometry, address, blocks, &list);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::vector<TN_CORE_LU_LIST_RECORD> entries;
    // Any decoder failure is reported as invalid data, whatever code the decoder returned.
    if (TnDecodeLUList(list.Bytes(), list.Size(), &entries) != ERROR_SUCCESS) {
        TN_ERROR("Invalid cookie at address [%u: %u]\r\n", address.PageIndex, static_cast<unsigned>(address.Slot));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    for (const TN_CORE_LU_LIST_RECORD& entry : entries) {
        // An entry fails when its LUN lies past the table or when it gives a size to an LU already
        // marked in use. A zero-size entry passes this check even for an in-use LU and is then
        // skipped below.
        if (entry.Lun >= m_LUs.size() || (entry.SizeInBlocks != 0 && m_LUs[entry.Lun].InUse)) {
            TN_ERROR("Invalid LU list entry for LUN [%u]\r\n", entry.Lun);
            TN_RETURN(ERROR_INVALID_DATA);
        }
        if (entry.SizeInBlocks == 0) {
            continue;
        }
        // The LU is placed with the entry's id, size, and map page and timestamp; OpenLUs later
        // opens its map from these.
        error = m_LUs[entry.Lun].Place(entry.LuId, entry.SizeInBlocks, entry.MapPage, entry.MapTimestamp);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixRecovery::AddSnapshot(const TN_CORE_SS_LIST_RECORD& entry, bool withUserId) {
    // With nothrow allocation, a failed new becomes ERROR_NOT_ENOUGH_MEMORY, which ListLoadFailure
    // passes through unchanged.
    std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> snapshot(new (std::nothrow) TN_CORE_SNAPSHOT_DESCRIPTOR());
    if (!snapshot) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    snapshot->PageIndex = entry.MapPage;
    // Both the page index and the location's first page start at the map page, since
    // ReadSnapshotInfo reads the rest of the descriptor from there.
    snapshot->Location.Pages[0] = entry.MapPage;
    // Any nonzero flag is stored as 1.
    snapshot->IsUser = entry.UserFlag != 0 ? 1 : 0;
    const DWORD error = m_Host.ReadSnapshotInfo(snapshot.get());
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Lists before version 5 keep no user id: the eight bytes the map page
    // keeps of it (read above) serve instead.
    if (withUserId) {
        std::memcpy(snapshot->UserId.data(), entry.UserId, TN_SNAPSHOT_USER_ID_BYTES);
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[entry.Lun];
    // Snapshots are appended in list order, and OpenLUs chains each map onto the one before it in
    // that order.
    lu.Snapshots.push_back(std::move(snapshot));
    // The shared snapshot count grows only after the descriptor is fully read and kept.
    ++*m_Scope.SnapshotCount;
    return ERROR_SUCCESS;
}

// A list page the log state names, or a listed snapshot of an LU in use,
// whose page does not read is damage. Without a snapshot the LU's map would
// take the blocks it did not change from nowhere: other blocks, or zeros.
DWORD CTarnixRecovery::ListLoadFailure(DWORD error) {
    // Only out-of-memory keeps its own code; every other failure becomes ERROR_INVALID_DATA.
    return error == ERROR_NOT_ENOUGH_MEMORY ? error : ERROR_INVALID_DATA;
}

DWORD CTarnixRecovery::LoadSSList() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixCore::LoadSSList");
    const PAGE_ADDRESS address = m_State.LastSSListAddress;
    const std::uint32_t blocks = m_State.LastSSListBlocks;
    // Unlike the LU list, either value being zero means there is no snapshot list.
    if (address.PageIndex == 0 || blocks == 0) {
        TN_RETURN(ERROR_SUCCESS);
    }
    // A list in a log page has that page's form; one in the root (put there
    // when a version 9 device was upgraded) the current form.
    std::uint32_t listVersion = TN_PAGE_HEADER_MAX_VERSION;
    // For the root page, listVersion keeps the maximum version. Otherwise TnCheckLogPage sets it
    // from the log page's header, and TnDecodeSSList decodes with that form.
    DWORD error = address.PageIndex == 1 ? ERROR_SUCCESS : TnCheckLogPage(m_Scope.Space, m_Scope.DeviceId, m_Scope.Geometry.BlockSize, address.PageIndex, &listVersion);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Page with last SS list [%u] is broken.\r\n", address.PageIndex);
        TN_RETURN(ListLoadFailure(error));
    }
    CTarnixBuffer list;
    error = ReadListBlocks(m_Scope.Space, m_Scope.Geometry, address, blocks, &list);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::vector<TN_CORE_SS_LIST_RECORD> entries;
    if (TnDecodeSSList(list.Bytes(), list.Size(), listVersion, &entries) != ERROR_SUCCESS) {
        TN_ERROR("Invalid cookie at address [%u: %u]\r\n", address.PageIndex, static_cast<unsigned>(address.Slot));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    // A malformed entry is logged and skipped. Only a failure to add a valid entry ends the load.
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const TN_CORE_SS_LIST_RECORD& entry = entries[i];
        if (entry.Lun >= m_LUs.size()) {
            TN_ERROR("Invalid snapshot descriptor #%u, LUN is [%u]\r\n", i, static_cast<unsigned>(entry.Lun));
        } else if (entry.MapPage == 0) {
            TN_ERROR("Invalid snapshot descriptor #%u, PageIndex is 0\r\n", i);
        } else if (!m_LUs[entry.Lun].InUse) {
            TN_ERROR("Invalid snapshot descriptor #%u, LUN [%u] is not in use\r\n", i,
                     static_cast<unsigned>(entry.Lun));
        } else if ((error = AddSnapshot(entry, listVersion >= 5)) != ERROR_SUCCESS) {
            TN_ERROR("Error loading snapshot with UID [%u], PI [%u]\r\n", 0u, entry.MapPage);
            TN_RETURN(ListLoadFailure(error));
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixRecovery::LoadV9Tables(const TN_CORE_SUPERBLOCK_V9& superblock) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::CreateEx");
    for (std::uint32_t lun = 0; lun < TN_SUPERBLOCK_V9_LU_ENTRIES; ++lun) {
        const TN_CORE_V9_LU_ENTRY& entry = superblock.LUs[lun];
        if (entry.SizeInBlocks == 0) {
            continue;
        }
        // A version 9 entry carries no LU id, so each LU is placed with id 0 at its slot number.
        const DWORD error = m_LUs[lun].Place(0, entry.SizeInBlocks, entry.MapPage, entry.MapTimestamp);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    for (std::uint32_t i = 0; i < superblock.SnapshotCount; ++i) {
        const TN_CORE_V9_SNAPSHOT_ENTRY& s = superblock.Snapshots[i];
        if (s.Lun >= m_LUs.size()) {
            TN_ERROR("Invalid snapshot descriptor #%u, LUN is [%u]\r\n", i, static_cast<unsigned>(s.Lun));
        } else if (s.MapPage == 0) {
            TN_ERROR("Invalid snapshot descriptor #%u, PageIndex is 0\r\n", i);
        } else if (!m_LUs[s.Lun].InUse) {
            TN_ERROR("Invalid snapshot descriptor #%u, LUN [%u] is not in use\r\n", i, static_cast<unsigned>(s.Lun));
        } else if (const DWORD error = AddSnapshot(TN_CORE_SS_LIST_RECORD{s.Lun, s.UserFlag, s.MapPage, {}}, false);
                   error != ERROR_SUCCESS) {
            TN_ERROR("Error loading snapshot at PI [%u]\r\n", s.MapPage);
            TN_RETURN(ListLoadFailure(error));
        }
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixRecovery::LoadLists() {
    // The LU list must load first, because snapshot entries are accepted only for LUs it marked in
    // use. UIDs are filled in only after both lists load.
    DWORD error = LoadLUList();
    if (error == ERROR_SUCCESS) {
        error = LoadSSList();
    }
    if (error == ERROR_SUCCESS) {
        CheckRestoreSnapshotUIDS();
    }
    return error;
}

void CTarnixRecovery::CheckRestoreSnapshotUIDS() {
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        // Snapshot LUs and LUs not in use are passed over.
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        for (auto& snapshot : lu.Snapshots) {
            // A zero UID means the snapshot has none, so the host generates one from its map page
            // index.
            if (snapshot->Uid == 0) {
                m_Host.GenerateSnapshotUID(snapshot->PageIndex, &snapshot->Uid);
            }
        }
    }
}

}  // namespace CTarnixCoreOld
