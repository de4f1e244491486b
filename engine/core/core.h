// CTarnixCore: the engine object behind the host interface CTarnixCoreBase.
// It owns the page space, the maps, the page packer and the LU table for
// the life of the object; the map containers reach it through its map
// callbacks (map_callbacks.h).
//
// Where it lives: core.cpp (life and the interface's small operations),
// core_engine.cpp (start and stop), core_exports.cpp, core_queries.cpp,
// core_statistics.cpp, core_unimplemented.cpp, core_recovery_host.cpp (what
// it hands the recovery parts and takes back) here; the rest in one
// subfolder per concern (format, open, io, log, lus, snapshots, defrag,
// service: the README's table of the tree says what each holds). The
// section comments below name each member group's file.
//
// Life: constructed (nothing open, nothing started) -> opened once by
// CreateEx -> destroyed. Create-only opens read the device and start
// nothing; a full open restores the maps and, read-write, starts the
// request workers, the flushing, dereference and timed flushing threads.
//
// Lock order (a thread takes these only in this order; every lock of the
// core is named):
//   1. LU table lock (m_LUTableLock): the LU slots, and each snapshot's
//      ReferenceCount and MountCount (lu_table.h).
//   2. an LU's request lock (TN_CORE_LU_DESCRIPTOR::Lock): shared by block
//      requests, exclusive while a snapshot is made or reverted.
//   3. snapshot-map lock (m_SnapshotMapLock): taken inside the LU table lock
//      while a snapshot's read-only map is handed out.
//   4. an LU's snapshot-list lock (SnapshotListLock): a leaf, taken under
//      the LU table lock, the snapshot-map lock or the core lock.
//   5. defragmenter's scan lock (defrag/defragmenter.h), never under 1-3.
//   6. core lock (m_CoreLock) -> map-update lock (m_MapUpdateLock, one
//      stripe per LBA).
//   7. data-flush lock (the log writer's) -> defragmenter's reported-regions
//      lock, the flush contexts' own lock, or the dereference lock
//      (m_DereferenceLock), under which the space's page references change.
//   Leaves, taken with nothing of the core's taken inside them: the chain
//   holds' lock, the request contexts' pending lock, the defragmenter's
//   task-count lock and the host space monitor's lock (its callback never
//   runs under it).
// The in-flight count (no lock) keeps a page switch out while a read or
// write maps its blocks: its Enter runs under the core lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/log/chain_holds.h"
#include "engine/core/defrag/defragmenter.h"
#include "engine/core/core_parameters.h"
#include "engine/core/format/device_files.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/dereference.h"
#include "engine/core/format/device_header.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/core/log/list_staging.h"
#include "engine/core/log/log_reader.h"
#include "engine/core/log/log_writer.h"
#include "engine/core/open/hashdb_rebuild.h"
#include "engine/core/open/hashdb_store.h"
#include "engine/core/open/map_replay.h"
#include "engine/core/open/recovery.h"
#include "engine/core/host_space_monitor.h"
#include "engine/core/io/in_flight_count.h"
#include "engine/core/io/lba_update_locks.h"
#include "engine/core/format/log_state.h"
#include "engine/core/lus/lu_table.h"
#include "engine/core/map_callbacks.h"
#include "engine/core/log/map_dump_pages.h"
#include "engine/core/format/page_header.h"
#include "engine/core/io/request_contexts.h"
#include "engine/platform/running_thread.h"
#include "engine/core/service/service_session.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/core/log/superblock_writer.h"
#include "engine/core/io/sync_completion.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/dedup_db.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_packer.h"
#include "engine/platform/cached_hash_reader.h"
#include "engine/platform/hash.h"
#include "engine/platform/memory.h"
#include "engine/platform/request_worker_pool.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/work_queue.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// The page runs of one read (io/core_read.cpp).
struct TN_CORE_READ_RUNS;

// Deletes a page space the way the engine lets one go: the space hears it
// is being released, then goes.
struct TnSpaceRelease {
    void operator()(CTarnixSpace* space) const noexcept;
};

// A data block VerifyDataBlocks found damaged: its virtual block, the page
// and block slot it lies in, and the read's or the hash's code (0: it read,
// but its content does not match its content hash).
struct TN_CORE_DATA_BLOCK_FAULT {
    std::uint64_t Vlba = 0;
    std::uint32_t Page = 0;
    std::uint32_t Slot = 0;
    DWORD Error = 0;
};

struct TN_CORE_DATA_BLOCK_CHECK {
    std::uint64_t Verified = 0;  // blocks read and compared
    std::uint64_t Damaged = 0;   // of them, those that did not read or did not match
    std::vector<TN_CORE_DATA_BLOCK_FAULT> Faults;  // the first damaged ones, in virtual block order
};

