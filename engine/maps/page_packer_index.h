// CTarnixPackerIndex: a balanced search tree over the records of one of the
// page packer's ordered lists, so that finding an entry or the place a new
// one goes takes O(log n) instead of a walk along the list. The list stays
// the record of the order (PackPage walks it); the index only finds.
//
// The tree is intrusive (its links live in each record's Index member, a
// PACKER_INDEX_NODE; the record and its key are in packer_descriptor.h), so
// it never allocates and none of its operations can fail. Keys must be
// unique and must not change while a record is indexed. The packer's lock
// guards it like the list it mirrors.
#pragma once

#include <cstdint>

#include "engine/maps/packer_descriptor.h"
#include "engine/platform/list.h"

namespace CTarnixCoreOld {

class CTarnixPackerIndex {
public:
    using KeyOf = PACKER_INDEX_KEY (*)(const PACKER_DESCRIPTOR* record) noexcept;

    explicit CTarnixPackerIndex(KeyOf keyOf) noexcept : m_KeyOf(keyOf) {}
    CTarnixPackerIndex(const CTarnixPackerIndex&) = delete;
    CTarnixPackerIndex& operator=(const CTarnixPackerIndex&) = delete;

    // The record with `key`, or null. When there is none, *before (if
    // given) receives the last record ordered before `key`, null when `key`
    // goes first: the record to link a new one after.
    PACKER_DESCRIPTOR* Find(const PACKER_INDEX_KEY& key, PACKER_DESCRIPTOR** before = nullptr) const noexcept;

    // Adds a record whose key is not indexed yet.
    void Insert(PACKER_DESCRIPTOR* record) noexcept;
    // Takes a record out; false (nothing changed) when the index holds
    // another record or none under its key.
    bool Erase(PACKER_DESCRIPTOR* record) noexcept;

    // Indexes exactly the records of `list`, which must already be in key
    // order; linear in the list's length.
    void Rebuild(TN_LIST_ENTRY* list) noexcept;
    void Clear() noexcept { m_Root = nullptr; }
    bool IsEmpty() const noexcept { return m_Root == nullptr; }

    // The tree's height, 0 when empty.
    std::int32_t Height() const noexcept;
    // Walks the whole tree: true when its keys ascend and are those of
    // their records, every stored height is right and sibling subtrees
    // differ in height by at most 1.
    // *count receives the number of records.
    bool Verify(std::uint32_t* count) const noexcept;

private:
    PACKER_DESCRIPTOR* InsertUnder(PACKER_DESCRIPTOR* root, PACKER_DESCRIPTOR* record,
                                   const PACKER_INDEX_KEY& key) noexcept;
    PACKER_DESCRIPTOR* EraseUnder(PACKER_DESCRIPTOR* root, PACKER_DESCRIPTOR* record, const PACKER_INDEX_KEY& key,
                                  bool* erased) noexcept;
    bool VerifyUnder(const PACKER_DESCRIPTOR* node, const PACKER_DESCRIPTOR** last,
                     std::uint32_t* count) const noexcept;

    PACKER_DESCRIPTOR* m_Root = nullptr;
    KeyOf m_KeyOf;
};

}  // namespace CTarnixCoreOld
