// CTarnixHostSpaceMonitor: carries the host's free-space monitor to the
// page space. The host interface and the page space declare the monitor
// with notification types of their own, so the space is never handed the
// host's function: it calls Forward, which copies the notification into the
// host's type and calls the host.
//
// Each host monitor attached gets a link (its callback and context) that
// the space keeps as its context. Attach and Detach run one at a time under
// this object's lock. The code 3 the space sends to a link they take away
// is held back (the link is muted) and sent once the lock is left, so the
// host never hears from us while the lock is held; the code 3 of the
// space's own detach, when it is destroyed, reaches the host through
// Forward. Either way each host monitor hears code 3 once.
//
// Other notifications run on the space's threads, never under this lock.
// A host callback must not attach or detach: the space waits for the calls
// in flight before it lets a monitor go.
//
// Must outlive every space it attached a link to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

class CTarnixHostSpaceMonitor {
public:
    CTarnixHostSpaceMonitor() = default;
    ~CTarnixHostSpaceMonitor() = default;
    CTarnixHostSpaceMonitor(const CTarnixHostSpaceMonitor&) = delete;
    CTarnixHostSpaceMonitor& operator=(const CTarnixHostSpaceMonitor&) = delete;

    // Creates the lock. Attach and Detach answer ERROR_INVALID_STATE without it.
    DWORD Create() { return m_Lock.Create(); }

    // Attaches `monitor` (not null) with `context` to `space`; the monitor
    // attached before hears code 3. The space's failure is returned and
    // leaves the attached monitor as it was.
    DWORD Attach(CTarnixSpaceMonitor* space, ::TN_SPACE_MONITOR_CALLBACK monitor, void* context);
    // Detaches `monitor` when it is the one attached; it hears code 3.
    // 0 when none is attached, ERROR_INVALID_PARAMETER when another one is; the space's failure
    // is returned.
    DWORD Detach(CTarnixSpaceMonitor* space, ::TN_SPACE_MONITOR_CALLBACK monitor);

private:
    struct Link {
        Link(::TN_SPACE_MONITOR_CALLBACK monitor, void* context) noexcept : Monitor(monitor), Context(context) {}
        const ::TN_SPACE_MONITOR_CALLBACK Monitor;
        void* const Context;
        std::atomic<bool> Muted{false};  // Attach or Detach sends its code 3
        std::atomic<bool> Told{false};   // code 3 was sent
    };

    // The space's callback; `link` is the Link.
    static std::uint32_t Forward(void* link, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION* info);
    // Sends code 3 to the link's monitor unless it was sent already.
    static void TellDetached(Link& link);
    // Under m_Lock: mutes the attached link, runs change(attached, next) on
    // the space and, when it succeeds, makes `next` the attached link and
    // hands the one taken away back (null when none was).
    template <class Change>
    DWORD Replace(std::unique_ptr<Link> next, Change&& change, std::unique_ptr<Link>* previous);

    CTarnixCritical m_Lock;
    std::unique_ptr<Link> m_Attached;  // the link the space holds, as far as we attached it
};

}  // namespace CTarnixCoreOld
