// A pool of reusable objects: acquire hands out a kept object or a new one from the factory;
// release keeps the object for the next acquire. The pool keeps up to its capacity; a release
// that finds it full doubles the capacity (twice what it holds, at most the maximum). A release
// that finds the maximum already held deletes that object and the upper half of those held.
//
// Threads: one thread at a time uses a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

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
    ~Pool() { shrinkTo(0); }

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

    uint32_t size() const { return static_cast<uint32_t>(held_.size()); }
    uint32_t capacity() const { return capacity_; }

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
    std::vector<T*> held_;
};

}  // namespace util
