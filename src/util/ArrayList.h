// Growable array of elements stored by value in raw storage.
//
// Elements are copy-constructed in place; slots at and beyond size() hold no object. Capacity
// grows as c = c * 3 / 2 + 1 (1, 2, 4, 7, 11, ...). Not synchronised: one thread at a time, or
// under a lock its owner holds. Allocation failures throw std::bad_alloc; index violations throw
// OutOfRangeException ("Out of range").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "util/Exceptions.h"

namespace util {

template <typename T>
class ArrayList {
public:
    explicit ArrayList(uint64_t initialCapacity = 0) {
        if (initialCapacity > 0) {
            data_ = allocateStorage(initialCapacity);
            capacity_ = initialCapacity;
        }
    }

    // Capacity is the other's size; every element is copy-constructed.
    ArrayList(const ArrayList& other) {
        if (other.count_ > 0) {
            data_ = allocateStorage(other.count_);
            capacity_ = other.count_;
            try {
                copyElements(other.data_, other.count_, data_);
            } catch (...) {
                freeStorage(data_);
                throw;
            }
            count_ = other.count_;
        }
    }

    // Copy-and-swap: this list is unchanged when a copy throws.
    ArrayList& operator=(const ArrayList& other) {
        if (this != &other) {
            ArrayList copy(other);
            std::swap(data_, copy.data_);
            std::swap(count_, copy.count_);
            std::swap(capacity_, copy.capacity_);
        }
        return *this;
    }

protected:
    // Raw storage for n elements; throws std::bad_alloc when n elements cannot be addressed.
    // An override must return storage that ::operator delete releases (the list frees it so).
    virtual T* allocate(uint64_t n) { return allocateStorage(n); }

public:
    // Destroys the element at index in place (the count is not changed).
    virtual void destroyElement(uint64_t index) {
        checkIndex(index);
        data_[index].~T();
    }

protected:
    // Copy-constructs value into the empty slot at index (index < capacity).
    virtual void constructElement(uint64_t index, const T& value) { new (data_ + index) T(value); }

public:
    virtual ~ArrayList() {
        for (uint64_t i = 0; i < count_; ++i) data_[i].~T();
        freeStorage(data_);
    }

    // Appends a copy of value. Safe when value is an element of this list.
    virtual void add(const T& value) {
        if (count_ == capacity_ && isElement(&value)) {
            T copy(value);
            ensureCapacity(count_ + 1);
            constructElement(count_, copy);
        } else {
            ensureCapacity(count_ + 1);
            constructElement(count_, value);
        }
        ++count_;
    }

    T& get(uint64_t index) {
        checkIndex(index);
        return data_[index];
    }
    const T& get(uint64_t index) const {
        checkIndex(index);
        return data_[index];
    }
    T& operator[](uint64_t index) { return get(index); }
    const T& operator[](uint64_t index) const { return get(index); }

    uint64_t size() const { return count_; }
    uint64_t getCapacity() const { return capacity_; }

    // Destroys the last element; throws OutOfRangeException on an empty list.
    void removeLast() {
        if (count_ == 0) throw OutOfRangeException();
        destroyElement(count_ - 1);
        --count_;
    }

    // Destroys every element; the capacity is kept.
    void clear() {
        for (uint64_t i = 0; i < count_; ++i) destroyElement(i);
        count_ = 0;
    }

    // Grows the capacity to at least n along the growth sequence; nothing when already large
    // enough. Elements move by copy into the new storage; on a throwing copy the list is unchanged.
    void ensureCapacity(uint64_t n) {
        uint64_t c = capacity_;
        while (c < n) {
            uint64_t grown = c + c / 2 + 1;  // c * 3 / 2 + 1 without overflow in c * 3
            c = grown > c ? grown : n;
        }
        if (c == capacity_) return;
        T* storage = allocate(c);
        try {
            copyElements(data_, count_, storage);
        } catch (...) {
            freeStorage(storage);
            throw;
        }
        for (uint64_t i = 0; i < count_; ++i) data_[i].~T();
        freeStorage(data_);
        data_ = storage;
        capacity_ = c;
    }
    void reserve(uint64_t n) { ensureCapacity(n); }

private:
    static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    static T* allocateStorage(uint64_t n) {
        if (n > static_cast<uint64_t>(SIZE_MAX) / sizeof(T)) throw std::bad_alloc();
        size_t bytes = static_cast<size_t>(n) * sizeof(T);
        if constexpr (kOverAligned) {
            return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        } else {
            return static_cast<T*>(::operator new(bytes));
        }
    }

    static void freeStorage(T* storage) {
        if (storage == nullptr) return;
        if constexpr (kOverAligned) {
            ::operator delete(static_cast<void*>(storage), std::align_val_t(alignof(T)));
        } else {
            ::operator delete(static_cast<void*>(storage));
        }
    }

    // Copy-constructs n elements from source into target; on a throw, the copies made are
    // destroyed before the exception propagates.
    static void copyElements(const T* source, uint64_t n, T* target) {
        uint64_t done = 0;
        try {
            for (; done < n; ++done) new (target + done) T(source[done]);
        } catch (...) {
            while (done > 0) target[--done].~T();
            throw;
        }
    }

    bool isElement(const T* p) const {
        std::less_equal<const T*> le;
        std::less<const T*> lt;
        return data_ != nullptr && le(data_, p) && lt(p, data_ + count_);
    }

    void checkIndex(uint64_t index) const {
        if (index >= count_) throw OutOfRangeException("Out of range");
    }

    uint64_t count_ = 0;
    T* data_ = nullptr;
    uint64_t capacity_ = 0;
};

}  // namespace util