class CTarnixCore final : public CTarnixCoreBase,
                          public CTarnixBase,
                          public CTarnixCoreMapCallbacks,
                          private CTarnixLogWriterHost,
                          private CTarnixPageReferences,
                          private CTarnixPageTraceHooks,
                          private CTarnixListStagingHost,
                          private CTarnixServiceHost,
                          private CTarnixDefragHost,
                          private CTarnixRecoveryHost {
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
    // Check mode, maps opened: reads every data block the virtual map names
    // and compares its content with the hash its page's descriptor keeps,
    // reporting TN_CORE_PROGRESS_DATA_BLOCKS as it goes. The first
    // `keepFaults` damaged blocks are kept in `result`, every one is traced.
    // ERROR_NOT_SUPPORTED when the device keeps no content hashes (deduplication
    // off), ERROR_INVALID_STATE without open maps. Not part of the host
    // interface: for hosts that link the engine (StorageHost check).
    DWORD VerifyDataBlocks(TN_CORE_DATA_BLOCK_CHECK* result, std::size_t keepFaults = 0);
    // Waits up to ms until every page flushed so far is written, recorded
    // and dereferenced (every flush context is free but the open page's):
    // true when so. Not part of the host interface: the drain hook of
    // tests that read the page counters.
    bool WaitForQuietLog(DWORD ms);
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
    // Also the page tracer's hook for the LU list a page header names.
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
    // The defragmenter, for tests and benchmarks that watch or steer it.
    CTarnixDefragmenter& Defragmenter() noexcept { return m_Defragmenter; }
    // Tests and benchmarks: pages settle (may be moved) and whole-map dumps
    // come due after `pages` pages instead of the period the open derived.
    void SetWholeMapFlushPeriod(std::uint64_t pages);
    // The page space's defragmentation entry: code 0 reports a fragmented
    // region (QueueDefrag), code 1 asks for a larger virtual map.
    static std::uint32_t SpaceCallbackFunc(std::uint32_t code, void* context, std::uint32_t firstPage,
                                           std::uint32_t referencedBlocks, TN_SPACE_DEFRAG_RANGE* range);

protected:
    void OnLUMapChanged(std::uint16_t lun) override;
    bool CopyHashFromFlushingPage(PAGE_ADDRESS address, std::uint8_t hash[32]) override;

private:
    friend class CTarnixCoreTestAccess;  // tests look at the LU table
    friend class CTarnixCoreSpaceTestAccess;  // tests fill the page space under the engine
    friend class CTarnixCoreDefragTestAccess;  // the defragmentation benchmark counts what holds the pages
    friend class CTarnixCoreLogTestAccess;  // tests keep prepared pages from being written
    friend class CTarnixCoreReadTestAccess;  // tests hold the locks a read resolves under

    // --- open (open/core_create.cpp) ---
    // Merge, settings, trace; *merged is the engine's working record.
    void TakeParameters(const char* name, const TN_CORE_CREATE_PARAMETERS& host, TN_CORE_CREATE_PARAMETERS* merged);
    // Device base, metadata prefix and the page space.
    DWORD OpenSpace(TN_CORE_CREATE_PARAMETERS* merged);
    DWORD PreInitialize();
    // The log position from the chosen copy (a version 9 one decoded into
    // *v9), then the last page of the log.
    DWORD LoadLogState(const TN_CORE_DEVICE_HEADER& header, const CTarnixBuffer& copy,
                       const TN_CORE_CREATE_PARAMETERS& merged, TN_CORE_SUPERBLOCK_V9* v9);

    // --- format (open/core_format.cpp) ---
    DWORD FormatNewStorage(TN_CORE_CREATE_PARAMETERS* merged);

    // --- the recovery's host and the log's end (core_recovery_host.cpp; the parts are open/recovery.h,
    // open/log_end.h, open/device_open.h) ---
    // What the open found in the device header it accepted (the geometry
    // is already the core's): the device's ID, version, deduplication and
    // host data, and the map services' sizes.
    void TakeDeviceHeader(const TN_CORE_DEVICE_HEADER& header, const TN_CORE_CREATE_PARAMETERS& merged);
    // The log position a chosen superblock gives (what follows it in the
    // log is read by the caller).
    void TakeSuperblock(const TN_CORE_SUPERBLOCK& superblock);
    // Walks from `start` to the log's end (or `stop`, 0: none) and takes the
    // position found: the last page written and its time stamp; the log
    // writer takes the end (the previous and the next page).
    DWORD FindLogEnd(std::uint32_t start, std::uint32_t stop);
    // What a recovery works on: this open's space, maps, lists and log position.
    TN_RECOVERY_SCOPE RecoveryScope();
    DWORD CreateVirtualMap(std::uint64_t entries) override;
    void SetPublishedLUDumpFloor(std::uint64_t timestamp) override;
    // A new database takes `geometry` when given, else the bucket rule's.
    DWORD OpenHashDB(const TN_HASHDB_GEOMETRY* geometry) override;
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) override;

    // Rewrites a version 9 device's root in the current layout, its LU table
    // and snapshots as list blocks in the root page (before anything else
    // is written).
    DWORD UpdateHeadersToNewVersion(const TN_CORE_DEVICE_HEADER& header);

    // The snapshot fields of the map page the descriptor names, read through
    // PageReadRAW: ERROR_INVALID_DATA when the page's cookie, CRC, device, version or type
    // is not a snapshot map page's.
    DWORD ReadSnapshotInfo(TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) override;
    DWORD CheckSnapshotPageHeader(std::uint32_t page, const std::uint8_t* header, std::uint32_t* version);
    // `length` raw bytes of `page` from `offset`: from the flush queue when
    // a flush context holds the page, else from the page space. The open
    // page (TnPageIndexCurrent) has no bytes yet: it answers the pending
    // block of `lun`/`lba` (`length` must be one block), ERROR_EMPTY when none.
    DWORD PageReadRAW(std::uint32_t page, std::uint32_t offset, std::uint32_t lun, std::uint64_t lba, void* buffer,
                      std::uint32_t length);
    // (snapshots/core_snapshots.cpp)
    void GenerateSnapshotUID(std::uint32_t start, std::uint32_t* uid) override;
    bool CheckSnapshotUID(std::uint32_t uid);
    // The table's release and its full map saves at close (lus/core_lu_management.cpp).
    void ClearLUs();
    void SaveLUFullMaps();

    // --- full open (open/core_open.cpp) ---
    // The recovery's maps, page references and hash database, then the
    // engine started and, after a recovery, the checkpoint.
    DWORD OpenFully(TN_CORE_CREATE_PARAMETERS* merged, CTarnixRecovery* recovery);
    // After maps were rebuilt from the log: dumps, the LU list and a
    // superblock naming them, all on disk before the open returns; that
    // superblock releases the log pages the rebuild read.
    // `hard`: the virtual map was rebuilt from the data pages.
    DWORD CheckpointAfterRecovery(bool hard);
    // A TN_CORE_FLUSH_CALLBACK completing the CTarnixCoreSyncEvent it is given.
    static void CompleteSyncEvent(void* event, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                                  std::uint32_t, std::uint32_t);

    // The open maps' consistency walks (LU maps, the virtual map, and with
    // `entries` every virtual-map entry against its page): true when all pass
    // (service/core_check.cpp).
    bool CheckOpenMaps(bool entries) override;
    // The list staging's floor of LU dumps: TnOldestLUDumpTimestamp of the
    // table (core_recovery_host.cpp).
    std::uint64_t OldestLUDumpTimestamp() const override;
    // Whether an LU in use, with its own map, has a dump older than the
    // virtual map's by more than `period`, or none once `next` is past
    // `period` (data-flush lock held).
    bool LUDumpLagging(std::uint64_t next, std::uint64_t period) const;
    // Where a recovery replays the virtual map from, and that start's time
    // stamp: its dump; without one, once data pages exist, the log's first
    // page (kTnWholeLogChainFloor); else none (0, 0).
    std::pair<std::uint32_t, std::uint64_t> VirtualMapReplayStart() const override;
    // After a hard restore: every virtual-map chunk that lives only in the
    // chunk storage goes into log pages, so the checkpoint's dump names them.
    DWORD QueueRebuiltVirtualMapChunks();

    // --- maps on chunk storages (lus/core_map_storage.cpp) ---
    // A chunk storage for a map of `chunks` chunks: in the metadata
    // directory when there is one, else RAM with state files by the device.
    DWORD MakeChunkStorage(std::uint32_t chunks, std::unique_ptr<Tarnix::CTarnixMapChunkStorage>* out);
    // An empty LU map of `sizeInBlocks` for slot `lun`, on such a storage,
    // over `base` (a snapshot's map) when one is given.
    DWORD MakeLUMap(std::uint32_t lun, std::uint64_t sizeInBlocks,
                    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out,
                    Tarnix::CTarnixSnapshotDiffContainer* base = nullptr) override;

    // --- LU management (lus/core_lu_management.cpp) ---
    // Whether a change of the LU list or the maps can be written at all.
    bool MetadataCanReachDisk() const;
    // GrowLU's checks, in its order of errors (LU table lock held). *again
    // is set for the size of a growth whose flush has not succeeded yet:
    // only the flush is left to do.
    DWORD CheckGrowLU(std::uint32_t lun, std::uint64_t size, bool* again) const;

    // --- start and stop (core_engine.cpp) ---
    DWORD Initialize();
    void StartThreads();
    // A device is open past its page space: the LU table and its locks
    // exist (a version check opens the space alone).
    bool HasOpenedMaps() const noexcept { return m_pSpace != nullptr && m_LUTableLock.IsCreated(); }
    // The whole-map flush period from the dump sizes of the virtual map and
    // every LU map (core and data-flush locks held once the engine runs);
    // waits for requests mapping blocks to finish.
    void SetFlushPeriods();
    // The pages a dump of `lu`'s map takes in the log, as the flush periods
    // count them.
    std::uint64_t LUMapDumpPages(const TN_CORE_LU_DESCRIPTOR& lu) const;
    DWORD OpenDataPage();
    // The destructor's shutdown: threads stopped, metadata saved, space released.
    void Shutdown();
    void FlushAtClose();

    // --- the log writer's host (log/core_flush.cpp; the writer is log/log_writer.h) ---
    // The log writer's steps, for the core's preparers (core and data-flush
    // locks held as the writer says).
    DWORD PrepareDataFlush(const TN_CORE_FLUSH_NOTICE* notice = nullptr) {
        return m_LogWriter.PrepareDataFlush(notice);
    }
    DWORD GetNewFlushContext(TN_CORE_FLUSH_CONTEXT** out) { return m_LogWriter.GetNewFlushContext(out); }
    // Packs the open page and waits until it is recorded (with a superblock).
    DWORD FlushOpenPageAndWait();
    void WaitForNoInFlight();
    DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override;
    DWORD IncrementPageReferences(std::uint32_t page, std::uint32_t count) override;
    // CTarnixLogWriterHost
    DWORD ReserveLogPage(std::uint32_t* page) override;
    DWORD ReferenceLogPage(std::uint32_t page, std::uint32_t count) override;
    DWORD DereferenceLogPage(std::uint32_t page, std::uint32_t count) override;
    DWORD WriteLogPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length,
                       std::uint32_t offset) override;
    DWORD WriteSuperblockImage(const TN_CORE_SUPERBLOCK& superblock) override;
    bool OpenPageReady(bool noticed) override;
    DWORD PackOpenPage(TN_CORE_FLUSH_CONTEXT* context) override;
    DWORD DataPagePrepared() override;
    void FinishPageBodies() override;
    bool OpenPageFill(std::uint32_t* filled) override;
    CTarnixCritical& CoreLock() override { return m_CoreLock; }
    void FinishPageHeader(TN_CORE_FLUSH_CONTEXT* context) override;
    void PageRecorded(TN_CORE_FLUSH_CONTEXT* context) override;
    void SwitchToReadOnly() override { m_ReadOnlyState = true; }

    // --- metadata pages (log/core_metadata.cpp) ---
    DWORD PrepareWholeMapFlush(bool force);
    DWORD PrepareVirtualMapFlush(TN_CORE_FLUSH_CONTEXT** last);
    // Dumps `map` (of LU `lun`) into LU-map pages of `weight` each; `stamp`
    // (optional) fills the first page's snapshot fields.
    // The dump records `sizeInBlocks` as the map's size (0: the LU's).
    DWORD PrepareMapContainerFlush(std::uint16_t lun, Tarnix::CTarnixSnapshotDiffContainer* map, std::uint32_t weight,
                                   const TN_CORE_DUMP_STAMP* stamp, TN_CORE_MAP_DUMP_WRITTEN* written,
                                   std::uint64_t sizeInBlocks = 0);
    // Dumps the LU's current map and makes it the LU's last dump; with a
    // `snapshot` stamp the dump is also the new snapshot's.
    DWORD PrepareMapFlush(std::uint16_t lun, const TN_CORE_DUMP_STAMP* snapshot, std::uint32_t pages[8],
                          TN_CORE_FLUSH_CONTEXT** last);
    DWORD PreparePageMapFlush();
    DWORD UpdateSSLUListBuffer(bool snapshotList);
    // The list staging's entries (m_ListStaging).
    DWORD StageLists(bool snapshotList, bool luList);
    // CTarnixListStagingHost (log/list_staging_host.cpp).
    CTarnixCritical* StagingCoreLock() override;
    CTarnixCritical* StagingFlushLock() override;
    std::uint32_t ListBlockSize() const override;
    DWORD CreateSnapshotListBuffer(CTarnixBuffer* out) override;
    DWORD CreateLUListBuffer(CTarnixBuffer* out) override;
    DWORD CloseOpenPage() override;
    DWORD ReserveListBlocks(std::int32_t* reserve, std::int32_t total) override;
    DWORD AddListBlocks(const void* images, std::uint32_t marker, std::uint32_t blocks,
                        PAGE_ADDRESS* address) override;
    void ReturnListReserve(std::int32_t blocks) override;
    void DereferenceWithOpenPage(std::uint32_t page, std::int32_t count) override;
    TN_CORE_PUBLISHED_LIST PublishedList(bool snapshotList) const override;
    void WriteHashDBAtClose();
    // WriteHashDBAtClose's steps under the data-flush lock: the open page
    // becomes a stub leading to the dump's reserved pages and the log state
    // names them (false: no dump, nothing named); then the dump pages'
    // references and the writer.
    bool LinkHashDBDump(TN_HASHDB_PAGE_HEADER* values, TN_CORE_LOG_DETOUR* detour);
    DWORD StartHashDBDump(const TN_HASHDB_PAGE_HEADER& values, CTarnixHashDBDumpWriter* writer);
    // The dump of `lun`'s map (or the virtual map for lun 0xFFFF) into log pages.
    DWORD WriteMapDump(std::uint8_t type, std::uint16_t lun, std::uint32_t weight, const CTarnixBuffer& dump,
                       TN_CORE_MAP_DUMP_WRITTEN* written, const TN_CORE_DUMP_STAMP* stamp = nullptr,
                       std::uint64_t sizeInBlocks = 0);

    // --- snapshots (snapshots/core_snapshots.cpp) ---
    // Steps of CreateSnapshotAsync under the core lock: the LU's map dumped as
    // the snapshot's (its page, location, time stamp and UID into
    // `snapshot`), then the switch to `child` and the lists' page.
    DWORD DumpSnapshotMap(std::uint16_t lun, const TN_CORE_SNAPSHOT_PAGE_FIELDS& fields,
                          TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot);
    DWORD AttachSnapshot(std::uint16_t lun, std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> snapshot,
                         std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> child, const TN_CORE_FLUSH_NOTICE* notice);
    // The descriptor with `uid` (any when 0) on the LU whose map is *map (any
    // when null); *map and *lun then name that LU. Null when none.
    TN_CORE_SNAPSHOT_DESCRIPTOR* GetSSDescriptor(std::uint32_t uid, Tarnix::CTarnixSnapshotDiffContainer** map,
                                                 std::uint32_t* lun);
    std::uint32_t CountSnapshots();
    // Whether the LU list and a snapshot list of `snapshots` entries fit one page's list staging.
    bool ListsFitOnePage(std::uint32_t snapshots) const;
    DWORD SnapshotListLU(const char* operation, std::uint32_t lun, TN_CORE_LU_DESCRIPTOR** out);
    // Lowers each page of the dump by `count` (under the dereference lock).
    DWORD DereferenceMapDumpPages(const TN_CORE_MAP_LOCATION& location, std::uint32_t count);

    // --- snapshot removal, revert, snapshot LUs (snapshots/core_snapshot_removal.cpp) ---
    // At most one removal or revert runs: the second caller gets WAIT_TIMEOUT at once.
    class SnapshotOperation {
    public:
        explicit SnapshotOperation(std::atomic<bool>* running) noexcept;
        ~SnapshotOperation();
        SnapshotOperation(const SnapshotOperation&) = delete;
        SnapshotOperation& operator=(const SnapshotOperation&) = delete;
        bool Taken() const noexcept { return m_Taken; }

    private:
        std::atomic<bool>* m_pRunning;
        bool m_Taken;
    };
    // A VLBA a map gave up, released once the new maps are recorded.
    struct DeferredRelease {
        std::uint32_t Lun;
        std::uint64_t Lba;
        std::uint64_t Vlba;
    };
    // A snapshot taken off its LU's list, with the neighbours it had.
    struct SnapshotRemoval {
        std::vector<DeferredRelease> Releases;
        std::uint16_t Lun = 0;
        std::size_t Position = 0;
        std::uint32_t PageIndex = 0;
        TN_CORE_SNAPSHOT_DESCRIPTOR* Older = nullptr;
        TN_CORE_SNAPSHOT_DESCRIPTOR* Newer = nullptr;
        std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> Removed;
    };
    // The map containers' release of a VLBA they give up: noted in the
    // std::vector<DeferredRelease> given as context, applied by ApplyReleases.
    static DWORD SnapshotDeletingCallbackEx(void* releases, std::uint32_t lun, std::uint64_t lba,
                                            std::uint64_t vlba);
    void ApplyReleases(const std::vector<DeferredRelease>& releases);
    // Records the open page, which carries the applied releases.
    void RecordReleases();
    // After a failure that left the maps changed only in memory: read-only.
    void KeepTheLoggedState(const char* operation, DWORD error);
    DWORD SnapshotDeletingCallbackInternalEx(std::uint32_t lun, std::uint64_t lba, std::uint64_t vlba);
    // Stages both lists into one page and waits until that page is recorded.
    DWORD PublishListsAndWait(const char* operation);
    DWORD UnlinkSnapshot(std::uint32_t uid, SnapshotRemoval* removal);
    void RelinkSnapshot(SnapshotRemoval* removal);
    // Merges the removed map into the next newer one and dumps what changed;
    // *merged tells whether the merge itself completed (the chain changed).
    DWORD MergeRemovedSnapshot(SnapshotRemoval* removal, bool* merged);
    // Whether the space holds what the removal writes (the merged chunks,
    // the LU's and the newer snapshot's dumps, the list page) besides what
    // the close keeps: once merged, a removal that cannot record the maps
    // leaves the device read-only.
    bool RoomForRemoval(const SnapshotRemoval& removal);
    // Pages of a dump that come free once `weight` is taken off each: those
    // the dump alone holds (no block, no chain hold besides it).
    std::uint64_t DumpPagesFreedWith(const TN_CORE_MAP_LOCATION& location, std::uint32_t weight);
    DWORD RewriteSnapshotMap(std::uint16_t lun, TN_CORE_SNAPSHOT_DESCRIPTOR* newer);
    // Dumps the LU's current map now (its entries changed outside writes).
    DWORD DumpChangedLUMap(std::uint16_t lun);
    // Queues each page of the dump to lose `weight` with the next snapshot list page.
    void QueueDumpRelease(const TN_CORE_MAP_LOCATION& location, std::uint32_t weight);
    // A reference and a mount on the snapshot `uid`'s map; *luMap is its LU's map.
    DWORD GetReadonlyMapBySnapshotUID(Tarnix::CTarnixSnapshotDiffContainer** luMap,
                                      Tarnix::CTarnixSnapshotDiffContainer** map, std::uint32_t uid);
    DWORD ReleaseReadonlyMap(Tarnix::CTarnixSnapshotDiffContainer* map, bool unmount);

    // --- snapshot comparison (snapshots/core_snapshot_compare.cpp) ---
    struct SnapshotCompareContext;
    // The read-only map of snapshot `uid`, which must belong to LU `lun` (ERROR_INVALID_PARAMETER otherwise).
    DWORD SnapshotOfLU(const char* operation, std::uint32_t lun, std::uint32_t uid,
                       Tarnix::CTarnixSnapshotDiffContainer** map);
    // A context comparing `newer` with `older` (an empty map when null),
    // holding a reference on each; no reference is left on failure.
    DWORD CreateSnapshotCompareContextInternal(TN_CORE_SNAPSHOT_DESCRIPTOR* older, TN_CORE_SNAPSHOT_DESCRIPTOR* newer,
                                               std::uint32_t* chunksToCompare, std::uint64_t* estimate,
                                               void** context);

    // --- block writes (io/core_write.cpp) ---
    DWORD CheckWritePossibility(std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks);
    DWORD WriteEx(TN_CORE_READ_WRITE* item);
    DWORD ChooseVirtualLBA(TN_CORE_READ_WRITE* item);
    // ChooseVirtualLBA without the database: *lookUp when it is to be asked.
    DWORD ClassifyBlock(TN_CORE_READ_WRITE* item, bool* lookUp);
    // The database's answer; the caller holds an in-flight count.
    DWORD LookUpHash(TN_CORE_READ_WRITE* item);
    void ForgetChosenVLBA(const TN_CORE_READ_WRITE& item);
    DWORD UpdateMapsForWrite(TN_CORE_READ_WRITE* item, std::int32_t* reserve, std::uint64_t* oldVlba,
                             std::uint8_t* oldInherited);
    DWORD DeleteEx(std::uint16_t lun, std::uint64_t lba, std::uint64_t oldVlba, std::int32_t* reserve);
    // Under the core lock: room for one block in the open page, the worst
    // case where it fits, else the write's own need (SlotsForBlock), else
    // the worst case in a new page; a failure gives the chosen VLBA's
    // database reference back.
    DWORD ReserveForBlock(TN_CORE_READ_WRITE* item, std::int32_t* reserve);
    // Under the core lock: the most slots the write can take in the open
    // page, with the chunks already queued there costing none.
    std::int32_t SlotsForBlock(const TN_CORE_READ_WRITE& item);
    // Maps the block with the room reserved and gives the rest back; a
    // failed mapping gives the chosen VLBA's database reference back.
    DWORD MapReservedBlock(TN_CORE_READ_WRITE* item, std::int32_t reserve);
    DWORD TryReserveEx(std::int32_t* reserve, std::int32_t worstCase);
    void Throttle();

    // --- room in the page space (io/core_space_room.cpp) ---
    // Pages the space can still hand out: below the cap, or without one
    // what the volume still holds (VolumeRoomPages).
    std::uint64_t FreeSpacePages();
    // A space without a cap: the pages its segment files ahead of the log
    // and the volume's free bytes still hold, counted a little past what
    // the checks against the reserve need; ~0 when the volume cannot tell.
    std::uint64_t VolumeRoomPages();
    // The period in force: the short one while a cap or a tight volume
    // keeps the log holds short. Under the data-flush lock.
    std::uint64_t WholeMapFlushPeriod() const;
    bool KeepsLogHoldsShort() const;
    // Before a host write, on the host's thread with no lock held: while a
    // capped space runs short of pages, has defragmentation move what it
    // may and waits for the pages to come back, for as long as that makes
    // progress. Writes then go on; the page switch refuses the ones that
    // would eat into the reserve.
    void WaitForSpaceRoom();
    // Without defragmentation: a write the reserve would refuse first waits
    // (2 s at most) for the pages the log is still giving back.
    void WaitForPagesOnTheirWay();
    // Whether recorded pages are still to free what they superseded.
    bool PagesComing();
    // Pages kept back for what must still be written when the space is
    // otherwise full: the close's flush and map dumps, the dumps of a
    // checkpoint after a recovery, and the pages a snapshot removal or an
    // unmap needs to give space back.
    std::uint64_t ReservePages();
    // The reserve of maps whose dumps take `reserveDumpPages` (two sets).
    std::uint64_t ReservePagesFor(std::uint64_t reserveDumpPages) const;
    // In a capped space, the pages a rebuild of the maps writes the virtual
    // map's chunks to (see the definition); 0 on a volume.
    std::uint64_t RebuildReservePages() const;
    // Whether the volume of a device being made holds `reserve` pages and a
    // page to write beside them (a capped space, and a volume that cannot
    // tell, always do); when not, says so in the trace.
    bool VolumeHoldsNewDeviceReserve(std::uint64_t reserve);
    // The least reserve of a new device (its maps' dumps a page each).
    std::uint64_t NewDeviceReservePages() const;
    // The part of the reserve the close and a recovery's checkpoint need;
    // nothing takes it but the close.
    std::uint64_t CloseReservePages();
    // Whether the space can take `pages` more and keep CloseReservePages;
    // when not, says so in the trace under `operation`.
    bool RoomBesideCloseReserve(std::uint64_t pages, const char* operation);
    // Whether a host's flush can write the maps' dumps and keep the close's pages.
    bool RoomForMapDumps(const char* operation);
    // Whether the close may write the hash database's dump of `dumpPages`
    // pages and still write what follows it; else it is left out and the
    // next open builds the database from the maps.
    bool RoomForHashDBDump(std::uint64_t dumpPages);
    // Under the core lock: whether a host write that reserves `blocks` in
    // the open page needs a page switch that would take a reserved page.
    // A change of maps alone (an unmap, a copy) may take a little of the
    // reserve, as it gives space back, but never what the close needs.
    bool WriteWouldTakeReserve(const TN_CORE_READ_WRITE& item, std::int32_t blocks);
    // Whether the space can take `lu`'s snapshot dump (and the page after
    // it) besides its reserve.
    bool RoomForSnapshot(const TN_CORE_LU_DESCRIPTOR& lu);
    // Hands defragmentation the segments holding the space's emptiest
    // pages, wherever they are, unless a task is queued or running.
    // `thrifty`: only pages that give back at least a quarter of their slots.
    bool PushUrgentDefrag(bool thrifty = false);
    // What an urgent task takes on among `regions` (TnChooseRoomMoves on
    // their pages' counts, less those a move found it cannot take).
    TN_CORE_DEFRAG_ROOM_CHOICE ChooseUrgentMoves(const CTarnixDefragmenter::DefragRegions& regions, bool thrifty);
    // The free pages beyond the reserve under which writers wait for
    // defragmentation even while it finds pages that give back much: what
    // the last move that makes room was seen to need.
    std::uint64_t WaitMarkPages() const;
    // Short of pages, a thrifty urgent task beside the writes: whether
    // defragmentation found such pages (then the writer need not wait).
    bool MakeRoomBesideWrites(std::uint64_t free);

    // --- write-same and copy (io/core_block_ops.cpp) ---
    // The work item of an asynchronous write-same or copy.
    struct BlockOperation {
        CTarnixCore* Core = nullptr;
        std::uint16_t Lun = 0;
        std::uint64_t Lba = 0;  // write-same: first LBA; copy: source
        TN_CORE_READ_WRITE_REQUEST* Request = nullptr;
        std::uint64_t Destination = 0;  // copy only
        const void* Block = nullptr;    // write-same only
        std::uint32_t Blocks = 0;
        bool Copy = false;  // else write-same
    };
    // One block's content for `blocks` LBAs, stored once where the database
    // can count it (needs deduplication).
    DWORD WriteSame(std::uint16_t lun, std::uint64_t lba, std::uint32_t blocks, const void* block);
    // The destination LBAs take the source LBAs' VLBAs (needs deduplication).
    DWORD XCopy(std::uint16_t lun, std::uint64_t source, std::uint64_t destination, std::uint32_t blocks);
    // ReserveForBlock and MapReservedBlock, for a caller that holds the core
    // lock for its whole run (no in-flight count needed).
    DWORD MapBlockLocked(TN_CORE_READ_WRITE* item);
    // The same for a VLBA another LBA holds: one more database reference
    // first. ERROR_CANNOT_COPY when the database cannot count the block.
    DWORD MapSharedBlockLocked(TN_CORE_READ_WRITE* item);
    // Counts a block the database does not hold (it has one reference) with
    // the reference about to be taken: two. ERROR_CANNOT_COPY without room.
    DWORD CountUncountedBlock(std::uint64_t vlba, std::uint32_t bucket);
    // One block written as a plain write: its own lookup, then mapped.
    DWORD WriteOneBlock(std::uint16_t lun, std::uint64_t lba, const void* block);
    // What the synchronous and asynchronous forms check before anything runs.
    DWORD CheckWriteSame(std::uint32_t lun, std::uint64_t lba, const void* block, std::uint32_t blocks);
    DWORD CheckXCopy(std::uint32_t lun, std::uint64_t source, std::uint64_t destination, std::uint32_t blocks);
    DWORD QueueBlockOperation(const TN_CORE_REQUEST_START& start, BlockOperation item);
    static DWORD BlockOperationCall(void* payload);

    // --- requests (io/core_requests.cpp) ---
    // Waits for a free request context; a time-out ends the wait only once
    // the core has stopped working.
    DWORD TakeRequest(const TN_CORE_REQUEST_START& start, TN_CORE_READ_WRITE_REQUEST** out);
    static DWORD WriteCall(void* payload);
    static DWORD ReadCall(void* payload);
    // Serves the read on the calling thread when resolving its blocks waits
    // for no lock and no device (a worker's wake-up is saved); false, with
    // nothing done, when it would wait: a request worker, which may, runs it.
    bool TryReadInline(TN_CORE_READ_WRITE* item);
    DWORD WaitSync(CTarnixSyncCompletion* completion, DWORD submitted);
    // Runs a work item and adds its queue wait and run time to its request.
    DWORD TimedItem(TN_CORE_READ_WRITE* item, DWORD (CTarnixCore::*run)(TN_CORE_READ_WRITE*));
    void AddItemTicks(const TN_CORE_READ_WRITE& item, std::uint64_t started);

    // --- reads (io/core_read.cpp, io/core_page_raw.cpp) ---
    // Resolves every block of a read and issues its page reads. With NoWait,
    // ERROR_BUSY, nothing issued, when resolving would wait for a lock or a
    // device.
    DWORD ReadBlocks(TN_CORE_READ_WRITE_REQUEST* request, Tarnix::TnMapWait wait);
    // The blocks through the maps while no page switch can run: those in the
    // open page are copied now, the others become runs of their pages.
    DWORD ResolveReadRuns(TN_CORE_READ_WRITE_REQUEST* request, Tarnix::TnMapWait wait, TN_CORE_READ_RUNS* runs);
    // Zeros the unmapped runs and issues the others; a failed issue fails
    // the request.
    void IssueReadRuns(TN_CORE_READ_WRITE_REQUEST* request, TN_CORE_READ_RUNS* runs);
    DWORD PageReadBlocksAsync(std::uint32_t page, std::uint32_t slot, std::uint32_t blocks, void* buffer,
                              std::uint32_t readAhead, TN_CORE_READ_WRITE_REQUEST* request);
    static void QMCacheReadWriteCallback(void* request, std::uint32_t bytes, std::uint32_t status);


    // Members, in the order they are built. The chunk pool outlives every
    // holder of its chunks (packer, maps).
    Tarnix::CTarnixMapChunkPool m_ChunkPool;
    CTarnixPagePacker m_PagePacker;
    CTarnixCachedHashReader m_HashReader;
    TN_CORE_LU_TABLE m_LUs;
    Tarnix::CTarnixMapContainerVirtual m_VirtualMap;
    TN_CORE_MAP_LOCATION m_VMapLocation;
    TN_CORE_GEOMETRY m_Geometry;
    std::uint64_t m_DeviceId = 0;
    std::uint32_t m_HeaderVersion = 0;
    // The log state; its NextTimestamp is what the open (and the service
    // steps) found of the log's end, handed to the log writer by Initialize.
    // The open hands the writer the rest of the end it found (the previous
    // and the next page); the writer's position is the only one that moves
    // from then on.
    CTarnixCoreLogState m_Log;
    std::uint32_t m_LastPageWritten = 0;
    std::uint64_t m_LastPageWrittenTimestamp = 0;
    std::uint64_t m_SuperblockTimestamp = 0;    // remembered for superblock updates
    std::uint32_t m_CurrentTotalNumberOfSnapshots = 0;
    std::atomic<bool> m_SnapshotOperationRunning{false};
    bool m_DedupEnabled = true;
    bool m_DefragEnabled = false;
    bool m_ReadOnlyDevice = false;
    std::atomic<bool> m_ReadOnlyState{false};
    std::atomic<bool> m_Working{false};
    bool m_Opened = false;                      // an open was attempted: objects are opened once
    CTarnixCritical m_CoreLock;
    CTarnixCritical m_LUTableLock;
    CTarnixCritical m_SnapshotMapLock;  // inside m_LUTableLock (the lock order above)
    CTarnixCritical m_DereferenceLock;
    CTarnixLbaUpdateLocks m_MapUpdateLock;  // per LBA: packer entry and LU-map entry together
    CTarnixWorkQueue m_FlushQueue;
    CTarnixWorkQueue m_DereferenceQueue;
    CTarnixSuperblockWriter m_SuperblockWriter;
    TN_CORE_SUPERBLOCK m_OpenSuperblock;         // the copy chosen at open, the recorder's start
    TnHashDBPointer m_pDedupDB;
    CTarnixHash m_Hash;  // stateless: every writer shares it
    std::array<std::uint8_t, 32> m_ZeroBlockHash{};
    CTarnixBuffer m_ZeroBlock;
    // Request machinery and the log writer, made by Initialize.
    CTarnixManager m_Manager;
    CTarnixRequestContexts m_Requests;
    CTarnixLogWriter m_LogWriter{this};
    std::unique_ptr<CTarnixDereferenceThread> m_pDereferenceThread;
    CTarnixInFlightCount m_InFlight;            // reads and writes mapping their blocks
    // The hash-database dump read at open: released with the session's first
    // data page, whose log state no longer names it (until then the
    // superblock on disk does).
    std::vector<TN_CORE_DEREFERENCE_ENTRY> m_OpenHashDBDump;
    std::atomic<std::uint64_t> m_OpenHashDBPages{0};  // of the dump the open found
    std::uint64_t m_WholeMapFlushPeriod = 32;
    // A space without a cap on a volume whose room falls below the pages a
    // whole-map flush period holds: it dumps the maps as often as a capped
    // space does (m_ShortWholeMapFlushPeriod), so that the pages it freed can
    // be taken again instead of staying held for a recovery's log walk.
    std::atomic<bool> m_VolumeTight{false};
    std::uint64_t m_ShortWholeMapFlushPeriod = 32;
    // Capped space: below this many free pages besides the reserve host
    // writes wait for defragmentation, or go on beside its moves while it
    // finds pages that give back much (WaitForSpaceRoom); 0 otherwise.
    std::uint64_t m_LowSpacePages = 0;
    // The reserve's dump pages, but for the hash database's (its size
    // changes).
    std::uint64_t m_ReserveDumpPages = 0;
    // The free pages when a wait for defragmentation last gained nothing.
    std::atomic<std::uint64_t> m_RoomStallFree{0};
    // The last look for room beside the writes: the free pages it was made
    // at, shifted left by one, with what it found in the low bit. One word,
    // so a writer never pairs one look's free count with another's answer.
    std::atomic<std::uint64_t> m_ThriftyLook{0};
    // The pages the last urgent move chosen needed (0: none chosen yet).
    std::atomic<std::uint64_t> m_UrgentMovePages{0};
    bool m_VMapDirty = false;                   // a virtual-map dump is due
    // The lists staged into the open page, published when it is packed.
    CTarnixListStaging m_ListStaging{this};
    std::uint64_t m_VMapFullDumpTimestamp = 0;  // of the saved virtual-map state
    bool m_Initialized = false;                 // Initialize ran: the shutdown has work
    // The log pages a recovery may walk, each holding one reference.
    CTarnixChainHolds m_ChainHolds;
    TN_CORE_HOST_SETTINGS m_Host;
    std::array<std::uint8_t, TN_DEVICE_HOST_DATA_BYTES> m_HostData{};
    CTarnixDeviceFiles m_Files;
    CTarnixHostSpaceMonitor m_HostMonitor;  // before the space: the space may call it until it goes
    std::unique_ptr<CTarnixSpace, TnSpaceRelease> m_pSpace;

    // --- diagnostics (service/core_diagnostics.cpp) ---
    // The packer's references to the open page and the last page-map page,
    // each read under the lock that guards it.
    void PageMapHeadline(std::uint32_t* currentReferences, std::uint32_t* pageMapPage);

    // --- defragmentation (defrag/core_defrag.cpp; the defragmenter in defrag/defragmenter.h) ---
    // The defragmenter owns the regions, scans, tasks and its thread; the
    // core forwards the host's entries to it and answers what it asks.
    void StartDefragThread();
    void StopDefragThread() { m_Defragmenter.StopDefragThread(); }
    // CTarnixDefragHost.
    CTarnixSpace& DefragSpace() override;
    CTarnixCritical& ReferenceLock() override;
    bool NextDataPage(std::uint32_t* page) override;
    std::uint64_t SettledTimestamp() override;
    bool PinWrittenPage(std::uint32_t page) override;
    bool HeldForRecovery(std::uint32_t page) override;
    bool RoomForDefragPage() override;
    DWORD CheckPageHeader(const std::uint8_t* header, std::uint32_t* version) override;
    DWORD ReadVirtualMap(std::uint64_t vlba, PAGE_ADDRESS* address) override;
    DWORD RequeueVMapChunk(std::uint32_t chunkNumber, PAGE_ADDRESS source, bool* queued) override;
    DWORD RestageListAt(std::uint32_t marker, PAGE_ADDRESS source, bool* staged) override;
    DWORD RelocateEntry(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source, PAGE_ADDRESS target,
                        bool* moved) override;
    DWORD AddPageReferences(std::uint32_t page, std::uint32_t count) override;
    CTarnixCritical& DataFlushLock() override;
    DWORD NewDefragContext(TN_CORE_FLUSH_CONTEXT** context, DWORD* pinned) override;
    void ReleaseDefragContext(TN_CORE_FLUSH_CONTEXT* context) override;
    DWORD SubmitOpenPage() override;
    void MovesInOpenPage() override;
    // A writer about to wait for room sends out the open page a task left
    // to the writes (MovesInOpenPage), if it is still open: waiting, the
    // writers would not fill it, and the moved pages would stay taken.
    void SubmitMovesLeftInOpenPage();

    CTarnixDefragmenter m_Defragmenter{this};
    // The open page a task left its re-pointed map chunks to (0: none).
    std::atomic<std::uint32_t> m_MovesAwaitPage{0};

    // --- check mode and service mode (service/core_check.cpp, service/core_service.cpp, service/core_service_open.cpp) ---
    // The service state and its log walk and checks live in m_Service
    // (service/service_session.h); the host entries above run the
    // core's open machinery around it.
    // The service-state open CreateCheck and CreateServiceMode share: the
    // record, the page space, the device header (current layout only), the
    // chosen superblock as the log position and the core's buffers.
    // `check` opens the space read-only and keeps every file as it is.
    DWORD OpenServiceState(const char* name, TN_CORE_CREATE_PARAMETERS* host, bool check);
    // The log state and lists as of `page`, for the opens at a page.
    DWORD LoadStateAtPage(const char* name, std::uint32_t page);
    // After a read-only open at a page: the counters of the maps replayed
    // past their dumps (`replayed` by LUN, the virtual map last).
    DWORD RecountReplayedMaps(const std::vector<bool>& replayed);
    // The page a service-state open starts from: the chosen superblock's
    // last page, or, when that page is damaged, the other superblock's
    // (taking that superblock's log state); ERROR_INVALID_DATA when neither serves.
    DWORD ChooseServiceStartPage(std::uint32_t* start);
    // The superblock copy that was not chosen, when it is valid.
    bool ReadOtherSuperblock(TN_CORE_SUPERBLOCK* other);
    // Traces the header of a checked log page (DumpPageInfo without its state check).
    DWORD TracePageAt(std::uint32_t pageIndex, bool verbose);
    // CTarnixPageTraceHooks: the virtual-map dump a traced page begins.
    void TraceVirtualMapDump(std::uint32_t pageIndex, bool dumpData) override;
    // Reads the virtual-map dump at the page and traces its check: 0, or
    // the reading error.
    DWORD CheckVirtualMapDump(std::uint32_t pageIndex, bool verbose);
    // CTarnixServiceHost (service/core_service.cpp).
    const TN_CORE_GEOMETRY& ServiceGeometry() const override { return m_Geometry; }
    DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) override;
    bool IsWorking() const override { return m_Working; }
    bool IsReadOnlyDevice() const override { return m_ReadOnlyDevice; }
    void MoveLogPosition(std::uint32_t page, const std::uint8_t* header) override;
    Tarnix::CTarnixMapContainerVirtual* ServiceVirtualMap() override { return &m_VirtualMap; }
    std::uint64_t VirtualMapEntries() const override { return m_Log.State.VMapEntries; }
    CTarnixServiceSession m_Service{this};
};

}  // namespace CTarnixCoreOld
