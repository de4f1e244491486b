/*
 * Counts requests in flight and, per write epoch, the writes still open, all under one mutex and
 * one condition variable. Begin stamps a request with the open epoch, End releases it,
 * CloseWriteEpoch seals the open epoch for a flush to wait on, and the Wait methods block until
 * End has released enough.
 */
#include "compat/qmcache/request_tracker.h"

namespace qmcache {

RequestTracker::Ticket RequestTracker::Begin(bool write) {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (write) {
        ++writesPerEpoch_.back();
    }
    // The open epoch is the deque's back: oldestEpoch_ 3 with two entries gives epoch 4.
    return {write, oldestEpoch_ + writesPerEpoch_.size() - 1};
}

void RequestTracker::End(Ticket ticket) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        --requests_;
        wake = requests_ == 0;
        if (ticket.write) {
            // Valid index: an epoch is dropped only at a zero count, so one holding this write is
            // still present. Waiters wake when nothing is in flight or the oldest epoch moved.
            --writesPerEpoch_[ticket.epoch - oldestEpoch_];
            wake = DropEndedEpochs() || wake;
        }
    }
    // Callers keep the tracker alive past this call (shared ownership), so
    // waking after unlocking is safe.
    if (wake) {
        changed_.notify_all();
    }
}

std::uint64_t RequestTracker::CloseWriteEpoch() {
    std::lock_guard lock(mutex_);
    const std::uint64_t closed = oldestEpoch_ + writesPerEpoch_.size() - 1;
    writesPerEpoch_.push_back(0);
    DropEndedEpochs();
    return closed;
}

bool RequestTracker::WritesEndedThrough(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    return oldestEpoch_ > epoch;
}

void RequestTracker::WaitForWritesThrough(std::uint64_t epoch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return oldestEpoch_ > epoch; });
}

void RequestTracker::WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_ == 0; });
}

bool RequestTracker::DropEndedEpochs() {
    const std::uint64_t before = oldestEpoch_;
    // The size check keeps the open epoch, which Begin needs at back().
    while (writesPerEpoch_.size() > 1 && writesPerEpoch_.front() == 0) {
        writesPerEpoch_.pop_front();
        ++oldestEpoch_;
    }
    return oldestEpoch_ != before;
}

}  // namespace qmcache
