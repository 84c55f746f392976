// A meeting point of two threads in a test: one holds inside a call until it is released, the
// other waits until it is inside. Every wait ends after 30 seconds at the latest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    // Marks the calling thread inside and holds it until release (or the bound).
    void holdInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, BOUND, [this] { return released_; });
    }
    // True once a thread is inside; false when none came within the bound.
    bool waitUntilInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, BOUND, [this] { return inside_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static constexpr std::chrono::seconds BOUND{30};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
};

}  // namespace testsupport
