/*
 * Implements the two segment kinds that need no file. A stub records its geometry once in
 * Initialize. It routes each write and read through Transfer, which checks the buffer, zero-fills
 * reads and runs the completion routine before returning. It leaves page counting to the base's
 * CountAllocatedPage, and ResetSegment releases it between the base's BeginRelease and EndRelease.
 * The invalid segment is a single function-local instance whose operations each trace their entry
 * and return ERROR_INVALID_STATE.
 */
#include "engine/space/segment_stub.h"

#include <cstring>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

CTarnixSpaceSegmentStub::CTarnixSpaceSegmentStub(std::uint32_t index) noexcept : CTarnixSpaceSegment(index) {
    // A new stub starts in the normal state, the same state ResetSegment restores.
    m_State.store(TN_SPACE_SEGMENT_STATE_NORMAL, std::memory_order_relaxed);
}

DWORD CTarnixSpaceSegmentStub::Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentStub::Initialize", "%u, %u, %u", firstPage,
                         parameters.Pages, parameters.PageSize);
    // A repeated Initialize only warns and succeeds; the first geometry stays.
    if (IsInitialized()) {
        TN_WARNING("Space segment '%u' is already initiallized!\r\n", m_Index);
        TN_RETURN(ERROR_SUCCESS);
    }
    // The geometry is stored before m_Initialized, all with release order, so a reader that loads
    // m_Initialized as true with acquire order also sees these values.
    m_FirstPage.store(firstPage, std::memory_order_release);
    m_Pages.store(parameters.Pages, std::memory_order_release);
    m_PageSize.store(parameters.PageSize, std::memory_order_release);
    m_State.store(TN_SPACE_SEGMENT_STATE_NORMAL, std::memory_order_release);
    m_Initialized.store(true, std::memory_order_release);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmentStub::Transfer(const char* traceName, const void* buffer, std::uint32_t bufferSize,
                                        std::uint32_t size, void* zeroed, TN_SPACE_IO_CALLBACK routine, void* context) {
    TN_TRACE_NAME(traceName);
    // Size 0 means the whole buffer: a 16384-byte buffer with size 0 moves 16384 bytes, and the
    // routine is told 16384.
    if (size == 0) {
        size = bufferSize;
    }
    // A null buffer or a size past the buffer's end fails before anything is zeroed or the routine
    // runs, e.g. size 200 in a 100-byte buffer.
    if (buffer == nullptr || bufferSize < size) {
        TN_ERROR("Buffer [0x" TN_PTR ", %u] too small [%u].\r\n", TnPtr(buffer), bufferSize, size);
        return ERROR_INVALID_PARAMETER;
    }
    // Only the first `size` bytes are zeroed, and only for reads, which pass their buffer here.
    if (zeroed != nullptr) {
        std::memset(zeroed, 0, size);
    }
    if (routine != nullptr) {
        // The routine runs on the caller's thread before Transfer returns, always with
        // ERROR_SUCCESS.
        routine(context, size, ERROR_SUCCESS);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentStub::WritePage(std::uint32_t /*page*/, std::uint32_t /*offsetInPage*/, const void* buffer,
                                         std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                         void* context) {
    // Page and offset are ignored, and a null `zeroed` leaves the caller's data untouched.
    return Transfer("CTarnixCoreOld::CTarnixSpaceSegmentStub::WritePage", buffer, bufferSize, size, nullptr, routine,
                    context);
}

DWORD CTarnixSpaceSegmentStub::WritePageForce(std::uint32_t /*page*/, std::uint32_t /*offsetInPage*/,
                                              const void* buffer, std::uint32_t bufferSize, std::uint32_t size,
                                              TN_SPACE_IO_CALLBACK routine, void* context) {
    return Transfer("CTarnixCoreOld::CTarnixSpaceSegmentStub::WritePageForce", buffer, bufferSize, size, nullptr,
                    routine, context);
}

DWORD CTarnixSpaceSegmentStub::ReadPage(std::uint32_t /*page*/, std::uint32_t /*offsetInPage*/, void* buffer,
                                        std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                        void* context) {
    // The read buffer is both the checked buffer and the zero-fill target.
    return Transfer("CTarnixCoreOld::CTarnixSpaceSegmentStub::ReadPage", buffer, bufferSize, size, buffer, routine,
                    context);
}

DWORD CTarnixSpaceSegmentStub::AllocatePage(std::uint32_t page) {
    // The base does the page counting, including the ERROR_DISK_FULL result once every page of the
    // segment is counted.
    return CountAllocatedPage("CTarnixCoreOld::CTarnixSpaceSegmentStub::AllocatePage", page);
}

DWORD CTarnixSpaceSegmentStub::ResetSegment(bool lastSegment, bool* wasReset) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentStub::ResetSegment", "%d", static_cast<int>(lastSegment));
    // wasReset is cleared first, so it is false on every path that does not release.
    if (wasReset != nullptr) {
        *wasReset = false;
    }
    // When BeginRelease declines, as the tests show for a segment with a counted page or a held
    // lock, nothing changes and the result is still ERROR_SUCCESS.
    if (!BeginRelease(tnScope.Name())) {
        TN_RETURN(ERROR_SUCCESS);
    }
    // m_Initialized and the state change only between BeginRelease and EndRelease, and EndRelease
    // must follow on this path.
    m_Initialized.store(false, std::memory_order_release);
    m_State.store(TN_SPACE_SEGMENT_STATE_NORMAL, std::memory_order_release);
    EndRelease();
    if (wasReset != nullptr) {
        *wasReset = true;
    }
    TN_RETURN(ERROR_SUCCESS);
}

// The index is TN_SPACE_SEGMENT_INVALID_INDEX and the state is phantom; the constructor is
// private, so Instance is the only way to get one.
CTarnixSpaceSegmentInvalid::CTarnixSpaceSegmentInvalid() noexcept : CTarnixSpaceSegment(TN_SPACE_SEGMENT_INVALID_INDEX) {
    m_State.store(TN_SPACE_SEGMENT_STATE_PHANTOM, std::memory_order_relaxed);
}

CTarnixSpaceSegmentInvalid& CTarnixSpaceSegmentInvalid::Instance() {
    // A function-local static is built on the first call, with initialization that C++ makes
    // thread-safe, and every later call returns the same object.
    static CTarnixSpaceSegmentInvalid invalid;
    return invalid;
}

// Every operation of the invalid segment: its entry line, its failure line, 5023.
#define TN_INVALID_SEGMENT_OPERATION(name)                              \
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmentInvalid::" name); \
    TN_RETURN(ERROR_INVALID_STATE)

DWORD CTarnixSpaceSegmentInvalid::Close() { TN_INVALID_SEGMENT_OPERATION("Close"); }

DWORD CTarnixSpaceSegmentInvalid::Initialize(std::uint32_t, const TN_SPACE_SEGMENT_PARAMETERS&) {
    TN_INVALID_SEGMENT_OPERATION("Initialize");
}

DWORD CTarnixSpaceSegmentInvalid::PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS&) {
    TN_INVALID_SEGMENT_OPERATION("PrepareSegment");
}

