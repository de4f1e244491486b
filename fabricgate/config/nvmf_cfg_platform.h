// What the configuration model asks of the machine: the processors of the
// calling thread's NUMA node (worker cores of the [Image] section) and the
// system volume's serial number (the SN of the [Subsystem] section). Tests
// pass their own implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class NvmfCfgPlatform {
public:
    struct NumaNode {
        std::uint32_t node = 0;
        std::uint16_t group = 0;  // processor group: processors 64 * group .. 64 * group + 63
    };

    virtual ~NvmfCfgPlatform() = default;

    // The node of the processor that runs the calling thread.
    virtual bool GetCurrentNumaNode(NumaNode& node) const = 0;
    // The node's processors within node.group: bit i is processor 64 * group + i.
    virtual bool GetNumaNodeProcessorMask(const NumaNode& node, std::uint64_t& mask) const = 0;
    // On failure the thread's last error says why.
    virtual bool GetSystemVolumeSerial(std::uint32_t& serial) const = 0;
};

// The running Linux machine: node masks from the "cpumap" files under
// `nodeRoot`, the volume serial folded from the 128-bit machine id.
class SysfsNvmfCfgPlatform : public NvmfCfgPlatform {
public:
    explicit SysfsNvmfCfgPlatform(std::string nodeRoot = "/sys/devices/system/node",
                                  std::string machineIdPath = "/etc/machine-id",
                                  std::function<int()> currentCpu = nullptr);

    bool GetCurrentNumaNode(NumaNode& node) const override;
    bool GetNumaNodeProcessorMask(const NumaNode& node, std::uint64_t& mask) const override;
    bool GetSystemVolumeSerial(std::uint32_t& serial) const override;

private:
    std::string m_nodeRoot;
    std::string m_machineIdPath;
    std::function<int()> m_currentCpu;
};

// The process's SysfsNvmfCfgPlatform with the default paths.
const NvmfCfgPlatform& SystemNvmfCfgPlatform();
