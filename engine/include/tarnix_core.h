// The host interface of the storage engine library TarnixVantLibOld.
//
// A host compiles against this header alone: it includes only the standard
// library. It declares the engine object's interface CTarnixCoreBase, the
// records and callbacks a host sees, and the library's four exports.
//
// Using the library:
//   1. CreateTarnixCoreObjectOld(&core) with core == nullptr. A null object
//      after a 0 result means the engine had no memory for it.
//   2. Fill a TN_CORE_CREATE_PARAMETERS record. The engine copies the first
//      Size bytes over its defaults, so either set Size to the bytes you
//      filled or fill the whole record (a zero-filled record of full size
//      replaces every default by zero).
//   3. core->CreateEx(&params) (or CheckCoreVersion on an object of its own,
//      which is then destroyed: an engine object is opened once).
//   4. Operations; DestroyTarnixCoreObjectOld(core) saves and releases all.
//
// The host calls the operations through the object's table of virtual
// functions, by position: the order of the declarations in CTarnixCoreBase,
// the destructor first, is the library's binary interface and never changes.
//
// Threads: completion routines (TN_CORE_IO_COMPLETION_CALLBACK and the other
// completion callbacks) run on any engine thread, never while the engine
// holds one of its locks. A completion routine must not block: it must not
// wait for another request of the same engine object, and it should only
// record the result and wake whoever waits for it. Progress callbacks run on
// the thread of the long operation (the host's own thread during an open).
//
// Paths are wide strings (wchar_t, UTF-32 on Linux) separated by '/'. Wide
// characters stored inline in a record or on disk are char16_t.
//
// Every operation that returns a std::uint32_t returns a Win32 code: 0
// success, 87 bad parameter, 487 null pointer, 13 bad data, 5023 wrong state,
// 8 no memory, 112 full, 120 not implemented, 258 timed out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "TarnixVantLibOld's host records are laid out for 64-bit targets"
#endif

#define TN_CORE_EXPORT __attribute__((visibility("default")))

class CTarnixCoreBase;

// ---------------------------------------------------------------------------
// Callbacks

// Completion of an asynchronous block request: the request's own LUN, LBA and
// block count, and its Win32 status. Called once per accepted request.
using TN_CORE_IO_COMPLETION_CALLBACK = void (*)(void* context, std::uint32_t lun, std::uint64_t lba,
                                                std::uint32_t blocks, std::uint32_t status);

// Progress of a long operation (codes TN_CORE_PROGRESS_*). A non-zero answer
// asks the engine to stop it; the object is then only destroyed.
using TN_CORE_PROGRESS_CALLBACK = std::int32_t (*)(void* context, std::uint8_t code, std::uint64_t done,
                                                   std::uint64_t total);

// End of FlushLU: status of the superblock write, and the last page of the
// LU's map dump (the page FlushLU's *page names, which holds the host's value
// and data) with that page's time stamp; the zero arguments are reserved.
using TN_CORE_FLUSH_CALLBACK = void (*)(void* context, std::uint32_t reserved1, std::uint32_t reserved2,
                                        std::uint32_t status, std::uint64_t timestamp, std::uint32_t page,
                                        std::uint32_t reserved3);

// End of CreateSnapshotAsync; the result is ignored.
using TN_CORE_SNAPSHOT_CALLBACK = std::uint32_t (*)(void* context, std::uint64_t uid, std::uint32_t status);

struct TN_CORE_EVENT_RECORD;
// The host's event sink: (engine object, 3, record, record bytes, 0, 0, 0);
// 0 on success.
using TN_CORE_EVENT_CALLBACK = std::uint32_t (*)(CTarnixCoreBase* core, std::uint32_t kind,
                                                 const TN_CORE_EVENT_RECORD* record, std::uint32_t recordBytes,
                                                 std::uintptr_t reserved1, std::uintptr_t reserved2,
                                                 std::uintptr_t reserved3);

