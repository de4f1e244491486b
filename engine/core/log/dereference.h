// Deferred page dereference. A superseded block's page is lowered only after
// the page that carries the news (its dereference record) is written and
// recorded, so a crash never finds a live map pointing into a reused page.
//
// Records: a data page's list (type 1, on the process heap) of {page,
// count} pairs, and a metadata dump's page list (types 2, 3 and 4, inside
// the flush context) lowered by the dump type's weight.
//
// CTarnixDereferenceThread takes recorded flush contexts off the
// dereference queue in log order, applies their records, hands the page's
// own reservation to the chain holds (or drops it when there are none),
// lets go of the holds a written superblock no longer needs, and gives the
// context back to the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/log/chain_holds.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/platform/running_thread.h"
#include "engine/maps/page_packer.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/thread.h"
#include "engine/platform/work_queue.h"

namespace CTarnixCoreOld {

constexpr std::uint64_t TN_CORE_DEREFERENCE_COOKIE = 0xDE8EFE8CCull;
constexpr std::uint32_t TN_CORE_DEREFERENCE_PAGE_LIST = 1;
constexpr std::uint32_t TN_CORE_DEREFERENCE_LU_MAP_DUMP = 2;
constexpr std::uint32_t TN_CORE_DEREFERENCE_VIRTUAL_MAP_DUMP = 3;
constexpr std::uint32_t TN_CORE_DEREFERENCE_SNAPSHOT_MAP_DUMP = 4;

struct TN_CORE_DEREFERENCE_ENTRY {
    std::uint32_t Page = 0;
    std::int32_t Count = 0;
    bool operator==(const TN_CORE_DEREFERENCE_ENTRY&) const = default;
};

// A data page's record (type 1). Header first, so the flush context can hold
// it as its header.
struct TN_CORE_PAGE_DEREFERENCE_LIST {
    TN_CORE_DEREFERENCE_HEADER Header{TN_CORE_DEREFERENCE_COOKIE, TN_CORE_DEREFERENCE_PAGE_LIST};
    std::vector<TN_CORE_DEREFERENCE_ENTRY> Entries;

    // A heap record of these entries, or null when memory is short.
    static TN_CORE_PAGE_DEREFERENCE_LIST* Make(const TN_CORE_DEREFERENCE_ENTRY* entries, std::uint32_t count);
    // The same from the page packer's list.
    static TN_CORE_PAGE_DEREFERENCE_LIST* Make(const DEREFERENCE_ENTRY* entries, std::uint32_t count);
};

// Frees the context's record when it is a heap one; the inline record stays.
void TnFreeDereferenceRecord(TN_CORE_FLUSH_CONTEXT* context);

// The page counters the dereference step lowers (the page space's).
class CTarnixPageReferences {
public:
    virtual DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) = 0;

protected:
    ~CTarnixPageReferences() = default;
};

// The weight a dump page of `type` carries (format/dump_weights.h): the LU map's,
// the virtual map's or the snapshot map's for types 2, 3 and 4; 0 for other types.
std::uint32_t TnDumpPageWeight(std::uint32_t type, std::uint32_t blocksPerPage) noexcept;

// Lowers each page of a dump (`count` indexes; a 0 ends them) by `weight`
// under `lock`; the first failure is returned.
DWORD TnLowerDumpPages(const std::uint32_t* dumpPages, std::size_t count, CTarnixPageReferences* pages,
                       CTarnixCritical* lock, std::uint32_t weight);

// Applies one record under `lock`: ERROR_INVALID_ADDRESS for null, ERROR_INVALID_PARAMETER for an
// unknown cookie or type, the first failure of a dump list; a page list ignores results.
DWORD TnParseDereferenceBuffer(const TN_CORE_DEREFERENCE_HEADER* record, CTarnixPageReferences* pages,
                               CTarnixCritical* lock, std::uint32_t blocksPerPage);

class CTarnixDereferenceThread {
public:
    static constexpr DWORD kDefaultWaitMs = 3000;

    // `queue` receives recorded contexts; `lock` is the core's dereference
    // lock; `holds` may be null.
    CTarnixDereferenceThread(CTarnixWorkQueue* queue, CTarnixFlushContexts* contexts, CTarnixPageReferences* pages,
                             CTarnixCritical* lock, std::uint32_t blocksPerPage, DWORD waitMs = kDefaultWaitMs,
                             CTarnixChainHolds* holds = nullptr) noexcept;
    ~CTarnixDereferenceThread();
    CTarnixDereferenceThread(const CTarnixDereferenceThread&) = delete;
    CTarnixDereferenceThread& operator=(const CTarnixDereferenceThread&) = delete;

    // Runs on the processors of `affinity` when given.
    DWORD Start(const GROUP_AFFINITY* affinity = nullptr);
    // Clears the running flag and joins without a limit: the thread drains
    // the queue first (stop the flushing thread before this one).
    DWORD Stop();

    // One recorded context: its record, its reservation, its holder.
    void Process(TN_CORE_FLUSH_CONTEXT* context);

private:
    static DWORD Routine(void* self);
    DWORD Run();

    CTarnixWorkQueue* m_pQueue;
    CTarnixFlushContexts* m_pContexts;
    CTarnixPageReferences* m_pPages;
    CTarnixCritical* m_pLock;
    std::uint32_t m_BlocksPerPage;
    DWORD m_WaitMs;
    CTarnixChainHolds* m_pHolds;
    CTarnixRunningThread m_Thread;
};

}  // namespace CTarnixCoreOld
