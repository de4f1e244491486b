// CTarnixMapChunkStorageRAMEx: the RAM storage plus a state file, so that a
// whole map is saved when the engine closes and loaded at the next open
// instead of being rebuilt from the log pages.
//
// State file (little-endian; C = chunk size, N = chunk count):
//   0  u64 cookie 0x12131415     24 u32 LUN          44 u32 N again
//   8  u32 version 1             28 u32 StateID      48 u32 TnCrc32 of bytes 0..55 (this field 0)
//   12 u32 dump type 0           32 u64 time stamp   52 u32 x N slot table (0 = not saved)
//   16 u64 device UID            40 u32 N
// The header area is H = ceil((52 + 4N) / C) chunks; chunk i lives at
// slot[i] x C. The writer gives H + 1, H + 2, ... in ascending chunk order.
// Position H carries the file's seal: u64 "StateSum" (0x6D75536574617453),
// u32 chunks saved S, u32 TnCrc32 of the S saved chunks in file order, then
// the whole header area, then the seal's first 12 bytes. The header CRC
// covers only 56 bytes; the seal covers every byte a load takes. A file
// without the seal (written before it existed) is not loaded: the map is
// rebuilt from the log instead.
// Names: prefix.tnvmap (LUN 0xFFFF), prefix.LLL.tnlumap (StateID 0),
// prefix.LLL.SID.tnssmap (snapshot; SID in upper-case hex). A save writes
// the state file's name + ".new" and renames it over the state file.
#pragma once

#include <cstdint>
#include <string>

#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/platform/file.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkStorageRAMEx : public CTarnixMapChunkStorageRAM {
public:
    static constexpr std::uint64_t kStateCookie = 0x12131415;
    static constexpr std::uint32_t kStateVersion = 1;
    static constexpr std::uint32_t kStateDumpType = 0;
    static constexpr std::uint32_t kSlotTableOffset = 52;
    static constexpr std::uint32_t kCrcOffset = 48;
    static constexpr std::uint32_t kCrcCoveredBytes = 56;  // the first slot entry is covered too
    static constexpr std::uint32_t kReadCacheChunks = 32;
    static constexpr std::uint64_t kSealMagic = 0x6D75536574617453;  // "StateSum"
    static constexpr std::uint32_t kSealSize = 16;
    // The prefix of a storage that its container builds itself.
    static constexpr const wchar_t* kDefaultPrefix = L"\\file";
    // Appended to the state file's name for the file a save writes.
    static constexpr const wchar_t* kNewFileSuffix = L".new";

    // The steps of SaveState, in their order.
    enum class SaveStep : std::uint8_t { WriteChunks, WriteHeader, SyncFile, Rename, SyncDirectory };
    // Test seam: called before each step of SaveState; a result other than 0
    // fails that step with it.
    using SaveStepHook = DWORD (*)(void* context, SaveStep step);

    CTarnixMapChunkStorageRAMEx(std::uint32_t chunkSize, std::uint32_t chunkCount) noexcept
        : CTarnixMapChunkStorageRAM(chunkSize, chunkCount) {}
    ~CTarnixMapChunkStorageRAMEx() override = default;

    using CTarnixMapChunkStorageRAM::Initialize;
    // Allocates the table and keeps a copy of the prefix. A prefix that
    // begins with a backslash (the root-relative "\file" form) is placed in
    // `deviceDirectory`, or in the working directory without one, never in
    // the file system's root.
    DWORD Initialize(const wchar_t* deviceDirPrefix, const wchar_t* deviceDirectory = nullptr);

    DWORD CreateCopy(CTarnixMapChunkStorage** out) override;
    // Writes the chunks and then the header to a new file beside the state
    // file, syncs it, renames it over the state file and syncs the directory.
    // Until the rename the state file stays as it was (or absent): a crash or
    // a failed step never leaves a state file without its chunks, and a
    // failed step removes the new file. Only a failed directory sync comes
    // after the rename.
    DWORD SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    // ERROR_FILE_EXISTS for a missing file, ERROR_INVALID_DATA for a short or bad header.
    DWORD CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                     std::uint64_t* deviceUid) override;
    // Validates the whole file before it changes anything: ERROR_INVALID_DATA for a header
    // mismatch, a chunk count above this storage's, slots inside the header
    // area or past the end of the file, a missing seal or one whose CRC
    // does not match the header area and the saved chunks.
    DWORD LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    DWORD RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) override;

    // The state file's name for (LUN, StateID); ERROR_INVALID_PARAMETER for a LUN above 255 that
    // is not 0xFFFF.
    static DWORD ConstructFileName(std::wstring* out, const wchar_t* prefix, std::uint32_t lun,
                                   std::uint32_t stateId);
    // Opens the state file (creating it when `create`); ERROR_FILE_EXISTS when it is missing.
    static DWORD OpenMapFullDumpFile(CTarnixFile* file, const wchar_t* prefix, std::uint32_t lun, bool create,
                                     std::uint32_t stateId);
    // Checks cookie, version, dump type, CRC, LUN and StateID, in that order
    // (ERROR_INVALID_DATA for each). `header` holds at least kCrcCoveredBytes bytes.
    static DWORD CheckStateHeader(const std::uint8_t* header, std::uint32_t lun, std::uint32_t stateId);
    // Header area chunks H for N chunks of C bytes.
    static std::uint64_t HeaderChunks(std::uint32_t chunkSize, std::uint64_t chunkCount) noexcept {
        return (kSlotTableOffset + 4 * chunkCount + chunkSize - 1) / chunkSize;
    }

    const std::wstring& Prefix() const noexcept { return m_Prefix; }
    // Null (the default) for no hook.
    void SetSaveStepHook(SaveStepHook hook, void* context) noexcept {
        m_SaveStepHook = hook;
        m_SaveStepContext = context;
    }

