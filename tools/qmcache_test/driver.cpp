/*
 * Drives the cache test. Init builds the image and then the cache on top of it. RunPhase fills the
 * request list with WRITE(16) requests, pushes them through the cache, waits for every completion
 * and checks the image straight from the pass-through device. RunDriver keeps running phases after
 * one fails.
 */
#include "tools/qmcache_test/driver.h"

#include <cstring>

namespace qmcache_driver {

NTSTATUS CacheTest::Init() {
    const NTSTATUS status = disk_.Init();
    return NtSuccess(status) ? cache_.Init(disk_) : status;
}

// The second run writes the same data over the same LBAs again. Verify runs only when building,
// both runs and the flush all succeeded, and a run's failure is reported ahead of the flush's.
NTSTATUS CacheTest::RunPhase(const PhaseSpec& phase) {
    NTSTATUS status = BuildList(phase);
    if (NtSuccess(status)) {
        status = RunList();
    }
    if (NtSuccess(status)) {
        status = RunList();
    }
    // Whatever happened, nothing may stay in flight once the phase is over:
    // the next phase frees these buffers.
    const NTSTATUS flushed = cache_.FlushAndWait();
    if (!NtSuccess(status)) {
        return status;
    }
    return NtSuccess(flushed) ? Verify() : flushed;
}

NTSTATUS CacheTest::BuildList(const PhaseSpec& phase) {
    requests_.clear();  // the previous phase ended with nothing in flight
    requests_.resize(kRequestsPerPhase);
    const std::uint32_t blocks = phase.bytes / PassThroughDevice::kBlockSize;
    for (std::uint32_t j = 0; j < kRequestsPerPhase; ++j) {
        ScsiRequest& request = requests_[j];
        const NTSTATUS status = request.AllocBuffer(phase.bytes);
        if (!NtSuccess(status)) {
            return status;
        }
        request.SetOpcode(kOpWrite16);
        // For example, with {48, 0x30000} blocks is 384, so request 0 starts at LBA 18432 and
        // request 15 at 24192, ending at 24575.
        request.SetLba(std::uint64_t{phase.firstSlot + j} * blocks);
        // memset keeps only the low byte of j, which is j itself when there are 16 requests.
        std::memset(request.GetBuffer(), static_cast<int>(j), phase.bytes);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CacheTest::RunList() {
    for (ScsiRequest& request : requests_) {
        const NTSTATUS status = cache_.Execute(request);
        if (!NtSuccess(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CacheTest::Verify() {
    for (const ScsiRequest& written : requests_) {
        ScsiRequest read;
        read.SetOpcode(kOpRead16);
        read.SetLba(written.GetLba());
        NTSTATUS status = read.AllocBuffer(written.GetBufferSize());
        if (NtSuccess(status)) {
            // Reads come straight from the image, bypassing the cache, so a write that the cache
            // never passed on shows up as a difference.
            status = disk_.Execute(read);
        }
        if (!NtSuccess(status)) {
            return status;
        }
        if (std::memcmp(read.GetBuffer(), written.GetBuffer(), written.GetBufferSize()) != 0) {
            return STATUS_INVALID_USER_BUFFER;
        }
    }
    return STATUS_SUCCESS;
}

int RunDriver(std::span<const PhaseSpec> phases, std::FILE* errors) {
    CacheTest test;
    const NTSTATUS status = test.Init();
    if (!NtSuccess(status)) {
        std::fprintf(errors, "QmCacheTest: cannot set up the cache and the image: status 0x%08X\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    int failures = 0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const NTSTATUS phaseStatus = test.RunPhase(phases[i]);
        if (!NtSuccess(phaseStatus)) {
            std::fprintf(errors, "QmCacheTest: phase %zu failed: status 0x%08X\n", i + 1,
                         static_cast<unsigned>(phaseStatus));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace qmcache_driver
