// Helpers shared by the driver's tests.
#pragma once

#include "tools/qmcache_test/block_devices.h"
#include "tools/qmcache_test/scsi_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qmcache_driver::testing_support {

// A request of `bytes` bytes, each `fill`.
inline ScsiRequest MakeRequest(std::uint8_t opcode, std::uint64_t lba, std::uint32_t bytes, std::uint8_t fill = 0) {
    ScsiRequest request;
    request.SetOpcode(opcode);
    request.SetLba(lba);
    EXPECT_EQ(request.AllocBuffer(bytes), STATUS_SUCCESS);
    std::memset(request.GetBuffer(), fill, bytes);
    return request;
}

inline NTSTATUS RunRequest(BlockDevice& device, std::uint8_t opcode, std::uint64_t lba, std::uint32_t bytes,
                    std::uint8_t fill = 0) {
    ScsiRequest request = MakeRequest(opcode, lba, bytes, fill);
    return device.Execute(request);
}

// Reads `blocks` 512-byte blocks from `lba` on.
inline std::vector<std::uint8_t> ReadBlocks(BlockDevice& device, std::uint64_t lba, std::uint32_t blocks = 1) {
    ScsiRequest request = MakeRequest(kOpRead16, lba, blocks * 512);
    EXPECT_EQ(device.Execute(request), STATUS_SUCCESS) << "read at LBA " << lba;
    return {request.GetBuffer(), request.GetBuffer() + request.GetBufferSize()};
}

inline std::vector<std::uint8_t> Filled(std::size_t bytes, std::uint8_t fill) {
    return std::vector<std::uint8_t>(bytes, fill);
}

}  // namespace qmcache_driver::testing_support