// Progress codes.
constexpr std::uint8_t TN_CORE_PROGRESS_OPEN_STARTED = 1;
constexpr std::uint8_t TN_CORE_PROGRESS_OPEN_AT_PAGE = 2;
constexpr std::uint8_t TN_CORE_PROGRESS_VMAP_HARD_RESTORE = 3;
constexpr std::uint8_t TN_CORE_PROGRESS_VMAP_FULL_FILE = 4;
constexpr std::uint8_t TN_CORE_PROGRESS_CHUNK_RESTORE = 5;
constexpr std::uint8_t TN_CORE_PROGRESS_MAPS_OPENED = 7;
constexpr std::uint8_t TN_CORE_PROGRESS_PAGE_REFERENCES = 8;
constexpr std::uint8_t TN_CORE_PROGRESS_HASH_DB_REBUILD = 9;
constexpr std::uint8_t TN_CORE_PROGRESS_OPEN_FINISHED = 10;
// The close writing the hash database's dump: pages written of the dump's
// pages. The close finishes whatever the callback answers.
constexpr std::uint8_t TN_CORE_PROGRESS_HASH_DB_DUMP = 11;
// A check reading every mapped data block against its content hash: the
// virtual map's chunks done of those that hold entries.
constexpr std::uint8_t TN_CORE_PROGRESS_DATA_BLOCKS = 12;

// ---------------------------------------------------------------------------
// Records

// Processor-group affinity: CPU = 64 x Group + bit of Mask. Mask 0: any CPU.
struct TN_CORE_GROUP_AFFINITY {
    std::uint64_t Mask;
    std::uint16_t Group;
    std::uint16_t Reserved[3];
};
static_assert(sizeof(TN_CORE_GROUP_AFFINITY) == 16);

// Where a block lives: page index and block slot in the page (8 bytes, the
// last two zero).
struct TN_CORE_PAGE_ADDRESS {
    std::uint32_t PageIndex;
    std::uint16_t Slot;
    std::uint16_t Reserved;
};
static_assert(sizeof(TN_CORE_PAGE_ADDRESS) == 8);

// GetCoreVersion: the core version (10) and the library version (0).
struct TN_CORE_VERSION {
    std::uint16_t CoreVersion;
    std::uint16_t LibraryVersion;
};
static_assert(sizeof(TN_CORE_VERSION) == 4);

constexpr std::uint32_t TN_CORE_CREATE_PARAMETERS_VERSION = 2;
constexpr std::uint16_t TN_CORE_CREATE_PARAMETERS_SIZE = 928;

// What a host wants created or opened, and (after CreateEx and QueryEx)
// what the device is. Fields marked "out" are written by the engine.
struct TN_CORE_CREATE_PARAMETERS {
    std::uint8_t Reserved0[4];
    std::uint32_t Version;  // 2
    std::uint16_t Size;     // bytes of this record the host filled: the engine copies that many
    std::uint8_t Reserved10;
    std::uint8_t Existing;  // 1 open an existing device, 0 create and format one
    std::uint8_t Reserved12[12];
    std::uint16_t QueriedFlag;  // out: QueryEx sets 1
    std::uint8_t Reserved26[26];
    std::uint32_t HashType;       // out: 2 once opened
    std::uint16_t OpenedFlag;     // out: 1 once opened
    std::uint8_t Reserved58[2];
    std::uint32_t BlockSize;      // bytes; in/out
    std::uint64_t SizeInBlocks;   // LU 0 of a new device; out: LU 0's size
    // out: the hash database's geometry once a read-write open with
    // deduplication made it (rebuilt from the maps) or restored it.
    std::uint32_t BucketSize;
    std::uint8_t Reserved76[4];
    std::uint64_t NumberOfBuckets;
    std::uint32_t SparseMapChunkSize;  // map chunk bytes; 0 = BlockSize
    std::uint8_t QueriedByte;          // out: QueryEx sets 1
    std::uint8_t Verify;               // traced only
    std::uint8_t Reserved94[2];
    std::uint32_t Threads;   // request-worker threads
    std::uint32_t Packets;   // request-worker packets
    std::uint16_t NumaSelector;
    std::uint8_t Reserved106[6];
    TN_CORE_GROUP_AFFINITY Affinity;  // of every engine thread
    // Both non-zero (or the second non-zero and ReadOnly 1): the device is
    // opened fully; otherwise CreateEx only creates or reads its header.
    std::uint64_t CacheParameter0;
    std::uint64_t CacheParameter1;
    std::uint8_t Reserved144[8];
    std::uint8_t ReadOnly;  // 1: open an existing device read-only; out: 1 when it ended read-only
    std::uint8_t Reserved153[19];
    std::uint8_t HostData[512];  // stored in the device header at format; out at open
    std::uint8_t Reserved684[4];
    std::uint64_t HostValue1;  // kept, reported by QueryEx
    std::uint64_t HostValue2;
    std::uint8_t Reserved704[8];
    TN_CORE_PROGRESS_CALLBACK ProgressCallback;
    void* ProgressContext;
    std::uint8_t Reserved728[24];
    std::uint32_t PageSize;  // bytes; 0 at creation = 4194304; out at open
    std::uint8_t Reserved756[12];
    std::uint32_t PagesPerSuperpage;  // pages per segment file
    // Optional, 0 = none: the page space hands out only pages below this
    // index and reuses freed ones instead of growing until the volume is
    // full (keeps a test or crash-run device small). At least the pages of
    // segment 0 (PagesPerSuperpage, or all pages of a smaller space), else
    // CreateEx fails with 87. Not stored: give it at every CreateEx.
    std::uint32_t SpacePageLimit;
    // Must stay valid during the call that takes the record.
    const wchar_t* Directory;          // of the segment and dump files
    const wchar_t* Prefix;             // file-name prefix
    const wchar_t* MetadataDirectory;  // optional, for map files; null or empty: none
    std::uint8_t DDDisabled;  // 1: no deduplication; out: the device's setting
    std::uint8_t Defrag;      // 1: defragmentation
    std::uint8_t Reserved802;
    std::uint8_t UseOtherSuperblock;    // 1: with two valid superblocks take the older
    std::uint8_t StopAtSuperblockPage;  // 1: recovery takes only the superblock's page
    std::uint8_t RebuildMaps;           // 1: rebuild the maps from the log
    std::uint8_t Reserved806[2];
    std::uint32_t StartPageIndex;  // 2 or more: recovery starts here
    std::uint8_t Reserved812[4];
    std::uint64_t DeviceId;  // of a new device, 0 = generate; out
    std::uint64_t VMapSize;  // virtual entries of a new device; out
    std::uint8_t CacheWarmUp;
    std::uint8_t Reserved833[3];
    std::uint32_t CacheSizeMB;
    std::uint32_t CacheMode;
    std::uint32_t CacheSetting;
    std::uint8_t Reserved848[24];
    std::uint64_t CompletionValue;
    TN_CORE_EVENT_CALLBACK EventCallback;
    std::uint8_t Reserved888[8];
    std::uint64_t CompletionValueSource;
    std::uint8_t Reserved904[16];
    std::uint32_t RequestTimeout;  // seconds; 0 stays 0
    std::uint32_t HeaderVersion;   // out: the device header's version word
};
static_assert(sizeof(TN_CORE_CREATE_PARAMETERS) == TN_CORE_CREATE_PARAMETERS_SIZE);

