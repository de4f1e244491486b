// Segments without a file.
//
// CTarnixSpaceSegmentStub: a segment of a memory-only space. It counts pages
// like a file segment but stores nothing: writes succeed without effect,
// reads return zeros (nothing stored reads as zeros), and it has no dump
// record. Routines run before the call returns (result 0).
//
// CTarnixSpaceSegmentInvalid: the one segment of the process that stands
// for a segment that cannot be had: index all ones, phantom, never
// initialized. Its operations fail with ERROR_INVALID_STATE (EvalStateSize is 0); the
// counting and locking ones are the base's.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/space/segment.h"

namespace CTarnixCoreOld {

class CTarnixSpaceSegmentStub : public CTarnixSpaceSegment {
public:
    explicit CTarnixSpaceSegmentStub(std::uint32_t index) noexcept;

    DWORD Close() override { return ERROR_SUCCESS; }
    DWORD Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    DWORD PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS& /*parameters*/) override { return ERROR_SUCCESS; }
    DWORD WritePage(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                    std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD WritePageForce(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                         std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD ReadPage(std::uint32_t page, std::uint32_t offsetInPage, void* buffer, std::uint32_t bufferSize,
                   std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD AllocatePage(std::uint32_t page) override;
    DWORD SaveState(CVantStream* /*stream*/) override { return ERROR_SUCCESS; }
    std::uint64_t EvalStateSize() override { return 0; }
    DWORD RestoreState(CVantStream* /*stream*/, const TN_SPACE_SEGMENT_PARAMETERS& /*parameters*/) override {
        return ERROR_SUCCESS;
    }
    // An empty, unlocked stub becomes uninitialized (state normal, pages kept).
    DWORD ResetSegment(bool lastSegment, bool* wasReset) override;

private:
    // The checks of a transfer and the routine's call; `buffer` is zeroed
    // when it is given (a read).
    DWORD Transfer(const char* traceName, const void* buffer, std::uint32_t bufferSize, std::uint32_t size,
                   void* zeroed, TN_SPACE_IO_CALLBACK routine, void* context);
};

class CTarnixSpaceSegmentInvalid : public CTarnixSpaceSegment {
public:
    // The process's one invalid segment, made on first use.
    static CTarnixSpaceSegmentInvalid& Instance();

    DWORD Close() override;
    DWORD Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    DWORD PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    DWORD WritePage(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                    std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD WritePageForce(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer, std::uint32_t bufferSize,
                         std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD ReadPage(std::uint32_t page, std::uint32_t offsetInPage, void* buffer, std::uint32_t bufferSize,
                   std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) override;
    DWORD AllocatePage(std::uint32_t page) override;
    DWORD ReleasePage(std::uint32_t page) override;
    DWORD SaveState(CVantStream* stream) override;
    std::uint64_t EvalStateSize() override { return 0; }
    DWORD RestoreState(CVantStream* stream, const TN_SPACE_SEGMENT_PARAMETERS& parameters) override;
    DWORD ResetSegment(bool lastSegment, bool* wasReset) override;

private:
    CTarnixSpaceSegmentInvalid() noexcept;
};

}  // namespace CTarnixCoreOld
