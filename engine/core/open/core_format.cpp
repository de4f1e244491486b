// FormatNewStorage: the root page of a new device and the log's first page.
#include <algorithm>
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/format/root_page.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// Gives the reserved page back unless the format went through.
class PageReservation {
public:
    // Holds the one reference that ReserveNewPage took on `page`; the space pointer stays non-null
    // until Release or destruction.
    PageReservation(CTarnixSpace* space, std::uint32_t page) noexcept : m_pSpace(space), m_Page(page) {}
    // Runs on every early TN_RETURN after the reservation (a first page below 2, a full volume, a
    // failed build or write) and drops the reference; any error from that drop is ignored.
    ~PageReservation() {
        if (m_pSpace != nullptr) {
            m_pSpace->DecrementPageReferenceCounter(m_Page, 1);
        }
    }
    // Copies are deleted so the page's reference is dropped exactly once.
    PageReservation(const PageReservation&) = delete;
    PageReservation& operator=(const PageReservation&) = delete;
    // The format's own last step drops the reference instead.
    DWORD Release() noexcept {
        // The pointer is cleared before the decrement, so the destructor does not drop the
        // reference again, even when this call fails.
        CTarnixSpace* space = m_pSpace;
        m_pSpace = nullptr;
        return space->DecrementPageReferenceCounter(m_Page, 1);
    }

private:
    CTarnixSpace* m_pSpace;
    std::uint32_t m_Page;
};

}  // namespace

DWORD CTarnixCore::FormatNewStorage(TN_CORE_CREATE_PARAMETERS* p) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::FormatNewStorage", "0x%p", static_cast<void*>(p));
    CTarnixSpace* space = m_pSpace.get();
    if (space == nullptr || p == nullptr) {
        TN_ERROR("One of parameters [0x%p, 0x%p] is NULL\r\n", static_cast<void*>(space), static_cast<void*>(p));
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // The requested geometry is checked before it is derived; a failed derivation is reported as
    // ERROR_INVALID_PARAMETER, whatever its own code.
    DWORD error = TnCheckNewDeviceGeometry(p->BlockSize, p->PageSize, p->SparseMapChunkSize, p->SizeInBlocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_GEOMETRY geometry;
    error = TnDeriveGeometry(p->BlockSize, p->PageSize, p->SparseMapChunkSize, &geometry);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The virtual map asks for at least twice the LU's size. For example, with SizeInBlocks 2000
    // and VMapSize 0 it asks for 4000; `entries` gets the count stored in the superblock.
    const std::uint64_t wanted = std::max(p->VMapSize, 2 * p->SizeInBlocks);
    std::uint64_t entries = 0;
    std::uint64_t max = 0;
    if (TnVirtualMapSizeFor(geometry, wanted, &entries, &max) != ERROR_SUCCESS) {
        TN_ERROR("Cannot create such a large device VMap[%llu > %llu]. Max allowed [%llu] bytes\r\n",
                 static_cast<ull>(wanted), static_cast<ull>(max), static_cast<ull>(max * p->BlockSize / 2));
        TN_RETURN(ERROR_NOT_SUPPORTED);
    }
    CTarnixBuffer page;
    error = page.Allocate(space->PageSize(), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t firstPage = 0;
    error = space->ReserveNewPage(&firstPage, 1);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // From here, every return that does not reach Release gives the reserved page back.
    PageReservation reservation(space, firstPage);
    TN_INFO("The log begins at page [%u] of [%u]\r\n", firstPage, space->PageCount());
    // The space keeps its first pages (segment 0, at most its page count)
    // for itself; a space of one page would hand out page 1, the root.
    if (firstPage < 2) {
        TN_ERROR("The page space of %u pages cannot hold the device root and its log\r\n", space->PageCount());
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // This check runs after the reservation, so a full volume also releases the page.
    if (!VolumeHoldsNewDeviceReserve(NewDeviceReservePages())) {
        TN_RETURN(ERROR_DISK_FULL);
    }

    TN_CORE_NEW_ROOT root;
    root.Header.DeviceId = p->DeviceId;
    root.Header.BlockSize = p->BlockSize;
    root.Header.MapChunkSize = p->SparseMapChunkSize;
    root.Header.PageSize = p->PageSize;
    root.Header.DDStatus = p->DDDisabled != 0 ? TN_DD_STATUS_DISABLED : TN_DD_STATUS_ENABLED;
    TN_WARNING("Setting DD status [%u] - %s\r\n", static_cast<unsigned>(root.Header.DDStatus),
               p->DDDisabled != 0 ? "disabled" : "enabled");
    std::memcpy(root.Header.HostData.data(), p->HostData, root.Header.HostData.size());
    root.Superblock.DeviceId = p->DeviceId;
    // The next page and the first page are both the reserved page, which starts an empty log
    // there.
    root.Superblock.NextPageIndex = firstPage;
    root.Superblock.State.FirstPageIndex = firstPage;
    root.Superblock.State.VMapEntries = entries;
    root.LU0Id = TnGenerateUniqueId();
    root.LU0SizeInBlocks = p->SizeInBlocks;
    // The steps run in order and each one only if the previous succeeded: the root is built into
    // the buffer, written to page 1, then the log's first page is cleared.
    error = TnBuildNewRootPage(&root, page.Bytes(), page.Size());
    if (error == ERROR_SUCCESS) {
        error = space->WritePageBuffer(1, &page);
    }
    if (error == ERROR_SUCCESS) {
        error = space->ClearPage(firstPage);
    }
    if (error == ERROR_SUCCESS) {
        // Release runs only after every step succeeded, and its own result becomes the method's
        // result.
        error = reservation.Release();
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
