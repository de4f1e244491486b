/*
 * Stores fixed-size map chunks in a live file, reached through a QMCache instance that calls back
 * into this class for the device reads and writes it needs. A table keeps each chunk's
 * little-endian file place and a written flag. A place is handed out past the header area on a
 * chunk's first write and kept afterwards, and the file grows in steps under a lock. Chunk calls
 * take an SSD_MAP_REQUEST from a free list and go to the cache. They finish in
 * SSDReadWriteCallback, which updates the flag and wakes a waiting caller or calls the caller's
 * callback. Initialize must run before any chunk call.
 */
#include "engine/maps/map_chunk_storage_ssd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "compat/win32/text.h"
#include "engine/maps/map_chunk_storage_ssd_internal.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/file.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

using namespace ssd_map;

namespace {

// Rounds to whole sectors; with a 512-byte sector, 700 rounds down to 512 and up to 1024, while
// 1024 stays put both ways.
constexpr std::uint64_t RoundDown(std::uint64_t value) noexcept {
    return value / CTarnixMapChunkStorageSSD::kSectorSize * CTarnixMapChunkStorageSSD::kSectorSize;
}
constexpr std::uint64_t RoundUp(std::uint64_t value) noexcept {
    return RoundDown(value + CTarnixMapChunkStorageSSD::kSectorSize - 1);
}

}  // namespace

// One chunk read or write in flight. Two references while issued: one for
// the completion, one for the issuer; the last one returns the record.
struct CTarnixMapChunkStorageSSD::SSD_MAP_REQUEST {
    // Link for the free list; it is meaningful only while the record sits in that list.
    SSD_MAP_REQUEST* Next = nullptr;
    CTarnixMapChunkStorageSSD* Storage = nullptr;
    // Byte offset in the file where the device transfer starts: the chunk's place, plus, for
    // reads, the sector-aligned start of the range asked for.
    std::uint64_t FileOffset = 0;
    // Bytes the cache moves, always a whole number of sectors.
    std::uint32_t IoLength = 0;
    bool Write = false;
    std::uint8_t PreviousFlag = kNotWritten;  // the chunk's flag before a write was issued
    std::uint32_t ChunkNumber = 0;
    std::uint32_t OffsetInChunk = 0;
    std::uint32_t RequestedSize = 0;
    // This record's own chunk-sized staging area in m_RequestBuffers; reads land here and padded
    // writes are built here.
    std::uint8_t* ChunkBuffer = nullptr;
    const void* IoBuffer = nullptr;  // what a write hands to the cache
    // Where a read's bytes are copied on success; null for writes.
    void* CallerBuffer = nullptr;
    TN_MAP_CHUNK_CALLBACK Callback = nullptr;
    void* Context = nullptr;
    std::atomic<std::int64_t> ReferenceCount{0};
    CTarnixEvent Event;  // auto-reset; set by the completion when Wait
    // Set for calls without a callback: the issuer blocks on Event and reads Status afterwards.
    bool Wait = false;
    std::uint32_t Status = 0;
};

// One device access on behalf of the cache.
struct CTarnixMapChunkStorageSSD::SSD_CACHE_REQUEST {
    SSD_CACHE_REQUEST* Next = nullptr;
    // The cache's completion routine and its context, kept until the device transfer finishes.
    QMCACHE_COMPLETION_ROUTINE Routine = nullptr;
    void* Context = nullptr;
    CTarnixMapChunkStorageSSD* Storage = nullptr;
};

// A stack of free records under a short lock.
template <class Record>
class CTarnixMapChunkStorageSSD::FreeList {
public:
    // LIFO: Push overwrites record->Next, so a record must not be pushed while it is already in
    // the list.
    void Push(Record* record) noexcept {
        std::lock_guard guard(m_Lock);
        record->Next = m_pHead;
        m_pHead = record;
    }
    // Returns null once every record is out.
    Record* Pop() noexcept {
        std::lock_guard guard(m_Lock);
        Record* record = m_pHead;
        if (record != nullptr) {
            m_pHead = record->Next;
        }
        return record;
    }

private:
    std::mutex m_Lock;
    Record* m_pHead = nullptr;
};

// Only stores the geometry and placement; nothing is allocated until Initialize.
CTarnixMapChunkStorageSSD::CTarnixMapChunkStorageSSD(std::uint32_t chunkSize, std::uint32_t chunkCount,
                                                     std::uint16_t numaNode, const GROUP_AFFINITY& affinity) noexcept
    : m_ChunkSize(chunkSize), m_NumberOfChunks(chunkCount), m_NumaNode(numaNode), m_Affinity(affinity) {}

CTarnixMapChunkStorageSSD::~CTarnixMapChunkStorageSSD() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::~CTarnixMapChunkStorageSSD");
    if (m_CacheHandle != nullptr) {
        TN_INFO("Start flushing map chunk cache ...\r\n");
    }
    // The cache flushes through CacheCallbackWrite, which writes to m_pMapFile, so the file is
    // closed only after the cache is gone.
    DestroyCache();
    if (m_pMapFile) {
        m_pMapFile->Close();
    }
}