// The engine's defaults as a whole record: a host fills in its paths and
// changes what it needs. The engine merges a host's record over these
// (Size bytes of it), so a zero-filled record would wipe every default.
inline TN_CORE_CREATE_PARAMETERS TnDefaultCreateParameters() noexcept {
    TN_CORE_CREATE_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    p.Version = TN_CORE_CREATE_PARAMETERS_VERSION;
    p.Size = TN_CORE_CREATE_PARAMETERS_SIZE;
    p.BlockSize = 4096;
    p.BucketSize = 4096;
    p.SparseMapChunkSize = 4096;
    p.Threads = 2;
    p.Packets = 16;
    p.CacheParameter0 = 16384;
    p.CacheParameter1 = 32768;
    p.PageSize = 4194304;
    p.PagesPerSuperpage = 2048;
    return p;
}
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Version) == 4);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Size) == 8);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Existing) == 11);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, QueriedFlag) == 24);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, HashType) == 52);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, OpenedFlag) == 56);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, BlockSize) == 60);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, SizeInBlocks) == 64);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, BucketSize) == 72);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, NumberOfBuckets) == 80);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, SparseMapChunkSize) == 88);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, QueriedByte) == 92);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Verify) == 93);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Threads) == 96);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Packets) == 100);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, NumaSelector) == 104);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Affinity) == 112);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheParameter0) == 128);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheParameter1) == 136);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, ReadOnly) == 152);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, HostData) == 172);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, HostValue1) == 688);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, HostValue2) == 696);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, ProgressCallback) == 712);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, ProgressContext) == 720);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, PageSize) == 752);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, PagesPerSuperpage) == 768);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, SpacePageLimit) == 772);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Directory) == 776);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Prefix) == 784);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, MetadataDirectory) == 792);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, DDDisabled) == 800);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, Defrag) == 801);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, UseOtherSuperblock) == 803);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, StopAtSuperblockPage) == 804);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, RebuildMaps) == 805);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, StartPageIndex) == 808);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, DeviceId) == 816);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, VMapSize) == 824);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheWarmUp) == 832);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheSizeMB) == 836);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheMode) == 840);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CacheSetting) == 844);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CompletionValue) == 872);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, EventCallback) == 880);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, CompletionValueSource) == 896);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, RequestTimeout) == 920);
static_assert(offsetof(TN_CORE_CREATE_PARAMETERS, HeaderVersion) == 924);

