#include "fabricgate/fabric_gate_mgr.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "compat/win32/atl_compat.h"
#include "compat/win32/last_error.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/control_dispatcher.h"

namespace {

constexpr std::int32_t kInitStatusFailed = 2;  // a service operation failed

// The directory of the host program, read from /proc/self/exe.
std::filesystem::path HostProgramDirectory() {
    std::string program(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length < 0) {
        compat::SetLastErrorFromErrno();
        throw BaseException(compat::GetLastError(), "ProcessMgr::GetModuleFileNameW", 61);
    }
    if (static_cast<std::size_t>(length) >= program.size()) {
        throw BaseException(ERROR_INSUFFICIENT_BUFFER, "ProcessMgr::GetModuleFileNameW", 61);
    }
    program.resize(static_cast<std::size_t>(length));
    std::filesystem::path directory = std::filesystem::path(program).parent_path();
    if (directory.empty()) {
        throw BaseException(ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget", 88);
    }
    return directory;
}

}  // namespace

const char* FindKelPortValue(const KEL_PORT_PARAMETER* items, std::uint32_t count, std::string_view name) {
    if (items == nullptr) {
        return nullptr;
    }
    const KEL_PORT_PARAMETER* const end = items + count;
    const KEL_PORT_PARAMETER* const found = std::find_if(items, end, [name](const KEL_PORT_PARAMETER& item) {
        return item.name != nullptr && compat::EqualsNoCase(item.name, name);
    });
    return found == end ? nullptr : found->value;
}

namespace {

// The process-wide manager once made, for ShutdownInstance.
std::atomic<FabricGateMgr*> g_Instance{nullptr};

}  // namespace

FabricGateMgr& FabricGateMgr::GetInstance() {
    static FabricGateMgr* const instance = [] {
        auto* manager = new FabricGateMgr(Options{});  // lives until the process ends
        g_Instance.store(manager, std::memory_order_release);
        return manager;
    }();
    return *instance;
}

void FabricGateMgr::ShutdownInstance() noexcept {
    if (FabricGateMgr* manager = g_Instance.load(std::memory_order_acquire)) {
        manager->m_Task.Shutdown();
    }
}

FabricGateMgr::FabricGateMgr(Options options)
    : m_Platform(*options.platform),
      m_ConsolePaths(*options.consolePaths),
      m_Sleep(options.sleep ? std::move(options.sleep)
                            : ServiceSleep([this](std::chrono::milliseconds delay) { m_Task.Pause(delay); })),
      m_ServiceWaitLimit(options.serviceWaitLimit),
      m_Task([this](std::int32_t operation) { PerformServiceOperation(operation); },
             [this] { MarkServiceFailed(); }) {}

FabricGateMgr::~FabricGateMgr() = default;

void FabricGateMgr::InitTarget(const std::filesystem::path& baseDirectory) {
    std::lock_guard guard(m_RequestLock);
    const std::filesystem::path directory = baseDirectory.empty() ? HostProgramDirectory() : baseDirectory;
    // Assigned, not appended: a second initialisation names the same files.
    m_BaseDirectory = directory;
    m_ConfigurationPath = directory / kConfigFileName;
    std::error_code error;
    if (!std::filesystem::exists(m_ConfigurationPath, error)) {
        throw HresultException(ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget", 94, m_ConfigurationPath.string());
    }
    m_DefaultConfigurationPath = directory / kDefaultConfigFolder / kConfigFileName;
    if (!m_Service.IsOpen()) {
        const WinScManager manager;
        m_Service = WinService(manager, kServiceName);
    }
    CreateTarget();
}

std::uint32_t FabricGateMgr::PerformControlRequest(const KEL_PORT_PARAMETER* items, std::uint32_t count, void* out,
                                                   std::uint32_t* outSize) {
    ResultWriter writer(out, outSize);
    if (items == nullptr && count != 0) {
        throw BaseException(ERROR_INVALID_PARAMETER, "FabricGateMgr::PerformControlRequest", __LINE__);
    }
    bool succeeded = false;
    {
        std::lock_guard guard(m_RequestLock);
        succeeded = ControlDispatcher(*this, m_Target.get(), writer).Run(items, count);
    }
    if (succeeded) {
        m_Task.StartIfPending();
    }
    return 0;
}

void FabricGateMgr::RequireService(const char* source, std::int32_t line) const {
    if (!m_Service.IsOpen()) {
        throw BaseException(ERROR_INVALID_OPERATION, source, line);
    }
}

std::int32_t FabricGateMgr::CreateTarget() {
    RequireService("FabricGateMgr::CreateTarget", __LINE__);
    FabricGate& target = CreateNewTargetInstance();
    WithConfigurationFile(target, [&](NvmfCfgFileMgr& file) {
        file.Read();
        target.ParseCfg();
    });
    target.SetSaveFlag(1);
    return CheckServiceStatusAndPerformAction(kServiceActionApply);
}

FabricGate& FabricGateMgr::CreateNewTargetInstance() {
    if (!m_Target) {
        m_Target = std::make_unique<FabricGate>(m_Platform);
    }
    return *m_Target;
}

std::int32_t FabricGateMgr::StartServiceW(ResultWriter* writer) {
    return QueueServiceOperation(ServiceOperation::Start, writer);
}

std::int32_t FabricGateMgr::StopService(ResultWriter* writer) {
    return QueueServiceOperation(ServiceOperation::Stop, writer);
}

std::int32_t FabricGateMgr::QueueServiceOperation(ServiceOperation operation, ResultWriter* writer) {
    const bool start = operation == ServiceOperation::Start;
    const char* const source = start ? "FabricGateMgr::StartServiceW" : "FabricGateMgr::StopService";
    const char* const command = start ? "NvmfStartService" : "NvmfStopService";
    const BaseException error = RunGuarded(source, start ? 542 : 573,
                                           [&] { m_Task.Queue(static_cast<std::int32_t>(operation)); });
    if (error.Code() != 0) {
        throw BaseException(error.Code(), source, start ? 546 : 577, command);
    }
    if (writer != nullptr) {
        writer->Write(command, ResultWriter::kSucceeded, 0);
    }
    return 0;
}

std::int32_t FabricGateMgr::CheckServiceStatusAndPerformAction(std::uint32_t action) {
    if (!m_Target) {
        throw BaseException(ERROR_INVALID_OPERATION, "FabricGateMgr::CheckServiceStatusAndPerformAction", __LINE__);
    }
    const NvmfCfgInitSectionMgr* init = m_Target->GetInitSection();
    const std::int32_t initStatus = init != nullptr ? init->GetStatus() : 0;
    const DWORD state = m_Service.GetStatus().dwCurrentState;
    const ServiceDecision decision = DecideServiceAction(initStatus, state, action);
    if (decision.queue == ServiceOperation::Stop) {
        StopService(nullptr);
    } else if (decision.queue == ServiceOperation::Start) {
        StartServiceW(nullptr);
    }
    return decision.result;
}

void FabricGateMgr::PerformServiceOperation(std::int32_t operation) {
    if (operation == static_cast<std::int32_t>(ServiceOperation::Start)) {
        m_Service.PrepareAndStart(m_Sleep, m_ServiceWaitLimit);
    } else if (operation == static_cast<std::int32_t>(ServiceOperation::Stop)) {
        m_Service.StopAndWait(m_Sleep, m_ServiceWaitLimit);
    }
}

void FabricGateMgr::MarkServiceFailed() noexcept {
    std::lock_guard guard(m_RequestLock);
    // Without a target or [Init] section there is nothing to mark.
    if (m_Target && m_Target->GetInitSection() != nullptr) {
        m_Target->GetInitSection()->SetStatus(kInitStatusFailed);
    }
}
