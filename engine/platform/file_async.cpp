/*
 * Runs reads and writes of one file through the process-wide completion port. CreateInternal opens
 * the descriptor, reads the size, builds a reference-counted record pool and a completion key, and
 * joins the port; members are set only when every step succeeds. Each request takes a record, adds
 * a key reference and submits it. The port calls CompletionPortCallback, which copies bounced read
 * data back and calls the caller's callback; the record then returns through Recycle. The
 * synchronous form submits with InternalCompletion and waits on an event held in a stack record.
 */
#include "engine/platform/file_async.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/platform/record_pool.h"
#include "engine/platform/sync_primitives.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// One asynchronous request: the port's part and the caller's side, made
// once and kept for reuse by the file's records.
struct TnAsyncRecord {
    // Refilled for every submit; its Context points back at this record so Recycle can find it.
    qm_common::TN_COMPLETION_REQUEST Request;
    TN_FILE_CALLBACK Callback = nullptr;
    void* Context = nullptr;
    void* UserBuffer = nullptr;
    bool Write = false;
    // Set when Request.Buffer points at Bounce instead of UserBuffer, so the completion copies
    // read data back.
    bool Bounced = false;
    TnBounceBuffer Bounce;  // holds the data when the caller's buffer is not aligned
    std::uint32_t BounceSize = 0;  // bytes Bounce holds room for
    // The pool this record came from; Give returns the record there and drops the reference Take
    // added.
    TnAsyncRecords* Owner = nullptr;
};

// Records kept per file: as many as a device keeps in flight at the
// engine's usual depths. Bounce buffers up to a few blocks stay with their
// record; bigger ones go back to the heap.
constexpr std::uint32_t kKeptRecords = 128;
// For example, a bounce buffer grown to 131072 bytes is freed when its record is returned, while
// one of 16384 bytes is kept for the next request.
constexpr std::uint32_t kKeptBounceSize = 64 * 1024;

}  // namespace

// The records of one open file's requests. A request may be freed after its
// file closed (Close waits for transfers, not for callbacks), so the file
// and each record out hold a reference, and the last one frees the pool.
class TnAsyncRecords {
public:
    // The nothrow form lets CreateInternal turn a failed allocation into ERROR_NOT_ENOUGH_MEMORY.
    static TnAsyncRecords* Create() noexcept { return new (std::nothrow) TnAsyncRecords; }

    // A record with a reference on the pool, or null when memory is short.
    TnAsyncRecord* Take() noexcept {
        TnAsyncRecord* record = m_Pool.Take();
        if (record != nullptr) {
            // A relaxed increment suffices because the caller already holds the file's reference,
            // so the count cannot reach zero meanwhile.
            m_References.fetch_add(1, std::memory_order_relaxed);
            record->Owner = this;
        }
        return record;
    }

    // Takes a record back (the port's Recycle, or a refused request).
    static void Give(TnAsyncRecord* record) noexcept {
        TnAsyncRecords* owner = record->Owner;
        // Clears the per-request fields so a reused record carries no stale callback or buffer;
        // Write is not cleared because every Take path sets it.
        record->Request = qm_common::TN_COMPLETION_REQUEST{};
        record->Callback = nullptr;
        record->Context = nullptr;
        record->UserBuffer = nullptr;
        record->Bounced = false;
        // Bounce and BounceSize survive for reuse unless the buffer exceeds kKeptBounceSize.
        if (record->BounceSize > kKeptBounceSize) {
            record->Bounce.Free();
            record->BounceSize = 0;
        }
        // The record goes back before Release, because Release may delete the pool, after which
        // owner must not be used.
        owner->m_Pool.Give(record);
        owner->Release();
    }

    static void Recycle(qm_common::TN_COMPLETION_REQUEST* request) noexcept {
        Give(static_cast<TnAsyncRecord*>(request->Context));
    }

