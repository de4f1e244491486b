// CTarnixCore: the engine object behind the host interface CTarnixCoreBase.
// It owns the page space, the maps, the page packer and the LU table for
// the life of the object; the map containers reach it through its map
// callbacks (map_callbacks.h).
//
// Files: core.cpp (life and the interface's own small operations),
// core_exports.cpp (the library's exports), core_create.cpp (CreateEx and
// CheckCoreVersion), core_format.cpp (FormatNewStorage), core_recovery.cpp
// (the log's last page), core_lists.cpp (LU and snapshot lists at open),
// core_unimplemented.cpp (operations whose turn has not come).
//
// Life: constructed (nothing open, nothing started) -> opened once by
// CreateEx -> destroyed. This build opens a device in the create-only mode:
// the page space, the device header, the superblock and the LU and snapshot
// lists; it starts no thread.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/core/core_parameters.h"
#include "engine/core/device_files.h"
#include "engine/core/device_geometry.h"
#include "engine/core/device_header.h"
#include "engine/core/log_state.h"
#include "engine/core/lu_table.h"
#include "engine/core/map_callbacks.h"
#include "engine/core/superblock_writer.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_packer.h"
#include "engine/platform/cached_hash_reader.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/work_queue.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// Deletes a page space the way the engine lets one go: the space hears it
// is being released, then goes.
struct TnSpaceRelease {
    void operator()(CTarnixSpace* space) const noexcept;
};

class CTarnixCore final : public CTarnixCoreBase, public CTarnixBase, public CTarnixCoreMapCallbacks {
public:
    CTarnixCore() noexcept;
    ~CTarnixCore() override;

