// What the engine benchmarks share: a scratch directory under
// $TN_BENCH_DIR (default /tmp), and a new device opened fully in it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "engine/include/tarnix_core.h"

namespace tn_bench {

// An empty directory $TN_BENCH_DIR/<name>, removed with its files.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const char* name) : m_Path(Root() + "/" + name) {
        Remove();
        std::error_code ignored;
        std::filesystem::create_directories(m_Path, ignored);
    }
    ~ScratchDirectory() { Remove(); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return m_Path; }

private:
    static std::string Root() {
        const char* dir = std::getenv("TN_BENCH_DIR");
        return dir != nullptr && *dir != '\0' ? dir : "/tmp";
    }
    void Remove() {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }

    std::string m_Path;
};

// A new device in `directory` with LU 0 of `luBlocks` blocks, opened fully
// (the engine's threads run); `adjust` may change the creation record
// first. Shut down with the object, which must go before its directory.
class OpenedDevice {
public:
    OpenedDevice(const std::string& directory, std::uint64_t luBlocks, std::uint32_t blockSize, bool dedup,
                 const std::function<void(TN_CORE_CREATE_PARAMETERS&)>& adjust = {})
        : m_Directory(directory.begin(), directory.end()) {
        if (CreateTarnixCoreObjectOld(&m_Core) != 0 || m_Core == nullptr) {
            m_Error = 8;
            return;
        }
        TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
        p.Directory = m_Directory.c_str();
        p.Prefix = L"bench";
        p.BlockSize = blockSize;
        p.SparseMapChunkSize = blockSize;
        p.SizeInBlocks = luBlocks;
        p.VMapSize = 2 * luBlocks;
        p.DDDisabled = dedup ? 0 : 1;
        if (adjust) {
            adjust(p);
        }
        m_Error = m_Core->CreateEx(&p);
        if (m_Error == 0 && p.ReadOnly != 0) {
            m_Error = 5023;  // opened read-only: writes would be refused
        }
    }
    ~OpenedDevice() { DestroyTarnixCoreObjectOld(m_Core); }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;

    // Null unless the open succeeded.
    CTarnixCoreBase* Core() const { return m_Error == 0 ? m_Core : nullptr; }
    std::uint32_t Error() const { return m_Error; }

private:
    std::wstring m_Directory;
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Error = 0;
};

}  // namespace tn_bench