private:
    struct ReadCache;
    // The body of SaveState or LoadState, run by RunStateOperation.
    using StateOperation = DWORD (CTarnixMapChunkStorageRAMEx::*)(const char* traceName, std::uint32_t lun,
                                                                 std::uint32_t stateId, std::uint64_t timeStamp,
                                                                 std::uint64_t deviceUid);
    // What SaveState and LoadState share before their work: the entry line
    // with their arguments and ERROR_INVALID_STATE before Initialize.
    DWORD RunStateOperation(const char* name, StateOperation operation, std::uint32_t lun, std::uint32_t stateId,
                            std::uint64_t timeStamp, std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback,
                            void* context);
    DWORD WriteState(const char* traceName, std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                     std::uint64_t deviceUid);
    DWORD ReadState(const char* traceName, std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                    std::uint64_t deviceUid);
    // Creates the file, or empties one that exists.
    static DWORD CreateEmptyFile(CTarnixFile& file, const std::wstring& name);
    // The chunks after the header area, then the header (the whole header
    // area), then the sync.
    DWORD WriteNewFile(CTarnixFile& file, CTarnixBuffer& header, std::uint32_t lun, std::uint32_t stateId,
                       std::uint64_t timeStamp, std::uint64_t deviceUid);
    // Renames the closed new file over the state file and syncs the directory.
    DWORD PublishNewFile(CTarnixFile& file);
    // The header area with the header fields and the slot table written by WriteChunks.
    void FillHeader(std::uint8_t* header, std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                    std::uint64_t deviceUid) const noexcept;
    // The hook's verdict on `step`, then `action` unless the hook failed it.
    template <class Action>
    DWORD RunSaveStep(SaveStep step, Action&& action);
    // Also sets *saved and *crc (TnCrc32 of the chunks written, in file order).
    DWORD WriteChunks(CTarnixFile& file, std::uint64_t firstPosition, std::uint8_t* slotTable,
                      std::uint32_t* saved, std::uint32_t* crc);
    // The seal at position H for a header area filled in and the chunks' CRC.
    void FillSeal(std::uint8_t* seal, const CTarnixBuffer& header, std::uint32_t saved,
                  std::uint32_t chunksCrc) const noexcept;
    // ERROR_INVALID_DATA unless the seal at position H matches the slot table, the header
    // area and the saved chunks as the file holds them.
    DWORD CheckSeal(CTarnixFile& file, ReadCache& cache, const CTarnixBuffer& header, std::uint32_t count,
                    std::uint64_t headerChunks);
    DWORD ReadHeaderStart(const char* traceName, CTarnixFile& file, std::uint32_t lun, std::uint32_t stateId,
                          CTarnixBuffer& header);
    DWORD ValidateSlots(const std::uint8_t* slotTable, std::uint32_t count, std::uint64_t headerChunks,
                        std::uint64_t fileSize) const;
    DWORD ReadFromDumpFileCached(CTarnixFile& file, ReadCache& cache, std::uint32_t position, void* chunkBuffer);

    std::wstring m_Prefix;
    SaveStepHook m_SaveStepHook = nullptr;
    void* m_SaveStepContext = nullptr;
};

}  // namespace CTarnixCoreOld::Tarnix
