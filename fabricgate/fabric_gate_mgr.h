// The plug-in's manager: where "nvmf.conf" and its default copy lie, the
// handle of the target service, the one configuration target, the queue of
// service operations and its background task, and the entry of every
// control request.
//
// The files lie in the base directory: the directory of the host program
// (/proc/self/exe) unless KelPort_InitEx names another with a "basedir"
// item. It holds "nvmf.conf", the default copy "NvmfConf/nvmf.conf" and the
// target's "logs" folder. The service "QuillmarNVMeoF" is whatever the
// service layer maps that name to (compat/win32/service_backend_process.h:
// "qmservices.conf" beside the host program, or QM_SERVICES_CONF).
//
// Control requests run one at a time under the request lock, which guards
// the target, its model and the paths; the service task takes the same lock
// to mark a failed operation in the [Init] section.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/win32/atl_compat.h"
#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/config/nvmf_cfg_platform.h"
#include "fabricgate/console_path.h"
#include "fabricgate/gathered_service_operations.h"
#include "fabricgate/kel_port.h"
#include "fabricgate/result_writer.h"
#include "fabricgate/service_decision.h"
#include "fabricgate/service_task.h"
#include "fabricgate/win_service.h"

class FabricGateMgr final : public GatheredServiceOperations {
public:
    static constexpr wchar_t kServiceName[] = L"QuillmarNVMeoF";
    static constexpr char kConfigFileName[] = "nvmf.conf";
    static constexpr char kDefaultConfigFolder[] = "NvmfConf";
    static constexpr char kLogsFolder[] = "logs";
    static constexpr char kBaseDirectoryItem[] = "basedir";

    // What the process-wide manager takes from the system; tests pass their own.
    struct Options {
        const NvmfCfgPlatform* platform = &SystemNvmfCfgPlatform();
        ConsolePath* consolePaths = &ConsolePath::Instance();
        // Empty: the service task's own pause, which a shutdown cuts short.
        ServiceSleep sleep;
        std::chrono::milliseconds serviceWaitLimit = kServiceWaitLimit;
    };

    // The process-wide manager, made on first use.
    static FabricGateMgr& GetInstance();
    // Ends and joins the process-wide manager's service task (see
    // ServiceTask::Shutdown) and frees the manager, if there is one; for
    // unloading the plug-in, when no host call runs any more.
    static void ReleaseInstance() noexcept;

    explicit FabricGateMgr(Options options);
    ~FabricGateMgr();
    FabricGateMgr(const FabricGateMgr&) = delete;
    FabricGateMgr& operator=(const FabricGateMgr&) = delete;

    // KelPort_InitEx: checks the "imagedir" item (ConsolePath::ParseItem),
    // runs InitTarget on the "basedir" item (the file's images may lie in
    // that directory) and then adds the directory, so a failed
    // initialisation adds none.
    void Initialize(const KEL_PORT_PARAMETER* items, std::uint32_t count);

    // Takes the paths under `baseDirectory` (empty: the host program's
    // directory), checks that "nvmf.conf" exists (HresultException(3,
    // "FabricGateMgr::InitTarget", 94)), opens the service unless it is
    // open, loads the target and applies its [Init] status (as
    // CreateTarget). All of it or nothing: a failure leaves the paths, the
    // service handle, the target and the queue as they were. The file's
    // images must lie in the image directories, or in `newDirectory`, which
    // the caller adds once this succeeded.
    void InitTarget(const std::filesystem::path& baseDirectory = {},
                    const std::optional<BROWSER_DIR_INFO>& newDirectory = std::nullopt);

    // Runs the handler of every command in `items` and writes the output;
    // returns 0. Raises only when the buffer is unusable (87, 122) or the
    // failure output does not fit (122, and then the request has changed
    // nothing). Starts the service task when the request succeeded and
    // operations are queued.
    std::uint32_t PerformControlRequest(const KEL_PORT_PARAMETER* items, std::uint32_t count, void* out,
                                        std::uint32_t* outSize);

    // The members below serve the handlers and run under the request lock.

    // Reloads the target from "nvmf.conf" and applies its [Init] status;
    // returns the service-control result. A failure to read, parse or
    // query the service changes nothing. Raises 4317 before a successful
    // InitTarget.
    std::int32_t CreateTarget();

    // Raises the read or parse failure of the file bytes `bytes` as a
    // configuration; changes nothing.
    void CheckConfigurationBytes(std::string_view bytes) const;

