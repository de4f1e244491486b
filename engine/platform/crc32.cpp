#include "engine/platform/crc32.h"

#include <zlib.h>

std::uint32_t TnCrc32Update(std::uint32_t crc, const void* data, std::uint32_t length) noexcept {
    // zlib's null buffer means "give the initial value", so guard it here.
    if (data == nullptr || length == 0) {
        return crc;
    }
    // zlib inverts the register on the way in and out; our register is the
    // complement of its result, so complement on both sides.
    return ~static_cast<std::uint32_t>(::crc32(~crc, static_cast<const Bytef*>(data), length));
}

std::uint32_t TnCrc32(const void* data, std::uint32_t length) noexcept {
    return TnCrc32Update(TN_CRC32_INITIAL, data, length);
}

std::uint32_t TnCrc32WithFieldZeroed(const void* data, std::uint32_t length, std::uint32_t fieldOffset) noexcept {
    static constexpr std::uint8_t kZero[TN_CRC32_FIELD_SIZE] = {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t after = fieldOffset + TN_CRC32_FIELD_SIZE;
    std::uint32_t crc = TnCrc32(bytes, fieldOffset);
    crc = TnCrc32Update(crc, kZero, sizeof(kZero));
    return TnCrc32Update(crc, bytes + after, length - after);
}
