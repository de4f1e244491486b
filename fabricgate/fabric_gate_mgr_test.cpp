/*
 * Exercises FabricGateMgr against a scratch base directory and a scripted service backend from the
 * ManagerTest fixture. Tests cover where initialisation takes its paths, that a failed
 * initialisation keeps the previous state, the cleanup of leftover temporary files,
 * CheckServiceStatusAndPerformAction against DecideServiceAction, and how gathered start and stop
 * operations reach the service task only after a successful request. BusyServiceTaskTest replaces
 * the task's pause with a condition-variable wait, so the task can be held mid-start. It also
 * hooks the volume-serial read, so a request can release that pause while it is still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/fabric_gate_mgr_test_support.h"
#include "fabricgate/service_decision.h"

namespace {

using std::chrono::milliseconds;

// The second InitTarget on the same base gives the same paths, and the Open count staying at one
// shows that an already open service is not opened again.
TEST_F(ManagerTest, InitTargetSetsThePathsAndAssignsThemAgainOnASecondCall) {
    Init(0);
    EXPECT_EQ(m_Manager->ConfigurationPath(), ConfigPath());
    EXPECT_EQ(m_Manager->DefaultConfigurationPath(), DefaultPath());
    EXPECT_EQ(m_Manager->LogsFolder(), m_Dir.File("logs"));
    m_Manager->InitTarget(m_Dir.Path());
    EXPECT_EQ(m_Manager->ConfigurationPath(), ConfigPath());
    EXPECT_EQ(m_Manager->DefaultConfigurationPath(), DefaultPath());
    EXPECT_EQ(m_Backend->Count(Call::Open), 1u) << "the service stays open";
}

TEST_F(ManagerTest, InitTargetRaisesWhatStopsIt) {
    // Returns the code and source of the raised BaseException, or {0, ""} on success, so each step
    // below can repair the previous cause and expose the next one.
    const auto raised = [&]() -> std::pair<std::uint32_t, std::string> {
        try {
            m_Manager->InitTarget(m_Dir.Path());
        } catch (const BaseException& error) {
            return {error.Code(), error.Source()};
        }
        return {0, ""};
    };
    EXPECT_EQ(raised(), (std::pair<std::uint32_t, std::string>{ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget"}));
    WriteText(ConfigPath(), ConfigText(0));
    // Only the first Open call fails; the file now exists, so the failure surfaces with the
    // service layer's own source rather than InitTarget's.
    m_Backend->FailCall(Call::Open, 1, ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(raised(), (std::pair<std::uint32_t, std::string>{ERROR_SERVICE_DOES_NOT_EXIST, "WinService::Open"}));
    // The next InitTarget opens the service on a fresh call and fails while parsing, which shows
    // that a successful open alone does not create a target.
    WriteText(ConfigPath(), "no sections\n");
    EXPECT_EQ(raised().first, kStatusNotFound);
    EXPECT_EQ(m_Manager->Target(), nullptr) << "a failed initialisation keeps no target";
    WriteText(ConfigPath(), ConfigText(0));
    EXPECT_EQ(raised().first, 0u);
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1");
}

// A rewrite of "nvmf.conf" killed half-way leaves its temporary file; the
// initialisation removes it, and nothing that only looks alike.
TEST_F(ManagerTest, InitTargetRemovesTemporaryFilesThatAKilledRewriteLeft) {
    // Stale names have exactly six characters after ".tmp.", while the kept names have five or
    // seven, a different suffix or a different base name.
    const std::vector<std::string> stale = {"nvmf.conf.tmp.AbC123", "nvmf.conf.tmp.000000"};
    const std::vector<std::string> kept = {"nvmf.conf.tmp.AbC12", "nvmf.conf.tmp.AbC1234", "nvmf.conf.bak",
                                           "other.conf.tmp.AbC123"};
    for (const std::string& name : stale) {
        WriteText(m_Dir.File(name), "half");
    }
    for (const std::string& name : kept) {
        WriteText(m_Dir.File(name), "kept");
    }
    Init(0);
    for (const std::string& name : stale) {
        EXPECT_FALSE(std::filesystem::exists(m_Dir.File(name))) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(m_Dir.File(name))) << name;
    }
}

// No base argument means the directory of /proc/self/exe; the test relies on there being no
// nvmf.conf beside the test binary, and Info carries the full path that was checked.
TEST_F(ManagerTest, TheHostProgramsDirectoryIsTheDefaultBase) {
    try {
        m_Manager->InitTarget();
        ADD_FAILURE() << "an nvmf.conf beside the test program";
    } catch (const BaseException& error) {
        EXPECT_EQ(error.Code(), ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(error.Info(), (std::filesystem::canonical("/proc/self/exe").parent_path() / "nvmf.conf").string());
    }
    EXPECT_EQ(m_Manager->BaseDirectory(), std::filesystem::path()) << "a failed initialisation sets no path";
}

// An initialisation applies whole or not at all: a failure at any step
// leaves the paths, the target, its model, the queue and the image
// directories of the one before, and changes keep going to its file.
TEST_F(ManagerTest, AFailedInitialisationChangesNothing) {
    Init(0, SERVICE_RUNNING);  // queues a stop
    const std::string before = ReadText(ConfigPath());
    const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
    // The image directory count is recorded so that each case can show that a failed Initialize
    // added no directory.
    const std::uint32_t directories = m_ConsolePaths.Count();

    tn_test::ScratchDir broken{"fgctl_broken-"};
    WriteText(broken.File("nvmf.conf"), "no sections\n");
    tn_test::ScratchDir good{"fgctl_good-"};
    WriteText(good.File("nvmf.conf"), ConfigText(1, "elsewhere"));
    const std::string missing = m_Dir.File("missing");
    const std::string brokenBase = broken.Path();
    const std::string goodBase = good.Path();
    // Each case names imagedir and basedir; queryFailure arms a failure of the next service query
    // so that only this case's load is hit.
    const struct {
        const char* name;
        std::vector<KEL_PORT_PARAMETER> items;
        std::uint32_t queryFailure;  // a failing service query, or 0
        std::uint32_t code;
    } cases[] = {
        {"missing basedir", {{"imagedir", "D:\\vm|c|Vm|img"}, {"basedir", missing.c_str()}}, 0, ERROR_PATH_NOT_FOUND},
        {"unparseable file", {{"imagedir", "D:\\vm|c|Vm|img"}, {"basedir", brokenBase.c_str()}}, 0, kStatusNotFound},
        {"service query fails", {{"imagedir", "D:\\vm|c|Vm|img"}, {"basedir", goodBase.c_str()}}, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"bad imagedir", {{"imagedir", "D:\\vm|c"}, {"basedir", goodBase.c_str()}}, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        if (c.queryFailure != 0) {
            // Count plus one picks the next Query call, so earlier queries and later cases are
            // unaffected.
            m_Backend->FailCall(Call::Query, m_Backend->Count(Call::Query) + 1, c.queryFailure);
        }
        std::uint32_t code = 0;
        try {
            m_Manager->Initialize(c.items.data(), static_cast<std::uint32_t>(c.items.size()));
        } catch (const BaseException& error) {
            code = error.Code();
        }
        EXPECT_EQ(code, c.code) << c.name;
        // After every failure, the first initialisation's path, target NQN, queued stop and
        // directories must all still be in place.
        EXPECT_EQ(m_Manager->ConfigurationPath(), ConfigPath()) << c.name;
        EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << c.name;
        EXPECT_EQ(m_Manager->PendingServiceOperations(), pending) << c.name;
        EXPECT_EQ(m_ConsolePaths.Count(), directories) << c.name;
    }
    // A later change still goes to the first file, and the changed file contents show that the
    // target kept writing to the original path.
    EXPECT_EQ(Request({{"NvmfSubsystemSectionSetNqn", "kept"}, {"NvmfChangeConfig", nullptr}}).pairs, kSucceeded);
    EXPECT_NE(ReadText(ConfigPath()).find("storage:kept"), std::string::npos);
    EXPECT_NE(before, ReadText(ConfigPath()));

    // A valid Initialize switches both the path and the target, and it adds exactly one image
    // directory.
    const KEL_PORT_PARAMETER whole[] = {{"imagedir", "D:\\vm|c|Vm|img"}, {"basedir", goodBase.c_str()}};
    m_Manager->Initialize(whole, 2);
    EXPECT_EQ(m_Manager->ConfigurationPath(), good.File("nvmf.conf"));
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"elsewhere");
    EXPECT_EQ(m_ConsolePaths.Count(), directories + 1);
}

// The manager applies and reports what the decision table says, for every
// Init status, service state and action.
TEST_F(ManagerTest, CheckServiceStatusFollowsTheDecisionTable) {
    Init(0);
    // The loops cover 4 statuses, 8 states and 3 actions, 96 combinations in all; action 2 is
    // outside the two named actions and is still compared with DecideServiceAction.
    for (std::int32_t initStatus : {0, 1, 2, 3}) {
        for (DWORD state = 1; state <= 8; ++state) {
            for (std::uint32_t action : {kServiceActionApply, kServiceActionReport, 2u}) {
                m_Manager->Target()->GetInitSection()->SetStatus(initStatus);
                m_Backend->SetStatus(kService, Step{state});
                // The queue keeps growing across iterations, because each commit appends what was
                // gathered; slicing from `before` isolates what this one call queued.
                const std::size_t before = m_Manager->PendingServiceOperations().size();
                const std::int32_t result = m_Manager->CheckServiceStatusAndPerformAction(action);
                m_Manager->CommitServiceOperations();
                const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
                const ServiceDecision expected = DecideServiceAction(initStatus, state, action);
                const std::vector<std::int32_t> queued(pending.begin() + before, pending.end());
                EXPECT_EQ(result, expected.result) << initStatus << " " << state << " " << action;
                EXPECT_EQ(queued, expected.queue == ServiceOperation::None
                                      ? std::vector<std::int32_t>{}
                                      : std::vector<std::int32_t>{static_cast<std::int32_t>(expected.queue)})
                    << initStatus << " " << state << " " << action;
            }
        }
    }
}

TEST_F(ManagerTest, AFailingQueryReachesTheHandler) {
    Init(0);
    // Arming the next query to fail must yield a Status failure pair in the output rather than an
    // exception from the request.
    m_Backend->FailCall(Call::Query, m_Backend->Count(Call::Query) + 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Request({{"NvmfInitSectionGetStatus", nullptr}}).pairs,
              (Pairs{{"Status", "Failed: access is denied."}}));
}

TEST_F(ManagerTest, TheTaskStartsTheServiceThatInitAsksFor) {
    // The script answers the start first with a pending step and then with running.
    m_Backend->ScriptStart(kService, {{SERVICE_START_PENDING, 0, 0, 3000}, {SERVICE_RUNNING}});
    Init(1, SERVICE_STOPPED);
    // The first settled request still reads Stopped and the second reads Running, so the queued
    // start only runs once a successful request has started the task.
    EXPECT_EQ(Settled({{"NvmfInitSectionGetStatus", nullptr}}), (Pairs{{"Status", "Succeeded"}, {"State", "Stopped"}}));
    EXPECT_EQ(ServiceCalls(), std::vector<Call>{Call::Start});
    // The start waited through exactly one pause, because one pending step preceded running.
    EXPECT_EQ(m_Sleeps, std::vector<milliseconds>{milliseconds(300)});
    EXPECT_EQ(Settled({{"NvmfInitSectionGetStatus", nullptr}}), (Pairs{{"Status", "Succeeded"}, {"State", "Running"}}));
    EXPECT_EQ(InitStatus(), 1);
}

// In each case the start ends without the service running, and the task marks Init status 2 in the
// [Init] section under the request lock.
TEST_F(ManagerTest, AFailedServiceOperationSetsInitStatus2) {
    const struct {
        const char* name;
        std::vector<Step> startScript;
        const char* reported;  // Init status 2 reads "Failed" only while the service is down
    } cases[] = {
        {"exit code", {{SERVICE_START_PENDING}, {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 3}}, "Failed"},
        {"signal", {{SERVICE_STOPPED, ERROR_PROCESS_ABORTED}}, "Failed"},
        {"never running", {{SERVICE_START_PENDING, 0, 0, 200000}}, "Stopped"},  // 60 s of pauses, then 258
    };
    for (const auto& c : cases) {
        m_Backend->ScriptStart(kService, c.startScript);
        Init(1, SERVICE_STOPPED);  // queues a start, and the reload below another
        Settled({{"NvmfCreateTarget", nullptr}});
        EXPECT_EQ(InitStatus(), 2) << c.name;
        EXPECT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{1})
            << c.name << ": the failure leaves the second start queued";
        // This request succeeds, so it runs that start again; the next case
        // must not begin while it still drives the service.
        EXPECT_EQ(Settled({{"NvmfInitSectionGetStatus", nullptr}}),
                  (Pairs{{"Status", "Succeeded"}, {"State", c.reported}}))
            << c.name;
    }
}

// Without a target, the failed stop has no [Init] section to mark, and no target appears.
TEST_F(ManagerTest, AFailedOperationWithoutATargetMarksNothing) {
    WriteText(ConfigPath(), "no sections\n");
    EXPECT_THROW(m_Manager->InitTarget(m_Dir.Path()), BaseException);
    ASSERT_EQ(m_Manager->Target(), nullptr);
    // The service was not opened either: the stop fails at its first query.
    m_Manager->StopService(nullptr);
    // The stop gathered above was committed by this empty request, which succeeds and so starts
    // the task.
    EXPECT_EQ(Settled({}), Pairs{}) << "an empty request succeeds and starts the task";
    EXPECT_TRUE(m_Manager->PendingServiceOperations().empty());
    EXPECT_EQ(m_Manager->Target(), nullptr);
}

TEST_F(ManagerTest, StartAndStopQueueAndReportTheirOwnPair) {
    Init(0);
    {
        std::vector<unsigned char> out(kBufferSize);
        std::uint32_t size = kBufferSize;
        ResultWriter writer(out.data(), &size);
        m_Manager->StartServiceW(&writer);
        EXPECT_EQ(ReadOutput(out, kBufferSize, size, 0).pairs, (Pairs{{"NvmfStartService", "Succeeded"}}));
        // The writer counts down the remaining size by the bytes the reported pair took.
        EXPECT_EQ(size, kBufferSize - (32 + 17 + 10));
    }
    m_Manager->StopService(nullptr);
    EXPECT_TRUE(m_Manager->PendingServiceOperations().empty()) << "gathered until committed";
    m_Manager->CommitServiceOperations();
    // Codes 1 and 0 sit in the queue in the order in which StartServiceW and StopService gathered
    // them, and only after the commit.
    EXPECT_EQ(m_Manager->PendingServiceOperations(), (std::vector<std::int32_t>{1, 0}));
    // Any successful request starts the task, which then performs the start and the stop in queue
    // order.
    Settled({{"NvmfCreateTarget", nullptr}});
    EXPECT_EQ(ServiceCalls(), (std::vector<Call>{Call::Start, Call::Stop}));
}

// A manager whose service task can be held inside a pause of a start, and
// whose machine calls a hook when "nvmf.conf" is rebuilt (the volume serial
// is read then).
class BusyServiceTaskTest : public ManagerTest {
protected:
    // The hook is swapped out for null before it is called, so it fires once even if the serial is
    // read again; the const_cast is needed because the override is const.
    struct HookedPlatform : TestNvmfCfgPlatform {
        std::function<void()> hook;
        bool GetSystemVolumeSerial(std::uint32_t& serial) const override {
            if (hook) {
                std::exchange(const_cast<HookedPlatform*>(this)->hook, nullptr)();
            }
            return TestNvmfCfgPlatform::GetSystemVolumeSerial(serial);
        }
    };

    void SetUp() override {
        ManagerTest::SetUp();
        FabricGateMgr::Options options;
        options.platform = &m_Hooked;
        options.consolePaths = &m_ConsolePaths;
        // The pause records that the task is pausing, wakes waiters and blocks until EndThePause,
        // with a five-second limit so that a broken test cannot hang.
        options.sleep = [this](milliseconds) {
            std::unique_lock guard(m_Lock);
            m_Pausing = true;
            m_Changed.notify_all();
            m_Changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_Open; });
        };
        m_Manager = std::make_unique<FabricGateMgr>(std::move(options));
    }

    // Returns false if the task has not entered its pause within five seconds.
    bool WaitUntilPausing() {
        std::unique_lock guard(m_Lock);
        return m_Changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_Pausing; });
    }

    void EndThePause() {
        {
            std::lock_guard guard(m_Lock);
            m_Open = true;
        }
        m_Changed.notify_all();
    }

    HookedPlatform m_Hooked;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Pausing = false;
    bool m_Open = false;
};

// A request that fails must leave the service alone, even while the service
// task is still busy with what an earlier request started and takes up
// whatever reaches its queue: here it ends its pause once the failing
// request has queued its stop, and is given time to take that stop.
TEST_F(BusyServiceTaskTest, AFailedRequestNeverReachesARunningServiceTask) {
    // After the pending step the service reports running, so the held task must not fail the
    // start.
    m_Backend->ScriptStart(kService, {{SERVICE_START_PENDING}, {SERVICE_RUNNING}});
    Init(1, SERVICE_STOPPED);  // queues a start
    // This request succeeds, so it starts the task, which performs the queued start and enters its
    // pause.
    ASSERT_EQ(Request({{"NvmfInitSectionGetStatus", nullptr}}).pairs[0], kSucceeded[0]);
    ASSERT_TRUE(WaitUntilPausing()) << "the task pauses while the service starts";
    // The hook runs inside the failing request while the file is rebuilt; it releases the task,
    // then waits up to five seconds for any queued stop (code 0) to be taken.
    m_Hooked.hook = [this] {
        EndThePause();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
            if (std::find(pending.begin(), pending.end(), 0) == pending.end()) {
                break;  // no stop waits in the task's queue (any more)
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    };
    // The listen address is rejected, so the whole request fails after the change has already
    // begun.
    EXPECT_EQ(Request({{"NvmfChangeConfig", nullptr}, {"NvmfSubsystemSectionAddListen", "10.0.0.999"}}).pairs,
              (Pairs{{"Status", "Failed: the parameter is incorrect."}}));
    // A hook reset to null shows that the rebuild path ran, and with it the pause release, during
    // the failing request.
    EXPECT_EQ(m_Hooked.hook, nullptr) << "the change rebuilt the file";
    EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));
    // Only the earlier start ever reached the backend; the failed request's stop was discarded, so
    // the service stays running and the queue is empty.
    EXPECT_EQ(ServiceCalls(), std::vector<Call>{Call::Start});
    SERVICE_STATUS status{};
    ASSERT_EQ(m_Backend->Query(kService, status), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(m_Manager->PendingServiceOperations().empty());
}

}  // namespace
