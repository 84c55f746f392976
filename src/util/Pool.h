// A pool of reusable objects: acquire hands out a kept object or a new one from the factory;
// release keeps the object for the next acquire. The pool keeps up to its capacity; a release
// that finds it full doubles the capacity (twice what it holds, at most the maximum). A release
// that finds the maximum already held deletes that object and the upper half of those held.
//
// A pool made over a util::Factory owns it: capacity is the initial capacity (1 for 0) and the
// maximum 128, or twice the capacity above 127; the factory is disposed after the kept objects
// are deleted.
//
// Threads: one thread at a time uses a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/Factory.h"

namespace util {

template <typename T>
class Pool {
public:
    // Makes a new object; throws std::bad_alloc (or what the object's constructor throws).
    using Factory = std::function<T*()>;

    Pool(uint32_t capacity, uint32_t maximum, Factory factory = [] { return new T(); })
        : capacity_(capacity < maximum ? capacity : maximum), maximum_(maximum), factory_(std::move(factory)) {
        held_.reserve(capacity_);
    }
    // factory is owned and must not be null.
    Pool(uint32_t initialCapacity, util::Factory<T>* factory)
        : capacity_(initialCapacity == 0 ? 1 : initialCapacity),
          maximum_(capacity_ > 127 ? 2 * capacity_ : 128),
          factory_([factory] { return factory->create(); }),
          owned_(factory) {
        held_.reserve(capacity_);
    }
    ~Pool() {
        shrinkTo(0);
        if (owned_ != nullptr) owned_->dispose();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The caller owns the object until it is released.
    T* acquire() {
        if (held_.empty()) return factory_();
        T* object = held_.back();
        held_.pop_back();
        return object;
    }

    // Takes the object back (null is ignored).
    void release(T* object) {
        if (object == nullptr) return;
        if (held_.size() >= maximum_) {
            delete object;
            shrinkTo(maximum_ / 2);
            return;
        }
        if (held_.size() >= capacity_) {
            const uint64_t doubled = 2 * static_cast<uint64_t>(held_.size());
            capacity_ = static_cast<uint32_t>(doubled < maximum_ ? doubled : maximum_);
            held_.reserve(capacity_);
        }
        held_.push_back(object);
    }

    void put(T* object) { release(object); }

    uint32_t size() const { return static_cast<uint32_t>(held_.size()); }
    uint32_t capacity() const { return capacity_; }
    uint32_t limit() const { return maximum_; }

private:
    void shrinkTo(uint32_t kept) {
        while (held_.size() > kept) {
            delete held_.back();
            held_.pop_back();
        }
    }

    uint32_t capacity_;
    const uint32_t maximum_;
    Factory factory_;
    util::Factory<T>* owned_ = nullptr;
    std::vector<T*> held_;
};

}  // namespace util
