/*
 * Wraps the POSIX helpers in a tagged, heap-allocated TN_FILE_OBJECT that carries a descriptor,
 * its Direct and RawDevice flags and a current position. Creation allocates the block, opens the
 * file, constructs the object in place and stamps it with TN_FILE_OBJECT_TAG. Every other call
 * checks that tag first, and Destroy closes the descriptor, unstamps the object and frees it.
 * Reads advance Position by the bytes moved, while SeekWrite and SetSize set it outright. The
 * delete functions unlink by path and narrow wide paths to UTF-8 first.
 */
#include "engine/platform/file_object.h"

#include <cstdint>
#include <new>
#include <string>

#include "engine/platform/file_base.h"
#include "engine/platform/file_io.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace {

DWORD Check(const TN_FILE_OBJECT* object) noexcept { return TnObjectCheck(object, TN_FILE_OBJECT_TAG); }

// The tag is checked before the buffer, so a bad object reports its own error even when the buffer
// is also null.
DWORD CheckTransfer(const TN_FILE_OBJECT* object, const void* buffer) noexcept {
    const DWORD error = Check(object);
    return error == ERROR_SUCCESS && buffer == nullptr ? ERROR_INVALID_ADDRESS : error;
}

DWORD CreateObject(TN_FILE_OBJECT** out, const char* path, bool openExisting, std::uint32_t access,
                   std::uint32_t share, std::uint32_t flags) noexcept {
    // *out must be null on entry, so a handle already stored there is never overwritten.
    if (out == nullptr || *out != nullptr || path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (access > TN_FILE_ACCESS_SHARE_MAXIMUM || share > TN_FILE_ACCESS_SHARE_MAXIMUM) {
        return ERROR_INVALID_PARAMETER;
    }
    void* block = nullptr;
    // The block is allocated before the open, so a failed allocation never leaves an opened or
    // created file behind. On a failed open only the block has to be freed.
    DWORD error = TnMemoryAllocate(&block, sizeof(TN_FILE_OBJECT), 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TnOpenedFile file;
    error = TnFileOpen(path, openExisting, access, share, flags, &file);
    if (error != ERROR_SUCCESS) {
        TnMemoryFree(block);
        // Both "not there" and "already there" are the caller's expected 80.
        return error == ERROR_FILE_NOT_FOUND ? ERROR_FILE_EXISTS : error;
    }
    // Placement new value-initializes the object, so Position starts at 0. The tag is stamped only
    // after every field is set.
    auto* object = new (block) TN_FILE_OBJECT{};
    object->Fd = file.Fd;
    object->RawDevice = file.RawDevice ? 1 : 0;
    object->Direct = file.Direct ? 1 : 0;
    TnObjectStamp(object, TN_FILE_OBJECT_TAG);
    *out = object;
    return ERROR_SUCCESS;
}

// The path is narrowed before the trace so that the trace shows its UTF-8 form. A failed narrowing
// traces an empty string and returns its error.
DWORD DeleteTraced(const char* name, const wchar_t* path) noexcept {
    std::string narrow;
    const DWORD error = TnFileNarrowPath(path, &narrow);
    TN_TRACE_METHOD_ARGS(name, "%s", narrow.c_str());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_RETURN(TnFileUnlink(narrow.c_str()));
}

}  // namespace

DWORD TnFileObjectCreate(TN_FILE_OBJECT** out, const char* path, bool openExisting, std::uint32_t access,
                         std::uint32_t share, std::uint32_t flags) noexcept {
    return CreateObject(out, path, openExisting, access, share, flags);
}

// The wide overload always opens read-write, shares only reading (so the lock is exclusive), and
// passes no flags.
DWORD TnFileObjectCreate(TN_FILE_OBJECT** out, const wchar_t* path, bool openExisting) noexcept {
    std::string narrow;
    const DWORD error = TnFileNarrowPath(path, &narrow);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return CreateObject(out, narrow.c_str(), openExisting, TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE,
                        TN_FILE_SHARE_READ, 0);
}

DWORD TnFileObjectDestroy(TN_FILE_OBJECT* object) noexcept {
    const DWORD check = Check(object);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    // The object is unstamped and freed even when close fails. The close error is still returned,
    // and the handle must not be used again.
    const DWORD error = TnFileCloseDescriptor(object->Fd);
    TnObjectUnstamp(object);
    TnMemoryFree(object);
    return error;
}

DWORD TnFileObjectQuery(TN_FILE_OBJECT* object, std::uint64_t* size) noexcept {
    const DWORD check = Check(object);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    if (size == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    return TnFileGetSize(object->Fd, object->RawDevice != 0, size);
}

DWORD TnFileObjectSeek(TN_FILE_OBJECT* object, std::uint64_t offset) noexcept {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::TnFileObjectSeek", "0x%p, %llu", static_cast<void*>(object),
                           static_cast<unsigned long long>(offset));
    const DWORD check = Check(object);
    if (check != ERROR_SUCCESS) {
        TN_RETURN_FAIL(check);
    }
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        TN_RETURN_FAIL(ERROR_NEGATIVE_SEEK);
    }
    // Only the position is stored; nothing reaches the OS until the next read, which starts there.
    object->Position = offset;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD TnFileObjectSetSize(TN_FILE_OBJECT* object, std::uint64_t size, bool validData) noexcept {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::TnFileObjectSetSize", "hFile:0x%p, file size: %llu",
                           static_cast<void*>(object), static_cast<unsigned long long>(size));
    const DWORD check = Check(object);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    // Position moves to the new end only on success. A failure without validData is returned
    // without being traced.
    const DWORD error = TnFileSetEnd(object->Fd, size, validData);
    if (error != ERROR_SUCCESS) {
        if (validData) {
            TN_RETURN_FAIL(error);
        }
        return error;
    }
    object->Position = size;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD TnFileObjectRead(TN_FILE_OBJECT* object, void* buffer, std::uint32_t length, std::uint32_t* done) noexcept {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::TnFileObjectRead", "0x%p, 0x%p, %u, 0x%p", static_cast<void*>(object),
                           buffer, length, static_cast<void*>(done));
    DWORD error = CheckTransfer(object, buffer);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Position advances by the bytes moved even on failure, so it ends up just after the part that
    // was read.
    std::uint32_t moved = 0;
    error = TnFileTransfer(object->Fd, false, object->Direct != 0, object->Position, buffer, length, &moved);
    object->Position += moved;
    // Without done the caller cannot see a count, so a short read becomes ERROR_IO_INCOMPLETE.
    // Example: a 100-byte read from 40 bytes before the end gives done 40 and success, or
    // ERROR_IO_INCOMPLETE when done is null.
    if (done != nullptr) {
        *done = moved;
    } else if (error == ERROR_SUCCESS && moved < length) {
        error = ERROR_IO_INCOMPLETE;
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD TnFileObjectSeekWrite(TN_FILE_OBJECT* object, std::uint64_t offset, const void* buffer,
                            std::uint32_t length) noexcept {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::TnFileObjectSeekWrite", "0x%p, %llu, 0x%p, %u",
                           static_cast<void*>(object), static_cast<unsigned long long>(offset), buffer, length);
    DWORD error = CheckTransfer(object, buffer);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    std::uint32_t moved = 0;
    // The caller's offset, not Position, picks the place, and afterwards Position lies just past
    // the bytes written, even on failure. The cast only fits the shared signature, since a write
    // only reads from the buffer.
    error = TnFileTransfer(object->Fd, true, object->Direct != 0, offset, const_cast<void*>(buffer), length, &moved);
    object->Position = offset + moved;
    if (error == ERROR_IO_INCOMPLETE) {
        TN_RETURN_QUIET(error);  // short writes are the caller's to report
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD TnFileObjectSync(TN_FILE_OBJECT* object) noexcept {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::TnFileObjectSync", "0x%p", static_cast<void*>(object));
    const DWORD check = Check(object);
    if (check != ERROR_SUCCESS) {
        TN_RETURN_FAIL(check);
    }
    const DWORD error = TnFileSyncDescriptor(object->Fd, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD TnFileDelete(const char* path) noexcept {
    // A null path is traced as "(null)", and TnFileUnlink then returns ERROR_INVALID_ADDRESS.
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::TnFileDelete", "%s", path != nullptr ? path : "(null)");
    TN_RETURN(TnFileUnlink(path));
}

DWORD TnFileDeleteW(const wchar_t* path) noexcept { return DeleteTraced("CTarnixCoreOld::TnFileDeleteW", path); }

DWORD TnFileDeleteWide(const wchar_t* path) noexcept {
    return DeleteTraced("CTarnixCoreOld::TnFileDeleteWide", path);
}
