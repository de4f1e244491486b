// Check mode: CreateCheck opens a device in the service state without its
// maps or threads, its page space read-only, so that a check leaves every
// file as it found it. InternalCheck and InternalCheckFull walk the maps of
// an opened engine. The service-state open is shared with CreateServiceMode
// (core_service.cpp).
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/core/core.h"
#include "engine/core/open/device_open.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
constexpr const char* kCreateCheck = "CTarnixCoreOld::CTarnixCore::CreateCheck";
constexpr const char* kInternalCheck = "CTarnixCoreOld::CTarnixCore::InternalCheck";
constexpr const char* kInternalCheckFull = "CTarnixCoreOld::CTarnixCore::InternalCheckFull";

// Runs `check` on the map of every LU in slot order (each one, even after a
// failure, so the trace names every finding); true when all passed.
template <class Check>
bool EveryLUMap(TN_CORE_LU_TABLE& lus, Check check) {
    bool sound = true;
    for (std::uint32_t lun = 0; lun < lus.size(); ++lun) {
        if (lus[lun].InUse && lus[lun].Map) {
            sound = check(lun, lus[lun].Map.get()) && sound;
        }
    }
    return sound;
}

const wchar_t* Text(const wchar_t* text) noexcept {
    return text != nullptr ? text : L"";
}

void TraceHeaderData(const TN_CORE_DEVICE_HEADER& header) {
    TN_TRACE(TN_TRACE_ERROR,
             "\nHeader data:\r\n\tBlock size: %u\r\n\tSize in blocks: %llu\r\n\tSuperblock offset: %llu\r\n\tSuperblock "
             "copy offset: %llu\r\n\tMap chunk size: %u\r\n\tPage size: %u\r\n\tDD status %u\r\n",
             header.BlockSize, static_cast<ull>(header.VirtualEntries), static_cast<ull>(header.SuperblockOffset[0]),
             static_cast<ull>(header.SuperblockOffset[1]), header.MapChunkSize, header.PageSize,
             static_cast<unsigned>(header.DDStatus));
}

}  // namespace

