// The hash database's store: how large a new database is (the bucket rule),
// where it lives (in RAM, or in a file under the configured hash-database
// directory), and how its dump travels through log pages.
//
// At close the core reserves N consecutive pages F .. F + N - 1, builds one
// header image (TnBuildHashDBPageHeader), hands a CTarnixHashDBDumpWriter to
// the database's MakeDump and then calls Finish; the pages go out through
// the log writer, the only writer of the log's pages. Every dump page begins with
// that same one-block header; the dump stream follows it, S = page size -
// block size bytes per page, so stream byte o lies in page F + o / S at byte
// block size + o % S. At open TnOpenHashDB restores the database from those
// pages through a CTarnixHashDBDumpReader, or creates an empty one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/dedup_db.h"
#include "engine/platform/buffer.h"

namespace CTarnixCoreOld {

class CTarnixSpace;

// Where a dump's pages are written, each whole at its index: the log
// writer, on the closing thread once the flushing threads have stopped.
class CTarnixHashDBDumpTarget {
public:
    virtual DWORD WriteDumpPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length) = 0;

protected:
    ~CTarnixHashDBDumpTarget() = default;
};
class CTarnixPageReader;
struct CTarnixCoreLogState;

// ---- Bucket rule -----------------------------------------------------------

struct TN_HASHDB_GEOMETRY {
    std::uint32_t BucketSize = 0;
    std::uint64_t NumberOfBuckets = 0;
};

constexpr std::uint32_t TN_HASHDB_SMALLEST_BUCKET = 4096;
constexpr std::uint32_t TN_HASHDB_ENTRY_BYTES = 12;  // a bucket holds BucketSize / 12 entries

// The geometry of a new database for an LU 0 of `blocks` blocks: the
// smallest BucketSize = 4096 x 2^k whose NumberOfBuckets = blocks /
// (BucketSize / 12) + 1 stays below DEDUP_MAX_BUCKETS. ERROR_INVALID_PARAMETER when even the
// largest u32 bucket size (2^31) gives too many buckets; *out is then
// untouched.
DWORD TnHashDBGeometry(std::uint64_t blocks, TN_HASHDB_GEOMETRY* out) noexcept;

// The geometry of a database rebuilt from the maps for an LU 0 of `blocks`
// blocks. Every virtual-map entry keeps the bucket it was given when its
// block was first counted, whatever LU 0's size was then, so the rebuilt
// database counts each block in that bucket: NumberOfBuckets is the bucket
// rule's for the LU 0 of now (LU 0 only grows, so it is at least what any
// entry was given), and BucketSize the rule's or, where a bucket must hold
// more shared blocks than that takes, the smallest power-of-two multiple
// of it that holds them all. `sharedBuckets` names, once per block of more
// than one reference, the bucket of its entry (it is sorted here).
// ERROR_INVALID_DATA when one of them lies beyond NumberOfBuckets (no entry
// the engine wrote does), ERROR_INVALID_PARAMETER when no bucket size fits.
DWORD TnRebuiltHashDBGeometry(std::uint64_t blocks, std::vector<std::uint32_t>* sharedBuckets,
                              TN_HASHDB_GEOMETRY* out);

// ---- Dump pages ------------------------------------------------------------

// The pages that hold (or will hold) one dump.
struct TN_HASHDB_DUMP_PAGES {
    std::uint32_t FirstPage = 0;  // F
    std::uint32_t PageCount = 0;  // N
    std::uint32_t PageSize = 0;
    std::uint32_t BlockSize = 0;  // the header block in front of each page's dump bytes

    // S: the dump bytes one page carries.
    std::uint32_t BytesPerPage() const noexcept { return PageSize - BlockSize; }
};

// ERROR_INVALID_PARAMETER unless F >= 2, N >= 1, F + N - 1 fits a page index, and the header
// block holds a whole hash-database header and leaves room for dump bytes.
DWORD TnCheckHashDBDumpPages(const TN_HASHDB_DUMP_PAGES& pages) noexcept;

// The pages a dump of `dumpBytes` bytes needs with `bytesPerPage` bytes per
// page (0 when bytesPerPage is 0).
constexpr std::uint64_t TnHashDBDumpPageCount(std::uint64_t dumpBytes, std::uint32_t bytesPerPage) noexcept {
    return bytesPerPage == 0 ? 0 : dumpBytes / bytesPerPage + (dumpBytes % bytesPerPage != 0 ? 1 : 0);
}

// The bytes of a hash-database page header that carry fields.
constexpr std::uint32_t TN_HASHDB_PAGE_HEADER_BYTES = TnPageHeader::kHashDBDumpPages + 4;

