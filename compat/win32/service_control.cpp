/*
 * Maps opaque handles to backend calls. One lazily made process-wide object holds the current
 * backend and a table of handles, and each entry carries a backend, a service name and an access
 * mask. ScOpenManager captures the backend current at that moment. ScOpenService copies the
 * manager's entry, asks that backend to open the name and stores the mapped access. Query, Start
 * and Stop look up the handle, check its access and forward to the backend after the table lock is
 * released. Out-of-memory becomes ERROR_NOT_ENOUGH_MEMORY; every other outcome is a Win32 code.
 */
#include "compat/win32/service_control.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "compat/win32/service_backend_process.h"
#include "compat/win32/text.h"
#include "compat/win32/win32_errors.h"

namespace compat {

namespace {

enum class HandleKind : std::uint8_t { Free, Manager, Service };

struct HandleTarget {
    std::shared_ptr<ServiceBackend> backend;
    std::string name;  // empty for a manager
    DWORD access = 0;
};

// Handles are (generation << 32 | index + 1): a slot's generation moves on
// when it is closed, so a stale handle never reaches the slot's next owner.
class HandleTable {
public:
    SC_HANDLE Insert(HandleKind kind, HandleTarget target) {
        std::lock_guard guard(m_Lock);
        std::size_t index;
        if (!m_Free.empty()) {
            index = m_Free.back();
            m_Free.pop_back();
        } else {
            m_Free.reserve(m_Slots.size() + 1);  // so that Remove never allocates
            m_Slots.emplace_back();
            index = m_Slots.size() - 1;
        }
        Slot& slot = m_Slots[index];
        slot.kind = kind;
        slot.target = std::move(target);
        // For example, the first slot, index 0 at generation 1, gives 0x100000001. After it is
        // closed its generation is 2, so the old value fails IndexOf. The +1 keeps every handle
        // non-null.
        const std::uint64_t value = (std::uint64_t{slot.generation} << 32) | (index + 1);
        return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(value));
    }

    std::optional<HandleTarget> Lookup(SC_HANDLE handle, HandleKind kind) const {
        std::lock_guard guard(m_Lock);
        const std::size_t index = IndexOf(handle);
        if (index == kNone || m_Slots[index].kind != kind) {
            return std::nullopt;
        }
        // Returns a copy, so its shared_ptr keeps the backend alive for the whole call even if
        // another thread closes the handle meanwhile.
        return m_Slots[index].target;
    }

    bool Remove(SC_HANDLE handle) {
        HandleTarget released;  // dropped after the lock: a backend may go with it
        std::lock_guard guard(m_Lock);
        // Ignores the kind, so managers and services are closed alike.
        const std::size_t index = IndexOf(handle);
        if (index == kNone) {
            return false;
        }
        Slot& slot = m_Slots[index];
        released = std::exchange(slot.target, {});
        slot.kind = HandleKind::Free;
        ++slot.generation;
        m_Free.push_back(index);
        return true;
    }

private:
    struct Slot {
        HandleKind kind = HandleKind::Free;
        std::uint32_t generation = 1;
        HandleTarget target;
    };

    static constexpr std::size_t kNone = ~std::size_t{0};

    // The slot index of a live handle, else kNone.
    std::size_t IndexOf(SC_HANDLE handle) const {
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
        const std::uint64_t position = value & 0xFFFFFFFFu;
        // Position 0 is the null handle. A value such as 0x7777 carries generation 0, which no
        // slot ever has, so it is refused even when its position is in range.
        if (position == 0 || position > m_Slots.size()) {
            return kNone;
        }
        const Slot& slot = m_Slots[position - 1];
        if (slot.kind == HandleKind::Free || slot.generation != (value >> 32)) {
            return kNone;
        }
        return position - 1;
    }

