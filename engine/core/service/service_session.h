// CTarnixServiceSession: the service state of an engine object, entered by
// CreateCheck or CreateServiceMode and left by an open at a page. It owns
// that state (service or check mode, the open's record, the newest page
// seen) and the service-only work on the stored log: the checked read of a
// page header, the service walk of the log and the checks of virtual-map
// entries against the pages they name.
// Promises: the service operations run only in the service state (ERROR_INVALID_STATE,
// ERROR_INVALID_STATE, otherwise); a page header it hands out is a log page
// of this device whose CRC holds (ERROR_INVALID_DATA otherwise); it
// writes nothing to the device.
// Threads: no thread and no lock of its own. The service state has no
// workers running; the entry checks run on the host's thread against maps
// nothing else changes meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/log_reader.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/buffer.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

// What the service session needs of the engine. Its log reads are the log
// reader's, from the pages the engine serves (ReadLogPage: `length` bytes of
// `page` from `offset`, from the page space).
class CTarnixServiceHost : public CTarnixLogPageSource {
public:
    virtual const TN_CORE_GEOMETRY& ServiceGeometry() const = 0;
    // The device works (maps open), and whether it is read-only.
    virtual bool IsWorking() const = 0;
    virtual bool IsReadOnlyDevice() const = 0;
    // The engine's log position moves to a checked page: its log state, the
    // page as the last one written and its Next as the next.
    virtual void MoveLogPosition(std::uint32_t page, const std::uint8_t* header) = 0;
    // The virtual map and the VLBAs the log state gives it.
    virtual Tarnix::CTarnixMapContainerVirtual* ServiceVirtualMap() = 0;
    virtual std::uint64_t VirtualMapEntries() const = 0;

protected:
    ~CTarnixServiceHost() = default;
};

class CTarnixServiceSession {
public:
    explicit CTarnixServiceSession(CTarnixServiceHost* host) noexcept : m_pHost(host) {}
    CTarnixServiceSession(const CTarnixServiceSession&) = delete;
    CTarnixServiceSession& operator=(const CTarnixServiceSession&) = delete;

    // --- the state ---
    // A check is starting: nothing may be written from here on.
    void EnterCheckMode() noexcept { m_CheckMode = true; }
    bool CheckMode() const noexcept { return m_CheckMode; }
    // The service state is entered with the merged record (its strings
    // dropped: they are the host's) and the chosen superblock's time stamp.
    void Enter(const TN_CORE_CREATE_PARAMETERS& record, std::uint64_t timestamp) noexcept;
    // An open at a page left the service state.
    void Leave() noexcept { m_ServiceMode = false; }
    bool InService() const noexcept { return m_ServiceMode; }
    const TN_CORE_CREATE_PARAMETERS& Record() const noexcept { return m_ServiceRecord; }
    // The newest page time stamp a service open or walk saw.
    std::uint64_t NewestTimestamp() const noexcept { return m_ServiceNewestTimestamp; }
    void NoteTimestamp(std::uint64_t timestamp) noexcept;

    // --- the state checks ---
    // The list and map-dump readers answer ERROR_INVALID_PARAMETER for a page or a dump that
    // does not check; in the service state every argument is checked
    // first, so that means damage: ERROR_INVALID_DATA.
    static DWORD StoredDataError(DWORD error) noexcept {
        return error == ERROR_INVALID_PARAMETER ? ERROR_INVALID_DATA : error;
    }
    // 0 in the service state; else ERROR_INVALID_STATE with the operation's error line.
    DWORD RequireServiceState(const char* name, const char* word = "state") const;
    // ERROR_INVALID_STATE unless the device is open (service state or working).
    DWORD RequireOpenedDevice(const char* name) const;
    // ERROR_INVALID_STATE unless nothing writes the log: the service state, or a working
    // read-only device.
    DWORD RequireNoLogWriter(const char* name) const;

    // --- the log ---
    // Reads `page`'s first block into *block: readable, of this device and
    // whole (13 otherwise); *version is its header version.
    DWORD ReadCheckedHeader(std::uint32_t page, CTarnixBuffer* block, std::uint32_t* version);
    // The service state required (ERROR_INVALID_STATE), then the page's checked header.
    DWORD ReadServicePageHeader(const char* name, std::uint32_t page, CTarnixBuffer* block);
    // The log position a checked page's header gives (MoveLogPosition); the
    // page counts as seen.
    void SetLogPosition(std::uint32_t page, const std::uint8_t* header);
    // Walks the log from `start` as a service search does: a good page leads
    // to its Next, a bad one to the page after it; more than `tolerance` bad
    // pages in a row end the walk, as does `stop` once it is taken. A good
    // page is a log page of this device, newer than the good page before it
    // and, unless bad pages lay between, naming it as its Prev. `visit` gets
    // each good page and its first block. The walk's outcome:
    struct ServiceWalk {
        std::uint32_t LastGood = 0;  // 0: none
        std::uint32_t BadPages = 0;  // passed over between good pages
        bool ReachedStop = false;
    };
    DWORD WalkServiceLog(const char* name, std::uint32_t start, std::uint32_t stop, std::uint32_t tolerance,
                         const std::function<void(std::uint32_t, const std::uint8_t*)>& visit, ServiceWalk* walk);

    // --- the entry checks ---
    // The data page an entry names, read once for all entries naming it.
    struct EntryPageCache {
        std::uint32_t Page = 0;
        DWORD Status = ERROR_SUCCESS;  // of reading the page's slot table
        TN_LOG_BLOCK_TABLE Table;
    };
    // 0 when [page:slot] holds `vlba` (its data block or the LU-map chunk
    // stored under it); 13 when the page does not, or its slot table does
    // not fit the page. `found`, when given, receives the slot's descriptor.
    DWORD CheckEntryPage(std::uint64_t vlba, const PAGE_ADDRESS& address, EntryPageCache* cache,
                         PAGE_BLOCK_DESCRIPTOR* found = nullptr);
    // Every entry of the virtual map against the page it names.
    bool CheckVirtualMapEntries();
    // Calls `visit` with each entry of the virtual map that may map
    // something (chunks never written are passed over) and its read result.
    void VisitVirtualMapEntries(const std::function<void(std::uint64_t, DWORD, const PAGE_ADDRESS&)>& visit);
    // The chunks VisitVirtualMapEntries walks, and the entries of a chunk:
    // a walk's progress is counted in chunks, since the written ones may be few.
    struct VisitedChunks {
        std::uint64_t Chunks = 0;
        std::uint64_t EntriesPerChunk = 1;
    };
    VisitedChunks VirtualMapChunksVisited();

private:
    DWORD ReadEntryPageTable(std::uint32_t page, EntryPageCache* cache);

    CTarnixServiceHost* m_pHost;
    bool m_ServiceMode = false;
    bool m_CheckMode = false;                     // nothing may be written
    std::uint64_t m_ServiceNewestTimestamp = 0;   // the newest page a service open or walk saw
    TN_CORE_CREATE_PARAMETERS m_ServiceRecord{};  // the merged record, for OpenRWAtPageIndex
};

}  // namespace CTarnixCoreOld
