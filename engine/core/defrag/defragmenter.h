// CTarnixDefragmenter: moves the live content out of fragmented regions of
// the page space so their pages come free.
//
// It owns the regions the space reports (kept until a scan takes them), the
// scans that confirm them, the task queue and the thread that runs the
// tasks, the counters and the relocation fault hook. What it needs of the
// engine (page pins, the virtual map, flush contexts, the open page, room
// in the space) it asks through CTarnixDefragHost, which the core implements.
//
// Moving a region: each live data block and LU-map chunk is copied into a
// defragmentation page and the virtual map re-pointed at the copy; the
// virtual map's own chunks and the current lists are queued into the open
// page again, which is then closed.
//
// Promises: a region is moved only once two scans in a row reported it
// unchanged (or the host asked, or space ran low); only with every segment
// it touches locked, which stay locked until the page that took its content
// is recorded (or will never be); a copy goes into its page only while the
// virtual map still names the place it was copied from when the page is
// taken, and its entry is re-pointed at it only while it still does; a page
// newer than the whole-map flush period ends its region's move.
//
// Threads: the defragmentation thread runs scans and tasks; the host's
// threads report regions, push tasks, wait for them and read the counters.
// Locks: the scan lock (one scan at a time) is held while the space reports
// back through QueueDefrag, which takes the host's data-flush lock and then
// the reported-regions lock: scan lock -> data-flush lock -> reported-regions
// lock. The task-count lock only guards the waits for tasks and the
// segments the tasks hold. Otherwise the host is called with none of the
// defragmenter's locks held. A defragmentation page is filled with the
// host's data-flush lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/defrag/core_defrag_regions.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/platform/running_thread.h"
#include "engine/platform/page_address.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/work_queue.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// What the defragmenter asks of the engine, mostly from its own thread and
// with none of its locks held (NextDataPage may come with the scan lock
// held); the locks named are the engine's, taken inside the call unless
// said otherwise.
class CTarnixDefragHost {
public:
    // The page space, and the lock under which its page reference counts and
    // segment locks change (the engine's dereference lock). The caller takes
    // the lock around each such change.
    virtual CTarnixSpace& DefragSpace() = 0;
    virtual CTarnixCritical& ReferenceLock() = 0;
    // The page the next data page goes to; false when there is none (a
    // read-only device). Takes the data-flush lock.
    virtual bool NextDataPage(std::uint32_t* page) = 0;
    // Pages stamped above this may still be named by the latest map dumps:
    // the next timestamp less the whole-map flush period. Takes the
    // data-flush lock.
    virtual std::uint64_t SettledTimestamp() = 0;
    // One more reference on a page that is in use and on disk (not held by a
    // flush context), so it cannot be reused while it is read; false when it
    // is free or still being written. Takes the data-flush lock, then the
    // reference lock.
    virtual bool PinWrittenPage(std::uint32_t page) = 0;
    // Whether a recovery's walk still holds the page (CTarnixChainHolds):
    // it stays taken whatever is moved out of it.
    virtual bool HeldForRecovery(std::uint32_t page) = 0;
    // Whether the space has pages to spare for one more defragmentation page.
    virtual bool RoomForDefragPage() = 0;
    // 0 when the page header is whole and of this device (*version: its
    // header version); an error otherwise.
    virtual DWORD CheckPageHeader(const std::uint8_t* header, std::uint32_t* version) = 0;
    // Where the virtual map places `vlba`.
    virtual DWORD ReadVirtualMap(std::uint64_t vlba, PAGE_ADDRESS* address) = 0;
    // Under the core lock: queues the virtual map's own chunk into the open
    // page when it still lives at `source`; *queued tells whether it did.
    virtual DWORD RequeueVMapChunk(std::uint32_t chunkNumber, PAGE_ADDRESS source, bool* queued) = 0;
    // Under the core lock: stages the LU list or the snapshot list (by its
    // page marker) into the open page again when the published one lives at
    // `source` and none is staged; *staged tells whether it did.
    virtual DWORD RestageListAt(std::uint32_t marker, PAGE_ADDRESS source, bool* staged) = 0;
    // Under the core lock: re-points `vlba` (a data block, or an LU-map
    // chunk stored under it) at `target` when the virtual map still names
    // `source`; *moved tells whether it did.
    virtual DWORD RelocateEntry(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source, PAGE_ADDRESS target,
                                bool* moved) = 0;
    // Adds `count` references to `page` (entries that now live there).
    virtual DWORD AddPageReferences(std::uint32_t page, std::uint32_t count) = 0;
    // The lock under which data pages are handed to flush contexts (the
    // data-flush lock). The caller holds it from NewDefragContext until
    // ReleaseDefragContext returns: a data page packed in between would
    // publish lists into the log state, and this page, completed after it,
    // would name them in its header before they are on disk.
    virtual CTarnixCritical& DataFlushLock() = 0;
    // With the data-flush lock held: ERROR_DISK_FULL when a capped space has
    // no page to spare for a defragmentation page; else the next flush
    // context, its superblock decision made and its page holding one extra
    // reference (*pinned: that reference's result; when it failed the page
    // must go out empty). Every context handed out must reach
    // ReleaseDefragContext.
    virtual DWORD NewDefragContext(TN_CORE_FLUSH_CONTEXT** context, DWORD* pinned) = 0;
    // With the data-flush lock held: hands the filled context on for
    // writing. It may be recycled once this returns.
    virtual void ReleaseDefragContext(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // Under the core lock: packs the open page for writing now (it carries
    // the re-pointed map chunks; the moved pages lose their counts only
    // once it is recorded).
    virtual DWORD SubmitOpenPage() = 0;
    // Instead of SubmitOpenPage: the open page carries re-pointed map
    // chunks, and the writes that fill it give the moved pages back.
    virtual void MovesInOpenPage() = 0;

protected:
    ~CTarnixDefragHost() = default;
};

// What the defragmenter works with, fixed at start.
struct TN_CORE_DEFRAG_SETUP {
    TN_CORE_GEOMETRY Geometry;
    std::uint64_t DeviceId = 0;
    GROUP_AFFINITY Affinity{};
};

class CTarnixDefragmenter {
public:
    using DefragRegions = std::vector<TN_CORE_DEFRAG_REGION>;

