// The block cache in front of a lower device. Requests go through the
// cache; the cache reaches the lower device through ReadCallback and
// WriteCallback. Every accepted request is counted until its completion, so
// that buffers are freed only after FlushAndWait.
#pragma once

#include "compat/qmcache/qmcache.h"
#include "tools/qmcache_test/block_devices.h"
#include "tools/qmcache_test/nt_status.h"
#include "tools/qmcache_test/scsi_request.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qmcache_driver {

class CacheDevice : public BlockDevice {
public:
    CacheDevice() = default;
    CacheDevice(const CacheDevice&) = delete;
    CacheDevice& operator=(const CacheDevice&) = delete;
    // Flushes and destroys the cache; nothing completes after that.
    ~CacheDevice() override;

    // Creates the cache over `lower`, which must outlive this object.
    NTSTATUS Init(BlockDevice& lower);
    // STATUS_SUCCESS or STATUS_PENDING when the cache accepted the request
    // (the request's buffer must then live until FlushAndWait); else the
    // failure: a lower device's status as it is, a cache refusal as an
    // NTWIN32 status.
    NTSTATUS Execute(ScsiRequest& request) override;
    // Writes back cached data and waits until every accepted request has
    // completed.
    NTSTATUS FlushAndWait();

    // Device callbacks of the cache; `device` is the lower BlockDevice. Each
    // runs the transfer on it with the cache's buffer lent to a temporary
    // request. Success: calls completion(user, length, status) and returns
    // 0. Failure (a null buffer gives STATUS_INVALID_PARAMETER): returns the
    // status and calls no completion.
    static std::uint32_t ReadCallback(void* device, std::uint64_t lba, std::uint64_t sectors, void* data,
                                      std::uint32_t length, QMCACHE_COMPLETION_ROUTINE completion, void* user);
    static std::uint32_t WriteCallback(void* device, std::uint64_t lba, std::uint64_t sectors, void* data,
                                       std::uint32_t length, QMCACHE_COMPLETION_ROUTINE completion, void* user);

private:
    static constexpr std::uint32_t kSectorSize = 512;

    static void Completed(void* context, std::uint32_t bytes, std::uint32_t status);
    void BeginRequest();
    void EndRequest();

    QMCACHE_HANDLE handle_ = nullptr;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::uint64_t inFlight_ = 0;
};

}  // namespace qmcache_driver
