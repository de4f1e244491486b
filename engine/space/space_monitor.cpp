/*
 * Reports the free-space state of one volume to a single attached host callback, sending the low
 * and none codes once each until a recovery code clears them. Each Notify method decides under
 * m_Lock whether a code is due, snapshots the callback into a fixed ring and bumps m_Calls. The
 * first thread that finds no deliverer drains the ring, calling each callback with the lock
 * released. Attach and Detach clear the callback, wait on m_CallsDone until m_Calls is zero, and
 * send code 3 outside the lock.
 */
#include "engine/space/space_monitor.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {
constexpr char kNotify[] = "CTarnixCoreOld::CTarnixSpaceSegmented::MonitorDescriptor::Notify";
}  // namespace

// A null callback detaches whatever monitor is attached.
CTarnixSpaceMonitorDescriptor::~CTarnixSpaceMonitorDescriptor() { Detach(nullptr); }

void CTarnixSpaceMonitorDescriptor::SetVolumePath(const wchar_t* path) {
    std::lock_guard guard(m_Lock);
    std::uint32_t at = 0;
    // Copies at most seven characters, narrowing each to char16_t, so "/mnt/volume-one" becomes
    // "/mnt/vo".
    for (; path != nullptr && at < 7 && path[at] != L'\0'; ++at) {
        m_Volume[at] = static_cast<char16_t>(path[at]);
    }
    // Zero-fills the rest, so slot 7 always ends the name and a null path yields all zeros.
    for (; at < 8; ++at) {
        m_Volume[at] = u'\0';
    }
}

DWORD CTarnixSpaceMonitorDescriptor::Attach(TN_SPACE_MONITOR_CALLBACK callback, void* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::MonitorDescriptor::Attach");
    if (callback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::unique_lock lock(m_Lock);
    const Call detached = DetachLocked(lock);
    m_Callback = callback;
    m_Context = context;
    lock.unlock();
    // The old monitor hears code 3 only after the new one is in place and the lock is released.
    DeliverDetached(detached);
    TN_INFO("New monitor instance has been attached\r\n");
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceMonitorDescriptor::Detach(TN_SPACE_MONITOR_CALLBACK callback) {
    std::unique_lock lock(m_Lock);
    if (m_Callback == nullptr) {
        return ERROR_SUCCESS;
    }
    // A null callback matches whichever monitor is attached.
    if (callback != nullptr && callback != m_Callback) {
        return ERROR_INVALID_PARAMETER;
    }
    const Call detached = DetachLocked(lock);
    lock.unlock();
    DeliverDetached(detached);
    return ERROR_SUCCESS;
}

CTarnixSpaceMonitorDescriptor::Call CTarnixSpaceMonitorDescriptor::DetachLocked(std::unique_lock<std::mutex>& lock) {
    Call call;
    if (m_Callback == nullptr) {
        return call;
    }
    call.Callback = m_Callback;
    call.Context = m_Context;
    m_Callback = nullptr;
    m_Context = nullptr;
    // Clearing both flags lets a newly attached monitor hear low or none again.
    m_NoSpaceSent = false;
    m_LowSpaceSent = false;
    // Queued codes keep the old callback in their snapshot, so this waits until they have all
    // returned. New Sends are dropped meanwhile because m_Callback is already null.
    m_CallsDone.wait(lock, [this] { return m_Calls == 0; });
    return call;
}

void CTarnixSpaceMonitorDescriptor::DeliverDetached(const Call& call) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::MonitorDescriptor::Detach");
    if (call.Callback == nullptr) {
        return;
    }
    TN_INFO("Detaching the monitor instance...\r\n");
    const TN_SPACE_MONITOR_NOTIFICATION zero{};
    const std::uint32_t status = call.Callback(call.Context, TN_SPACE_MONITOR_DETACHED, &zero);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Detaching the monitor instance failed! Status (%u)\r\n", status);
    }
    TN_INFO("Detaching the monitor instance has been completed!\r\n");
}

