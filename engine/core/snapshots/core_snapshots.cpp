// Snapshot creation and listing. A snapshot freezes an LU's map: the map is
// dumped into an LU-map page that also carries the snapshot's fields, it
// becomes the snapshot's read-only map, and the LU goes on in an empty child
// map on top of it (copy on first write). The snapshot exists for the host
// once the page carrying the new snapshot list is recorded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/core.h"
#include "engine/core/format/dump_weights.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The host's completion, called when the page with the new list is recorded.
struct SnapshotCompletion {
    TN_CORE_SNAPSHOT_CALLBACK Callback = nullptr;
    void* Context = nullptr;
    // Filled from the descriptor once the dump has generated the UID, and before AttachSnapshot
    // can record the page, so the recorded page's callback reports the generated UID rather than
    // the 0 it starts with.
    std::uint32_t Uid = 0;
};

// Runs as the flush notice of the page carrying the new lists. It takes back ownership of the
// completion that CreateSnapshotAsync released, so the completion is freed right after the host
// hears the status. The page, timestamp and other arguments are ignored.
void CompleteSnapshot(void* context, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                      std::uint32_t, std::uint32_t) {
    std::unique_ptr<SnapshotCompletion> completion(static_cast<SnapshotCompletion*>(context));
    completion->Callback(completion->Context, completion->Uid, status);
}

// A synchronous creation waits on this.
std::uint32_t CompleteSyncSnapshot(void* context, std::uint64_t, std::uint32_t status) {
    // The UID is ignored: CreateSnapshot reads it from the out parameter that CreateSnapshotAsync
    // fills before returning. Only the status wakes the waiter.
    static_cast<CTarnixCoreSyncEvent*>(context)->Complete(status);
    return ERROR_SUCCESS;
}

// The fields the snapshot's map page keeps of what the host gave.
TN_CORE_SNAPSHOT_PAGE_FIELDS PageFields(const void* userId, std::uint32_t userIdLength, const void* description,
                                        std::uint32_t descriptionLength) {
    // The user id is cut to the page's field size. DescriptionLength keeps the length as the host
    // gave it, while the bytes are cut to the field. The tests expect a 30-byte id and a 5000-byte
    // description to leave 8 id bytes, 2048 description bytes and a length of 5000 in the page. A
    // null description, or a length of 0, leaves the description fields as constructed.
    TN_CORE_SNAPSHOT_PAGE_FIELDS fields;
    if (userId != nullptr) {
        std::memcpy(fields.UserId.data(), userId, std::min<std::size_t>(userIdLength, fields.UserId.size()));
    }
    if (description != nullptr && descriptionLength != 0) {
        fields.DescriptionLength = descriptionLength;
        std::memcpy(fields.Description.data(), description,
                    std::min<std::size_t>(descriptionLength, fields.Description.size()));
    }
    return fields;
}

}  // namespace

