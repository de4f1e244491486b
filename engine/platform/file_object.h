// The tagged file object ("TnF*") of the platform layer and its thin C-style
// functions. The object lives in committed virtual memory and keeps its own
// file position, which TnFileObjectSeek sets and transfers advance; callers
// serialise seek-and-transfer pairs (CTarnixFile holds its lock).
// Every function checks the object first: null ERROR_INVALID_ADDRESS, tag
// ERROR_TAG_NOT_PRESENT, size ERROR_INCORRECT_SIZE.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/os_objects.h"

struct TN_FILE_OBJECT {
    TN_OBJECT_HEADER Header;
    int Fd;
    std::uint8_t RawDevice;  // a block device: Query reports its capacity
    std::uint8_t Direct;     // unbuffered: unaligned buffers are bounced
    std::uint64_t Position;
};

// ERROR_INVALID_ADDRESS when out is null, *out is set or path is null; ERROR_INVALID_PARAMETER when
// access or share is above 3. Opens (TnFileOpen) an existing file or creates a new one; a missing
// file (openExisting) and an existing one (!openExisting) both give ERROR_FILE_EXISTS. On failure
// *out stays null.
DWORD TnFileObjectCreate(TN_FILE_OBJECT** out, const char* path, bool openExisting, std::uint32_t access,
                         std::uint32_t share, std::uint32_t flags) noexcept;
// The wide twin: read and write access, share read, no flags.
DWORD TnFileObjectCreate(TN_FILE_OBJECT** out, const wchar_t* path, bool openExisting) noexcept;

// Closes the file and releases the object; the close error or 0.
DWORD TnFileObjectDestroy(TN_FILE_OBJECT* object) noexcept;

// The file's size, or a raw device's capacity; *size is 0 on failure.
DWORD TnFileObjectQuery(TN_FILE_OBJECT* object, std::uint64_t* size) noexcept;

// Sets the position; 131 beyond the largest file offset.
DWORD TnFileObjectSeek(TN_FILE_OBJECT* object, std::uint64_t offset) noexcept;

// Sets the end of the file (and the position) to size; with validData the
// tail is allocated and reads as zeros. A failure leaves the end unchanged.
DWORD TnFileObjectSetSize(TN_FILE_OBJECT* object, std::uint64_t size, bool validData) noexcept;

// Reads length bytes at the position and advances it. With `done` any count
// succeeds and is reported there; without it a short read is 996.
DWORD TnFileObjectRead(TN_FILE_OBJECT* object, void* buffer, std::uint32_t length, std::uint32_t* done) noexcept;

// Writes length bytes at offset; a short write is 996.
DWORD TnFileObjectSeekWrite(TN_FILE_OBJECT* object, std::uint64_t offset, const void* buffer,
                            std::uint32_t length) noexcept;

// Brings the file's data to stable storage (fdatasync).
DWORD TnFileObjectSync(TN_FILE_OBJECT* object) noexcept;

// Delete the file: 0 or the error (ERROR_FILE_NOT_FOUND for a missing file).
DWORD TnFileDelete(const char* path) noexcept;
DWORD TnFileDeleteW(const wchar_t* path) noexcept;
DWORD TnFileDeleteWide(const wchar_t* path) noexcept;
