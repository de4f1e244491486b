/*
 * Keeps a lock-guarded deque of held pages with their time stamps, sorted in rising order, so
 * releases only ever pop from the front. The free functions compute the oldest time stamp a
 * recovery may start from, which the caller passes to ReleaseOlderThan.
 */
#include "engine/core/log/chain_holds.h"

#include <algorithm>
#include <iterator>

namespace CTarnixCoreOld {

void CTarnixChainHolds::Hold(std::uint32_t page, std::uint64_t timestamp) {
    CTarnixCriticalLock guard(&m_Lock);
    // Nearly always the newest; a page written outside the flushing thread
    // (the close's stub page) may come before pages still on their way here.
    auto at = m_Held.end();
    // Steps back from the end past every entry that is strictly newer. An entry with an equal time
    // stamp keeps its earlier place. For example, inserting 6 into 5, 7, 9 stops after 5.
    while (at != m_Held.begin() && std::prev(at)->Timestamp > timestamp) {
        --at;
    }
    m_Held.insert(at, {page, timestamp});
}

std::vector<std::uint32_t> CTarnixChainHolds::ReleaseOlderThan(std::uint64_t floor) {
    std::vector<std::uint32_t> pages;
    CTarnixCriticalLock guard(&m_Lock);
    // Removal is strictly older than the floor: a page whose time stamp equals the floor stays
    // held.
    while (!m_Held.empty() && m_Held.front().Timestamp < floor) {
        pages.push_back(m_Held.front().Page);
        m_Held.pop_front();
    }
    return pages;
}

std::vector<std::uint32_t> CTarnixChainHolds::ReleaseAll() {
    std::vector<std::uint32_t> pages;
    CTarnixCriticalLock guard(&m_Lock);
    for (const Held& held : m_Held) {
        pages.push_back(held.Page);
    }
    m_Held.clear();
    return pages;
}

bool CTarnixChainHolds::Holds(std::uint32_t page) const {
    CTarnixCriticalLock guard(&m_Lock);
    return std::any_of(m_Held.begin(), m_Held.end(), [page](const Held& held) { return held.Page == page; });
}

std::size_t CTarnixChainHolds::Count() const {
    CTarnixCriticalLock guard(&m_Lock);
    return m_Held.size();
}

bool TnLastDataPageOutlived(std::uint64_t vmapDumpTimestamp, std::uint64_t lastDataTimestamp,
                            std::uint64_t oldestLUDumpTimestamp) noexcept {
    // If either dump time stamp is zero, there is nothing to compare against, so the last data
    // page is never treated as outlived.
    return vmapDumpTimestamp != 0 && oldestLUDumpTimestamp != 0 && lastDataTimestamp < vmapDumpTimestamp &&
           lastDataTimestamp < oldestLUDumpTimestamp;
}

std::uint64_t TnLogChainFloor(std::uint64_t pageTimestamp, std::uint64_t vmapDumpTimestamp,
                              std::uint64_t lastDataTimestamp, std::uint64_t oldestLUDumpTimestamp) noexcept {
    // The floor is the minimum of the page's time stamp and the non-zero candidates. When both
    // dumps are non-zero, the last data page sets the floor only when a dump time stamp is zero;
    // otherwise it is either outlived and dropped, or a dump is already no newer than it. For
    // example, with page 100, vmap dump 0, last data 30 and LU dump 50, the floor is 30.
    std::uint64_t floor = pageTimestamp;
    if (TnLastDataPageOutlived(vmapDumpTimestamp, lastDataTimestamp, oldestLUDumpTimestamp)) {
        lastDataTimestamp = 0;
    }
    for (const std::uint64_t candidate : {vmapDumpTimestamp, lastDataTimestamp, oldestLUDumpTimestamp}) {
        if (candidate != 0) {
            floor = std::min(floor, candidate);
        }
    }
    return floor;
}

}  // namespace CTarnixCoreOld
