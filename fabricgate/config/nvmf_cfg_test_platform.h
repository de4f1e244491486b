// A machine for tests: fixed NUMA facts and volume serial, each of which
// can be made to fail.
#pragma once

#include <cstdint>

#include "compat/win32/last_error.h"
#include "fabricgate/config/nvmf_cfg_platform.h"

class TestNvmfCfgPlatform : public NvmfCfgPlatform {
public:
    bool GetCurrentNumaNode(NumaNode& node) const override {
        node = NumaNode{};
        return nodeKnown;
    }
    bool GetNumaNodeProcessorMask(const NumaNode&, std::uint64_t& mask) const override {
        mask = processorMask;
        return maskKnown;
    }
    bool GetSystemVolumeSerial(std::uint32_t& serial) const override {
        if (serialError != 0) {
            compat::SetLastError(serialError);
            return false;
        }
        serial = volumeSerial;
        return true;
    }

    bool nodeKnown = true;
    bool maskKnown = true;
    std::uint64_t processorMask = 0xFF;  // 8 worker cores
    std::uint32_t volumeSerial = 0x1234ABCDu;
    std::uint32_t serialError = 0;
};
