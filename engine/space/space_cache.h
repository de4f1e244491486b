// The page space's block cache front. The cache (compat/qmcache) sees the
// space as one device of 512-byte sectors, sector s lying in page
// s / (page size / 512); the space's device callbacks split a sector range
// at page boundaries (CTarnixSpaceSegmented::ReadWriteInternal). Here: the
// latch that turns one cache request into a synchronous call, the
// synchronous reader over a cache handle and the warm-up that reads the
// most referenced partly used pages into the cache when the space becomes
// ready.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "compat/qmcache/qmcache.h"
#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/requests_tracker.h"
#include "engine/space/page_memory_manager.h"

namespace CTarnixCoreOld {

// NTSTATUS codes the cached synchronous path answers with.
constexpr DWORD TN_STATUS_INVALID_PARAMETER = 0xC000000Du;  // an unaligned cached write
constexpr DWORD TN_STATUS_NO_MEMORY = 0xC0000017u;          // no temporary block for an unaligned read

constexpr std::uint32_t TN_SPACE_CACHE_SECTOR_SIZE = 512;

// One cache request waited for synchronously. Routine/this go to the cache;
// Wait returns the completion's status once the routine has run, also when
// it ran before Wait began. Reusable one request at a time.
class CTarnixSpaceCacheLatch {
public:
    static void Routine(void* context, std::uint32_t bytes, std::uint32_t status);
    // The status the routine reported (0 unless it reported a failure); the
    // latch is ready for the next request afterwards.
    DWORD Wait();

private:
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_Completed = false;
    DWORD m_Status = ERROR_SUCCESS;
};

// Synchronous reads through a cache handle (not owned).
class CTarnixSpaceCacheUnit : public CTarnixObject {
public:
    CTarnixSpaceCacheUnit() noexcept = default;
    ~CTarnixSpaceCacheUnit() override { Release(); }

    // Keeps `cache`: ERROR_INVALID_STATE when a handle is kept already, ERROR_INVALID_PARAMETER for
    // null.
    DWORD Initialize(QMCACHE_HANDLE cache);
    // Forgets the handle.
    void Release() noexcept { m_Cache = nullptr; }
    // Reads `sectors` from `lba` into `buffer` of `bytes` bytes and waits:
    // 0, the completion's failure, or the cache's refusal.
    DWORD Read(std::uint64_t lba, std::uint32_t sectors, void* buffer, std::uint32_t bytes);

private:
    QMCACHE_HANDLE m_Cache = nullptr;
    CTarnixSpaceCacheLatch m_Latch;
};

struct TN_SPACE_WARM_UP_PARAMETERS {
    std::uint32_t SizeMB;     // cache bytes to fill, in MiB
    std::uint32_t BlockSize;  // engine block size
    std::uint32_t PageSize;   // bytes per page
};

// Warms a cache with the pages most worth having: partly used pages (a
// counter above 0 and below the blocks per page), the highest counter first
// and the lower page first among equal counters, as many as the size holds.
class CTarnixSpaceCacheWarmMaxRefModel {
public:
    // ERROR_INVALID_PARAMETER for a null manager or unit, a block or page size of 0; 0 when the
    // size holds no more than one page (nothing is read). A page that cannot
    // be read is only traced by the unit.
    static DWORD DoWarmingUpCache(CTarnixSpaceCacheUnit* unit, CTarnixSpacePageMemoryManager* manager,
                                  const TN_SPACE_WARM_UP_PARAMETERS& parameters);

    // The pages, best first: at most `count` of the pages 1 to `highestPage`
    // whose counters lie in 1 .. blocksPerPage - 1. A bounded heap keeps the
    // pass at O(pages x log count).
    static DWORD SelectPages(CTarnixSpacePageMemoryManager* manager, std::uint32_t highestPage,
                             std::uint32_t blocksPerPage, std::uint32_t count, std::vector<std::uint32_t>* out);
};

}  // namespace CTarnixCoreOld