#pragma pack(push, 4)
// One LU of GetLUList (12 bytes).
struct TN_CORE_LU_LIST_ENTRY {
    std::uint64_t SizeInBlocks;
    std::uint8_t Lun;
    std::uint8_t ReadOnly;  // 1 for snapshot LUs
    std::uint8_t Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(TN_CORE_LU_LIST_ENTRY) == 12);
static_assert(offsetof(TN_CORE_LU_LIST_ENTRY, Lun) == 8 && offsetof(TN_CORE_LU_LIST_ENTRY, ReadOnly) == 9);

// One entry of GetSnapshotList (56 bytes); entry 0 of a listing from index 0
// is the LU's current state.
struct TN_CORE_SNAPSHOT_LIST_ENTRY {
    std::uint32_t Uid;
    std::uint8_t UserId[20];
    std::uint64_t Reserved24;
    std::uint32_t ChangedChunks;
    std::uint32_t Reserved36;
    std::uint64_t UsedRamBytes;
    std::uint8_t Reserved48;
    std::uint8_t InUse;
    std::uint8_t Reserved50[6];
};
static_assert(sizeof(TN_CORE_SNAPSHOT_LIST_ENTRY) == 56);
static_assert(offsetof(TN_CORE_SNAPSHOT_LIST_ENTRY, Reserved24) == 24);
static_assert(offsetof(TN_CORE_SNAPSHOT_LIST_ENTRY, ChangedChunks) == 32);
static_assert(offsetof(TN_CORE_SNAPSHOT_LIST_ENTRY, UsedRamBytes) == 40);
static_assert(offsetof(TN_CORE_SNAPSHOT_LIST_ENTRY, InUse) == 49);

#pragma pack(push, 1)
// Service mode: where the log and each kind of metadata stand (102 bytes).
struct TN_CORE_SERVICE_PARAMETERS {
    std::uint32_t Version;  // 2
    std::uint16_t Size;     // 102
    std::uint32_t LastPageIndex;
    std::uint64_t LastTimestamp;
    std::uint32_t LastDataPage;
    std::uint64_t DataTimestamp;
    std::uint32_t OldestLUMapPage;
    std::uint64_t OldestLUMapTimestamp;
    std::uint32_t VMapPage;
    std::uint64_t VMapTimestamp;
    std::uint32_t PageMapPage;
    std::uint64_t PageMapTimestamp;
    std::uint32_t HashDBPage;
    std::uint64_t HashDBTimestamp;
    std::uint32_t SSListPage;
    std::uint64_t SSListTimestamp;
    std::uint32_t LUListPage;
    std::uint64_t LUListTimestamp;
};

// Service mode: the header of one page (123 bytes).
struct TN_CORE_PAGE_INFO {
    std::uint32_t Version;  // 2
    std::uint16_t Size;     // 123
    std::uint64_t Timestamp;
    std::uint8_t Type;
    std::uint32_t Next;
    std::uint32_t Prev;
    std::uint32_t LastDataPage;
    std::uint64_t LastDataTimestamp;
    std::uint32_t VMapPage;
    std::uint32_t VMapSizeLow;
    std::uint64_t VMapTimestamp;
    std::uint32_t PageMapPage;
    std::uint32_t PageMapBlocks;
    std::uint64_t PageMapTimestamp;
    std::uint32_t HashDBPage;
    std::uint32_t HashDBPages;
    std::uint64_t HashDBTimestamp;
    std::uint64_t SSListAddress;
    std::uint32_t SSListBlocks;
    std::uint64_t SSListTimestamp;
    std::uint64_t LUListAddress;
    std::uint32_t LUListBlocks;
    std::uint64_t LUListTimestamp;
};
#pragma pack(pop)
static_assert(sizeof(TN_CORE_SERVICE_PARAMETERS) == 102);
static_assert(offsetof(TN_CORE_SERVICE_PARAMETERS, LUListTimestamp) == 94);
static_assert(sizeof(TN_CORE_PAGE_INFO) == 123);
static_assert(offsetof(TN_CORE_PAGE_INFO, LUListTimestamp) == 115);

