// The SSD storage's saved states: the map-file header, SaveState (which
// turns the live file into a state file) and CheckState / LoadState (which
// validate a state file and adopt it as the live file again).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "compat/win32/text.h"
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/map_chunk_storage_ssd_internal.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/file.h"
#include "engine/platform/file_io.h"
#include "engine/platform/file_object.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

using namespace ssd_map;

namespace ssd_map {

// The fields at the start of the map file.
struct MapHeader {
    std::uint32_t Version = 0;
    std::uint64_t TimeStamp = 0;
    std::uint64_t DeviceUid = 0;
    std::uint32_t ChunkSize = 0;
    std::uint32_t ChunkCount = 0;
};

}  // namespace ssd_map

namespace {

constexpr std::uint32_t kVersionAt = 0;
constexpr std::uint32_t kTimeStampAt = 4;
constexpr std::uint32_t kDeviceUidAt = 12;
constexpr std::uint32_t kChunkSizeAt = 20;
constexpr std::uint32_t kChunkCountAt = 24;
constexpr std::uint32_t kSealMagicAt = 28;
constexpr std::uint32_t kSealCrcAt = 36;
constexpr std::uint32_t kFieldsEnd = 40;  // zeros from here up to the table
static_assert(kFieldsEnd <= CTarnixMapChunkStorageSSD::kHeaderSize);
// "TnMapSl1": the file carries a seal, a CRC over the header (its CRC field
// taken as 0), the chunk table and every written chunk in chunk order.
constexpr std::uint64_t kSealMagic = 0x316C5370614D6E54ull;

// `bytes` holds kHeaderSize zeroed bytes.
void EncodeHeader(const MapHeader& header, std::uint8_t* bytes) noexcept {
    TnStoreLe32(bytes + kVersionAt, header.Version);
    TnStoreLe64(bytes + kTimeStampAt, header.TimeStamp);
    TnStoreLe64(bytes + kDeviceUidAt, header.DeviceUid);
    TnStoreLe32(bytes + kChunkSizeAt, header.ChunkSize);
    TnStoreLe32(bytes + kChunkCountAt, header.ChunkCount);
}

MapHeader DecodeHeader(const std::uint8_t* bytes) noexcept {
    MapHeader header;
    header.Version = TnLoadLe32(bytes + kVersionAt);
    header.TimeStamp = TnLoadLe64(bytes + kTimeStampAt);
    header.DeviceUid = TnLoadLe64(bytes + kDeviceUidAt);
    header.ChunkSize = TnLoadLe32(bytes + kChunkSizeAt);
    header.ChunkCount = TnLoadLe32(bytes + kChunkCountAt);
    return header;
}

// The seal's CRC as far as the header and the table go; the chunks follow.
std::uint32_t HeaderAndTableCrc(const std::uint8_t* header, const std::uint8_t* table,
                                std::uint32_t tableBytes) noexcept {
    const std::uint32_t crc =
        TnCrc32WithFieldZeroed(header, CTarnixMapChunkStorageSSD::kHeaderSize, kSealCrcAt);
    return TnCrc32Update(crc, table, tableBytes);
}

// Opens a saved state for reading only: a missing file is 2, never 80.
DWORD OpenSavedState(const std::string& path, CTarnixFile* file) {
    const DWORD error =
        file->Create(path.c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, 0);
    return error == ERROR_FILE_EXISTS ? ERROR_FILE_NOT_FOUND : error;
}

// Reads each written chunk of `table` (`count` entries, each place valid)
// from `file` in chunk order and hands it to `visit(chunk number, bytes)`;
// stops at the first failure.
template <typename Visit>
DWORD VisitWrittenChunks(CTarnixFileBase& file, const std::uint8_t* table, std::uint32_t count,
                         std::uint32_t chunkSize, Visit visit) {
    CTarnixBuffer chunk;
    DWORD error = chunk.Allocate(chunkSize, false);
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < count; ++i) {
        const std::uint8_t* entry = table + std::uint64_t{i} * CTarnixMapChunkStorageSSD::kTableEntrySize;
        if (entry[8] != kWritten) {
            continue;
        }
        std::uint32_t done = 0;
        error = file.SeekRead(TnLoadLe64(entry), chunk.Data(), chunkSize, &done, nullptr, nullptr);
        if ((error == ERROR_SUCCESS || error == ERROR_HANDLE_EOF) && done < chunkSize) {
            error = ERROR_READ_FAULT;
        }
        if (error == ERROR_SUCCESS) {
            error = visit(i, chunk.Bytes());
        }
    }
    return error;
}

}  // namespace

