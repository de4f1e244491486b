// `StorageHost powerloss`: the device as a power loss would leave it at
// chosen page writes, opened and checked (see crashtest.h).
#pragma once

#include <ostream>

#include "crash_options.h"

namespace StorageHost {

int PowerLossCommand(Crash::Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace StorageHost
