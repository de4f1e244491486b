// One control request: the handler of every item whose name is a command
// (compared without case) runs in list order; other items are skipped. The
// first failure ends the request with the one pair ("Status", "Failed: "
// and the lower-case system text of its code).
#pragma once

#include <cstdint>
#include <span>

#include "fabricgate/control_handlers.h"
#include "fabricgate/gathered_service_operations.h"
#include "fabricgate/kel_port.h"
#include "fabricgate/request_journal.h"

struct ControlCommand {
    const char* name;
    bool takesValue;  // an item without a value is refused with 87
    bool changes;     // may change the target, the file or the service queue
    ControlHandlers::Handler handler;
};

// All 23 commands, in the order names are compared.
std::span<const ControlCommand> ControlCommands();

// The command named `name` (any case), or null.
const ControlCommand* FindControlCommand(const char* name);

class ControlDispatcher {
public:
    // `manager` serves the handlers; `operations` (the same manager) takes
    // what they gathered for the service when the request ends.
    ControlDispatcher(FabricGateMgr& manager, GatheredServiceOperations& operations, FabricGate* target,
                      ResultWriter& writer)
        : m_Operations(operations), m_Target(target), m_Handlers(manager, target, writer, m_Journal), m_Writer(writer) {}

    // True when no handler failed with a code, so queued service operations
    // may start. Raises only when the failure output does not fit (122),
    // and then every change of the request has been taken back.
    bool Run(const KEL_PORT_PARAMETER* items, std::uint32_t count);

private:
    // Records the target's model as it is before the request's first
    // command that changes things.
    void RecordCheckpoint();

    GatheredServiceOperations& m_Operations;
    FabricGate* const m_Target;
    RequestJournal m_Journal;
    ControlHandlers m_Handlers;
    ResultWriter& m_Writer;
};
