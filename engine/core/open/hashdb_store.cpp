/*
 * Sizes the hash database and writes, reads and opens it. One sizing rule gives the bucket size
 * and bucket count for a block count, and a second one widens the buckets for a rebuild. The dump
 * writer takes the database's dump as a stream of pieces in order, fills one page buffer at a time
 * behind a prebuilt header block, and writes the page out when the stream moves on; Finish writes
 * the last page. The dump reader checks each page's header once, then reads the stream bytes that
 * lie past the header block. TnOpenHashDB restores from a dump when there is one and otherwise
 * creates an empty database, either file-based or in RAM.
 */
#include "engine/core/open/hashdb_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/open/hashdb_config.h"
#include "engine/core/format/log_state.h"
#include "engine/maps/dedup_factories.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/page_address.h"
#include "engine/platform/page_reader.h"
#include "engine/platform/path_helpers.h"
#include "engine/platform/trace.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The largest power of two a u32 holds. The doubling loops stop at it, so the 64-bit bucket size
// cannot overflow and always casts to u32 exactly.
constexpr std::uint32_t kLargestBucketSize = 0x80000000u;

// The stream range [offset, offset + size) lies within the first
// `pageCount` pages of `bytesPerPage` bytes each; size is not 0.
bool FitsPages(std::uint64_t offset, std::uint32_t size, std::uint32_t bytesPerPage,
               std::uint32_t pageCount) noexcept {
    // offset + size would wrap past 2^64, so the range cannot lie in any page.
    if (offset > UINT64_MAX - size) {
        return false;
    }
    // Checks the page of the last byte, found with size - 1 (size is not 0). For example, with
    // 4000 bytes per page, offset 3990 and size 20 end at byte 4009, which is page 1, so pageCount
    // must be at least 2.
    return (offset + size - 1) / bytesPerPage < pageCount;
}

}  // namespace

// Tries bucket sizes from the smallest upward and takes the first one whose bucket count stays
// below DEDUP_MAX_BUCKETS. With 12-byte entries, a 4096-byte bucket holds 341 entries, so 512
// blocks give 512 / 341 + 1 = 2 buckets and 262144 blocks give 769.
DWORD TnHashDBGeometry(std::uint64_t blocks, TN_HASHDB_GEOMETRY* out) noexcept {
    // Doubling stops at the largest u32 power of two, so the loop ends.
    for (std::uint64_t bucketSize = TN_HASHDB_SMALLEST_BUCKET; bucketSize <= kLargestBucketSize; bucketSize *= 2) {
        // The + 1 holds the remainder, so 0 blocks still get one bucket.
        const std::uint64_t buckets = blocks / (bucketSize / TN_HASHDB_ENTRY_BYTES) + 1;
        if (buckets < DEDUP_MAX_BUCKETS) {
            out->BucketSize = static_cast<std::uint32_t>(bucketSize);
            out->NumberOfBuckets = buckets;
            return ERROR_SUCCESS;
        }
    }
    // No bucket size up to kLargestBucketSize brings the count under the limit.
    return ERROR_INVALID_PARAMETER;
}

