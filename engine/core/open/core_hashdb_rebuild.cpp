// The hash database rebuilt from the maps when its own dump is outdated: every
// block the LU maps and their snapshots' maps name, counted by the LBAs that
// name it, goes into the database with that count.
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/core.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {
using ull = unsigned long long;
}  // namespace

// Every block is counted by the LBAs that map it, so a block and an equal
// block the database had given up (a full bucket) keep counts of their own:
// merging them by content would free one under an LBA that still maps it.
DWORD CTarnixCore::RestoreHashDBByMaps() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
    const std::uint64_t vlbas = std::uint64_t{m_VirtualMap.NumberOfChunks()} * m_VirtualMap.EntriesPerChunk();
    std::uint64_t lbas = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map && !lu.SnapshotLU) {
            lbas += lu.SizeInBlocks * (1 + lu.Snapshots.size());
        }
    }
    TN_WARNING("Number of blocks to process: %llu\r\n", static_cast<ull>(lbas));
    // Counts saturate where the database's do: 0xFFFF is never freed.
    std::unique_ptr<std::uint16_t[]> references(new (std::nothrow) std::uint16_t[vlbas]());
    if (!references) {
        TN_ERROR("No memory to count the references of %llu VirtualLBAs\r\n", static_cast<ull>(vlbas));
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    RebuildProgress progress{this, lbas + vlbas};
    DWORD error = CountReferencesByMaps(references.get(), vlbas, &progress);
    for (std::uint64_t vlba = 1; error == ERROR_SUCCESS && vlba < vlbas; ++vlba) {
        if (references[vlba] != 0) {
            error = AddHashOfBlock(vlba, references[vlba]);
        }
        if (error == ERROR_SUCCESS) {
            error = progress.Step();
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_WARNING("Restore finished\r\n");
    ReportProgress(TN_CORE_PROGRESS_HASH_DB_REBUILD, progress.Total, progress.Total);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::RebuildProgress::Step() {
    if (Done % Every == 0) {
        Core->ReportProgress(TN_CORE_PROGRESS_HASH_DB_REBUILD, Done, Total);
    }
    ++Done;
    if (Core->IsCanceled()) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
        TN_ERROR("Restore is cancelled\r\n");
        return ERROR_CANCELLED;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::CountReferencesByMaps(std::uint16_t* references, std::uint64_t vlbas, RebuildProgress* progress) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
    // A map holds a reference for each of its own entries; an entry it
    // inherited is its base's.
    const auto countOwn = [&](std::uint32_t lun, Tarnix::CTarnixSnapshotDiffContainer* map) -> DWORD {
        map->StartEnumeratingOverridenBlocks();
        for (std::uint64_t vlba = map->GetNextOverriddenAddress(); vlba != 0; vlba = map->GetNextOverriddenAddress()) {
            if (vlba >= vlbas) {
                TN_ERROR("LUN [%u] maps VirtualLBA [%llu] beyond the map\r\n", lun, static_cast<ull>(vlba));
                return ERROR_INVALID_DATA;
            }
            if (references[vlba] != DEDUP_STICKY_COUNT) {
                ++references[vlba];
            }
            const DWORD error = progress->Step();
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        return ERROR_SUCCESS;
    };
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse || !lu.Map || lu.SnapshotLU) {
            continue;
        }
        TN_WARNING("Parsing LUN [%u]\r\n", lun);
        DWORD error = countOwn(lun, lu.Map.get());
        for (std::size_t i = 0; error == ERROR_SUCCESS && i < lu.Snapshots.size(); ++i) {
            if (lu.Snapshots[i]->ReadOnlyMap) {
                error = countOwn(lun, lu.Snapshots[i]->ReadOnlyMap.get());
            }
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::AddHashOfBlock(std::uint64_t vlba, std::uint16_t references) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
    std::uint32_t bucket = 0;
    PAGE_ADDRESS address{};
    DWORD error = m_VirtualMap.Read(vlba, &bucket, &address);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (address.PageIndex == 0 || address.PageIndex == TnPageIndexCurrent || address.Slot == 0) {
        TN_ERROR("VMap entry for address [%llu] is [%u:%u]\r\n", static_cast<ull>(vlba), address.PageIndex,
                 address.Slot);
        return ERROR_SUCCESS;
    }
    std::uint8_t hash[32];
    if (m_HashReader.ReadHash(address, hash) != ERROR_SUCCESS) {
        return ERROR_SUCCESS;  // an unreadable block cannot be deduplicated against
    }
    std::uint32_t words[8];
    std::memcpy(words, hash, sizeof(words));
    bool placed = false;
    error = m_pDedupDB->AddAddress(words, vlba, references, &placed);
    if (error == ERROR_SUCCESS && !placed && references > 1) {
        // Only a bucket full of shared blocks leaves one out; its LBAs can no
        // longer tell when the block is free.
        TN_ERROR("VirtualLBA [%llu] with %u references has no room in bucket [%u]\r\n", static_cast<ull>(vlba),
                 references, bucket);
    }
    return error;
}

}  // namespace CTarnixCoreOld