// Runs the asynchronous creation with CompleteSyncSnapshot and waits for its status. The LU table
// lock is held across both the call and the wait, and CreateSnapshotAsync takes that lock again on
// the same thread.
std::uint32_t CTarnixCore::CreateSnapshot(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                          const void* description, std::uint32_t descriptionLength,
                                          std::uint32_t* uid) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CreateSnapshot", "%u, 0x%p, %u, 0x%p, %u, _", lun, userId,
                           userIdLength, description, descriptionLength);
    TN_NOTICE("    Creating snapshot at LUN [%u]\r\n", lun);
    // A device that is not working fails here without starting the creation; the asynchronous path
    // refuses the same way.
    if (!m_Working) {
        TN_ERROR("Device in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    CTarnixCoreSyncEvent done;
    std::uint32_t created = 0;
    // Every outcome reaches the callback, so the wait always ends.
    CreateSnapshotAsync(lun, userId, userIdLength, description, descriptionLength, &created, &CompleteSyncSnapshot,
                        &done);
    // Early refusals complete the event before CreateSnapshotAsync returns. A successful creation
    // completes it only when the page with the new lists is recorded, carrying that record's
    // status.
    const DWORD error = done.Wait();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Snapshot creation failed. Error %u\r\n", error);
        TN_RETURN(error);
    }
    // created holds the UID only after a success; on failure the method has already returned,
    // leaving the caller's value alone.
    if (uid != nullptr) {
        *uid = created;
    }
    TN_NOTICE("    Created snapshot at LUN [%u]. UID [%u]\r\n", lun, created);
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::CreateSnapshotAsync(std::uint32_t lun, const void* userId, std::uint32_t userIdLength,
                                               const void* description, std::uint32_t descriptionLength,
                                               std::uint32_t* uid, TN_CORE_SNAPSHOT_CALLBACK callback,
                                               void* context) {
    // Validates the request, builds the descriptor and the child map, dumps the LU's map with the
    // snapshot's fields, then swaps the maps and stages the lists. The return value tells whether
    // the creation was started. With a callback, a refusal reaches it through fail with UID 0, and
    // a started creation reaches it through CompleteSnapshot once the page is recorded.
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CreateSnapshotAsync", "%u, 0x%p, %u, 0x%p, %u, _, 0x%p, 0x%p",
                           lun, userId, userIdLength, description, descriptionLength,
                           reinterpret_cast<void*>(callback), context);
    // Every failure reaches the callback (with UID 0) as well as the caller.
    const auto fail = [&](DWORD error) {
        // A null callback is allowed: the failure then reaches only the return value.
        if (callback != nullptr) {
            callback(context, 0, error);
        }
        return error;
    };
    if (!m_Working) {
        TN_ERROR("Device in non-working state\r\n");
        TN_RETURN(fail(ERROR_INVALID_STATE));
    }
    // Its dump takes pages, as a write does: a capped space short of them
    // has defragmentation give some back first.
    WaitForSpaceRoom();
    CTarnixCriticalLock table(&m_LUTableLock);
    // A LUN past the table, a free slot or an LU with no map is reported as ERROR_EMPTY; the tests
    // expect this for LUN 9.
    if (lun >= m_LUs.size() || !m_LUs[lun].InUse || !m_LUs[lun].ReadMap()) {
        TN_ERROR("LU at LUN [%u] is not present\r\n", lun);
        TN_RETURN(fail(ERROR_EMPTY));
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    // Read-only LUs, mounted snapshot LUs and a device whose metadata cannot reach the disk all
    // get ERROR_BAD_COMMAND. The tests also see this after SetReadonlyState(true).
    if (lu.ReadOnly || lu.SnapshotLU || !MetadataCanReachDisk()) {
        TN_ERROR("LU %u is read-only\r\n", lun);
        TN_RETURN(fail(ERROR_BAD_COMMAND));
    }
    // Block requests on this LU wait until the snapshot is in place.
    CTarnixExclusiveLock exclusive(lu.Lock.get());
    // A creation that would bring the total to SnapshotLimit is refused, so creation never takes
    // the total past SnapshotLimit - 1. The tests show the one-page check stopping at 274
    // snapshots with 512-byte blocks: the 275th creation gets ERROR_DISK_FULL.
    if (m_CurrentTotalNumberOfSnapshots + 1 >= m_Geometry.SnapshotLimit ||
        !ListsFitOnePage(m_CurrentTotalNumberOfSnapshots + 1)) {
        // The limit reached: the device's, or the snapshots the lists' one page holds now.
        const std::uint32_t limit = m_CurrentTotalNumberOfSnapshots + 1 >= m_Geometry.SnapshotLimit
                                        ? m_Geometry.SnapshotLimit
                                        : m_CurrentTotalNumberOfSnapshots;
        TN_ERROR("Maximum number of snapshots [%u] is reached\r\n", limit);
        TN_RETURN(fail(ERROR_DISK_FULL));
    }
    if (!RoomForSnapshot(lu)) {
        TN_RETURN(fail(ERROR_DISK_FULL));
    }
    // The descriptor and the LU's next map exist before anything reaches the log.
    std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> snapshot(new (std::nothrow) TN_CORE_SNAPSHOT_DESCRIPTOR());
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> child(new (std::nothrow)
                                                                    Tarnix::CTarnixSnapshotDiffContainer());
    // A completion is allocated only when a callback is given; without one, no notice goes to the
    // flush.
    std::unique_ptr<SnapshotCompletion> completion(callback != nullptr ? new (std::nothrow) SnapshotCompletion()
                                                                       : nullptr);
    // Any failed allocation refuses the creation, and the unique pointers free whatever was
    // allocated.
    if (!snapshot || !child || (callback != nullptr && !completion)) {
        TN_ERROR("Cannot allocate new map\r\n");
        TN_RETURN(fail(ERROR_NOT_ENOUGH_MEMORY));
    }
    // The child is set up over the LU's current map before that map is touched, so a failure here
    // leaves the LU as it was.
    DWORD error = child->CreateChild(lu.Map.get());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(fail(error));
    }
    snapshot->IsUser = 1;
    if (userId != nullptr) {
        std::memcpy(snapshot->UserId.data(), userId, std::min<std::size_t>(userIdLength, snapshot->UserId.size()));
    }
    if (description != nullptr) {
        // Unlike the page fields, the descriptor keeps a length cut to
        // TN_SNAPSHOT_DESCRIPTION_BYTES and copies only that many bytes.
        snapshot->DescriptionLength = std::min(descriptionLength, TN_SNAPSHOT_DESCRIPTION_BYTES);
        std::memcpy(snapshot->Description.data(), description, snapshot->DescriptionLength);
    }
    TN_CORE_FLUSH_NOTICE notice;
    if (completion) {
        completion->Callback = callback;
        completion->Context = context;
        // The notice points at the completion it will free. The completion's Uid is still 0 until
        // the dump generates it.
        notice = {&CompleteSnapshot, completion.get()};
    }
    // The core lock, together with the LU's exclusive lock, is held from the dump through the
    // attach, so no block request changes the LU's map between them.
    CTarnixCriticalLock core(&m_CoreLock);
    error = DumpSnapshotMap(static_cast<std::uint16_t>(lun), PageFields(userId, userIdLength, description,
                                                                       descriptionLength), snapshot.get());
    if (error == ERROR_SUCCESS) {
        // Read before the descriptor is moved into AttachSnapshot.
        const std::uint32_t created = snapshot->Uid;
        if (completion) {
            completion->Uid = created;
        }
        error = AttachSnapshot(static_cast<std::uint16_t>(lun), std::move(snapshot), std::move(child),
                               completion ? &notice : nullptr);
        if (error == ERROR_SUCCESS) {
            completion.release();  // the recorded page calls back and frees it
            if (uid != nullptr) {
                *uid = created;
            }
            TN_RETURN(ERROR_SUCCESS);
        }
    }
    // Reached when the dump or the attach failed. The snapshot is then absent from the LU's list,
    // and the completion, still owned here, is freed.
    TN_RETURN(fail(error));
}