    void Release() noexcept {
        // acq_rel makes every holder's earlier use of the pool visible to the deleting thread. For
        // example, a file with two records out counts 3; Close brings it to 2, and the second Give
        // reaches 0 and deletes.
        if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

private:
    TnAsyncRecords() noexcept = default;

    std::atomic<std::uint32_t> m_References{1};  // the file's, then one per record out
    TnRecordPool<TnAsyncRecord> m_Pool{kKeptRecords};
};

namespace {

// The waiting side of SeekReadWriteSync.
struct TnSyncRecord {
    TnEventPrimitive Event{true, false};
    std::uint32_t Bytes = 0;
    DWORD Status = ERROR_SUCCESS;
};

const char* OpText(bool write) noexcept { return write ? "WRITE" : "READ"; }

// The handle numbers of the messages: an address shown as a number.
int HandleNumber(const void* handle) noexcept {
    // Keeps the low 31 bits so the value fits a non-negative int for %d; two events can print the
    // same number.
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(handle) & 0x7FFFFFFF);
}

}  // namespace

CTarnixFileAsync::~CTarnixFileAsync() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFileAsync::~CTarnixFileAsync");
    if (m_pKey != nullptr) {
        Close();
    }
    if (m_DeleteOnClose && m_Path[0] != '\0') {
        TnFileDeleteOnClose(tnScope.Name(), m_Path);
    }
}

// Runs on the first CreateInternal; Reset clears both flags, so the next Create runs it again.
void CTarnixFileAsync::Initialize() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::Initialize");
    m_Initialized = true;
    m_bUsingQuillmarCompletionPort = true;
    TN_INFO("Setting m_bUsingQuillmarCompletionPort = true\r\n");
}

DWORD CTarnixFileAsync::Create(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                               std::uint32_t flags) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::Create");
    TN_INFO("Filename is [%s]\r\n", path != nullptr ? path : "(null)");
    return CreateInternal(path, openExisting, access, share, flags);
}

DWORD CTarnixFileAsync::CreateWide(const wchar_t* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t flags) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::CreateWide");
    std::string narrow;
    const DWORD error = TnFileNarrowPath(path, &narrow);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_INFO("Filename is [%s]\r\n", narrow.c_str());
    return CreateInternal(narrow.c_str(), openExisting, access, share, flags);
}

DWORD CTarnixFileAsync::CreateInternal(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t flags) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFileAsync::CreateInternal", "%s, %d, %u, %u, 0x%08x",
                         path != nullptr ? path : "(null)", static_cast<int>(openExisting), access, share, flags);
    // Arguments are checked before anything is opened, so a bad request leaves the object
    // untouched.
    if (access > TN_FILE_ACCESS_SHARE_MAXIMUM || share > TN_FILE_ACCESS_SHARE_MAXIMUM ||
        (flags & ~TN_FILE_FLAGS_VALID) != 0) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (m_pKey != nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);  // already open
    }
    if (!m_Initialized) {
        Initialize();
    }
    char kept[TN_FILE_PATH_SIZE];
    // The path length is checked before the descriptor is opened; the copy later goes to the key
    // and to m_Path.
    DWORD error = TnFileCopyPath(kept, path);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TnOpenedFile file;
    error = TnFileOpen(path, openExisting, access, share, flags, &file);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open file ('%s'), WinError %d\n\r\n", path, static_cast<int>(error));
        TN_RETURN(error);
    }
    // Each failure from here releases what earlier steps made before returning, and no member has
    // been set yet, so a failed Create leaves the object closed.
    error = TnFileGetSize(file.Fd, file.RawDevice, &m_FileSize);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("GetFileSize failed, WinError %d\r\n", static_cast<int>(error));
        TnFileCloseDescriptor(file.Fd);
        TN_RETURN(error);
    }
    TnAsyncRecords* records = TnAsyncRecords::Create();
    if (records == nullptr) {
        TnFileCloseDescriptor(file.Fd);
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    qm_common::TN_COMPLETION_KEY* key = nullptr;
    error = qm_common::QmCompletionKeyCreate(file.Fd, file.Direct, kept, &key);
    if (error != ERROR_SUCCESS) {
        records->Release();
        TN_RETURN(error);
    }
    // On failure the port's own error is replaced by ERROR_GEN_FAILURE.
    error = qm_common::Qm_CompletionPort::Instance().Open(&m_Port, &m_Affinity);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open Open Own Completion Port, WinError %d (General Failure)\r\n", static_cast<int>(error));
        qm_common::QmCompletionKeyClose(nullptr, key);
        records->Release();
        m_FileSize = 0;
        TN_RETURN(ERROR_GEN_FAILURE);
    }
    m_pKey = key;
    m_pRecords = records;
    m_RawDevice = file.RawDevice;
    std::memcpy(m_Path, kept, sizeof(m_Path));
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFileAsync::SeekRead(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                                 TN_FILE_CALLBACK callback, void* context) {
    // A callback selects the asynchronous path; without one the call waits for its own completion.
    if (callback != nullptr) {
        return SeekReadWriteAsync(false, offset, buffer, length, done, callback, context);
    }
    return SeekReadWriteSync(false, offset, buffer, length, done);
}

