// TnCrc32: the checksum of the engine's stored headers and dumps. It is the
// standard reflected CRC-32 (polynomial 0xEDB88320) started at 0xFFFFFFFF
// whose register is returned WITHOUT the final inversion, i.e. the bitwise
// complement of the usual CRC-32: "" -> 0xFFFFFFFF, "abc" -> 0xCADBBE3D.
// Stored values on disk depend on this; keep every caller on these functions.
// Stateless and thread-safe.
#pragma once

#include <cstdint>

constexpr std::uint32_t TN_CRC32_INITIAL = 0xFFFFFFFFu;

// The checksum of `length` bytes at `data`. A null `data` counts as empty.
std::uint32_t TnCrc32(const void* data, std::uint32_t length) noexcept;

// Continues a checksum: TnCrc32Update(TnCrc32(a), b) == TnCrc32(a followed by
// b), and TnCrc32Update(TN_CRC32_INITIAL, x) == TnCrc32(x). Lets a caller
// checksum a header "with its CRC field taken as 0" without copying it.
std::uint32_t TnCrc32Update(std::uint32_t crc, const void* data, std::uint32_t length) noexcept;

// The size of a stored CRC field: a little-endian u32.
constexpr std::uint32_t TN_CRC32_FIELD_SIZE = 4;

// The checksum of `length` bytes at `data` with the 4-byte field at
// `fieldOffset` taken as 0, whatever it holds: how every stored header seals
// itself and is checked against the CRC it carries. Needs fieldOffset + 4 <=
// length.
std::uint32_t TnCrc32WithFieldZeroed(const void* data, std::uint32_t length, std::uint32_t fieldOffset) noexcept;