// Writes out, in order, the pending data, the virtual map and then the LU's map, all under the
// data flush lock. The map's dump page is stamped with the snapshot's fields, and the descriptor
// then takes its first page, location, timestamp and size from the LU. A failure at any step
// returns before the descriptor gets these values.
DWORD CTarnixCore::DumpSnapshotMap(std::uint16_t lun, const TN_CORE_SNAPSHOT_PAGE_FIELDS& fields,
                                   TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CreateSnapshotAsync");
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    // Every block written before the snapshot goes to the log before its map.
    DWORD error = PrepareDataFlush();
    TN_CORE_FLUSH_CONTEXT* last = nullptr;
    if (error == ERROR_SUCCESS) {
        error = PrepareVirtualMapFlush(&last);
        // Nothing here waits on the last flush context, so it is released as soon as it comes
        // back; the same holds after the map flush.
        if (last != nullptr) {
            m_LogWriter.Release(last);
            last = nullptr;
        }
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The UID follows the page index, so it normally equals it.
    const TN_CORE_DUMP_STAMP stamp = [&](std::uint32_t page, std::uint64_t timestamp, std::uint8_t* bytes) {
        // Called with the index and timestamp of the map page and with its bytes. The UID is
        // generated from that index and written to both the descriptor and the page, so both carry
        // the same value. For example, page 37 gives UID 37 unless a snapshot already holds 37.
        GenerateSnapshotUID(page, &snapshot->Uid);
        TN_CORE_SNAPSHOT_PAGE_FIELDS stamped = fields;
        stamped.Uid = snapshot->Uid;
        stamped.Timestamp = timestamp;
        TnWriteSnapshotPageFields(bytes, stamped);
    };
    std::uint32_t pages[TN_CORE_MAP_LOCATION_PAGES] = {};
    error = PrepareMapFlush(lun, &stamp, pages, &last);
    if (last != nullptr) {
        m_LogWriter.Release(last);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    // PageIndex is the dump's first page. Uid can differ from it when GenerateSnapshotUID had to
    // step past a taken value.
    snapshot->PageIndex = pages[0];
    snapshot->Location = lu.LastMapLocation;
    snapshot->Timestamp = lu.LastMapTimestamp;
    // The snapshot keeps the LU's size at creation. The tests check that it still reads this size
    // after the LU grows and a removal rewrites its map.
    snapshot->MapSizeInBlocks = lu.SizeInBlocks;
    return ERROR_SUCCESS;
}

// Turns the dumped map into the snapshot's read-only map and gives the LU the child on top of it.
// It then appends the snapshot as the newest entry in the LU's list, stages both lists and flushes
// them with the notice. On failure every step is taken back in reverse, so the LU reads and writes
// through its old map again.
DWORD CTarnixCore::AttachSnapshot(std::uint16_t lun, std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> snapshot,
                                  std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> child,
                                  const TN_CORE_FLUSH_NOTICE* notice) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CreateSnapshotAsync");
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    // Kept for the error message, since snapshot is moved into the list below.
    TN_CORE_SNAPSHOT_DESCRIPTOR* attached = snapshot.get();
    // Marked read-only before it leaves the LU; from here on the LU's writes go to the child.
    lu.Map->SetReadOnly(true);
    snapshot->ReadOnlyMap = std::move(lu.Map);
    lu.Map = std::move(child);
    {
        // This is the same list lock that GetSnapshotList and GetSSDescriptor take while reading
        // the list.
        CTarnixCriticalLock list(lu.SnapshotListLock.get());
        lu.Snapshots.push_back(std::move(snapshot));
    }
    // The total grows with the list; the limit check and ListsFitOnePage in CreateSnapshotAsync
    // read it.
    ++m_CurrentTotalNumberOfSnapshots;
    // The new lists go out in one page; its record completes the creation.
    DWORD error = StageLists(true, true);
    if (error == ERROR_SUCCESS) {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        // Taken under the data flush lock, as in DumpSnapshotMap; the notice rides on this flush.
        error = PrepareDataFlush(notice);
    }
    if (error != ERROR_SUCCESS) {
        // Nothing names the snapshot yet: the LU goes back to its map, and
        // the dump keeps only its weight as the LU's dump.
        TN_ERROR("Snapshot at PI [%u] is not recorded [%u]; the LU keeps its map\r\n", attached->PageIndex, error);
        std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR> undone;
        {
            CTarnixCriticalLock list(lu.SnapshotListLock.get());
            // The snapshot pushed above is the last entry, because the caller still holds the LU's
            // exclusive lock and the core lock.
            undone = std::move(lu.Snapshots.back());
            lu.Snapshots.pop_back();
        }
        --m_CurrentTotalNumberOfSnapshots;
        // Assigning the old map back drops the child the LU held.
        lu.Map = std::move(undone->ReadOnlyMap);
        lu.Map->SetReadOnly(false);
        DereferenceMapDumpPages(undone->Location, TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP));
        if (m_ListStaging.IsStaged(true)) {
            // A list naming the snapshot is staged: a fresh one takes its place.
            UpdateSSLUListBuffer(true);
        }
    }
    return error;
}