// A saved state's header and table as read from its file.
struct CTarnixMapChunkStorageSSD::LoadedState {
    MapHeader Header;
    std::uint64_t SealMagic = 0;
    std::uint32_t SealCrc = 0;
    std::uint32_t HeaderCrc = 0;  // the seal's CRC over header and table
    std::uint64_t FileSize = 0;
    std::uint64_t NextWriteOffset = 0;
    CTarnixBuffer Table;
};

std::wstring CTarnixMapChunkStorageSSD::StateFileName(const std::wstring& prefix, std::uint32_t lun,
                                                      std::uint32_t stateId) {
    return NameBase(prefix) + L"_" + std::to_wstring(static_cast<int>(lun)) + L"_" +
           std::to_wstring(static_cast<int>(stateId)) + L".tnmap";
}

template <class Run>
DWORD CTarnixMapChunkStorageSSD::RunSaveStep(SaveStep step, Run&& run) {
    if (m_SaveStepHook != nullptr) {
        const DWORD injected = m_SaveStepHook(m_SaveStepContext, step);
        if (injected != ERROR_SUCCESS) {
            return injected;
        }
    }
    return run();
}

DWORD CTarnixMapChunkStorageSSD::SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                                           std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::SaveState",
                         "%u, %u, %llu, %llu, 0x" TN_PTR ", 0x" TN_PTR, lun, stateId,
                         static_cast<unsigned long long>(timeStamp), static_cast<unsigned long long>(deviceUid),
                         TnPtr(reinterpret_cast<const void*>(callback)), TnPtr(context));
    if (!m_pMapFile || !m_pMapFile->IsOpen()) {
        TN_ERROR("No map file is open\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    TN_INFO("Start flushing map chunk cache ...\r\n");
    DWORD error = RunSaveStep(SaveStep::Flush,
                              [this] { return static_cast<DWORD>(QMCache_FlushAllData(m_CacheHandle, 1)); });
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error flushing cache (%u)!\n", error);
        TN_RETURN(error);
    }
    // Only after the flush have the writes issued before the save completed:
    // one of them may just have failed.
    if (m_FailedChunks.load() != 0) {
        error = m_LastWriteError.load();
        TN_ERROR("[%u] chunks failed to write (%u); the state is not saved\r\n", m_FailedChunks.load(), error);
        TN_RETURN(error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT);
    }
    error = WriteHeader(timeStamp, deviceUid);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = RunSaveStep(SaveStep::SyncData, [this] { return TnFileSyncData(m_CurrentPath.c_str()); });
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to sync map file '%s'! Status (%u).\r\n", m_CurrentPath.c_str(), error);
        TN_RETURN(error);
    }
    error = CloseMapFile(lun, stateId);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("CloseMapFile failed, status = %u\r\n", error);
        TN_RETURN(error);
    }
    if (callback != nullptr) {
        TN_ERROR("Write operation completed synchronously. Call callback manually\r\n");
        TN_INFO("Executing pRequest->Callback(Callback = 0x" TN_PTR ", pContext = 0x" TN_PTR ")...\r\n",
                TnPtr(reinterpret_cast<const void*>(callback)), TnPtr(context));
        callback(0, 0, context);
    } else {
        TN_ERROR("Write operation completed synchronously.\r\n");
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Header and table over the whole header area (the bytes past the table are
// zero), written synchronously at offset 0.
DWORD CTarnixMapChunkStorageSSD::WriteHeader(std::uint64_t timeStamp, std::uint64_t deviceUid) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::SaveState");
    CTarnixBuffer header;
    DWORD error = header.Allocate(static_cast<std::uint32_t>(m_HeaderAreaSize), true);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed allocating buffer for map header! Status (%u).\r\n", error);
        return error;
    }
    std::uint8_t* bytes = header.Bytes();
    EncodeHeader(MapHeader{m_HeaderVersion, timeStamp, deviceUid, m_ChunkSize, m_NumberOfChunks}, bytes);
    std::memcpy(bytes + kHeaderSize, m_pTable, m_TableBuffer.Size());
    TnStoreLe64(bytes + kSealMagicAt, kSealMagic);
    const std::uint32_t tableBytes = static_cast<std::uint32_t>(m_TableBuffer.Size());
    std::uint32_t crc = HeaderAndTableCrc(bytes, bytes + kHeaderSize, tableBytes);
    // The cache was flushed: the file holds every chunk as saved.
    error = ChecksumChunks(*m_pMapFile, bytes + kHeaderSize, m_NumberOfChunks, &crc);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to read the chunks back for the seal! Status (%u).\r\n", error);
        return error;
    }
    TnStoreLe32(bytes + kSealCrcAt, crc);
    error = RunSaveStep(SaveStep::WriteHeader,
                        [&] { return m_pMapFile->SeekWrite(0, bytes, header.Size(), nullptr, nullptr); });
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Write to file failed ( Offset in bytes - %llu, Buffer address - " TN_PTR
                 ", IO length - %u )! Status (%u).\r\n",
                 0ull, TnPtr(bytes), header.Size(), error);
    }
    return error;
}