// Handed to the event callback; the 64-bit arguments follow the record.
struct TN_CORE_EVENT_RECORD {
    std::uint16_t Code;
    std::uint8_t Severity;
    std::uint8_t Reserved3[5];
    const std::uint64_t* Arguments;  // points just past this record
    std::uint32_t ArgumentCount;
    std::uint32_t Reserved20;
};
static_assert(sizeof(TN_CORE_EVENT_RECORD) == 24);

// The free-space monitor of the page space (codes 0 free space recovered,
// 1 low, 2 none, 3 detached). Volume: the first seven characters of the
// volume path, NUL-terminated, zero for code 3. Runs on space threads.
struct TN_SPACE_MONITOR_NOTIFICATION {
    std::uint64_t Reserved;
    char16_t Volume[8];
};
static_assert(sizeof(TN_SPACE_MONITOR_NOTIFICATION) == 24);
using TN_SPACE_MONITOR_CALLBACK = std::uint32_t (*)(void* context, std::uint32_t code,
                                                    const TN_SPACE_MONITOR_NOTIFICATION* info);

// The engine's per-block work item; hosts only pass on what they received.
struct TN_CORE_READ_WRITE;

// What GetSyncCompletionCallback's routine completes: pass the routine as
// the callback and a CTarnixCoreSyncEvent* as the context, then Wait().
// Reusable after Reset().
class CTarnixCoreSyncEvent {
public:
    void Complete(std::uint32_t status) {
        // Notified under the lock: the waiter may destroy the event as soon
        // as it sees m_Done, so the notification must be over by then.
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Status = status;
        m_Done = true;
        m_Wake.notify_all();
    }
    // The request's status.
    std::uint32_t Wait() {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Wake.wait(hold, [this] { return m_Done; });
        return m_Status;
    }
    bool IsDone() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Done;
    }
    void Reset() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Done = false;
        m_Status = 0;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::uint32_t m_Status = 0;
    bool m_Done = false;
};

// ---------------------------------------------------------------------------
// The engine object. Slot numbers in the comments are positions in the
// table of virtual functions (the destructor is slot 0).

