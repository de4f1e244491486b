// The page space's monitor: the one host callback that hears about the
// free space of the space's volume. Codes 1 (low) and 2 (none) are each sent
// once until code 0 (recovered) says free space came back; detaching sends
// code 3 and forgets both.
//
// Threads: any. The decisions (which code, the one-shot flags) are made
// under the descriptor's lock, but the callback runs outside it; Detach and
// Attach wait until the calls in flight have returned, so after Detach the
// old callback is never called again and its context may go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

class CTarnixSpaceMonitorDescriptor final : public CTarnixSpaceMonitor {
public:
    CTarnixSpaceMonitorDescriptor() = default;
    // Detaches an attached monitor (it receives code 3).
    ~CTarnixSpaceMonitorDescriptor() override;

    // Detaches an attached monitor first. 87 for a null callback.
    DWORD Attach(TN_SPACE_MONITOR_CALLBACK callback, void* context) override;
    // Detaches the attached monitor when `callback` is it or null; 0 when
    // none is attached, 87 when another one is.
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
    // Under m_Lock: takes the attached monitor away and waits for its calls.
    Call DetachLocked(std::unique_lock<std::mutex>& lock);
    // Under m_Lock (which it leaves when it calls out): sends `code` to the
    // attached monitor, if any.
    void Send(std::uint32_t code, std::unique_lock<std::mutex>& lock);
    // Runs a call taken under the lock with m_Calls raised, then lowers it.
    void Deliver(std::uint32_t code, const Call& call);
    static void DeliverDetached(const Call& call);
    Call MakeCall() const;

    std::mutex m_Lock;
    std::condition_variable m_CallsDone;
    TN_SPACE_MONITOR_CALLBACK m_Callback = nullptr;
    void* m_Context = nullptr;
    bool m_NoSpaceSent = false;
    bool m_LowSpaceSent = false;
    std::uint32_t m_Calls = 0;  // callbacks running now
    char16_t m_Volume[8] = {};
};

}  // namespace CTarnixCoreOld
