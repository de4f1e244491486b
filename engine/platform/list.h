// Intrusive circular doubly linked lists. Entries are embedded in the queued
// records; a list never owns them. An empty head links to itself (a head
// whose next link is null counts as empty too). The owner's lock guards a list.
#pragma once

struct TN_LIST_ENTRY {
    TN_LIST_ENTRY* Next;
    TN_LIST_ENTRY* Prev;
};

// Both links of `head` point to itself.
inline void TnListHeadInitialize(TN_LIST_ENTRY* head) noexcept {
    head->Next = head;
    head->Prev = head;
}

// True when the list holds no entry; false for a null head.
inline bool TnListHeadIsEmpty(const TN_LIST_ENTRY* head) noexcept {
    return head != nullptr && (head->Next == nullptr || head->Next == head);
}

// Links `entry` at the tail, just before `head`.
inline void TnListHeadInsertTail(TN_LIST_ENTRY* head, TN_LIST_ENTRY* entry) noexcept {
    TN_LIST_ENTRY* last = head->Prev;
    entry->Next = head;
    entry->Prev = last;
    last->Next = entry;
    head->Prev = entry;
}

// Unlinks `entry` from whatever list holds it and self-links it.
inline void TnListEntryRemove(TN_LIST_ENTRY* entry) noexcept {
    entry->Prev->Next = entry->Next;
    entry->Next->Prev = entry->Prev;
    entry->Next = entry;
    entry->Prev = entry;
}

// Unlinks and returns the first entry (self-linked), or null when empty.
inline TN_LIST_ENTRY* TnListHeadRemove(TN_LIST_ENTRY* head) noexcept {
    if (head == nullptr || TnListHeadIsEmpty(head)) {
        return nullptr;
    }
    TN_LIST_ENTRY* first = head->Next;
    TnListEntryRemove(first);
    return first;
}