// Moves the live file (header written and synced) to its state name while
// this storage still holds it, so no other storage can take the live name
// in between, then closes it.
DWORD CTarnixMapChunkStorageSSD::CloseMapFile(std::uint32_t lun, std::uint32_t stateId) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::CloseMapFile");
    std::string statePath;
    try {
        statePath = compat::WideToUtf8(StateFileName(m_MapDirPrefix, lun, stateId));
    } catch (const std::bad_alloc&) {
        TN_ERROR("Failed to construct map file name! Error (%u)\r\n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_GEN_FAILURE;
    }
    DWORD error = RunSaveStep(SaveStep::Rename,
                              [&] { return TnFileRename(m_CurrentPath.c_str(), statePath.c_str()); });
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to rename current map file '%s'! Error (%u).\r\n", m_CurrentPath.c_str(), error);
        return error;
    }
    // The live name is free now and another storage may take it: the file
    // cannot go back, so it is closed whatever the sync says.
    error = RunSaveStep(SaveStep::SyncDirectory, [&] { return TnFileSyncDirectory(statePath.c_str()); });
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to sync the directory of '%s'! Status (%u)\r\n", statePath.c_str(), error);
    }
    m_pMapFile->Close();
    m_CurrentName.clear();
    m_CurrentPath.clear();
    return error;
}

DWORD CTarnixMapChunkStorageSSD::RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::RemoveSavedState", "%u, %u", lun,
                         stateId);
    if (m_MapDirPrefix.empty()) {
        TN_RETURN(ERROR_SUCCESS);
    }
    const std::string path = compat::WideToUtf8(StateFileName(m_MapDirPrefix, lun, stateId));
    const DWORD error = TnFileDelete(path.c_str());
    TN_RETURN(error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error);
}

