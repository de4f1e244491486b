// The block-cache test driver: a cache in front of the in-memory image,
// phases of WRITE(16) requests pushed through it, and a check of the image.
#pragma once

#include "tools/qmcache_test/block_devices.h"
#include "tools/qmcache_test/cache_device.h"
#include "tools/qmcache_test/nt_status.h"
#include "tools/qmcache_test/scsi_request.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace qmcache_driver {

// One phase: kRequestsPerPhase writes of `bytes` each, back to back from
// request slot `firstSlot` on (request j starts at LBA (firstSlot + j) x
// bytes / 512), request j filled with the byte j.
struct PhaseSpec {
    std::uint32_t firstSlot;
    std::uint32_t bytes;
};

// The cache device's request-list length 2048, in requests of 128 blocks.
constexpr std::uint32_t kRequestsPerPhase = 2048 / 128;

constexpr PhaseSpec kPhases[] = {
    {0, 0x10000},   // LBAs 0 .. 2047
    {16, 0x10000},  // LBAs 2048 .. 4095
    {48, 0x30000},  // LBAs 18432 .. 24575
};

class CacheTest {
public:
    // The image, then the cache in front of it.
    NTSTATUS Init();
    // Builds the phase's list, runs it through the cache (twice when the
    // first run succeeds), waits for every completion and verifies it.
    NTSTATUS RunPhase(const PhaseSpec& phase);
    // Reads each request's LBA range straight from the image and compares
    // it with the request's data (STATUS_INVALID_USER_BUFFER on a
    // difference). Call only when nothing is in flight.
    NTSTATUS Verify();

    PassThroughDevice& Disk() { return disk_; }
    CacheDevice& Cache() { return cache_; }

private:
    NTSTATUS BuildList(const PhaseSpec& phase);
    NTSTATUS RunList();

    // Declared so that the cache goes first (flushed and destroyed, nothing
    // left in flight), then the request buffers, then the image.
    PassThroughDevice disk_;
    std::vector<ScsiRequest> requests_;
    CacheDevice cache_;
};

// Runs the phases; reports each failure on `errors`. 0 when every phase
// verified, else 1.
int RunDriver(std::span<const PhaseSpec> phases, std::FILE* errors);

}  // namespace qmcache_driver
