// The page space's monitor: the one host callback that hears about the
// free space of the space's volume. Codes 1 (low) and 2 (none) are each sent
// once until code 0 (recovered) says free space came back; detaching sends
// code 3 and forgets both.
//
// Threads: any. Each code is decided (the one-shot flags) and queued under
// the descriptor's lock, so the queue holds the codes in the order the flags
// changed. One thread at a time hands the queue to the host, outside the
// lock; a thread that finds another one doing so leaves its code to it and
// returns. So the host hears the codes in order and the last one it hears
// is the state now, even when a callback is slow or changes the state
// itself. Detach and Attach wait until the queue is empty and the calls in
// flight have returned, so after Detach the old callback is never called
// again and its context may go; a callback must therefore not detach.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "compat/win32/win32_errors.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

class CTarnixSpaceMonitorDescriptor final : public CTarnixSpaceMonitor {
public:
    CTarnixSpaceMonitorDescriptor() = default;
    // Detaches an attached monitor (it receives code 3).
    ~CTarnixSpaceMonitorDescriptor() override;

    // Detaches an attached monitor first. ERROR_INVALID_PARAMETER for a null callback.
    DWORD Attach(TN_SPACE_MONITOR_CALLBACK callback, void* context) override;
    // Detaches the attached monitor when `callback` is it or null; 0 when
    // none is attached, ERROR_INVALID_PARAMETER when another one is.
    DWORD Detach(TN_SPACE_MONITOR_CALLBACK callback) override;

    // The volume named in notifications: its first seven characters.
    void SetVolumePath(const wchar_t* path);

    void NotifyLowFreeSpace();
    void NotifyNoFreeSpace();
    void NotifyFreeSpaceRecovered();

private:
    struct Call {
        TN_SPACE_MONITOR_CALLBACK Callback = nullptr;
        void* Context = nullptr;
        TN_SPACE_MONITOR_NOTIFICATION Info{};
    };
    struct Pending {
        std::uint32_t Code = 0;
        Call Target;
    };
    // Codes a slow callback may have left waiting; many more than the
    // threads that notify at once.
    static constexpr std::uint32_t kQueueLength = 16;

    // Under m_Lock: takes the attached monitor away and waits for its calls.
    Call DetachLocked(std::unique_lock<std::mutex>& lock);
    // Under m_Lock: waits until the queue has room. The delivering thread
    // (a callback that changes the state) cannot wait for itself and hands
    // the queued codes over first.
    void MakeRoom(std::unique_lock<std::mutex>& lock);
    // Under m_Lock: queues `code` for the attached monitor, if any, and
    // hands the queue over unless another thread is doing so.
    void Send(std::uint32_t code, std::unique_lock<std::mutex>& lock);
    // Under m_Lock, which it leaves for each call: hands the queued codes to
    // their callbacks, oldest first, until none is left.
    void DeliverQueued(std::unique_lock<std::mutex>& lock);
    static void Deliver(const Pending& pending);
    static void DeliverDetached(const Call& call);
    Call MakeCall() const;

    std::mutex m_Lock;
    std::condition_variable m_CallsDone;  // a queued code was handed over
    TN_SPACE_MONITOR_CALLBACK m_Callback = nullptr;
    void* m_Context = nullptr;
    bool m_NoSpaceSent = false;
    bool m_LowSpaceSent = false;
    std::array<Pending, kQueueLength> m_Queue{};
    std::uint32_t m_QueueHead = 0;
    std::uint32_t m_Queued = 0;
    std::uint32_t m_Calls = 0;    // codes queued or with the host now
    std::thread::id m_Deliverer;  // the thread handing the queue over; none when idle
    char16_t m_Volume[8] = {};
};

}  // namespace CTarnixCoreOld
