// Numbers on StorageHost's command lines: decimal digits only, no sign, no
// overflow.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace StorageHost {

inline bool ParseDecimal(const std::string& text, std::uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, *out);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

}  // namespace StorageHost
