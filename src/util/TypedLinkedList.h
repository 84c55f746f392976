// Doubly linked list of elements stored by value, with head and tail sentinel nodes.
//
// Not synchronised: one thread at a time, or under a lock its owner holds. Iterator and index
// violations throw OutOfRangeException ("Out of range"); allocation failures throw std::bad_alloc.
// T must be default-constructible (each sentinel holds a default element) and copyable.
#pragma once

#include <cstdint>

#include "util/Exceptions.h"

namespace util {

template <typename T>
class TypedLinkedList {
public:
    class Node {
    public:
        Node() = default;
        explicit Node(const T& value) : element(value) {}
        virtual ~Node() {}

        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        Node* next = nullptr;
        Node* previous = nullptr;
        T element{};
    };

    // Walks the elements from the first to the last. The list must not change while it is walked.
    class Iterator {
    public:
        explicit Iterator(const TypedLinkedList& list) : list_(&list), current_(list.head_) {}

        bool hasNext() const { return current_->next != list_->tail_; }

        // Steps to the next element and returns it; throws OutOfRangeException past the last.
        T& next() {
            if (!hasNext()) throw OutOfRangeException();
            current_ = current_->next;
            return current_->element;
        }

    private:
        const TypedLinkedList* list_;
        Node* current_;
    };

    TypedLinkedList() : head_(new Node()) {
        try {
            tail_ = new Node();
        } catch (...) {
            delete head_;
            throw;
        }
        linkSentinels();
    }

    // New sentinels and a copy of every element, in order. When a copy throws, the delegated
    // construction has completed, so the destructor releases what was made.
    TypedLinkedList(const TypedLinkedList& other) : TypedLinkedList() { appendAll(other); }

    TypedLinkedList& operator=(const TypedLinkedList& other) {
        if (this != &other) {
            clear();
            appendAll(other);
        }
        return *this;
    }

    virtual ~TypedLinkedList() {
        clear();
        delete head_;
        delete tail_;
    }

    // Appends a copy of value before the tail sentinel.
    virtual void add(const T& value) { insertBefore(tail_, value); }

    // Copies the last element out and deletes its node; an empty list throws OutOfRangeException.
    T removeLast() {
        if (count_ == 0) throw OutOfRangeException();
        Node* node = tail_->previous;
        T value(node->element);
        unlink(node);
        return value;
    }

    // Unlinks and deletes an element node of this list. A null node or a sentinel throws
    // OutOfRangeException and leaves the list unchanged.
    void remove(Node* node) {
        if (node == nullptr || node == head_ || node == tail_ || count_ == 0) {
            throw OutOfRangeException();
        }
        unlink(node);
    }

    // Deletes every element node; the sentinels stay.
    void clear() {
        Node* node = head_->next;
        while (node != tail_) {
            Node* following = node->next;
            delete node;
            node = following;
        }
        count_ = 0;
        linkSentinels();
    }

    uint64_t size() const { return count_; }
    bool isEmpty() const { return count_ == 0; }

    // The first and last element nodes, null when the list is empty.
    Node* first() const { return count_ == 0 ? nullptr : head_->next; }
    Node* last() const { return count_ == 0 ? nullptr : tail_->previous; }

    Iterator iterator() const { return Iterator(*this); }

protected:
    // Links a new node holding a copy of value before position (an element node or the tail).
    void insertBefore(Node* position, const T& value) {
        Node* node = new Node(value);
        node->next = position;
        node->previous = position->previous;
        position->previous->next = node;
        position->previous = node;
        ++count_;
    }

    Node* head() const { return head_; }
    Node* tail() const { return tail_; }

private:
    void linkSentinels() {
        head_->previous = nullptr;
        head_->next = tail_;
        tail_->previous = head_;
        tail_->next = nullptr;
    }

    void unlink(Node* node) {
        node->previous->next = node->next;
        node->next->previous = node->previous;
        delete node;
        --count_;
    }

    void appendAll(const TypedLinkedList& other) {
        for (Node* node = other.head_->next; node != other.tail_; node = node->next) {
            insertBefore(tail_, node->element);
        }
    }

    uint64_t count_ = 0;
    Node* head_;
    Node* tail_ = nullptr;
};

}  // namespace util