std::wstring CTarnixMapChunkStorageSSD::NameBase(const std::wstring& prefix) {
    // A prefix ending in a separator names a directory and gets "Storage" appended: "maps\" gives
    // maps\Storage_0.tnmap, while "maps\run" gives maps\run_0.tnmap.
    const bool separator = !prefix.empty() && (prefix.back() == L'\\' || prefix.back() == L'/');
    return separator ? prefix + L"Storage" : prefix;
}

// Opens the first live name that no other storage holds: a new file, or one
// left behind by an earlier run (its content is of no use to anybody).
DWORD CTarnixMapChunkStorageSSD::AcquireLiveFile(CTarnixFileBase& file, const std::wstring& prefix,
                                                 std::uint32_t flags, std::wstring* name, std::string* path) {
    // Names are tried as base_0.tnmap, base_1.tnmap and so on, kMaxLiveFiles of them; name and
    // path are left at the last one tried.
    const std::wstring base = NameBase(prefix);
    for (std::uint32_t n = 0; n < kMaxLiveFiles; ++n) {
        *name = base + L"_" + std::to_wstring(n) + L".tnmap";
        *path = compat::WideToUtf8(*name);
        // A name another storage holds is passed over at once.
        DWORD error = file.Create(path->c_str(), false, kReadWrite, 0, flags | TN_FILE_FLAG_NO_SHARE_WAIT);
        // The first Create fails with ERROR_FILE_EXISTS when the name is already on disk; the
        // second call then opens that file instead.
        if (error == ERROR_FILE_EXISTS) {
            error = file.Create(path->c_str(), true, kReadWrite, 0, flags | TN_FILE_FLAG_NO_SHARE_WAIT);
        }
        // Held by another storage, or renamed away between the two calls.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_FILE_NOT_FOUND && error != ERROR_FILE_EXISTS) {
            // Any other result, success included, ends the search.
            return error;
        }
    }
    // Every name was taken.
    return ERROR_SHARING_VIOLATION;
}

// The checks both initializations share; sets the prefix and the sizes.
DWORD CTarnixMapChunkStorageSSD::SetGeometry(const wchar_t* mapDirPrefix) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::Initialize");
    if (mapDirPrefix == nullptr) {
        TN_ERROR("MapDirPrefix is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // The cache moves whole sectors and chunk places step by m_ChunkSize, so the size must be a
    // non-zero multiple of kSectorSize.
    if (m_ChunkSize == 0 || m_ChunkSize % kSectorSize != 0) {
        TN_ERROR("m_ChunkSize cannot be zero!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // The header area and the staging buffers, one chunk per request, must each fit the 32-bit
    // sizes later passed to Allocate.
    const std::uint64_t buffersBytes = std::uint64_t{kRequestCount} * m_ChunkSize;
    if (m_NumberOfChunks == 0 || HeaderAreaSize(m_ChunkSize, m_NumberOfChunks) > UINT32_MAX ||
        buffersBytes > UINT32_MAX) {
        TN_ERROR("m_NumberOfChunks cannot be zero!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Refuses a second set-up while a file is open.
    if (m_pMapFile && m_pMapFile->IsOpen()) {
        TN_ERROR("Logical error: Map file has already opened\r\n");
        return ERROR_INVALID_STATE;
    }
    try {
        m_MapDirPrefix = mapDirPrefix;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_HeaderAreaSize = HeaderAreaSize(m_ChunkSize, m_NumberOfChunks);
    // The file can hold the header area plus one place per chunk and no more; CheckAndGrowMapFile
    // refuses any place past this.
    m_MaxFileSize = m_HeaderAreaSize + std::uint64_t{m_NumberOfChunks} * m_ChunkSize;
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageSSD::InitializeForReading(const wchar_t* mapDirPrefix) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::InitializeForReading",
                         "0x" TN_PTR ", %ls", TnPtr(mapDirPrefix), mapDirPrefix != nullptr ? mapDirPrefix : L"");
    // Sets the geometry only: no cache, request records, table or file are made.
    TN_RETURN(SetGeometry(mapDirPrefix));
}

DWORD CTarnixMapChunkStorageSSD::Initialize(const wchar_t* mapDirPrefix) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::Initialize", "0x" TN_PTR ", %ls",
                         TnPtr(mapDirPrefix), mapDirPrefix != nullptr ? mapDirPrefix : L"");
    DWORD error = SetGeometry(mapDirPrefix);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A cache failure is reported as ERROR_INVALID_PARAMETER; its own code is only logged.
    error = CreateCache();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to initialize the map chunk storage cache! Status (%u)\r\n", error);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t buffersBytes = std::uint64_t{kRequestCount} * m_ChunkSize;
    // kRequestCount caps both the chunk requests in flight and the device transfers the cache may
    // have in flight.
    m_pRequests.reset(new (std::nothrow) SSD_MAP_REQUEST[kRequestCount]);
    m_pRequestList.reset(new (std::nothrow) FreeList<SSD_MAP_REQUEST>);
    m_pCacheRequests.reset(new (std::nothrow) SSD_CACHE_REQUEST[kRequestCount]);
    m_pCacheRequestList.reset(new (std::nothrow) FreeList<SSD_CACHE_REQUEST>);
    m_pMapFile.reset(new CTarnixFileAsync(m_Affinity));
    if (!m_pRequests || !m_pRequestList || !m_pCacheRequests || !m_pCacheRequestList || !m_pMapFile ||
        m_RequestBuffers.Allocate(static_cast<std::uint32_t>(buffersBytes), false) != ERROR_SUCCESS) {
        TN_ERROR("Failed allocating read buffer\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Request i stages through bytes i*m_ChunkSize onward of m_RequestBuffers; with 4096-byte
    // chunks, request 2 uses bytes 8192..12287.
    for (std::uint32_t i = 0; i < kRequestCount; ++i) {
        SSD_MAP_REQUEST& request = m_pRequests[i];
        request.Storage = this;
        request.ChunkBuffer = m_RequestBuffers.Bytes() + std::uint64_t{i} * m_ChunkSize;
        error = request.Event.Create(false);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Event was not created. Status (%u)\r\n", error);
            TN_RETURN(ERROR_GEN_FAILURE);
        }
        m_pRequestList->Push(&request);
        m_pCacheRequests[i].Storage = this;
        m_pCacheRequestList->Push(&m_pCacheRequests[i]);
    }
    // One kTableEntrySize entry per chunk: an 8-byte little-endian place, then the written flag at
    // byte 8.
    const std::uint64_t tableBytes = std::uint64_t{kTableEntrySize} * m_NumberOfChunks;
    error = m_TableBuffer.Allocate(static_cast<std::uint32_t>(tableBytes), true);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed allocating buffer for the chunk map! Status (%u).\r\n", error);
        TN_RETURN(error);
    }
    m_pTable = m_TableBuffer.Bytes();
    error = m_GrowLock.Create();
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The live file is opened last; it uses the prefix and header area set by SetGeometry.
    TN_RETURN(OpenLiveFile());
}

DWORD CTarnixMapChunkStorageSSD::CreateCache() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::Initialize");
    // Passes this as the context of CacheCallbackRead and CacheCallbackWrite, through which the
    // cache reaches the file.
    const std::int32_t result = QMCache_Create(&m_CacheHandle, 3, 8, 16, kSectorSize, 5000, 0, 0, this,
                                               &CacheCallbackRead, &CacheCallbackWrite, 0);
    if (result != 0) {
        // A null handle tells DestroyCache there is nothing to flush.
        m_CacheHandle = nullptr;
        return static_cast<DWORD>(result);
    }
    TN_ERROR("Storage cache successfully created! handle = 0x" TN_PTR ", mode = %u, flags = %u, size = %u\r\n",
             TnPtr(m_CacheHandle), 3u, 8u, 16u);
    return ERROR_SUCCESS;
}

// Waits for every request in flight; no callback runs afterwards.
void CTarnixMapChunkStorageSSD::DestroyCache() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::DestroyCache");
    if (m_CacheHandle != nullptr) {
        // Pending cached data is flushed before the cache is destroyed; a flush error is only
        // logged.
        const DWORD error = QMCache_FlushAllData(m_CacheHandle, 1);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error flushing cache (%u)!\n", error);
        }
        QMCache_Destroy(m_CacheHandle);
        // Cleared so that a second call does nothing.
        m_CacheHandle = nullptr;
    }
}