    explicit CTarnixDefragmenter(CTarnixDefragHost* host) noexcept : m_pHost(host) {}
    ~CTarnixDefragmenter() { StopDefragThread(); }
    CTarnixDefragmenter(const CTarnixDefragmenter&) = delete;
    CTarnixDefragmenter& operator=(const CTarnixDefragmenter&) = delete;

    // Makes the locks and the queue and starts the thread; a failure is
    // traced and leaves defragmentation off (IsStarted false).
    void StartDefragThread(const TN_CORE_DEFRAG_SETUP& setup);
    // Stops the thread (a running task ends at its next page) and drops
    // the tasks still queued.
    void StopDefragThread();
    bool IsStarted() const noexcept { return m_DefragThread.IsStarted(); }
    bool IsRunning() const noexcept { return m_DefragThread.IsRunning(); }

    // The host's entries (CTarnixCoreBase), once the engine is working and
    // defragmentation is on. QueueDefrag keeps the region for the next scan
    // (`manual`: taken by it without a second report) unless it holds the
    // next data page; InitiateDefrag (percentage at most 80) asks the space
    // for regions below it and queues them with every region reported so
    // far as one task, emptiest first, leaving out each region that touches
    // a segment a task still holds (queued or running): a host asking again
    // before its last request ran adds only what is new. Within them a page
    // holding at least the percentage of its data slots stays (0: only a
    // page whose every slot is live).
    std::uint32_t QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage, std::uint32_t referenced,
                              bool manual);
    std::uint32_t InitiateDefrag(std::uint32_t percentage);
    void GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) const;

    // Asks the space for regions below `percent` (0: its watermark) and takes
    // every region reported so far: those of the scans and the urgent ones.
    // Takes the scan lock; the space reports back through QueueDefrag meanwhile.
    void TakeReportedRegions(std::uint32_t percent, DefragRegions* reported, DefragRegions* urgent);
    // Every segment of the space with a page in use, as the scans would
    // report it (the last one taken into use left out); none for a space
    // without segments.
    DefragRegions InUseSegments();
    // One scan: the regions reported now and by the scan before (`previous`,
    // then replaced by those of now) go on as a task, with the urgent ones.
    void DefragScan(DefragRegions* previous);
    // Queues the regions as one task for the thread; ERROR_NOT_ENOUGH_MEMORY.
    // A non-zero `pageFloor` moves only the pages holding fewer references
    // than it; the others stay where they are. `onlyNew` first leaves out
    // the regions touching a segment a task still holds; no task is queued
    // when none is left.
    DWORD PushDefragTask(DefragRegions regions, bool manual, std::uint32_t pageFloor = 0, bool onlyNew = false);
    // Queues a task that makes room in a full space, as PushDefragTask with
    // `pageFloor`; its last defragmentation page, which the moved blocks
    // fill only in part, is written only when it gives back more pages than
    // it takes: the copies left in it are dropped and their pages stay.
    // `besideWrites`: writers go on meanwhile and soon fill the open page,
    // which the task then leaves to them (CTarnixDefragHost::MovesInOpenPage)
    // rather than send it out mostly empty.
    DWORD PushRoomTask(DefragRegions regions, std::uint32_t pageFloor, bool besideWrites);
    // The page floor of a host request at `percentage` (0: the watermark).
    std::uint32_t HostPageFloor(std::uint32_t percentage) const noexcept;
    // Zeroes in `counts` (one vector of page counts per region, as
    // TnChooseRoomMoves takes them) the pages a task found it cannot move
    // and that have not changed since (TnUnmovablePages). Takes the
    // data-flush lock, then the reported-regions lock.
    void LeaveOutUnmovable(const DefragRegions& regions, std::vector<std::vector<std::uint32_t>>* counts);

    // Counters since the engine opened (pages examined, blocks and map chunks
    // re-pointed, tasks queued and run) and the regions waiting for a scan.
    std::uint64_t PagesDone() const noexcept { return m_DefragPagesDone.load(); }
    std::uint64_t ItemsMoved() const noexcept { return m_DefragItemsMoved.load(); }
    std::uint64_t TasksPushed() const noexcept { return m_DefragTasksPushed.load(); }
    std::uint64_t TasksRun() const noexcept { return m_DefragTasksRun.load(); }
    std::size_t ReportedRegions();
    // Waits up to `ms` (TN_WAIT_INFINITE: no limit) until every task queued
    // so far has run: 0, or WAIT_TIMEOUT.
    DWORD WaitForTasks(std::int32_t ms);

    // The time between two scans of the thread (5 s; tests hold them off).
    void SetScanPeriod(std::uint32_t ms) noexcept { m_DefragScanMs = ms; }
    // Called before each relocation with the VLBA and the place its copy came
    // from; a non-zero answer is the relocation's failure. For tests; set it
    // while no task runs.
    void SetRelocateFault(std::function<DWORD(std::uint64_t vlba, PAGE_ADDRESS source)> fault) {
        m_DefragRelocateFault = std::move(fault);
    }
    // Called after each block or LU-map chunk is copied into the buffer of
    // a defragmentation page not yet taken, with no lock held: what a test
    // does meanwhile races the copy. For tests; set it while no task runs.
    void SetCopyHook(std::function<void(std::uint64_t vlba, PAGE_ADDRESS source)> hook) {
        m_DefragCopyHook = std::move(hook);
    }
    // The engine side, for tests that look at what a move sees.
    CTarnixDefragHost& Host() noexcept { return *m_pHost; }

