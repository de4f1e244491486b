/*
 * Carries the part every space shares: building the page manager during Initialize, the state from
 * construction to destruction, the ready switch, and the page-flag and counter queries that
 * forward to the page manager. Before SetReady, the flag queries consult the phantom test and the
 * manager; after it, they answer at once. The space lock guards only the switch to ready.
 */
#include "engine/space/space.h"

#include <new>
#include <utility>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// m_Lock is declared before m_LockStatus, so it is already constructed when Create runs. A failed
// Create is kept: it makes Initialize fail and SetReady do nothing.
CTarnixSpace::CTarnixSpace() noexcept : m_LockStatus(m_Lock.Create()) {}

CTarnixSpace::~CTarnixSpace() {
    m_State.store(TN_SPACE_STATE_DESTROYING, std::memory_order_release);
    // The page manager is released here, before any member is destroyed.
    m_pPageManager.reset();
}

DWORD CTarnixSpace::Initialize(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpace::Initialize", "0x%p", static_cast<void*>(params));
    if (params == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (m_LockStatus != ERROR_SUCCESS) {
        TN_RETURN_FAIL(m_LockStatus);
    }
    // On failure the state stays INITIALIZING and the geometry stays unset.
    m_State.store(TN_SPACE_STATE_INITIALIZING, std::memory_order_release);
    const DWORD error = InitializePageManager(params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // The geometry is read after InitializePageManager, which may have written defaults back into
    // params.
    m_PageCount = params->PageCount;
    m_PageSize = params->PageSize;
    m_ReadOnly = params->ReadOnly;
    m_OpenExisting = params->OpenExisting;
    m_State.store(TN_SPACE_STATE_WORKING, std::memory_order_release);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixSpace::InitializePageManager(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpace::InitializePageManager", "0x%p", static_cast<void*>(params));
    if (params == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (m_pPageManager != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    std::unique_ptr<CTarnixSpacePageMemoryManagerSegmented> manager(new (std::nothrow)
                                                                         CTarnixSpacePageMemoryManagerSegmented());
    if (manager == nullptr) {
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (params->PageManagerPageCount == 0) {
        // Defaults are written back into params, so the caller sees the sizes the manager was
        // built with.
        params->PageManagerPageCount = params->PageCount;
    }
    if (params->PageManagerSegmentSize == 0) {
        const DWORD error = CTarnixSpacePageMemoryManagerSegmented::EvalOptimalSegmentSize(
            params->PageManagerPageCount, params->PageSize, &params->PageManagerSegmentSize);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to evaluate the optimal segment size for page manager! Status (%u).\r\n", error);
            // A failed evaluation is traced and falls back to the default segment size instead of
            // failing.
            params->PageManagerSegmentSize = TN_SPACE_DEFAULT_PAGE_MANAGER_SEGMENT_SIZE;
        }
    }
    const DWORD error =
        manager->Initialize(params->PageManagerPageCount, params->PageManagerSegmentSize, params->PageLimit);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Only a manager that initialized is kept. On failure it is freed here and m_pPageManager
    // stays null, so a later call can try again.
    m_pPageManager = std::move(manager);
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixSpace::ApplyTweakSettings(std::uint32_t settings) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpace::ApplyTweakSettings");
    m_TweakSettings.store(settings, std::memory_order_relaxed);
    // Settings with other bits but without PREVENT_PAGES_DESTROYING trace an empty name; the value
    // is stored either way.
    const char* text = "";
    if (settings == 0) {
        text = "-Default";
    } else if ((settings & TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING) != 0) {
        text = "-PreventPagesDestroying ";
    }
    TN_INFO("New tweak settings '%s' have been applied!\r\n", text);
}

bool CTarnixSpace::IsPageChecked(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpace::IsPageChecked");
    bool checked = true;
    // A ready space and a phantom page both count as checked. Otherwise the manager's flag
    // decides, and without a manager the page is unchecked.
    if (!IsReady() && !TestIsPagePhantome(page)) {
        checked = m_pPageManager != nullptr && m_pPageManager->IsPageChecked(page);
    }
    TN_INFO("checked=%d\r\n", checked ? 1 : 0);
    return checked;
}

bool CTarnixSpace::IsPageValid(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpace::IsPageValid");
    bool valid = true;
    // After ready, every page is valid; before it, a phantom page never is.
    if (!IsReady()) {
        valid = !TestIsPagePhantome(page) && m_pPageManager != nullptr && m_pPageManager->IsPageValid(page);
    }
    TN_INFO("valid=%d\r\n", valid ? 1 : 0);
    return valid;
}

void CTarnixSpace::SetPageValidity(std::uint32_t page, bool valid) {
    if (!IsReady() && !TestIsPagePhantome(page) && m_pPageManager != nullptr) {
        m_pPageManager->SetPageValidity(page, valid);
    }
}

DWORD CTarnixSpace::GetNumberOfUsedPages(std::uint64_t* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    std::uint32_t value = 0;
    // *out is written even on failure, as 0 when there is no page manager; the manager's 32-bit
    // count is widened.
    const DWORD error = m_pPageManager == nullptr ? ERROR_INVALID_STATE : m_pPageManager->GetNumberOfUsedPages(&value);
    *out = value;
    return error;
}

DWORD CTarnixSpace::GetNumberOfAllocatedPages(std::uint64_t* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    std::uint32_t value = 0;
    const DWORD error =
        m_pPageManager == nullptr ? ERROR_INVALID_STATE : m_pPageManager->GetNumberOfAllocatedPages(&value);
    *out = value;
    return error;
}

DWORD CTarnixSpace::GetPageReferenceCounter(std::uint32_t page, std::uint32_t* out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpace::GetPageReferenceCounter", "%u, _", page);
    if (out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (m_pPageManager == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    TN_RETURN(m_pPageManager->GetPageReferenceCounter(page, out));
}

void CTarnixSpace::SetReady() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpace::SetReady");
    TN_INFO("Space has been switched to the 'Ready' mode!\r\n");
    // The message is traced on every call, before this check. The unlocked test is a fast path,
    // and a failed lock never lets the space become ready.
    if (IsReady() || m_LockStatus != ERROR_SUCCESS) {
        return;
    }
    {
        CTarnixCriticalLock guard(&m_Lock);
        // The flag is tested again under the lock, so only one caller runs the ready steps.
        if (IsReady()) {
            return;
        }
        OnBeforeReady();
        if (m_pPageManager != nullptr) {
            m_pPageManager->CompleteInitialization();
        }
        // The release store follows OnBeforeReady and CompleteInitialization, so a thread that
        // sees IsReady through its acquire load also sees their writes.
        m_Ready.store(1, std::memory_order_release);
    }
    // This runs outside the lock, and only in the thread that set the flag.
    WakeAccessSegmentOptimizer();
    OnReady();
}

}  // namespace CTarnixCoreOld
