// What the target service should do, given the [Init] status the
// configuration asks for and the state the service reports, and how long
// the service-control task waits between polls. Pure functions: the manager
// queries the state and queues what the decision asks for.
#pragma once

#include <chrono>
#include <cstdint>

#include "compat/win32/win32_types.h"

// Service-control results as the handlers report them.
constexpr std::int32_t kServiceResultStopped = 0;
constexpr std::int32_t kServiceResultRunning = 1;
constexpr std::int32_t kServiceResultFailed = 2;
constexpr std::int32_t kServiceResultPending = 3;

// Actions of CheckServiceStatusAndPerformAction.
constexpr std::uint32_t kServiceActionApply = 0;
constexpr std::uint32_t kServiceActionReport = 1;

// An operation to queue; Stop and Start carry their queue codes 0 and 1.
enum class ServiceOperation : std::int32_t { None = -1, Stop = 0, Start = 1 };

struct ServiceDecision {
    std::int32_t result;
    ServiceOperation queue;
    bool operator==(const ServiceDecision&) const = default;
};

// Init status 0 wants the service stopped, 1 running, 2 marks a failed
// start or stop; the report action never queues anything, and an action
// other than apply or report gives Stopped.
ServiceDecision DecideServiceAction(std::int32_t initStatus, DWORD serviceState, std::uint32_t action);

// "Stopped", "Running", "Failed", "Pending"; null for any other value.
const char* ServiceResultText(std::int32_t result);

// The pause between two polls of a pending service: a tenth of its wait
// hint, kept within 100 ms and 10 s so a zero hint cannot spin and a huge
// one cannot stall.
std::chrono::milliseconds ServicePollDelay(DWORD waitHintMs);

// How long one start or stop may take before the task gives up on it.
constexpr std::chrono::seconds kServiceWaitLimit{60};
