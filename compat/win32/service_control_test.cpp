/*
 * Exercises the handle layer over a simulated backend, and the simulated backend on its own, with
 * GoogleTest. The fixture installs a fresh backend holding one stopped service and opens a
 * manager. Each test checks returned codes, reported states and the backend's log or call counts.
 * Handle tests cover closed and reused slots, wrong handle kinds, access mapping, swapping
 * backends and concurrent use.
 */
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/win32/service_backend_simulated.h"
#include "compat/win32/service_control.h"
#include "compat/win32/win32_errors.h"

namespace compat {

void PrintTo(const SimulatedServiceBackend::LogEntry& entry, std::ostream* out) {
    // GoogleTest calls this to print a LogEntry when a comparison fails. The array is indexed by
    // the enum's value, so its order must follow Call: Open, Query, Start, Stop.
    static const char* const kCalls[] = {"Open", "Query", "Start", "Stop"};
    *out << kCalls[static_cast<int>(entry.call)] << "(" << entry.name << ") -> " << entry.result;
}

}  // namespace compat

namespace {

using compat::SimulatedServiceBackend;
using Call = SimulatedServiceBackend::Call;
using Step = SimulatedServiceBackend::Step;

// After mapping, this grants SERVICE_QUERY_STATUS, SERVICE_START and SERVICE_STOP. GENERIC_WRITE
// and DELETE stay set as bits but no check looks at them.
constexpr DWORD kPluginAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE;

// Installs a simulated backend with one stopped service "Target" and opens
// the manager; restores the default backend afterwards.
class ServiceControlTest : public testing::Test {
protected:
    void SetUp() override {
        m_Backend->AddService("Target");
        m_Previous = compat::SetServiceBackend(m_Backend);
        // The manager captures m_Backend, because the backend is swapped in before the manager is
        // opened.
        ASSERT_EQ(compat::ScOpenManager(kPluginAccess, &m_Manager), ERROR_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(compat::ScClose(m_Manager), ERROR_SUCCESS);
        // Restores whatever backend was current before, so later tests see the default again.
        compat::SetServiceBackend(m_Previous);
    }

    SC_HANDLE OpenTarget(DWORD access = kPluginAccess) {
        SC_HANDLE service = nullptr;
        // EXPECT rather than ASSERT: on failure the null handle comes back, and later calls on it
        // fail with ERROR_INVALID_HANDLE.
        EXPECT_EQ(compat::ScOpenService(m_Manager, L"Target", access, &service), ERROR_SUCCESS);
        return service;
    }

    std::shared_ptr<SimulatedServiceBackend> m_Backend = std::make_shared<SimulatedServiceBackend>();
    std::shared_ptr<compat::ServiceBackend> m_Previous;
    SC_HANDLE m_Manager = nullptr;
};

TEST_F(ServiceControlTest, StartsQueriesAndStopsThroughHandles) {
    SC_HANDLE service = OpenTarget();
    SERVICE_STATUS status{};
    ASSERT_EQ(compat::ScQueryStatus(service, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    ASSERT_EQ(compat::ScStart(service), ERROR_SUCCESS);
    // Start replaced the steps with the default one-step running script, so the first query
    // reports SERVICE_RUNNING.
    ASSERT_EQ(compat::ScQueryStatus(service, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // The default stop script is a single SERVICE_STOPPED step, and Stop fills status from its
    // first step.
    ASSERT_EQ(compat::ScStop(service, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(compat::ScClose(service), ERROR_SUCCESS);

    // ScOpenManager and ScClose never reach the backend, so the log holds only the five service
    // calls.
    const std::vector<SimulatedServiceBackend::LogEntry> expected = {
        {Call::Open, "Target", 0}, {Call::Query, "Target", 0}, {Call::Start, "Target", 0},
        {Call::Query, "Target", 0}, {Call::Stop, "Target", 0},
    };
    EXPECT_EQ(m_Backend->Log(), expected);
}

TEST_F(ServiceControlTest, RefusesUnknownServicesAndBadNames) {
    // Preset to a non-null value so the test shows that a failed open resets it to null.
    SC_HANDLE service = reinterpret_cast<SC_HANDLE>(1);
    // The empty-name case below is refused before the backend, so only "Other" reaches Open.
    EXPECT_EQ(compat::ScOpenService(m_Manager, L"Other", kPluginAccess, &service), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(compat::ScOpenService(m_Manager, L"", kPluginAccess, &service), ERROR_INVALID_NAME);
    EXPECT_EQ(compat::ScOpenService(m_Manager, L"Target", kPluginAccess, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceControlTest, RefusesNullClosedAndWrongKindHandles) {
    SC_HANDLE service = OpenTarget();
    SC_HANDLE closed = OpenTarget();
    ASSERT_EQ(compat::ScClose(closed), ERROR_SUCCESS);
    SC_HANDLE reused = OpenTarget();  // may take the closed handle's slot
    SERVICE_STATUS status{};
    SC_HANDLE opened = nullptr;

    // Null has position 0; closed has an old generation; m_Manager is the wrong kind; 0x7777 has
    // generation 0. Each is refused by the handle table before any backend call.
    for (SC_HANDLE bad : {static_cast<SC_HANDLE>(nullptr), closed, m_Manager,
                          reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(0x7777))}) {
        EXPECT_EQ(compat::ScQueryStatus(bad, &status), ERROR_INVALID_HANDLE);
        EXPECT_EQ(compat::ScStart(bad), ERROR_INVALID_HANDLE);
        EXPECT_EQ(compat::ScStop(bad, &status), ERROR_INVALID_HANDLE);
    }
    // A service handle is the wrong kind to serve as a manager.
    EXPECT_EQ(compat::ScOpenService(service, L"Target", kPluginAccess, &opened), ERROR_INVALID_HANDLE);
    EXPECT_EQ(compat::ScOpenService(nullptr, L"Target", kPluginAccess, &opened), ERROR_INVALID_HANDLE);
    EXPECT_EQ(compat::ScClose(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(compat::ScClose(nullptr), ERROR_INVALID_HANDLE);

    // Even if reused took the closed handle's slot, its generation is newer, so it works while
    // closed does not.
    EXPECT_EQ(compat::ScQueryStatus(reused, &status), ERROR_SUCCESS);
    EXPECT_EQ(compat::ScClose(reused), ERROR_SUCCESS);
    EXPECT_EQ(compat::ScClose(service), ERROR_SUCCESS);
}

TEST_F(ServiceControlTest, ChecksTheAccessTheHandleWasOpenedWith) {
    struct Case {
        DWORD access;
        DWORD query;
        DWORD start;
    };
    // GENERIC_READ adds only SERVICE_QUERY_STATUS, and GENERIC_EXECUTE adds only SERVICE_START and
    // SERVICE_STOP, hence the split results.
    const Case cases[] = {
        {SERVICE_QUERY_STATUS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {SERVICE_START, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {GENERIC_EXECUTE, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {GENERIC_ALL, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // A successful start in an earlier case leaves the service running, so each case starts
        // from stopped again.
        m_Backend->SetStatus("Target", Step{SERVICE_STOPPED});
        SC_HANDLE service = OpenTarget(c.access);
        SERVICE_STATUS status{};
        EXPECT_EQ(compat::ScQueryStatus(service, &status), c.query) << std::hex << c.access;
        EXPECT_EQ(compat::ScStart(service), c.start) << std::hex << c.access;
        EXPECT_EQ(compat::ScClose(service), ERROR_SUCCESS);
    }
    SC_HANDLE readOnly = OpenTarget(GENERIC_READ);
    SERVICE_STATUS status{};
    EXPECT_EQ(compat::ScStop(readOnly, &status), ERROR_ACCESS_DENIED);
    EXPECT_EQ(compat::ScClose(readOnly), ERROR_SUCCESS);
    // Denied calls stop in WithService, so the backend never counts a Stop.
    EXPECT_EQ(m_Backend->Count(Call::Stop), 0u);
}

TEST_F(ServiceControlTest, OpenHandlesKeepTheirBackend) {
    SC_HANDLE service = OpenTarget();
    auto other = std::make_shared<SimulatedServiceBackend>();
    other->AddService("Target", Step{SERVICE_RUNNING});
    // Only managers opened from here on use other. The service handle keeps m_Backend, where
    // Target is stopped.
    compat::SetServiceBackend(other);

    SERVICE_STATUS status{};
    ASSERT_EQ(compat::ScQueryStatus(service, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    SC_HANDLE manager = nullptr;
    SC_HANDLE fresh = nullptr;
    ASSERT_EQ(compat::ScOpenManager(kPluginAccess, &manager), ERROR_SUCCESS);
    ASSERT_EQ(compat::ScOpenService(manager, L"Target", kPluginAccess, &fresh), ERROR_SUCCESS);
    ASSERT_EQ(compat::ScQueryStatus(fresh, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    for (SC_HANDLE handle : {fresh, manager, service}) {
        EXPECT_EQ(compat::ScClose(handle), ERROR_SUCCESS);
    }
}

TEST_F(ServiceControlTest, HandlesWorkFromSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 300; ++i) {
                SC_HANDLE service = nullptr;
                SERVICE_STATUS status{};
                EXPECT_EQ(compat::ScOpenService(m_Manager, L"Target", kPluginAccess, &service), ERROR_SUCCESS);
                EXPECT_EQ(compat::ScQueryStatus(service, &status), ERROR_SUCCESS);
                EXPECT_EQ(compat::ScClose(service), ERROR_SUCCESS);
                // The slot may already belong to another thread's new handle, but the bumped
                // generation still refuses this one.
                EXPECT_EQ(compat::ScQueryStatus(service, &status), ERROR_INVALID_HANDLE);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The queries after ScClose never reach the backend, so each iteration counts exactly one: 4 ×
    // 300.
    EXPECT_EQ(m_Backend->Count(Call::Query), 4u * 300u);
}

// The simulated backend alone.

TEST(SimulatedServiceBackend, QueriesWalkTheStartScriptAndKeepItsLastStep) {
    SimulatedServiceBackend backend;
    backend.AddService("S");
    // Three steps: two pending with shrinking wait hints, then a stop with a service-specific exit
    // code of 3.
    backend.ScriptStart("S", {{SERVICE_START_PENDING, 0, 0, 3000}, {SERVICE_START_PENDING, 0, 0, 1000},
                              {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3, 0}});
    ASSERT_EQ(backend.Start("S"), ERROR_SUCCESS);
    struct Expect {
        DWORD state;
        DWORD exitCode;
        DWORD specific;
        DWORD hint;
    };
    // Four queries over three steps: the last step repeats rather than running past the end.
    const Expect expected[] = {
        {SERVICE_START_PENDING, 0, 0, 3000},
        {SERVICE_START_PENDING, 0, 0, 1000},
        {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3, 0},
        {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3, 0},
    };
    for (const Expect& e : expected) {
        SERVICE_STATUS status{};
        ASSERT_EQ(backend.Query("S", status), ERROR_SUCCESS);
        EXPECT_EQ(status.dwCurrentState, e.state);
        EXPECT_EQ(status.dwWin32ExitCode, e.exitCode);
        EXPECT_EQ(status.dwServiceSpecificExitCode, e.specific);
        EXPECT_EQ(status.dwWaitHint, e.hint);
    }
    // The scripted end was a stop, so the service can start again.
    EXPECT_EQ(backend.Start("S"), ERROR_SUCCESS);
}

TEST(SimulatedServiceBackend, StartAndStopFollowTheCurrentState) {
    struct Case {
        DWORD state;
        DWORD start;
        DWORD stop;
    };
    const Case cases[] = {
        {SERVICE_STOPPED, ERROR_SUCCESS, ERROR_SERVICE_NOT_ACTIVE},
        {SERVICE_START_PENDING, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {SERVICE_STOP_PENDING, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {SERVICE_RUNNING, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SUCCESS},
        {SERVICE_CONTINUE_PENDING, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {SERVICE_PAUSE_PENDING, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {SERVICE_PAUSED, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SUCCESS},
        {9, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    };
    for (const Case& c : cases) {
        SimulatedServiceBackend backend;
        backend.AddService("S", Step{c.state});
        backend.ScriptStop("S", {{SERVICE_STOP_PENDING, 0, 0, 500}, {SERVICE_STOPPED}});
        SERVICE_STATUS status{};
        EXPECT_EQ(backend.Start("S"), c.start) << "state " << c.state;
        // A successful Start above replaced the status with the running script, so the state is
        // reset before Stop.
        backend.SetStatus("S", Step{c.state});
        EXPECT_EQ(backend.Stop("S", status), c.stop) << "state " << c.state;
        if (c.stop == ERROR_SUCCESS) {
            // Stop fills status from the stop script's first step, the pending step with a 500
            // wait hint.
            EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
            EXPECT_EQ(status.dwWaitHint, 500u);
        }
    }
}

TEST(SimulatedServiceBackend, FailsTheKthCallOfAKindAndLogsEveryCall) {
    SimulatedServiceBackend backend;
    backend.AddService("S");
    backend.FailCall(Call::Query, 2, ERROR_ACCESS_DENIED);
    backend.FailCall(Call::Start, 1, ERROR_INVALID_HANDLE);
    SERVICE_STATUS status{};

    EXPECT_EQ(backend.Query("S", status), ERROR_SUCCESS);
    EXPECT_EQ(backend.Query("S", status), ERROR_ACCESS_DENIED);
    EXPECT_EQ(backend.Start("S"), ERROR_INVALID_HANDLE);
    // This is the third Query. The first one reported the only step, so the position stays at 0,
    // and the failed Start did not replace it.
    ASSERT_EQ(backend.Query("S", status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);  // the failed start changed nothing
    EXPECT_EQ(backend.Start("S"), ERROR_SUCCESS);
    EXPECT_EQ(backend.Query("Missing", status), ERROR_SERVICE_DOES_NOT_EXIST);

    const std::vector<SimulatedServiceBackend::LogEntry> expected = {
        {Call::Query, "S", 0},
        {Call::Query, "S", ERROR_ACCESS_DENIED},
        {Call::Start, "S", ERROR_INVALID_HANDLE},
        {Call::Query, "S", 0},
        {Call::Start, "S", 0},
        {Call::Query, "Missing", ERROR_SERVICE_DOES_NOT_EXIST},
    };
    EXPECT_EQ(backend.Log(), expected);
    // The count includes the failed second query and the query for "Missing", which the log
    // records as well.
    EXPECT_EQ(backend.Count(Call::Query), 4u);
    EXPECT_EQ(backend.Count(Call::Stop), 0u);
}

}  // namespace
