// CTarnixLbaUpdateLocks: what keeps one LBA's open-page entry and its LU-map
// entry changing together. Two writes of the same (LU, LBA) take the same
// lock, so the packer and the map see them in the same order; writes of
// other LBAs mostly take other locks and update the maps side by side.
#pragma once

#include <array>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixLbaUpdateLocks {
public:
    // Many more than request workers, so that two workers rarely meet: a
    // stripe is held across the whole map update, chunk changes included,
    // so a worker that meets another waits out all of it (64 stripes made
    // that common at 8 workers).
    static constexpr std::uint32_t kStripes = 1024;

    // Creates every lock; the first failure is returned.
    DWORD Create();

    // The lock of (lun, lba): always the same one; neighbouring LBAs of an
    // LU, and the same LBA of neighbouring LUs, have different ones.
    static std::uint32_t StripeOf(std::uint16_t lun, std::uint64_t lba) noexcept {
        return static_cast<std::uint32_t>((lba + std::uint64_t{lun} * kLunStride) % kStripes);
    }
    CTarnixCritical* For(std::uint16_t lun, std::uint64_t lba) noexcept { return &m_Stripes[StripeOf(lun, lba)]; }

private:
    // Odd, and not 1 or kStripes - 1: LU n's LBA k and LU n + 1's LBA k +- 1 differ.
    static constexpr std::uint64_t kLunStride = 37;

    std::array<CTarnixCritical, kStripes> m_Stripes;
};

}  // namespace CTarnixCoreOld
