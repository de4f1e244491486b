// CTarnixFileAsync: the overlapped file, bound to the process-wide
// completion port (Qm_CompletionPort). With a callback, SeekRead and
// SeekWrite return ERROR_IO_PENDING at once and the callback runs exactly once, on a port
// worker, with (bytes, context, error): 0, ERROR_HANDLE_EOF for a read at or past the end
// of the file, or the OS error's code. Any other result means the request
// was refused and the callback will not run. Without a callback they wait
// for their own completion (never call them so from a completion routine).
// Unbuffered files bounce unaligned buffers through an aligned copy.
// Close may run while requests are in flight: it waits until their
// transfers have ended (not for their callbacks), then closes the descriptor
// and drops the file's lock, so the file opens again exclusively once Close
// returns. A callback may close its own file, but not the port's last file
// (see completion_port.h).
// Callers must not issue requests on a file while another thread closes it.
#pragma once

#include <cstdint>

#include "compat/win32/win32_types.h"
#include "engine/platform/completion_port.h"
#include "engine/platform/file_base.h"
#include "engine/platform/file_io.h"

namespace CTarnixCoreOld {

class TnAsyncRecords;

class CTarnixFileAsync : public CTarnixFileBase {
public:
    CTarnixFileAsync() noexcept = default;
    // The port's workers are bound to `affinity` when this file creates it.
    explicit CTarnixFileAsync(const GROUP_AFFINITY& affinity) noexcept : m_Affinity(affinity) {}
    ~CTarnixFileAsync() override;

    // ERROR_INVALID_PARAMETER when access or share is above 3 or flags has a bit outside 0x1F0080.
    // A missing file (openExisting) gives ERROR_FILE_NOT_FOUND, an existing one (!openExisting)
    // ERROR_FILE_EXISTS, a path of TN_FILE_PATH_SIZE characters or more 206.
    DWORD Create(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                 std::uint32_t flags) override;
    DWORD SeekRead(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                   TN_FILE_CALLBACK callback, void* context) override;
    DWORD SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length, TN_FILE_CALLBACK callback,
                    void* context) override;
    DWORD Query(std::uint64_t* size) override;
    // Always 0; leaves the port (see above).
    DWORD Close() override;
    DWORD Reset(bool keepFile) override;
    bool IsOpen() override { return m_pKey != nullptr; }
    DWORD SetFileSize(std::uint64_t size, bool validData) override;
    // Allocates the range (TnFileAllocateRange): the file grows to cover it,
    // never shrinks. Leaves FileSize() as it was.
    DWORD AllocateRange(std::uint64_t offset, std::uint64_t length);
    void SetDeleteOnClose(bool deleteOnClose) override { m_DeleteOnClose = deleteOnClose; }

    virtual DWORD CreateWide(const wchar_t* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                             std::uint32_t flags);
    // ERROR_IO_PENDING when accepted (see above); ERROR_NOT_READY before the first Create,
    // ERROR_INVALID_HANDLE when closed, ERROR_NOT_ENOUGH_MEMORY when memory is short.
    virtual DWORD SeekReadWriteAsync(bool write, std::uint64_t offset, void* buffer, std::uint32_t size,
                                     std::uint32_t* done, TN_FILE_CALLBACK callback, void* context);
    // Waits for the request: its completion's status, done gets its bytes.
    virtual DWORD SeekReadWriteSync(bool write, std::uint64_t offset, void* buffer, std::uint32_t size,
                                    std::uint32_t* done);

    void SetAffinity(const GROUP_AFFINITY& affinity) noexcept { m_Affinity = affinity; }
    const char* Path() const noexcept { return m_Path; }
    // The size read by Create, Query and SetFileSize.
    std::uint64_t FileSize() const noexcept { return m_FileSize; }

private:
    DWORD CreateInternal(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                         std::uint32_t flags);
    void Initialize();
    static void CompletionPortCallback(std::uint32_t bytes, void* record, std::uint32_t error);
    static void InternalCompletion(std::uint32_t bytes, void* record, std::uint32_t status);

    bool m_Initialized = false;
    bool m_DeleteOnClose = false;
    bool m_bUsingQuillmarCompletionPort = false;
    qm_common::TN_COMPLETION_KEY* m_pKey = nullptr;  // the open file; null when closed
    TnAsyncRecords* m_pRecords = nullptr;            // its requests' records, while open
    char m_Path[TN_FILE_PATH_SIZE] = {};
    qm_common::QM_PORT_HANDLE m_Port = nullptr;
    std::uint64_t m_FileSize = 0;
    bool m_RawDevice = false;
    GROUP_AFFINITY m_Affinity = {};
};

}  // namespace CTarnixCoreOld
