// The log pages a recovery may still walk. An open after a crash replays
// the log from the oldest dump the last superblock leads to (or from that
// superblock's own page) up to the log's end, following each page's Next.
// A page on that stretch must keep one reference even when nothing in it is
// live any more: reused, it would send the walk into newer pages and past
// the ones in between.
//
// CTarnixChainHolds keeps those references in log order: every recorded
// page goes in with its own reservation still counted, and a superblock
// that moves the oldest needed time stamp forward lets the older ones go.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixChainHolds {
public:
    // Creates the lock; the other methods need it.
    DWORD Create() { return m_Lock.Create(); }

    // `page` already carries the reference this list now owns. The list
    // stays in log order (rising time stamps) whatever order pages come in.
    void Hold(std::uint32_t page, std::uint64_t timestamp);

    // Removes the holds of pages older than `floor` and returns their pages;
    // the caller drops one reference of each.
    std::vector<std::uint32_t> ReleaseOlderThan(std::uint64_t floor);

    // Removes every hold (a close, after which counts are rebuilt anyway).
    std::vector<std::uint32_t> ReleaseAll();

    std::size_t Count() const;
    // Whether `page` is held for a recovery's walk.
    bool Holds(std::uint32_t page) const;

private:
    struct Held {
        std::uint32_t Page;
        std::uint64_t Timestamp;
    };
    mutable CTarnixCritical m_Lock;
    std::deque<Held> m_Held;
};

// The start of a map that a recovery replays from the log's first page (a
// map without a dump of its own): no page of the log is older.
constexpr std::uint64_t kTnWholeLogChainFloor = 1;

// Whether the last data page is older than the virtual map's dump and every
// LU map's: then no map is replayed from it (a change after those dumps
// would have made a newer last data page), and it is no start for a
// recovery. A full space writes only dumps and lists for a long time; were
// they all held from that page on, every close would keep its pages until
// the space had none left for the next close's maps.
bool TnLastDataPageOutlived(std::uint64_t vmapDumpTimestamp, std::uint64_t lastDataTimestamp,
                            std::uint64_t oldestLUDumpTimestamp) noexcept;

// The oldest time stamp a recovery may start from, given what a superblock
// (or the log state of the page it names) says: the named page itself, the
// virtual-map dump, the last data page unless the dumps outlived it, and the
// oldest LU-map dump. Zeros stand for "none" and do not count.
std::uint64_t TnLogChainFloor(std::uint64_t pageTimestamp, std::uint64_t vmapDumpTimestamp,
                              std::uint64_t lastDataTimestamp, std::uint64_t oldestLUDumpTimestamp) noexcept;

}  // namespace CTarnixCoreOld
