// Test and benchmark support: a map callback whose operations all succeed
// and do nothing; fakes override what their test looks at.
#pragma once

#include "engine/maps/map_callback.h"

namespace CTarnixCoreOld {

// Every operation returns ERROR_SUCCESS, and the reserve, reference and unmap calls change
// nothing, so a test sees only what its fake overrides.
class TnIdleMapCallback : public CTarnixCoreMapCallback {
public:
    // Public and virtual, unlike the base's protected destructor, so a fake can be deleted through
    // this type.
    virtual ~TnIdleMapCallback() = default;
    DWORD ReserveMapChunk(std::uint16_t, std::uint32_t, Tarnix::MAP_CHUNK*, std::uint64_t*, std::int32_t*) override {
        return ERROR_SUCCESS;
    }
    DWORD RemoveMapChunk(std::uint16_t, std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD ReserveVMapChunk(Tarnix::MAP_CHUNK*, std::uint32_t, PAGE_ADDRESS*, std::uint32_t) override {
        return ERROR_SUCCESS;
    }
    DWORD RemoveVMapChunk(std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD ReferencePage(std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD DereferencePage(std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD UnmapVirtualLBA(std::uint64_t, std::int32_t*) override { return ERROR_SUCCESS; }
    DWORD AddToDereferenceList(std::uint32_t, std::int32_t) override { return ERROR_SUCCESS; }
    // Clears *address so the caller reads a value-initialized page address, not leftover bytes.
    DWORD GetVirtualLBAAddress(std::uint64_t, PAGE_ADDRESS* address) override {
        *address = {};
        return ERROR_SUCCESS;
    }
    // Marks every read zero-filled but never writes the buffer, so the inherited
    // PageReadBlocksCheck flags each range zero-filled.
    DWORD PageReadBlockCheck(std::uint32_t, std::uint32_t, void*, std::uint32_t, bool* zeroFilled,
                             std::uint32_t) override {
        *zeroFilled = true;
        return ERROR_SUCCESS;
    }
    // A 0 answer never cancels, and IsCanceled below never reports a cancel, so any operation runs
    // to its end.
    std::int32_t ReportProgress(std::uint8_t, std::uint64_t, std::uint64_t) override { return 0; }
    bool IsCanceled() override { return false; }
    bool IsPageExisting(std::uint32_t) override { return true; }
};

}  // namespace CTarnixCoreOld
