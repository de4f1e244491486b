/*
 * Checks DecideServiceAction against a table written out in full, for every combination of Init
 * status -1 to 3, service state 0 to 8 and the actions apply, report and 2. The file also checks
 * the result texts and the poll-delay bounds.
 */
#include <array>
#include <tuple>

#include <gtest/gtest.h>

#include "fabricgate/service_decision.h"

namespace {

// These are results with nothing queued; the two below are the only queueing decisions the table
// expects.
constexpr ServiceDecision S{kServiceResultStopped, ServiceOperation::None};
constexpr ServiceDecision R{kServiceResultRunning, ServiceOperation::None};
constexpr ServiceDecision F{kServiceResultFailed, ServiceOperation::None};
constexpr ServiceDecision P{kServiceResultPending, ServiceOperation::None};
constexpr ServiceDecision QueueStop{kServiceResultPending, ServiceOperation::Stop};
constexpr ServiceDecision QueueStart{kServiceResultRunning, ServiceOperation::Start};

struct Row {
    std::int32_t initStatus;
    std::uint32_t action;
    // By service state 0 (not a state) to 8 (not a state); 1 stopped,
    // 2 start pending, 3 stop pending, 4 running, 5 continue pending,
    // 6 pause pending, 7 paused.
    std::array<ServiceDecision, 9> byState;
};

// There is one row per Init status and action pair that the table lists; any other pair falls to S
// in Expected.
constexpr Row kTable[] = {
    {0, kServiceActionApply, {F, S, P, P, QueueStop, P, P, S, F}},
    {0, kServiceActionReport, {F, S, P, P, S, P, P, S, F}},
    {1, kServiceActionApply, {F, QueueStart, P, P, R, P, P, QueueStart, F}},
    {1, kServiceActionReport, {F, S, P, P, R, P, P, S, F}},
    {2, kServiceActionApply, {S, F, S, S, S, S, S, F, S}},
    {2, kServiceActionReport, {S, F, S, S, S, S, S, F, S}},
};

ServiceDecision Expected(std::int32_t initStatus, DWORD state, std::uint32_t action) {
    for (const Row& row : kTable) {
        if (row.initStatus == initStatus && row.action == action) {
            // state is below 9 for every generated case, so the index stays within byState.
            return row.byState[state];
        }
    }
    return S;  // other Init statuses and other actions
}

class ServiceDecisionTable : public testing::TestWithParam<std::tuple<std::int32_t, DWORD, std::uint32_t>> {};

TEST_P(ServiceDecisionTable, MatchesTheTable) {
    const auto [initStatus, state, action] = GetParam();
    const ServiceDecision decision = DecideServiceAction(initStatus, state, action);
    const ServiceDecision expected = Expected(initStatus, state, action);
    EXPECT_EQ(decision.result, expected.result);
    EXPECT_EQ(decision.queue, expected.queue);
}

// 5 statuses × 9 states × 3 actions make 135 cases; statuses -1 and 3 and action 2 check the
// fallback to Stopped.
INSTANTIATE_TEST_SUITE_P(InitStatusByStateByAction, ServiceDecisionTable,
                         testing::Combine(testing::Values(-1, 0, 1, 2, 3), testing::Range<DWORD>(0, 9),
                                          testing::Values(kServiceActionApply, kServiceActionReport, 2u)));

TEST(ServiceDecision, ResultTextsCoverOnlyTheFourResults) {
    EXPECT_STREQ(ServiceResultText(0), "Stopped");
    EXPECT_STREQ(ServiceResultText(1), "Running");
    EXPECT_STREQ(ServiceResultText(2), "Failed");
    EXPECT_STREQ(ServiceResultText(3), "Pending");
    // Values on both sides of the 0 to 3 range give null.
    EXPECT_EQ(ServiceResultText(-1), nullptr);
    EXPECT_EQ(ServiceResultText(4), nullptr);
    EXPECT_EQ(ServiceResultText(7), nullptr);
}

TEST(ServiceDecision, PollDelayIsATenthOfTheHintWithinBounds) {
    const struct {
        DWORD hint;
        long long delayMs;
    } cases[] = {
        {0, 100}, {999, 100}, {1000, 100}, {1010, 101}, {30000, 3000}, {100000, 10000}, {0xFFFFFFFFu, 10000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServicePollDelay(c.hint).count(), c.delayMs) << c.hint;
    }
}

}  // namespace