DWORD CTarnixSpaceSegmentInvalid::WritePage(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t,
                                            TN_SPACE_IO_CALLBACK, void*) {
    TN_INVALID_SEGMENT_OPERATION("WritePage");
}

DWORD CTarnixSpaceSegmentInvalid::WritePageForce(std::uint32_t, std::uint32_t, const void*, std::uint32_t,
                                                 std::uint32_t, TN_SPACE_IO_CALLBACK, void*) {
    TN_INVALID_SEGMENT_OPERATION("WritePageForce");
}

// No invalid operation calls the routine, so a caller learns of the failure from the returned code
// alone.
DWORD CTarnixSpaceSegmentInvalid::ReadPage(std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t,
                                           TN_SPACE_IO_CALLBACK, void*) {
    TN_INVALID_SEGMENT_OPERATION("ReadPage");
}

DWORD CTarnixSpaceSegmentInvalid::AllocatePage(std::uint32_t) { TN_INVALID_SEGMENT_OPERATION("AllocatePage"); }

DWORD CTarnixSpaceSegmentInvalid::ReleasePage(std::uint32_t) { TN_INVALID_SEGMENT_OPERATION("ReleasePage"); }

DWORD CTarnixSpaceSegmentInvalid::SaveState(CVantStream*) { TN_INVALID_SEGMENT_OPERATION("SaveState"); }

DWORD CTarnixSpaceSegmentInvalid::RestoreState(CVantStream*, const TN_SPACE_SEGMENT_PARAMETERS&) {
    TN_INVALID_SEGMENT_OPERATION("RestoreState");
}

DWORD CTarnixSpaceSegmentInvalid::ResetSegment(bool, bool* wasReset) {
    // ResetSegment is the only operation here that writes its out value, clearing wasReset before
    // it fails.
    if (wasReset != nullptr) {
        *wasReset = false;
    }
    TN_INVALID_SEGMENT_OPERATION("ResetSegment");
}

#undef TN_INVALID_SEGMENT_OPERATION

}  // namespace CTarnixCoreOld
