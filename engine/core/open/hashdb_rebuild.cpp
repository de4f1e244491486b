#include "engine/core/open/hashdb_rebuild.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/maps/dedup_bucket.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {
using ull = unsigned long long;
constexpr const char* kRebuild = "CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps";
}  // namespace

CTarnixHashDBRebuild::CTarnixHashDBRebuild(const TN_HASHDB_REBUILD_SCOPE& scope)
    : m_LUs(*scope.LUs),
      m_VirtualMap(*scope.VirtualMap),
      m_HashReader(*scope.HashReader),
      m_pDedupDB(*scope.Database),
      m_Remake(scope.Remake),
      m_Progress(scope.Progress),
      m_Canceled(scope.Canceled) {}

// Every block is counted by the LBAs that map it, so a block and an equal
// block the database had given up (a full bucket) keep counts of their own:
// merging them by content would free one under an LBA that still maps it.
// Each block is counted in the bucket its virtual-map entry names, which is
// the bucket every later increment and removal of it is given: the database
// and the entries agree whatever LU 0's size was when the entries were
// written. Shared blocks go in first, into a database sized to hold them
// all; blocks of one reference take the room that is left, and one left
// out is simply not deduplicated against (its only LBA frees it).
DWORD CTarnixHashDBRebuild::Run() {
    TN_TRACE_NAME(kRebuild);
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
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    RebuildProgress progress{this, lbas + 2 * vlbas};
    std::vector<RebuiltEntry> shared;
    DWORD error = CountReferencesByMaps(references.get(), vlbas, &progress);
    if (error == ERROR_SUCCESS) {
        error = CollectSharedBlocks(references.get(), vlbas, &progress, &shared);
    }
    for (std::size_t i = 0; error == ERROR_SUCCESS && i < shared.size(); ++i) {
        error = AddRebuiltEntry(shared[i]);
    }
    for (std::uint64_t vlba = 1; error == ERROR_SUCCESS && vlba < vlbas; ++vlba) {
        if (references[vlba] == 1) {
            RebuiltEntry entry;
            bool named = false;
            error = ReadRebuiltEntry(vlba, 1, &entry, &named);
            if (error == ERROR_SUCCESS && named) {
                error = AddRebuiltEntry(entry);
            }
        }
        if (error == ERROR_SUCCESS) {
            error = progress.Step();
        }
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_WARNING("Restore finished\r\n");
    m_Progress(progress.Total, progress.Total);
    return ERROR_SUCCESS;
}

DWORD CTarnixHashDBRebuild::CollectSharedBlocks(const std::uint16_t* references, std::uint64_t vlbas,
                                       RebuildProgress* progress, std::vector<RebuiltEntry>* shared) {
    TN_TRACE_NAME(kRebuild);
    std::vector<std::uint32_t> buckets;
    for (std::uint64_t vlba = 1; vlba < vlbas; ++vlba) {
        if (references[vlba] > 1) {
            RebuiltEntry entry;
            bool named = false;
            DWORD error = ReadRebuiltEntry(vlba, references[vlba], &entry, &named);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            if (named) {
                shared->push_back(entry);
                buckets.push_back(entry.Bucket);
            }
        }
        const DWORD error = progress->Step();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    TN_HASHDB_GEOMETRY geometry;
    DWORD error = TnRebuiltHashDBGeometry(m_LUs[0].SizeInBlocks, &buckets, &geometry);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("No database holds the %llu shared blocks in the buckets their entries name [%u]\r\n",
                 static_cast<ull>(shared->size()), error);
        return error;
    }
    std::uint32_t bucketSize = 0;
    std::uint64_t numberOfBuckets = 0;
    error = m_pDedupDB->Query(&bucketSize, &numberOfBuckets);
    if (error == ERROR_SUCCESS && (bucketSize != geometry.BucketSize || numberOfBuckets != geometry.NumberOfBuckets)) {
        TN_WARNING("Buckets of [%u] bytes hold every shared block; the database is made anew\r\n",
                   geometry.BucketSize);
        m_pDedupDB.reset();
        error = m_Remake(geometry);
    }
    return error;
}

DWORD CTarnixHashDBRebuild::ReadRebuiltEntry(std::uint64_t vlba, std::uint16_t references, RebuiltEntry* entry,
                                    bool* named) {
    TN_TRACE_NAME(kRebuild);
    *named = false;
    std::uint32_t bucket = 0;
    PAGE_ADDRESS address{};
    const DWORD error = m_VirtualMap.Read(vlba, &bucket, &address);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (address.PageIndex == 0 || address.PageIndex == TnPageIndexCurrent || address.Slot == 0) {
        TN_ERROR("VMap entry for address [%llu] is [%u:%u]\r\n", static_cast<ull>(vlba), address.PageIndex,
                 address.Slot);
        return ERROR_SUCCESS;
    }
    if (bucket == Tarnix::TN_VMAP_NO_BUCKET) {
        // Its LBAs release it without asking the database: counted nowhere.
        TN_ERROR("VirtualLBA [%llu] with %u references names no bucket\r\n", static_cast<ull>(vlba), references);
        return references > 1 ? ERROR_INVALID_DATA : ERROR_SUCCESS;
    }
    // An unreadable block cannot be deduplicated against, but its LBAs are
    // still counted (under tag 0: a lookup that meets it compares the full
    // hash, which an unreadable block never matches).
    std::uint8_t hash[32] = {};
    std::uint32_t words[8] = {};
    if (m_HashReader.ReadHash(address, hash) == ERROR_SUCCESS) {
        std::memcpy(words, hash, sizeof(words));
    }
    *entry = RebuiltEntry{vlba, bucket, DedupHashWord(words, 1), references};
    *named = true;
    return ERROR_SUCCESS;
}

DWORD CTarnixHashDBRebuild::RebuildProgress::Step() {
    if (Done % Every == 0) {
        Rebuild->m_Progress(Done, Total);
    }
    ++Done;
    if (Rebuild->m_Canceled()) {
        TN_TRACE_NAME(kRebuild);
        TN_ERROR("Restore is cancelled\r\n");
        return ERROR_CANCELLED;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixHashDBRebuild::CountReferencesByMaps(std::uint16_t* references, std::uint64_t vlbas, RebuildProgress* progress) {
    TN_TRACE_NAME(kRebuild);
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
        const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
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

DWORD CTarnixHashDBRebuild::AddRebuiltEntry(const RebuiltEntry& entry) {
    TN_TRACE_NAME(kRebuild);
    bool placed = false;
    const DWORD error = m_pDedupDB->AddAddress(entry.Bucket, entry.Tag, entry.Vlba, entry.References, &placed);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("VirtualLBA [%llu] with %u references cannot be counted in bucket [%u] [%u]\r\n",
                 static_cast<ull>(entry.Vlba), entry.References, entry.Bucket, error);
        return error;
    }
    if (!placed && entry.References > 1) {
        // The database was sized to hold every shared block: this is a fault
        // of its own, and the open goes on read-only rather than let the
        // block be freed under its other LBAs.
        TN_ERROR("VirtualLBA [%llu] with %u references has no room in bucket [%u]\r\n",
                 static_cast<ull>(entry.Vlba), entry.References, entry.Bucket);
        return ERROR_INTERNAL_ERROR;
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
