/*
 * Builds deduplication databases of the RAM and file kinds, either empty or restored from a dump.
 * Each of the four public factories rejects null pointers and then hands a database type and an
 * initialising lambda to CreateDatabase. CreateDatabase logs the callbacks and sizes, allocates
 * without throwing, calls Create and then runs the lambda. Restores go through
 * InitializeRAMDBFromDump or InitializeFileBasedDBFromDump, which pack the read callback into
 * CREATE_PARAMETERS, call the database's InitializeFromDump and copy the last ReadStatus out to
 * the caller's `status`.
 */
#include "engine/maps/dedup_factories.h"

#include <memory>
#include <new>

#include "engine/maps/file_dedup_db.h"
#include "engine/maps/ram_dedup_db.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Deduplication {

namespace {

// The steps every factory shares: announce, allocate, create the bucket
// locks, initialise with `initialize`, hand over.
template <class Database, class Initialize>
DWORD CreateDatabase(const TnTraceScope& tnScope, const char* announce, bool fromDump, const DEDUP_CREATE_INFO& info,
                     DeduplicationDB** database, Initialize initialize) {
    // Logs the callbacks, their contexts, the bucket geometry and the hash length, so a failed
    // creation can be traced back to its inputs.
    TN_NOTICE("%s 0x%p 0x%p 0x%p 0x%p 0x%p 0x%p %u %llu %u\r\n", announce, reinterpret_cast<void*>(info.GetNewAddress),
              info.GetNewAddressContext, reinterpret_cast<void*>(info.CheckFullHash), info.CheckFullHashContext,
              reinterpret_cast<void*>(info.Status), info.StatusContext, info.BucketSize,
              static_cast<unsigned long long>(info.NumberOfBuckets), info.FullHashLengthInBytes);
    // Non-throwing new yields null on failure, which becomes ERROR_NOT_ENOUGH_MEMORY. The
    // unique_ptr deletes the object on every later early return, so *database is written only once
    // all steps have succeeded.
    std::unique_ptr<Database> created(new (std::nothrow) Database(info));
    if (created == nullptr) {
        TN_ERROR("Failed to allocate deduplacation database\r\n");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Create must succeed before any initialise call. On failure the half-built database is
    // destroyed and its code returned.
    DWORD error = created->Create();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to create deduplacation database, status=%u\r\n", error);
        return error;
    }
    // `fromDump` only chooses which failure message is logged; the lambda decides between a new
    // database and a restore.
    error = initialize(*created);
    if (error != ERROR_SUCCESS) {
        if (fromDump) {
            TN_ERROR("Failed to initialize deduplacation database from dump, status=%u\r\n", error);
        } else {
            TN_ERROR("Failed to initialize deduplacation database, status=%u\r\n", error);
        }
        return error;
    }
    *database = created.release();
    return ERROR_SUCCESS;
}

// Passes the geometry and hash and address sizes from the create info unchanged. MemoryLimit and
// the read callback play no part in a new database.
DWORD InitializeNew(DeduplicationDB& database, const DEDUP_CREATE_INFO& info) {
    return database.InitializeNewEx(info.BucketSize, info.NumberOfBuckets, info.FullHashLengthInBytes,
                                    info.AddressSizeInBytes);
}

// Restores `database`; `failText` opens the failure line.
DWORD InitializeFromDump(const TnTraceScope& tnScope, const char* failText, DeduplicationDB* database,
                         CREATE_PARAMETERS& parameters, std::uint32_t* status) {
    // InitializeFromDump is public through the Initialize*FromDump functions, so a null database
    // is refused here rather than dereferenced.
    if (database == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD error = database->InitializeFromDump(&parameters);
    // ReadStatus is copied out even when the restore fails, so the caller sees the read callback's
    // own code next to the returned error.
    if (status != nullptr) {
        *status = parameters.ReadStatus;
    }
    if (error != ERROR_SUCCESS) {
        // `failText` names the database kind in the failure line.
        TN_ERROR("%s, status=%u\r\n", failText, error);
    }
    return error;
}

}  // namespace

namespace RAM {

DWORD CreateRAMDedupDB(const DEDUP_CREATE_INFO* info, DeduplicationDB** database) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::RAM::CreateRAMDedupDB", "0x%p 0x%p",
                         static_cast<const void*>(info), static_cast<void*>(database));
    // Both pointers are checked before the trace scope returns, so CreateDatabase can dereference
    // `info` and write through `database`.
    if (info == nullptr || database == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // The lambda captures `info` by reference. That is fine because CreateDatabase calls it before
    // this function returns.
    TN_RETURN(CreateDatabase<RAMDeduplicationDB>(tnScope, "Deduplication::Creating RAM Deduplication DB:", false, *info,
                                                 database,
                                                 [&](DeduplicationDB& db) { return InitializeNew(db, *info); }));
}

DWORD CreateRAMDedupDBFromDump(const DEDUP_CREATE_INFO* info, DeduplicationDB** database, std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::RAM::CreateRAMDedupDBFromDump", "0x%p 0x%p %u",
                         static_cast<const void*>(info), static_cast<void*>(database),
                         status != nullptr ? *status : 0u);
    if (info == nullptr || database == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    TN_RETURN(CreateDatabase<RAMDeduplicationDB>(
        tnScope, "Creating RAM Deduplication DB from dump:", true, *info, database, [&](DeduplicationDB& db) {
            // Only the RAM restore receives MemoryLimit; the file restore builds its parameters
            // with 0 in that place.
            return InitializeRAMDBFromDump(&db, info->MemoryLimit, info->ReadFunc, info->ReadFuncContext,
                                           info->MaxReadSize, status);
        }));
}

}  // namespace RAM

