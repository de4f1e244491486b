#include "engine/platform/hash.h"

#include <blake2.h>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

CTarnixHash::CTarnixHash() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixHash::CTarnixHash");
}

CTarnixHash::~CTarnixHash() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixHash::~CTarnixHash");
}

DWORD CTarnixHash::Query(const void* data, std::uint32_t length, std::uint8_t out[TN_HASH_SIZE]) const {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixHash::Query", "0x%p, %u, 0x%p", data, length,
                         static_cast<void*>(out));
    if (out == nullptr || (data == nullptr && length != 0)) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    // libb2 refuses only bad arguments, which the checks above exclude; a
    // refusal would leave `out` unwritten, so it is still reported.
    if (blake2b(out, data, nullptr, TN_HASH_SIZE, length, 0) != 0) {
        TN_ERROR("blake2b( 0x%p, 0x%p, %u ) failed\r\n", static_cast<void*>(out), data, length);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