// Keeps the rule's bucket count and doubles the bucket size until the bucket with the most shared
// blocks fits. For example, with 512 blocks and 342 shared blocks in bucket 0, 341 entries are too
// few, so the size grows to 8192, which holds 682. The caller's vector is left sorted.
DWORD TnRebuiltHashDBGeometry(std::uint64_t blocks, std::vector<std::uint32_t>* sharedBuckets,
                              TN_HASHDB_GEOMETRY* out) {
    TN_HASHDB_GEOMETRY geometry;
    if (TnHashDBGeometry(blocks, &geometry) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    std::sort(sharedBuckets->begin(), sharedBuckets->end());
    // After the sort the last value is the highest bucket. A shared block whose bucket is past the
    // count is reported as bad data, not as a bad parameter.
    if (!sharedBuckets->empty() && sharedBuckets->back() >= geometry.NumberOfBuckets) {
        return ERROR_INVALID_DATA;
    }
    std::uint64_t most = 0;
    // Equal bucket numbers sit next to each other once sorted. Each run is one bucket's shared
    // blocks, and `most` keeps the longest run.
    for (std::size_t run = 0; run < sharedBuckets->size();) {
        std::size_t end = run;
        while (end < sharedBuckets->size() && (*sharedBuckets)[end] == (*sharedBuckets)[run]) {
            ++end;
        }
        most = std::max<std::uint64_t>(most, end - run);
        run = end;
    }
    std::uint64_t bucketSize = geometry.BucketSize;
    // When there are no shared blocks, `most` is 0 and the rule's size stands.
    while (bucketSize / TN_HASHDB_ENTRY_BYTES < most) {
        bucketSize *= 2;
        // Needing more than the largest bucket size fails instead of overflowing the u32 cast.
        if (bucketSize > kLargestBucketSize) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    out->BucketSize = static_cast<std::uint32_t>(bucketSize);
    out->NumberOfBuckets = geometry.NumberOfBuckets;
    return ERROR_SUCCESS;
}

DWORD TnCheckHashDBDumpPages(const TN_HASHDB_DUMP_PAGES& pages) noexcept {
    // Pages 0 and 1 are never used. The last page is computed in 64 bits, so FirstPage + PageCount
    // cannot wrap. A page must be larger than its header block, leaving room for dump bytes.
    const bool fits = pages.FirstPage >= 2 && pages.PageCount >= 1 &&
                      std::uint64_t{pages.FirstPage} + pages.PageCount - 1 < TnPageIndexCurrent &&
                      pages.BlockSize >= TN_HASHDB_PAGE_HEADER_BYTES && pages.PageSize > pages.BlockSize;
    return fits ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD TnBuildHashDBPageHeader(const TN_HASHDB_PAGE_HEADER& values, const CTarnixCoreLogState& log,
                              std::uint8_t* image, std::uint32_t imageSize) noexcept {
    if (image == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (imageSize < TN_HASHDB_PAGE_HEADER_BYTES) {
        return ERROR_INVALID_PARAMETER;
    }
    // Zeroes the whole image first, so every byte the header fields below do not set reads as 0.
    std::memset(image, 0, imageSize);
    TnWritePageHeader(image, TN_PAGE_COOKIE_HASH_DB, TN_PAGE_HEADER_LENGTH_SHORT, values.DeviceId,
                      TN_PAGE_TYPE_HASH_DB, values.Timestamp);
    TnStoreLe32(image + TnPageHeader::kNext, values.Next);
    TnStoreLe32(image + TnPageHeader::kPrev, values.Prev);
    log.FillPageHeader(image);
    // CheckPageHeader compares this count with the reader's PageCount, so a page from a dump of
    // another length is refused.
    TnStoreLe32(image + TnPageHeader::kHashDBDumpPages, values.PageCount);
    return ERROR_SUCCESS;
}

// ---- Writer ----------------------------------------------------------------

DWORD CTarnixHashDBDumpWriter::Create(CTarnixHashDBDumpTarget* target, const TN_HASHDB_DUMP_PAGES& pages,
                                      const std::uint8_t* headerImage) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::WriteHashDBFunc", "%u, %u, %u, %u", pages.FirstPage,
                           pages.PageCount, pages.PageSize, pages.BlockSize);
    // A writer is created only once.
    if (m_pTarget != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (target == nullptr || headerImage == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (TnCheckHashDBDumpPages(pages) != ERROR_SUCCESS) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // One buffer of a whole page, reused for every page of the dump.
    const DWORD error = m_Page.Allocate(pages.PageSize, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Dump bytes go only past the header block, so the image stays in
    // front of every page this buffer assembles.
    std::memcpy(m_Page.Bytes(), headerImage, pages.BlockSize);
    // The target is set only after every check has passed, so after a failed Create WriteAt keeps
    // returning ERROR_INVALID_STATE.
    m_pTarget = target;
    m_Pages = pages;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// The callback form: `context` is the writer that Create set up.
DWORD CTarnixHashDBDumpWriter::Write(void* context, std::uint64_t offset, const void* data, std::uint32_t size) {
    if (context == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    return static_cast<CTarnixHashDBDumpWriter*>(context)->WriteAt(offset, data, size);
}

// Pieces must arrive in stream order. The first piece starts on FirstPage, and each later one
// starts on the page being filled or on the next one. A piece that starts there may run over
// further pages.
DWORD CTarnixHashDBDumpWriter::CheckPiece(std::uint64_t offset, std::uint32_t size) const {
    const std::uint32_t bytesPerPage = m_Pages.BytesPerPage();
    if (!FitsPages(offset, size, bytesPerPage, m_Pages.PageCount)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Fits, so the index is below PageCount and the page a valid index.
    const auto page = static_cast<std::uint32_t>(m_Pages.FirstPage + offset / bytesPerPage);
    // m_CurrentPage 0 means no page has been started. This works because FirstPage is at least 2.
    const bool inOrder = m_CurrentPage == 0 ? page == m_Pages.FirstPage
                                            : page == m_CurrentPage || page == m_CurrentPage + 1;
    return inOrder ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD CTarnixHashDBDumpWriter::WriteAt(std::uint64_t offset, const void* data, std::uint32_t size) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::WriteHashDBFunc", "0x%p, %llu, 0x%p, %llu",
                           static_cast<void*>(this), static_cast<ull>(offset), data, static_cast<ull>(size));
    if (m_pTarget == nullptr || m_Finished) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // A failed page write sticks: every later piece and Finish return that error.
    if (m_WriteError != ERROR_SUCCESS) {
        TN_RETURN_FAIL(m_WriteError);
    }
    // An empty piece succeeds before any check, even with null data.
    if (size == 0) {
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    if (data == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (CheckPiece(offset, size) != ERROR_SUCCESS) {
        TN_ERROR("Piece [%llu, %u] is outside pages [%u, %u] or out of order (page being filled %u)\r\n",
                 static_cast<ull>(offset), size, m_Pages.FirstPage, m_Pages.PageCount, m_CurrentPage);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t bytesPerPage = m_Pages.BytesPerPage();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Splits the piece at page boundaries. For example, with 4000 bytes per page, offset 3990 and
    // size 20 put 10 bytes at the end of the first page and 10 bytes at the start of the next.
    while (size != 0) {
        const auto within = static_cast<std::uint32_t>(offset % bytesPerPage);
        const std::uint32_t piece = std::min(size, bytesPerPage - within);
        // Moving to a new page writes out the one that was being filled.
        const DWORD error = MoveToPage(static_cast<std::uint32_t>(m_Pages.FirstPage + offset / bytesPerPage));
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        std::memcpy(m_Page.Bytes() + m_Pages.BlockSize + within, bytes, piece);
        offset += piece;
        bytes += piece;
        size -= piece;
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// When the write of the page being filled fails, m_CurrentPage stays as it was and m_WriteError
// holds the error.
DWORD CTarnixHashDBDumpWriter::MoveToPage(std::uint32_t page) {
    if (page == m_CurrentPage) {
        return ERROR_SUCCESS;
    }
    // 0 means nothing has been filled yet, so there is nothing to write.
    if (m_CurrentPage != 0) {
        const DWORD error = WriteCurrentPage();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    // A last page filled only in part ends in zeros, not in its predecessor's bytes.
    std::memset(m_Page.Bytes() + m_Pages.BlockSize, 0, m_Pages.BytesPerPage());
    m_CurrentPage = page;
    return ERROR_SUCCESS;
}

// Writes the whole buffer (header block plus dump bytes) to m_CurrentPage. A failure is kept in
// m_WriteError.
DWORD CTarnixHashDBDumpWriter::WriteCurrentPage() {
    const DWORD error = m_pTarget->WriteDumpPage(m_CurrentPage, m_Page.Bytes(), static_cast<std::uint32_t>(m_Page.Size()));
    if (error != ERROR_SUCCESS) {
        m_WriteError = error;
        return error;
    }
    ++m_PagesWritten;
    return ERROR_SUCCESS;
}

DWORD CTarnixHashDBDumpWriter::Finish() {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::WriteHashDBFunc", "0x%p, %u", static_cast<void*>(this),
                           m_CurrentPage);
    if (m_WriteError != ERROR_SUCCESS) {
        TN_RETURN_FAIL(m_WriteError);
    }
    // Without any piece written there is no page to finish. A second Finish is refused.
    if (m_CurrentPage == 0 || m_Finished) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Set before the write, so neither a retry of Finish nor a further WriteAt is accepted even
    // when this last write fails.
    m_Finished = true;
    const DWORD error = WriteCurrentPage();
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// ---- Reader ----------------------------------------------------------------

DWORD CTarnixHashDBDumpReader::Initialize(CTarnixPageReader* reader, const TN_HASHDB_DUMP_PAGES& pages,
                                          std::uint64_t deviceId, std::uint64_t timestamp) {
    if (reader == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (TnCheckHashDBDumpPages(pages) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    m_pReader = reader;
    m_Pages = pages;
    m_DeviceId = deviceId;
    m_Timestamp = timestamp;
    // 0 means no page has been checked yet, because FirstPage is at least 2. Initialize resets it,
    // so a reader set up again checks its pages again.
    m_CheckedPage = 0;
    return ERROR_SUCCESS;
}

// The callback form: `context` is the reader that Initialize set up.
DWORD CTarnixHashDBDumpReader::Read(void* context, std::uint64_t offset, void* buffer, std::uint32_t size) {
    if (context == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    return static_cast<CTarnixHashDBDumpReader*>(context)->ReadAt(offset, buffer, size);
}

DWORD CTarnixHashDBDumpReader::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ReadHashDBFunc", "0x%p, %llu, 0x%p, %llu",
                           static_cast<void*>(this), static_cast<ull>(offset), buffer, static_cast<ull>(size));
    if (m_pReader == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (size == 0) {
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    if (buffer == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    const std::uint32_t bytesPerPage = m_Pages.BytesPerPage();
    // A range beyond the dump's pages means the dump's own contents are wrong, hence
    // ERROR_INVALID_DATA rather than a parameter error.
    if (!FitsPages(offset, size, bytesPerPage, m_Pages.PageCount)) {
        TN_ERROR("Piece [%llu, %u] reaches past the dump's %u pages\r\n", static_cast<ull>(offset), size,
                 m_Pages.PageCount);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size != 0) {
        const auto page = static_cast<std::uint32_t>(m_Pages.FirstPage + offset / bytesPerPage);
        const auto within = static_cast<std::uint32_t>(offset % bytesPerPage);
        const std::uint32_t piece = std::min(size, bytesPerPage - within);
        // Each piece's page is checked before its bytes are read. Checks are cached for the last
        // page only.
        DWORD error = CheckPageHeader(page);
        if (error == ERROR_SUCCESS) {
            // The bytes come from past the header block, at the piece's position within the page's
            // dump bytes.
            error = m_pReader->ReadPage(page, bytes, piece, m_Pages.BlockSize + within, piece, 0);
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        offset += piece;
        bytes += piece;
        size -= piece;
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixHashDBDumpReader::CheckPageHeader(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReadHashDBFunc");
    // The page already passed the last check, so its header is not read again.
    if (page == m_CheckedPage) {
        return ERROR_SUCCESS;
    }
    std::uint8_t header[TN_HASHDB_PAGE_HEADER_BYTES];
    const DWORD error = m_pReader->ReadPage(page, header, sizeof(header), 0, sizeof(header), 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const TN_CORE_PAGE_HEADER fields = TN_CORE_PAGE_HEADER::Decode(header);
    const std::uint32_t pageCount = TnLoadLe32(header + TnPageHeader::kHashDBDumpPages);
    // Only dumps with the current header version are read. An older dump is
    // refused like a damaged one, and the open then builds the database from
    // the maps, which hold every reference it counted: nothing is lost, the
    // open only takes longer.
    const bool own = fields.Cookie == TN_PAGE_COOKIE_HASH_DB && fields.Crc == TnPageHeaderCrc(header) &&
                     fields.Version == TN_PAGE_HEADER_VERSION && fields.Type == TN_PAGE_TYPE_HASH_DB &&
                     fields.DeviceId == m_DeviceId && fields.Timestamp == m_Timestamp &&
                     pageCount == m_Pages.PageCount;
    if (!own) {
        TN_ERROR("Page [%u] is not a page of this hash database dump: cookie [0x%llX] type [%u] device [%llu] "
                 "time stamp [%llu] pages [%u]\r\n",
                 page, static_cast<ull>(fields.Cookie), static_cast<unsigned>(fields.Type),
                 static_cast<ull>(fields.DeviceId), static_cast<ull>(fields.Timestamp), pageCount);
        return ERROR_INVALID_DATA;
    }
    // Only a page that matches is remembered, so a refused page is read and checked again on the
    // next call.
    m_CheckedPage = page;
    return ERROR_SUCCESS;
}

// ---- Opening ---------------------------------------------------------------

namespace {

// The file database's path, or null for the RAM database.
DWORD BuildDatabasePath(const wchar_t* devicePrefix, std::unique_ptr<wchar_t[]>* path) {
    // A null path selects the RAM database. That happens when the directory setting is absent or
    // empty.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::OpenHashDB");
    wchar_t directory[Helpers::TN_HELPERS_PATH_CHARS];
    DWORD error = TnLoadHashDBDirectory(directory);
    if (error == ERROR_FILE_NOT_FOUND || (error == ERROR_SUCCESS && directory[0] == L'\0')) {
        path->reset();
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Hash database configuration could not be read [%u]\r\n", error);
        return error;
    }
    // The device prefix is needed only for a file database.
    if (devicePrefix == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The file is named after the prefix's file-name part, or after the whole prefix when
    // GetFileName gives none.
    const wchar_t* name = Helpers::GetFileName(devicePrefix);
    std::unique_ptr<wchar_t[]> built(new (std::nothrow) wchar_t[Helpers::TN_HELPERS_PATH_CHARS]);
    if (built == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    error = Helpers::MakeFullPath(built.get(), directory, name != nullptr ? name : devicePrefix);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *path = std::move(built);
    return ERROR_SUCCESS;
}

DEDUP_CREATE_INFO BaseCreateInfo(const TN_HASHDB_OPEN_PARAMETERS& parameters, const wchar_t* path) {
    // The fields that the empty and the restored database share; the callers fill in the rest.
    DEDUP_CREATE_INFO info{};
    info.GetNewAddress = parameters.GetNewAddress;
    info.GetNewAddressContext = parameters.GetNewAddressContext;
    info.CheckFullHash = parameters.CheckFullHash;
    info.CheckFullHashContext = parameters.CheckFullHashContext;
    info.Status = nullptr;
    info.StatusContext = parameters.GetNewAddressContext;
    info.DirectoryPath = path;
    return info;
}

// The path decides the kind: a directory gives a file-based database, null gives one in RAM.
DWORD CreateEmpty(DEDUP_CREATE_INFO& info, const TN_HASHDB_GEOMETRY& geometry, DeduplicationDB** created) {
    info.BucketSize = geometry.BucketSize;
    info.NumberOfBuckets = geometry.NumberOfBuckets;
    info.FullHashLengthInBytes = DEDUP_FULL_HASH_LENGTH;
    info.AddressSizeInBytes = DEDUP_ADDRESS_SIZE;
    return info.DirectoryPath != nullptr ? Deduplication::File::CreateFileBasedDedupDB(&info, created)
                                         : Deduplication::RAM::CreateRAMDedupDB(&info, created);
}

DWORD Restore(const TN_HASHDB_OPEN_PARAMETERS& parameters, DEDUP_CREATE_INFO& info,
              const TN_HASHDB_GEOMETRY& geometry, DeduplicationDB** created, DWORD* readStatus) {
    // The reader lives on this frame; its address is the read callback's context.
    CTarnixHashDBDumpReader reader;
    const DWORD error =
        reader.Initialize(parameters.Reader, parameters.Pages, parameters.DeviceId, parameters.DumpTimestamp);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The dump carries the geometry; the four sizes stay 0.
    info.MemoryLimit = std::uint64_t{geometry.BucketSize} * geometry.NumberOfBuckets;
    info.ReadFunc = &CTarnixHashDBDumpReader::Read;
    info.ReadFuncContext = &reader;
    // Reads are capped at one page's dump bytes.
    info.MaxReadSize = reader.BytesPerPage();
    std::uint32_t status = ERROR_SUCCESS;
    const DWORD result = info.DirectoryPath != nullptr
                             ? Deduplication::File::CreateFileBasedDedupDBFromDump(&info, created, &status)
                             : Deduplication::RAM::CreateRAMDedupDBFromDump(&info, created, &status);
    // The dump's read status is handed back even when the create fails, for the caller to tell a
    // bad dump apart.
    if (readStatus != nullptr) {
        *readStatus = status;
    }
    return result;
}

}  // namespace

DWORD TnOpenHashDB(const TN_HASHDB_OPEN_PARAMETERS& parameters, TnHashDBPointer* database, DWORD* readStatus) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::OpenHashDB", "%llu, %u, %u",
                         static_cast<ull>(parameters.LUSizeInBlocks), parameters.Pages.FirstPage,
                         parameters.Pages.PageCount);
    if (database == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    TN_HASHDB_GEOMETRY geometry = parameters.Geometry;
    // A geometry counts as given only when both fields are nonzero. Otherwise the rule is applied
    // to the LU's size.
    const bool given = geometry.BucketSize != 0 && geometry.NumberOfBuckets != 0;
    DWORD error = given ? ERROR_SUCCESS : TnHashDBGeometry(parameters.LUSizeInBlocks, &geometry);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("No bucket size fits LU size [%llu]\r\n", static_cast<ull>(parameters.LUSizeInBlocks));
        TN_RETURN(error);
    }
    std::unique_ptr<wchar_t[]> path;
    error = BuildDatabasePath(parameters.DevicePrefix, &path);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    DEDUP_CREATE_INFO info = BaseCreateInfo(parameters, path.get());
    DeduplicationDB* created = nullptr;
    // A dump is restored when there is one; otherwise an empty database of `geometry` is created.
    error = TnHashDBHasDump(parameters) ? Restore(parameters, info, geometry, &created, readStatus)
                                        : CreateEmpty(info, geometry, &created);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *database = TnHashDBPointer(created, TnHashDBDeleter(std::move(path)));
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
