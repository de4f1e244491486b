/*
 * Wraps one TN_FILE_OBJECT as a synchronous file. Each seek-then-transfer pair, resize, sync and
 * close is serialized by a critical section that is created on the first open. Open copies the
 * path into a fixed buffer before creating the object, and stores it only on success, so Reset and
 * delete-on-close act on the name that was opened. Whether the lock exists doubles as the "ever
 * opened" test for the I/O methods. Completion callbacks run on the caller's thread after the lock
 * is left.
 */
#include "engine/platform/file.h"

#include <cstring>
#include <string>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// Close runs first so the object is destroyed before its path goes to TnFileDeleteOnClose; an
// empty path, as left when no open ever succeeded, skips the deletion.
CTarnixFile::~CTarnixFile() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFile::~CTarnixFile");
    if (m_pObject != nullptr) {
        Close();
    }
    if (m_DeleteOnClose && m_Path[0] != '\0') {
        TnFileDeleteOnClose(tnScope.Name(), m_Path);
    }
}

// A failed Create leaves m_LockCreated false, so the next Open retries rather than using a
// half-made lock.
DWORD CTarnixFile::EnsureLock() {
    if (m_LockCreated) {
        return ERROR_SUCCESS;
    }
    const DWORD error = m_Lock.Create();
    m_LockCreated = error == ERROR_SUCCESS;
    return error;
}

DWORD CTarnixFile::Create(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                          std::uint32_t flags) {
    return Open("CTarnixCoreOld::CTarnixFile::Create", path, openExisting, access, share, flags);
}

DWORD CTarnixFile::CreateWide(const wchar_t* path, bool openExisting) {
    std::string narrow;
    const DWORD error = TnFileNarrowPath(path, &narrow);
    if (error != ERROR_SUCCESS) {
        TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixFile::CreateWide");
        TN_RETURN_FAIL(error);
    }
    return Open("CTarnixCoreOld::CTarnixFile::CreateWide", narrow.c_str(), openExisting,
                TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE, TN_FILE_SHARE_READ, 0);
}

