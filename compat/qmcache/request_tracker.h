// Requests of one cache between their hand-over to the device and the end of
// their completion routine. Writes are grouped into epochs, so that a flush
// waits only for the writes accepted before it and cannot be starved by
// writes that keep arriving.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qmcache {

class RequestTracker {
public:
    struct Ticket {
        bool write;
        std::uint64_t epoch;
    };

    Ticket Begin(bool write);
    void End(Ticket ticket);

    // Closes the open epoch and returns it; later writes join the next one.
    std::uint64_t CloseWriteEpoch();
    // True once every write of `epoch` and of the epochs before it has ended.
    bool WritesEndedThrough(std::uint64_t epoch);
    void WaitForWritesThrough(std::uint64_t epoch);
    // Waits until no request, read or write, is in flight.
    void WaitUntilIdle();

private:
    // Drops ended epochs from the front; true when the oldest epoch moved.
    bool DropEndedEpochs();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t requests_ = 0;
    std::uint64_t oldestEpoch_ = 0;
    // Writes in flight per epoch, oldest first; back() is the open epoch.
    std::deque<std::uint64_t> writesPerEpoch_{0};
};

}  // namespace qmcache
