// The companions of an inner or legacy launcher while its child runs: a thread base whose object
// runs once, the monitor of the outer launcher's shutdown pipe, and the request that asks the
// child to stop (the shutdown command on its pipe, else SIGTERM).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "launcher/apputil/ShutdownPipe.h"
#include "util/AprProcess.h"
#include "util/AprThread.h"
#include "util/Runnable.h"
#include "util/String.h"

namespace apps {

// A util::AprThread (in a pool of its own, under the runtime's global pool) that runs body once.
// Destruction joins it.
class FunctionThread : private util::Runnable {
public:
    explicit FunctionThread(std::function<void()> body) : body_(std::move(body)), thread_(this, nullptr, nullptr) {}
    ~FunctionThread() override = default;
    FunctionThread(const FunctionThread&) = delete;
    FunctionThread& operator=(const FunctionThread&) = delete;

    // Throws util::AprException when the thread cannot start.
    void start() { thread_.start(0); }

private:
    void* run(apr_thread_t*, void*) override {
        body_();
        return nullptr;
    }

    std::function<void()> body_;
    util::AprThread thread_;
};

// A thread that runs run() once. A stopped object cannot be started again. Destruction stops
// and joins it.
class Thread {
public:
    explicit Thread(const char* name);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start();
    virtual void stop();
    void join();
    const util::String& getName() const { return name_; }

protected:
    virtual void run() {}
    bool isStopped();

private:
    util::String name_;
    std::mutex mutex_;
    std::unique_ptr<FunctionThread> thread_;
    bool started_ = false;
    bool stopped_ = false;
};

// Milliseconds of the steady clock.
int64_t steadyMillis();

class ShutdownRequester {
public:
    // sentMillis, when given, receives the steadyMillis() of the first command that was sent.
    ShutdownRequester(int32_t processId, util::AprProcess* child, std::atomic<int64_t>* sentMillis = nullptr)
        : processId_(processId), child_(child), sentMillis_(sentMillis) {}
    // The shutdown command on the child's pipe; when the child does not hold its pipe open or
    // the write fails, SIGTERM at once.
    void requestShutdown();

private:
    int32_t processId_;
    util::AprProcess* child_;
    std::atomic<int64_t>* sentMillis_;
};

// Polls the outer launcher's pipe every 10 ms. The shutdown command or a broken pipe (the outer
// launcher is gone) ends the loop; whatever ended it, the child is then asked to stop.
class LauncherMonitor : public Thread {
public:
    static constexpr int32_t POLL_MILLIS = 10;

    LauncherMonitor(apputil::ShutdownPipe::Handle outerPipe, ShutdownRequester requester)
        : Thread("LauncherMonitor"), pipe_(outerPipe), requester_(requester) {}
    ~LauncherMonitor() override;
    bool gotShutdownCommand() const { return shutdownCommand_.load(); }

protected:
    void run() override;

private:
    apputil::ShutdownPipe::Handle pipe_;
    ShutdownRequester requester_;
    std::atomic<bool> shutdownCommand_{false};
};

}  // namespace apps