DWORD CTarnixFileAsync::SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length,
                                  TN_FILE_CALLBACK callback, void* context) {
    // Writes only read the buffer; the request record is shared with reads.
    void* data = const_cast<void*>(buffer);
    if (callback != nullptr) {
        return SeekReadWriteAsync(true, offset, data, length, nullptr, callback, context);
    }
    return SeekReadWriteSync(true, offset, data, length, nullptr);
}

DWORD CTarnixFileAsync::SeekReadWriteAsync(bool write, std::uint64_t offset, void* buffer, std::uint32_t size,
                                           std::uint32_t* done, TN_FILE_CALLBACK callback, void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixFileAsync::SeekReadWriteAsync",
                           "-- %s -- Buffer = %p, Offset = %llu, Size = %d", OpText(write), buffer,
                           static_cast<unsigned long long>(offset), static_cast<int>(size));
    // Only CreateInternal sets m_Initialized, so a file never created fails here with
    // ERROR_NOT_READY rather than ERROR_INVALID_HANDLE.
    if (!m_Initialized) {
        TN_ERROR("Failed to read file (file handle = %d), QMAsyncRead object NOT Initialized, "
                 "WinError %d (Not Ready)\r\n",
                 -1, static_cast<int>(ERROR_NOT_READY));
        TN_RETURN_FAIL(ERROR_NOT_READY);
    }
    if (m_pKey == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_HANDLE);
    }
    // A null buffer is accepted only for a zero-length transfer.
    if (buffer == nullptr && size > 0) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    TnAsyncRecord* record = m_pRecords->Take();
    if (record == nullptr) {
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    record->Callback = callback;
    record->Context = context;
    record->UserBuffer = buffer;
    record->Write = write;
    void* data = buffer;
    // An unaligned buffer on a direct key is swapped for the record's bounce buffer, grown only
    // when too small; for example, a kept 8192-byte buffer serves a 4096-byte request as it is.
    if (TnNeedsBounce(m_pKey->Direct, buffer)) {
        if (record->BounceSize < size) {
            if (record->Bounce.Allocate(size) != ERROR_SUCCESS) {
                // BounceSize is zeroed before Give, so the failed allocation is not kept as a
                // buffer.
                record->BounceSize = 0;
                TnAsyncRecords::Give(record);
                TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
            }
            record->BounceSize = size;
        }
        record->Bounced = true;
        data = record->Bounce.Data();
        if (write) {
            // Write data is copied in now; read data is copied out in CompletionPortCallback.
            std::memcpy(data, buffer, size);
        }
    }
    qm_common::TN_COMPLETION_REQUEST* request = &record->Request;
    request->OperationId = qm_common::Qm_CompletionPort::Instance().GetNewOperationID();
    request->OpCode = write ? qm_common::QM_OP_WRITE : qm_common::QM_OP_READ;
    request->Buffer = data;
    request->Offset = offset;
    request->Size = size;
    request->Routine = &CompletionPortCallback;
    // Both CompletionPortCallback and Recycle read the record through this field.
    request->Context = record;
    request->Recycle = &TnAsyncRecords::Recycle;
    if (write) {
        TN_INFO("Starting ASYNC WRITE operation (OperationID = %d, m_hFile = %d, Buffer = %p, Offset = %llu, "
                "Size = %d) ...\r\n",
                static_cast<int>(request->OperationId), m_pKey->Fd, buffer, static_cast<unsigned long long>(offset),
                static_cast<int>(size));
    } else {
        TN_INFO("Starting ASYNC READ operation (pIORequestData = %p, OperationID = %d, m_hFile = %d, Buffer = %p, "
                "Offset = %llu, Size = %d) ...\r\n",
                static_cast<void*>(request), static_cast<int>(request->OperationId), m_pKey->Fd, buffer,
                static_cast<unsigned long long>(offset), static_cast<int>(size));
    }
    // The request takes its own key reference before submitting; if the submit is refused, the
    // reference and the record are given back and the callback never runs.
    qm_common::QmCompletionKeyAddRef(m_pKey);
    request->Key = m_pKey;
    if (done != nullptr) {
        *done = 0;  // the count arrives with the callback
    }
    const DWORD error = qm_common::Qm_CompletionPort::Submit(m_Port, request);
    if (error != ERROR_IO_PENDING) {
        qm_common::QmCompletionKeyRelease(m_pKey);
        TnAsyncRecords::Give(record);
        TN_RETURN_FAIL(error);
    }
    // The port hands the record back through Recycle once the callback ran.
    TN_RETURN_QUIET(ERROR_IO_PENDING);
}