namespace File {

DWORD CreateFileBasedDedupDB(const DEDUP_CREATE_INFO* info, DeduplicationDB** database) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::File::CreateFileBasedDedupDB", "0x%p 0x%p",
                         static_cast<const void*>(info), static_cast<void*>(database));
    if (info == nullptr || database == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    TN_RETURN(CreateDatabase<FileDeduplicationDB>(tnScope, "Creating File Based Deduplication DB:", false, *info,
                                                  database,
                                                  [&](DeduplicationDB& db) { return InitializeNew(db, *info); }));
}

DWORD CreateFileBasedDedupDBFromDump(const DEDUP_CREATE_INFO* info, DeduplicationDB** database, std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::File::CreateFileBasedDedupDBFromDump", "0x%p 0x%p %u",
                         static_cast<const void*>(info), static_cast<void*>(database),
                         status != nullptr ? *status : 0u);
    if (info == nullptr || database == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    TN_RETURN(CreateDatabase<FileDeduplicationDB>(
        tnScope, "Creating File based Deduplication DB from dump:", true, *info, database, [&](DeduplicationDB& db) {
            return InitializeFileBasedDBFromDump(&db, info->ReadFunc, info->ReadFuncContext, info->MaxReadSize, status);
        }));
}

}  // namespace File

DWORD InitializeRAMDBFromDump(DeduplicationDB* database, std::uint64_t memoryLimit, DEDUP_DUMP_READ_FUNC readFunc,
                              void* context, std::uint32_t maxReadSize, std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::InitializeRAMDBFromDump", "0x%p %llu 0x%p 0x%p %u %u",
                         static_cast<void*>(database), static_cast<unsigned long long>(memoryLimit),
                         reinterpret_cast<void*>(readFunc), context, maxReadSize, status != nullptr ? *status : 0u);
    // Fields in order: the RAM version tag, the structure size the callee checks, the read
    // callback and its context, the largest read, ReadStatus starting at ERROR_SUCCESS, and the
    // memory limit.
    CREATE_PARAMETERS parameters{DEDUP_CREATE_PARAMETERS_RAM,
                                 sizeof(CREATE_PARAMETERS),
                                 readFunc,
                                 context,
                                 maxReadSize,
                                 ERROR_SUCCESS,
                                 memoryLimit};
    TN_RETURN(InitializeFromDump(tnScope, "Failed to initialize RAM DB from dump", database, parameters, status));
}

DWORD InitializeFileBasedDBFromDump(DeduplicationDB* database, DEDUP_DUMP_READ_FUNC readFunc, void* context,
                                    std::uint32_t maxReadSize, std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Deduplication::InitializeFileBasedDBFromDump", "0x%p 0x%p 0x%p %u %u",
                         static_cast<void*>(database), reinterpret_cast<void*>(readFunc), context, maxReadSize,
                         status != nullptr ? *status : 0u);
    // Same layout as the RAM parameters, but with the file version tag and a memory limit of 0.
    CREATE_PARAMETERS parameters{
        DEDUP_CREATE_PARAMETERS_FILE, sizeof(CREATE_PARAMETERS), readFunc, context, maxReadSize, ERROR_SUCCESS, 0};
    TN_RETURN(
        InitializeFromDump(tnScope, "Failed to initialize File based DB from dump", database, parameters, status));
}

}  // namespace CTarnixCoreOld::Deduplication
