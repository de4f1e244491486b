/*
 * Creates the in-memory image and sends each READ or WRITE request to it. Init drops any old image
 * first, so after a failed Init, Execute answers STATUS_DEVICE_NOT_READY. A failed allocation
 * becomes STATUS_INSUFFICIENT_RESOURCES.
 */
#include "tools/qmcache_test/block_devices.h"

#include <new>

namespace qmcache_driver {

NTSTATUS PassThroughDevice::Init() {
    image_.reset();
    std::unique_ptr<ImageDevice> image(new (std::nothrow) ImageDevice);
    if (!image) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = image->Init(kBlockSize, kBlockCount);
    if (NtSuccess(status)) {
        image_ = std::move(image);
    }
    return status;
}

NTSTATUS PassThroughDevice::Execute(ScsiRequest& request) {
    const std::uint8_t opcode = request.GetOpcode();
    if (!IsReadOpcode(opcode) && !IsWriteOpcode(opcode)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!image_) {
        return STATUS_DEVICE_NOT_READY;
    }
    return IsReadOpcode(opcode) ? image_->Read(request) : image_->Write(request);
}

}  // namespace qmcache_driver