    mutable std::mutex m_Lock;
    std::vector<Slot> m_Slots;
    std::vector<std::size_t> m_Free;
};

// The service control manager is one per process, as on Windows.
struct ServiceControl {
    std::mutex lock;  // guards backend
    std::shared_ptr<ServiceBackend> backend;
    HandleTable handles;
};

// Made on first use; freed only by ReleaseServiceControl, never by a static
// destructor, which could run before the last user at exit.
std::mutex g_ControlLock;
ServiceControl* g_Control = nullptr;

ServiceControl& TheServiceControl() {
    std::lock_guard guard(g_ControlLock);
    // After ReleaseServiceControl, the next call makes a fresh object with no backend and an empty
    // table.
    if (g_Control == nullptr) {
        g_Control = new ServiceControl();
    }
    return *g_Control;
}

DWORD CurrentBackend(std::shared_ptr<ServiceBackend>& out) {
    ServiceControl& control = TheServiceControl();
    std::lock_guard guard(control.lock);
    if (!control.backend) {
        // The default backend is made only when a manager is opened with none set. This happens
        // under control.lock, so two openers cannot both create one. A creation error goes back to
        // ScOpenManager unchanged.
        const DWORD error = CreateConfiguredProcessBackend(control.backend);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    out = control.backend;
    return ERROR_SUCCESS;
}

// Generic bits stay set and the specific rights are added: GENERIC_READ, 0x80000000, becomes
// 0x80000004. GENERIC_WRITE adds nothing, so it passes none of the service checks.
DWORD MapGenericServiceAccess(DWORD access) {
    if (access & GENERIC_ALL) {
        access |= SERVICE_ALL_ACCESS;
    }
    if (access & GENERIC_READ) {
        access |= SERVICE_QUERY_STATUS;
    }
    if (access & GENERIC_EXECUTE) {
        access |= SERVICE_START | SERVICE_STOP;
    }
    return access;
}

// Runs `call` on the service behind `handle` when the handle grants `needed`.
template <typename Call>
DWORD WithService(SC_HANDLE handle, DWORD needed, Call&& call) noexcept {
    try {
        const std::optional<HandleTarget> target = TheServiceControl().handles.Lookup(handle, HandleKind::Service);
        if (!target) {
            return ERROR_INVALID_HANDLE;
        }
        // Every bit in needed must be present. The table lock is already released, so a slow
        // backend call does not hold up other handles.
        if ((target->access & needed) != needed) {
            return ERROR_ACCESS_DENIED;
        }
        return call(*target->backend, target->name);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace

std::shared_ptr<ServiceBackend> SetServiceBackend(std::shared_ptr<ServiceBackend> backend) {
    ServiceControl& control = TheServiceControl();
    std::lock_guard guard(control.lock);
    // After the swap, the parameter holds the previous backend, which is what gets returned.
    std::swap(control.backend, backend);
    return backend;
}

void ReleaseServiceControl() noexcept {
    ServiceControl* control = nullptr;
    {
        std::lock_guard guard(g_ControlLock);
        // The pointer is detached under g_ControlLock, so a later TheServiceControl call makes a
        // new object instead of returning this one.
        control = std::exchange(g_Control, nullptr);
    }
    if (control != nullptr && control->backend) {
        control->backend->Abandon();
    }
    delete control;
}

DWORD ScOpenManager(DWORD access, SC_HANDLE* manager) noexcept {
    if (manager == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *manager = nullptr;
    try {
        std::shared_ptr<ServiceBackend> backend;
        const DWORD error = CurrentBackend(backend);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        *manager = TheServiceControl().handles.Insert(HandleKind::Manager, {std::move(backend), {}, access});
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD ScOpenService(SC_HANDLE manager, std::wstring_view name, DWORD access, SC_HANDLE* service) noexcept {
    if (service == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *service = nullptr;
    try {
        std::optional<HandleTarget> target = TheServiceControl().handles.Lookup(manager, HandleKind::Manager);
        if (!target) {
            return ERROR_INVALID_HANDLE;
        }
        // The handle is checked first, so a bad manager with an empty name gives
        // ERROR_INVALID_HANDLE.
        if (name.empty()) {
            return ERROR_INVALID_NAME;
        }
        target->name = WideToUtf8(name);
        // Whether the name exists is up to the backend. On any failure, *service stays null.
        const DWORD error = target->backend->Open(target->name);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        target->access = MapGenericServiceAccess(access);
        *service = TheServiceControl().handles.Insert(HandleKind::Service, std::move(*target));
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD ScQueryStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept {
    if (status == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return WithService(service, SERVICE_QUERY_STATUS, [status](ServiceBackend& backend, const std::string& name) {
        return backend.Query(name, *status);
    });
}

DWORD ScStart(SC_HANDLE service) noexcept {
    return WithService(service, SERVICE_START,
                       [](ServiceBackend& backend, const std::string& name) { return backend.Start(name); });
}

DWORD ScStop(SC_HANDLE service, SERVICE_STATUS* status) noexcept {
    // Checked before the handle, so a null status gives ERROR_INVALID_PARAMETER even for a bad
    // handle.
    if (status == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return WithService(service, SERVICE_STOP, [status](ServiceBackend& backend, const std::string& name) {
        return backend.Stop(name, *status);
    });
}

DWORD ScClose(SC_HANDLE handle) noexcept {
    return TheServiceControl().handles.Remove(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace compat