// Reads header and table and validates both.
DWORD CTarnixMapChunkStorageSSD::ReadState(CTarnixFileBase& file, const char* traceName,
                                           LoadedState* state) const {
    TN_TRACE_NAME(traceName);
    CTarnixBuffer header;
    DWORD error = header.Allocate(kHeaderSize, true);
    std::uint32_t done = 0;
    if (error == ERROR_SUCCESS) {
        error = file.SeekRead(0, header.Data(), kHeaderSize, &done, nullptr, nullptr);
    }
    if (error != ERROR_SUCCESS && error != ERROR_HANDLE_EOF) {
        TN_ERROR("Failed to read header ( Offset in bytes - %llu, Buffer address - " TN_PTR
                 ", IO length - %u )! Status (%u).\r\n",
                 0ull, TnPtr(header.Data()), kHeaderSize, error);
        return error;
    }
    if (done < kHeaderSize) {
        TN_WARNING("The read size '%u' not equal IO length  - '%u'. Offset in bytes - %llu\r\n", done, kHeaderSize,
                   0ull);
        return ERROR_READ_FAULT;
    }
    state->Header = DecodeHeader(header.Bytes());
    state->SealMagic = TnLoadLe64(header.Bytes() + kSealMagicAt);
    state->SealCrc = TnLoadLe32(header.Bytes() + kSealCrcAt);
    const MapHeader& fields = state->Header;
    if (fields.Version != kHeaderVersion) {
        TN_ERROR("Wrong map header version (%u)\r\n", fields.Version);
        return ERROR_DATATYPE_MISMATCH;
    }
    if (fields.ChunkSize != m_ChunkSize || fields.ChunkCount > m_NumberOfChunks) {
        TN_ERROR("Map header geometry [%u x %u] does not fit this map [%u x %u]\r\n", fields.ChunkSize,
                 fields.ChunkCount, m_ChunkSize, m_NumberOfChunks);
        return ERROR_INVALID_DATA;
    }
    if (fields.ChunkCount == 0) {
        state->HeaderCrc = HeaderAndTableCrc(header.Bytes(), nullptr, 0);
        return CheckSeal(file, traceName, state);
    }
    const std::uint32_t tableBytes = kTableEntrySize * fields.ChunkCount;  // fits: N was checked at Initialize
    error = state->Table.Allocate(tableBytes, true);
    if (error == ERROR_SUCCESS) {
        error = file.SeekRead(kHeaderSize, state->Table.Data(), tableBytes, &done, nullptr, nullptr);
    }
    if (error != ERROR_SUCCESS && error != ERROR_HANDLE_EOF) {
        TN_ERROR("Failed to read chunk table ( Offset in bytes - %llu )! Status (%u).\r\n",
                 static_cast<unsigned long long>(kHeaderSize), error);
        return error;
    }
    if (done < tableBytes) {
        TN_WARNING("The read size '%u' not equal IO length  - '%u'. Offset in bytes - %llu\r\n", done, tableBytes,
                   static_cast<unsigned long long>(kHeaderSize));
        return ERROR_READ_FAULT;
    }
    state->HeaderCrc = HeaderAndTableCrc(header.Bytes(), state->Table.Bytes(), tableBytes);
    error = file.Query(&state->FileSize);
    if (error == ERROR_SUCCESS) {
        error = ValidateTable(traceName, state);
    }
    return error != ERROR_SUCCESS ? error : CheckSeal(file, traceName, state);
}