// A fresh live file of header-area size; chunks get places from A on.
DWORD CTarnixMapChunkStorageSSD::OpenLiveFile() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::Initialize");
    std::wstring name;
    std::string path;
    // AcquireLiveFile picks the first free numbered name under m_MapDirPrefix.
    DWORD error = AcquireLiveFile(*m_pMapFile, m_MapDirPrefix, kMapFileFlags, &name, &path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open file '%ls'! Status (%u)\r\n", name.c_str(), error);
        return error;
    }
    // The file starts as just the header area; chunk places are added by CheckAndGrowMapFile.
    error = m_pMapFile->SetFileSize(m_HeaderAreaSize, true);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("Failed to resize file '%s' to '%llu'! Status (%u)\r\n", path.c_str(),
                   static_cast<unsigned long long>(m_HeaderAreaSize), error);
        // Closed so a failed open leaves no file held; later writes then fail with
        // ERROR_INVALID_STATE.
        m_pMapFile->Close();
        return error;
    }
    TN_INFO("File '%s' has been successfully resized to '%llu'.\r\n", path.c_str(),
            static_cast<unsigned long long>(m_HeaderAreaSize));
    m_CurrentName = std::move(name);
    m_CurrentPath = std::move(path);
    m_FileSize = m_HeaderAreaSize;
    // Both start at the end of the header area: the first chunk written gets that place, the next
    // one m_ChunkSize further, and so on.
    m_NextWriteOffset = m_HeaderAreaSize;
    return ERROR_SUCCESS;
}

std::uint64_t CTarnixMapChunkStorageSSD::ChunkPlace(std::uint32_t chunkNumber) const noexcept {
    // Out-of-range chunks and a missing table read as place 0, the same as a chunk that has no
    // place yet.
    return chunkNumber < m_NumberOfChunks && m_pTable != nullptr ? TnLoadLe64(Entry(chunkNumber)) : 0;
}

bool CTarnixMapChunkStorageSSD::IsChunkWritten(std::uint32_t chunkNumber) const noexcept {
    return chunkNumber < m_NumberOfChunks && m_pTable != nullptr && IsReadable(WrittenFlag(chunkNumber));
}