    // Gather a start or stop for the service task (see
    // CommitServiceOperations); with a writer, report ("NvmfStartService" or
    // "NvmfStopService", "Succeeded"). Return 0.
    std::int32_t StartServiceW(ResultWriter* writer);
    std::int32_t StopService(ResultWriter* writer);

    // Action 0 applies the [Init] status to the service (queueing a start or
    // stop), action 1 only reports; see DecideServiceAction. Raises 4317
    // without a target.
    std::int32_t CheckServiceStatusAndPerformAction(std::uint32_t action);

    // Opens "nvmf.conf" in the target's file manager, runs work(file) and
    // closes the file on every way out.
    template <typename Work>
    void WithConfigurationFile(FabricGate& target, Work&& work) {
        WithFile(target, m_Paths.configuration, std::forward<Work>(work));
    }

    // The operations gathered since the last call of either go to the
    // service task's queue (once the request has succeeded), or are
    // dropped (when it failed). Until then the task cannot see them.
    void CommitServiceOperations() noexcept override { m_Task.Queue(m_Gathered); }
    void DiscardServiceOperations() noexcept override { m_Gathered.clear(); }

    // Raises BaseException(4317, source, line) unless InitTarget has opened
    // the service.
    void RequireService(const char* source, std::int32_t line) const;

    const std::filesystem::path& BaseDirectory() const noexcept { return m_Paths.base; }
    const std::filesystem::path& ConfigurationPath() const noexcept { return m_Paths.configuration; }
    const std::filesystem::path& DefaultConfigurationPath() const noexcept { return m_Paths.defaultConfiguration; }
    std::filesystem::path LogsFolder() const { return m_Paths.base / kLogsFolder; }
    const ConsolePath& ConsolePaths() const noexcept { return m_ConsolePaths; }

    // For tests: the target (null before the first successful InitTarget), the
    // operations in the task's queue, and a wait for the service task.
    FabricGate* Target() noexcept { return m_Target.get(); }
    std::vector<std::int32_t> PendingServiceOperations() const { return m_Task.Pending(); }
    bool WaitForServiceTask(std::chrono::milliseconds timeout) { return m_Task.WaitIdle(timeout); }

private:
    struct Paths {
        std::filesystem::path base;
        std::filesystem::path configuration;
        std::filesystem::path defaultConfiguration;
    };
    // A model read from a file and what applying its [Init] status to the
    // service means, ready to be put in place.
    struct Load {
        FabricGate::Model model;
        ServiceDecision decision;
    };

    static Paths PathsUnder(const std::filesystem::path& baseDirectory);
    // Reads and parses `configuration` aside, its images judged by
    // `directories`, and asks `service` for its state; changes nothing.
    Load Prepare(const std::filesystem::path& configuration, const WinService& service,
                 const NvmfImageDirectories& directories) const;
    // Puts the model in place (making the target when there is none),
    // queues what the decision says and returns its result.
    std::int32_t Commit(Load load, std::unique_ptr<FabricGate> newTarget);
    // Queues what `decision` asks for; returns its result.
    std::int32_t Apply(const ServiceDecision& decision);

    template <typename Work>
    static void WithFile(FabricGate& target, const std::filesystem::path& path, Work&& work) {
        NvmfCfgFileMgr& file = target.GetFileMgr();
        struct Closer {
            NvmfCfgFileMgr& file;
            ~Closer() { file.Close(); }
        } closer{file};
        file.Open(compat::AnsiToWide(path.string()));
        work(file);
    }

    std::int32_t QueueServiceOperation(ServiceOperation operation, ResultWriter* writer);
    void PerformServiceOperation(std::int32_t operation);
    void MarkServiceFailed() noexcept;

    const NvmfCfgPlatform& m_Platform;
    ConsolePath& m_ConsolePaths;
    const ServiceSleep m_Sleep;
    const std::chrono::milliseconds m_ServiceWaitLimit;

    std::mutex m_RequestLock;  // guards the members below except m_Service
    Paths m_Paths;
    ServiceTask::Batch m_Gathered;  // see CommitServiceOperations
    // Opened once; the task uses it without a lock.
    WinService m_Service;
    std::unique_ptr<FabricGate> m_Target;
    // Last: its thread uses the members above, so it is joined first.
    ServiceTask m_Task;
};

// The value of the first item named `name` (any case), or null.
const char* FindKelPortValue(const KEL_PORT_PARAMETER* items, std::uint32_t count, std::string_view name);
