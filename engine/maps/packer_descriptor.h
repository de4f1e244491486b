// PACKER_DESCRIPTOR: the page packer's record. One record type serves the
// four queues and the pool; it carries the links of the index
// (page_packer_index.h) that finds it in its list.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>

#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/list.h"

namespace CTarnixCoreOld {

struct PACKER_DESCRIPTOR;

// A record's place in an index, compared as (High, Low), both unsigned.
struct PACKER_INDEX_KEY {
    std::uint64_t High;
    std::uint64_t Low;
    friend constexpr auto operator<=>(const PACKER_INDEX_KEY&, const PACKER_INDEX_KEY&) noexcept = default;
};

// The tree links a record carries (one index holds a record at a time). The
// key is copied in on insert, so that a search reads one place per level.
struct PACKER_INDEX_NODE {
    PACKER_DESCRIPTOR* Left;
    PACKER_DESCRIPTOR* Right;
    PACKER_INDEX_KEY Key;
    std::int32_t Height;  // of the subtree rooted here: 1 for a leaf
};

struct PACKER_DESCRIPTOR {
    TN_LIST_ENTRY Link;          // first member: a link's address is the record's
    PACKER_DESCRIPTOR* Context;  // the record itself; every list walk checks it
    std::uint16_t Lun;           // data entry, LU-map chunk (0xFFFF: virtual-map chunk)
    std::uint32_t ChunkNumber;   // chunk entries
    std::uint64_t Lba;           // data entry
    std::uint64_t Vlba;          // virtual descriptor: the VLBA; LU-map chunk: the chunk VLBA
    PACKER_DESCRIPTOR* Virtual;  // data entry: its virtual block descriptor
    std::atomic<std::int32_t> ReferenceCount;  // virtual descriptor: entries + outstanding fills
    std::uint8_t Hash[TN_PAGE_BLOCK_HASH_SIZE];
    bool Packed;                 // virtual descriptor already written into the page
    bool Placing;                // virtual descriptor or LU-map chunk: given a slot by the pack under way
    Tarnix::MAP_CHUNK* Chunk;    // chunk entries: one reference held, or null when removed
    std::uint8_t* Data;          // pool records own a block buffer; a record without one is freed
    // Last, so that the fields list walks and packing read stay together.
    PACKER_INDEX_NODE Index;     // links in the index of the list that holds the record
};

}  // namespace CTarnixCoreOld