// What the core puts into the header of every page of one dump.
struct TN_HASHDB_PAGE_HEADER {
    std::uint64_t DeviceId = 0;
    std::uint64_t Timestamp = 0;  // the dump's; the log state records it as the hash database's
    std::uint32_t Prev = 0;       // the stub page written in front of the dump
    std::uint32_t Next = 0;       // the page the log continues with after the dump
    std::uint32_t PageCount = 0;  // N
};

// Builds the header image of the dump's pages into `image` (`imageSize`
// bytes, normally one block): zeros, then cookie "TnHashDB", version 5,
// length 173, device id, header CRC, type 5, time stamp, Next, Prev, the log state of `log` and N
// at 193. ERROR_INVALID_ADDRESS for a null image, ERROR_INVALID_PARAMETER when fewer than
// TN_HASHDB_PAGE_HEADER_BYTES bytes.
DWORD TnBuildHashDBPageHeader(const TN_HASHDB_PAGE_HEADER& values, const CTarnixCoreLogState& log,
                              std::uint8_t* image, std::uint32_t imageSize) noexcept;

// Writes a dump stream into its reserved pages. The database calls Write
// (a DEDUP_DUMP_WRITE_FUNC, context = the writer) in stream order; each
// page is assembled in one page buffer that begins with the header image
// and is written to the target once the stream moves on to the next page.
// The caller writes the last, partly filled page with Finish.
//
// A piece that would reach past page F + N - 1, or that does not continue
// in the page being filled or the one after it, is refused with ERROR_INVALID_PARAMETER and
// nothing of it is written: a page is written once and whole, so no page
// can end up holding part of its dump. The first failed page write is kept
// and returned by every later call; Finish then writes nothing.
class CTarnixHashDBDumpWriter {
public:
    CTarnixHashDBDumpWriter() noexcept = default;
    CTarnixHashDBDumpWriter(const CTarnixHashDBDumpWriter&) = delete;
    CTarnixHashDBDumpWriter& operator=(const CTarnixHashDBDumpWriter&) = delete;

    // `headerImage` holds pages.BlockSize bytes (TnBuildHashDBPageHeader) and is copied.
    // ERROR_INVALID_ADDRESS for a null target or image, ERROR_INVALID_PARAMETER for pages that
    // TnCheckHashDBDumpPages refuses, ERROR_NOT_ENOUGH_MEMORY when memory is short,
    // ERROR_INVALID_STATE when created already.
    DWORD Create(CTarnixHashDBDumpTarget* target, const TN_HASHDB_DUMP_PAGES& pages, const std::uint8_t* headerImage);

    // DEDUP_DUMP_WRITE_FUNC.
    static DWORD Write(void* context, std::uint64_t offset, const void* data, std::uint32_t size);
    // `size` bytes at stream `offset`. 0 for an empty piece, ERROR_INVALID_ADDRESS for null data,
    // ERROR_INVALID_STATE before Create or after Finish, ERROR_INVALID_PARAMETER as above, else the
    // failed page write's code.
    DWORD WriteAt(std::uint64_t offset, const void* data, std::uint32_t size);

    // Writes the page being filled. ERROR_INVALID_STATE when no page holds data or Finish
    // ran already; the kept write failure; else the page write's code.
    DWORD Finish();

    // The largest piece to hand the database: S.
    std::uint32_t BytesPerPage() const noexcept { return m_Pages.BytesPerPage(); }
    // Pages written so far (Finish included).
    std::uint32_t PagesWritten() const noexcept { return m_PagesWritten; }

private:
    DWORD CheckPiece(std::uint64_t offset, std::uint32_t size) const;
    // Makes `page` the page being filled, writing the previous one first.
    DWORD MoveToPage(std::uint32_t page);
    DWORD WriteCurrentPage();

    CTarnixHashDBDumpTarget* m_pTarget = nullptr;
    TN_HASHDB_DUMP_PAGES m_Pages{};
    CTarnixBuffer m_Page;  // header image, then the current page's dump bytes
    std::uint32_t m_CurrentPage = 0;  // 0: none yet
    std::uint32_t m_PagesWritten = 0;
    DWORD m_WriteError = ERROR_SUCCESS;
    bool m_Finished = false;
};

// Reads a dump stream from its pages. Before the first byte of each page is
// read, the page's header must be the dump's own: cookie "TnHashDB", header
// CRC, version 5, type 5, the expected device id and time stamp and N at
// 193; otherwise ERROR_INVALID_DATA. A page that was never written, or that belongs to
// another dump, therefore fails instead of reading as zeros or stale data.
class CTarnixHashDBDumpReader {
public:
    CTarnixHashDBDumpReader() noexcept = default;
    CTarnixHashDBDumpReader(const CTarnixHashDBDumpReader&) = delete;
    CTarnixHashDBDumpReader& operator=(const CTarnixHashDBDumpReader&) = delete;

