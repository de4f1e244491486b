// CreateEx and CheckCoreVersion: merging the host's record, the page space,
// the device header and superblocks and the log position; the lists and the
// maps are the recovery's (open/recovery.h), which CreateEx runs.
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/open/recovery.h"
#include "engine/core/format/root_page.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"
#include "engine/platform/volume.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
// Trace scopes; several helpers trace under CreateEx's name because they run only as its steps.
constexpr const char* kCreateEx = "CTarnixCoreOld::CTarnixCore::CreateEx";
constexpr const char* kCheckCoreVersion = "CTarnixCoreOld::CTarnixCore::CheckCoreVersion";

// A new device without a wanted virtual map size gets one entry per block
// the volume has free, at most the largest virtual map that dumps into the
// eight pages a map location names.
void PatchVMapSizeFromVolume(TN_CORE_CREATE_PARAMETERS* p) {
    // Each early return leaves VMapSize as it stands. A zero block size is rejected in the same
    // test that precedes the division. For example, 1 GiB free at 4096-byte blocks gives 262144
    // entries. If that exceeds what the geometry can dump, TnVirtualMapSizeFor fails and the size
    // is clamped to `max`. If the geometry cannot be derived, the raw block count stays.
    const TnTraceName tnScope(kCreateEx);
    CVantleVolumePath path;
    if (!CVantleVolume::ParseVolumePath(p->Directory, &path)) {
        TN_ERROR("Failed getting the volume path!\r\n");
        return;
    }
    CVantleVolume volume;
    if (volume.Create(4096, path.Path()) != ERROR_SUCCESS || volume.FreeBytes() == 0 || p->BlockSize == 0) {
        return;
    }
    p->VMapSize = volume.FreeBytes() / p->BlockSize;
    TN_CORE_GEOMETRY geometry;
    if (TnDeriveGeometry(p->BlockSize, p->PageSize, p->SparseMapChunkSize, &geometry) != ERROR_SUCCESS) {
        return;
    }
    std::uint64_t entries = 0;
    std::uint64_t max = 0;
    if (TnVirtualMapSizeFor(geometry, p->VMapSize, &entries, &max) != ERROR_SUCCESS) {
        p->VMapSize = max;
        TN_ERROR("The virtual map size was patched! New value '%llu' ( block size '%u', page size '%u')\r\n",
                 static_cast<ull>(max), p->BlockSize, p->PageSize);
    }
}

}  // namespace

void CTarnixCore::TakeParameters(const char* name, const TN_CORE_CREATE_PARAMETERS& host,
                                 TN_CORE_CREATE_PARAMETERS* merged) {
    // The host's record is merged into `merged`. The progress callback is installed here so that
    // every later step can report. Packets is forced to 256 whatever the host asked.
    const TnTraceName tnScope(name);
    TN_INFO("Got params of version %d, last supported version is %d\n", static_cast<int>(host.Version),
            static_cast<int>(TN_CORE_CREATE_PARAMETERS_VERSION));
    TnMergeCreateParameters(host, merged);
    m_Host = TnHostSettingsFrom(*merged);
    SetProgressCallback(m_Host.ProgressCallback, m_Host.ProgressContext);
    merged->Packets = 256;
}

