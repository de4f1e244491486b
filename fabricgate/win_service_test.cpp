/*
 * Checks WinService and WinScManager against a simulated backend installed through
 * SetServiceBackend. The backend scripts statuses, fails chosen calls and logs every call, while a
 * recording ServiceSleep captures each pause instead of sleeping. Failures are compared as Raised
 * triples of code, source and number. Two tests run outside the fixture: one uses a malformed
 * services configuration, and one starts and stops a real /bin/sleep process through the process
 * backend with real sleeps.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/service_backend_process.h"
#include "compat/win32/service_backend_simulated.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"
#include "fabricgate/win_service.h"

namespace {

using compat::SimulatedServiceBackend;
using Call = SimulatedServiceBackend::Call;
using Step = SimulatedServiceBackend::Step;
using std::chrono::milliseconds;

struct Raised {
    std::uint32_t code = 0;
    std::string source;
    std::int32_t line = 0;
    bool operator==(const Raised&) const = default;
};

template <typename Call>
Raised RaisedBy(Call&& call) {
    try {
        call();
    } catch (const BaseException& error) {
        return {error.Code(), error.Source(), error.Line()};
    }
    // A call that raises nothing yields the zero Raised, which compares unequal to any expected
    // failure.
    return {};
}

// The target service "Svc" on a simulated backend; sleeps are recorded.
class WinServiceTest : public testing::Test {
protected:
    void SetUp() override {
        m_Backend->AddService("Svc");
        // The service is added before the backend is installed and the manager is opened after it,
        // so both handles come from the simulated backend.
        m_Previous = compat::SetServiceBackend(m_Backend);
        m_Manager = std::make_unique<WinScManager>();
        m_Service = WinService(*m_Manager, L"Svc");
    }
    void TearDown() override {
        // Handles are closed in reverse order while the simulated backend is still installed; only
        // then does the previous backend return.
        m_Service = WinService();
        m_Manager.reset();
        compat::SetServiceBackend(m_Previous);
    }

    std::vector<Call> Calls() const {
        std::vector<Call> calls;
        for (const auto& entry : m_Backend->Log()) {
            // Open calls are dropped, so the expected sequences list only queries, starts and
            // stops.
            if (entry.call != Call::Open) {
                calls.push_back(entry.call);
            }
        }
        return calls;
    }

    std::shared_ptr<SimulatedServiceBackend> m_Backend = std::make_shared<SimulatedServiceBackend>();
    std::shared_ptr<compat::ServiceBackend> m_Previous;
    std::unique_ptr<WinScManager> m_Manager;
    WinService m_Service;
    std::vector<milliseconds> m_Sleeps;
    ServiceSleep m_Record = [this](milliseconds delay) { m_Sleeps.push_back(delay); };
};

TEST_F(WinServiceTest, PrepareAndStartPollsPendingStatesWithClampedPauses) {
    m_Backend->ScriptStart("Svc", {{SERVICE_START_PENDING, 0, 0, 3000}, {SERVICE_START_PENDING, 0, 0, 500},
                                   {SERVICE_RUNNING}});
    m_Service.PrepareAndStart(m_Record);
    // By these expectations a pause is a tenth of the wait hint, kept at 100 ms or more: a hint of
    // 3000 gives 300 ms, and a hint of 500 gives 100 ms rather than 50.
    EXPECT_EQ(m_Sleeps, (std::vector<milliseconds>{milliseconds(300), milliseconds(100)}));
    EXPECT_EQ(Calls(), (std::vector<Call>{Call::Query, Call::Start, Call::Query, Call::Query, Call::Query}));
    EXPECT_EQ(m_Backend->Count(Call::Start), 1u);
}

TEST_F(WinServiceTest, PrepareAndStartLeavesARunningServiceAlone) {
    m_Backend->SetStatus("Svc", Step{SERVICE_RUNNING});
    m_Service.PrepareAndStart(m_Record);
    EXPECT_EQ(Calls(), std::vector<Call>{Call::Query});
    EXPECT_TRUE(m_Sleeps.empty());
}

TEST_F(WinServiceTest, AnOldExitCodeDoesNotStopANewStart) {
    m_Backend->SetStatus("Svc", Step{SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3});
    // The stopped service carries an exit code from an earlier run; this call has not started it
    // yet, so the code is ignored and one start follows.
    m_Service.PrepareAndStart(m_Record);
    EXPECT_EQ(Calls(), (std::vector<Call>{Call::Query, Call::Start, Call::Query}));
}

TEST_F(WinServiceTest, PrepareAndStartRaisesWhatEndedTheStart) {
    const struct {
        std::vector<Step> script;
        Raised raised;
    } cases[] = {
        {{{SERVICE_START_PENDING}, {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3}},
         {ERROR_SERVICE_SPECIFIC_ERROR, "WinService::PrepareAndStart", 103}},
        {{{SERVICE_STOPPED, ERROR_PROCESS_ABORTED}}, {ERROR_PROCESS_ABORTED, "WinService::PrepareAndStart", 103}},
    };
    // In the first case the service is pending, then stopped with an error, which the check at the
    // top of the next round raises. In the second it is stopped right after Start and raised by
    // the check after it. The status is reset to stopped for each case.
    for (const auto& c : cases) {
        m_Backend->SetStatus("Svc", Step{SERVICE_STOPPED});
        m_Backend->ScriptStart("Svc", c.script);
        const unsigned startsBefore = m_Backend->Count(Call::Start);
        EXPECT_EQ(RaisedBy([&] { m_Service.PrepareAndStart(m_Record); }), c.raised);
        EXPECT_EQ(m_Backend->Count(Call::Start), startsBefore + 1) << "a failed start is not retried";
    }
}

TEST_F(WinServiceTest, CallFailuresRaiseTheirCodeAndPlace) {
    m_Backend->FailCall(Call::Start, 1, ERROR_ACCESS_DENIED);
    // PrepareAndStart queries once and sees the service stopped; the refused Start then reports
    // its own place, not PrepareAndStart's.
    EXPECT_EQ(RaisedBy([&] { m_Service.PrepareAndStart(m_Record); }),
              (Raised{ERROR_ACCESS_DENIED, "WinService::Start", 159}));
    m_Backend->FailCall(Call::Query, 2, ERROR_INVALID_HANDLE);  // the next query
    EXPECT_EQ(RaisedBy([&] { m_Service.GetStatus(); }), (Raised{ERROR_INVALID_HANDLE, "WinService::GetStatus", 47}));
    // The service never started, so stopping it is expected to fail with ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_EQ(RaisedBy([&] { m_Service.Stop(); }), (Raised{ERROR_SERVICE_NOT_ACTIVE, "WinService::Stop", 171}));
    EXPECT_EQ(RaisedBy([&] { WinService(*m_Manager, L"Other"); }),
              (Raised{ERROR_SERVICE_DOES_NOT_EXIST, "WinService::Open", 33}));
}

TEST_F(WinServiceTest, StopAndWaitStopsARunningServiceAndPollsUntilStopped) {
    m_Backend->SetStatus("Svc", Step{SERVICE_RUNNING});
    m_Backend->ScriptStop("Svc", {{SERVICE_STOP_PENDING, 0, 0, 20000}, {SERVICE_STOP_PENDING, 0, 0, 20000},
                                  {SERVICE_STOPPED}});
    m_Service.StopAndWait(m_Record);
    // The first 100 ms comes from the running status's zero hint, paused after Stop is sent; each
    // 20000 ms hint then gives 2000 ms.
    EXPECT_EQ(m_Sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(2000), milliseconds(2000)}));
    EXPECT_EQ(m_Backend->Count(Call::Stop), 1u);

    m_Sleeps.clear();
    m_Service.StopAndWait(m_Record);  // already stopped
    EXPECT_TRUE(m_Sleeps.empty());
    EXPECT_EQ(m_Backend->Count(Call::Stop), 1u);
}

TEST_F(WinServiceTest, WaitsAreBoundedAndTimeOut) {
    m_Backend->ScriptStart("Svc", {{SERVICE_START_PENDING, 0, 0, 200000}});
    EXPECT_EQ(RaisedBy([&] { m_Service.PrepareAndStart(m_Record, std::chrono::seconds(60)); }).code, WAIT_TIMEOUT);
    // Each 200000 ms hint is capped at 10 s; six pauses reach exactly 60 s, and the seventh would
    // pass it, so the call raises.
    EXPECT_EQ(m_Sleeps, std::vector<milliseconds>(6, milliseconds(10000)));

    m_Sleeps.clear();
    m_Backend->SetStatus("Svc", Step{SERVICE_PAUSED});
    // A paused service is neither stopped nor running, so no Stop is sent; it is polled with 100
    // ms pauses until ten of them fill the 1000 ms limit.
    EXPECT_EQ(RaisedBy([&] { m_Service.StopAndWait(m_Record, milliseconds(1000)); }).code, WAIT_TIMEOUT);
    EXPECT_EQ(m_Sleeps, std::vector<milliseconds>(10, milliseconds(100)));
}

TEST(WinScManager, RaisesWhenTheServiceConfigurationIsBroken) {
    const tn_test::ScratchDir dir("fgsvc-");
    const std::filesystem::path config = dir.File("services.conf");
    std::ofstream(config) << "not a service line\n";
    ASSERT_EQ(::setenv("QM_SERVICES_CONF", config.c_str(), 1), 0);
    // With no backend installed, WinScManager is expected to read the file named by
    // QM_SERVICES_CONF and to fail to open with ERROR_INVALID_DATA on its malformed line.
    const auto previous = compat::SetServiceBackend(nullptr);
    EXPECT_EQ(RaisedBy([] { WinScManager manager; }), (Raised{ERROR_INVALID_DATA, "WinScManager::Open", 62}));
    compat::SetServiceBackend(previous);
    ::unsetenv("QM_SERVICES_CONF");
}

TEST(WinService, StartsAndStopsAProcessService) {
    compat::ServiceTable table;
    table["Target"] = compat::ServiceCommand{"/bin/sleep", {"10"}};
    const auto previous =
        compat::SetServiceBackend(std::make_shared<compat::ProcessServiceBackend>(std::move(table), milliseconds(500)));
    {
        WinScManager manager;
        // The service is registered as Target and opened as target, so the name lookup is expected
        // to ignore case.
        const WinService service(manager, L"target");
        service.PrepareAndStart();
        EXPECT_EQ(service.GetStatus().dwCurrentState, SERVICE_RUNNING);
        service.StopAndWait();
        EXPECT_EQ(service.GetStatus().dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(service.GetStatus().dwWin32ExitCode, ERROR_SUCCESS);
    }
    compat::SetServiceBackend(previous);
}

}  // namespace
