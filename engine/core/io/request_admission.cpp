/*
 * Runs the admission checks for host reads and writes against the device state and the LU table,
 * and returns the error of the first check that fails. Both paths look the slot up through
 * TnPresentLU, require a block count between 1 and TN_CORE_MAX_REQUEST_BLOCKS, and check the range
 * against the LU size. Writes also refuse a read-only device or LU, and reads also refuse a null
 * buffer.
 */
#include "engine/core/io/request_admission.h"

#include "engine/core/io/request_contexts.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// A zero count fails just as an oversized one does; the upper bound is inclusive, so exactly
// TN_CORE_MAX_REQUEST_BLOCKS passes.
bool BlockCountFits(std::uint32_t blocks) noexcept {
    return blocks >= 1 && blocks <= TN_CORE_MAX_REQUEST_BLOCKS;
}

// The blocks [lba, lba + blocks) lie inside the LU; traced in the caller's name.
DWORD CheckLURange(const char* traceName, const TN_CORE_LU_DESCRIPTOR& lu, std::uint64_t lba, std::uint32_t blocks) {
    TN_TRACE_NAME(traceName);
    // With SizeInBlocks 1000, lba 998 with 2 blocks ends at 1000 and fits, while lba 999 with 2
    // blocks ends at 1001 and is refused.
    if (!TnBlockRangeFits(lba, blocks, lu.SizeInBlocks)) {
        TN_ERROR("Address [%llu]+[%u] exceeds LU size [%llu]\n", static_cast<ull>(lba), blocks,
                 static_cast<ull>(lu.SizeInBlocks));
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

}  // namespace

const TN_CORE_LU_DESCRIPTOR* TnPresentLU(const TN_CORE_LU_TABLE& lus, std::uint32_t lun) noexcept {
    // A lun at or past the table size yields null instead of indexing out of the table.
    if (lun >= lus.size()) {
        return nullptr;
    }
    const TN_CORE_LU_DESCRIPTOR& lu = lus[lun];
    // A slot marked in use but with no map counts as absent, so requests to it get ERROR_EMPTY.
    if (!lu.InUse || lu.ReadMap() == nullptr) {
        return nullptr;
    }
    return &lu;
}

DWORD TnCheckWritePossibility(const TN_CORE_ADMISSION_STATE& state, const TN_CORE_LU_TABLE& lus, std::uint32_t lun,
                              std::uint64_t lba, std::uint32_t blocks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CheckWritePossibility");
    // The checks run device-wide first, then per LU, then on the size, and only the first failure
    // is reported; a device that is both not working and read-only reports not working.
    if (!state.Working) {
        TN_ERROR("Device is not working\n");
        return ERROR_BAD_COMMAND;
    }
    if (state.ReadOnly) {
        TN_ERROR("Device is read-only\n");
        return ERROR_BAD_COMMAND;
    }
    const TN_CORE_LU_DESCRIPTOR* lu = TnPresentLU(lus, lun);
    if (lu == nullptr) {
        TN_ERROR("LU [%u] is not present\n", lun);
        return ERROR_EMPTY;
    }
    if (lu->ReadOnly) {
        TN_ERROR("LU %u is read-only\n", lun);
        return ERROR_BAD_COMMAND;
    }
    if (!BlockCountFits(blocks)) {
        TN_ERROR("SizeInBlocks is [%u]\n", blocks);
        return ERROR_INVALID_PARAMETER;
    }
    return CheckLURange(tnScope.Name(), *lu, lba, blocks);
}

DWORD TnCheckReadPossibility(const TN_CORE_ADMISSION_STATE& state, const TN_CORE_LU_TABLE& lus, std::uint32_t lun,
                             std::uint64_t lba, const void* buffer, std::uint32_t blocks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::MultiReadAsyncEx");
    if (!state.Working) {
        TN_ERROR("Core object is not in working state\n");
        return ERROR_INVALID_STATE;
    }
    const TN_CORE_LU_DESCRIPTOR* lu = TnPresentLU(lus, lun);
    if (lu == nullptr) {
        TN_ERROR("LU [%u] is not present\n", lun);
        return ERROR_EMPTY;
    }
    // Reads skip both read-only checks, so a read-only device or snapshot LU still admits reads.
    if (buffer == nullptr) {
        TN_ERROR("pReadBuffer is NULL\n");
        return ERROR_INVALID_ADDRESS;
    }
    if (!BlockCountFits(blocks)) {
        TN_ERROR("SizeInBlocks is %u\n", blocks);
        return ERROR_INVALID_PARAMETER;
    }
    // A read past the LU's end would resolve blocks the LU map does not hold.
    return CheckLURange(tnScope.Name(), *lu, lba, blocks);
}

}  // namespace CTarnixCoreOld