class CTarnixCoreBase {
public:
    virtual ~CTarnixCoreBase() = default;                                                        // 0
    virtual std::uint32_t CheckCoreVersion(TN_CORE_CREATE_PARAMETERS* params, std::uint8_t* compatible) = 0;  // 1
    virtual TN_CORE_VERSION GetCoreVersion() = 0;                                                 // 2
    virtual std::uint32_t CreateEx(TN_CORE_CREATE_PARAMETERS* params) = 0;                        // 3
    // Check and service operations. Unless said otherwise they run only in
    // the service state (entered by CreateServiceMode or CreateCheck, left by
    // a successful OpenROAtPageIndex or OpenRWAtPageIndex) and answer 5023
    // outside it. 13 always means stored damage.
    //
    // Opens an existing device in the service state: no maps, no threads.
    // When the chosen superblock names a damaged page, the page the other
    // copy names is the start; 13 when neither copy leads to a sound page.
    virtual std::uint32_t CreateServiceMode(TN_CORE_CREATE_PARAMETERS* params) = 0;               // 4
    // As CreateServiceMode, the page space read-only, so the check changes
    // no byte of the device; with openAtLastPage the log position is moved
    // to the last page written (13 when that page is damaged).
    virtual std::uint32_t CreateCheck(TN_CORE_CREATE_PARAMETERS* params, bool openAtLastPage) = 0;  // 5
    virtual std::uint32_t GetServiceParameters(TN_CORE_SERVICE_PARAMETERS* out) = 0;              // 6
    // 13 for a page that is no sound log page.
    virtual std::uint32_t GetPageInfo(std::uint32_t pageIndex, TN_CORE_PAGE_INFO* out) = 0;       // 7
    virtual std::uint32_t DumpPageInfo(std::uint32_t pageIndex, bool verbose) = 0;                // 8
    // Moves the log position to the page: 13 when it is damaged.
    virtual std::uint32_t UpdateToPage(std::uint32_t pageIndex) = 0;                              // 9
    // Moves the log position back to the oldest map the state names and
    // walks forward from there; *lastPage is where the walk ended. Refused
    // outside the service state: it reloads the LU table that a running
    // engine serves requests from.
    virtual std::uint32_t ServiceCheckRestore(bool verbose, std::uint32_t* lastPage) = 0;         // 10
    // Walks the log chain from the oldest page a recovery may read to the
    // last page written: 0 when every page on it is sound and the chain is
    // unbroken, 13 when a page is damaged or the chain breaks.
    virtual std::uint32_t ServiceCheckSpace() = 0;                                                // 11
    // Reads and checks the virtual-map dump at the page and traces it: 0,
    // or the reading error (13 for a page that holds no sound dump). Runs on
    // any opened device, working or in the service state (it only reads).
    virtual std::uint32_t ServiceDumpVMap(std::uint32_t pageIndex, bool verbose) = 0;             // 12
    virtual std::uint32_t Reserved13() = 0;                                                       // 13
    // Walks the log from startPage across up to `tolerance` bad pages in a
    // row and leaves the log position at the last good page: 0, 87 for a
    // start below 2, 13 when not even the start page is good. Runs in the
    // service state and on a working read-only device; refused (5023) on a
    // device that takes writes: moving the log position under the flushing
    // thread would make it continue a different log.
    virtual std::uint32_t ServiceSearchLastPage(std::uint32_t startPage, std::uint32_t stopPage,
                                                std::uint32_t tolerance, bool verbose) = 0;       // 14
    // Points both superblocks at the page; the only service write.
    virtual std::uint32_t SetSuperBlockToPage(std::uint32_t pageIndex) = 0;                       // 15
    // Open the device as of the page, read-only or read-write; on failure
    // the object stays in the service state.
    virtual std::uint32_t OpenROAtPageIndex(std::uint32_t pageIndex) = 0;                         // 16
    virtual std::uint32_t OpenRWAtPageIndex(std::uint32_t pageIndex) = 0;                         // 17
    virtual void GetOutdatedState(std::uint64_t* virtualMap, std::uint64_t* luMaps, std::uint64_t* pageMap,
                                  std::uint64_t* hashDB, std::uint64_t* ssList, std::uint64_t* luList) = 0;  // 18
    virtual TN_CORE_IO_COMPLETION_CALLBACK GetSyncCompletionCallback() = 0;                       // 19
    // The maps' consistency on an engine whose maps are open (working):
    // true when every LU map, the virtual map and every virtual-map entry
    // (its page and slot hold that block) pass; false when any of them fails
    // and when no maps are open. A verdict, not a fixed answer.
    virtual bool InternalCheck() = 0;                                                             // 20
    // Every LU map's full walk (each chunk against its snapshots' maps):
    // true only when every walk passed; false when no maps are open.
    virtual bool InternalCheckFull() = 0;                                                         // 21
    virtual std::uint32_t MultiRead(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks) = 0;  // 22
    virtual std::uint32_t MultiWrite(std::uint32_t lun, std::uint64_t lba, const void* buffer,
                                     std::uint32_t blocks) = 0;                                   // 23
    // 0: the callback runs exactly once, on any thread, often on the calling
    // one before the call returns (a read of blocks held in memory completes
    // there), so it must not take a lock the caller holds around the call.
    virtual std::uint32_t MultiReadAsyncEx(std::uint32_t lun, std::uint64_t lba, void* buffer, std::uint32_t blocks,
                                           TN_CORE_IO_COMPLETION_CALLBACK callback, void* context) = 0;  // 24
    virtual std::uint32_t ReadEx(TN_CORE_READ_WRITE* item) = 0;                                   // 25
    virtual std::uint32_t MultiWriteAsyncEx(std::uint32_t lun, std::uint64_t lba, const void* buffer,
                                            std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                            void* context) = 0;                                   // 26
    virtual std::uint32_t MultiWriteSame(std::uint32_t lun, std::uint64_t lba, const void* block,
                                         std::uint32_t blocks) = 0;                               // 27
    virtual std::uint32_t MultiWriteSameAsync(std::uint32_t lun, std::uint64_t lba, const void* block,
                                              std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                              void* context) = 0;                                 // 28
    virtual std::uint32_t MultiXCopy(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                                     std::uint32_t blocks) = 0;                                   // 29
    virtual std::uint32_t MultiXCopyAsync(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                                          std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                          void* context) = 0;                                     // 30
    virtual std::uint32_t MultiUnmap(std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks) = 0;  // 31
    virtual std::uint32_t MultiGetLBAStatus() = 0;                                                // 32
    virtual std::uint32_t Query(std::uint32_t lun, std::uint32_t* blockSize, std::uint64_t* sizeInBlocks,
                                std::uint64_t* mappedBlocks, std::uint64_t* luId) = 0;            // 33
    virtual std::uint32_t QueryEx(TN_CORE_CREATE_PARAMETERS* out) = 0;                            // 34
    virtual std::uint32_t QueryStatistics(std::uint64_t* virtualBlocks, std::uint64_t* luBlocks,
                                          std::uint64_t* pages, std::uint64_t* spaceKB,
                                          std::uint64_t* metadataKB) = 0;                         // 35
    virtual std::uint32_t QueryStatisticsEx(std::uint32_t* fragmentation) = 0;                    // 36
    virtual void GetMemoryUsage(std::uint64_t* virtualMapBytes, std::uint64_t* luMapBytes,
                                std::uint64_t* flushBufferBytes) = 0;                             // 37
    virtual std::uint32_t Reserved38() = 0;                                                       // 38
    virtual std::uint32_t GetNextPageMapBuffer(std::uint16_t* counters, std::uint32_t count, std::uint32_t firstPage,
                                               std::uint32_t* next) = 0;                          // 39
    virtual std::uint32_t InitiateDefrag(std::uint32_t percentage) = 0;                           // 40
    virtual void GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) = 0;  // 41
    virtual std::uint32_t QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage, std::uint32_t referenced,
                                      bool manual) = 0;                                           // 42
    virtual std::uint32_t SetDefragWatermark() = 0;                                               // 43
    virtual std::uint32_t GetDefragWatermark() = 0;                                               // 44
    virtual std::uint32_t FlushLU(std::uint32_t lun, TN_CORE_FLUSH_CALLBACK callback, void* context,
                                  std::uint32_t* page, std::uint64_t hostValue, std::uint32_t userDataSize,
                                  const void* userData) = 0;                                      // 45
    // FlushLU waiting for its end: *page and *timestamp (either may be null)
    // receive the page and time stamp its callback names.
    virtual std::uint32_t FlushLUSync(std::uint32_t lun, std::uint32_t* page, std::uint64_t hostValue,
                                      std::uint32_t userDataSize, const void* userData,
                                      std::uint64_t* timestamp) = 0;                              // 46
    virtual std::uint32_t CreateSnapshot(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                         const void* description, std::uint32_t descriptionLength,
                                         std::uint32_t* uid) = 0;                                 // 47
    virtual std::uint32_t CreateSnapshotAsync(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                              const void* description, std::uint32_t descriptionLength,
                                              std::uint32_t* uid, TN_CORE_SNAPSHOT_CALLBACK callback,
                                              void* context) = 0;                                 // 48
    virtual std::uint32_t RemoveSnapshot(std::uint32_t uid) = 0;                                  // 49
    virtual std::uint32_t GetSnapshotInfo(std::uint32_t uid, void* userId, std::uint32_t userIdLength,
                                          std::uint32_t descriptionLength, void* description) = 0;  // 50
    virtual std::uint32_t ChangeSnapshotUserID(std::uint32_t uid, const void* userId, std::uint32_t length) = 0;  // 51
    // Creates an empty LU in the lowest free slot and flushes it. When only
    // that flush fails, the LU exists all the same: *lun names it and the
    // flush's code is returned (the host may flush the LU again).
    virtual std::uint32_t CreateNewLU(std::uint64_t size, std::uint64_t luId, std::uint32_t* lun) = 0;  // 52
    // Grows a writable LU to `size` blocks and flushes it. When only that
    // flush fails, the LU stays grown (it takes writes up to the new size)
    // and the flush's code is returned; GrowLU with the same size then
    // flushes again and returns that flush's code, where a size already
    // flushed answers 87.
    virtual std::uint32_t GrowLU(std::uint32_t lun, std::uint64_t size) = 0;                      // 53
    virtual std::uint32_t GrowVMap(std::uint64_t size, std::uint64_t* newSize) = 0;               // 54
    virtual std::uint64_t GetVMapSize() = 0;                                                      // 55
    virtual std::uint32_t OpenSnapshotLUByUID(std::uint32_t uid, std::uint32_t* lun) = 0;         // 56
    virtual std::uint32_t CloseSnapshotLU(std::uint32_t lun) = 0;                                 // 57
    virtual std::uint32_t GetLUList(TN_CORE_LU_LIST_ENTRY* entries, std::uint32_t count,
                                    std::uint32_t* written) = 0;                                  // 58
    virtual std::uint32_t GetNumberOfSnapshots(std::uint32_t lun, std::uint32_t* count) = 0;      // 59
    virtual std::uint32_t GetSnapshotList(std::uint32_t lun, TN_CORE_SNAPSHOT_LIST_ENTRY* entries,
                                          std::uint32_t count, std::uint32_t startIndex,
                                          std::uint32_t* written) = 0;                            // 60
    virtual std::uint32_t FastSnapshotCompareContextByUID(std::uint32_t lun, std::uint32_t olderUid,
                                                          std::uint32_t newerUid, std::uint64_t* bound) = 0;  // 61
    virtual std::uint32_t CreateSnapshotCompareContext(std::uint32_t olderUid, std::uint32_t newerUid,
                                                       void* reserved, std::uint32_t* chunksToCompare,
                                                       std::uint64_t* estimate, void** context) = 0;  // 62
    virtual std::uint32_t CloseSnapshotCompareContext(void* context) = 0;                         // 63
    virtual std::uint32_t GetNextDifference(void* context, std::uint64_t* lbas, std::uint32_t count,
                                            std::uint32_t* found, std::uint32_t* chunksCompared) = 0;  // 64
    virtual std::uint32_t RevertToLastSnapshot(std::uint32_t lun) = 0;                            // 65
    virtual std::uint32_t AttachSpaceMonitor(TN_SPACE_MONITOR_CALLBACK monitor, void* userContext) = 0;  // 66
    virtual std::uint32_t DetachSpaceMonitor(TN_SPACE_MONITOR_CALLBACK monitor) = 0;              // 67
    virtual std::uint32_t SetReadonlyState(bool readOnly) = 0;                                    // 68
    virtual bool GetReadonlyState() = 0;                                                          // 69
    virtual void Reserved70() = 0;                                                                // 70
    virtual void Reserved71() = 0;                                                                // 71
    virtual void TraceLUList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) = 0;  // 72
    virtual void TraceSSList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) = 0;  // 73
    virtual void TraceMapChunk(std::uint32_t pageIndex, std::uint32_t slot, bool verbose) = 0;    // 74
    virtual void ReportEventA(std::uint16_t code, ...) = 0;                                       // 75
    virtual std::uint32_t PhysicalRead(const TN_CORE_PAGE_ADDRESS* address, void* buffer,
                                       std::uint32_t length) = 0;                                 // 76
    virtual std::uint32_t PrintPageMap(std::uint32_t pageCount) = 0;                              // 77
    virtual std::uint32_t PrintSegmentMap() = 0;                                                  // 78
    virtual bool IsPageExisting(std::uint32_t pageIndex) = 0;                                     // 79
    virtual std::uint32_t GetDataHash(std::uint64_t vlba, std::uint8_t hash[32], std::uint64_t* page) = 0;  // 80
    virtual std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) = 0;  // 81
    virtual bool IsCanceled() = 0;                                                                // 82