std::uint8_t CTarnixMapChunkStorageSSD::WrittenFlag(std::uint32_t chunkNumber) const noexcept {
    // Byte 8 of the entry, read with acquire to pair with SetWrittenFlag's release.
    return std::atomic_ref<std::uint8_t>(Entry(chunkNumber)[8]).load(std::memory_order_acquire);
}

void CTarnixMapChunkStorageSSD::SetWrittenFlag(std::uint32_t chunkNumber, std::uint8_t flag) noexcept {
    // Release makes the place stored just before, in GetChunkWriteOffset, visible to a reader that
    // sees the new flag.
    std::atomic_ref<std::uint8_t>(Entry(chunkNumber)[8]).store(flag, std::memory_order_release);
}

void CTarnixMapChunkStorageSSD::AccountFlag(std::uint8_t from, std::uint8_t to) noexcept {
    // m_FailedChunks counts chunks whose flag blocks saving. It moves only when a change crosses
    // between blocking and non-blocking, so callers pass the current flag as from before setting
    // the new one.
    if (!BlocksSaving(from) && BlocksSaving(to)) {
        m_FailedChunks.fetch_add(1);
    } else if (BlocksSaving(from) && !BlocksSaving(to)) {
        m_FailedChunks.fetch_sub(1);
    }
}

void CTarnixMapChunkStorageSSD::NoteWriteRefused(std::uint32_t chunkNumber, DWORD error) noexcept {
    const std::uint8_t from = WrittenFlag(chunkNumber);
    // A chunk whose flag was readable is marked kWriteRefused, any other kWriteFailed.
    const std::uint8_t to = IsReadable(from) ? kWriteRefused : kWriteFailed;
    AccountFlag(from, to);
    SetWrittenFlag(chunkNumber, to);
    m_LastWriteError.store(error);
}

