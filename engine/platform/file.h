// CTarnixFile: the synchronous file. Each seek-and-transfer pair runs under
// the file's lock, so concurrent callers never interleave positions; the
// completion callback runs after the lock is left, on the calling thread.
// Query takes no lock: callers must not race it with Close.
#pragma once

#include <cstdint>

#include "engine/platform/file_base.h"
#include "engine/platform/file_io.h"
#include "engine/platform/file_object.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixFile : public CTarnixFileBase {
public:
    CTarnixFile() noexcept = default;
    // Closes an open file, then deletes it when delete-on-close is set.
    ~CTarnixFile() override;

    // ERROR_FILE_EXISTS (a missing file with openExisting, an existing one without) is an
    // expected outcome: it is traced as information and the object stays
    // closed and reusable. A path of TN_FILE_PATH_SIZE characters or more is
    // refused with 206.
    DWORD Create(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                 std::uint32_t flags) override;
    // Read and write access, share read, no flags.
    DWORD CreateWide(const wchar_t* path, bool openExisting);

    // On success the callback, when given, runs before the return with (bytes
    // read when done is given, else length; context; 0). Failures skip it.
    DWORD SeekRead(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                   TN_FILE_CALLBACK callback, void* context) override;
    DWORD SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length, TN_FILE_CALLBACK callback,
                    void* context) override;
    DWORD Query(std::uint64_t* size) override;
    // 0 for a closed file; a failed close is traced and returned.
    DWORD Close() override;
    // Closes; unless keepFile deletes the file by its path (ERROR_INVALID_PARAMETER without one).
    DWORD Reset(bool keepFile) override;
    bool IsOpen() override { return m_pObject != nullptr; }
    DWORD SetFileSize(std::uint64_t size, bool validData) override;
    // Brings the data written so far to stable storage; ERROR_INVALID_ADDRESS when closed.
    DWORD Sync();
    void SetDeleteOnClose(bool deleteOnClose) override { m_DeleteOnClose = deleteOnClose; }

    const char* Path() const noexcept { return m_Path; }

private:
    DWORD Open(const char* name, const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
               std::uint32_t flags);
    DWORD EnsureLock();

    TN_FILE_OBJECT* m_pObject = nullptr;
    char m_Path[TN_FILE_PATH_SIZE] = {};
    CTarnixCritical m_Lock;  // created by the first Create, kept until destruction
    bool m_LockCreated = false;
    bool m_DeleteOnClose = false;
};

}  // namespace CTarnixCoreOld
