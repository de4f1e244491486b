// CTarnixListStaging: the LU list and the snapshot list on their way into
// the log. A list is staged into the open page; when that page is packed it
// becomes the published list of the log state, and the list it replaces
// (with the map dumps the new list no longer names) is released with that
// page once it is recorded, never before.
//
// Owns: the staged lists' slots in the open page, the dumps they replace,
// and the oldest LU-map dump the staged and the published LU lists name
// (the log chain floor).
// Promises: a list staged twice into one page never loses the later
// change (the page holding the older copy is closed first); both lists
// staged together land in one page; a replaced list or dump is queued for
// release only with the page that publishes its successor.
// Locks: StageLists takes the host's core lock; the staged state and the
// published log state are guarded by the host's data-flush lock
// (PublishStagedLists is called with it held, by the page packing, which
// hands in the log state its page carries).
#pragma once

#include <cstdint>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/log_state.h"
#include "engine/core/log/dereference.h"
#include "engine/platform/buffer.h"
#include "engine/platform/page_address.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

// A list as the log state publishes it: where its blocks lie.
struct TN_CORE_PUBLISHED_LIST {
    PAGE_ADDRESS Address{};
    std::uint32_t Blocks = 0;
};

// What the list staging needs of the engine: its locks, the list images,
// the open page and the lists the log state publishes.
class CTarnixListStagingHost {
public:
    virtual CTarnixCritical* StagingCoreLock() = 0;
    virtual CTarnixCritical* StagingFlushLock() = 0;
    virtual std::uint32_t ListBlockSize() const = 0;
    // The lists' images, whole blocks (under the core lock).
    virtual DWORD CreateSnapshotListBuffer(CTarnixBuffer* out) = 0;
    virtual DWORD CreateLUListBuffer(CTarnixBuffer* out) = 0;
    // Packs the open page and opens the next one (PublishStagedLists runs
    // from within).
    virtual DWORD CloseOpenPage() = 0;
    // Room for `total` blocks in the open page (*reserve of them reserved).
    virtual DWORD ReserveListBlocks(std::int32_t* reserve, std::int32_t total) = 0;
    // Takes `blocks` of the reservation for a list of kind `marker`.
    virtual DWORD AddListBlocks(const void* images, std::uint32_t marker, std::uint32_t blocks,
                                PAGE_ADDRESS* address) = 0;
    virtual void ReturnListReserve(std::int32_t blocks) = 0;
    // `count` blocks of `page` lose their reference once the open page is recorded.
    virtual void DereferenceWithOpenPage(std::uint32_t page, std::int32_t count) = 0;
    // The oldest dump time stamp of the LUs in use (0: none dumped).
    virtual std::uint64_t OldestLUDumpTimestamp() const = 0;
    // The list of that kind the log state publishes (under the data-flush lock).
    virtual TN_CORE_PUBLISHED_LIST PublishedList(bool snapshotList) const = 0;

protected:
    ~CTarnixListStagingHost() = default;
};

class CTarnixListStaging {
public:
    explicit CTarnixListStaging(CTarnixListStagingHost* host) noexcept : m_pHost(host) {}
    CTarnixListStaging(const CTarnixListStaging&) = delete;
    CTarnixListStaging& operator=(const CTarnixListStaging&) = delete;

    // Stages the snapshot list and/or the LU list into the open page (both
    // into the same page), closing it first when it holds an older copy.
    DWORD StageLists(bool snapshotList, bool luList);
    // A list staged at `address`: it replaces the published one when its page is packed.
    void RecordStagedList(bool snapshotList, PAGE_ADDRESS address, std::uint32_t blocks);
    // Queues the published list's blocks and the replaced dumps for release
    // with the open page; empties `replacedDumps`.
    void ReplaceStagedList(const PAGE_ADDRESS& published, std::uint32_t publishedBlocks,
                           std::vector<TN_CORE_DEREFERENCE_ENTRY>* replacedDumps);
    // The open page was packed as `page` at `timestamp`: the lists staged
    // into it become those of `state`, the log state the page carries
    // (data-flush lock held).
    void PublishStagedLists(std::uint32_t page, std::uint64_t timestamp, TN_CORE_LOG_STATE* state);

    // A page of a replaced map dump, released with the next list of its
    // kind: LU-map dumps with the LU list, snapshot-map dumps with the
    // snapshot list.
    void QueueReplacedDump(bool snapshotList, std::uint32_t page, std::int32_t weight);
    // Where the list of that kind is staged: TnPageIndexCurrent while it
    // waits in the open page, page 0 when none is.
    PAGE_ADDRESS StagedListAddress(bool snapshotList);
    bool IsStaged(bool snapshotList) { return StagedListAddress(snapshotList).PageIndex == TnPageIndexCurrent; }
    // The oldest LU-map dump the published LU list names: a recovery may
    // start there. Set at open from the maps the open found.
    std::uint64_t PublishedLUDumpFloor() const noexcept { return m_PublishedLUDumpFloor; }
    void SetPublishedLUDumpFloor(std::uint64_t floor) noexcept { m_PublishedLUDumpFloor = floor; }

private:
    // The wanted lists as they stand (snapshot list, LU list), and their blocks.
    DWORD CreateLists(const bool (&wanted)[2], CTarnixBuffer (&lists)[2], std::int32_t (&blocks)[2]);

    CTarnixListStagingHost* m_pHost;
    // The LU list staged into the open page.
    PAGE_ADDRESS m_StagedLUListAddress{};
    std::uint32_t m_StagedLUListBlocks = 0;
    // Pages of LU-map dumps that newer dumps replaced: released with the
    // page that carries the LU list naming the newer dumps, never before.
    std::vector<TN_CORE_DEREFERENCE_ENTRY> m_ReplacedDumpPages;
    // The same for the snapshot list, and the snapshot-map dumps that the
    // staged snapshot list no longer names.
    PAGE_ADDRESS m_StagedSSListAddress{};
    std::uint32_t m_StagedSSListBlocks = 0;
    std::vector<TN_CORE_DEREFERENCE_ENTRY> m_ReplacedSnapshotDumpPages;
    // The oldest LU-map dump the staged and the published LU lists name.
    std::uint64_t m_StagedLUDumpFloor = 0;
    std::uint64_t m_PublishedLUDumpFloor = 0;
};

}  // namespace CTarnixCoreOld
