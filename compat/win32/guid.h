// GUID generation (libuuid) and the 64-bit identifiers folded from GUIDs.
#pragma once

#include "compat/win32/win32_types.h"

namespace compat {

// A new random GUID.
GUID NewGuid() noexcept;

// The two 64-bit halves of `guid` combined by XOR.
std::uint64_t FoldGuid64(const GUID& guid) noexcept;

// FoldGuid64(NewGuid()).
std::uint64_t NewId64() noexcept;

}  // namespace compat
