/*
 * Sends a registration at start, then repeats it from a background thread until stop.
 */
#include "technology/webserver/KeepaliveThread.h"

#include <exception>

#include "util/Log.h"

namespace technology::ws {

KeepaliveThread::KeepaliveThread(apr_pool_t* parent, util::Log* log, std::function<void()> sendRegistration,
                                 platform::Clock& clock)
    : parent_(parent), log_(log), send_(std::move(sendRegistration)), clock_(clock) {}

KeepaliveThread::~KeepaliveThread() {
    // An exception leaving a destructor would end the process.
    try {
        stop();
    } catch (const std::exception&) {
    }
}

void KeepaliveThread::sendRegistration() {
    util::Log::logAt(log_, util::Log::FINER, "Keepalive thread is sending registration packet");
    send_();
}

void KeepaliveThread::start(Start how) {
    if (thread_) return;
    // Runs on the caller's thread; if it throws, no thread is created.
    sendRegistration();
    delayFirstSend_ = how == Start::FIRST;
    // Both fields are set before the thread starts, because run reads them.
    stop_.store(false);
    thread_ = std::make_unique<util::AprThread>(this, nullptr, parent_);
    thread_->start(STACK_SIZE);
}

void KeepaliveThread::stop() {
    if (!thread_) return;
    stop_.store(true);
    std::unique_ptr<util::AprThread> thread = std::move(thread_);
    // Waits for the current sleep to finish, since run tests stop_ only after it.
    thread->join();
}

void KeepaliveThread::forgetAfterFork() {
    if (!thread_) return;
    // Threads do not survive a fork, so the child must not join this one.
    thread_->detach();
    thread_.reset();
}

void* KeepaliveThread::run(apr_thread_t*, void*) {
    try {
        const int64_t started = clock_.nowMicros() / 1000000;
        // Backdating brings the first repeat forward by FIRST_DELAY_SECONDS.
        int64_t lastSend = delayFirstSend_ ? started - FIRST_DELAY_SECONDS : started;
        while (true) {
            const int64_t now = clock_.nowMicros() / 1000000;
            if (now - lastSend > INTERVAL_SECONDS) {
                sendRegistration();
                lastSend = now;
            }
            clock_.sleepMicros(POLL_MICROS);
            if (stop_.load()) break;
        }
    } catch (const std::exception& e) {
        // Ends the loop; thread_ stays set, so start does nothing until stop is called.
        util::Log::logAt(log_, util::Log::WARNING, "KeepaliveThread caught exception: %s", e.what());
    }
    return nullptr;
}

}  // namespace technology::ws
