// Pass-through block cache: every read and write goes straight to the
// device callbacks, so nothing is ever dirty. What the cache adds is the
// bookkeeping its callers rely on: flush and destroy wait for requests that
// the device still holds.
#include "compat/qmcache/qmcache.h"

#include "compat/qmcache/request_tracker.h"
#include "compat/win32/win32_errors.h"

#include <memory>
#include <new>

namespace {

using qmcache::RequestTracker;

constexpr std::uint32_t kSectorSize = 512;

struct Cache {
    void* device;
    QMCACHE_DEVICE_CALLBACK read;
    QMCACHE_DEVICE_CALLBACK write;
    // Shared with the requests in flight: a completion may still be leaving
    // the tracker when Destroy sees it idle and frees the cache.
    std::shared_ptr<RequestTracker> tracker;
};

// One request handed to the device, until its completion has run.
struct Request {
    QMCACHE_COMPLETION_ROUTINE routine;
    void* context;
    std::shared_ptr<RequestTracker> tracker;
    RequestTracker::Ticket ticket;
};

bool IsAccepted(std::uint32_t result) {
    return result == ERROR_SUCCESS || result == ERROR_QM_PENDING || result == ERROR_IO_PENDING;
}

// The routine handed to the device: the caller's routine runs first, so
// that a flush or destroy that sees the request ended also sees it reported.
void CompleteRequest(void* context, std::uint32_t bytes, std::uint32_t status) {
    std::unique_ptr<Request> request(static_cast<Request*>(context));
    request->routine(request->context, bytes, status);
    request->tracker->End(request->ticket);
}

bool ValidTransfer(QMCACHE_HANDLE handle, std::uint32_t sectors, const void* buffer, std::uint32_t bytes,
                   QMCACHE_COMPLETION_ROUTINE routine) {
    return handle != nullptr && buffer != nullptr && routine != nullptr && sectors != 0 &&
           std::uint64_t{sectors} * kSectorSize == bytes;
}

std::uint32_t Forward(QMCACHE_HANDLE handle, bool write, std::uint64_t lba, std::uint32_t sectors, void* buffer,
                      std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    if (!ValidTransfer(handle, sectors, buffer, bytes, routine)) {
        return ERROR_INVALID_PARAMETER;
    }
    Cache* cache = static_cast<Cache*>(handle);
    std::unique_ptr<Request> request(new (std::nothrow) Request{routine, context, cache->tracker, {}});
    if (!request) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Counted before the device sees it: the completion may run at once.
    request->ticket = cache->tracker->Begin(write);
    const RequestTracker::Ticket ticket = request->ticket;
    const QMCACHE_DEVICE_CALLBACK callback = write ? cache->write : cache->read;
    const std::uint32_t result = callback(cache->device, lba, sectors, buffer, bytes, CompleteRequest, request.get());
    if (IsAccepted(result)) {
        request.release();  // CompleteRequest owns it now and may have freed it already
    } else {
        cache->tracker->End(ticket);  // a failed device call never completes
    }
    return result;
}

}  // namespace

extern "C" {

std::int32_t QMCache_Create(QMCACHE_HANDLE* handle, std::uint32_t /*mode*/, std::uint32_t /*a*/,
                            std::uint32_t /*sizeMB*/, std::uint32_t sectorSize, std::uint32_t /*b*/,
                            std::uint64_t /*c*/, std::uint32_t /*d*/, void* device,
                            QMCACHE_DEVICE_CALLBACK readCallback, QMCACHE_DEVICE_CALLBACK writeCallback,
                            std::uint32_t /*reserved*/) {
    if (handle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (sectorSize != kSectorSize || readCallback == nullptr || writeCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        *handle = new Cache{device, readCallback, writeCallback, std::make_shared<RequestTracker>()};
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

void QMCache_Destroy(QMCACHE_HANDLE handle) {
    if (handle == nullptr) {
        return;
    }
    std::unique_ptr<Cache> cache(static_cast<Cache*>(handle));
    cache->tracker->WaitUntilIdle();
}

std::uint32_t QMCache_Read(QMCACHE_HANDLE handle, std::uint64_t lba, std::uint32_t sectors, void* buffer,
                           std::uint32_t bytes, std::uint8_t /*flags*/, QMCACHE_COMPLETION_ROUTINE routine,
                           void* context) {
    return Forward(handle, false, lba, sectors, buffer, bytes, routine, context);
}

std::uint32_t QMCache_Write(QMCACHE_HANDLE handle, std::uint64_t lba, std::uint32_t sectors, void* buffer,
                            std::uint32_t bytes, std::uint8_t /*flags*/, QMCACHE_COMPLETION_ROUTINE routine,
                            void* context) {
    return Forward(handle, true, lba, sectors, buffer, bytes, routine, context);
}

std::uint32_t QMCache_Prefetch_Read(QMCACHE_HANDLE handle, std::uint64_t /*lba*/, std::uint32_t sectors) {
    // Nothing is kept, so there is nothing to read ahead into.
    return handle == nullptr || sectors == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

std::uint32_t QMCache_FlushAllData(QMCACHE_HANDLE handle, std::uint32_t /*wait*/) {
    if (handle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RequestTracker& tracker = *static_cast<Cache*>(handle)->tracker;
    try {
        tracker.WaitForWritesThrough(tracker.CloseWriteEpoch());
    } catch (const std::bad_alloc&) {
        tracker.WaitUntilIdle();  // no room for a new epoch: waiting for everything still keeps the promise
    }
    return ERROR_SUCCESS;
}

}  // extern "C"
