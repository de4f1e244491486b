// A page space for tests of code that talks to CTarnixSpace: every slot
// answers ERROR_NOT_SUPPORTED or does nothing, so a test overrides only
// the slots it uses.
#pragma once

#include "engine/space/space.h"

namespace CTarnixCoreOld {

// Deriving from this instead of CTarnixSpace lets a test class compile with only its own
// overrides. An unexpected call into a DWORD slot left as is surfaces as an ERROR_NOT_SUPPORTED
// status that the test can assert on.
class CTarnixSpaceStub : public CTarnixSpace {
public:
    // No monitor: callers receive nullptr rather than an error status.
    CTarnixSpaceMonitor* GetMonitor() override { return nullptr; }
    // The buffer and raw-pointer write paths both refuse, as do the forced and asynchronous
    // variants below, so a stubbed space stores no page data.
    DWORD WritePageBuffer(std::uint32_t, const CTarnixBuffer*) override { return ERROR_NOT_SUPPORTED; }
    DWORD WritePage(std::uint32_t, const void*, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD WritePageForce(std::uint32_t, const void*, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD ClearPage(std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD ReadPage(std::uint32_t, void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD ReadPageAsync(std::uint32_t, void*, std::uint32_t, std::uint32_t, TN_SPACE_IO_CALLBACK, void*,
                        std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD WritePageAsync(std::uint32_t, const void*, std::uint32_t, TN_SPACE_IO_CALLBACK, void*,
                         std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD IncrementPageReferenceCounter(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD DecrementPageReferenceCounter(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    // Reserving fails with ERROR_NOT_SUPPORTED and does not write the output page index.
    DWORD ReserveNewPage(std::uint32_t*, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD SaveToDump(CTarnixBuffer*, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD LoadFromDump(CTarnixBuffer*, std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD SetNextPageIndex(std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD TestValidPagesRange(std::uint32_t*, std::uint32_t*) override { return ERROR_NOT_SUPPORTED; }
    // Reports no page as phantom, so code that filters phantom pages treats every page as
    // ordinary; TestSpace in space_test.cpp overrides this with a set.
    bool TestIsPagePhantome(std::uint32_t) override { return false; }
    // Does nothing, so watermark checks have no effect on a stubbed space.
    void CheckWaterMarks(std::uint32_t) override {}
    DWORD QuerySpaceUsage(TN_SPACE_USAGE*) override { return ERROR_NOT_SUPPORTED; }
    DWORD LockPages(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD UnLockPages(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD GetFragmentaionRation(std::uint64_t, std::uint64_t, std::uint32_t*) override { return ERROR_NOT_SUPPORTED; }
};

}  // namespace CTarnixCoreOld
