#include "tools/qmcache_test/scsi_request.h"

#include <cstring>
#include <new>

namespace qmcache_driver {

NTSTATUS ScsiRequest::SetOpcode(std::uint8_t opcode) {
    cdb_[0] = opcode;
    return STATUS_SUCCESS;
}

NTSTATUS ScsiRequest::SetLba(std::uint64_t lba) {
    std::memcpy(cdb_.data() + kLbaOffset, &lba, sizeof(lba));
    return STATUS_SUCCESS;
}

std::uint64_t ScsiRequest::GetLba() const {
    std::uint64_t lba;
    std::memcpy(&lba, cdb_.data() + kLbaOffset, sizeof(lba));
    return lba;
}

NTSTATUS ScsiRequest::AllocBuffer(std::uint32_t size) {
    if (size == 0) {
        return STATUS_INVALID_PARAMETER_1;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]());
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    owned_ = std::move(buffer);
    data_ = owned_.get();
    size_ = size;
    return STATUS_SUCCESS;
}

NTSTATUS ScsiRequest::AttachBuffer(void* data, std::uint32_t size) {
    if (data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    owned_.reset();
    data_ = static_cast<std::uint8_t*>(data);
    size_ = size;
    return STATUS_SUCCESS;
}

NTSTATUS ScsiRequest::DetachBuffer() {
    owned_.reset();
    data_ = nullptr;
    size_ = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ScsiRequest::CopyIn(const void* data, std::uint32_t length) {
    if (data == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (length > size_) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (length != 0) {
        std::memcpy(data_, data, length);
    }
    return STATUS_SUCCESS;
}

}  // namespace qmcache_driver