DWORD CTarnixMapChunkStorageSSD::GetChunkWriteOffset(std::uint32_t chunkNumber, std::uint64_t* offset) {
    // A chunk keeps its place for life: only its first write, or the first after
    // RelocateChunksBelow cleared the place, takes a new one.
    std::uint64_t place = TnLoadLe64(Entry(chunkNumber));
    if (place == 0) {
        // Places are taken in chunk-size steps without a lock; with a 4096-byte header area and
        // 1024-byte chunks, the first three taken are 4096, 5120 and 6144.
        place = m_NextWriteOffset.fetch_add(m_ChunkSize);
        const DWORD error = CheckAndGrowMapFile(place);
        if (error != ERROR_SUCCESS) {
            // Give the place back unless a later one was taken meanwhile: the
            // file has room for exactly N places.
            std::uint64_t next = place + m_ChunkSize;
            m_NextWriteOffset.compare_exchange_strong(next, place);
            *offset = 0;
            return error;
        }
        // Stored only once the file is known to cover the place, so a failed growth leaves the
        // entry at 0.
        TnStoreLe64(Entry(chunkNumber), place);
    }
    *offset = place;
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageSSD::CheckAndGrowMapFile(std::uint64_t offset) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::CheckAndGrowMapFile");
    // The whole chunk must fit: a place at offset needs the file to reach offset + m_ChunkSize.
    const std::uint64_t end = offset + m_ChunkSize;
    if (end > m_MaxFileSize) {
        TN_ERROR("Failed to resize file '%ls'! Logical error!!! write offset exceed maximum file size. MaxFileSize = "
                 "%llu, offset = %llu, NumberOfChunk = %u\r\n",
                 m_CurrentName.c_str(), static_cast<unsigned long long>(m_MaxFileSize),
                 static_cast<unsigned long long>(offset), m_NumberOfChunks);
        return ERROR_INVALID_INDEX;
    }
    // Fast path: the file already covers the place.
    if (end <= m_FileSize.load(std::memory_order_acquire)) {
        return ERROR_SUCCESS;
    }
    CTarnixCriticalLock lock(&m_GrowLock);
    // Checked again under the lock because another writer may have grown the file while this one
    // waited.
    if (end <= m_FileSize.load(std::memory_order_acquire)) {
        TN_ERROR("File has already extended\r\n");
        return ERROR_SUCCESS;
    }
    // Grows by kGrowChunks places at a time, so most writes skip the lock, and never past
    // m_MaxFileSize.
    const std::uint64_t newSize = std::min(m_MaxFileSize, offset + std::uint64_t{kGrowChunks} * m_ChunkSize);
    const DWORD error = m_pMapFile->SetFileSize(newSize, true);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("Failed to resize file '%s' to '%llu'! Status (%u)\r\n", m_CurrentPath.c_str(),
                   static_cast<unsigned long long>(newSize), error);
        return error;
    }
    m_FileExtensions.fetch_add(1);
    // Published only after the resize, so the lock-free check above never sees a size the file
    // does not yet have.
    m_FileSize.store(newSize, std::memory_order_release);
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageSSD::Grow(std::uint32_t newChunkCount) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::Grow", "%u", newChunkCount);
    // Only a larger count is taken; an equal or smaller one, or a missing table, is refused.
    if (m_pTable == nullptr || newChunkCount <= m_NumberOfChunks) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t headerArea = HeaderAreaSize(m_ChunkSize, newChunkCount);
    const std::uint64_t tableBytes = std::uint64_t{kTableEntrySize} * newChunkCount;
    if (headerArea > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Reallocated before anything else changes, so a failure here leaves the count, limits and
    // offsets as they were.
    DWORD error = m_TableBuffer.Reallocate(static_cast<std::uint32_t>(tableBytes), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pTable = m_TableBuffer.Bytes();
    // New places start past the larger header area; the file may now hold
    // the larger count's places.
    m_MaxFileSize = headerArea + std::uint64_t{newChunkCount} * m_ChunkSize;
    std::uint64_t next = m_NextWriteOffset.load();
    // Lifts the next place to at least the new header area and never lowers it; the loop retries
    // only when another thread moved the value meanwhile.
    while (next < headerArea && !m_NextWriteOffset.compare_exchange_weak(next, headerArea)) {
    }
    // Chunks whose places now fall inside the larger header area are moved out before the new
    // count takes effect.
    error = RelocateChunksBelow(headerArea);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Set last, because RelocateChunksBelow reads and writes under the old count's range checks.
    m_HeaderAreaSize = headerArea;
    m_NumberOfChunks = newChunkCount;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixMapChunkStorageSSD::RelocateChunksBelow(std::uint64_t headerArea) {
    CTarnixBuffer chunk;
    // One chunk of scratch space; if it cannot be had, the loop never runs and the allocation
    // error is returned.
    DWORD error = chunk.Allocate(m_ChunkSize, false);
    for (std::uint32_t c = 0; error == ERROR_SUCCESS && c < m_NumberOfChunks; ++c) {
        const std::uint64_t place = TnLoadLe64(Entry(c));
        // Unplaced chunks and chunks already past the new header area stay where they are.
        if (place == 0 || place >= headerArea) {
            continue;
        }
        const std::uint8_t flag = WrittenFlag(c);
        if (!IsReadable(flag)) {
            TnStoreLe64(Entry(c), 0);  // nothing there to keep: a later write takes a new place
            continue;
        }
        // Read whole, then the place is cleared so WriteChunk takes a fresh place beyond the
        // header area; both calls wait for completion.
        error = ReadChunk(c, 0, m_ChunkSize, chunk.Bytes());
        if (error == ERROR_SUCCESS) {
            TnStoreLe64(Entry(c), 0);
            error = WriteChunk(c, m_ChunkSize, chunk.Bytes());
        }
        // The first failure stops the loop; the chunk's flag, failure count and place are put back
        // to how they were before this chunk.
        if (error != ERROR_SUCCESS) {
            // The old place still holds the chunk: it stays there.
            AccountFlag(WrittenFlag(c), flag);
            SetWrittenFlag(c, flag);
            TnStoreLe64(Entry(c), place);
        }
    }
    return error;
}

CTarnixMapChunkStorageSSD::SSD_MAP_REQUEST* CTarnixMapChunkStorageSSD::TakeRequest() {
    SSD_MAP_REQUEST* request = m_pRequestList->Pop();
    if (request != nullptr) {
        // Two references: one the issuer drops in IssueRequest, one the completion drops in
        // SSDReadWriteCallback.
        request->ReferenceCount.store(2, std::memory_order_relaxed);
        request->Status = ERROR_SUCCESS;
    }
    // Null when every record is in flight; callers then fail with ERROR_GEN_FAILURE.
    return request;
}

void CTarnixMapChunkStorageSSD::DropReference(SSD_MAP_REQUEST* request) {
    // The last holder clears the callback and returns the record; nothing may touch it after that.
    if (request->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        request->Callback = nullptr;
        request->Storage->m_pRequestList->Push(request);
    }
}

DWORD CTarnixMapChunkStorageSSD::WriteChunk(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::WriteChunk");
    if (buffer == nullptr) {
        TN_ERROR("Failed: pBuffer == NULL! %u 0x" TN_PTR "\r\n", chunkNumber, TnPtr(buffer));
        return ERROR_INVALID_PARAMETER;
    }
    // With no callback the async call waits for completion, so the code returned is the final
    // result.
    const DWORD error = WriteChunkAsync(chunkNumber, size, buffer, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Write failed, status=%u. %u 0x" TN_PTR "\r\n", error, chunkNumber, TnPtr(buffer));
    }
    return error;
}

DWORD CTarnixMapChunkStorageSSD::ReadChunk(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size,
                                           void* buffer) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::ReadChunk");
    if (buffer == nullptr) {
        TN_ERROR("Failed: pBuffer == NULL! %u %u %u 0x" TN_PTR "\r\n", chunkNumber, offset, size, TnPtr(buffer));
        return ERROR_INVALID_PARAMETER;
    }
    // With no callback the async read waits, so the buffer is filled when this returns success.
    const DWORD error = ReadChunkAsync(chunkNumber, offset, size, buffer, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Read failed, status=%u. %u %u %u 0x" TN_PTR "\r\n", error, chunkNumber, offset, size,
                 TnPtr(buffer));
    }
    return error;
}