    // --- CTarnixCoreBase, in slot order ---
    std::uint32_t CheckCoreVersion(TN_CORE_CREATE_PARAMETERS* params, std::uint8_t* compatible) override;
    TN_CORE_VERSION GetCoreVersion() override;
    std::uint32_t CreateEx(TN_CORE_CREATE_PARAMETERS* params) override;
    std::uint32_t CreateServiceMode(TN_CORE_CREATE_PARAMETERS* params) override;
    std::uint32_t CreateCheck(TN_CORE_CREATE_PARAMETERS* params, bool openAtLastPage) override;
    std::uint32_t GetServiceParameters(TN_CORE_SERVICE_PARAMETERS* out) override;
    std::uint32_t GetPageInfo(std::uint32_t pageIndex, TN_CORE_PAGE_INFO* out) override;
    std::uint32_t DumpPageInfo(std::uint32_t pageIndex, bool verbose) override;
    std::uint32_t UpdateToPage(std::uint32_t pageIndex) override;
    std::uint32_t ServiceCheckRestore(bool verbose, std::uint32_t* lastPage) override;
    std::uint32_t ServiceCheckSpace() override;
    std::uint32_t ServiceDumpVMap(std::uint32_t pageIndex, bool verbose) override;
    std::uint32_t Reserved13() override;
    std::uint32_t ServiceSearchLastPage(std::uint32_t startPage, std::uint32_t stopPage, std::uint32_t tolerance,
                                        bool verbose) override;
    std::uint32_t SetSuperBlockToPage(std::uint32_t pageIndex) override;
    std::uint32_t OpenROAtPageIndex(std::uint32_t pageIndex) override;
    std::uint32_t OpenRWAtPageIndex(std::uint32_t pageIndex) override;
    void GetOutdatedState(std::uint64_t* virtualMap, std::uint64_t* luMaps, std::uint64_t* pageMap,
                          std::uint64_t* hashDB, std::uint64_t* ssList, std::uint64_t* luList) override;
    TN_CORE_IO_COMPLETION_CALLBACK GetSyncCompletionCallback() override;
    bool InternalCheck() override;
    bool InternalCheckFull() override;
    std::uint32_t MultiRead(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks) override;
    std::uint32_t MultiWrite(std::uint32_t lun, std::uint64_t lba, const void* buffer, std::uint32_t blocks) override;
    std::uint32_t MultiReadAsyncEx(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks,
                                   TN_CORE_IO_COMPLETION_CALLBACK callback, void* context) override;
    std::uint32_t ReadEx(TN_CORE_READ_WRITE* item) override;
    std::uint32_t MultiWriteAsyncEx(std::uint32_t lun, std::uint64_t lba, const void* buffer, std::uint32_t blocks,
                                    TN_CORE_IO_COMPLETION_CALLBACK callback, void* context) override;
    std::uint32_t MultiWriteSame(std::uint32_t lun, std::uint64_t lba, const void* block,
                                 std::uint32_t blocks) override;
    std::uint32_t MultiWriteSameAsync(std::uint32_t lun, std::uint64_t lba, const void* block, std::uint32_t blocks,
                                      TN_CORE_IO_COMPLETION_CALLBACK callback, void* context) override;
    std::uint32_t MultiXCopy(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                             std::uint32_t blocks) override;
    std::uint32_t MultiXCopyAsync(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                                  std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                  void* context) override;
    std::uint32_t MultiUnmap(std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks) override;
    std::uint32_t MultiGetLBAStatus() override;
    std::uint32_t Query(std::uint32_t lun, std::uint32_t* blockSize, std::uint64_t* sizeInBlocks,
                        std::uint64_t* mappedBlocks, std::uint64_t* luId) override;
    std::uint32_t QueryEx(TN_CORE_CREATE_PARAMETERS* out) override;
    std::uint32_t QueryStatistics(std::uint64_t* virtualBlocks, std::uint64_t* luBlocks, std::uint64_t* pages,
                                  std::uint64_t* spaceKB, std::uint64_t* metadataKB) override;
    std::uint32_t QueryStatisticsEx(std::uint32_t* fragmentation) override;
    void GetMemoryUsage(std::uint64_t* virtualMapBytes, std::uint64_t* luMapBytes,
                        std::uint64_t* flushBufferBytes) override;
    std::uint32_t Reserved38() override;
    std::uint32_t GetNextPageMapBuffer(std::uint16_t* counters, std::uint32_t count, std::uint32_t firstPage,
                                       std::uint32_t* next) override;
    std::uint32_t InitiateDefrag(std::uint32_t percentage) override;
    void GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) override;
    std::uint32_t QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage, std::uint32_t referenced,
                              bool manual) override;
    std::uint32_t SetDefragWatermark() override;
    std::uint32_t GetDefragWatermark() override;
    std::uint32_t FlushLU(std::uint32_t lun, TN_CORE_FLUSH_CALLBACK callback, void* context, std::uint32_t* page,
                          std::uint64_t hostValue, std::uint32_t userDataSize, const void* userData) override;
    std::uint32_t FlushLUSync(std::uint32_t lun, std::uint32_t* page, std::uint64_t hostValue,
                              std::uint32_t userDataSize, const void* userData, std::uint64_t* timestamp) override;
    std::uint32_t CreateSnapshot(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                 const void* description, std::uint32_t descriptionLength,
                                 std::uint32_t* uid) override;
    std::uint32_t CreateSnapshotAsync(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                      const void* description, std::uint32_t descriptionLength, std::uint32_t* uid,
                                      TN_CORE_SNAPSHOT_CALLBACK callback, void* context) override;
    std::uint32_t RemoveSnapshot(std::uint32_t uid) override;
    std::uint32_t GetSnapshotInfo(std::uint32_t uid, void* userId, std::uint32_t userIdLength,
                                  std::uint32_t descriptionLength, void* description) override;
    std::uint32_t ChangeSnapshotUserID(std::uint32_t uid, const void* userId, std::uint32_t length) override;
    std::uint32_t CreateNewLU(std::uint64_t size, std::uint64_t luId, std::uint32_t* lun) override;
    std::uint32_t GrowLU(std::uint32_t lun, std::uint64_t size) override;
    std::uint32_t GrowVMap(std::uint64_t size, std::uint64_t* newSize) override;
    std::uint64_t GetVMapSize() override;
    std::uint32_t OpenSnapshotLUByUID(std::uint32_t uid, std::uint32_t* lun) override;
    std::uint32_t CloseSnapshotLU(std::uint32_t lun) override;
    std::uint32_t GetLUList(TN_CORE_LU_LIST_ENTRY* entries, std::uint32_t count, std::uint32_t* written) override;
    std::uint32_t GetNumberOfSnapshots(std::uint32_t lun, std::uint32_t* count) override;
    std::uint32_t GetSnapshotList(std::uint32_t lun, TN_CORE_SNAPSHOT_LIST_ENTRY* entries, std::uint32_t count,
                                  std::uint32_t startIndex, std::uint32_t* written) override;
    std::uint32_t FastSnapshotCompareContextByUID(std::uint32_t lun, std::uint32_t olderUid, std::uint32_t newerUid,
                                                  std::uint64_t* bound) override;
    std::uint32_t CreateSnapshotCompareContext(std::uint32_t olderUid, std::uint32_t newerUid, void* reserved,
                                               std::uint32_t* chunksToCompare, std::uint64_t* estimate,
                                               void** context) override;
    std::uint32_t CloseSnapshotCompareContext(void* context) override;
    std::uint32_t GetNextDifference(void* context, std::uint64_t* lbas, std::uint32_t count, std::uint32_t* found,
                                    std::uint32_t* chunksCompared) override;
    std::uint32_t RevertToLastSnapshot(std::uint32_t lun) override;
    std::uint32_t AttachSpaceMonitor(::TN_SPACE_MONITOR_CALLBACK monitor, void* userContext) override;
    std::uint32_t DetachSpaceMonitor(::TN_SPACE_MONITOR_CALLBACK monitor) override;
    std::uint32_t SetReadonlyState(bool readOnly) override;
    bool GetReadonlyState() override;
    void Reserved70() override;
    void Reserved71() override;
    void TraceLUList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) override;
    void TraceSSList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) override;
    void TraceMapChunk(std::uint32_t pageIndex, std::uint32_t slot, bool verbose) override;
    void ReportEventA(std::uint16_t code, ...) override;
    std::uint32_t PhysicalRead(const TN_CORE_PAGE_ADDRESS* address, void* buffer, std::uint32_t length) override;
    std::uint32_t PrintPageMap(std::uint32_t pageCount) override;
    std::uint32_t PrintSegmentMap() override;
    bool IsPageExisting(std::uint32_t pageIndex) override;
    std::uint32_t GetDataHash(std::uint64_t vlba, std::uint8_t hash[32], std::uint64_t* page) override;
    std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) override;
    bool IsCanceled() override;

    // The routine GetSyncCompletionCallback hands out.
    static void SyncCompletion(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                               std::uint32_t status);
    // The page space's defragmentation entry; defragmentation is not built
    // yet, so nothing is started (120).
    static std::uint32_t SpaceCallbackFunc(std::uint32_t code, void* context, std::uint32_t firstPage,
                                           std::uint32_t referencedBlocks, TN_SPACE_DEFRAG_RANGE* range);

