/*
 * Backs a page-space segment with one file. File page 0 is the header area, and segment page k
 * lies at file offset (k+1)*PageSize. PrepareSegment opens or creates the file, validates or
 * rewrites its header, and publishes the file under m_FileLock held exclusively; Initialize adds
 * the geometry and the normal state. Page transfers hold m_FileLock shared, while Close and
 * ResetSegment take it exclusively to drop the file. While the header says the segment has no
 * data, reads return zeros without touching the file. The first write sets that flag in the header
 * first, either synchronously through MarkHasData or through SubmitHeaderFirst, whose completion
 * then submits the page write. Asynchronous requests come from m_Requests and are returned to it
 * before the caller's routine runs.
 */
#include "engine/space/segment_file.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "compat/win32/text.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/file_io.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// WritePageForce differs from WritePage only by passing this trace name; both use the same
// transfer path.
constexpr char kReadWritePage[] = "CTarnixCoreOld::CTarnixSpaceSegmentFile::ReadWritePage";
constexpr char kReadWritePageForce[] = "CTarnixCoreOld::CTarnixSpaceSegmentFile::ReadWritePageForce";

// The NUL-terminated text of a fixed wide field; false when it has no NUL.
bool FieldText(const wchar_t (&field)[TN_SPACE_PATH_CHARS], std::wstring_view* text) {
    // The scan is bounded by the field size. A length equal to that size means there is no NUL
    // inside the field, and a %ls format would read past it.
    const std::size_t length = ::wcsnlen(field, TN_SPACE_PATH_CHARS);
    if (length == TN_SPACE_PATH_CHARS) {
        return false;
    }
    *text = std::wstring_view(field, length);
    return true;
}

// Encodes the header into the whole aligned area and writes it synchronously at offset 0, since no
// routine is passed.
DWORD WriteHeaderArea(CTarnixFileAsync* file, const TN_SUPERPAGE& header) {
    alignas(TN_DIRECT_IO_ALIGNMENT) std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    TnEncodeSuperPage(header, area);
    return file->SeekWrite(0, area, sizeof(area), nullptr, nullptr);
}

// *blank tells a header area that was never written (an empty file, or
// zeros): the file was made and the power went before its header landed.
DWORD ReadHeaderArea(CTarnixFileAsync* file, TN_SUPERPAGE* header, bool* blank) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::ReadHeader");
    // Zero-initialized so that bytes a short read leaves unfilled count as blank.
    alignas(TN_DIRECT_IO_ALIGNMENT) std::uint8_t area[TN_SUPERPAGE_AREA_SIZE] = {};
    std::uint32_t done = 0;
    *blank = false;
    DWORD error = file->SeekRead(0, area, sizeof(area), &done, nullptr, nullptr);
    // An empty file is handled like a zero-byte read, so it reaches the blank check and then fails
    // the size check.
    if (error == ERROR_HANDLE_EOF) {  // an empty file
        error = ERROR_SUCCESS;
        done = 0;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *blank = std::all_of(std::begin(area), std::end(area), [](std::uint8_t b) { return b == 0; });
    if (done < TN_SUPERPAGE_SIZE) {
        // The file was cut inside its header: stored damage.
        TN_ERROR("Failed to read header of segment! Unexpected header size.\r\n");
        return ERROR_INVALID_DATA;
    }
    // The decode status is returned unchanged; only its failure is logged.
    error = TnDecodeSuperPage(area, header);
    if (error != ERROR_SUCCESS) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::ValidateHeader");
        TN_ERROR("Invalid CRC value for segment header!\r\n");
    }
    return error;
}

// Bytes past the end of segment 0's file read as zeros (that file grows with
// its writes): a short read, or one that starts at the end, is completed
// with zeros. Every other segment's file is made whole at its creation, so
// there a short read means the file was cut: damage (13), never zeros.
void CompleteRead(std::uint32_t index, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* bytes,
                  DWORD* status) {
    TN_TRACE_NAME(kReadWritePage);
    // Nothing to do when the transfer failed with any other error or already moved the whole size.
    if ((*status != ERROR_SUCCESS && *status != ERROR_HANDLE_EOF) || *bytes >= size) {
        return;
    }
    // ERROR_HANDLE_EOF means the read started at or past the end, so nothing was read. Example:
    // for segment 0, reading 4096 bytes of which 1024 arrive gives zeros in bytes 1024 to 4095, a
    // count of 4096 and success. The same read on segment 2 gives ERROR_INVALID_DATA.
    const std::uint32_t done = *status == ERROR_HANDLE_EOF ? 0 : *bytes;
    if (index != 0) {
        TN_ERROR("Read %u of %u bytes at offset %llu of segment %u: its file is shorter than it was made.\r\n", done,
                 size, static_cast<unsigned long long>(offset), index);
        *status = ERROR_INVALID_DATA;
        return;
    }
    TN_WARNING("Read %u of %u bytes at offset %llu of segment %u; the rest lies past the end of the file and reads as zeros.\r\n",
               done, size, static_cast<unsigned long long>(offset), index);
    std::memset(static_cast<std::uint8_t*>(buffer) + done, 0, size - done);
    *bytes = size;
    *status = ERROR_SUCCESS;
}

