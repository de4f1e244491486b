// The creation-parameter record as the engine takes it: the host's record
// merged over the engine's defaults, the settings the engine keeps from it,
// and the page-space parameters it fills from it.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/include/tarnix_core.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {


// Defaults, then the first min(host Size, 928) bytes of the host's record;
// a zero map chunk size becomes the block size. No version check: a short
// record keeps the defaults of every field it does not reach.
void TnMergeCreateParameters(const TN_CORE_CREATE_PARAMETERS& host, TN_CORE_CREATE_PARAMETERS* merged) noexcept;

// Writes the merged record back over the host's, min(host Size, 928) bytes.
void TnCopyBackCreateParameters(const TN_CORE_CREATE_PARAMETERS& merged, TN_CORE_CREATE_PARAMETERS* host) noexcept;

// What the engine object keeps of the merged record.
struct TN_CORE_HOST_SETTINGS {
    TN_CORE_PROGRESS_CALLBACK ProgressCallback = nullptr;
    void* ProgressContext = nullptr;
    std::uint64_t CompletionValue = 0;
    std::uint64_t CompletionValueSource = 0;
    TN_CORE_EVENT_CALLBACK EventCallback = nullptr;
    std::uint32_t RequestTimeoutSeconds = 10;
    std::uint32_t Threads = 0;
    std::uint32_t Packets = 0;
    std::uint16_t NumaSelector = 0;
    GROUP_AFFINITY Affinity{};
    std::uint64_t HostValue1 = 0;
    std::uint64_t HostValue2 = 0;
    std::uint32_t SpacePageLimit = 0;  // 0: the space grows with the volume
};
TN_CORE_HOST_SETTINGS TnHostSettingsFrom(const TN_CORE_CREATE_PARAMETERS& merged) noexcept;

GROUP_AFFINITY TnGroupAffinity(const TN_CORE_GROUP_AFFINITY& affinity) noexcept;

// The page space's parameters for the record (`completionSource` must live
// as long as the space). ERROR_INVALID_PARAMETER for a missing or over-long directory or prefix.
DWORD TnFillSpaceParameters(const TN_CORE_CREATE_PARAMETERS& merged, const std::uint64_t* completionSource,
                            TN_SPACE_PARAMETERS* out);

// The create-only decision: the device is opened fully only when
// CacheParameter1 is non-zero and ReadOnly or CacheParameter0 is.
bool TnIsCreateOnly(const TN_CORE_CREATE_PARAMETERS& merged) noexcept;

// Traces the "Creating Vantle device" text of the merged record.
void TnTraceCreationParameters(const char* name, const TN_CORE_CREATE_PARAMETERS& merged);

}  // namespace CTarnixCoreOld
