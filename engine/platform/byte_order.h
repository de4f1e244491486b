// Little-endian loads and stores at byte offsets of stored records. Stored
// formats are defined byte by byte, so records are never cast over buffers.
#pragma once

#include <cstdint>

inline std::uint16_t TnLoadLe16(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

inline std::uint32_t TnLoadLe32(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::uint64_t TnLoadLe64(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint64_t>(TnLoadLe32(bytes)) | static_cast<std::uint64_t>(TnLoadLe32(bytes + 4)) << 32;
}

inline void TnStoreLe16(std::uint8_t* bytes, std::uint16_t value) noexcept {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void TnStoreLe32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline void TnStoreLe64(std::uint8_t* bytes, std::uint64_t value) noexcept {
    TnStoreLe32(bytes, static_cast<std::uint32_t>(value));
    TnStoreLe32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}
