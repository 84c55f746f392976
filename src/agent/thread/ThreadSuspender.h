// Stops and restarts the other threads of the monitored runtime while a thread dump is taken.
// A technology's suspender resumes its threads in its own destructor if resumeAll has not run.
//
// Threads: used by the dump thread only; the state may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {
namespace thread {

class ThreadSuspender {
public:
    // Whether a thread is to be suspended: (suspend flag, thread name, group name).
    using Filter = bool (*)(bool suspend, const char* threadName, const char* groupName);

    // The state while no threads are suspended.
    static constexpr int32_t NOT_SUSPENDED = -1;

    ThreadSuspender() = default;
    ThreadSuspender(const ThreadSuspender&) = delete;
    ThreadSuspender& operator=(const ThreadSuspender&) = delete;

    // Virtual operations, in slot order.

    virtual ~ThreadSuspender();
    virtual void suspendAll(Filter filter) = 0;
    virtual void resumeAll() = 0;

    // NOT_SUSPENDED, or the number of threads this suspender has suspended.
    int32_t getState() const { return state_.load(std::memory_order_acquire); }

protected:
    void setState(int32_t state) { state_.store(state, std::memory_order_release); }

private:
    std::atomic<int32_t> state_{NOT_SUSPENDED};
};

}  // namespace thread
}  // namespace agent
