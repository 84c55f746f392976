// Keeps a sub-agent registered at the master: sends its registration once when started, again
// 5 to 6 seconds later and then every 11 seconds, polling every 200 ms so that a stop takes
// effect within that time.
//
// Threads: start and stop come from the owner's thread; the registration callback runs on the
// keepalive thread.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "util/AprThread.h"
#include "util/Runnable.h"

namespace util {
class Log;
}

namespace technology::ws {

class KeepaliveThread : public util::Runnable {
public:
    static constexpr int64_t POLL_MICROS = 200000;
    static constexpr int64_t INTERVAL_SECONDS = 10;
    static constexpr int64_t FIRST_DELAY_SECONDS = 5;
    static constexpr apr_size_t STACK_SIZE = 0x400000;

    // sendRegistration sends the sub-agent properties record; clock gives the time and the sleep.
    KeepaliveThread(apr_pool_t* parent, util::Log* log, std::function<void()> sendRegistration,
                    platform::Clock& clock = platform::Clock::system());
    // Stops a running thread; a failed join is swallowed.
    ~KeepaliveThread() override;

    // How a start registers. Both send the registration at once, then start the thread. FIRST
    // (the core's start) has the thread send again 5 to 6 seconds later, for a master that did
    // not read the first yet; AFTER_FORK (a forked child, whose parent's master listens) only
    // after the interval.
    enum class Start { FIRST, AFTER_FORK };
    void start(Start how = Start::FIRST);
    // Sets the stop flag and joins the thread; the thread is forgotten also when the join fails
    // (its AprException passes on).
    void stop();
    bool isRunning() const { return thread_ != nullptr; }
    // In a child after a fork: forgets the parent's thread, which does not exist here, without
    // joining it.
    void forgetAfterFork();

    void* run(apr_thread_t* thread, void* arg) override;

private:
    void sendRegistration();

    apr_pool_t* parent_;
    util::Log* log_;
    std::function<void()> send_;
    platform::Clock& clock_;
    bool delayFirstSend_ = true;
    std::atomic<bool> stop_{false};
    std::unique_ptr<util::AprThread> thread_;
};

}  // namespace technology::ws
