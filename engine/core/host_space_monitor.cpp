/*
 * Carries a host's free-space callback to a page space. Each host callback attached is wrapped in
 * a heap Link, and the space keeps that Link as its context. The space itself is always handed
 * Forward, which copies each notification into the host's type and calls the host. Attach and
 * Detach both go through Replace: under m_Lock it mutes the current link, asks the space to make
 * the change and, on success, swaps m_Attached. The link taken away is then sent
 * TN_SPACE_MONITOR_DETACHED by TellDetached once the lock is released. Each Link's Muted and Told
 * flags let that notice reach a host callback at most once, whether it comes from the space or
 * from here.
 */
#include "engine/core/host_space_monitor.h"

#include <new>
#include <utility>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

std::uint32_t CTarnixHostSpaceMonitor::Forward(void* context, std::uint32_t code,
                                               const TN_SPACE_MONITOR_NOTIFICATION* info) {
    // The context is always a Link that Attach handed to the space, so this cast holds.
    Link& link = *static_cast<Link*>(context);
    if (code == TN_SPACE_MONITOR_DETACHED) {
        // A detach notice is dropped while the link is muted, because Attach or Detach sends it
        // after unlocking. It is also dropped once Told is set. The exchange sets Told, so a later
        // TellDetached sends nothing.
        if (link.Muted.load(std::memory_order_acquire) || link.Told.exchange(true, std::memory_order_acq_rel)) {
            return ERROR_SUCCESS;
        }
    }
    ::TN_SPACE_MONITOR_NOTIFICATION host{};
    if (info != nullptr) {
        host.Reserved = info->Reserved;
        for (std::size_t i = 0; i < std::size(host.Volume); ++i) {
            host.Volume[i] = info->Volume[i];
        }
    }
    // The host's status goes back to the space unchanged.
    return link.Monitor(link.Context, code, &host);
}

void CTarnixHostSpaceMonitor::TellDetached(Link& link) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixHostSpaceMonitor::TellDetached");
    // The exchange claims the notice, so Forward's detach path and this call cannot both send it.
    if (link.Told.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const ::TN_SPACE_MONITOR_NOTIFICATION zero{};
    const std::uint32_t status = link.Monitor(link.Context, TN_SPACE_MONITOR_DETACHED, &zero);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Detaching the monitor instance failed! Status (%u)\r\n", status);
    }
}

template <class Change>
DWORD CTarnixHostSpaceMonitor::Replace(std::unique_ptr<Link> next, Change&& change,
                                       std::unique_ptr<Link>* previous) {
    // Without Create there is no lock, and the space is never touched.
    if (!m_Lock.IsCreated()) {
        return ERROR_INVALID_STATE;  // the device never got far enough to create it
    }
    CTarnixCriticalLock hold(&m_Lock);
    // While muted, a detach the space sends to the old link during change is swallowed by Forward.
    // The host then hears it later from TellDetached, outside the lock.
    if (m_Attached) {
        m_Attached->Muted.store(true, std::memory_order_release);
    }
    const DWORD error = change(m_Attached.get(), next.get());
    // On failure the link is unmuted, so a later detach from the space still reaches its host.
    if (error != ERROR_SUCCESS) {
        if (m_Attached) {
            m_Attached->Muted.store(false, std::memory_order_release);
        }
        return error;
    }
    *previous = std::exchange(m_Attached, std::move(next));
    return ERROR_SUCCESS;
}

DWORD CTarnixHostSpaceMonitor::Attach(CTarnixSpaceMonitor* space, ::TN_SPACE_MONITOR_CALLBACK monitor,
                                      void* context) {
    // nothrow, so an allocation failure becomes an error code instead of an exception.
    std::unique_ptr<Link> link(new (std::nothrow) Link(monitor, context));
    if (!link) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::unique_ptr<Link> previous;
    // The space is given Forward with the new Link as its context; the link currently attached is
    // not consulted.
    const DWORD error =
        Replace(std::move(link), [space](const Link*, Link* next) { return space->Attach(&Forward, next); }, &previous);
    // Replace has returned and released m_Lock, so the host callback never runs under it.
    if (previous) {
        TellDetached(*previous);
    }
    return error;
}

DWORD CTarnixHostSpaceMonitor::Detach(CTarnixSpaceMonitor* space, ::TN_SPACE_MONITOR_CALLBACK monitor) {
    // With nothing attached, Detach succeeds without calling the space.
    const auto detach = [space, monitor](const Link* attached, Link*) {
        if (attached == nullptr) {
            return ERROR_SUCCESS;
        }
        // Every host monitor reaches the space as Forward: the space cannot tell them apart.
        if (attached->Monitor != monitor) {
            return ERROR_INVALID_PARAMETER;
        }
        return space->Detach(&Forward);
    };
    std::unique_ptr<Link> previous;
    // A null `next` leaves m_Attached empty on success.
    const DWORD error = Replace(nullptr, detach, &previous);
    if (previous) {
        TellDetached(*previous);
    }
    return error;
}

}  // namespace CTarnixCoreOld