    // ERROR_INVALID_ADDRESS for a null reader, ERROR_INVALID_PARAMETER for pages
    // TnCheckHashDBDumpPages refuses.
    DWORD Initialize(CTarnixPageReader* reader, const TN_HASHDB_DUMP_PAGES& pages, std::uint64_t deviceId,
                     std::uint64_t timestamp);

    // DEDUP_DUMP_READ_FUNC.
    static DWORD Read(void* context, std::uint64_t offset, void* buffer, std::uint32_t size);
    // `size` bytes at stream `offset`, min(rest, S - offset % S) bytes per page read. 0 for an
    // empty piece, ERROR_INVALID_ADDRESS for a null buffer, ERROR_INVALID_STATE before Initialize,
    // ERROR_INVALID_DATA for a piece past page F + N - 1 (the dump claims more than its pages hold)
    // or a page whose header is not the dump's, else the page read's code.
    DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size);

    std::uint32_t BytesPerPage() const noexcept { return m_Pages.BytesPerPage(); }

private:
    DWORD CheckPageHeader(std::uint32_t page);

    CTarnixPageReader* m_pReader = nullptr;
    TN_HASHDB_DUMP_PAGES m_Pages{};
    std::uint64_t m_DeviceId = 0;
    std::uint64_t m_Timestamp = 0;
    std::uint32_t m_CheckedPage = 0;  // 0: none yet
};

// ---- Opening ---------------------------------------------------------------

// Owns what an opened database borrows: the file database keeps a pointer
// to its path, so the path lives in the deleter and goes after the database.
class TnHashDBDeleter {
public:
    TnHashDBDeleter() noexcept = default;
    explicit TnHashDBDeleter(std::unique_ptr<wchar_t[]> path) noexcept : m_pPath(std::move(path)) {}

    void operator()(DeduplicationDB* database) const noexcept { delete database; }

    // "<directory>/<device name>" of a file database ("<path>.hashdb" is
    // the file); null for a RAM database.
    const wchar_t* Path() const noexcept { return m_pPath.get(); }

private:
    std::unique_ptr<wchar_t[]> m_pPath;
};

using TnHashDBPointer = std::unique_ptr<DeduplicationDB, TnHashDBDeleter>;

struct TN_HASHDB_OPEN_PARAMETERS {
    // The database's calls into the core (both required).
    DEDUP_GET_NEW_ADDRESS_CALLBACK GetNewAddress = nullptr;
    void* GetNewAddressContext = nullptr;
    DEDUP_CHECK_FULL_HASH_CALLBACK CheckFullHash = nullptr;
    void* CheckFullHashContext = nullptr;
    // The device's path prefix: its last component names the database file
    // when a hash-database directory is configured.
    const wchar_t* DevicePrefix = nullptr;
    // LU 0's size in blocks: the bucket rule (also the memory limit of a restore).
    std::uint64_t LUSizeInBlocks = 0;
    // A new database of this geometry instead of the bucket rule's (both
    // fields not 0); a restore takes the dump's.
    TN_HASHDB_GEOMETRY Geometry{};
    // The dump to restore from. Pages.FirstPage or Pages.PageCount 0: none,
    // a new empty database is created.
    CTarnixPageReader* Reader = nullptr;
    TN_HASHDB_DUMP_PAGES Pages{};
    std::uint64_t DeviceId = 0;
    std::uint64_t DumpTimestamp = 0;  // the hash database's time stamp in the log state
};

// True when `parameters` name dump pages to restore from.
constexpr bool TnHashDBHasDump(const TN_HASHDB_OPEN_PARAMETERS& parameters) noexcept {
    return parameters.Pages.FirstPage != 0 && parameters.Pages.PageCount != 0;
}

// Creates the database: file-based when the hash-database configuration
// names a directory (path "<directory>/<last component of DevicePrefix>"),
// else in RAM; restored from the dump pages when there are any, else new
// and empty (bucket rule, 32-byte hashes, 6-byte addresses). On success
// *database owns it; on failure *database is untouched and the code is the
// creator's (or ERROR_INVALID_PARAMETER for a LU size no bucket size fits, the configuration
// reader's code other than ERROR_FILE_NOT_FOUND for a missing file, MakeFullPath's code, or
// ERROR_NOT_ENOUGH_MEMORY). `readStatus`, when given, gets the last dump read's result of a
// restore.
DWORD TnOpenHashDB(const TN_HASHDB_OPEN_PARAMETERS& parameters, TnHashDBPointer* database,
                   DWORD* readStatus = nullptr);

}  // namespace CTarnixCoreOld