DWORD CTarnixMapChunkStorageSSD::UnmapChunk(std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::UnmapChunk");
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number is out of range! ChunkNumber=%u NumberOfChunks=%u\r\n", chunkNumber,
                 m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    // Only the flag goes back to kNotWritten; the place stays in the table, so the chunk's next
    // write reuses it.
    AccountFlag(WrittenFlag(chunkNumber), kNotWritten);
    SetWrittenFlag(chunkNumber, kNotWritten);
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageSSD::WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                                                 TN_MAP_CHUNK_CALLBACK callback, void* context) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::WriteChunkAsync");
    if (buffer == nullptr) {
        TN_ERROR("Failed: pBuffer == NULL!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (size == 0) {
        TN_ERROR("Failed: WriteSize == 0!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Writes always start at the chunk's first byte; size may be anything from 1 to m_ChunkSize.
    if (size > m_ChunkSize) {
        TN_ERROR("Invalid size passed! ChunkNumber=%u WriteSize=%u\r\n", chunkNumber, size);
        return ERROR_INVALID_PARAMETER;
    }
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number is out of range! ChunkNumber=%u NumberOfChunks=%u\r\n", chunkNumber,
                 m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_pMapFile->IsOpen()) {
        TN_ERROR("No map file is open\r\n");
        return ERROR_INVALID_STATE;
    }
    std::uint64_t offset = 0;
    // Takes the chunk's place, or a new one if it has none; a failure marks the chunk through
    // NoteWriteRefused.
    DWORD error = GetChunkWriteOffset(chunkNumber, &offset);
    if (error != ERROR_SUCCESS) {
        NoteWriteRefused(chunkNumber, error);
        return error;
    }
    SSD_MAP_REQUEST* request = TakeRequest();
    if (request == nullptr) {
        TN_ERROR("LOGICAL ERROR!!! pContext in entry at [0x" TN_PTR
                 "] is NULL. Failed to allocate request container\r\n",
                 TnPtr(this));
        // The place stays assigned even though nothing is written to it.
        NoteWriteRefused(chunkNumber, ERROR_GEN_FAILURE);
        return ERROR_GEN_FAILURE;
    }
    request->Write = true;
    request->FileOffset = offset;
    request->IoLength = static_cast<std::uint32_t>(RoundUp(size));
    request->ChunkNumber = chunkNumber;
    request->OffsetInChunk = 0;
    request->RequestedSize = size;
    request->CallerBuffer = nullptr;
    request->IoBuffer = buffer;
    // With a 512-byte sector, a 700-byte write moves 1024 bytes, the caller's 700 and then 324
    // zeros; sectors past that keep what the file already held.
    if (request->IoLength != size) {
        // The cache moves whole sectors: pad a partial last sector with zeros.
        std::memcpy(request->ChunkBuffer, buffer, size);
        std::memset(request->ChunkBuffer + size, 0, request->IoLength - size);
        request->IoBuffer = request->ChunkBuffer;
    }
    request->Callback = callback;
    request->Context = context;
    // No callback means the caller blocks in IssueRequest.
    request->Wait = callback == nullptr;
    // The old flag is kept for accounting at completion and for restoring on refusal; from here on
    // the chunk reads as written, even before the transfer finishes.
    request->PreviousFlag = WrittenFlag(chunkNumber);
    SetWrittenFlag(chunkNumber, kWritten);
    // Returns ERROR_IO_PENDING for callback calls, and the completion status for waiting calls.
    error = IssueRequest(request);
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) {
        TN_ERROR("Write to file failed ( Offset in bytes - %llu, Buffer address - " TN_PTR
                 ", IO length - %u )! Status (%u).\r\n",
                 static_cast<unsigned long long>(offset), TnPtr(buffer), static_cast<unsigned>(RoundUp(size)),
                 error);
    }
    return error;
}

