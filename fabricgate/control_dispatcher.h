// One control request: the handler of every item whose name is a command
// (compared without case) runs in list order; other items are skipped. The
// first failure ends the request with the one pair ("Status", "Failed: "
// and the lower-case system text of its code).
#pragma once

#include <cstdint>
#include <span>

#include "fabricgate/control_handlers.h"
#include "fabricgate/kel_port.h"

struct ControlCommand {
    const char* name;
    bool takesValue;  // an item without a value is refused with 87
    ControlHandlers::Handler handler;
};

// All 23 commands, in the order names are compared.
std::span<const ControlCommand> ControlCommands();

// The command named `name` (any case), or null.
const ControlCommand* FindControlCommand(const char* name);

class ControlDispatcher {
public:
    ControlDispatcher(FabricGateMgr& manager, FabricGate* target, ResultWriter& writer)
        : m_Handlers(manager, target, writer), m_Writer(writer) {}

    // True when no handler failed with a code, so queued service operations
    // may start. Raises only when the failure output does not fit (122).
    bool Run(const KEL_PORT_PARAMETER* items, std::uint32_t count);

private:
    ControlHandlers m_Handlers;
    ResultWriter& m_Writer;
};