// Continues `crc` over every written chunk of `table` (`count` entries, each
// place valid), read from `file` in chunk order.
DWORD CTarnixMapChunkStorageSSD::ChecksumChunks(CTarnixFileBase& file, const std::uint8_t* table, std::uint32_t count,
                                                std::uint32_t* crc) const {
    return VisitWrittenChunks(file, table, count, m_ChunkSize, [&](std::uint32_t, const std::uint8_t* bytes) {
        *crc = TnCrc32Update(*crc, bytes, m_ChunkSize);
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

// A file without a seal, or whose bytes do not match it, is refused: the
// maps are then rebuilt from the log, which holds every chunk the file
// would give.
DWORD CTarnixMapChunkStorageSSD::CheckSeal(CTarnixFileBase& file, const char* traceName,
                                           const LoadedState* state) const {
    TN_TRACE_NAME(traceName);
    if (state->SealMagic != kSealMagic) {
        TN_ERROR("Map file carries no seal; the map is rebuilt from the log\r\n");
        return ERROR_INVALID_DATA;
    }
    std::uint32_t crc = state->HeaderCrc;
    const DWORD error = state->Header.ChunkCount == 0
                            ? ERROR_SUCCESS
                            : ChecksumChunks(file, state->Table.Bytes(), state->Header.ChunkCount, &crc);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to read the map file's chunks! Status (%u).\r\n", error);
        return error;
    }
    if (crc != state->SealCrc) {
        TN_ERROR("Map file does not match its seal; the map is rebuilt from the log\r\n");
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// A stored place is the start of one of the N chunk places that the file
// holds whole. It comes from the disk, so it is compared without sums that
// could wrap (place + C overflows for a place near 2^64).
bool CTarnixMapChunkStorageSSD::IsChunkPlace(std::uint64_t place, std::uint64_t limit) const noexcept {
    return place >= m_HeaderAreaSize && limit >= m_ChunkSize && place <= limit - m_ChunkSize &&
           (place - m_HeaderAreaSize) % m_ChunkSize == 0;
}

// Every place must be a chunk place of this geometry, inside the file and
// used by one chunk only.
DWORD CTarnixMapChunkStorageSSD::ValidateTable(const char* traceName, LoadedState* state) const {
    TN_TRACE_NAME(traceName);
    std::vector<bool> used;
    try {
        used.assign(m_NumberOfChunks, false);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::uint64_t limit = std::min(m_MaxFileSize, state->FileSize);
    std::uint64_t next = m_HeaderAreaSize;
    for (std::uint32_t i = 0; i < state->Header.ChunkCount; ++i) {
        const std::uint8_t* entry = state->Table.Bytes() + std::uint64_t{i} * kTableEntrySize;
        const std::uint64_t place = TnLoadLe64(entry);
        const std::uint8_t flag = entry[8];
        bool valid = flag <= kWritten && (place != 0 || flag == kNotWritten);
        if (valid && place != 0) {
            valid = IsChunkPlace(place, limit);
            const std::uint64_t index = valid ? (place - m_HeaderAreaSize) / m_ChunkSize : 0;
            valid = valid && index < used.size() && !used[index];
            if (valid) {
                used[index] = true;
                next = std::max(next, place + m_ChunkSize);
            }
        }
        if (!valid) {
            TN_ERROR("Invalid chunk table entry #%u: place %llu, written %u (file size %llu)\r\n", i,
                     static_cast<unsigned long long>(place), flag, static_cast<unsigned long long>(state->FileSize));
            return ERROR_INVALID_DATA;
        }
    }
    state->NextWriteOffset = next;
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageSSD::CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                                            std::uint64_t* deviceUid) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::CheckState", "%u, %u, _, _", lun,
                         stateId);
    const std::wstring name = StateFileName(m_MapDirPrefix, lun, stateId);
    const std::string path = compat::WideToUtf8(name);
    // A plain synchronous file: it is closed for good when this returns.
    CTarnixFile file;
    TN_INFO("Filename is [%s]\r\n", path.c_str());
    DWORD error = OpenSavedState(path, &file);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open metadata file '%ls'! Status (%u).\r\n", name.c_str(), error);
        TN_RETURN(error);
    }
    LoadedState state;
    error = ReadState(file, tnScope.Name(), &state);
    if (error == ERROR_SUCCESS) {
        if (timeStamp != nullptr) {
            *timeStamp = state.Header.TimeStamp;
        }
        if (deviceUid != nullptr) {
            *deviceUid = state.Header.DeviceUid;
        }
    }
    file.Close();
    TN_RETURN(error);
}

DWORD CTarnixMapChunkStorageSSD::ReadSavedChunks(std::uint32_t lun, std::uint32_t stateId, ChunkSink take,
                                                 void* context) const {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::ReadSavedChunks", "%u, %u", lun,
                         stateId);
    if (m_MapDirPrefix.empty() || take == nullptr) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::string path = compat::WideToUtf8(StateFileName(m_MapDirPrefix, lun, stateId));
    // Opened for reading only: the file stays a saved state for the next
    // open that may write.
    CTarnixFile file;
    DWORD error = OpenSavedState(path, &file);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open metadata file '%s'! Status (%u).\r\n", path.c_str(), error);
        TN_RETURN(error);
    }
    LoadedState state;
    error = ReadState(file, tnScope.Name(), &state);
    if (error == ERROR_SUCCESS) {
        error = VisitWrittenChunks(file, state.Table.Bytes(), state.Header.ChunkCount, m_ChunkSize,
                                   [&](std::uint32_t i, const std::uint8_t* bytes) { return take(context, i, bytes); });
    }
    file.Close();
    TN_RETURN(error);
}