void TraceTransferFailure(const char* traceName, bool write, std::uint32_t index, std::uint64_t offset,
                          const void* buffer, std::uint32_t size, DWORD error) {
    TN_TRACE_NAME(traceName);
    if (write) {
        TN_ERROR("Write to file failed ( Segment index - %u, Offset in bytes - %llu, Buffer address - " TN_PTR
                 ", IO length - %u )! Status (%u).\r\n",
                 index, static_cast<unsigned long long>(offset), TnPtr(buffer), size, error);
    } else {
        TN_ERROR("Failed to read from file ( Segment index - %u, Offset in bytes - %llu, Buffer address - " TN_PTR
                 ", IO length - %u )! Status (%u).\r\n",
                 index, static_cast<unsigned long long>(offset), TnPtr(buffer), size, error);
    }
}

}  // namespace

// Segment 0's name is "<dir>/<prefix>.tnsp" and every other segment's is
// "<dir>/<prefix>_<index>.tnspx", written as wide text and then converted to UTF-8. Example: index
// 3 gives "<dir>/<prefix>_3.tnspx".
DWORD TnBuildSegmentFileName(const TN_SPACE_STORAGE_PARAMETERS& storage, std::uint32_t index, std::string* path) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::ConstructFileName");
    std::wstring_view directory;
    std::wstring_view prefix;
    wchar_t name[TN_SEGMENT_FILE_NAME_CHARS];
    int length = -1;
    // Both fields must end with a NUL inside their arrays before they are passed to %ls.
    if (FieldText(storage.Directory, &directory) && FieldText(storage.Prefix, &prefix)) {
        length = index == 0 ? std::swprintf(name, TN_SEGMENT_FILE_NAME_CHARS, L"%ls/%ls.%ls", storage.Directory,
                                            storage.Prefix, L"tnsp")
                            : std::swprintf(name, TN_SEGMENT_FILE_NAME_CHARS, L"%ls/%ls_%u.%ls", storage.Directory,
                                            storage.Prefix, index, L"tnspx");
    }
    // swprintf gives a negative length when the name does not fit in TN_SEGMENT_FILE_NAME_CHARS.
    // The initial -1 covers an unterminated field, so both cases give ERROR_GEN_FAILURE.
    if (length < 0) {
        TN_ERROR("Failed to construct the super page filename! Error (%u)\r\n", static_cast<unsigned>(ERANGE));
        return ERROR_GEN_FAILURE;
    }
    *path = compat::WideToUtf8(std::wstring_view(name, static_cast<std::size_t>(length)));
    return ERROR_SUCCESS;
}

DWORD TnSegmentFileExists(const std::string& path, bool* exists) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::DoesSegmentFileExist");
    // Any failure of the existence check is logged with its status and returned as
    // ERROR_GEN_FAILURE.
    const DWORD error = TnFileExists(path.c_str(), exists);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("Failed to check the segment file '%s'! Status (%u)\r\n", path.c_str(), error);
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Closing here drops the file object before the counters and locks are destroyed.
CTarnixSpaceSegmentFile::~CTarnixSpaceSegmentFile() { Close(); }

CTarnixFileAsync* CTarnixSpaceSegmentFile::NewFileObject(const GROUP_AFFINITY& affinity) {
    return new CTarnixFileAsync(affinity);
}

bool CTarnixSpaceSegmentFile::HasFile() {
    std::shared_lock fileLock(m_FileLock);
    return m_pFile != nullptr;
}

// The exclusive lock waits until every transfer holding the lock shared has finished. The file is
// dropped even when its close fails. Used pages, first page, pages and the initialized flag are
// cleared; reference sum, lock count, state, page size and the has-data flag are kept.
DWORD CTarnixSpaceSegmentFile::Close() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::ReleaseSegment");
    std::unique_lock fileLock(m_FileLock);
    DWORD error = ERROR_SUCCESS;
    if (m_pFile != nullptr) {
        error = m_pFile->Close();
        if (error != ERROR_SUCCESS) {
            TN_WARNING("Failed to close segment #'%u'! Status (%u).\r\n", m_Index, error);
        }
        m_pFile.reset();
    }
    m_UsedPages.store(0, std::memory_order_release);
    m_FirstPage.store(0, std::memory_order_release);
    m_Pages.store(0, std::memory_order_release);
    m_Initialized.store(false, std::memory_order_release);
    return error;
}

