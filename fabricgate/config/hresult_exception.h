// A BaseException whose code the system can describe: GetText() looks the
// code up in the system message table (and, for 12000 to 12200, in the
// internet library's table when the process has it loaded).
#pragma once

#include "fabricgate/config/base_exception.h"

class HresultException : public BaseException {
public:
    using BaseException::BaseException;

    // The system text with trailing CR, LF and full stops replaced by one
    // full stop, or "Unknown error 0x%08x." when the system has none.
    const char* GetText() const override;
};
