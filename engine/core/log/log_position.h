// CTarnixLogPosition: where the log goes on. The page allocated last, which
// the next page names as its predecessor, and the time stamp the next page
// receives.
//
// The log writer owns it. The open hands the writer the log's end it found
// and the writer takes the position from it as it is created (one thread,
// before any flushing thread starts); from then on
// only the writer moves it on, as it allocates a page and as the close turns
// the open page into a stub, always under its data-flush lock. Readers hold
// that lock too.
#pragma once

#include <cstdint>

namespace CTarnixCoreOld {

class CTarnixLogPosition {
public:
    CTarnixLogPosition() = default;
    CTarnixLogPosition(std::uint32_t previousPage, std::uint64_t nextTimestamp) noexcept
        : m_PreviousPage(previousPage), m_NextTimestamp(nextTimestamp) {}

    std::uint32_t PreviousPage() const noexcept { return m_PreviousPage; }
    std::uint64_t NextTimestamp() const noexcept { return m_NextTimestamp; }

    // `page` took the next time stamp: it is the next page's predecessor.
    void Allocated(std::uint32_t page) noexcept {
        m_PreviousPage = page;
        ++m_NextTimestamp;
    }
    // Something that is not a page of its own (the close's dump) took the
    // next time stamp; returns it.
    std::uint64_t TakeTimestamp() noexcept { return m_NextTimestamp++; }

private:
    std::uint32_t m_PreviousPage = 0;
    std::uint64_t m_NextTimestamp = 0;
};

}  // namespace CTarnixCoreOld
