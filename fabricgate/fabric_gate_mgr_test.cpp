#include <gtest/gtest.h>

#include "compat/win32/win32_errors.h"
#include "fabricgate/fabric_gate_mgr_test_support.h"
#include "fabricgate/service_decision.h"

namespace {

using std::chrono::milliseconds;

TEST_F(ManagerTest, InitTargetSetsThePathsAndAssignsThemAgainOnASecondCall) {
    Init(0);
    EXPECT_EQ(m_Manager->ConfigurationPath(), ConfigPath());
    EXPECT_EQ(m_Manager->DefaultConfigurationPath(), DefaultPath());
    EXPECT_EQ(m_Manager->LogsFolder(), m_Dir.path() / "logs");
    m_Manager->InitTarget(m_Dir.path());
    EXPECT_EQ(m_Manager->ConfigurationPath(), ConfigPath());
    EXPECT_EQ(m_Manager->DefaultConfigurationPath(), DefaultPath());
    EXPECT_EQ(m_Backend->Count(Call::Open), 1u) << "the service stays open";
}

TEST_F(ManagerTest, InitTargetRaisesWhatStopsIt) {
    const auto raised = [&]() -> std::pair<std::uint32_t, std::string> {
        try {
            m_Manager->InitTarget(m_Dir.path());
        } catch (const BaseException& error) {
            return {error.Code(), error.Source()};
        }
        return {0, ""};
    };
    EXPECT_EQ(raised(), (std::pair<std::uint32_t, std::string>{ERROR_PATH_NOT_FOUND, "FabricGateMgr::InitTarget"}));
    WriteText(ConfigPath(), ConfigText(0));
    m_Backend->FailCall(Call::Open, 1, ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(raised(), (std::pair<std::uint32_t, std::string>{ERROR_SERVICE_DOES_NOT_EXIST, "WinService::Open"}));
    WriteText(ConfigPath(), "no sections\n");
    EXPECT_EQ(raised().first, kStatusNotFound);
    EXPECT_NE(m_Manager->Target(), nullptr) << "the target is made before the parse fails";
    WriteText(ConfigPath(), ConfigText(0));
    EXPECT_EQ(raised().first, 0u);
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1");
}

TEST_F(ManagerTest, TheHostProgramsDirectoryIsTheDefaultBase) {
    try {
        m_Manager->InitTarget();
    } catch (const BaseException&) {
        // no nvmf.conf beside the test program
    }
    EXPECT_EQ(m_Manager->BaseDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

// The manager applies and reports what the decision table says, for every
// Init status, service state and action.
TEST_F(ManagerTest, CheckServiceStatusFollowsTheDecisionTable) {
    Init(0);
    for (std::int32_t initStatus : {0, 1, 2, 3}) {
        for (DWORD state = 1; state <= 8; ++state) {
            for (std::uint32_t action : {kServiceActionApply, kServiceActionReport, 2u}) {
                m_Manager->Target()->GetInitSection()->SetStatus(initStatus);
                m_Backend->SetStatus(kService, Step{state});
                const std::size_t before = m_Manager->PendingServiceOperations().size();
                const std::int32_t result = m_Manager->CheckServiceStatusAndPerformAction(action);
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
    m_Backend->FailCall(Call::Query, m_Backend->Count(Call::Query) + 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Request({{"NvmfInitSectionGetStatus", nullptr}}).pairs,
              (Pairs{{"Status", "Failed: access is denied."}}));
}

TEST_F(ManagerTest, TheTaskStartsTheServiceThatInitAsksFor) {
    m_Backend->ScriptStart(kService, {{SERVICE_START_PENDING, 0, 0, 3000}, {SERVICE_RUNNING}});
    Init(1, SERVICE_STOPPED);
    EXPECT_EQ(Settled({{"NvmfInitSectionGetStatus", nullptr}}), (Pairs{{"Status", "Succeeded"}, {"State", "Stopped"}}));
    EXPECT_EQ(ServiceCalls(), std::vector<Call>{Call::Start});
    EXPECT_EQ(m_Sleeps, std::vector<milliseconds>{milliseconds(300)});
    EXPECT_EQ(Settled({{"NvmfInitSectionGetStatus", nullptr}}), (Pairs{{"Status", "Succeeded"}, {"State", "Running"}}));
    EXPECT_EQ(InitStatus(), 1);
}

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
        Init(1, SERVICE_STOPPED);
        Settled({{"NvmfCreateTarget", nullptr}});
        EXPECT_EQ(InitStatus(), 2) << c.name;
        EXPECT_EQ(Request({{"NvmfInitSectionGetStatus", nullptr}}).pairs,
                  (Pairs{{"Status", "Succeeded"}, {"State", c.reported}}))
            << c.name;
    }
}

TEST_F(ManagerTest, AFailedOperationWithoutAnInitSectionMarksNothing) {
    WriteText(ConfigPath(), "no sections\n");
    EXPECT_THROW(m_Manager->InitTarget(m_Dir.path()), BaseException);
    ASSERT_NE(m_Manager->Target(), nullptr);
    ASSERT_EQ(m_Manager->Target()->GetInitSection(), nullptr);
    // The change queues its stop, then fails: nothing to write.
    EXPECT_EQ(Request({{"NvmfChangeConfig", nullptr}}).pairs,
              (Pairs{{"Status", "Failed: element not found."}}));
    ASSERT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{0});
    m_Backend->FailCall(Call::Query, m_Backend->Count(Call::Query) + 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Settled({{"NvmfSubsystemSectionGetNqn", nullptr}}), kSucceeded);
    EXPECT_EQ(m_Manager->Target()->GetInitSection(), nullptr);
    EXPECT_TRUE(m_Manager->PendingServiceOperations().empty());
}

TEST_F(ManagerTest, StartAndStopQueueAndReportTheirOwnPair) {
    Init(0);
    {
        std::vector<unsigned char> out(kBufferSize);
        std::uint32_t size = kBufferSize;
        ResultWriter writer(out.data(), &size);
        m_Manager->StartServiceW(&writer);
        EXPECT_EQ(ReadOutput(out, kBufferSize, size, 0).pairs, (Pairs{{"NvmfStartService", "Succeeded"}}));
        EXPECT_EQ(size, kBufferSize - (32 + 17 + 10));
    }
    m_Manager->StopService(nullptr);
    EXPECT_EQ(m_Manager->PendingServiceOperations(), (std::vector<std::int32_t>{1, 0}));
    Settled({{"NvmfCreateTarget", nullptr}});
    EXPECT_EQ(ServiceCalls(), (std::vector<Call>{Call::Start, Call::Stop}));
}

}  // namespace
