// CTarnixHash: the engine's content hash, unkeyed BLAKE2b with a 32-byte
// digest. Deduplication and data checks compare these digests, so the
// function must never change. Stateless: any number of threads may query.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_HASH_SIZE = 32;

class CTarnixHash : public CTarnixBase {
public:
    CTarnixHash();
    ~CTarnixHash() override;

    // Writes the digest of `length` bytes at `data` to `out`. 0; ERROR_INVALID_ADDRESS when out
    // is null, or data is null with a non-zero length.
    DWORD Query(const void* data, std::uint32_t length, std::uint8_t out[TN_HASH_SIZE]) const;
};

}  // namespace CTarnixCoreOld