DWORD CTarnixFile::Open(const char* name, const char* path, bool openExisting, std::uint32_t access,
                        std::uint32_t share, std::uint32_t flags) {
    TN_TRACE_METHOD_ARGS(name, "0x%p, %u, 0x%08x, 0x%08x", static_cast<const void*>(path),
                         static_cast<unsigned>(openExisting), access, flags);
    // Refusing a second open keeps m_pObject from being overwritten while it holds a live object.
    if (m_pObject != nullptr || path == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // A cut path could name another file, which Reset or delete-on-close
    // would then remove.
    char kept[TN_FILE_PATH_SIZE];
    // The stack copy lets a too-long path fail before any file is created, with m_Path keeping its
    // previous content.
    DWORD error = TnFileCopyPath(kept, path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("File name [%s] does not fit in %u characters\r\n", path, TN_FILE_PATH_SIZE - 1);
        TN_RETURN(error);
    }
    // The lock must exist before the object, since the I/O methods test only m_LockCreated before
    // taking it.
    error = EnsureLock();
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = TnFileObjectCreate(&m_pObject, path, openExisting, access, share, flags);
    // TN_RETURN_OK reports this as an expected outcome, and m_Path is not updated.
    if (error == ERROR_FILE_EXISTS) {
        TN_INFO("File [%s] %s\r\n", path, openExisting ? "does not exist" : "already exists");
        TN_RETURN_OK(error);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnFileObjectCreate( 0x%p, 0x%p [%s], %u, 0x%08x, 0x%08x ) %u\r\n", error,
                 static_cast<void*>(&m_pObject), static_cast<const void*>(path), path,
                 static_cast<unsigned>(openExisting), access, flags, error);
        TN_RETURN(error);
    }
    // The stored path is written only here, once the object exists.
    std::memcpy(m_Path, kept, sizeof(m_Path));
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFile::SeekRead(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                            TN_FILE_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFile::SeekRead", "%llu, 0x%p, %u",
                         static_cast<unsigned long long>(offset), buffer, length);
    if (!m_LockCreated) {
        TN_RETURN(ERROR_INVALID_ADDRESS);  // never opened
    }
    {
        // Seek and read share one critical section, so another thread's seek cannot move the
        // position between them.
        CTarnixCriticalLock guard(&m_Lock);
        DWORD error = TnFileObjectSeek(m_pObject, offset);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u TnFileObjectSeek( 0x%p, %llu ) %u\r\n", error, static_cast<void*>(m_pObject),
                     static_cast<unsigned long long>(offset), error);
            TN_RETURN(error);
        }
        error = TnFileObjectRead(m_pObject, buffer, length, done);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u TnFileObjectRead( 0x%p, 0x%p, %u ) %u\r\n", error, static_cast<void*>(m_pObject),
                     buffer, length, error);
            TN_RETURN(error);
        }
    }
    // Outside the lock: a callback that waits for other users of this file
    // must not block them.
    if (callback != nullptr) {
        // For example, if a 4096-byte request sets done to 1000, the callback gets 1000; with done
        // null it gets 4096.
        callback(done != nullptr ? *done : length, context, ERROR_SUCCESS);
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFile::SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length,
                             TN_FILE_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFile::SeekWrite", "%llu, 0x%p, %u",
                         static_cast<unsigned long long>(offset), buffer, length);
    if (!m_LockCreated) {
        TN_RETURN(ERROR_INVALID_ADDRESS);  // never opened
    }
    {
        CTarnixCriticalLock guard(&m_Lock);
        if (m_pObject != nullptr) {
            // Listeners hear of the write under the lock, before the data is written, so notices
            // keep the order of the writes.
            TnFileNotifyChange({TnFileChangeKind::Write, m_Path, nullptr, offset, buffer, length});
        }
        const DWORD error = TnFileObjectSeekWrite(m_pObject, offset, buffer, length);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    if (callback != nullptr) {  // outside the lock, as for reads
        callback(length, context, ERROR_SUCCESS);
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFile::Query(std::uint64_t* size) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFile::Query");
    const DWORD error = TnFileObjectQuery(m_pObject, size);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnFileObjectQuery( 0x%p, 0x%p ) %u\r\n", error, static_cast<void*>(m_pObject),
                 static_cast<void*>(size), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixFile::Close() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFile::Close");
    if (!m_LockCreated) {
        TN_RETURN(ERROR_SUCCESS);
    }
    CTarnixCriticalLock guard(&m_Lock);
    if (m_pObject == nullptr) {
        TN_RETURN(ERROR_SUCCESS);
    }
    // The pointer is cleared before destruction, so even when TnFileObjectDestroy fails the object
    // counts as closed and is not destroyed twice.
    TN_FILE_OBJECT* object = m_pObject;
    m_pObject = nullptr;
    const DWORD error = TnFileObjectDestroy(object);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnFileObjectDestroy( 0x%p ) %u\r\n", static_cast<void*>(object), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixFile::Reset(bool keepFile) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFile::Reset", "%d", static_cast<int>(keepFile));
    // A failed close ends Reset before any deletion, so the file is not removed while its object
    // may still be open.
    DWORD error = Close();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to close file! Status (%u).\r\n", error);
        TN_RETURN_OK(error);
    }
    if (keepFile) {
        TN_RETURN_OK(ERROR_SUCCESS);
    }
    if (m_Path[0] == '\0') {
        TN_ERROR("No filename stored for file object [0x%p]\r\n", static_cast<void*>(this));
        TN_RETURN_OK(ERROR_INVALID_PARAMETER);
    }
    // Deletes by the stored path, which Close leaves set.
    error = TnFileDelete(m_Path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to delete file '%s'! Status (%u).\r\n", m_Path, error);
    }
    TN_RETURN_OK(error);
}

DWORD CTarnixFile::SetFileSize(std::uint64_t size, bool validData) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFile::SetFileSize", "%llu, %d",
                         static_cast<unsigned long long>(size), static_cast<int>(validData));
    if (!m_LockCreated) {
        TN_RETURN(ERROR_INVALID_ADDRESS);  // never opened
    }
    CTarnixCriticalLock guard(&m_Lock);
    TN_RETURN(TnFileObjectSetSize(m_pObject, size, validData));
}

DWORD CTarnixFile::Sync() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFile::Sync");
    if (!m_LockCreated) {
        TN_RETURN(ERROR_INVALID_ADDRESS);  // never opened
    }
    // Under the lock, so that a concurrent Close cannot hand the descriptor
    // to another file while it is synced.
    CTarnixCriticalLock guard(&m_Lock);
    TN_RETURN(TnFileObjectSync(m_pObject));
}

}  // namespace CTarnixCoreOld
