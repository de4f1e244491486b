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
#include <string>
#include <string_view>

#include "fabricgate/image_browser.h"
#include "fabricgate/kel_port.h"

class ConsolePath {
public:
    static constexpr std::uint32_t kMaxDirectories = 64;

    // The process-wide table.
    static ConsolePath& Instance();

    // Adds the value of the first item named "imagedir" (any case) as an
    // entry; nothing without one. Raises BaseException(87) for an invalid
    // descriptor or a full table.
    void Init(const KEL_PORT_PARAMETER* items, std::uint32_t count);

    // Raises BaseException(3) for a path no entry admits (".." pieces and
    // extensions the entry does not allow included) and 0xC0000225 for a
    // real path without any '\'.
    std::wstring ConvertToFabricGatePath(std::wstring_view consolePath) const;

    // "C:/images/disk.img" -> "My Computer\C\images\disk.img"; raises
    // BaseException(0xC0000225) for a path without '/'.
    static std::wstring ConvertToConsolePath(std::wstring_view path);

    std::uint32_t Count() const noexcept { return m_Count.load(std::memory_order_acquire); }
    const BROWSER_DIR_INFO& Entry(std::uint32_t index) const { return m_Entries.at(index); }

private:
    std::mutex m_AddLock;  // one writer at a time
    std::array<BROWSER_DIR_INFO, kMaxDirectories> m_Entries{};
    std::atomic<std::uint32_t> m_Count{0};  // entries below it are complete and never change
};
