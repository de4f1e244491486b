// The admission tests of block requests: what a host read or write must
// pass before a request context is taken. Failures return before anything
// is queued, so the host's callback is never called for them.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/lus/lu_table.h"

namespace CTarnixCoreOld {

// The device-wide state the tests look at.
struct TN_CORE_ADMISSION_STATE {
    bool Working = false;
    bool ReadOnly = false;  // opened read-only, set read-only, or switched after a failure
};

// 22 when the device is not working or read-only, 4306 for a missing LU,
// 22 for a read-only LU, 87 for 0 or more than 256 blocks or a range outside
// the LU; otherwise 0.
DWORD TnCheckWritePossibility(const TN_CORE_ADMISSION_STATE& state, const TN_CORE_LU_TABLE& lus, std::uint32_t lun,
                              std::uint64_t lba, std::uint32_t blocks);

// 5023 when the device is not working, 4306 for a missing LU, 487 for a null
// buffer, 87 for 0 or more than 256 blocks or a range outside the LU;
// otherwise 0.
DWORD TnCheckReadPossibility(const TN_CORE_ADMISSION_STATE& state, const TN_CORE_LU_TABLE& lus, std::uint32_t lun,
                             std::uint64_t lba, const void* buffer, std::uint32_t blocks);

// The slot of `lun` when it holds an LU with a map, else null.
const TN_CORE_LU_DESCRIPTOR* TnPresentLU(const TN_CORE_LU_TABLE& lus, std::uint32_t lun) noexcept;

}  // namespace CTarnixCoreOld
