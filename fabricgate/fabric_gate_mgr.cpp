/*
 * Keeps one process-wide manager that reads the service's configuration, holds the parsed target,
 * and turns the [Init] status and the service's state into start or stop operations. InitTarget
 * and CreateTarget parse into a separate FabricGate through Prepare and hand the result to Commit
 * only after parsing succeeded. Requests run under m_RequestLock, where start and stop are only
 * gathered in m_Gathered. PerformControlRequest starts m_Task once a request succeeded, and the
 * task runs each operation through PerformServiceOperation and is also given MarkServiceFailed,
 * which sets the [Init] status to failed.
 */
#include "fabricgate/fabric_gate_mgr.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "compat/win32/atl_compat.h"
#include "compat/win32/last_error.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/whole_file.h"
#include "fabricgate/control_dispatcher.h"

namespace {

constexpr std::int32_t kInitStatusFailed = 2;  // a service operation failed

// The directory of the host program, read from /proc/self/exe.
std::filesystem::path HostProgramDirectory() {
    // readlink adds no terminator, so the buffer is sized up front and cut to the returned length.
    std::string program(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length < 0) {
        compat::SetLastErrorFromErrno();
        throw BaseException(compat::GetLastError(), "ProcessMgr::GetModuleFileNameW", 61);
    }
    // A result that fills all 4096 bytes may have been cut short, so it is refused rather than
    // used.
    if (static_cast<std::size_t>(length) >= program.size()) {
        throw BaseException(ERROR_INSUFFICIENT_BUFFER, "ProcessMgr::GetModuleFileNameW", 61);
    }
    program.resize(static_cast<std::size_t>(length));
    // For /opt/fg/bin/svc this gives /opt/fg/bin; a path with no parent gives an empty result,
    // which is refused below.
    std::filesystem::path directory = std::filesystem::path(program).parent_path();
    if (directory.empty()) {
        throw BaseException(ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget", 88);
    }
    return directory;
}

}  // namespace

const char* FindKelPortValue(const KEL_PORT_PARAMETER* items, std::uint32_t count, std::string_view name) {
    // A null array finds nothing, whatever the count.
    if (items == nullptr) {
        return nullptr;
    }
    const KEL_PORT_PARAMETER* const end = items + count;
    const KEL_PORT_PARAMETER* const found = std::find_if(items, end, [name](const KEL_PORT_PARAMETER& item) {
        // Entries without a name are skipped, and the first case-insensitive match wins; its value
        // may itself be null.
        return item.name != nullptr && compat::EqualsNoCase(item.name, name);
    });
    return found == end ? nullptr : found->value;
}

namespace {

// The process-wide manager; made by GetInstance, freed by ReleaseInstance.
std::mutex g_InstanceLock;
FabricGateMgr* g_Instance = nullptr;

}  // namespace

FabricGateMgr& FabricGateMgr::GetInstance() {
    std::lock_guard guard(g_InstanceLock);
    if (g_Instance == nullptr) {
        // The manager is made on first use under the lock, so concurrent first calls share one
        // manager.
        g_Instance = new FabricGateMgr(Options{});
    }
    return *g_Instance;
}

void FabricGateMgr::ReleaseInstance() noexcept {
    FabricGateMgr* manager = nullptr;
    {
        std::lock_guard guard(g_InstanceLock);
        // The manager is unlinked under the lock but deleted after it, so a concurrent GetInstance
        // does not wait on the join and gets a new manager.
        manager = std::exchange(g_Instance, nullptr);
    }
    delete manager;  // its service task is ended and joined first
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

void FabricGateMgr::Initialize(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    const std::optional<BROWSER_DIR_INFO> directory = m_ConsolePaths.ParseItem(items, count);
    const char* base = FindKelPortValue(items, count, kBaseDirectoryItem);
    // A missing base item gives an empty path, which InitTarget replaces with the host program's
    // directory.
    InitTarget(base != nullptr ? std::filesystem::path(base) : std::filesystem::path(), directory);
    if (directory) {
        // The new directory joins the table only after InitTarget returned; during parsing it
        // counts through DirectoriesWith.
        m_ConsolePaths.Add(*directory);
    }
}

FabricGateMgr::Paths FabricGateMgr::PathsUnder(const std::filesystem::path& baseDirectory) {
    return {baseDirectory, baseDirectory / kConfigFileName, baseDirectory / kDefaultConfigFolder / kConfigFileName};
}

namespace {

// The image directories of the table and one that is about to be added.
class DirectoriesWith final : public NvmfImageDirectories {
public:
    // It holds references only, so it must not outlive the table or the optional; InitTarget keeps
    // both alive for the single Prepare call.
    DirectoriesWith(const ConsolePath& table, const std::optional<BROWSER_DIR_INFO>& added)
        : m_Table(table), m_Added(added) {}
    bool Holds(std::wstring_view path) const override {
        return m_Table.Holds(path) || (m_Added && ConsolePath::EntryHolds(*m_Added, path));
    }

private:
    const ConsolePath& m_Table;
    const std::optional<BROWSER_DIR_INFO>& m_Added;
};

}  // namespace

void FabricGateMgr::InitTarget(const std::filesystem::path& baseDirectory,
                               const std::optional<BROWSER_DIR_INFO>& newDirectory) {
    std::lock_guard guard(m_RequestLock);
    // Everything is prepared aside and taken over only once all of it
    // succeeded: a failed initialisation leaves the manager as it was.
    Paths paths = PathsUnder(baseDirectory.empty() ? HostProgramDirectory() : baseDirectory);
    std::error_code error;
    // A failed check sets `error` and returns false, so an unreadable path is reported as missing
    // too.
    if (!std::filesystem::exists(paths.configuration, error)) {
        throw HresultException(ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget", 94, paths.configuration.string());
    }
    // A rewrite killed half-way leaves its temporary file; nothing else
    // would remove it before the next rewrite.
    RemoveStaleReplacements(paths.configuration.string());
    WinService opened;
    // A service handle is opened only when none is held yet; later calls reuse m_Service.
    if (!m_Service.IsOpen()) {
        const WinScManager manager;
        opened = WinService(manager, kServiceName);
    }
    Load load = Prepare(paths.configuration, m_Service.IsOpen() ? m_Service : opened,
                        DirectoriesWith(m_ConsolePaths, newDirectory));
    std::unique_ptr<FabricGate> newTarget =
        m_Target ? nullptr : std::make_unique<FabricGate>(m_Platform, m_ConsolePaths);
    m_Paths = std::move(paths);
    if (!m_Service.IsOpen()) {
        m_Service = std::move(opened);
    }
    // What the load queues waits in the task's queue for the first request
    // that succeeds.
    struct Gathered {
        FabricGateMgr& manager;
        // This runs on every exit from InitTarget, including when Commit or
        // CommitServiceOperations throws, so DiscardServiceOperations always comes last.
        ~Gathered() { manager.DiscardServiceOperations(); }
    } gathered{*this};
    Commit(std::move(load), std::move(newTarget));
    CommitServiceOperations();
}

std::uint32_t FabricGateMgr::PerformControlRequest(const KEL_PORT_PARAMETER* items, std::uint32_t count, void* out,
                                                   std::uint32_t* outSize) {
    ResultWriter writer(out, outSize);
    // A null array with count 0 is accepted as an empty request.
    if (items == nullptr && count != 0) {
        throw BaseException(ERROR_INVALID_PARAMETER, "FabricGateMgr::PerformControlRequest", __LINE__);
    }
    bool succeeded = false;
    {
        std::lock_guard guard(m_RequestLock);
        succeeded = ControlDispatcher(*this, *this, m_Target.get(), writer).Run(items, count);
    }
    // The task is started outside m_RequestLock and only after a successful run, so a failed
    // request does not start it from here.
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
    // Throws ERROR_INVALID_OPERATION until a service handle is open.
    RequireService("FabricGateMgr::CreateTarget", __LINE__);
    return Commit(Prepare(m_Paths.configuration, m_Service, m_ConsolePaths), nullptr);
}

FabricGateMgr::Load FabricGateMgr::Prepare(const std::filesystem::path& configuration, const WinService& service,
                                           const NvmfImageDirectories& directories) const {
    FabricGate loaded(m_Platform, directories);
    WithFile(loaded, configuration, [&](NvmfCfgFileMgr& file) {
        file.Read();
        loaded.ParseCfg();
    });
    // The parsed model is taken out by swapping in an empty one, and the decision is filled in
    // next.
    Load load{loaded.ReplaceModel({}), {}};
    const DWORD state = service.GetStatus().dwCurrentState;
    // The decision compares the parsed [Init] status with the service's current state under the
    // apply action.
    load.decision = DecideServiceAction(load.model.init->GetStatus(), state, kServiceActionApply);
    return load;
}

void FabricGateMgr::CheckConfigurationBytes(std::string_view bytes) const {
    // Parsing happens in a throwaway FabricGate, leaving the current target untouched.
    FabricGate check(m_Platform, m_ConsolePaths);
    check.GetFileMgr().SetBytes(bytes);
    check.ParseCfg();
}

std::int32_t FabricGateMgr::Commit(Load load, std::unique_ptr<FabricGate> newTarget) {
    // CreateTarget passes no target, so only the model of the existing one is replaced.
    if (newTarget) {
        m_Target = std::move(newTarget);
    }
    m_Target->ReplaceModel(std::move(load.model));
    m_Target->SetSaveFlag(1);
    return Apply(load.decision);
}

std::int32_t FabricGateMgr::Apply(const ServiceDecision& decision) {
    // Any other queue value leaves the service as it is and only returns the decision's result.
    if (decision.queue == ServiceOperation::Stop) {
        StopService(nullptr);
    } else if (decision.queue == ServiceOperation::Start) {
        StartServiceW(nullptr);
    }
    return decision.result;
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
    // RunGuarded returns a caught failure as a BaseException whose code 0 means none. A failure is
    // rethrown with the command name and its own fixed line.
    const BaseException error = RunGuarded(source, start ? 542 : 573, [&] {
        m_Gathered.push_back(static_cast<std::int32_t>(operation));
    });
    if (error.Code() != 0) {
        throw BaseException(error.Code(), source, start ? 546 : 577, command);
    }
    // Apply passes no writer, so operations decided from the configuration write no result entry.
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
    // A target without an [Init] section counts as status 0.
    const std::int32_t initStatus = init != nullptr ? init->GetStatus() : 0;
    const DWORD state = m_Service.GetStatus().dwCurrentState;
    return Apply(DecideServiceAction(initStatus, state, action));
}

void FabricGateMgr::PerformServiceOperation(std::int32_t operation) {
    if (operation == static_cast<std::int32_t>(ServiceOperation::Start)) {
        m_Service.PrepareAndStart(m_Sleep, m_ServiceWaitLimit);
    } else if (operation == static_cast<std::int32_t>(ServiceOperation::Stop)) {
        m_Service.StopAndWait(m_Sleep, m_ServiceWaitLimit);
    }
}

void FabricGateMgr::MarkServiceFailed() noexcept {
    // Taking the request lock makes it wait for any request in progress before marking.
    std::lock_guard guard(m_RequestLock);
    // Without a target or [Init] section there is nothing to mark.
    if (m_Target && m_Target->GetInitSection() != nullptr) {
        m_Target->GetInitSection()->SetStatus(kInitStatusFailed);
    }
}
