// The page packer's record index: an intrusive AVL tree. Subtree heights
// differ by at most 1 at every node, so a page's couple of thousand records
// sit at most about 16 levels deep. Insert and erase recurse along one path
// and rebalance on the way back up.
#include "engine/maps/page_packer_index.h"

#include <algorithm>

#include "engine/maps/page_packer_records.h"

namespace CTarnixCoreOld {

namespace {

std::int32_t HeightOf(const PACKER_DESCRIPTOR* node) noexcept {
    return node != nullptr ? node->Index.Height : 0;
}

void UpdateHeight(PACKER_DESCRIPTOR* node) noexcept {
    node->Index.Height = 1 + std::max(HeightOf(node->Index.Left), HeightOf(node->Index.Right));
}

PACKER_DESCRIPTOR* RotateRight(PACKER_DESCRIPTOR* node) noexcept {
    PACKER_DESCRIPTOR* left = node->Index.Left;
    node->Index.Left = left->Index.Right;
    left->Index.Right = node;
    UpdateHeight(node);
    UpdateHeight(left);
    return left;
}

PACKER_DESCRIPTOR* RotateLeft(PACKER_DESCRIPTOR* node) noexcept {
    PACKER_DESCRIPTOR* right = node->Index.Right;
    node->Index.Right = right->Index.Left;
    right->Index.Left = node;
    UpdateHeight(node);
    UpdateHeight(right);
    return right;
}

// Restores the height rule at `node`, whose subtrees are balanced and differ
// in height by at most 2; returns the subtree's new root.
PACKER_DESCRIPTOR* Rebalance(PACKER_DESCRIPTOR* node) noexcept {
    UpdateHeight(node);
    const std::int32_t tilt = HeightOf(node->Index.Left) - HeightOf(node->Index.Right);
    if (tilt > 1) {
        PACKER_DESCRIPTOR* left = node->Index.Left;
        if (HeightOf(left->Index.Left) < HeightOf(left->Index.Right)) {
            node->Index.Left = RotateLeft(left);
        }
        return RotateRight(node);
    }
    if (tilt < -1) {
        PACKER_DESCRIPTOR* right = node->Index.Right;
        if (HeightOf(right->Index.Right) < HeightOf(right->Index.Left)) {
            node->Index.Right = RotateRight(right);
        }
        return RotateLeft(node);
    }
    return node;
}

// After an insert or erase under `child`, one of `node`'s subtrees: nothing
// to do when it kept the height it had, else the rule is restored at `node`.
PACKER_DESCRIPTOR* RebalanceIfChanged(PACKER_DESCRIPTOR* node, const PACKER_DESCRIPTOR* child,
                                    std::int32_t height) noexcept {
    return HeightOf(child) == height ? node : Rebalance(node);
}

void Unlink(PACKER_DESCRIPTOR* record) noexcept {
    record->Index = PACKER_INDEX_NODE{};
}

// Takes the smallest record out of the subtree at `node` into *smallest.
PACKER_DESCRIPTOR* DetachSmallest(PACKER_DESCRIPTOR* node, PACKER_DESCRIPTOR** smallest) noexcept {
    if (node->Index.Left == nullptr) {
        *smallest = node;
        return node->Index.Right;
    }
    node->Index.Left = DetachSmallest(node->Index.Left, smallest);
    return Rebalance(node);
}

// A balanced tree of the next `count` records of a sorted list from *link on.
PACKER_DESCRIPTOR* BuildFrom(TN_LIST_ENTRY** link, std::uint32_t count, CTarnixPackerIndex::KeyOf keyOf) noexcept {
    if (count == 0) {
        return nullptr;
    }
    const std::uint32_t leftCount = count / 2;
    PACKER_DESCRIPTOR* left = BuildFrom(link, leftCount, keyOf);
    PACKER_DESCRIPTOR* node = packer_records::RecordOf(*link);
    *link = (*link)->Next;
    node->Index.Left = left;
    node->Index.Right = BuildFrom(link, count - leftCount - 1, keyOf);
    node->Index.Key = keyOf(node);
    UpdateHeight(node);
    return node;
}

}  // namespace

PACKER_DESCRIPTOR* CTarnixPackerIndex::Find(const PACKER_INDEX_KEY& key, PACKER_DESCRIPTOR** before) const noexcept {
    PACKER_DESCRIPTOR* below = nullptr;
    PACKER_DESCRIPTOR* node = m_Root;
    while (node != nullptr) {
        const auto order = key <=> node->Index.Key;
        if (order == 0) {
            return node;
        }
        if (order < 0) {
            node = node->Index.Left;
        } else {
            below = node;
            node = node->Index.Right;
        }
    }
    if (before != nullptr) {
        *before = below;
    }
    return nullptr;
}

void CTarnixPackerIndex::Insert(PACKER_DESCRIPTOR* record) noexcept {
    record->Index = PACKER_INDEX_NODE{nullptr, nullptr, m_KeyOf(record), 1};
    m_Root = InsertUnder(m_Root, record, record->Index.Key);
}

PACKER_DESCRIPTOR* CTarnixPackerIndex::InsertUnder(PACKER_DESCRIPTOR* root, PACKER_DESCRIPTOR* record,
                                                   const PACKER_INDEX_KEY& key) noexcept {
    if (root == nullptr) {
        return record;
    }
    PACKER_DESCRIPTOR*& child = key < root->Index.Key ? root->Index.Left : root->Index.Right;
    const std::int32_t height = HeightOf(child);
    child = InsertUnder(child, record, key);
    return RebalanceIfChanged(root, child, height);
}

bool CTarnixPackerIndex::Erase(PACKER_DESCRIPTOR* record) noexcept {
    bool erased = false;
    m_Root = EraseUnder(m_Root, record, m_KeyOf(record), &erased);
    return erased;
}

PACKER_DESCRIPTOR* CTarnixPackerIndex::EraseUnder(PACKER_DESCRIPTOR* root, PACKER_DESCRIPTOR* record,
                                                  const PACKER_INDEX_KEY& key, bool* erased) noexcept {
    if (root == nullptr) {
        return nullptr;
    }
    const auto order = key <=> root->Index.Key;
    if (order != 0) {
        PACKER_DESCRIPTOR*& child = order < 0 ? root->Index.Left : root->Index.Right;
        const std::int32_t height = HeightOf(child);
        child = EraseUnder(child, record, key, erased);
        return RebalanceIfChanged(root, child, height);
    }
    if (root != record) {
        return root;  // another record under this key: not the caller's to take out
    }
    *erased = true;
    PACKER_DESCRIPTOR* left = root->Index.Left;
    PACKER_DESCRIPTOR* right = root->Index.Right;
    Unlink(root);
    if (right == nullptr) {
        return left;
    }
    // The successor takes the erased record's place.
    PACKER_DESCRIPTOR* successor = nullptr;
    right = DetachSmallest(right, &successor);
    successor->Index.Left = left;
    successor->Index.Right = right;
    return Rebalance(successor);
}

void CTarnixPackerIndex::Rebuild(TN_LIST_ENTRY* list) noexcept {
    std::uint32_t count = 0;
    for (TN_LIST_ENTRY* link = list->Next; link != list; link = link->Next) {
        ++count;
    }
    TN_LIST_ENTRY* first = list->Next;
    m_Root = BuildFrom(&first, count, m_KeyOf);
}

bool CTarnixPackerIndex::VerifyUnder(const PACKER_DESCRIPTOR* node, const PACKER_DESCRIPTOR** last,
                                     std::uint32_t* count) const noexcept {
    if (node == nullptr) {
        return true;
    }
    if (!VerifyUnder(node->Index.Left, last, count)) {
        return false;
    }
    if (!(node->Index.Key == m_KeyOf(node)) || (*last != nullptr && !((*last)->Index.Key < node->Index.Key))) {
        return false;
    }
    *last = node;
    ++*count;
    if (!VerifyUnder(node->Index.Right, last, count)) {
        return false;
    }
    const std::int32_t left = HeightOf(node->Index.Left);
    const std::int32_t right = HeightOf(node->Index.Right);
    return node->Index.Height == 1 + std::max(left, right) && left - right <= 1 && right - left <= 1;
}

bool CTarnixPackerIndex::Verify(std::uint32_t* count) const noexcept {
    const PACKER_DESCRIPTOR* last = nullptr;
    *count = 0;
    return VerifyUnder(m_Root, &last, count);
}

std::int32_t CTarnixPackerIndex::Height() const noexcept {
    return HeightOf(m_Root);
}

}  // namespace CTarnixCoreOld
