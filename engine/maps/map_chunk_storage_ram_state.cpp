/*
 * Adds saved states to the RAM storage, kept as one file per (LUN, StateID) under a resolved name
 * prefix, with file positions counted in chunks. A save writes a draft file named with
 * kNewFileSuffix. It holds the stored chunks in chunk order from the position after the seal, then
 * a seal with their count and a CRC, then at offset 0 the header area. The header area holds the
 * fixed fields and a table of 4-byte slots giving each chunk's position, with 0 for none. After a
 * sync, the draft is renamed to the state name. A load checks the fixed header, the whole header
 * area, every slot against the file size and the seal, and the seal's CRC. Only then does it copy
 * chunks into the table, through a 32-chunk read cache. A hook can fail any save step before it
 * runs.
 */
#include "engine/maps/map_chunk_storage_ram_state.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "compat/win32/text.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/file_io.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

namespace {


// A prefix that does not start with a backslash is used as given. Otherwise its leading
// backslashes are dropped and it is joined with '/' to the directory, or to "." when the directory
// is null or empty. Trailing slashes of the directory go, but a lone "/" stays. Example: \dev0
// with /data/ gives /data/dev0.
std::wstring ResolvePrefix(const wchar_t* prefix, const wchar_t* directory) {
    if (prefix[0] != L'\\') {
        return prefix;
    }
    std::wstring resolved = directory != nullptr && directory[0] != L'\0' ? directory : L".";
    while (resolved.size() > 1 && resolved.back() == L'/') {
        resolved.pop_back();
    }
    const wchar_t* name = prefix;
    while (*name == L'\\') {
        ++name;
    }
    return resolved + L"/" + name;
}

std::uint32_t HeaderCrc(const std::uint8_t* header) noexcept {
    using Ram = CTarnixMapChunkStorageRAMEx;
    // The CRC field lies inside the covered bytes, so it counts as zero here. That way FillHeader
    // and CheckStateHeader compute the same value whatever the field holds.
    return TnCrc32WithFieldZeroed(header, Ram::kCrcCoveredBytes, Ram::kCrcOffset);
}

}  // namespace

// The one-block read cache of LoadState: 32 chunks of the file at a time.
struct CTarnixMapChunkStorageRAMEx::ReadCache {
    CTarnixBuffer Buffer;
    // This is the number of bytes the last read returned, which is fewer than the buffer near the
    // end of the file.
    std::uint32_t ValidBytes = 0;
    // UINT32_MAX means that no block is loaded.
    std::uint32_t BlockIndex = UINT32_MAX;
};

