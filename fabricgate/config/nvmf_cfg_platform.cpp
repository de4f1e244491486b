/*
 * Implements the platform queries on Linux by reading files: each NUMA node's cpumap under the
 * node root, parsed into 64-bit words, and the machine-id file, folded into a 32-bit serial.
 * GetCurrentNumaNode asks the injected current-CPU function which processor runs the thread, then
 * searches the node directories for the map holding it. GetNumaNodeProcessorMask returns that
 * node's word for the group. Each query returns false on failure; a failed file read sets the last
 * error from errno, and a malformed machine id sets ERROR_INVALID_DATA.
 */
#include "fabricgate/config/nvmf_cfg_platform.h"

#include <sched.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "compat/win32/last_error.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/whole_file.h"

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::string content;
    if (!ReadWholeFile(path, content)) {
        // Setting the last error here lets GetSystemVolumeSerial report why the read failed.
        compat::SetLastErrorFromErrno();
        return std::nullopt;
    }
    return content;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A sysfs cpumap ("00000000,000000ff": 32-bit hex words, most significant
// first) as 64-bit words, least significant first.
std::optional<std::vector<std::uint64_t>> ParseCpuMap(const std::string& text) {
    std::vector<std::uint64_t> words;
    unsigned bit = 0;
    // Walking from the end takes the least significant digit first. Each digit fills 4 bits and a
    // new word starts every 16 digits. For "0000000f,00000000,ffffffff,00ff0000", word 0 is
    // 0xffffffff00ff0000 and word 1 is 0xf00000000.
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        // Commas and the trailing newline are skipped, and any other non-hex character rejects the
        // whole map.
        if (*it == ',' || std::isspace(static_cast<unsigned char>(*it))) {
            continue;
        }
        const int nibble = HexValue(*it);
        if (nibble < 0) {
            return std::nullopt;
        }
        if (bit % 64 == 0) {
            words.push_back(0);
        }
        words.back() |= static_cast<std::uint64_t>(nibble) << (bit % 64);
        bit += 4;
    }
    // An empty or blank file gives no words, so that node holds no CPU.
    return words;
}

std::optional<std::vector<std::uint64_t>> ReadNodeCpuMap(const std::string& nodeRoot,
                                                         std::uint32_t node) {
    const std::optional<std::string> text =
        ReadSmallFile(nodeRoot + "/node" + std::to_string(node) + "/cpumap");
    return text ? ParseCpuMap(*text) : std::nullopt;
}

bool HasCpu(const std::vector<std::uint64_t>& words, unsigned cpu) {
    // A CPU beyond the map's words counts as not held, and no word past the end is read.
    return cpu / 64 < words.size() && ((words[cpu / 64] >> (cpu % 64)) & 1u) != 0;
}

}  // namespace

SysfsNvmfCfgPlatform::SysfsNvmfCfgPlatform(std::string nodeRoot, std::string machineIdPath,
                                           std::function<int()> currentCpu)
    : m_nodeRoot(std::move(nodeRoot)),
      m_machineIdPath(std::move(machineIdPath)),
      m_currentCpu(currentCpu ? std::move(currentCpu) : [] { return sched_getcpu(); }) {}

bool SysfsNvmfCfgPlatform::GetCurrentNumaNode(NumaNode& node) const {
    const int cpu = m_currentCpu();
    if (cpu < 0) {
        return false;
    }
    std::error_code error;
    // The error_code form turns an unreadable node root into an empty walk, so the method returns
    // false instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(m_nodeRoot, error)) {
        const std::string name = entry.path().filename().string();
        // Only "node" followed by digits counts as a node, so entries such as "online" are
        // skipped.
        if (name.size() < 5 || name.compare(0, 4, "node") != 0 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos) {
            continue;
        }
        const auto number = static_cast<std::uint32_t>(std::stoul(name.substr(4)));
        const auto words = ReadNodeCpuMap(m_nodeRoot, number);
        if (words && HasCpu(*words, static_cast<unsigned>(cpu))) {
            node.node = number;
            // The group is the CPU's 64-processor block: CPU 98 is in group 1, at bit 34.
            node.group = static_cast<std::uint16_t>(cpu / 64);
            return true;
        }
    }
    return false;
}

bool SysfsNvmfCfgPlatform::GetNumaNodeProcessorMask(const NumaNode& node,
                                                    std::uint64_t& mask) const {
    const auto words = ReadNodeCpuMap(m_nodeRoot, node.node);
    if (!words) {
        return false;
    }
    // A group past the node's map gives an empty mask but still reports success.
    mask = node.group < words->size() ? (*words)[node.group] : 0;
    return true;
}

bool SysfsNvmfCfgPlatform::GetSystemVolumeSerial(std::uint32_t& serial) const {
    const std::optional<std::string> text = ReadSmallFile(m_machineIdPath);
    if (!text) {
        return false;
    }
    // 32 hex digits; their four 32-bit words fold into one.
    std::uint32_t folded = 0;
    std::size_t digits = 0;
    for (char ch : *text) {
        if (ch == '\n') {
            break;
        }
        const int nibble = HexValue(ch);
        if (nibble < 0 || digits == 32) {
            compat::SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        // The shift depends only on the digit's place within its 8-digit word, so the four words
        // XOR together. 00000001, 00000002, 00000004 and f0000008 fold to 0xF000000F.
        const unsigned shift = 28 - 4 * (digits % 8);
        folded ^= static_cast<std::uint32_t>(nibble) << shift;
        ++digits;
    }
    if (digits != 32) {
        compat::SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    serial = folded;
    return true;
}

const NvmfCfgPlatform& SystemNvmfCfgPlatform() {
    // The object is built on the first call and shared with every later caller.
    static const SysfsNvmfCfgPlatform platform;
    return platform;
}