DWORD CTarnixMapChunkStorageSSD::ReadChunkAsync(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size,
                                                void* buffer, TN_MAP_CHUNK_CALLBACK callback, void* context) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::ReadChunkAsync");
    if (size == 0) {
        TN_ERROR("Failed: ReadSize == 0!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        TN_ERROR("Failed: pBuffer == NULL!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number is out of range! ChunkNumber=%u NumberOfChunks=%u\r\n", chunkNumber,
                 m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    // Summed in 64 bits so an offset near 2^32 cannot wrap past the check: 0xFFFFFFF0 + 0x20 is
    // 0x100000010, larger than any chunk.
    if (std::uint64_t{offset} + size > m_ChunkSize) {
        TN_ERROR("Invalid offset passed! ChunkNumber=%u OffsetInBytes=%u ReadSize=%u\r\n", chunkNumber, offset,
                 size);
        return ERROR_INVALID_PARAMETER;
    }
    // A chunk with nothing readable yields zeros without device access; with a callback, it is
    // called inline and ERROR_IO_PENDING is still returned, as for a real async read.
    if (!IsReadable(WrittenFlag(chunkNumber))) {
        std::memset(buffer, 0, size);
        if (callback == nullptr) {
            return ERROR_SUCCESS;
        }
        callback(chunkNumber, context, ERROR_SUCCESS);
        return ERROR_IO_PENDING;
    }
    SSD_MAP_REQUEST* request = TakeRequest();
    if (request == nullptr) {
        TN_ERROR("LOGICAL ERROR!!! Failed to allocate request container\r\n");
        return ERROR_GEN_FAILURE;
    }
    // The cache moves whole sectors: read the sectors that hold the range.
    const std::uint64_t first = RoundDown(offset);
    request->Write = false;
    // The sectors land at the same offsets inside ChunkBuffer, so the wanted bytes start at
    // ChunkBuffer + offset.
    request->FileOffset = TnLoadLe64(Entry(chunkNumber)) + first;
    request->IoLength = static_cast<std::uint32_t>(RoundUp(std::uint64_t{offset} + size) - first);
    request->ChunkNumber = chunkNumber;
    request->OffsetInChunk = offset;
    request->RequestedSize = size;
    request->CallerBuffer = buffer;
    request->IoBuffer = nullptr;
    request->Callback = callback;
    request->Context = context;
    request->Wait = callback == nullptr;
    return IssueRequest(request);
}

// Hands the request to the cache and settles the issuer's side. A refused
// request never completes: both references go here and the callback is not
// called.
DWORD CTarnixMapChunkStorageSSD::IssueRequest(SSD_MAP_REQUEST* request) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::WriteChunkAsync");
    // Copied first: once the cache takes the request, its completion may drop the last reference
    // and the record may be reused.
    const bool wait = request->Wait;
    const bool write = request->Write;
    const std::uint32_t chunkNumber = request->ChunkNumber;
    const DWORD result = ReadWriteWithCache(request);
    if (result != ERROR_SUCCESS && result != ERROR_IO_PENDING) {
        if (write) {
            // The previous flag is restored before NoteWriteRefused so the failure count moves
            // from the chunk's real earlier state.
            SetWrittenFlag(chunkNumber, request->PreviousFlag);  // the place was not touched
            NoteWriteRefused(chunkNumber, result);
        }
        // No completion will come, so the issuer drops both references at once and the record
        // returns to the list.
        request->ReferenceCount.store(1, std::memory_order_relaxed);
        DropReference(request);
        return result;
    }
    // The completion keeps its own reference and reports through the callback.
    if (!wait) {
        DropReference(request);
        return ERROR_IO_PENDING;
    }
    // Status is written before the completion sets the event, so it is final here.
    DWORD error = request->Event.Wait();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%s Event for request ChunkNumber = %u, Offset = %u, ReadWriteSize = %u, RequestSize = %u, Request "
                 "= [0x" TN_PTR "]  was not signaled.\r\n",
                 write ? "Write" : "Read", chunkNumber, request->OffsetInChunk, request->IoLength,
                 request->RequestedSize, TnPtr(request));
    } else {
        error = request->Status;
    }
    DropReference(request);
    return error;
}

DWORD CTarnixMapChunkStorageSSD::ReadWriteWithCache(SSD_MAP_REQUEST* request) {
    // The cache works in sector units: the byte offset and length become a start sector and a
    // sector count.
    const std::uint64_t lba = request->FileOffset / kSectorSize;
    const std::uint32_t sectors = request->IoLength / kSectorSize;
    std::uint32_t result = 0;
    if (request->Write) {
        result = QMCache_Write(m_CacheHandle, lba, sectors, const_cast<void*>(request->IoBuffer), request->IoLength,
                               0, &CacheRequestComplete, request);
    } else {
        // Read into the staging buffer at the aligned start, so each byte sits at its own offset
        // within the chunk.
        result = QMCache_Read(m_CacheHandle, lba, sectors, request->ChunkBuffer + RoundDown(request->OffsetInChunk),
                              request->IoLength, 0, &CacheRequestComplete, request);
    }
    // The cache's pending code becomes the one that this class's callers test for.
    if (result == ERROR_QM_PENDING) {
        result = ERROR_IO_PENDING;
    }
    TN_TRACE(TN_TRACE_INFO, "--- CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::ReadWriteWithCache (line #%d) %u\r\n",
             __LINE__, result);
    return result;
}

void CTarnixMapChunkStorageSSD::CacheRequestComplete(void* request, std::uint32_t bytes, std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::CacheRequestComplete");
    if (request == nullptr) {
        TN_ERROR("Logical Error: CallbackContext == 0!!!\r\n");
        return;
    }
    SSDReadWriteCallback(bytes, static_cast<SSD_MAP_REQUEST*>(request), status);
}

