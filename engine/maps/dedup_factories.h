// Creating and restoring deduplication databases. On success *database gets
// the new database, which the caller owns and deletes; on failure it is left
// alone and nothing is kept. `status` (in/out) receives the last ReadFunc
// status of a restore.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/dedup_db.h"

namespace CTarnixCoreOld::Deduplication {

namespace RAM {
DWORD CreateRAMDedupDB(const DEDUP_CREATE_INFO* info, DeduplicationDB** database);
DWORD CreateRAMDedupDBFromDump(const DEDUP_CREATE_INFO* info, DeduplicationDB** database, std::uint32_t* status);
}  // namespace RAM

namespace File {
DWORD CreateFileBasedDedupDB(const DEDUP_CREATE_INFO* info, DeduplicationDB** database);
DWORD CreateFileBasedDedupDBFromDump(const DEDUP_CREATE_INFO* info, DeduplicationDB** database, std::uint32_t* status);
}  // namespace File

// Build the CREATE_PARAMETERS (version 1 RAM, 2 file; size 40) and restore
// `database` from the dump that `readFunc` reads.
DWORD InitializeRAMDBFromDump(DeduplicationDB* database, std::uint64_t memoryLimit, DEDUP_DUMP_READ_FUNC readFunc,
                              void* context, std::uint32_t maxReadSize, std::uint32_t* status);
DWORD InitializeFileBasedDBFromDump(DeduplicationDB* database, DEDUP_DUMP_READ_FUNC readFunc, void* context,
                                    std::uint32_t maxReadSize, std::uint32_t* status);

}  // namespace CTarnixCoreOld::Deduplication
