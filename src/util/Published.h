// A value that one thread replaces whole while other threads read it: the writer builds the new
// value apart and publishes it with one pointer swap; a reader takes a snapshot that stays
// valid and unchanged for as long as it holds it, however often the value is replaced.
//
// Threads: get and publish may be called from any thread; the mutex is held only for the
// pointer copy or swap, never while a value is built, copied or destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace util {

template <typename T>
class Published {
public:
    using Snapshot = std::shared_ptr<const T>;

    // The initial value is T built from args. Throws what T's constructor or the allocation throws.
    template <typename... Args>
    explicit Published(Args&&... args) : value_(std::make_shared<const T>(std::forward<Args>(args)...)) {}

    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // The present value; never null.
    Snapshot get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return value_;
    }

    // Replaces the value; readers holding a snapshot keep the old one until they drop it. The
    // previous value is released outside the mutex. Throws std::bad_alloc (nothing changed).
    void publish(T value) {
        Snapshot next = std::make_shared<const T>(std::move(value));
        {
            std::lock_guard<std::mutex> guard(mutex_);
            value_.swap(next);
        }
    }

private:
    mutable std::mutex mutex_;
    Snapshot value_;
};

}  // namespace util