// Both lists go out in one page's list staging: more snapshots than their
// list can take there could never be written.
bool CTarnixCore::ListsFitOnePage(std::uint32_t snapshots) const {
    // Only LUs that are in use and are not snapshot LUs count toward the LU list. The byte sizes
    // of both lists are added and divided by the block size. In the test's case, 512-byte blocks
    // with one LU, the LU list takes one block and the 16 staged blocks leave room for 274
    // snapshot entries.
    std::size_t lus = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        lus += lu.InUse && !lu.SnapshotLU ? 1 : 0;
    }
    const std::uint64_t blocks = (std::uint64_t{TnLUListBytes(lus, m_Geometry.BlockSize)} +
                                  TnSSListBytes(snapshots, m_Geometry.BlockSize)) /
                                 m_Geometry.BlockSize;
    return blocks <= CTarnixPagePacker::kMaxStagedListBlocks;
}

TN_CORE_SNAPSHOT_DESCRIPTOR* CTarnixCore::GetSSDescriptor(std::uint32_t uid, Tarnix::CTarnixSnapshotDiffContainer** map,
                                                          std::uint32_t* lun) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GetSSDescriptor");
    // When given, *map narrows the search to the LU whose current map it is; on a hit it is
    // overwritten with that map.
    const Tarnix::CTarnixSnapshotDiffContainer* wanted = map != nullptr ? *map : nullptr;
    // UID 0 means any snapshot, so with no map either there is nothing to look for.
    if (uid == 0 && wanted == nullptr) {
        TN_ERROR("All input parameters are NULL\r\n");
        return nullptr;
    }
    for (std::uint32_t slot = 0; slot < m_LUs.size(); ++slot) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[slot];
        if (!lu.InUse || !lu.Map || lu.SnapshotLU || (wanted != nullptr && lu.Map.get() != wanted)) {
            continue;
        }
        CTarnixCriticalLock list(lu.SnapshotListLock.get());
        for (const auto& snapshot : lu.Snapshots) {
            // With UID 0, the oldest snapshot of the first matching LU is returned.
            if (uid == 0 || snapshot->Uid == uid) {
                if (map != nullptr) {
                    *map = lu.Map.get();
                }
                if (lun != nullptr) {
                    *lun = slot;
                }
                // The descriptor stays owned by the LU's list; the list lock is released on
                // return.
                return snapshot.get();
            }
        }
    }
    return nullptr;
}