// Gives the state file (held open by the caller) a live name: a placeholder
// takes a free live name first, then the state file replaces it, and the
// rename is synced before the caller changes the file.
DWORD CTarnixMapChunkStorageSSD::AdoptStateFile(const std::string& statePath, std::wstring* liveName,
                                                std::string* livePath) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::LoadState");
    CTarnixFile placeholder;
    DWORD error = AcquireLiveFile(placeholder, m_MapDirPrefix, 0, liveName, livePath);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to take a live map file name! Status (%u)\r\n", error);
        return error;
    }
    error = TnFileRename(statePath.c_str(), livePath->c_str());
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to rename '%s' to '%s'! Status (%u)\r\n", statePath.c_str(), livePath->c_str(), error);
        placeholder.Reset(false);
        return error;
    }
    placeholder.Close();  // its file is unlinked already
    error = TnFileSyncDirectory(livePath->c_str());
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to sync the directory of '%s'! Status (%u)\r\n", livePath->c_str(), error);
    }
    return error;
}

DWORD CTarnixMapChunkStorageSSD::LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                                           std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSD::LoadState",
                         "%u, %u, %llu, %llu, 0x" TN_PTR ", 0x" TN_PTR, lun, stateId,
                         static_cast<unsigned long long>(timeStamp), static_cast<unsigned long long>(deviceUid),
                         TnPtr(reinterpret_cast<const void*>(callback)), TnPtr(context));
    if (m_MapDirPrefix.empty() || m_pTable == nullptr) {
        TN_ERROR("Failed: m_MapDirPrefix is empty!\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::wstring name = StateFileName(m_MapDirPrefix, lun, stateId);
    const std::string statePath = compat::WideToUtf8(name);
    std::unique_ptr<CTarnixFileAsync> file(new CTarnixFileAsync(m_Affinity));
    if (!file) {
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A save's close has let go of the file's lock before it returned.
    DWORD error = file->Create(statePath.c_str(), true, kReadWrite, 0, kMapFileFlags);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open metadata file '%ls'! Status (%u).\r\n", name.c_str(), error);
        TN_RETURN(error);
    }
    LoadedState state;
    error = ReadState(*file, tnScope.Name(), &state);
    std::wstring liveName;
    std::string livePath;
    if (error == ERROR_SUCCESS) {
        error = AdoptStateFile(statePath, &liveName, &livePath);
    }
    if (error != ERROR_SUCCESS) {
        file->Close();
        TN_RETURN(error);
    }
    // Switch files: no request of the old file may be in flight or cached.
    DestroyCache();
    m_pMapFile->Close();
    if (!m_CurrentPath.empty()) {
        const DWORD deleted = TnFileDelete(m_CurrentPath.c_str());
        if (deleted == ERROR_SUCCESS) {
            TN_WARNING("File '%s' has been deleted\r\n", m_CurrentPath.c_str());
        } else {
            TN_ERROR("Failed to delete file '%s'! Status (%u)\r\n", m_CurrentPath.c_str(), deleted);
        }
    }
    m_pMapFile = std::move(file);
    m_CurrentName = std::move(liveName);
    m_CurrentPath = std::move(livePath);
    std::memset(m_pTable, 0, m_TableBuffer.Size());
    if (state.Header.ChunkCount != 0) {
        std::memcpy(m_pTable, state.Table.Data(), state.Table.Size());
    }
    m_FailedChunks = 0;
    m_LastWriteError = 0;
    m_FileSize = state.FileSize;
    m_NextWriteOffset = state.NextWriteOffset;
    TN_RETURN(CreateCache());
}

}  // namespace CTarnixCoreOld::Tarnix
