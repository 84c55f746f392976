// A TypedLinkedList kept in the order of a comparison.
//
// add inserts before the first element e for which Compare()(value, e) holds; equal elements keep
// their order of insertion (a new one goes after the existing equal ones). Not synchronised.
#pragma once

#include "util/TypedLinkedList.h"

namespace util {

template <typename T, typename Compare>
class SortedLinkedList : public TypedLinkedList<T> {
public:
    using Node = typename TypedLinkedList<T>::Node;

    SortedLinkedList() = default;
    SortedLinkedList(const SortedLinkedList& other) = default;
    SortedLinkedList& operator=(const SortedLinkedList& other) = default;
    ~SortedLinkedList() override = default;

    void add(const T& value) override {
        Compare less;
        Node* position = this->head()->next;
        while (position != this->tail() && !less(value, position->element)) {
            position = position->next;
        }
        this->insertBefore(position, value);
    }
};

}  // namespace util