void CTarnixFileAsync::CompletionPortCallback(std::uint32_t bytes, void* context, std::uint32_t error) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::CompletionPortCallback");
    const auto* record = static_cast<const TnAsyncRecord*>(context);
    // Only bounced reads copy back, and only the bytes actually moved, so a read that completes
    // with 0 bytes copies nothing.
    if (!record->Write && record->Bounced && bytes > 0) {
        std::memcpy(record->UserBuffer, record->Bounce.Data(), bytes);
    }
    // Without a callback the bounced data is still copied, and nothing else happens here.
    if (record->Callback == nullptr) {
        TN_INFO("pTarnixCallbackContainer->TarnixCallback == 0\r\n");
        return;
    }
    TN_INFO("Executing pTarnixCallbackContainer->TarnixCallback(Callback = 0x%p, pContext = 0x%p)...\r\n",
            reinterpret_cast<void*>(record->Callback), record->Context);
    record->Callback(bytes, record->Context, error);
}

DWORD CTarnixFileAsync::SeekReadWriteSync(bool write, std::uint64_t offset, void* buffer, std::uint32_t size,
                                          std::uint32_t* done) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::SeekReadWriteSync");
    // The record lives on this stack frame; the wait below keeps the frame alive until
    // InternalCompletion sets the event.
    TnSyncRecord record;
    TN_INFO("Starting ASYNC %s operation with internal completion. hCompletionEvent = %d.\r\n", OpText(write),
            HandleNumber(&record.Event));
    const DWORD error = SeekReadWriteAsync(write, offset, buffer, size, nullptr, &InternalCompletion, &record);
    // A refused submit never runs InternalCompletion, so the error is returned without waiting.
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) {
        TN_ERROR("Async %s operation failed!! Status (%u)\r\n", OpText(write), error);
        return error;
    }
    TN_INFO("Waiting for completion of ASYNC %s operation (hCompletionEvent = %d)...\r\n", OpText(write),
            HandleNumber(&record.Event));
    // The wait has no timeout; a failed wait returns ERROR_GEN_FAILURE and leaves done untouched.
    const DWORD wait = record.Event.Wait(TN_WAIT_INFINITE);
    if (wait != ERROR_SUCCESS) {
        TN_ERROR("Wait for completion of %s operation failed. dwWaitResult = %d\r\n", OpText(write),
                 static_cast<int>(wait));
        return ERROR_GEN_FAILURE;
    }
    if (done != nullptr) {
        *done = record.Bytes;
    }
    TN_INFO("Waiting of ASYNC %s operation completed. BytesTransferred = %d, Status = %d (hCompletionEvent = %d).\r\n",
            OpText(write), static_cast<int>(record.Bytes), static_cast<int>(record.Status),
            HandleNumber(&record.Event));
    // The completion's own status, such as ERROR_HANDLE_EOF for a read at or past the end.
    return record.Status;
}