DWORD CTarnixCore::OpenServiceState(const char* name, TN_CORE_CREATE_PARAMETERS* host, bool check) {
    TN_TRACE_FAILURES(name);
    if (host == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (m_Opened) {
        TN_ERROR("Logical error. The object was opened before; an engine object is opened once\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_Opened = true;
    m_Working = false;
    TN_CORE_CREATE_PARAMETERS p;
    TakeParameters(name, *host, &p);
    if (p.Existing == 0) {
        TN_ERROR("Only existing device can be checked\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    p.Existing = 1;
    if (check) {
        // A check leaves every byte of the device as it found it: the space
        // opens read-only (it refuses every write), nothing defragments, and
        // the maps live in RAM without state files (MakeChunkStorage).
        m_Service.EnterCheckMode();
        p.ReadOnly = 1;
        p.Defrag = 0;
    }
    if (check) {
        TN_TRACE(TN_TRACE_ERROR, "Checking Vantle device:\r\n\tDirectory: %ls\r\n\tPrefix: %ls\r\n",
                 Text(p.Directory), Text(p.Prefix));
    } else {
        TN_TRACE(TN_TRACE_ERROR, "Checking Vantle device:\n\tDirectory: %ls\n\tPrefix: %ls\n", Text(p.Directory),
                 Text(p.Prefix));
    }
    TN_CORE_DEVICE_HEADER header;
    DWORD error = OpenSpace(&p);
    if (error == ERROR_SUCCESS) {
        error = TnReadTaggedDeviceHeader(m_pSpace.get(), name, &header);
    }
    if (error == ERROR_SUCCESS && header.CoreVersion != TN_CORE_VERSION_CURRENT) {
        // An older layout is upgraded by a normal open, never in the service state.
        TN_ERROR("%u Data header version [%d] is invalid ([%d] expected)\r\n", ERROR_INVALID_DATA,
                 static_cast<int>(header.CoreVersion), static_cast<int>(TN_CORE_VERSION_CURRENT));
        error = ERROR_INVALID_DATA;
    }
    if (error == ERROR_SUCCESS) {
        TraceHeaderData(header);
        error = TnReadDeviceHeader(m_pSpace.get(), &p, &header, &m_Geometry);
    }
    CTarnixBuffer copy;
    if (error == ERROR_SUCCESS) {
        TakeDeviceHeader(header, p);
        const TN_SUPERBLOCK_CHOICE choice{p.UseOtherSuperblock == 1, check, name};
        error = TnReadSuperblocks(m_pSpace.get(), m_Geometry, header, choice, &m_SuperblockWriter, &copy);
    }
    if (error == ERROR_SUCCESS) {
        error = PreInitialize();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_SUPERBLOCK superblock = TN_CORE_SUPERBLOCK::Decode(copy.Bytes());
    TakeSuperblock(superblock);
    m_Log.NextTimestamp = superblock.Timestamp + 1;
    m_Log.LastTimestamp = superblock.Timestamp;
    m_ReadOnlyDevice = p.ReadOnly == 1;
    m_ReadOnlyState = m_ReadOnlyDevice;
    m_Service.Enter(p, superblock.Timestamp);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::CreateCheck(TN_CORE_CREATE_PARAMETERS* params, bool openAtLastPage) {
    TN_TRACE_METHOD(kCreateCheck);
    DWORD error = OpenServiceState(kCreateCheck, params, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t page = m_Service.Record().StartPageIndex;
    if (page != 0) {
        TN_ERROR("Opening device at page [%u]\r\n", page);
    } else if (openAtLastPage) {
        page = m_LastPageWritten;
    }
    if (page != 0) {
        error = UpdateToPage(page);
    }
    TN_RETURN(error);
}

// --- internal checks ---

DWORD CTarnixCore::VerifyDataBlocks(TN_CORE_DATA_BLOCK_CHECK* result, std::size_t keepFaults) {
    TN_TRACE_NAME(kInternalCheck);
    if (result == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *result = {};
    if (!m_Working) {
        TN_ERROR("No maps are open\r\n");
        return ERROR_INVALID_STATE;
    }
    if (!m_DedupEnabled) {
        return ERROR_NOT_SUPPORTED;  // descriptors carry a content hash only with deduplication on
    }
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    CTarnixBuffer block;
    DWORD error = block.Allocate(blockSize, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Progress in the virtual map's chunks that hold entries, one report as
    // each is done: a large device's blocks take many minutes to read.
    const CTarnixServiceSession::VisitedChunks chunks = m_Service.VirtualMapChunksVisited();
    std::optional<std::uint64_t> chunk;  // the one being read
    std::uint64_t chunksDone = 0;
    ReportProgress(TN_CORE_PROGRESS_DATA_BLOCKS, 0, chunks.Chunks);
    CTarnixServiceSession::EntryPageCache cache;
    m_Service.VisitVirtualMapEntries([&](std::uint64_t vlba, DWORD readError, const PAGE_ADDRESS& address) {
        if (chunk != vlba / chunks.EntriesPerChunk) {
            if (chunk.has_value()) {
                ReportProgress(TN_CORE_PROGRESS_DATA_BLOCKS, ++chunksDone, chunks.Chunks);
            }
            chunk = vlba / chunks.EntriesPerChunk;
        }
        PAGE_BLOCK_DESCRIPTOR d{};
        // Entries that do not read or name no data block are the entry
        // check's findings, not this one's.
        if (readError != ERROR_SUCCESS || address.PageIndex == 0 || address.PageIndex == TnPageIndexCurrent ||
            m_Service.CheckEntryPage(vlba, address, &cache, &d) != ERROR_SUCCESS || d.Kind != PAGE_BLOCK_DESCRIPTOR::kDataBlock) {
            return;
        }
        ++result->Verified;
        std::uint8_t hash[TN_PAGE_BLOCK_HASH_SIZE];
        const auto slot = static_cast<std::uint32_t>(address.Slot);
        DWORD found = PageReadRAW(address.PageIndex, slot * blockSize, 0, 0, block.Data(), blockSize);
        if (found == ERROR_SUCCESS) {
            found = m_Hash.Query(block.Bytes(), blockSize, hash);
        }
        if (found != ERROR_SUCCESS || std::memcmp(hash, d.Hash, sizeof(hash)) != 0) {
            TN_ERROR("VLBA [%llu] at [%u:%u]: the block does not match its content hash (%u)\r\n",
                     static_cast<ull>(vlba), address.PageIndex, slot, found);
            ++result->Damaged;
            if (result->Faults.size() < keepFaults) {
                result->Faults.push_back({vlba, address.PageIndex, slot, found});
            }
        }
    });
    ReportProgress(TN_CORE_PROGRESS_DATA_BLOCKS, chunks.Chunks, chunks.Chunks);
    return ERROR_SUCCESS;
}

bool CTarnixCore::InternalCheck() {
    TN_TRACE_NAME(kInternalCheck);
    if (!m_Working) {
        TN_ERROR("No maps are open\r\n");
        return false;
    }
    return CheckOpenMaps(true);
}

bool CTarnixCore::CheckOpenMaps(bool entries) {
    TN_TRACE_NAME(kInternalCheck);
    bool sound = EveryLUMap(m_LUs, [&](std::uint32_t lun, Tarnix::CTarnixSnapshotDiffContainer* map) {
        TN_WARNING("Checking LU [%u]\r\n", lun);
        const bool passed = map->InternalCheck() == ERROR_SUCCESS;
        TN_WARNING("LU [%u] checked\r\n", lun);
        return passed;
    });
    TN_WARNING("Checking VMAP\r\n");
    sound = m_VirtualMap.InternalCheck() == ERROR_SUCCESS && sound;
    sound = (!entries || m_Service.CheckVirtualMapEntries()) && sound;
    TN_WARNING("VMAP checked\r\n");
    return sound;
}

bool CTarnixCore::InternalCheckFull() {
    TN_TRACE_NAME(kInternalCheckFull);
    if (!m_Working) {
        TN_ERROR("No maps are open\r\n");
        return false;
    }
    return EveryLUMap(m_LUs, [&](std::uint32_t lun, Tarnix::CTarnixSnapshotDiffContainer* map) {
        TN_NOTICE("Checking LUN[%u]\r\n", lun);
        return map->InternalCheckFull() == ERROR_SUCCESS;
    });
}

}  // namespace CTarnixCoreOld
