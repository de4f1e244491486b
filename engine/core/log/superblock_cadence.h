// When a data page asks for a superblock update after it is written: the
// first page after open always does, so the superblock soon names a page of
// this session; later pages do once more than `interval` time stamps have
// passed since the last page that asked. Recovery replays forward from the
// page the superblock names, so this bounds the replay, not what survives.
#pragma once

#include <cstdint>

namespace CTarnixCoreOld {

class CTarnixSuperblockCadence {
public:
    static constexpr std::uint64_t kInterval = 64;

    // `remembered`: the time stamp of the superblock chosen at open.
    explicit CTarnixSuperblockCadence(std::uint64_t remembered = 0, std::uint64_t interval = kInterval) noexcept
        : m_Remembered(remembered), m_Interval(interval) {}

    // True when the page of `timestamp` must update the superblock; the
    // time stamp is then remembered. Called in allocation order.
    bool Ask(std::uint64_t timestamp) noexcept {
        // Written so the sum cannot wrap near the end of the time stamp range.
        const bool due = !m_AskedSinceOpen || timestamp < m_Remembered || timestamp - m_Remembered > m_Interval;
        if (due) {
            m_AskedSinceOpen = true;
            m_Remembered = timestamp;
        }
        return due;
    }
    // A page that asks on its own (a map flush): remembered as if asked.
    void Remember(std::uint64_t timestamp) noexcept {
        m_AskedSinceOpen = true;
        m_Remembered = timestamp;
    }
    std::uint64_t Remembered() const noexcept { return m_Remembered; }

private:
    std::uint64_t m_Remembered;
    std::uint64_t m_Interval;
    bool m_AskedSinceOpen = false;
};

}  // namespace CTarnixCoreOld