// Counts the snapshots of in-use LUs that have a map, skipping mounted snapshot LUs, without
// taking any list lock.
std::uint32_t CTarnixCore::CountSnapshots() {
    std::uint32_t count = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map && !lu.SnapshotLU) {
            count += static_cast<std::uint32_t>(lu.Snapshots.size());
        }
    }
    return count;
}

// An LU the snapshot list operations accept: in use, with a map, not a snapshot LU.
DWORD CTarnixCore::SnapshotListLU(const char* operation, std::uint32_t lun, TN_CORE_LU_DESCRIPTOR** out) {
    TN_TRACE_NAME(operation);
    if (lun >= m_LUs.size() || !m_LUs[lun].InUse || !m_LUs[lun].ReadMap()) {
        TN_WARNING("LU [%u] is not present\r\n", lun);
        return ERROR_EMPTY;
    }
    if (m_LUs[lun].SnapshotLU) {
        TN_WARNING("LU [%u] is a mounted snapshot\r\n", lun);
        return ERROR_EMPTY;
    }
    *out = &m_LUs[lun];
    return ERROR_SUCCESS;
}

// Pages through the LU's list under its list lock. Entry index 0 is the current state, so
// startIndex k reads from Snapshots[k - 1] onward, up to count entries. For example, in the tests,
// three snapshots with startIndex 2 and count 4 write Snapshots[1] and [2], so *written is 2.
std::uint32_t CTarnixCore::GetSnapshotList(std::uint32_t lun, TN_CORE_SNAPSHOT_LIST_ENTRY* entries,
                                           std::uint32_t count, std::uint32_t startIndex, std::uint32_t* written) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetSnapshotList", "%u, 0x%p, %u,%u, _", lun,
                           static_cast<void*>(entries), count, startIndex);
    CTarnixCriticalLock table(&m_LUTableLock);
    TN_CORE_LU_DESCRIPTOR* lu = nullptr;
    DWORD error = SnapshotListLU("CTarnixCoreOld::CTarnixCore::GetSnapshotList", lun, &lu);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Both pointers are checked before *written is cleared, so on these errors the caller's count
    // is left alone.
    if (entries == nullptr) {
        TN_ERROR("pSnapshotDescriptorBuffer is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (written == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    *written = 0;
    CTarnixCriticalLock list(lu->SnapshotListLock.get());
    // A count of 0, or a start of size + 1 or more, succeeds with nothing written; with three
    // snapshots, startIndex 4 writes 0 entries.
    if (count == 0 || startIndex >= lu->Snapshots.size() + 1) {
        TN_RETURN(ERROR_SUCCESS);
    }
    // Index 0 is the LU's current state, index k the k-th snapshot from the oldest.
    std::uint32_t filled = 0;
    if (startIndex == 0) {
        TN_CORE_SNAPSHOT_LIST_ENTRY& current = entries[filled++];
        current.Uid = 0;
        // The current state has no user id: all of its bytes read 0xFF, and its entry is always
        // marked in use.
        std::memset(current.UserId, 0xFF, sizeof(current.UserId));
        current.Reserved24 = 0;
        current.ChangedChunks = 0;
        current.UsedRamBytes = 0;
        current.InUse = 1;
    }
    for (std::size_t i = startIndex == 0 ? 0 : startIndex - 1; i < lu->Snapshots.size() && filled < count; ++i) {
        const TN_CORE_SNAPSHOT_DESCRIPTOR& snapshot = *lu->Snapshots[i];
        TN_INFO("Snapshot entry found [0x%p] at PI [%u], UID [%u], UserID [%llu], Timestamp [%llu], IsUser [%u]\r\n",
                static_cast<const void*>(&snapshot), snapshot.PageIndex, snapshot.Uid,
                static_cast<ull>(TnLoadLe64(snapshot.UserId.data())), static_cast<ull>(snapshot.Timestamp),
                snapshot.IsUser);
        TN_CORE_SNAPSHOT_LIST_ENTRY& entry = entries[filled++];
        entry.Uid = snapshot.Uid;
        std::memcpy(entry.UserId, snapshot.UserId.data(), sizeof(entry.UserId));
        // A snapshot without a read-only map reports 0 chunks and 0 bytes.
        entry.ChangedChunks = snapshot.ReadOnlyMap ? snapshot.ReadOnlyMap->NumberOfChangedChunks() : 0;
        entry.UsedRamBytes = snapshot.ReadOnlyMap ? snapshot.ReadOnlyMap->GetCurrentlyUsedRAM() : 0;
        // InUse tells whether the snapshot is mounted as a snapshot LU, not whether it exists.
        entry.InUse = snapshot.MountCount > 0 ? 1 : 0;
    }
    *written = filled;
    TN_RETURN(ERROR_SUCCESS);
}

// Counts the current state as one, so an LU without snapshots answers 1; the test with 274
// snapshots reopens to 275.
std::uint32_t CTarnixCore::GetNumberOfSnapshots(std::uint32_t lun, std::uint32_t* count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetNumberOfSnapshots", "%u, _", lun);
    CTarnixCriticalLock table(&m_LUTableLock);
    TN_CORE_LU_DESCRIPTOR* lu = nullptr;
    const DWORD error = SnapshotListLU("CTarnixCoreOld::CTarnixCore::GetNumberOfSnapshots", lun, &lu);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (count == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixCriticalLock list(lu->SnapshotListLock.get());
    *count = static_cast<std::uint32_t>(lu->Snapshots.size()) + 1;  // the current state counts
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::GetSnapshotInfo(std::uint32_t uid, void* userId, std::uint32_t userIdLength,
                                           std::uint32_t descriptionLength, void* description) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetSnapshotInfo", "%u, 0x%p, %u, %u, 0x%p", uid, userId,
                           userIdLength, descriptionLength, description);
    // UID 0 stands for the current state: the call succeeds and leaves the buffers untouched.
    if (uid == 0) {
        TN_WARNING("There is no additional information for snapshot #0\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    // The search runs over every LU, not over one LUN.
    const TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot = GetSSDescriptor(uid, nullptr, nullptr);
    if (snapshot == nullptr) {
        TN_ERROR("There is no snapshot with UID [%u]\r\n", uid);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Copies at most the smaller of the buffer and the stored field. Bytes past that point in the
    // caller's buffer keep their value, as the tests check at index 20 and index 2048.
    if (userId != nullptr) {
        std::memcpy(userId, snapshot->UserId.data(), std::min<std::size_t>(userIdLength, snapshot->UserId.size()));
    }
    // The description copy goes by the field size, not by the stored DescriptionLength.
    if (description != nullptr && descriptionLength != 0) {
        std::memcpy(description, snapshot->Description.data(),
                    std::min<std::size_t>(descriptionLength, snapshot->Description.size()));
    }
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::ChangeSnapshotUserID(std::uint32_t uid, const void* userId, std::uint32_t length) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ChangeSnapshotUserID", "%u, 0x%p, %u", uid, userId, length);
    TN_WARNING("    Changing UID of snapshot at PI [%u]\r\n", uid);
    // UID 1 is refused before any lookup, whether or not a snapshot holds it.
    if (uid == 1) {
        TN_ERROR("PageIndex is %u. Cannot change UID\r\n", uid);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot = GetSSDescriptor(uid, nullptr, nullptr);
    if (snapshot == nullptr) {
        TN_ERROR("There is no snapshot at PageIndex [%u]\r\n", uid);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Only the first min(length, field size) bytes change; the tests change 4 bytes and the other
    // 16 stay. When metadata cannot reach the disk, the change stays in memory only and success is
    // still returned.
    if (userId != nullptr) {
        std::memcpy(snapshot->UserId.data(), userId, std::min<std::size_t>(length, snapshot->UserId.size()));
    }
    // The list carries the user id: staged now, the change survives a close.
    TN_RETURN(MetadataCanReachDisk() ? UpdateSSLUListBuffer(true) : ERROR_SUCCESS);
}

// Lowers the references of every page in the dump's location by count, through this object's page
// references and under m_DereferenceLock. AttachSnapshot passes the snapshot-map weight.
DWORD CTarnixCore::DereferenceMapDumpPages(const TN_CORE_MAP_LOCATION& location, std::uint32_t count) {
    return TnLowerDumpPages(location.Pages.data(), location.Pages.size(), static_cast<CTarnixPageReferences*>(this),
                            &m_DereferenceLock, count);
}

// Answers true when no snapshot of any in-use LU holds uid. Unlike CountSnapshots, it does not
// skip snapshot LUs or LUs without a map, and it takes no list lock.
bool CTarnixCore::CheckSnapshotUID(std::uint32_t uid) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CheckSnapshotUID");
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse) {
            continue;
        }
        for (const auto& snapshot : lu.Snapshots) {
            if (snapshot->Uid == uid) {
                TN_INFO("Snapshot descriptor with Snapshot UID [%u] found (LUN [%u], PI [%u], TS [%llu] UserID "
                        "[%llu]).  returning 'false'\r\n",
                        uid, lun, snapshot->PageIndex, static_cast<ull>(snapshot->Timestamp),
                        static_cast<ull>(TnLoadLe64(snapshot->UserId.data())));
                return false;
            }
        }
    }
    TN_INFO("Snapshot descriptor was not found. returning 'true'\r\n");
    return true;
}

// Starts from the given page index and steps upward to the first UID that no snapshot holds. The
// result is never 0: a start of 0 becomes 1, and stepping past 0xFFFFFFFF wraps to 1. UID 0 is
// what the list uses for the current state and what GetSSDescriptor takes as any snapshot.
void CTarnixCore::GenerateSnapshotUID(std::uint32_t start, std::uint32_t* uid) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GenerateSnapshotUID");
    std::uint32_t candidate = start == 0 ? 1 : start;
    while (!CheckSnapshotUID(candidate)) {
        ++candidate;
        if (candidate == 0) {
            candidate = 1;
        }
    }
    *uid = candidate;
    TN_INFO("Generated new Local UID [%u]\r\n", candidate);
}

}  // namespace CTarnixCoreOld
