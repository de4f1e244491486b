// CTarnixHashDBRebuild: a part of recovery. The hash database rebuilt from
// the maps when its own dump is outdated: every block the LU maps and their
// snapshots' maps name, counted by the LBAs that name it, goes into the
// database with that count, in the bucket its virtual-map entry names.
// Contract: it exists only while a device opens, on that one thread, after
// the maps are open and before the engine starts any; it reads the maps
// and block hashes it is handed and changes only the database (made anew,
// through `Remake`, when the bucket rule's cannot hold every shared block).
// A shared block is always placed (ERROR_INTERNAL_ERROR otherwise: one left
// out would be freed by the first of its LBAs to be overwritten); the host's
// cancel ends it with ERROR_CANCELLED.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/lus/lu_table.h"
#include "engine/core/open/hashdb_store.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/platform/cached_hash_reader.h"

namespace CTarnixCoreOld {

// What a rebuild works on, the open's for the rebuild's life.
struct TN_HASHDB_REBUILD_SCOPE {
    const TN_CORE_LU_TABLE* LUs = nullptr;
    Tarnix::CTarnixMapContainerVirtual* VirtualMap = nullptr;
    CTarnixCachedHashReader* HashReader = nullptr;
    TnHashDBPointer* Database = nullptr;  // open, with the bucket rule's geometry
    // Opens a new, empty database of `geometry` into *Database.
    std::function<DWORD(const TN_HASHDB_GEOMETRY&)> Remake;
    // The rebuild's progress (about one report per hundredth) and the host's cancel.
    std::function<void(std::uint64_t done, std::uint64_t total)> Progress;
    std::function<bool()> Canceled;
};

class CTarnixHashDBRebuild {
public:
    explicit CTarnixHashDBRebuild(const TN_HASHDB_REBUILD_SCOPE& scope);
    CTarnixHashDBRebuild(const CTarnixHashDBRebuild&) = delete;
    CTarnixHashDBRebuild& operator=(const CTarnixHashDBRebuild&) = delete;

    // Counts every block the maps name into the database.
    DWORD Run();

private:
    // The rebuild's progress reports (about one per hundredth) and its cancel check.
    struct RebuildProgress {
        RebuildProgress(CTarnixHashDBRebuild* rebuild, std::uint64_t total)
            : Rebuild(rebuild), Total(total), Every(total > 200 ? total / 100 : 1) {}
        DWORD Step();  // ERROR_CANCELLED once the host cancels
        CTarnixHashDBRebuild* Rebuild;
        std::uint64_t Total;
        std::uint64_t Every;
        std::uint64_t Done = 0;
    };
    // references[v]: how many own entries of the LU maps and their snapshots' maps
    // hold VLBA v (ERROR_INVALID_DATA for a VLBA beyond `vlbas`).
    DWORD CountReferencesByMaps(std::uint16_t* references, std::uint64_t vlbas, RebuildProgress* progress);
    // A block the maps name, as the rebuilt database counts it: in the bucket
    // its virtual-map entry names, under its hash's tag.
    struct RebuiltEntry {
        std::uint64_t Vlba = 0;
        std::uint32_t Bucket = 0;
        std::uint32_t Tag = 0;
        std::uint16_t References = 0;
    };
    // The entry of the block at `vlba`; *named is false for a virtual-map
    // entry that names no block (traced; nothing to count).
    DWORD ReadRebuiltEntry(std::uint64_t vlba, std::uint16_t references, RebuiltEntry* entry, bool* named);
    // The blocks of more than one reference, and a database with room for
    // every one of them in its entry's bucket (made anew when the bucket
    // rule's is too small).
    DWORD CollectSharedBlocks(const std::uint16_t* references, std::uint64_t vlbas, RebuildProgress* progress,
                              std::vector<RebuiltEntry>* shared);
    // Counts the block in the database. A shared block must be placed: one
    // left out would be freed by the first of its LBAs to be overwritten.
    DWORD AddRebuiltEntry(const RebuiltEntry& entry);

    const TN_CORE_LU_TABLE& m_LUs;
    Tarnix::CTarnixMapContainerVirtual& m_VirtualMap;
    CTarnixCachedHashReader& m_HashReader;
    TnHashDBPointer& m_pDedupDB;
    std::function<DWORD(const TN_HASHDB_GEOMETRY&)> m_Remake;
    std::function<void(std::uint64_t, std::uint64_t)> m_Progress;
    std::function<bool()> m_Canceled;
};

}  // namespace CTarnixCoreOld
