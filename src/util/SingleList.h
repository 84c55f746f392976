// Singly linked lists threaded through a public `next` member of the element type.
#pragma once

namespace util {

// Appends node (whose next must be null) at the tail of the list that begins at head.
template <typename T>
void appendToSingleList(T*& head, T* node) {
    if (head == nullptr) {
        head = node;
        return;
    }
    T* tail = head;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = node;
}

}  // namespace util
