// The plug-in's table of image directories, filled from the host's
// "imagedir" items, and the conversion of console paths to the paths the
// target configuration stores ("My Computer\C\images\disk.img" <->
// "C:/images/disk.img"). Entries are only added; readers may run while a
// later entry is added.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fabricgate/config/nvmf_cfg_image_directories.h"
#include "fabricgate/image_browser.h"
#include "fabricgate/kel_port.h"

class ConsolePath final : public NvmfImageDirectories {
public:
    static constexpr std::uint32_t kMaxDirectories = 64;

    // What ConvertToFabricGatePath checks besides the path's text.
    enum class Check {
        // Where the path leads: through symbolic links that exist, it must
        // stay under the entry's directory (for a path being added).
        Destination,
        // Only the text (for a listed path being removed, which opens nothing).
        TextOnly,
    };

    // The process-wide table, made on first use.
    static ConsolePath& Instance();
    // Frees the process-wide table; for unloading the plug-in.
    static void ReleaseInstance() noexcept;

    // Init = ParseItem, then Add.
    void Init(const KEL_PORT_PARAMETER* items, std::uint32_t count);
    // The entry that the value of the first item named "imagedir" (any
    // case) describes; nothing without one. Raises BaseException(87) for an
    // invalid descriptor or a full table.
    std::optional<BROWSER_DIR_INFO> ParseItem(const KEL_PORT_PARAMETER* items, std::uint32_t count) const;
    // Raises BaseException(87) for a full table.
    void Add(const BROWSER_DIR_INFO& entry);

    // Raises BaseException(3) for a path no entry admits (".." pieces and
    // extensions the entry does not allow included; with Check::Destination
    // also a path that leads out of its entry's directory) and 0xC0000225
    // for a real path without any '\'. The path comes back with '/'
    // separators and without empty or "." pieces (nvmf_cfg::PlainImagePath).
    std::wstring ConvertToFabricGatePath(std::wstring_view consolePath, Check check = Check::Destination) const;

    // Whether one entry admits the stored path `path` as it stands and it
    // leads under that entry's directory.
    bool Holds(std::wstring_view path) const override;
    // The same for `entry` alone.
    static bool EntryHolds(const BROWSER_DIR_INFO& entry, std::wstring_view path);

    // "C:/images/disk.img" -> "My Computer\C\images\disk.img" (only the
    // drive's ":" goes: "C:/a:b.img" is "My Computer\C\a:b.img"); raises
    // BaseException(0xC0000225) for a path without '/'.
    static std::wstring ConvertToConsolePath(std::wstring_view path);

    std::uint32_t Count() const noexcept { return m_Count.load(std::memory_order_acquire); }
    const BROWSER_DIR_INFO& Entry(std::uint32_t index) const { return m_Entries.at(index); }

private:
    std::mutex m_AddLock;  // one writer at a time
    std::array<BROWSER_DIR_INFO, kMaxDirectories> m_Entries{};
    std::atomic<std::uint32_t> m_Count{0};  // entries below it are complete and never change
};