void CTarnixMapChunkStorageSSD::SSDReadWriteCallback(std::uint32_t bytes, SSD_MAP_REQUEST* request,
                                                     std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::SSDReadWriteCallback");
    if (request == nullptr) {
        TN_ERROR("Logical Error: CallbackContext == 0!!!\r\n");
        return;
    }
    CTarnixMapChunkStorageSSD* storage = request->Storage;
    // A transfer shorter than asked for counts as a fault even when the cache reported success.
    if (status == ERROR_SUCCESS && bytes < request->IoLength) {
        status = request->Write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    }
    if (request->Write) {
        // A failed write leaves the place's content unknown.
        const std::uint8_t flag = status == ERROR_SUCCESS ? kWritten : kWriteFailed;
        storage->AccountFlag(request->PreviousFlag, flag);
        storage->SetWrittenFlag(request->ChunkNumber, flag);
        if (status != ERROR_SUCCESS) {
            storage->m_LastWriteError.store(status);
            TN_ERROR("Write of chunk [%u] at [%llu] failed (%u)\r\n", request->ChunkNumber,
                     static_cast<unsigned long long>(request->FileOffset), status);
        }
    } else if (status == ERROR_SUCCESS && request->CallerBuffer != nullptr) {
        // Only a successful read with a destination copies; the wanted bytes sit at their in-chunk
        // offset in ChunkBuffer.
        std::memcpy(request->CallerBuffer, request->ChunkBuffer + request->OffsetInChunk, request->RequestedSize);
    }
    // Stored before the event is set so a waiting issuer reads the final status.
    request->Status = status;
    const TN_MAP_CHUNK_CALLBACK callback = request->Callback;
    // Cleared before the call so the callback runs at most once for this request.
    request->Callback = nullptr;
    if (callback != nullptr) {
        callback(request->ChunkNumber, request->Context, status);
    }
    if (request->Wait) {
        request->Event.Set();
    }
    // After this the record may already be back in the free list, so nothing touches it.
    DropReference(request);
}

std::uint32_t CTarnixMapChunkStorageSSD::CacheCallbackRead(void* storage, std::uint64_t lba, std::uint64_t sectors,
                                                           void* buffer, std::uint32_t bytes,
                                                           QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    // Device read hook given to QMCache_Create; the storage arrives as its first argument.
    return CacheCallback(false, storage, lba, sectors, buffer, bytes, routine, context);
}

std::uint32_t CTarnixMapChunkStorageSSD::CacheCallbackWrite(void* storage, std::uint64_t lba, std::uint64_t sectors,
                                                            void* buffer, std::uint32_t bytes,
                                                            QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    return CacheCallback(true, storage, lba, sectors, buffer, bytes, routine, context);
}

std::uint32_t CTarnixMapChunkStorageSSD::CacheCallback(bool write, void* storage, std::uint64_t lba,
                                                       std::uint64_t sectors, void* buffer, std::uint32_t,
                                                       QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    auto* self = static_cast<CTarnixMapChunkStorageSSD*>(storage);
    // The length comes from the sector count; the byte-count argument is ignored.
    const std::uint64_t length = sectors * kSectorSize;
    if (length > UINT32_MAX) {
        return ERROR_INVALID_PARAMETER;
    }
    // Device transfers draw from their own pool of kRequestCount records, separate from the chunk
    // requests.
    SSD_CACHE_REQUEST* record = self->m_pCacheRequestList->Pop();
    if (record == nullptr) {
        return ERROR_GEN_FAILURE;  // the cache fails this request; no routine call
    }
    record->Routine = routine;
    record->Context = context;
    const std::uint64_t offset = lba * kSectorSize;
    const auto size = static_cast<std::uint32_t>(length);
    const DWORD error =
        write ? self->m_pMapFile->SeekWrite(offset, buffer, size, &SSDReadWriteFromCacheCallback, record)
              : self->m_pMapFile->SeekRead(offset, buffer, size, nullptr, &SSDReadWriteFromCacheCallback, record);
    // A refused transfer returns its record and passes the file's error on to the cache.
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) {
        self->m_pCacheRequestList->Push(record);
        return error;
    }
    // Any transfer the file accepted is reported as pending; the cache learns its result from
    // SSDReadWriteFromCacheCallback.
    return ERROR_IO_PENDING;
}

void CTarnixMapChunkStorageSSD::SSDReadWriteFromCacheCallback(std::uint32_t bytes, void* context,
                                                              std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::SSDReadWriteFromCacheCallback");
    auto* record = static_cast<SSD_CACHE_REQUEST*>(context);
    if (record == nullptr) {
        TN_ERROR("Logical Error: CallbackContext == 0!!!\r\n");
        return;
    }
    // Routine and context are copied out because the record is pushed back before the routine
    // runs.
    const QMCACHE_COMPLETION_ROUTINE routine = record->Routine;
    void* routineContext = record->Context;
    if (routine == nullptr) {
        TN_ERROR("Logical Error: Callback == 0!!!\r\n");
        return;
    }
    // Returned first so the routine can start another device transfer with the freed record.
    record->Storage->m_pCacheRequestList->Push(record);
    routine(routineContext, bytes, status);
}

DWORD CTarnixMapChunkStorageSSD::CreateCopy(CTarnixMapChunkStorage** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::CreateCopy");
    *out = nullptr;
    // Same geometry and placement, but a fresh storage: Initialize opens another live file, so the
    // copy starts with no chunks written.
    auto* copy = new (std::nothrow) CTarnixMapChunkStorageSSD(m_ChunkSize, m_NumberOfChunks, m_NumaNode, m_Affinity);
    if (copy == nullptr) {
        TN_ERROR("Failed to allocate memory for CTarnixMapChunkStorageSSD\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    const DWORD error = copy->Initialize(m_MapDirPrefix.c_str());
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Initialize failed with error (%u)\r\n", error);
        // A failed copy is deleted and *out stays null.
        delete copy;
        TN_RETURN(error);
    }
    *out = copy;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld::Tarnix
