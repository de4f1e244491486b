// The engine's file interface, implemented by CTarnixFile (synchronous) and
// CTarnixFileAsync (overlapped, on the process-wide completion port).
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"

// Completion of a file request: bytes transferred, the caller's context and
// the request's result code.
using TN_FILE_CALLBACK = void (*)(std::uint32_t bytes, void* context, std::uint32_t error);

// Access bits.
constexpr std::uint32_t TN_FILE_ACCESS_READ = 0x1;
constexpr std::uint32_t TN_FILE_ACCESS_WRITE = 0x2;
// Share bits: what other openers may do while this one holds the file.
constexpr std::uint32_t TN_FILE_SHARE_READ = 0x1;
constexpr std::uint32_t TN_FILE_SHARE_WRITE = 0x2;
constexpr std::uint32_t TN_FILE_ACCESS_SHARE_MAXIMUM = 3;

// File flags accepted by Create.
constexpr std::uint32_t TN_FILE_FLAG_NORMAL = 0x80;           // no effect here
constexpr std::uint32_t TN_FILE_FLAG_NO_BUFFERING = 0x10000;  // O_DIRECT (buffered when refused)
constexpr std::uint32_t TN_FILE_FLAG_WRITE_THROUGH = 0x20000; // O_DSYNC
constexpr std::uint32_t TN_FILE_FLAG_RANDOM_ACCESS = 0x40000; // POSIX_FADV_RANDOM
constexpr std::uint32_t TN_FILE_FLAG_OVERLAPPED = 0x80000;    // overlapped files always are
// A file another opener holds is refused at once, without the wait that
// lets a crashed process's lock go (for probing names held in this process).
constexpr std::uint32_t TN_FILE_FLAG_NO_SHARE_WAIT = 0x100000;
constexpr std::uint32_t TN_FILE_FLAGS_VALID = 0x1F0080;

namespace CTarnixCoreOld {

class CTarnixFileBase : public CTarnixBase {
public:
    ~CTarnixFileBase() override = default;

    // Opens an existing file (openExisting) or creates a new one, failing with ERROR_FILE_EXISTS
    // when the other case holds. Access and share above 3 are ERROR_INVALID_PARAMETER.
    virtual DWORD Create(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                         std::uint32_t flags) = 0;
    // Reads length bytes at offset. With `callback` the result also reaches
    // callback(bytes, context, error); `done` receives the bytes read.
    virtual DWORD SeekRead(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                           TN_FILE_CALLBACK callback, void* context) = 0;
    virtual DWORD SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length,
                            TN_FILE_CALLBACK callback, void* context) = 0;
    // The file's size (a raw device's capacity).
    virtual DWORD Query(std::uint64_t* size) = 0;
    virtual DWORD Close() = 0;
    // Closes, then deletes the file unless keepFile.
    virtual DWORD Reset(bool keepFile) = 0;
    virtual bool IsOpen() = 0;
    // Sets the end of the file; with validData the new tail is allocated and
    // reads as zeros (a full volume gives ERROR_DISK_FULL).
    virtual DWORD SetFileSize(std::uint64_t size, bool validData) = 0;
    // Deletes the file when the object is destroyed.
    virtual void SetDeleteOnClose(bool deleteOnClose) = 0;
};

}  // namespace CTarnixCoreOld
