/*
 * Makes random GUIDs with libuuid's uuid_generate_random and turns a GUID's 16 bytes into a 64-bit
 * identifier by XORing its two 8-byte halves.
 */
#include "compat/win32/guid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace compat {

GUID NewGuid() noexcept {
    uuid_t raw;
    uuid_generate_random(raw);
    GUID guid;
    static_assert(sizeof(raw) == sizeof(guid));
    std::memcpy(&guid, raw, sizeof(guid));
    return guid;
}

std::uint64_t FoldGuid64(const GUID& guid) noexcept {
    std::uint64_t halves[2];
    std::memcpy(halves, &guid, sizeof(halves));
    return halves[0] ^ halves[1];
}

std::uint64_t NewId64() noexcept { return FoldGuid64(NewGuid()); }

}  // namespace compat
