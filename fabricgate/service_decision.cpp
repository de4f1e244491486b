/*
 * Maps the configured Init status, the reported service state and the action to a result and at
 * most one operation to queue. Only the apply action ever queues an operation. The file also names
 * the results and spaces out polls.
 */
#include "fabricgate/service_decision.h"

#include <algorithm>

#include "compat/win32/service_control.h"

namespace {

bool IsTransitional(DWORD state) {
    // Start pending is tested separately by the callers, so every pending state gives Pending.
    return state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// Init status 0: the service should not run.
ServiceDecision WantStopped(DWORD state, bool apply) {
    // A paused service counts as stopped.
    if (state == SERVICE_STOPPED || state == SERVICE_PAUSED) {
        return {kServiceResultStopped, ServiceOperation::None};
    }
    if (state == SERVICE_START_PENDING || IsTransitional(state)) {
        return {kServiceResultPending, ServiceOperation::None};
    }
    if (state == SERVICE_RUNNING) {
        // Only apply stops a running service; report answers Stopped and queues nothing.
        return apply ? ServiceDecision{kServiceResultPending, ServiceOperation::Stop}
                     : ServiceDecision{kServiceResultStopped, ServiceOperation::None};
    }
    // Any state not listed above, such as 0, gives Failed.
    return {kServiceResultFailed, ServiceOperation::None};
}

// Init status 1: the service should run.
ServiceDecision WantRunning(DWORD state, bool apply) {
    if (state == SERVICE_STOPPED || state == SERVICE_PAUSED) {
        // Apply answers Running as soon as the start is queued; report answers Stopped.
        return apply ? ServiceDecision{kServiceResultRunning, ServiceOperation::Start}
                     : ServiceDecision{kServiceResultStopped, ServiceOperation::None};
    }
    if (state == SERVICE_START_PENDING || IsTransitional(state)) {
        return {kServiceResultPending, ServiceOperation::None};
    }
    if (state == SERVICE_RUNNING) {
        return {kServiceResultRunning, ServiceOperation::None};
    }
    return {kServiceResultFailed, ServiceOperation::None};
}

}  // namespace

ServiceDecision DecideServiceAction(std::int32_t initStatus, DWORD serviceState, std::uint32_t action) {
    // An unknown action gives Stopped whatever the Init status or state.
    if (action != kServiceActionApply && action != kServiceActionReport) {
        return {kServiceResultStopped, ServiceOperation::None};
    }
    const bool apply = action == kServiceActionApply;
    switch (initStatus) {
        case 0:
            return WantStopped(serviceState, apply);
        case 1:
            return WantRunning(serviceState, apply);
        case 2:  // a failed operation shows while the service is down
            return {serviceState == SERVICE_STOPPED || serviceState == SERVICE_PAUSED ? kServiceResultFailed
                                                                                      : kServiceResultStopped,
                    ServiceOperation::None};
        default:
            return {kServiceResultStopped, ServiceOperation::None};
    }
}

const char* ServiceResultText(std::int32_t result) {
    static const char* const kTexts[] = {"Stopped", "Running", "Failed", "Pending"};
    // The indexes match kServiceResultStopped to kServiceResultPending (0 to 3); the range check
    // keeps other values off the table.
    return result >= 0 && result < 4 ? kTexts[result] : nullptr;
}

std::chrono::milliseconds ServicePollDelay(DWORD waitHintMs) {
    using std::chrono::milliseconds;
    // This takes an integer tenth of the hint, then clamps it: 999 gives 99 and then 100, 30000
    // gives 3000, and 0xFFFFFFFF gives 429496729 and then 10000.
    return std::clamp(milliseconds(waitHintMs / 10), milliseconds(100), milliseconds(10000));
}
