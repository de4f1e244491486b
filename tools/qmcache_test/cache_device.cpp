#include "tools/qmcache_test/cache_device.h"

#include "compat/win32/win32_errors.h"

namespace qmcache_driver {

namespace {

bool IsAccepted(std::uint32_t result) {
    return result == ERROR_SUCCESS || result == ERROR_QM_PENDING || result == ERROR_IO_PENDING;
}

// A refused request: the cache passes a lower device's (negative) status on
// as it is; its own refusals are Win32 codes.
NTSTATUS FailureStatus(std::uint32_t result) {
    const auto status = static_cast<NTSTATUS>(result);
    return NtSuccess(status) ? NtStatusFromWin32(result) : status;
}

std::uint32_t ServeCallback(void* device, std::uint8_t opcode, std::uint64_t lba, void* data, std::uint32_t length,
                            QMCACHE_COMPLETION_ROUTINE completion, void* user) {
    ScsiRequest request;  // borrows the cache's buffer, never frees it
    request.SetOpcode(opcode);
    request.SetLba(lba);
    NTSTATUS status = request.AttachBuffer(data, length);
    if (NtSuccess(status)) {
        status = static_cast<BlockDevice*>(device)->Execute(request);
    }
    request.DetachBuffer();  // the cache's buffer is the cache's again before it hears
    if (!NtSuccess(status)) {
        return static_cast<std::uint32_t>(status);
    }
    completion(user, length, static_cast<std::uint32_t>(status));
    return ERROR_SUCCESS;
}

}  // namespace

CacheDevice::~CacheDevice() {
    if (handle_ != nullptr) {
        QMCache_FlushAllData(handle_, 1);
        QMCache_Destroy(handle_);
    }
}

NTSTATUS CacheDevice::Init(BlockDevice& lower) {
    QMCACHE_HANDLE handle = nullptr;
    const std::int32_t result = QMCache_Create(&handle, 3, 0, 1, kSectorSize, 5000, 0x12000, 256, &lower,
                                               &CacheDevice::ReadCallback, &CacheDevice::WriteCallback, 0);
    if (result != 0) {
        return result < 0 ? result : NtStatusFromWin32(static_cast<std::uint32_t>(result));
    }
    handle_ = handle;
    return STATUS_SUCCESS;
}

NTSTATUS CacheDevice::Execute(ScsiRequest& request) {
    const std::uint8_t opcode = request.GetOpcode();
    if (!IsReadOpcode(opcode) && !IsWriteOpcode(opcode)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto transfer = IsReadOpcode(opcode) ? &QMCache_Read : &QMCache_Write;
    BeginRequest();  // before the call: the completion may run inside it
    const std::uint32_t result = transfer(handle_, request.GetLba(), request.GetBufferSize() / kSectorSize,
                                          request.GetBuffer(), request.GetBufferSize(), 0, &Completed, this);
    if (!IsAccepted(result)) {
        EndRequest();
        return FailureStatus(result);
    }
    return result == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_PENDING;
}

NTSTATUS CacheDevice::FlushAndWait() {
    const std::uint32_t flushed = handle_ != nullptr ? QMCache_FlushAllData(handle_, 1) : ERROR_SUCCESS;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
    return NtStatusFromWin32(flushed);
}

std::uint32_t CacheDevice::ReadCallback(void* device, std::uint64_t lba, std::uint64_t /*sectors*/, void* data,
                                        std::uint32_t length, QMCACHE_COMPLETION_ROUTINE completion, void* user) {
    return ServeCallback(device, kOpRead10, lba, data, length, completion, user);
}

std::uint32_t CacheDevice::WriteCallback(void* device, std::uint64_t lba, std::uint64_t /*sectors*/, void* data,
                                         std::uint32_t length, QMCACHE_COMPLETION_ROUTINE completion, void* user) {
    return ServeCallback(device, kOpWrite10, lba, data, length, completion, user);
}

// Only counted: a write that failed on its way to the image shows up when
// the image is compared with the requests.
void CacheDevice::Completed(void* context, std::uint32_t /*bytes*/, std::uint32_t /*status*/) {
    static_cast<CacheDevice*>(context)->EndRequest();
}

void CacheDevice::BeginRequest() {
    std::lock_guard lock(mutex_);
    ++inFlight_;
}

void CacheDevice::EndRequest() {
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0) {
        idle_.notify_all();
    }
}

}  // namespace qmcache_driver