DWORD CTarnixSpaceSegmentFile::Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentFile::Initialize", "%u, %u, %u, %d, %d, %d", firstPage,
                         parameters.Pages, parameters.PageSize, static_cast<int>(parameters.ReadOnly),
                         static_cast<int>(parameters.RegenerateHeaders), static_cast<int>(parameters.PreventCreation));
    // Both are needed: a segment that has been prepared but not initialized has a file, and it
    // continues below to become normal and initialized.
    if (IsInitialized() && HasFile()) {
        TN_WARNING("Space segment '%u' is already initiallized!\r\n", m_Index);
        TN_RETURN(ERROR_SUCCESS);
    }
    // The geometry holds for a phantom segment too: its pages read as zeros.
    m_FirstPage.store(firstPage, std::memory_order_release);
    m_PageSize.store(parameters.PageSize, std::memory_order_release);
    const DWORD error = PrepareSegment(parameters);
    // PrepareSegment sets the phantom state only when the file is missing and may not be created.
    // The segment then reports success while staying uninitialized, so IsPhantom is true and its
    // pages read as zeros.
    if (error == ERROR_FILE_NOT_FOUND && State() == TN_SPACE_SEGMENT_STATE_PHANTOM) {
        TN_ERROR("Segment '%u' created as 'Phantome'!\r\n", m_Index);
        TN_RETURN(ERROR_SUCCESS);
    }
    if (error != ERROR_SUCCESS) {
        // The counts stay: they mirror page counters that still hold.
        TN_ERROR("Failed to prepare segment '%u'! Status (%u)\r\n", m_Index, error);
        TN_RETURN(error);
    }
    // The segment is made normal and initialized only after PrepareSegment has published the file.
    m_State.store(TN_SPACE_SEGMENT_STATE_NORMAL, std::memory_order_release);
    m_Initialized.store(true, std::memory_order_release);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmentFile::PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS& parameters) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentFile::PrepareSegment", "%u, %u, %d, %d, %d",
                         parameters.Pages, parameters.PageSize, static_cast<int>(parameters.ReadOnly),
                         static_cast<int>(parameters.RegenerateHeaders), static_cast<int>(parameters.PreventCreation));
    // The page size must be a nonzero multiple of TN_SUPERPAGE_PAGE_ALIGNMENT, the alignment the
    // header and the direct page transfers use.
    if (parameters.Storage == nullptr || parameters.Pages == 0 || parameters.PageSize == 0 ||
        parameters.PageSize % TN_SUPERPAGE_PAGE_ALIGNMENT != 0) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Held for the whole open, so concurrent preparers are serialized; the second finds m_pFile
    // set and returns success without reopening.
    std::unique_lock fileLock(m_FileLock);
    if (m_pFile != nullptr) {
        TN_WARNING("Space segment '%u' is already allocated!\r\n", m_Index);
        TN_RETURN(ERROR_SUCCESS);
    }
    // Stored before the open, so the segment keeps its page count even when the open fails.
    m_Pages.store(parameters.Pages, std::memory_order_release);
    m_ReadOnly.store(parameters.ReadOnly, std::memory_order_release);
    std::string path;
    DWORD error = TnBuildSegmentFileName(*parameters.Storage, m_Index, &path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to construct name of the file for segment '%u'! Status (%u)\r\n", m_Index, error);
        TN_RETURN(error);
    }
    parameters.Storage->Overlapped = 1;
    std::unique_ptr<CTarnixFileAsync> file;
    error = OpenSuperPageFile(path, parameters, &file);
    if (error != ERROR_SUCCESS) {
        // Only a missing file with creation forbidden marks the segment phantom; any other failure
        // leaves its state as it was.
        if (error == ERROR_FILE_NOT_FOUND && (parameters.PreventCreation || parameters.ReadOnly)) {
            m_State.store(TN_SPACE_SEGMENT_STATE_PHANTOM, std::memory_order_release);
        }
        TN_ERROR("Failed to open file '%s' for segment '%u'! Status (%u)\r\n", path.c_str(), m_Index, error);
        TN_RETURN(error);
    }
    TN_SUPERPAGE header;
    bool regenerate = false;
    bool blank = false;
    error = ReadHeaderArea(file.get(), &header, &blank);
    // A blank header area in a writable file gets a header even when RegenerateHeaders is off. A
    // read-only segment with a blank header falls into the next branch and fails.
    if (error != ERROR_SUCCESS && blank && !parameters.ReadOnly) {
        // No page of a segment is written before its header, so a file
        // without one holds nothing yet: it gets its header now.
        TN_WARNING("Segment file '%s' has no header yet; writing it\r\n", path.c_str());
        regenerate = true;
    } else if (error != ERROR_SUCCESS) {
        TN_ERROR("Existing segment file '%s' has invalid header! Status (%u).\r\n", path.c_str(), error);
        if (!parameters.RegenerateHeaders || parameters.ReadOnly) {
            TN_WARNING("Closing segment file '%s'...\r\n", path.c_str());
            TN_RETURN(error);
        }
        TN_WARNING("Trying to generate new header ...\r\n");
        regenerate = true;
    } else {
        // A header that decodes correctly may still belong to another space; CheckIdentity decides
        // whether to fail or to rewrite it.
        error = CheckIdentity(header, parameters, path, &regenerate);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    if (regenerate) {
        error = RegenerateHeader(file.get(), parameters, path, &header);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    // After a regeneration the header holds a freshly generated id when none was known. Segment 0
    // writes that id back to the storage parameters so later segments are checked against it.
    if (m_Index == 0 && parameters.Storage->SpaceId == TN_SPACE_ID_UNKNOWN) {
        parameters.Storage->SpaceId = header.SpaceId;
    }
    m_Header = header;
    // The existing file's page size replaces the one Initialize stored from the parameters.
    m_PageSize.store(header.PageSize, std::memory_order_release);
    // Segment 0 always counts as having data, so its reads always go to the file and its writes
    // never rewrite the header. Other segments follow the header's flag.
    m_HasData.store(m_Index == 0 ? 1 : header.HasData, std::memory_order_release);
    m_SpaceId.store(header.SpaceId, std::memory_order_release);
    std::uint64_t size = 0;
    // When the size query fails, this starts at 0, and HoldPage then allocates on the first
    // request.
    m_HeldBytes.store(file->Query(&size) == ERROR_SUCCESS ? size : 0, std::memory_order_release);
    m_Path = path;
    // Published last and under the exclusive lock, so a transfer that finds m_pFile already sees
    // the header fields set above.
    m_pFile = std::move(file);
    // Its file exists now: no longer a phantom (Initialize makes it normal).
    std::uint32_t phantom = TN_SPACE_SEGMENT_STATE_PHANTOM;
    // Moves only a phantom to NONE and leaves a NORMAL state alone.
    m_State.compare_exchange_strong(phantom, TN_SPACE_SEGMENT_STATE_NONE, std::memory_order_acq_rel);
    TN_RETURN(ERROR_SUCCESS);
}

// For segment 0 with an unknown id, the storage adopts the file's id, so the comparison always
// matches. For any other segment a different id is either rewritten, when regeneration is allowed
// and the segment is writable, or refused with ERROR_TAG_NOT_PRESENT. A rewritten header has
// HasData 0, so after it that segment's existing pages read as zeros until its next write.
DWORD CTarnixSpaceSegmentFile::CheckIdentity(const TN_SUPERPAGE& header, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                                             const std::string& path, bool* regenerate) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::PrepareSegment");
    TN_SPACE_STORAGE_PARAMETERS& storage = *parameters.Storage;
    if (m_Index == 0 && storage.SpaceId == TN_SPACE_ID_UNKNOWN) {
        storage.SpaceId = header.SpaceId;
    }
    if (storage.SpaceId == header.SpaceId) {
        return ERROR_SUCCESS;
    }
    if (parameters.RegenerateHeaders && !parameters.ReadOnly) {
        TN_WARNING("Existing segment file '%s' has an incompatible header!! Trying to generate new header ...\r\n",
                   path.c_str());
        *regenerate = true;
        return ERROR_SUCCESS;
    }
    TN_ERROR("Unexpected GUID found in segment '%u'! \r\n", m_Index);
    return ERROR_TAG_NOT_PRESENT;
}