protected:
    void OnLUMapChanged(std::uint16_t lun) override;

private:
    friend class CTarnixCoreTestAccess;  // tests look at the LU table

    // --- open (core_create.cpp) ---
    // Merge, settings, trace; *merged is the engine's working record.
    void TakeParameters(const char* name, const TN_CORE_CREATE_PARAMETERS& host, TN_CORE_CREATE_PARAMETERS* merged);
    // Device base, metadata prefix and the page space.
    DWORD OpenSpace(TN_CORE_CREATE_PARAMETERS* merged);
    // Reads page 1's header: tag, version and geometry; fills the record.
    // Page 1's device header, refused with 13 unless it carries the tag;
    // failures traced under `traceName`.
    DWORD ReadTaggedDeviceHeader(const char* traceName, TN_CORE_DEVICE_HEADER* header);
    DWORD ReadDeviceHeader(TN_CORE_CREATE_PARAMETERS* merged, TN_CORE_DEVICE_HEADER* header);
    // Reads both copies and picks one; *chosen holds the copy's bytes.
    DWORD ReadSuperblocks(const TN_CORE_DEVICE_HEADER& header, bool useOther, CTarnixBuffer* chosen);
    DWORD PreInitialize();
    // The log state from the chosen copy, then the last page of the log.
    DWORD LoadLogState(const TN_CORE_DEVICE_HEADER& header, const CTarnixBuffer& copy,
                       const TN_CORE_CREATE_PARAMETERS& merged);
    void FindOutdatedMaps();
    void TraceOpenedHeader(const TN_CORE_CREATE_PARAMETERS& merged) const;
    std::uint32_t FinishCreate(TN_CORE_CREATE_PARAMETERS* host, const TN_CORE_CREATE_PARAMETERS& merged);

    // --- format (core_format.cpp) ---
    DWORD FormatNewStorage(TN_CORE_CREATE_PARAMETERS* merged);

    // --- log (core_recovery.cpp) ---
    DWORD GetActualLastPage(std::uint32_t* page, std::uint32_t stopPage);
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version);
    DWORD CheckPage(std::uint32_t pageIndex, std::uint32_t* version);

    // --- lists (core_lists.cpp) ---
    DWORD LoadLUList();
    DWORD LoadSSList();
    DWORD LoadV9Tables(const TN_CORE_SUPERBLOCK_V9& superblock);
    // One snapshot list entry (LUN and page already checked) onto its LU.
    DWORD AddSnapshot(const TN_CORE_SS_LIST_RECORD& entry, bool withUserId);
    DWORD ReadSnapshotInfo(TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot);
    void CheckRestoreSnapshotUIDS();
    void GenerateSnapshotUID(std::uint32_t start, std::uint32_t* uid);
    bool CheckSnapshotUID(std::uint32_t uid);
    void ClearLUs();
    void SaveLUFullMaps();

    // The open step that answers 120 here, with its trace.
    std::uint32_t NotImplemented(const char* name);

    // Members, in the order they are built.
    CTarnixPagePacker m_PagePacker;
    CTarnixCachedHashReader m_HashReader;
    TN_CORE_LU_TABLE m_LUs;
    Tarnix::CTarnixMapContainerVirtual m_VirtualMap;
    Tarnix::CTarnixMapChunkPool m_ChunkPool;
    TN_CORE_MAP_LOCATION m_VMapLocation;
    TN_CORE_GEOMETRY m_Geometry;
    std::uint64_t m_DeviceId = 0;
    std::uint32_t m_HeaderVersion = 0;
    CTarnixCoreLogState m_Log;                  // m_Log.NextTimestamp is m_NextSequence
    std::uint32_t m_LastPageWritten = 0;
    std::uint64_t m_LastPageWrittenTimestamp = 0;
    std::uint64_t m_SuperblockTimestamp = 0;    // remembered for superblock updates
    std::uint32_t m_LastAllocatedPage = 0;      // Prev of the next page
    std::uint32_t m_NextPageIndex = 0;          // where the device writes next
    std::uint32_t m_CurrentTotalNumberOfSnapshots = 0;
    bool m_DedupEnabled = true;
    bool m_DefragEnabled = false;
    bool m_ReadOnlyDevice = false;
    bool m_ReadOnlyState = false;
    bool m_Working = false;
    bool m_ServiceMode = false;
    bool m_Opened = false;                      // an open was attempted: objects are opened once
    bool m_VMapOutdated = false;
    bool m_LUMapsOutdated = false;
    std::uint32_t m_LUMapRestoreStart = 0;
    CTarnixCritical m_CoreLock;
    CTarnixCritical m_LUTableLock;
    CTarnixCritical m_SnapshotMapLock;
    CTarnixCritical m_DereferenceLock;
    CTarnixWorkQueue m_FlushQueue;
    CTarnixWorkQueue m_DereferenceQueue;
    CTarnixSuperblockWriter m_SuperblockWriter;
    TN_CORE_HOST_SETTINGS m_Host;
    std::array<std::uint8_t, TN_DEVICE_HOST_DATA_BYTES> m_HostData{};
    CTarnixDeviceFiles m_Files;
    std::unique_ptr<CTarnixSpace, TnSpaceRelease> m_pSpace;
};

}  // namespace CTarnixCoreOld