protected:
    CTarnixCoreBase() = default;
    CTarnixCoreBase(const CTarnixCoreBase&) = delete;
    CTarnixCoreBase& operator=(const CTarnixCoreBase&) = delete;
};

// ---------------------------------------------------------------------------
// The library's exports (C++ linkage).

// *out must be null; it receives the new object (null when memory is short,
// with result 0). 487 for a null out or a non-null *out (left untouched).
TN_CORE_EXPORT std::uint32_t CreateTarnixCoreObjectOld(CTarnixCoreBase** out);
// Saves what the object must save and releases it; null is ignored. Always 0.
TN_CORE_EXPORT std::uint32_t DestroyTarnixCoreObjectOld(CTarnixCoreBase* core);
// The library version, 0 (the second half of TN_CORE_VERSION).
TN_CORE_EXPORT std::uint16_t GetTarnixCoreOldVersion();
// Sets the trace threshold (0 errors, 1 warnings, 2 information). Always 0.
TN_CORE_EXPORT std::uint32_t SetTarnixCoreOldTraceSet(std::uint32_t level);

// The exports' symbol names, for hosts that load the library with dlopen.
constexpr const char TN_CORE_SYMBOL_CREATE[] = "_Z25CreateTarnixCoreObjectOldPP15CTarnixCoreBase";
constexpr const char TN_CORE_SYMBOL_DESTROY[] = "_Z26DestroyTarnixCoreObjectOldP15CTarnixCoreBase";
constexpr const char TN_CORE_SYMBOL_VERSION[] = "_Z23GetTarnixCoreOldVersionv";
constexpr const char TN_CORE_SYMBOL_TRACE_SET[] = "_Z24SetTarnixCoreOldTraceSetj";
using TN_CORE_CREATE_FUNCTION = std::uint32_t (*)(CTarnixCoreBase**);
using TN_CORE_DESTROY_FUNCTION = std::uint32_t (*)(CTarnixCoreBase*);
using TN_CORE_VERSION_FUNCTION = std::uint16_t (*)();
using TN_CORE_TRACE_SET_FUNCTION = std::uint32_t (*)(std::uint32_t);