// Writes a fresh header and then reads it back, so `header` holds what decoding the file gives. A
// failed write is reported as ERROR_TAG_NOT_PRESENT whatever the file's status was.
DWORD CTarnixSpaceSegmentFile::RegenerateHeader(CTarnixFileAsync* file, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                                                const std::string& path, TN_SUPERPAGE* header) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::PrepareSegment");
    TN_WARNING("Generating the new header for segment file '%s' ...\r\n", path.c_str());
    TN_SUPERPAGE fresh;
    fresh.Pages = parameters.Pages;
    fresh.Index = m_Index;
    fresh.PageSize = parameters.PageSize;
    // With no known space id, the new header gets a generated one; PrepareSegment then passes it
    // on through segment 0.
    fresh.SpaceId = parameters.Storage->SpaceId == TN_SPACE_ID_UNKNOWN ? TnGenerateUniqueId()
                                                                      : parameters.Storage->SpaceId;
    fresh.HasData = 0;
    DWORD error = WriteHeaderArea(file, fresh);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to generate header for segment file '%s'! Status (%u)\r\n", path.c_str(), error);
        return ERROR_TAG_NOT_PRESENT;
    }
    bool blank = false;
    return ReadHeaderArea(file, header, &blank);
}

DWORD CTarnixSpaceSegmentFile::OpenSuperPageFile(const std::string& path, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                                                 std::unique_ptr<CTarnixFileAsync>* out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::OpenSuperPageFile");
    // A read-only space lets writers share the file; a writable one takes it
    // for itself (readers may share).
    const std::uint32_t access =
        parameters.ReadOnly ? TN_FILE_ACCESS_READ : TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;
    const std::uint32_t share = parameters.ReadOnly ? TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE : TN_FILE_SHARE_READ;
    std::unique_ptr<CTarnixFileAsync> file(NewFileObject(parameters.Affinity));
    if (file == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // A reset's close has let go of the file's lock before it returned.
    DWORD error = file->Create(path.c_str(), true, access, share, TN_SEGMENT_FILE_FLAGS);
    if (error == ERROR_FILE_NOT_FOUND) {
        if (parameters.PreventCreation || parameters.ReadOnly) {
            TN_WARNING("The segment file '%s' was not created as the 'PreventCreation' mode is set!\r\n", path.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        error = CreateSuperPageFile(path, parameters, file.get());
    }
    if (error == ERROR_SUCCESS) {
        *out = std::move(file);
    }
    return error;  // a file that failed half-way is deleted as `file` goes
}

// Creation order: the file, then its full size (for segments other than 0), then the header, then
// a sync of its directory. Each failure after the file exists marks it delete-on-close.
DWORD CTarnixSpaceSegmentFile::CreateSuperPageFile(const std::string& path,
                                                   const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                                                   CTarnixFileAsync* file) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::OpenSuperPageFile");
    DWORD error = file->Create(path.c_str(), false, TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE, TN_FILE_SHARE_READ,
                               TN_SEGMENT_FILE_FLAGS);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to create SuperPage file '%s'! Status (%u).\r\n", path.c_str(), error);
        return error;
    }
    if (m_Index != 0) {
        // The header page plus the segment's pages. Example: 1024 pages of 4096 bytes give 1025 *
        // 4096 = 4198400 bytes. The multiplication is done in 64 bits. Segment 0 stays empty and
        // grows with its writes.
        const std::uint64_t size = (std::uint64_t{parameters.Pages} + 1) * parameters.PageSize;
        TN_INFO("Resize the file '%s' to '%llu' ...\r\n", path.c_str(), static_cast<unsigned long long>(size));
        error = file->SetFileSize(size, true);
        if (error != ERROR_SUCCESS) {
            file->SetDeleteOnClose(true);
            TN_WARNING("Failed to resize file '%s' to '%llu'! Status (%u)\r\n", path.c_str(),
                       static_cast<unsigned long long>(size), error);
            return error;
        }
        TN_INFO("File '%s' has been successfully resized to '%llu'.\r\n", path.c_str(),
                static_cast<unsigned long long>(size));
    }
    // HasData 0, so until the first write the segment's reads return zeros without going to the
    // file.
    TN_SUPERPAGE header;
    header.Pages = parameters.Pages;
    header.Index = m_Index;
    header.PageSize = parameters.PageSize;
    header.SpaceId = parameters.Storage->SpaceId == TN_SPACE_ID_UNKNOWN ? TnGenerateUniqueId()
                                                                       : parameters.Storage->SpaceId;
    header.HasData = 0;
    error = WriteHeaderArea(file, header);
    if (error != ERROR_SUCCESS) {
        file->SetDeleteOnClose(true);
        TN_ERROR("Failed to write header to segment file '%s'! Status (%u)\r\n", path.c_str(), error);
        return error;
    }
    // Its writes are synced as they land, but its name is not: without this
    // a power loss could take the file, and the log pages in it, away.
    error = TnFileSyncDirectory(path.c_str());
    if (error != ERROR_SUCCESS) {
        file->SetDeleteOnClose(true);
        TN_ERROR("Failed to sync the directory of the new segment file '%s'! Status (%u)\r\n", path.c_str(), error);
    }
    return error;
}

DWORD CTarnixSpaceSegmentFile::WritePage(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer,
                                         std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                         void* context) {
    // Writes only read the buffer; the transfer path is shared with reads.
    return ReadWritePage(kReadWritePage, true, page, offsetInPage, const_cast<void*>(buffer), bufferSize, size,
                         routine, context);
}

DWORD CTarnixSpaceSegmentFile::WritePageForce(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer,
                                              std::uint32_t bufferSize, std::uint32_t size,
                                              TN_SPACE_IO_CALLBACK routine, void* context) {
    // The same transfer as WritePage; only the trace name differs.
    return ReadWritePage(kReadWritePageForce, true, page, offsetInPage, const_cast<void*>(buffer), bufferSize, size,
                         routine, context);
}

DWORD CTarnixSpaceSegmentFile::ReadPage(std::uint32_t page, std::uint32_t offsetInPage, void* buffer,
                                        std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                        void* context) {
    return ReadWritePage(kReadWritePage, false, page, offsetInPage, buffer, bufferSize, size, routine, context);
}

DWORD CTarnixSpaceSegmentFile::CheckTransfer(const char* traceName, bool write, std::uint32_t page,
                                             std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                                             std::uint32_t size) {
    TN_TRACE_NAME(traceName);
    // The buffer checks come first, then the range, and then, for writes only, the read-only flag
    // and the emptiness check.
    if (buffer == nullptr || bufferSize < size) {
        TN_ERROR("Buffer [0x" TN_PTR ", %u] too small [%u].\r\n", TnPtr(buffer), bufferSize, size);
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t first = FirstPage();
    // `page - first` is computed only after `page >= first` holds, so it cannot wrap, and the end
    // of the range is summed in 64 bits. Example: with first page 1024 and 1024 pages, page 2048
    // gives 1024 and is refused; offset 4000 with size 200 in a 4096-byte page is refused too.
    if (page < first || page - first >= Pages() || std::uint64_t{offsetInPage} + size > PageSize()) {
        TN_ERROR("Page %u, offset in page %u, size %u lie outside segment %u (pages %u from %u, page size %u)!\r\n", page,
                 offsetInPage, size, m_Index, Pages(), first, PageSize());
        return ERROR_INVALID_PARAMETER;
    }
    if (!write) {
        return ERROR_SUCCESS;
    }
    if (m_ReadOnly.load(std::memory_order_acquire)) {
        TN_ERROR("Failed to write page: %u of segment: %u as the segment is read-only!\r\n", page, m_Index);
        return ERROR_ACCESS_DENIED;
    }
    // A segment other than 0 takes writes only while it has used pages or references, so a write
    // must follow an AllocatePage or an AddRef.
    if (m_Index != 0 && IsEmpty()) {
        TN_ERROR("Failed to write page: %u, offset in page: %u, size: %u from segment: %u as the segment hasn't allocated pages!\r\n",
                 page, offsetInPage, size, m_Index);
        return ERROR_INVALID_STATE;
    }
    return ERROR_SUCCESS;
}

// The +1 skips the header area. Example: with first page 1024, page 1030, a page size of 4096 and
// an offset of 100, the result is (6+1)*4096+100 = 28772. CheckTransfer has already ensured page
// >= FirstPage().
std::uint64_t CTarnixSpaceSegmentFile::FileOffset(std::uint32_t page, std::uint32_t offsetInPage) const noexcept {
    return (std::uint64_t{page - FirstPage()} + 1) * PageSize() + offsetInPage;
}

DWORD CTarnixSpaceSegmentFile::ReadWritePage(const char* traceName, bool write, std::uint32_t page,
                                             std::uint32_t offsetInPage, void* buffer, std::uint32_t bufferSize,
                                             std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) {
    TN_TRACE_NAME(traceName);
    // Resolved before the checks, so a size of 0 means the whole buffer everywhere below.
    if (size == 0) {
        size = bufferSize;
    }
    DWORD error = CheckTransfer(traceName, write, page, offsetInPage, buffer, bufferSize, size);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The routine runs here, synchronously, and 0 is returned, which keeps the rule that a result
    // of 0 means the routine has already run.
    if (!write && !HasData()) {  // needs no file, so no lock is held while the routine runs
        std::memset(buffer, 0, size);
        if (routine != nullptr) {
            routine(context, size, ERROR_SUCCESS);
        }
        TN_WARNING("Failed to read page: %u, offset in page: %u, size: %u from segment: %u as the segment is Empty!\r\n",
                   page, offsetInPage, size, m_Index);
        return ERROR_SUCCESS;
    }
    // Held shared through the synchronous transfer or the submission, so Close and ResetSegment
    // cannot drop the file in the middle. For a pending transfer it is released when this call
    // returns.
    std::shared_lock fileLock(m_FileLock);
    if (m_pFile == nullptr) {
        TN_ERROR("Failed to access page: %u of segment: %u as the segment has no file!\r\n", page, m_Index);
        return ERROR_INVALID_STATE;
    }
    const std::uint64_t offset = FileOffset(page, offsetInPage);
    if (routine == nullptr) {
        if (write) {
            // The header must say the segment has data before a page lands, otherwise a later
            // reopen would return zeros for that page.
            error = MarkHasData();
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        return TransferSync(traceName, write, offset, buffer, size);
    }
    // Until it is released on a pending submission, the request is owned by this unique_ptr. On
    // any other result it is deleted here, and the routine never runs.
    std::unique_ptr<Request> request(m_Requests.Take());
    if (request == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    request->Segment = this;
    request->Routine = routine;
    request->Context = context;
    request->Write = write;
    request->Offset = offset;
    request->Buffer = buffer;
    request->Size = size;
    // The first asynchronous write to a segment without data chains the header write before the
    // page write.
    if (write && !HasData()) {
        return SubmitHeaderFirst(std::move(request));
    }
    return SubmitAsync(request);
}

DWORD CTarnixSpaceSegmentFile::TransferSync(const char* traceName, bool write, std::uint64_t offset, void* buffer,
                                            std::uint32_t size) {
    DWORD error = ERROR_SUCCESS;
    if (write) {
        error = m_pFile->SeekWrite(offset, buffer, size, nullptr, nullptr);
    } else {
        std::uint32_t done = 0;
        error = m_pFile->SeekRead(offset, buffer, size, &done, nullptr, nullptr);
        // A synchronous read gets the same treatment as an asynchronous one: zeros past the end of
        // segment 0, ERROR_INVALID_DATA for a short read of any other segment.
        CompleteRead(m_Index, offset, buffer, size, &done, &error);
    }
    if (error != ERROR_SUCCESS) {
        TraceTransferFailure(traceName, write, m_Index, offset, buffer, size, error);
    }
    return error;
}

DWORD CTarnixSpaceSegmentFile::MarkHasData() {
    TN_TRACE_NAME(kReadWritePage);
    // The unlocked check is the fast path once the flag is set. The check under m_HeaderLock lets
    // only the first of concurrent writers rewrite the header; the others wait and then see the
    // flag.
    if (HasData()) {
        return ERROR_SUCCESS;
    }
    std::lock_guard header(m_HeaderLock);
    if (HasData()) {
        return ERROR_SUCCESS;
    }
    // m_Header keeps HasData 0; only the copy written to the file carries 1. The flag is raised
    // only after that write succeeds.
    TN_SUPERPAGE marked = m_Header;
    marked.HasData = 1;
    const DWORD error = WriteHeaderArea(m_pFile.get(), marked);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("PATCH the 'has data': Failed to update header for segment '%u'! Status (%u).\r\n", m_Index, error);
        return error;
    }
    m_HasData.store(1, std::memory_order_release);
    return ERROR_SUCCESS;
}

// The header write goes first; its completion submits the page write.
// Several first writers may each rewrite the header: the bytes are the same.
DWORD CTarnixSpaceSegmentFile::SubmitHeaderFirst(std::unique_ptr<Request> request) {
    // The write is asynchronous, so the header bytes must live in the request until it completes;
    // they are encoded on the stack and copied into the request's own Header buffer.
    if (request->Header.Allocate(TN_SUPERPAGE_AREA_SIZE) != ERROR_SUCCESS) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    TN_SUPERPAGE marked = m_Header;
    marked.HasData = 1;
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    TnEncodeSuperPage(marked, area);
    std::memcpy(request->Header.Data(), area, sizeof(area));
    // Tells FileCompletion that the next completion for this request is the header's, not the
    // page's.
    request->HeaderPending = true;
    const DWORD error =
        m_pFile->SeekWrite(0, request->Header.Data(), TN_SUPERPAGE_AREA_SIZE, &FileCompletion, request.get());
    if (error == ERROR_IO_PENDING) {
        request.release();  // FileCompletion frees it
    }
    return error;
}

DWORD CTarnixSpaceSegmentFile::SubmitAsync(std::unique_ptr<Request>& request) {
    const DWORD error =
        request->Write
            ? m_pFile->SeekWrite(request->Offset, request->Buffer, request->Size, &FileCompletion, request.get())
            : m_pFile->SeekRead(request->Offset, request->Buffer, request->Size, nullptr, &FileCompletion,
                                request.get());
    if (error == ERROR_IO_PENDING) {
        request.release();  // FileCompletion frees it
    } else {
        TraceTransferFailure(kReadWritePage, request->Write, m_Index, request->Offset, request->Buffer, request->Size,
                             error);
    }
    return error;
}

// The context is always a Request handed over by a pending submission; this takes ownership of it
// back.
void CTarnixSpaceSegmentFile::FileCompletion(std::uint32_t bytes, void* context, std::uint32_t error) {
    std::unique_ptr<Request> request(static_cast<Request*>(context));
    CTarnixSpaceSegmentFile* segment = request->Segment;
    if (!request->HeaderPending) {
        segment->CompleteRequest(std::move(request), bytes, error);
        return;
    }
    TN_TRACE_NAME(kReadWritePage);
    request->HeaderPending = false;
    // When the header write fails, the page is never written, and the routine gets the header's
    // error with 0 bytes.
    if (error != ERROR_SUCCESS) {
        TN_ERROR("PATCH the 'has data': Failed to update header for segment '%u'! Status (%u).\r\n", segment->m_Index,
                 error);
        segment->CompleteRequest(std::move(request), 0, error);
        return;
    }
    // The flag is set only after the header has landed, so later writes skip the header step.
    segment->m_HasData.store(1, std::memory_order_release);
    std::shared_lock fileLock(segment->m_FileLock);
    // A reset or close may have dropped the file while the header was in flight; the routine then
    // gets ERROR_INVALID_HANDLE.
    if (segment->m_pFile == nullptr) {
        fileLock.unlock();
        segment->CompleteRequest(std::move(request), 0, ERROR_INVALID_HANDLE);
        return;
    }
    // The page write completes through this routine again, or fails here.
    const DWORD submitted = segment->SubmitAsync(request);
    // Released before CompleteRequest so that the caller's routine never runs under m_FileLock.
    fileLock.unlock();
    if (submitted != ERROR_IO_PENDING) {
        segment->CompleteRequest(std::move(request), 0, submitted);
    }
}

void CTarnixSpaceSegmentFile::CompleteRequest(std::unique_ptr<Request> request, std::uint32_t bytes, DWORD status) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::TarnixFileCallback");
    if (!request->Write) {
        // An asynchronous read is completed like a synchronous one.
        CompleteRead(m_Index, request->Offset, request->Buffer, request->Size, &bytes, &status);
    }
    if (status != ERROR_SUCCESS) {
        TraceTransferFailure(kReadWritePage, request->Write, m_Index, request->Offset, request->Buffer, request->Size,
                             status);
    }
    TN_INFO("Executing pTarnixSpaceSegmentCallbackContainer->TarnixSpaceSegmentCallback(Callback = 0x" TN_PTR
            ", pContext = 0x" TN_PTR ")...\r\n",
            TnPtr(reinterpret_cast<const void*>(request->Routine)), TnPtr(request->Context));
    // Routine and context are copied out because the request goes back to the pool before the
    // routine is called.
    const TN_SPACE_IO_CALLBACK routine = request->Routine;
    void* const context = request->Context;
    request->HeaderPending = false;
    request->Header.Free();
    m_Requests.Give(request.release());  // before the routine: the segment outlives its requests' routines
    routine(context, bytes, status);
}

DWORD CTarnixSpaceSegmentFile::AllocatePage(std::uint32_t page) {
    return CountAllocatedPage("CTarnixCoreOld::CTarnixSpaceSegmentFile::AllocatePage", page);
}

// Each field is read on its own, and the record is written as 24 encoded bytes.
DWORD CTarnixSpaceSegmentFile::SaveState(CVantStream* stream) {
    if (stream == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    TN_SPACE_SEGMENT_RECORD record;
    record.FirstPage = FirstPage();
    record.Pages = Pages();
    record.Index = m_Index;
    record.UsedPages = UsedPages();
    record.PageSize = PageSize();
    record.ReferenceSum = ReferenceSum();
    std::uint8_t bytes[TN_SPACE_SEGMENT_RECORD_SIZE];
    TnEncodeSegmentRecord(record, bytes);
    return stream->Write(bytes, sizeof(bytes));
}

DWORD CTarnixSpaceSegmentFile::RestoreState(CVantStream* stream, const TN_SPACE_SEGMENT_PARAMETERS& parameters) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentFile::RestoreState", "%u", m_Index);
    if (stream == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    std::uint8_t bytes[TN_SPACE_SEGMENT_RECORD_SIZE];
    DWORD error = stream->Read(bytes, sizeof(bytes));
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    const TN_SPACE_SEGMENT_RECORD record = TnDecodeSegmentRecord(bytes);
    // An unused record is skipped after its 24 bytes are read, so the stream stays positioned for
    // the next record. The segment itself is left untouched.
    if (record.Pages == 0 || record.UsedPages == 0) {
        TN_WARNING("Restored segment #'%u' is unused!\r\n", record.Index);
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    if (record.Index != m_Index) {
        TN_ERROR("Discrepancy in segments index found, current segment index is '%u', restored segment index is '%u'! Status (%u)\r\n",
                 m_Index, record.Index, ERROR_INVALID_DATA);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    // The record must match the geometry the index implies. Example: index 3 with 1024 pages must
    // start at page 3072, and also at the live first page when the segment is initialized.
    const std::uint64_t firstPage = std::uint64_t{m_Index} * record.Pages;
    if (record.FirstPage != firstPage || (IsInitialized() && record.FirstPage != FirstPage())) {
        TN_ERROR("Discrapency in pages index found, current page index is '%llu', restored page index is '%u'! Status (%u).\r\n",
                 static_cast<unsigned long long>(firstPage), record.FirstPage, ERROR_INVALID_DATA);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    if (record.Pages != parameters.Pages || record.PageSize != parameters.PageSize ||
        record.UsedPages > record.Pages) {
        TN_ERROR("The record of segment '%u' (pages %u, page size %u, used pages %u) does not fit the space (pages %u, page size %u)! Status (%u).\r\n",
                 m_Index, record.Pages, record.PageSize, record.UsedPages, parameters.Pages, parameters.PageSize,
                 ERROR_INVALID_DATA);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    // Regeneration and the creation ban are turned off, so a segment with used pages gets its file
    // back, created if it is missing. A read-only open still ends as a phantom.
    if (!IsInitialized()) {
        TN_SPACE_SEGMENT_PARAMETERS restored = parameters;
        restored.RegenerateHeaders = false;
        restored.PreventCreation = false;
        error = Initialize(record.FirstPage, restored);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
    }
    // Segment 0's counts are never taken from the dump. For other segments, each count is taken
    // only while its live value is still 0.
    if (m_Index != 0) {
        const bool used = AdoptCount(m_UsedPages, record.UsedPages);
        const bool references = AdoptCount(m_ReferenceSum, record.ReferenceSum);
        if (!used || !references) {
            TN_WARNING("Segment #'%u' keeps its live counts (used pages %u, references %u); the dump holds %u and %u.\r\n",
                       m_Index, UsedPages(), ReferenceSum(), record.UsedPages, record.ReferenceSum);
        }
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// The file size is queried on every call. Example: in segment 0 with a page size of 4096, page 2
// needs the file to reach (2+1)*4096+4096 = 16384 bytes to hold its full page.
DWORD CTarnixSpaceSegmentFile::CheckHoldsPage(std::uint32_t page, std::uint32_t bytes) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::CheckHoldsPage");
    std::shared_lock fileLock(m_FileLock);
    if (m_pFile == nullptr) {
        TN_ERROR("Page %u is in use, but segment %u has no file!\r\n", page, m_Index);
        return ERROR_INVALID_DATA;
    }
    std::uint64_t size = 0;
    const DWORD error = m_pFile->Query(&size);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::uint64_t end = FileOffset(page, 0) + bytes;
    if (size < end) {
        TN_ERROR("Page %u is in use, but the file '%s' of segment %u ends at byte %llu, before byte %llu!\r\n",
                 page, m_Path.c_str(), m_Index, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(end));
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentFile::HoldPage(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentFile::HoldPage");
    // Only a writable segment 0 grows with its writes; every other file was made whole at
    // creation.
    if (m_Index != 0 || m_ReadOnly.load(std::memory_order_acquire)) {
        return ERROR_SUCCESS;
    }
    const std::uint64_t start = FileOffset(page, 0);
    const std::uint64_t end = start + PageSize();
    // Fast path without locks; the value is checked again under m_GrowLock so that two callers do
    // not both allocate the same range.
    if (m_HeldBytes.load(std::memory_order_acquire) >= end) {
        return ERROR_SUCCESS;
    }
    std::shared_lock fileLock(m_FileLock);
    if (m_pFile == nullptr) {
        TN_ERROR("Page %u is reserved, but segment %u has no file!\r\n", page, m_Index);
        return ERROR_INVALID_STATE;
    }
    std::lock_guard grow(m_GrowLock);
    const std::uint64_t held = m_HeldBytes.load(std::memory_order_acquire);
    if (held >= end) {
        return ERROR_SUCCESS;
    }
    // The page alone: the pages between that were never handed out stay
    // holes and take no room.
    const DWORD error = m_pFile->AllocateRange(start, end - start);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("The file '%s' of segment %u cannot be allocated over page %u! Status (%u)\r\n", m_Path.c_str(),
                   m_Index, page, error);
        return error;
    }
    // Only raised here, and only after AllocateRange has succeeded.
    m_HeldBytes.store(end, std::memory_order_release);
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixSpaceSegmentFile::PagesHeld() {
    if (m_Index != 0) {
        return Pages();
    }
    const std::uint64_t pageSize = PageSize();
    const std::uint64_t held = m_HeldBytes.load(std::memory_order_acquire);
    // File page 0 is the header area.
    const std::uint64_t pages = pageSize == 0 || held < pageSize ? 0 : held / pageSize - 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, Pages()));
}

DWORD CTarnixSpaceSegmentFile::ResetSegment(bool lastSegment, bool* wasReset) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentFile::ResetSegment", "%d", static_cast<int>(lastSegment));
    if (wasReset != nullptr) {
        *wasReset = false;
    }
    // A segment in use is left as it is, with success returned and *wasReset still false.
    if (!BeginRelease(tnScope.Name())) {
        TN_RETURN(ERROR_SUCCESS);
    }
    DWORD error = ERROR_SUCCESS;
    {
        // The exclusive lock waits for transfers in progress; FirstPage, Pages and the counters
        // are kept, so a count made after the release stays on the segment.
        std::unique_lock fileLock(m_FileLock);
        if (m_pFile != nullptr) {
            error = m_pFile->Reset(lastSegment);
            m_pFile.reset();
        }
        m_Initialized.store(false, std::memory_order_release);
        m_HasData.store(0, std::memory_order_release);
        m_State.store(TN_SPACE_SEGMENT_STATE_NONE, std::memory_order_release);
    }
    // Reached whenever BeginRelease succeeded, even if the file's reset failed. That failure is
    // still returned with *wasReset true, because the segment was released.
    EndRelease();
    if (wasReset != nullptr) {
        *wasReset = true;
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
