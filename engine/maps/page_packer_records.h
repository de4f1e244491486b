// The helpers the page packer's source files share over its record
// (packer_descriptor.h). Private to the packer's own .cpp files.
#pragma once

#include <cstdint>

#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/packer_descriptor.h"
#include "engine/platform/list.h"

namespace CTarnixCoreOld {

namespace packer_records {

using ull = unsigned long long;

inline constexpr const char* kCreate = "CTarnixCoreOld::CTarnixPagePacker::Create";
inline constexpr const char* kAddDataBlock = "CTarnixCoreOld::CTarnixPagePacker::AddDataBlock";
inline constexpr const char* kAddMapBlock = "CTarnixCoreOld::CTarnixPagePacker::AddMapBlock";
inline constexpr const char* kAddVMapBlock = "CTarnixCoreOld::CTarnixPagePacker::AddVMapBlock";
inline constexpr const char* kPackPage = "CTarnixCoreOld::CTarnixPagePacker::PackPage";

inline PACKER_DESCRIPTOR* RecordOf(TN_LIST_ENTRY* link) noexcept {
    return reinterpret_cast<PACKER_DESCRIPTOR*>(link);
}

// The record of a listed link, or null (traced) when its context is broken.
PACKER_DESCRIPTOR* EntryOf(TN_LIST_ENTRY* link) noexcept;

// Key order of data entries: LUN first, then LBA, both unsigned.
inline int CompareDataKey(const PACKER_DESCRIPTOR* entry, std::uint16_t lun, std::uint64_t lba) noexcept {
    if (entry->Lun != lun) {
        return entry->Lun < lun ? -1 : 1;
    }
    return entry->Lba == lba ? 0 : (entry->Lba < lba ? -1 : 1);
}

// Key order of chunk entries: (LUN, chunk number); virtual-map entries all have LUN 0xFFFF.
inline int CompareChunkKey(const PACKER_DESCRIPTOR* entry, std::uint16_t lun, std::uint32_t chunkNumber) noexcept {
    if (entry->Lun != lun) {
        return entry->Lun < lun ? -1 : 1;
    }
    return entry->ChunkNumber == chunkNumber ? 0 : (entry->ChunkNumber < chunkNumber ? -1 : 1);
}

// Index keys: each index orders its records as its list does.
inline PACKER_INDEX_KEY DataKey(std::uint16_t lun, std::uint64_t lba) noexcept {
    return {lun, lba};
}
inline PACKER_INDEX_KEY ChunkKey(std::uint16_t lun, std::uint32_t chunkNumber) noexcept {
    return {lun, chunkNumber};
}
// The virtual list runs from the largest VLBA down: the complement sorts it so.
inline PACKER_INDEX_KEY VirtualKey(std::uint64_t vlba) noexcept {
    return {0, ~vlba};
}
inline PACKER_INDEX_KEY DataKeyOf(const PACKER_DESCRIPTOR* record) noexcept {
    return DataKey(record->Lun, record->Lba);
}
inline PACKER_INDEX_KEY ChunkKeyOf(const PACKER_DESCRIPTOR* record) noexcept {
    return ChunkKey(record->Lun, record->ChunkNumber);
}
inline PACKER_INDEX_KEY VirtualKeyOf(const PACKER_DESCRIPTOR* record) noexcept {
    return VirtualKey(record->Vlba);
}

// The list link of an indexed record, or `head` for none (the front).
inline TN_LIST_ENTRY* LinkOrHead(PACKER_DESCRIPTOR* record, TN_LIST_ENTRY* head) noexcept {
    return record != nullptr ? &record->Link : head;
}

// Links `link` directly after `position`.
inline void InsertAfter(TN_LIST_ENTRY* position, TN_LIST_ENTRY* link) noexcept {
    TnListHeadInsertTail(position->Next, link);
}

// Drops the packer's reference on a chunk. A chunk without an owning pool
// is never freed, so its count only goes down.
void ReleaseChunkReference(Tarnix::MAP_CHUNK* chunk);

// A zeroed, self-linked record; null when memory is short.
PACKER_DESCRIPTOR* NewRecord() noexcept;
// Frees a record and its block buffer.
void FreeRecord(PACKER_DESCRIPTOR* record) noexcept;
// Pool records go to `pool`, cleared; records without a buffer are freed.
void Recycle(PACKER_DESCRIPTOR* record, TN_LIST_ENTRY* pool) noexcept;

}  // namespace packer_records
}  // namespace CTarnixCoreOld