private:
    struct DefragTask;
    struct DefragBuffer;
    struct DefragUnlock;

    // --- the thread and its tasks (defragmenter.cpp) ---
    static DWORD DefragThreadRoutine(void* self);
    void RunDefragTask(DefragTask* task);
    // Lets go of a task's segments; `ran`: it ran (the waits are told).
    void ReleaseSegments(const std::vector<std::uint32_t>& segments, bool ran);
    // The segments a region's lock covers, each named by its first page.
    std::vector<std::uint32_t> SegmentsOf(const TN_CORE_DEFRAG_REGION& region);
    // The whole segments a region's lock covers (a space without segments:
    // the region itself); `unitPages` gets the pages of each.
    TN_CORE_DEFRAG_LOCK_SPAN LockSpanOf(const TN_CORE_DEFRAG_REGION& region, std::uint32_t* unitPages);
    // Under the task-count lock: whether a task holds any of the segments.
    bool HoldsAny(const std::vector<std::uint32_t>& segments) const;
    // Locks the whole segments covering the region; false (nothing locked)
    // when the space refuses.
    bool LockDefragRegion(const TN_CORE_DEFRAG_REGION& region);
    void UnlockDefragRegions(const DefragRegions& regions);

    // How a task moves: see PushRoomTask.
    struct TaskMode {
        bool MakesRoom = false;
        bool LeavesOpenPage = false;
    };
    DWORD QueueTask(DefragRegions regions, bool manual, std::uint32_t pageFloor, bool onlyNew, TaskMode mode);

    // --- moving pages (defragmenter_move.cpp) ---
    DWORD DefragIterationEx(DefragRegions regions, std::uint32_t pageFloor, TaskMode mode);
    // Whether the buffer's copies come from at least two pages: written as a
    // page of their own, fewer take as many pages as they give back.
    static bool GivesBackMoreThanItTakes(const DefragBuffer& buffer);
    DWORD DefragIterationOneSegment(const TN_CORE_DEFRAG_REGION& region, std::uint32_t pageFloor,
                                    DefragBuffer* buffer);
    // Whether the page holds at least `pageFloor` references (0: no floor).
    bool AtOrAboveFloor(std::uint32_t page, std::uint32_t pageFloor);
    // The page's reference count (0 when the space cannot tell).
    std::uint32_t PageCount(std::uint32_t page);
    // Whether an earlier task found the page unmovable and it has not
    // changed since; NoteUnmovable records such a finding.
    bool KnownUnmovable(std::uint32_t page, std::uint64_t threshold);
    void NoteUnmovable(std::uint32_t page, std::uint64_t settlesAt);
    // One page: its live content moved or queued again. *unmovable: the
    // page's timestamp when it was too recent, TnUnmovablePages::kNeverSettles
    // when it is no page a move takes or holds nothing a move takes, else
    // left as it was.
    DWORD DefragOnePage(std::uint32_t page, std::uint64_t threshold, DefragBuffer* buffer, std::uint64_t* unmovable);
    // The bytes of a data page up to its first block: header and descriptors.
    std::uint32_t HeadBytes() const noexcept;
    // Whether the virtual map still places a data block or LU-map chunk of
    // the page (its head read) there: only those need the page's blocks.
    bool HoldsLiveCopies(const std::uint8_t* head, std::uint32_t page, std::uint32_t count, std::uint32_t firstSlot);
    bool PinDefragPage(std::uint32_t page);
    void UnpinDefragPage(std::uint32_t page);
    DWORD MoveDefragItem(const std::uint8_t* pageBytes, std::uint32_t index, std::uint32_t slots,
                         PAGE_ADDRESS source, DefragBuffer* buffer);
    // Writes the buffer as a new data page and re-points what it holds.
    DWORD FlushDefragBuffer(DefragBuffer* buffer);
    // The buffer as the next context's page, released for writing with an
    // extra reference on it; the page index and its first block slot (page
    // 0 and no page taken when no copy is left to write).
    // *record: the regions' unlock, held once more by the caller until its
    // relocations are done (null when the page carries none).
    DWORD FillDefragPage(DefragBuffer* buffer, std::uint32_t* page, std::uint16_t* firstSlot, DefragUnlock** record);
    // With the data-flush lock held, before the page is taken: drops each
    // copy whose VLBA no longer names the place it was copied from.
    void DropSupersededCopies(DefragBuffer* buffer);
    // Re-points the buffer's entries at `page`; *relocated counts those
    // that now live there (also when a later one fails).
    DWORD RelocateDefragEntries(const DefragBuffer& buffer, std::uint32_t page, std::uint16_t firstSlot,
                                std::uint32_t* relocated);
    DWORD RelocateOne(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source, PAGE_ADDRESS target, bool* moved);
    static void DefragFlushCallback(void* record, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                                    std::uint32_t, std::uint32_t);

    CTarnixDefragHost* m_pHost;
    TN_CORE_DEFRAG_SETUP m_Setup{};
    CTarnixRunningThread m_DefragThread;
    CTarnixWorkQueue m_DefragQueue;              // DefragTask records, owned while queued
    CTarnixCritical m_DefragScanLock;            // one scan at a time
    CTarnixCritical m_DefragReportedLock;
    DefragRegions m_DefragReported;              // under m_DefragReportedLock
    DefragRegions m_DefragUrgent;                // low free space: taken without a second report
    TnUnmovablePages m_DefragUnmovable;          // under m_DefragReportedLock
    std::atomic<std::uint32_t> m_DefragProcessed{0};  // pages of the running task
    std::atomic<std::uint32_t> m_DefragTotal{0};
    std::atomic<bool> m_DefragManual{false};
    std::atomic<std::uint64_t> m_DefragPagesDone{0};
    std::atomic<std::uint64_t> m_DefragItemsMoved{0};
    std::atomic<std::uint64_t> m_DefragTasksPushed{0};
    std::atomic<std::uint64_t> m_DefragTasksRun{0};   // raised under m_DefragTasksLock, m_TasksDone told
    CTarnixCritical m_DefragTasksLock;
    std::condition_variable m_TasksDone;
    // Under m_DefragTasksLock: how many queued or running tasks hold each
    // segment.
    std::unordered_map<std::uint32_t, std::uint32_t> m_DefragHeldSegments;
    std::atomic<std::uint32_t> m_DefragScanMs{5000};  // between two scans
    std::function<DWORD(std::uint64_t vlba, PAGE_ADDRESS source)> m_DefragRelocateFault;
    std::function<void(std::uint64_t vlba, PAGE_ADDRESS source)> m_DefragCopyHook;
};

}  // namespace CTarnixCoreOld
