// SPDX-License-Identifier: MIT
// The send queue's list: an intrusive circular doubly linked list with a head node that
// is not an entry (an empty list's head points to itself both ways).
//
// The operations keep the names the queue's design gives them, double-underscore ones
// included: they are file-local helpers in an internal namespace, not part of any API.
#pragma once

namespace zq {

struct list_node {
    list_node* next;
    list_node* prev;
};

inline void INIT_LIST_HEAD(list_node* head) {
    head->next = head->prev = head;
}

inline void __list_add(list_node* entry, list_node* prev, list_node* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

inline void list_add_tail(list_node* entry, list_node* head) {
    __list_add(entry, head->prev, head);
}

inline void __list_del(list_node* prev, list_node* next) {
    next->prev = prev;
    prev->next = next;
}

inline void list_del(list_node* entry) {
    __list_del(entry->prev, entry->next);
    entry->next = entry->prev = nullptr;
}

inline bool list_empty(const list_node* head) {
    return head->next == head;
}

}  // namespace zq