DWORD CTarnixMapChunkStorageRAMEx::Initialize(const wchar_t* deviceDirPrefix, const wchar_t* deviceDirectory) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::Initialize", "0x" TN_PTR ", %ls",
                         TnPtr(deviceDirPrefix), deviceDirPrefix != nullptr ? deviceDirPrefix : L"");
    if (deviceDirPrefix == nullptr) {
        TN_ERROR("DeviceDirPrefix is NULL\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The chunk table comes first, and the prefix is resolved only when the table was allocated.
    const DWORD error = Initialize();
    if (error == ERROR_SUCCESS) {
        try {
            m_Prefix = ResolvePrefix(deviceDirPrefix, deviceDirectory);
        } catch (const std::bad_alloc&) {
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    TN_RETURN(error);
}

DWORD CTarnixMapChunkStorageRAMEx::CreateCopy(CTarnixMapChunkStorage** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::CreateCopy");
    *out = nullptr;
    auto* copy = new (std::nothrow) CTarnixMapChunkStorageRAMEx(m_ChunkSize, m_NumberOfChunks);
    if (copy == nullptr) {
        TN_ERROR("Error allocating new object\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The copy is empty and gets this storage's resolved prefix. ResolvePrefix passes that prefix
    // through unchanged unless it begins with a backslash.
    const DWORD error = copy->Initialize(m_Prefix.c_str());
    if (error != ERROR_SUCCESS) {
        delete copy;
        TN_RETURN(error);
    }
    *out = copy;
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::ConstructFileName(std::wstring* out, const wchar_t* prefix, std::uint32_t lun,
                                                     std::uint32_t stateId) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::ConstructFileName",
                           "0x" TN_PTR "[%ls], %u, %u", TnPtr(prefix), prefix != nullptr ? prefix : L"", lun,
                           stateId);
    if (prefix == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // Only LUNs 0..255, which take three decimal digits in the name, and the virtual LUN are
    // accepted.
    if (lun > 255 && lun != TN_MAP_VIRTUAL_LUN) {
        TN_ERROR("Logical error. LUN = [%u]\r\n", lun);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Sized in characters: "." + 3 digits + "." + 8 hex digits + "." + extension.
    wchar_t suffix[40];
    // Example: LUN 7 gives .007.tnlumap for StateID 0 and .007.1A.tnssmap for StateID 26. The
    // virtual LUN gives .tnvmap whatever the StateID.
    if (lun == TN_MAP_VIRTUAL_LUN) {
        std::swprintf(suffix, std::size(suffix), L".%ls", L"tnvmap");
    } else if (stateId == 0) {
        std::swprintf(suffix, std::size(suffix), L".%03u.%ls", lun, L"tnlumap");
    } else {
        std::swprintf(suffix, std::size(suffix), L".%03u.%X.%ls", lun, stateId, L"tnssmap");
    }
    try {
        *out = std::wstring(prefix) + suffix;
    } catch (const std::bad_alloc&) {
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::OpenMapFullDumpFile(CTarnixFile* file, const wchar_t* prefix, std::uint32_t lun,
                                                       bool create, std::uint32_t stateId) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::OpenMapFullDumpFile",
                           "%u, %d, %u", lun, create, stateId);
    std::wstring name;
    DWORD error = ConstructFileName(&name, prefix, lun, stateId);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = file->CreateWide(name.c_str(), true);
    // Only a caller passing create gets the second CreateWide mode after ERROR_FILE_EXISTS. The
    // readers in this file all pass false and fail there.
    if (error == ERROR_FILE_EXISTS && create) {
        error = file->CreateWide(name.c_str(), false);
    } else if (error == ERROR_FILE_EXISTS) {
        TN_ERROR("Full map dump file [%ls] does not exist\r\n", name.c_str());
        TN_RETURN(error);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error opening file [%ls]. Status [%u]\r\n", name.c_str(), error);
        TN_RETURN(error);
    }
    TN_NOTICE("Successfully opened full map dump file [%ls]\r\n", name.c_str());
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::CheckStateHeader(const std::uint8_t* header, std::uint32_t lun,
                                                    std::uint32_t stateId) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::CheckStateHeader",
                           "0x" TN_PTR ", %u, %u", TnPtr(header), lun, stateId);
    // The fixed header is little-endian: cookie at 0, version at 8, dump type at 12, device UID at
    // 16, LUN at 24, StateID at 28, time stamp at 32, chunk count at 40 and again at 44, and the
    // CRC at kCrcOffset.
    const std::uint64_t cookie = TnLoadLe64(header);
    if (cookie != kStateCookie) {
        TN_ERROR("Invalid Cookie [%llX] instead of [%llX]\r\n", static_cast<unsigned long long>(cookie),
                 static_cast<unsigned long long>(kStateCookie));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    if (TnLoadLe32(header + 8) != kStateVersion) {
        TN_ERROR("Invalid version [%u]\r\n", TnLoadLe32(header + 8));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    if (TnLoadLe32(header + 12) != kStateDumpType) {
        TN_ERROR("Invalid dump type [%u]\r\n", TnLoadLe32(header + 12));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    // A file of another kind fails on its cookie, version or type first. LUN and StateID are
    // compared only once the CRC shows the header bytes intact.
    if (TnLoadLe32(header + kCrcOffset) != HeaderCrc(header)) {
        TN_ERROR("Invalid checksum\r\n");
        TN_RETURN(ERROR_INVALID_DATA);
    }
    if (TnLoadLe32(header + 24) != lun) {
        TN_ERROR("Invalid LUN [%u]\r\n", TnLoadLe32(header + 24));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    if (TnLoadLe32(header + 28) != stateId) {
        TN_ERROR("Invalid StateID [%u]\r\n", TnLoadLe32(header + 28));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::RunStateOperation(const char* name, StateOperation operation, std::uint32_t lun,
                                                     std::uint32_t stateId, std::uint64_t timeStamp,
                                                     std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback,
                                                     void* context) {
    TN_TRACE_METHOD_ARGS(name, "%u, %u, %llu, %llu, 0x" TN_PTR ", 0x" TN_PTR, lun, stateId,
                         static_cast<unsigned long long>(timeStamp), static_cast<unsigned long long>(deviceUid),
                         TnPtr(reinterpret_cast<const void*>(callback)), TnPtr(context));
    // Every state operation needs the chunk table, so a storage whose Initialize failed or never
    // ran gets ERROR_INVALID_STATE.
    if (!HasTable()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // The operation receives the scope's name so that its own trace lines carry the public
    // method's name.
    TN_RETURN((this->*operation)(tnScope.Name(), lun, stateId, timeStamp, deviceUid));
}

DWORD CTarnixMapChunkStorageRAMEx::SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                                             std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback,
                                             void* context) {
    return RunStateOperation("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::SaveState",
                             &CTarnixMapChunkStorageRAMEx::WriteState, lun, stateId, timeStamp, deviceUid, callback,
                             context);
}

template <class Action>
DWORD CTarnixMapChunkStorageRAMEx::RunSaveStep(SaveStep step, Action&& action) {
    // A non-zero hook result replaces the step: the action does not run and that error is
    // returned.
    const DWORD injected = m_SaveStepHook != nullptr ? m_SaveStepHook(m_SaveStepContext, step) : ERROR_SUCCESS;
    return injected != ERROR_SUCCESS ? injected : action();
}

DWORD CTarnixMapChunkStorageRAMEx::WriteState(const char* traceName, std::uint32_t lun, std::uint32_t stateId,
                                              std::uint64_t timeStamp, std::uint64_t deviceUid) {
    TN_TRACE_NAME(traceName);
    std::wstring newName;
    DWORD error = ConstructFileName(&newName, m_Prefix.c_str(), lun, stateId);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The header area spans whole chunks: HeaderChunks for this map's count times the chunk size.
    // The result must fit the buffer's 32-bit size.
    const std::uint64_t headerBytes = HeaderChunks(m_ChunkSize, m_NumberOfChunks) * m_ChunkSize;
    if (headerBytes > UINT32_MAX) {
        return ERROR_INVALID_PARAMETER;
    }
    CTarnixBuffer header;
    // The buffer is zeroed, so the slot of every chunk that is not stored stays 0, and the load
    // reads it as absent.
    error = header.Allocate(static_cast<std::uint32_t>(headerBytes), true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    try {
        // The draft name is the state name plus the suffix. PublishNewFile later strips the suffix
        // back off.
        newName += kNewFileSuffix;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    CTarnixFile file;
    error = CreateEmptyFile(file, newName);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error opening file [%ls]. Status [%u]\r\n", newName.c_str(), error);
        return error;
    }
    // Until it is renamed the new file is a draft, removed with the object.
    file.SetDeleteOnClose(true);
    error = WriteNewFile(file, header, lun, stateId, timeStamp, deviceUid);
    const DWORD closeError = file.Close();
    // The close result counts only when the write succeeded, so the first failure is the one
    // reported.
    if (error == ERROR_SUCCESS) {
        error = closeError;
    }
    // Only a fully written, closed file is renamed, so the state name never points at a partial
    // save.
    if (error == ERROR_SUCCESS) {
        error = PublishNewFile(file);
    }
    return error;
}

DWORD CTarnixMapChunkStorageRAMEx::CreateEmptyFile(CTarnixFile& file, const std::wstring& name) {
    DWORD error = file.CreateWide(name.c_str(), false);
    if (error == ERROR_FILE_EXISTS) {
        // Left by a save that did not finish: never read, so started over.
        error = file.CreateWide(name.c_str(), true);
        if (error == ERROR_SUCCESS) {
            // Truncating to zero makes the file size reflect only this save's writes, and
            // ValidateSlots relies on that size when loading.
            error = file.SetFileSize(0, false);
        }
    }
    return error;
}

DWORD CTarnixMapChunkStorageRAMEx::WriteNewFile(CTarnixFile& file, CTarnixBuffer& header, std::uint32_t lun,
                                                std::uint32_t stateId, std::uint64_t timeStamp,
                                                std::uint64_t deviceUid) {
    std::uint8_t* bytes = header.Bytes();
    // The seal sits in the chunk right after the header area, and stored chunks begin one position
    // later. Example: 4096-byte chunks with an 8192-byte header area put the seal at byte 8192.
    // The first chunk then goes at position 3, byte 12288.
    const std::uint64_t sealPosition = header.Size() / m_ChunkSize;
    std::uint32_t saved = 0;
    std::uint32_t chunksCrc = TN_CRC32_INITIAL;
    DWORD error = RunSaveStep(SaveStep::WriteChunks, [&] {
        return WriteChunks(file, sealPosition + 1, bytes + kSlotTableOffset, &saved, &chunksCrc);
    });
    if (error == ERROR_SUCCESS) {
        // The header is filled only after WriteChunks, because WriteChunks fills the slot table.
        // The seal's CRC also covers the whole header area, fixed fields included.
        FillHeader(bytes, lun, stateId, timeStamp, deviceUid);
        std::uint8_t seal[kSealSize];
        FillSeal(seal, header, saved, chunksCrc);
        error = RunSaveStep(SaveStep::WriteHeader, [&] {
            // The seal goes out before the header, and the header at offset 0 is written last.
            DWORD result = file.SeekWrite(sealPosition * m_ChunkSize, seal, kSealSize, nullptr, nullptr);
            return result != ERROR_SUCCESS ? result : file.SeekWrite(0, bytes, header.Size(), nullptr, nullptr);
        });
    }
    if (error == ERROR_SUCCESS) {
        // The sync comes before the close and rename, so the renamed file already holds every
        // byte.
        error = RunSaveStep(SaveStep::SyncFile, [&] { return file.Sync(); });
    }
    return error;
}

DWORD CTarnixMapChunkStorageRAMEx::PublishNewFile(CTarnixFile& file) {
    // The state file's path is the new file's without the suffix.
    std::string statePath;
    try {
        statePath = file.Path();
        // The state path is the draft path shortened by the suffix's length.
        statePath.resize(statePath.size() - std::char_traits<wchar_t>::length(kNewFileSuffix));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD error =
        RunSaveStep(SaveStep::Rename, [&] { return TnFileRename(file.Path(), statePath.c_str()); });
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The flag is cleared only after a successful rename, so a failed rename still leaves the
    // draft to be removed.
    file.SetDeleteOnClose(false);
    // A failure here is returned even though the state file already has its final name.
    return RunSaveStep(SaveStep::SyncDirectory, [&] { return TnFileSyncDirectory(statePath.c_str()); });
}

void CTarnixMapChunkStorageRAMEx::FillHeader(std::uint8_t* header, std::uint32_t lun, std::uint32_t stateId,
                                             std::uint64_t timeStamp, std::uint64_t deviceUid) const noexcept {
    TnStoreLe64(header, kStateCookie);
    TnStoreLe32(header + 8, kStateVersion);
    TnStoreLe32(header + 12, kStateDumpType);
    TnStoreLe64(header + 16, deviceUid);
    TnStoreLe32(header + 24, lun);
    TnStoreLe32(header + 28, stateId);
    TnStoreLe64(header + 32, timeStamp);
    // The count is stored twice, and ReadState refuses a header where the two copies differ.
    TnStoreLe32(header + 40, m_NumberOfChunks);
    TnStoreLe32(header + 44, m_NumberOfChunks);
    // The CRC is computed last, over the fields stored above.
    TnStoreLe32(header + kCrcOffset, HeaderCrc(header));
}

void CTarnixMapChunkStorageRAMEx::FillSeal(std::uint8_t* seal, const CTarnixBuffer& header, std::uint32_t saved,
                                           std::uint32_t chunksCrc) const noexcept {
    TnStoreLe64(seal, kSealMagic);
    TnStoreLe32(seal + 8, saved);
    // The seal's CRC runs over the chunk bytes in file order, then the whole header area, then the
    // seal's first 12 bytes (magic and count). CheckSeal recomputes it in the same order.
    std::uint32_t crc = TnCrc32Update(chunksCrc, header.Data(), header.Size());
    crc = TnCrc32Update(crc, seal, 12);
    TnStoreLe32(seal + 12, crc);
}

// Writes every stored chunk at positions first, first + 1, ... and records
// the positions in the slot table; contiguous chunks go out 32 at a time.
DWORD CTarnixMapChunkStorageRAMEx::WriteChunks(CTarnixFile& file, std::uint64_t firstPosition,
                                               std::uint8_t* slotTable, std::uint32_t* saved,
                                               std::uint32_t* crc) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::WriteChunks");
    CTarnixBuffer batch;
    // A batch holds as many chunks as a block of the load's read cache.
    DWORD error = batch.Allocate(kReadCacheChunks * m_ChunkSize, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint64_t position = firstPosition;
    std::uint32_t batched = 0;
    const auto flush = [&]() -> DWORD {
        // The CRC is taken from the bytes written, not from the live chunks.
        *crc = TnCrc32Update(*crc, batch.Data(), batched * m_ChunkSize);
        // The batch starts batched positions back. Example: starting at 3, after 32 chunks
        // position is 35, so the batch is written at 3 x chunk size.
        const DWORD result = batched == 0 ? ERROR_SUCCESS
                                          : file.SeekWrite((position - batched) * m_ChunkSize, batch.Data(),
                                                           batched * m_ChunkSize, nullptr, nullptr);
        batched = 0;
        return result;
    };
    for (std::uint32_t i = 0; i < m_NumberOfChunks && error == ERROR_SUCCESS; ++i) {
        const std::uint8_t* block = Block(i);
        if (block == nullptr) {
            continue;
        }
        // Slot table entries are 32-bit, so a position past UINT32_MAX cannot be recorded.
        if (position > UINT32_MAX) {
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
        std::memcpy(batch.Bytes() + std::uint64_t{batched} * m_ChunkSize, block, m_ChunkSize);
        // Chunk i's slot gets the file position its bytes go to.
        TnStoreLe32(slotTable + 4ull * i, static_cast<std::uint32_t>(position));
        ++position;
        ++*saved;
        if (++batched == kReadCacheChunks) {
            error = flush();
        }
    }
    if (error == ERROR_SUCCESS) {
        // This writes the last, partial batch. An empty batch adds no bytes to the CRC and writes
        // nothing.
        error = flush();
    }
    TN_RETURN(error);
}

// Opens the state file and reads and checks the fixed header into `header`.
DWORD CTarnixMapChunkStorageRAMEx::ReadHeaderStart(const char* traceName, CTarnixFile& file, std::uint32_t lun,
                                                   std::uint32_t stateId, CTarnixBuffer& header) {
    TN_TRACE_NAME(traceName);
    DWORD error = OpenMapFullDumpFile(&file, m_Prefix.c_str(), lun, false, stateId);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The first read covers at least one chunk and at least the CRC-covered bytes.
    error = header.Allocate(std::max(m_ChunkSize, kCrcCoveredBytes), true);
    std::uint32_t done = 0;
    if (error == ERROR_SUCCESS) {
        error = file.SeekRead(0, header.Data(), header.Size(), &done, nullptr, nullptr);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // A file shorter than the covered bytes cannot hold a header.
    if (done < kCrcCoveredBytes) {
        TN_ERROR("Not enough data was read. [%u] < [%u]\r\n", done, kCrcCoveredBytes);
        return ERROR_INVALID_DATA;
    }
    // Every header mismatch is reported as ERROR_INVALID_DATA.
    return CheckStateHeader(header.Bytes(), lun, stateId) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD CTarnixMapChunkStorageRAMEx::CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                                              std::uint64_t* deviceUid) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::CheckState", "%u, %u, _, _", lun,
                         stateId);
    CTarnixFile file;
    CTarnixBuffer header;
    const DWORD error = ReadHeaderStart(tnScope.Name(), file, lun, stateId, header);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (timeStamp != nullptr) {
        *timeStamp = TnLoadLe64(header.Bytes() + 32);
    }
    if (deviceUid != nullptr) {
        *deviceUid = TnLoadLe64(header.Bytes() + 16);
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixMapChunkStorageRAMEx::ValidateSlots(const std::uint8_t* slotTable, std::uint32_t count,
                                                 std::uint64_t headerChunks, std::uint64_t fileSize) const {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::LoadState");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t slot = TnLoadLe32(slotTable + 4ull * i);
        if (slot == 0) {
            continue;
        }
        // A slot inside the header area cannot hold a chunk, because the header and slot table
        // occupy those positions.
        if (slot < headerChunks) {
            TN_ERROR("Chunk [%u] slot [%llu] lies in the header area of [%llu] chunks\r\n", i,
                     static_cast<unsigned long long>(slot), static_cast<unsigned long long>(headerChunks));
            return ERROR_INVALID_DATA;
        }
        // Example: with 4096-byte chunks and a 40960-byte file, slot 9 ends at 40960 and passes,
        // while slot 10 is refused.
        const std::uint64_t end = (slot + 1) * m_ChunkSize;
        if (end > fileSize) {
            const std::uint64_t available = fileSize > slot * m_ChunkSize ? fileSize - slot * m_ChunkSize : 0;
            TN_ERROR("Not enough data was read. [%u] < [%u]\r\n", static_cast<std::uint32_t>(available),
                     m_ChunkSize);
            return ERROR_INVALID_DATA;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                                             std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback,
                                             void* context) {
    return RunStateOperation("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::LoadState",
                             &CTarnixMapChunkStorageRAMEx::ReadState, lun, stateId, timeStamp, deviceUid, callback,
                             context);
}

DWORD CTarnixMapChunkStorageRAMEx::ReadState(const char* traceName, std::uint32_t lun, std::uint32_t stateId,
                                             std::uint64_t timeStamp, std::uint64_t deviceUid) {
    TN_TRACE_NAME(traceName);
    CTarnixFile file;
    CTarnixBuffer header;
    DWORD error = ReadHeaderStart(traceName, file, lun, stateId, header);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::uint8_t* fixed = header.Bytes();
    // The state must carry the (time stamp, device UID) pair the caller expects.
    if (TnLoadLe64(fixed + 32) != timeStamp || TnLoadLe64(fixed + 16) != deviceUid) {
        TN_ERROR("State header is inconistent\r\n");
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t count = TnLoadLe32(fixed + 40);
    // A state may hold fewer chunks than the map; it loads into chunks 0..count - 1.
    if (count != TnLoadLe32(fixed + 44) || count > m_NumberOfChunks) {
        TN_ERROR("State holds [%u/%u] chunks, the map [%u]\r\n", count, TnLoadLe32(fixed + 44), m_NumberOfChunks);
        return ERROR_INVALID_DATA;
    }
    // The header area is recomputed from the stored count. That count equals the one FillHeader
    // wrote, so the size matches the save's.
    const std::uint64_t headerChunks = HeaderChunks(m_ChunkSize, count);
    const std::uint64_t headerBytes = headerChunks * m_ChunkSize;
    if (headerBytes > UINT32_MAX) {
        return ERROR_INVALID_DATA;
    }
    header.Free();
    // The whole header area is read again, now including the slot table.
    error = header.Allocate(static_cast<std::uint32_t>(headerBytes), true);
    std::uint32_t done = 0;
    if (error == ERROR_SUCCESS) {
        error = file.SeekRead(0, header.Data(), header.Size(), &done, nullptr, nullptr);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (done < headerBytes) {
        TN_ERROR("Not enough data was read 2. [%u] < [%u]\r\n", done, header.Size());
        return ERROR_INVALID_DATA;
    }
    std::uint64_t fileSize = 0;
    // The file size lets ValidateSlots refuse any slot whose chunk would end past the file.
    error = file.Query(&fileSize);
    const std::uint8_t* slots = header.Bytes() + kSlotTableOffset;
    if (error == ERROR_SUCCESS) {
        error = ValidateSlots(slots, count, headerChunks, fileSize);
    }
    ReadCache cache;
    if (error == ERROR_SUCCESS) {
        error = cache.Buffer.Allocate(kReadCacheChunks * m_ChunkSize, false);
    }
    if (error == ERROR_SUCCESS) {
        // The seal is checked before any chunk is copied, so a bad file changes nothing in the
        // table.
        error = CheckSeal(file, cache, header, count, headerChunks);
    }
    for (std::uint32_t i = 0; i < count && error == ERROR_SUCCESS; ++i) {
        const std::uint32_t slot = TnLoadLe32(slots + 4ull * i);
        std::uint8_t* block = nullptr;
        // EnsureBlock gives chunk i a block of its own, and the read then overwrites all of its
        // bytes.
        if (slot != 0 && (error = EnsureBlock(i, &block)) == ERROR_SUCCESS) {
            error = ReadFromDumpFileCached(file, cache, slot, block);
        }
    }
    file.Close();
    return error;
}

DWORD CTarnixMapChunkStorageRAMEx::CheckSeal(CTarnixFile& file, ReadCache& cache, const CTarnixBuffer& header,
                                             std::uint32_t count, std::uint64_t headerChunks) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::LoadState");
    std::uint8_t seal[kSealSize] = {};
    std::uint32_t done = 0;
    // The seal lies at the first byte after the header area.
    DWORD error = file.SeekRead(headerChunks * m_ChunkSize, seal, kSealSize, &done, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // A short read or a wrong magic means the file has no seal.
    if (done < kSealSize || TnLoadLe64(seal) != kSealMagic) {
        TN_ERROR("State file carries no seal; the map is rebuilt from the log\r\n");
        return ERROR_INVALID_DATA;
    }
    const std::uint64_t saved = TnLoadLe32(seal + 8);
    const std::uint8_t* slots = header.Bytes() + kSlotTableOffset;
    std::uint64_t named = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t slot = TnLoadLe32(slots + 4ull * i);
        // Every slot must name one of the saved positions, and the number of non-zero slots must
        // equal the seal's count.
        if (slot != 0 && (slot <= headerChunks || slot > headerChunks + saved)) {
            TN_ERROR("Chunk [%u] slot [%llu] lies outside the [%llu] saved chunks\r\n", i,
                     static_cast<unsigned long long>(slot), static_cast<unsigned long long>(saved));
            return ERROR_INVALID_DATA;
        }
        named += slot != 0 ? 1 : 0;
    }
    if (named != saved) {
        TN_ERROR("Slot table names [%llu] chunks, the seal [%llu]\r\n", static_cast<unsigned long long>(named),
                 static_cast<unsigned long long>(saved));
        return ERROR_INVALID_DATA;
    }
    // The saved chunks, read through the load's cache so that the load
    // after this finds its first block there.
    std::uint32_t crc = TN_CRC32_INITIAL;
    // The chunks are read in file order so the CRC runs over them exactly as WriteChunks fed it.
    for (std::uint64_t position = headerChunks + 1; position <= headerChunks + saved && error == ERROR_SUCCESS;
         ++position) {
        error = ReadFromDumpFileCached(file, cache, static_cast<std::uint32_t>(position), nullptr);
        if (error == ERROR_SUCCESS) {
            // ReadFromDumpFileCached has already checked that the cache holds this whole chunk.
            const std::uint64_t start = (position % kReadCacheChunks) * m_ChunkSize;
            crc = TnCrc32Update(crc, cache.Buffer.Bytes() + start, m_ChunkSize);
        }
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The header area and the seal's first 12 bytes follow, as in FillSeal.
    crc = TnCrc32Update(crc, header.Data(), header.Size());
    crc = TnCrc32Update(crc, seal, 12);
    if (crc != TnLoadLe32(seal + 12)) {
        TN_ERROR("State file does not match its seal; the map is rebuilt from the log\r\n");
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::ReadFromDumpFileCached(CTarnixFile& file, ReadCache& cache, std::uint32_t position,
                                                          void* chunkBuffer) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::ReadFromDumpFileCached",
                           "_, %u, 0x" TN_PTR, position, TnPtr(chunkBuffer));
    // Example: position 70 is in block 2, read from byte 2 x 32 x chunk size, and starts 6 chunks
    // into the block.
    const std::uint32_t blockIndex = position / kReadCacheChunks;
    if (blockIndex != cache.BlockIndex) {
        // The index is reset first, so a failed read never leaves a stale block marked as loaded.
        cache.BlockIndex = UINT32_MAX;
        const std::uint64_t offset = std::uint64_t{blockIndex} * kReadCacheChunks * m_ChunkSize;
        const DWORD error =
            file.SeekRead(offset, cache.Buffer.Data(), cache.Buffer.Size(), &cache.ValidBytes, nullptr, nullptr);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        cache.BlockIndex = blockIndex;
    }
    const std::uint64_t start = std::uint64_t{position % kReadCacheChunks} * m_ChunkSize;
    // Near the end of the file the read may return less than a block, so the chunk must lie wholly
    // within the bytes read.
    if (start + m_ChunkSize > cache.ValidBytes) {
        TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::LoadState");
        TN_ERROR("Not enough data was read. [%u] < [%u]\r\n",
                 static_cast<std::uint32_t>(cache.ValidBytes > start ? cache.ValidBytes - start : 0), m_ChunkSize);
        return ERROR_INVALID_DATA;
    }
    // A null buffer only loads the block; CheckSeal uses this and takes its bytes from the cache.
    if (chunkBuffer != nullptr) {
        std::memcpy(chunkBuffer, cache.Buffer.Bytes() + start, m_ChunkSize);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAMEx::RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAMEx::RemoveSavedState", "%u, %u", lun,
                         stateId);
    CTarnixFile file;
    // Only an existing state file is opened, and a failure to open it is returned as is.
    const DWORD error = OpenMapFullDumpFile(&file, m_Prefix.c_str(), lun, false, stateId);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_RETURN(file.Reset(false));
}

}  // namespace CTarnixCoreOld::Tarnix