// Each queued code carries the callback, context and volume from when it was decided, not from
// when it is delivered.
CTarnixSpaceMonitorDescriptor::Call CTarnixSpaceMonitorDescriptor::MakeCall() const {
    Call call;
    call.Callback = m_Callback;
    call.Context = m_Context;
    call.Info.Reserved = 0;
    for (std::uint32_t at = 0; at < 8; ++at) {
        call.Info.Volume[at] = m_Volume[at];
    }
    return call;
}

void CTarnixSpaceMonitorDescriptor::Deliver(const Pending& pending) {
    TN_TRACE_NAME(kNotify);
    const Call& call = pending.Target;
    const std::uint32_t status = call.Callback(call.Context, pending.Code, &call.Info);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Monitor notification '%u' has been failed! Status (%u)\r\n", pending.Code, status);
    }
}

void CTarnixSpaceMonitorDescriptor::DeliverQueued(std::unique_lock<std::mutex>& lock) {
    // Restored afterwards so the outer drain loop still owns delivery once this nested drain ends.
    const std::thread::id outer = m_Deliverer;  // this thread already, when a callback made room
    m_Deliverer = std::this_thread::get_id();
    while (m_Queued != 0) {
        const Pending next = m_Queue[m_QueueHead];
        m_QueueHead = (m_QueueHead + 1) % kQueueLength;
        --m_Queued;
        // The callback runs unlocked so other threads can queue. m_Calls drops only after it
        // returns, which is what Detach waits for.
        lock.unlock();
        Deliver(next);
        lock.lock();
        --m_Calls;
        m_CallsDone.notify_all();
    }
    m_Deliverer = outer;
}

void CTarnixSpaceMonitorDescriptor::MakeRoom(std::unique_lock<std::mutex>& lock) {
    while (m_Queued == kQueueLength) {
        // The delivering thread would wait for itself forever, so it drains the ring here instead.
        if (m_Deliverer == std::this_thread::get_id()) {
            DeliverQueued(lock);
        } else {
            m_CallsDone.wait(lock);
        }
    }
}

void CTarnixSpaceMonitorDescriptor::Send(std::uint32_t code, std::unique_lock<std::mutex>& lock) {
    if (m_Callback == nullptr) {
        TN_TRACE_NAME(kNotify);
        TN_INFO("Notification can't be send as no one monitor is attached!\r\n");
        return;
    }
    // Tail slot: with head 14 and 3 queued, the code goes in slot 1.
    m_Queue[(m_QueueHead + m_Queued) % kQueueLength] = Pending{code, MakeCall()};
    ++m_Queued;
    ++m_Calls;
    // A callback's own Notify finds itself as deliverer and only queues, so its code follows the
    // current one in order.
    if (m_Deliverer == std::thread::id{}) {
        DeliverQueued(lock);
    }
}

void CTarnixSpaceMonitorDescriptor::NotifyLowFreeSpace() {
    std::unique_lock lock(m_Lock);
    // MakeRoom may drop the lock, so the flags are checked only after it returns.
    MakeRoom(lock);
    if (!m_LowSpaceSent) {
        m_LowSpaceSent = true;
        // Reporting low clears the none flag, so a later NotifyNoFreeSpace is sent again.
        m_NoSpaceSent = false;
        Send(TN_SPACE_MONITOR_LOW_FREE_SPACE, lock);
    }
}

void CTarnixSpaceMonitorDescriptor::NotifyNoFreeSpace() {
    std::unique_lock lock(m_Lock);
    MakeRoom(lock);
    if (!m_NoSpaceSent) {
        m_NoSpaceSent = true;
        Send(TN_SPACE_MONITOR_NO_FREE_SPACE, lock);
    }
}

void CTarnixSpaceMonitorDescriptor::NotifyFreeSpaceRecovered() {
    std::unique_lock lock(m_Lock);
    MakeRoom(lock);
    if (m_NoSpaceSent || m_LowSpaceSent) {
        m_NoSpaceSent = false;
        m_LowSpaceSent = false;
        Send(TN_SPACE_MONITOR_FREE_SPACE_RECOVERED, lock);
    }
}

}  // namespace CTarnixCoreOld
