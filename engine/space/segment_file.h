// CTarnixSpaceSegmentFile: a segment kept in one segment file. File page 0
// is the header area ("TN_SUPERPAGE", segment_file_header.h); page p of the
// segment lies at byte (p + 1) x page size. The file is unbuffered and
// write-through (O_DIRECT|O_DSYNC; buffered where the file system refuses
// O_DIRECT), so a completed write is durable. A new file of segment n > 0 is
// allocated whole ((pages + 1) x page size, reading as zeros), so a read past
// its end means the file was cut (ERROR_INVALID_DATA); the file of segment 0 grows with its
// writes, and its bytes past the end read as zeros.
//
// Has data: 0 in a new file's header until the first page write. That first
// write rewrites the header with has data 1 BEFORE it writes the page (a
// synchronous write waits for it; an asynchronous one chains the two
// requests), and a failed header write fails the page write with has data
// still 0. Reads of a segment without data return zeros without I/O.
// Segment 0 always has data.
//
// A read-only segment never writes and never creates its file: a missing
// file leaves it phantom (as PreventCreation does), and a damaged or foreign
// header fails even when regeneration is allowed.
//
// Threads: page I/O may come from any thread, including completion
// routines. The file object is guarded by a reader-writer lock: I/O holds
// it shared (a synchronous transfer for its whole length, an asynchronous
// one while it is submitted); opening, Close and ResetSegment hold it
// exclusive, so a file is never closed under a transfer that uses it.
// Routines never run under the file lock. A completion takes it (shared)
// only to submit the page write that follows a has-data header write, while
// that write's page is counted, so no ResetSegment waits for it then.
// Initialize, PrepareSegment, RestoreState and ResetSegment are serialised
// by the caller (the space's segment lock). A segment must outlive the
// asynchronous requests it accepted (the space drains its request tracker
// before it destroys them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "compat/win32/win32_errors.h"
#include "engine/platform/file_async.h"
#include "engine/platform/record_pool.h"
#include "engine/space/segment.h"
#include "engine/space/segment_file_header.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

// Characters of a segment file name, NUL included.
constexpr std::uint32_t TN_SEGMENT_FILE_NAME_CHARS = 512;
// Flags of a segment file: normal, no buffering, write-through.
constexpr std::uint32_t TN_SEGMENT_FILE_FLAGS =
    TN_FILE_FLAG_NORMAL | TN_FILE_FLAG_NO_BUFFERING | TN_FILE_FLAG_WRITE_THROUGH;
static_assert(TN_SEGMENT_FILE_FLAGS == 0x30080);

// The file of segment `index`: "<Directory>/<Prefix>.tnsp" for segment 0,
// "<Directory>/<Prefix>_<index>.tnspx" for the others, in UTF-8. ERROR_GEN_FAILURE when
// the directory or prefix has no NUL within its field or the name does not
// fit TN_SEGMENT_FILE_NAME_CHARS characters.
DWORD TnBuildSegmentFileName(const TN_SPACE_STORAGE_PARAMETERS& storage, std::uint32_t index, std::string* path);

// *exists tells whether `path` names an existing file system entry; ERROR_GEN_FAILURE when
// that cannot be told (e.g. no access to the directory).
DWORD TnSegmentFileExists(const std::string& path, bool* exists);

class CTarnixSpaceSegmentFile : public CTarnixSpaceSegment {
public:
    explicit CTarnixSpaceSegmentFile(std::uint32_t index) noexcept : CTarnixSpaceSegment(index) {}
    ~CTarnixSpaceSegmentFile() override;