DWORD CTarnixCore::OpenSpace(TN_CORE_CREATE_PARAMETERS* p) {
    // Stores the paths, builds the space parameters and creates the segmented space. On success
    // the space is owned by m_pSpace and is also published in the map services, so the map
    // callbacks reach the same space.
    TN_TRACE_FAILURES(kCreateEx);
    DWORD error = m_Files.SaveDirPrefix(p->Directory, p->Prefix);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Files.SaveMetadataDirectory(p->MetadataDirectory);
    TN_SPACE_PARAMETERS space;
    error = TnFillSpaceParameters(*p, &m_Host.CompletionValueSource, &space);
    // The traced message covers the one failure the caller reports here, a directory or prefix too
    // long for the space's path buffer.
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Directory or prefix does not fit %u characters\r\n", TN_SPACE_PATH_CHARS);
        TN_RETURN(error);
    }
    // Only the value 1 enables defrag. The context is passed as the base-class pointer, which is
    // the type SpaceCallbackFunc receives.
    if (p->Defrag == 1) {
        space.DefragCallback = &CTarnixCore::SpaceCallbackFunc;
        space.DefragContext = static_cast<CTarnixCoreBase*>(this);
        space.DefragFlags = TN_SPACE_DEFRAG_ENABLED;
        m_DefragEnabled = true;
    }
    CTarnixSpace* created = nullptr;
    error = CTarnixSpaceSegmented::CreateInstance(&space, &created);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pSpace.reset(created);
    MapServices().Space = created;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixCore::ReadTaggedDeviceHeader(const char* traceName, TN_CORE_DEVICE_HEADER* out) {
    // Reads the start of page 1 and accepts it only when the tag matches. Versions are not checked
    // here, so CheckCoreVersion can use it on devices CreateEx would refuse.
    TN_TRACE_NAME(traceName);
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(TN_DEVICE_HEADER_READ_BYTES, true);
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->ReadPage(1, buffer.Data(), buffer.Size(), 0, buffer.Size(), 0);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *out = TN_CORE_DEVICE_HEADER::Decode(buffer.Bytes());
    if (out->Tag != TN_DEVICE_HEADER_TAG) {
        TN_ERROR("%u Device header tag is invalid 0x%08X instead of 0x%08X\r\n", ERROR_INVALID_DATA, out->Tag,
                 TN_DEVICE_HEADER_TAG);
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::ReadDeviceHeader(TN_CORE_CREATE_PARAMETERS* p, TN_CORE_DEVICE_HEADER* out) {
    // Accepts a header version of at least the previous one, a core version that is the current or
    // the previous one, and a geometry that derives and whose page size equals the space's. The
    // device's values then replace the host's in `p`, and the map services take the device's block
    // size, chunk size and id.
    TN_TRACE_FAILURES(kCreateEx);
    TN_CORE_DEVICE_HEADER header;
    const DWORD error = ReadTaggedDeviceHeader(kCreateEx, &header);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (header.HeaderVersion() < TN_CORE_VERSION_PREVIOUS) {
        TN_ERROR("%u Data header version [%d] is outdated (at least [%d] expected)\r\n", ERROR_INVALID_DATA,
                 static_cast<int>(header.HeaderVersion()), static_cast<int>(TN_CORE_VERSION_PREVIOUS));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    TN_NOTICE("Header version is %u\r\n", header.HeaderVersion());
    if (header.CoreVersion != TN_CORE_VERSION_CURRENT && header.CoreVersion != TN_CORE_VERSION_PREVIOUS) {
        TN_ERROR("Logical error. Headers version is [%u]\r\n", header.HeaderVersion());
        TN_RETURN(ERROR_INVALID_DATA);
    }
    if (TnDeriveGeometry(header.BlockSize, header.PageSize, header.MapChunkSize, &m_Geometry) != ERROR_SUCCESS ||
        header.PageSize != m_pSpace->PageSize()) {
        TN_ERROR("Invalid header parameters. PageSize=%u, BlockSize=%u, MapChunkSize=%u\r\n", header.PageSize,
                 header.BlockSize, header.MapChunkSize);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    p->HeaderVersion = header.HeaderVersion();
    p->BlockSize = header.BlockSize;
    p->PageSize = header.PageSize;
    p->SparseMapChunkSize = header.MapChunkSize;
    p->HashType = 2;
    p->DeviceId = header.DeviceId;
    // Any other DDStatus leaves the host's DDDisabled, and m_DedupEnabled below follows whichever
    // value stands.
    if (header.DDStatus == TN_DD_STATUS_ENABLED) {
        TN_WARNING("pHeader->DDStatus is [%u], DD is enabled\r\n", static_cast<unsigned>(header.DDStatus));
        p->DDDisabled = 0;
    } else if (header.DDStatus == TN_DD_STATUS_DISABLED) {
        TN_WARNING("pHeader->DDStatus is [%u], DD is disabled\r\n", static_cast<unsigned>(header.DDStatus));
        p->DDDisabled = 1;
    }
    std::memcpy(p->HostData, header.HostData.data(), sizeof(p->HostData));
    m_HostData = header.HostData;
    m_DeviceId = header.DeviceId;
    m_HeaderVersion = header.HeaderVersion();
    m_DedupEnabled = p->DDDisabled == 0;
    TN_CORE_MAP_SERVICES& services = MapServices();
    services.BlockSize = m_Geometry.BlockSize;
    services.BlocksPerMapChunk = m_Geometry.BlocksPerMapChunk;
    services.DeviceId = m_DeviceId;
    *out = header;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixCore::ReadSuperblocks(const TN_CORE_DEVICE_HEADER& header, bool useOther, CTarnixBuffer* chosen,
                                   bool tieToSecond, const char* serviceName) {
    TN_TRACE_FAILURES(kCreateEx);
    const std::uint32_t bytes = TnSuperblockCopyBytes(header.CoreVersion, m_Geometry.BlockSize);
    CTarnixBuffer copies[2];
    bool read[2] = {false, false};
    bool valid[2] = {false, false};
    std::uint64_t timestamps[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t offset = header.SuperblockOffset[i];
        if (offset + bytes > m_Geometry.PageSize) {
            TN_ERROR("Superblock copy at [%llu] lies outside page 1\r\n", static_cast<ull>(offset));
            TN_RETURN(ERROR_INVALID_DATA);
        }
        DWORD error = copies[i].Allocate(bytes, true);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        error = m_pSpace->ReadPage(1, copies[i].Data(), bytes, static_cast<std::uint32_t>(offset), bytes, 0);
        // An unreadable copy is an invalid one: the other may still serve.
        read[i] = error == ERROR_SUCCESS;
        valid[i] = read[i] && CheckSuperblockConsistency(copies[i].Bytes(), header.CoreVersion, &timestamps[i]) &&
                   (header.CoreVersion != TN_CORE_VERSION_CURRENT ||
                    TN_CORE_SUPERBLOCK::Decode(copies[i].Bytes()).DeviceId == header.DeviceId);
    }
    for (int i = 0; i < 2; ++i) {
        if (valid[i]) {
            continue;
        }
        if (serviceName != nullptr) {
            TnTraceInvalidSuperblockCopy(serviceName, i, read[i] ? copies[i].Bytes() : nullptr);
        } else {
            TN_WARNING("%s superblock is invalid\r\n", i == 0 ? "First" : "Second");
        }
    }
    // TnChooseSuperblock returns a negative value when neither copy is valid. When both copies are
    // valid with equal timestamps, `tieToSecond` overrides the choice with the second copy.
    int choice = TnChooseSuperblock(valid[0], timestamps[0], valid[1], timestamps[1], useOther);
    if (tieToSecond && valid[0] && valid[1] && timestamps[0] == timestamps[1]) {
        choice = 1;
    }
    // A non-null serviceName switches the tracing to the service forms; the choice itself is made
    // the same way.
    if (serviceName != nullptr) {
        // A service tool sees every good copy, not only the one chosen.
        for (int i = 0; i < 2; ++i) {
            if (valid[i] && header.CoreVersion == TN_CORE_VERSION_CURRENT) {
                TnTraceSuperblockCopy(serviceName, i, TN_CORE_SUPERBLOCK::Decode(copies[i].Bytes()));
            }
        }
    } else if (valid[0] && valid[1]) {
        TN_NOTICE("Both superblocks are valid\r\n");
        if (useOther) {
            TN_NOTICE("Force using other superblock\r\n");
        }
    } else if (choice >= 0) {
        TN_INFO("Only the %s superblock is valid\r\n", choice == 0 ? "first" : "second");
    }
    if (choice < 0) {
        if (serviceName != nullptr) {
            TN_TRACE_NAME(serviceName);
            TN_ERROR("%u Both superblocks are invalid\r\n", ERROR_INVALID_DATA);
        } else {
            TN_ERROR("Both superblocks are invalid\r\n");
        }
        TN_RETURN(ERROR_INVALID_DATA);
    }
    // The superblock writer exists only for the current layout; a version 9 device gets its writer
    // when it is upgraded.
    if (header.CoreVersion == TN_CORE_VERSION_CURRENT) {
        // The next superblock write goes to the copy chosen here, and the
        // writes alternate from there. A copy's 160 bytes lie in one sector,
        // so each write lands whole or not at all and the other copy holds a
        // valid state meanwhile; starting with the chosen copy keeps the
        // other one, the state a host may ask for with UseOtherSuperblock,
        // as it was until the second update.
        const DWORD error =
            m_SuperblockWriter.Initialize(header.SuperblockOffset, choice, m_Geometry.BlockSize, m_Geometry.PageSize);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(ERROR_INVALID_DATA);
        }
    }
    chosen->Free();
    DWORD error = chosen->Allocate(bytes, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::memcpy(chosen->Data(), copies[choice].Data(), bytes);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

void CTarnixCore::TakeSuperblock(const TN_CORE_SUPERBLOCK& sb) {
    // The last consistent page and timestamp are cleared so the log walk sets them. The last
    // allocated page is provisional; LoadLogState replaces it after the walk.
    m_OpenSuperblock = sb;
    m_Log.State = sb.State;
    m_Log.State.LastConsistentPage = 0;
    m_Log.State.LastConsistentTimestamp = 0;
    m_LastPageWritten = sb.LastPageWritten;
    m_LastPageWrittenTimestamp = sb.Timestamp;
    m_SuperblockTimestamp = sb.Timestamp;
    m_LastAllocatedPage = sb.LastPageWritten;
}

DWORD CTarnixCore::PreInitialize() {
    // The steps run in order and the chain stops at the first failure, leaving the later objects
    // uncreated. The chunk pool and the hash reader take their sizes from the geometry
    // ReadDeviceHeader derived.
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixCore::PreInitialize");
    DWORD error = m_ChunkPool.Create(m_Geometry.MapChunkSize, m_Geometry.PageSize / m_Geometry.MapChunkSize);
    CTarnixCritical* locks[] = {&m_SnapshotMapLock, &m_LUTableLock, &m_DereferenceLock, &m_CoreLock};
    for (CTarnixCritical* lock : locks) {
        if (error == ERROR_SUCCESS) {
            error = lock->Create();
        }
    }
    if (error == ERROR_SUCCESS) {
        error = m_ChainHolds.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_HostMonitor.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_HashReader.Create(m_pSpace.get(), m_Geometry.PageSize, m_Geometry.BlockSize);
    }
    if (error == ERROR_SUCCESS) {
        error = m_FlushQueue.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_DereferenceQueue.Create();
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::LoadLogState(const TN_CORE_DEVICE_HEADER& header, const CTarnixBuffer& copy,
                                const TN_CORE_CREATE_PARAMETERS& p, TN_CORE_SUPERBLOCK_V9* v9) {
    TN_TRACE_FAILURES(kCreateEx);
    const bool current = header.CoreVersion == TN_CORE_VERSION_CURRENT;
    TN_CORE_SUPERBLOCK sb;
    if (current) {
        sb = TN_CORE_SUPERBLOCK::Decode(copy.Bytes());
    } else {
        if (TN_CORE_SUPERBLOCK_V9::Decode(copy.Bytes(), v9) != ERROR_SUCCESS) {
            TN_ERROR("Version 9 superblock lists more snapshots than it can hold\r\n");
            TN_RETURN(ERROR_INVALID_DATA);
        }
        sb = v9->Log;
        sb.State.VMapEntries = header.VirtualEntries;
    }
    TakeSuperblock(sb);
    std::uint32_t start;
    if (current && sb.LastPageWritten != 0) {
        start = sb.LastPageWritten;
        m_Log.NextTimestamp = sb.Timestamp;
    } else {
        start = current || sb.NextPageIndex != 0 ? sb.NextPageIndex : sb.State.FirstPageIndex;
        m_Log.NextTimestamp = sb.Timestamp + 1;
    }
    std::uint32_t stop = 0;
    // A host start page of at least 2 overrides the superblock. Current devices then restart
    // timestamps at 0; version 9 devices stop the walk at that page.
    if (p.StartPageIndex >= 2) {
        start = p.StartPageIndex;
        if (current) {
            m_Log.NextTimestamp = 0;
        } else {
            stop = start;
        }
    }
    if (p.StopAtSuperblockPage == 1) {
        stop = start;
    }
    const DWORD error = FindLogEnd(start, stop);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The next page continues the log the walk found; when not even the
    // superblock's page was valid, that page is written next and has no
    // predecessor to name (never itself: readers refuse such a page).
    m_LastAllocatedPage = m_LastPageWritten != m_NextPageIndex ? m_LastPageWritten : 0;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::CreateEx(TN_CORE_CREATE_PARAMETERS* params) {
    // The once-only flag is set before any failure can return, so an object whose open failed
    // cannot be opened again.
    TN_TRACE_METHOD_ARGS(kCreateEx, "0x%p", static_cast<void*>(params));
    if (params == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (m_Opened) {
        TN_ERROR("Logical error. The object was opened before; an engine object is opened once\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_Opened = true;
    TN_CORE_CREATE_PARAMETERS p;
    TakeParameters(kCreateEx, *params, &p);
    if (p.Existing == 0) {
        if (p.SizeInBlocks == 0) {
            TN_ERROR("Cannot create a new device with size 0\r\n");
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
        if (p.PageSize == 0) {
            p.PageSize = TN_SPACE_DEFAULT_PAGE_SIZE;
        }
    }
    p.OpenedFlag = 1;
    TnTraceCreationParameters(kCreateEx, p);
    // Read-only is checked after the merge, so it applies to the merged values.
    if (p.ReadOnly == 1 && p.Existing == 0) {
        TN_ERROR("%u Read-only mode is supported only for existing images\r\n", ERROR_INVALID_PARAMETER);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const bool createOnly = TnIsCreateOnly(p);
    if (createOnly && p.Existing == 0 && p.VMapSize == 0) {
        PatchVMapSizeFromVolume(&p);
    }
    const bool made = p.Existing == 0;
    DWORD error = OpenSpace(&p);
    // A new device gets a generated id when the host gave none, is formatted, and from then on is
    // read back like an existing one through the same header and superblock path.
    if (error == ERROR_SUCCESS && made) {
        if (p.DeviceId == 0) {
            p.DeviceId = TnGenerateUniqueId();
        }
        error = FormatNewStorage(&p);
        p.Existing = 1;
    }
    TN_CORE_DEVICE_HEADER header;
    CTarnixBuffer copy;
    if (error == ERROR_SUCCESS) {
        error = ReadDeviceHeader(&p, &header);
    }
    if (error == ERROR_SUCCESS) {
        error = ReadSuperblocks(header, p.UseOtherSuperblock == 1, &copy);
    }
    if (error == ERROR_SUCCESS) {
        error = PreInitialize();
    }
    TN_CORE_SUPERBLOCK_V9 v9;
    if (error == ERROR_SUCCESS) {
        // The read-only flags are set before the log walk, so the walk and the recovery see them.
        m_ReadOnlyDevice = p.ReadOnly == 1;
        m_ReadOnlyState = m_ReadOnlyDevice;
        error = LoadLogState(header, copy, p, &v9);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixRecovery recovery(this, RecoveryScope());
    error = header.CoreVersion == TN_CORE_VERSION_CURRENT ? recovery.LoadLists() : recovery.LoadV9Tables(v9);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The device's own LU 0 size and map size replace the requested ones; these are what
    // TnCopyBackCreateParameters returns to the host.
    p.SizeInBlocks = m_LUs[0].SizeInBlocks;
    p.VMapSize = m_Log.State.VMapEntries;
    recovery.FindOutdatedMaps();
    recovery.TraceOpenedHeader(p, m_DefragEnabled);
    // Create-only stops after recovery: no upgrade, no full open and no reserve check.
    if (createOnly) {
        TN_WARNING("One of the cache parameters [%d %d] is 0, so just creating files\r\n",
                   static_cast<int>(p.CacheParameter1), static_cast<int>(p.CacheParameter0));
    } else {
        if (header.CoreVersion != TN_CORE_VERSION_CURRENT && !m_ReadOnlyDevice) {
            // Before anything is written: every later superblock update
            // goes to the current layout's copies.
            error = UpdateHeadersToNewVersion(header);
        }
        if (error == ERROR_SUCCESS) {
            error = OpenFully(&p, &recovery);
        }
        // Its maps tell the reserve a new device really keeps.
        if (error == ERROR_SUCCESS && made && !VolumeHoldsNewDeviceReserve(ReservePages())) {
            error = ERROR_DISK_FULL;
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TnCopyBackCreateParameters(p, params);
    ReportProgress(TN_CORE_PROGRESS_OPEN_FINISHED, 0, 0);
    TN_NOTICE("Core [%p] created successfully.\r\n", static_cast<void*>(static_cast<CTarnixCoreBase*>(this)));
    TN_RETURN(ERROR_SUCCESS);
}

// A version 9 device keeps its LU table and snapshots in the superblock;
// the current layout keeps them in list blocks. The new root carries both
// lists, so the one page write leaves a complete current device, which
// opens as one from then on.
DWORD CTarnixCore::UpdateHeadersToNewVersion(const TN_CORE_DEVICE_HEADER& header) {
    // Runs under the core lock. It builds both list buffers from the loaded tables, combines them
    // with the header and the log position found at open into one root page, and writes it to page
    // 1. The device header and superblock are then decoded back from the written page, so the
    // in-memory state matches what was written. The writer starts at copy 0.
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::UpdateHeadersToNewVersion");
    CTarnixCriticalLock core(&m_CoreLock);
    CTarnixBuffer luList;
    CTarnixBuffer ssList;
    DWORD error = CreateLUListBuffer(&luList);
    if (error == ERROR_SUCCESS) {
        error = CreateSnapshotListBuffer(&ssList);
    }
    CTarnixBuffer page;
    if (error == ERROR_SUCCESS) {
        error = page.Allocate(m_Geometry.PageSize, true);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_SUPERBLOCK superblock = m_OpenSuperblock;
    superblock.Timestamp = m_LastPageWrittenTimestamp;
    superblock.LastPageWritten = m_LastPageWritten;
    superblock.NextPageIndex = m_NextPageIndex;
    superblock.State = m_Log.State;
    const TN_CORE_UPGRADE_LISTS lists{luList.Bytes(), static_cast<std::uint32_t>(luList.Size()), ssList.Bytes(),
                                      static_cast<std::uint32_t>(ssList.Size())};
    error = TnBuildUpgradedRootPage(header, superblock, page.Bytes(), m_Geometry.PageSize, &lists);
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->WritePageBuffer(1, &page);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_DEVICE_HEADER upgraded = TN_CORE_DEVICE_HEADER::Decode(page.Bytes());
    const TN_CORE_SUPERBLOCK written = TN_CORE_SUPERBLOCK::Decode(page.Bytes() + upgraded.SuperblockOffset[0]);
    m_Log.State = written.State;
    m_OpenSuperblock = written;
    m_HeaderVersion = upgraded.HeaderVersion();
    TN_RETURN(m_SuperblockWriter.Initialize(upgraded.SuperblockOffset, 0, m_Geometry.BlockSize,
                                            m_Geometry.PageSize));
}

std::uint32_t CTarnixCore::CheckCoreVersion(TN_CORE_CREATE_PARAMETERS* params, std::uint8_t* compatible) {
    // Opens the space and reads only the tagged device header; no superblock, log or map is
    // loaded. *compatible is cleared before any failure can return, except when a pointer is null.
    // The call succeeds whether or not the storage is compatible. The open flag is set just as
    // CreateEx sets it, so the object cannot be opened afterwards.
    TN_TRACE_METHOD_ARGS(kCheckCoreVersion, "0x%p, 0x%p", static_cast<void*>(params),
                         static_cast<void*>(compatible));
    if (params == nullptr || compatible == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    *compatible = 0;
    TN_NOTICE("Try to load passed storage and check lib compatibily (LibVersion = %u, TnCoreVersion = %u).\r\n",
              static_cast<unsigned>(TN_CORE_LIBRARY_VERSION), static_cast<unsigned>(TN_CORE_VERSION_CURRENT));
    if (m_Opened) {
        TN_ERROR("Logical error. The object was opened before; an engine object is opened once\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_Opened = true;
    TN_CORE_CREATE_PARAMETERS p;
    TakeParameters(kCheckCoreVersion, *params, &p);
    p.Existing = 1;
    TnTraceCreationParameters(kCheckCoreVersion, p);
    DWORD error = OpenSpace(&p);
    TN_CORE_DEVICE_HEADER header;
    if (error == ERROR_SUCCESS) {
        error = ReadTaggedDeviceHeader(kCheckCoreVersion, &header);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Only the library version decides: a version 9 core layout is upgraded at open.
    *compatible = header.LibraryVersion == TN_CORE_LIBRARY_VERSION ? 1 : 0;
    // The verdict is traced at error level whether or not the storage is compatible.
    TN_TRACE(TN_TRACE_ERROR,
             "*** %s (%u) Core Object [%p] is %s with passed storage.\n\tLibVersion = %u, TnCoreVersion = %u. "
             "StorageLibVersion = %u, StorageCoreVersion = %u.\n",
             kCheckCoreVersion, static_cast<unsigned>(__LINE__), static_cast<void*>(static_cast<CTarnixCoreBase*>(this)),
             *compatible != 0 ? "compatible" : "incompatible", static_cast<unsigned>(TN_CORE_LIBRARY_VERSION),
             static_cast<unsigned>(TN_CORE_VERSION_CURRENT), static_cast<unsigned>(header.LibraryVersion),
             static_cast<unsigned>(header.CoreVersion));
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