void CTarnixFileAsync::InternalCompletion(std::uint32_t bytes, void* context, std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFileAsync::InternalCompletion");
    auto* record = static_cast<TnSyncRecord*>(context);
    // Bytes and status are stored before Set, so the waiter reads final values.
    record->Bytes = bytes;
    record->Status = status;
    TN_INFO("Setting event (hCompletionEvent = %d)...\r\n", HandleNumber(&record->Event));
    record->Event.Set();  // the waiter may free the record from here on
}

DWORD CTarnixFileAsync::Query(std::uint64_t* size) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFileAsync::Query");
    if (size == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // Each call reads the size from the descriptor again and refreshes the cached m_FileSize; a
    // closed file gives ERROR_INVALID_HANDLE.
    const DWORD error = m_pKey == nullptr ? ERROR_INVALID_HANDLE : TnFileGetSize(m_pKey->Fd, m_RawDevice, &m_FileSize);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("GetFileSize failed, WinError %d\r\n", static_cast<int>(error));
        TN_RETURN(error);
    }
    *size = m_FileSize;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFileAsync::Close() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixFileAsync::Close");
    if (m_pKey != nullptr) {
        TN_INFO("Closing file: '%s', m_hFile = %d\r\n", m_Path, m_pKey->Fd);
        // Waits for the transfers in flight: the descriptor and the file's
        // lock are gone when this returns.
        qm_common::QmCompletionKeyClose(m_Port, m_pKey);
        m_pKey = nullptr;
        // Drops only the file's reference; records the port still holds keep the pool alive until
        // their Give.
        m_pRecords->Release();  // records still out keep the pool
        m_pRecords = nullptr;
    }
    // The port is left only if this object joined it; Reset clears the flag afterwards.
    if (m_bUsingQuillmarCompletionPort && m_Port != nullptr) {
        TN_INFO("Disconnecting  Quillmar Completion Port from file: '%s'\r\n", m_Path);
        qm_common::Qm_CompletionPort::Instance().Close();
        m_Port = nullptr;
    }
    m_FileSize = 0;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFileAsync::Reset(bool keepFile) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFileAsync::Reset", "%d", static_cast<int>(keepFile));
    Close();
    // Clearing these makes the next Create run Initialize again.
    m_Initialized = false;
    m_bUsingQuillmarCompletionPort = false;
    // With keepFile, or with no stored path, nothing is deleted; m_Path stays set either way.
    if (keepFile || m_Path[0] == '\0') {
        TN_RETURN(ERROR_SUCCESS);
    }
    const DWORD error = TnFileUnlink(m_Path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to delete file '%s'! Status (%u).\r\n", m_Path, error);
        TN_RETURN(error);
    }
    TN_WARNING("Segment file '%s' has been successfully deleted.\r\n", m_Path);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixFileAsync::SetFileSize(std::uint64_t size, bool validData) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixFileAsync::SetFileSize", "%llu, %d",
                         static_cast<unsigned long long>(size), static_cast<int>(validData));
    if (m_pKey == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    const DWORD error = TnFileSetEnd(m_pKey->Fd, size, validData);
    if (error == ERROR_SUCCESS) {
        // The cached size follows only a successful resize.
        m_FileSize = size;
    }
    TN_RETURN(error);
}

DWORD CTarnixFileAsync::AllocateRange(std::uint64_t offset, std::uint64_t length) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixFileAsync::AllocateRange", "%llu, %llu",
                           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    if (m_pKey == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    // m_FileSize is not updated, so FileSize() can lag behind a file this call grew until Query
    // runs.
    const DWORD error = TnFileAllocateRange(m_pKey->Fd, offset, length);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