    // Closes and releases the file; clears used pages, first page, pages
    // and initialized.
    DWORD Close() override;
    // PrepareSegment, then first page set, state normal, initialized. A file
    // that is missing while creation is prevented (or read-only) leaves the
    // segment phantom and uninitialized with result 0.
    DWORD Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    // Opens (or creates) the file and validates its header: ERROR_INVALID_DATA for a damaged
    // header, ERROR_TAG_NOT_PRESENT for one of another space (segment 0 teaches the storage
    // parameters the space's identity when it is unknown), ERROR_FILE_NOT_FOUND for a missing
    // file that may not be created, ERROR_DISK_FULL when a new file cannot be allocated.
    // ERROR_INVALID_PARAMETER for missing storage, 0 pages or a page size that is 0 or not a
    // multiple of 4096. 0 at once when the segment has its file.
    DWORD PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    // Writes fail with ERROR_ACCESS_DENIED when read-only, and for a segment n > 0 that has
    // neither used pages nor references with ERROR_INVALID_STATE.
    DWORD WritePage(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                    std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD WritePageForce(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                         std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD ReadPage(std::uint32_t page, std::uint32_t offsetInPage, void* buffer, std::uint32_t bufferSize,
                   std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD AllocatePage(std::uint32_t page) override;
    DWORD SaveState(CVantStream* stream) override;
    std::uint64_t EvalStateSize() override { return TN_SPACE_SEGMENT_RECORD_SIZE; }
    // A record with 0 pages or 0 used pages is skipped. ERROR_INVALID_DATA when the record
    // names another segment (index, first page) or another geometry (pages,
    // page size), or counts more used pages than pages. An uninitialized
    // segment is initialized from the record (no regeneration, creation
    // allowed unless read-only); segments n > 0 take the record's counts
    // where theirs are still 0.
    DWORD RestoreState(CVantStream* stream, const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    DWORD ResetSegment(bool lastSegment, bool* wasReset) override;
    // ERROR_INVALID_DATA without a file or when the file ends before those bytes' end.
    DWORD CheckHoldsPage(std::uint32_t page, std::uint32_t bytes) override;
    // Segment 0's file grows with its writes: a page past what it holds is
    // allocated here (ERROR_DISK_FULL when the volume has no room for it), so
    // that a full volume refuses the page's reservation, not its write.
    // Other files are allocated whole when made.
    DWORD HoldPage(std::uint32_t page) override;
    std::uint32_t PagesHeld() override;

    bool HasData() const noexcept { return m_HasData.load(std::memory_order_acquire) != 0; }
    bool HasFile();
    // The identity in the file's header; all ones before it was read.
    std::uint64_t SpaceId() const noexcept { return m_SpaceId.load(std::memory_order_acquire); }

protected:
    // A new, unopened file object (tests put a fault-injecting one in).
    virtual CTarnixFileAsync* NewFileObject(const GROUP_AFFINITY& affinity);

private:
    // One asynchronous page transfer, from its submission to its routine.
    struct Request {
        CTarnixSpaceSegmentFile* Segment = nullptr;
        TN_SPACE_IO_CALLBACK Routine = nullptr;
        void* Context = nullptr;
        bool Write = false;
        std::uint64_t Offset = 0;
        void* Buffer = nullptr;
        std::uint32_t Size = 0;
        // Set while the has-data header write runs ahead of the page write.
        bool HeaderPending = false;
        TnBounceBuffer Header;
    };

    DWORD ReadWritePage(const char* traceName, bool write, std::uint32_t page, std::uint32_t offsetInPage,
                        void* buffer, std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                        void* context);
    // The checks of a page transfer that come before any I/O.
    DWORD CheckTransfer(const char* traceName, bool write, std::uint32_t page, std::uint32_t offsetInPage,
                        const void* buffer, std::uint32_t bufferSize, std::uint32_t size);
    // With the file lock held shared.
    DWORD TransferSync(const char* traceName, bool write, std::uint64_t offset, void* buffer, std::uint32_t size);
    // ERROR_IO_PENDING and the request taken, or the refusal and the request left.
    DWORD SubmitAsync(std::unique_ptr<Request>& request);
    DWORD SubmitHeaderFirst(std::unique_ptr<Request> request);
    DWORD MarkHasData();
    static void FileCompletion(std::uint32_t bytes, void* context, std::uint32_t error);
    void CompleteRequest(std::unique_ptr<Request> request, std::uint32_t bytes, DWORD status);

    DWORD OpenSuperPageFile(const std::string& path, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                            std::unique_ptr<CTarnixFileAsync>* out);
    DWORD CreateSuperPageFile(const std::string& path, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                              CTarnixFileAsync* file);
    DWORD CheckIdentity(const TN_SUPERPAGE& header, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                        const std::string& path, bool* regenerate);
    DWORD RegenerateHeader(CTarnixFileAsync* file, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                           const std::string& path, TN_SUPERPAGE* header);
    std::uint64_t FileOffset(std::uint32_t page, std::uint32_t offsetInPage) const noexcept;

    std::shared_mutex m_FileLock;               // guards m_pFile (see the file comment)
    std::unique_ptr<CTarnixFileAsync> m_pFile;  // null while the segment has no file
    std::mutex m_HeaderLock;                    // one synchronous has-data rewrite at a time
    TN_SUPERPAGE m_Header;                      // as in the file; written with the file lock exclusive
    std::string m_Path;                         // for traces; with m_pFile
    std::atomic<std::uint32_t> m_HasData{0};
    std::atomic<std::uint64_t> m_SpaceId{TN_SPACE_ID_UNKNOWN};
    std::atomic<bool> m_ReadOnly{false};
    // The end of what the file holds (its size when opened, raised by
    // HoldPage); grown under m_GrowLock.
    std::atomic<std::uint64_t> m_HeldBytes{0};
    std::mutex m_GrowLock;
    // Kept for reuse: as many as the space lets be in flight.
    TnRecordPool<Request> m_Requests{64};
};

}  // namespace CTarnixCoreOld
