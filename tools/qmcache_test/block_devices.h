// The devices requests are executed on: the interface, and the pass-through
// device that owns the in-memory image.
#pragma once

#include "tools/qmcache_test/image_device.h"
#include "tools/qmcache_test/nt_status.h"
#include "tools/qmcache_test/scsi_request.h"

#include <cstdint>
#include <memory>

namespace qmcache_driver {

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // Runs a READ or WRITE request; any other operation code gives
    // STATUS_INVALID_PARAMETER.
    virtual NTSTATUS Execute(ScsiRequest& request) = 0;
};

class PassThroughDevice : public BlockDevice {
public:
    static constexpr std::uint32_t kBlockSize = 512;
    static constexpr std::uint64_t kBlockCount = 0x12000;  // 36 MiB

    // (Re)creates the image: kBlockCount zeroed blocks of kBlockSize bytes.
    NTSTATUS Init();
    // STATUS_DEVICE_NOT_READY until Init has succeeded.
    NTSTATUS Execute(ScsiRequest& request) override;

private:
    std::unique_ptr<ImageDevice> image_;
};

}  // namespace qmcache_driver
