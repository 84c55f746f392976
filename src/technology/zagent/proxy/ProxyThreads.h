// The relay's two periodic threads and the Timer Thread's tasks. The Timer Thread runs every 10
// seconds, in this order: the tick-count ping, the reconnection of the channels, the data
// collector check and the metrics (both on every third run), and the data collector's heartbeat
// check; the Buffer Thread sends a partly filled send buffer every 100 milliseconds.
//
// Threads: the tasks run on the Timer Thread only. The Timer Thread's control channel client is
// read, replaced and cleared only under the relay's connection mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/proxy/ProxyMessageEvents.h"
#include "util/Runnable.h"

namespace util {
class TimeProvider;
}

namespace zagent::proxy {

class Client;
class ProxyBlockSink;
class ProxyZosAgent;
class BlockActivity;

// A periodic thread of the relay: owned by the relay seen as its data channel.
class AbstractClientThread : public base::AbstractThread {
public:
    AbstractClientThread(ProxyZosAgent* owner, util::Log* log);
    apr_status_t createThread() override;
    ProxyZosAgent* getProxy() const { return owner_; }

private:
    ProxyZosAgent* owner_;
};

class TimerThread : public AbstractClientThread {
public:
    static constexpr int64_t PERIOD = 10000000;

    TimerThread(ProxyZosAgent* owner, util::Log* log);
    ~TimerThread() override;

    void onStart() override;
    void runOnce() override;
    int64_t getPeriod() const override { return PERIOD; }
    util::String getName() const override { return "Timer Thread"; }

    // Takes task over; refused (and deleted, logged) once the thread has started.
    bool registerTask(util::Runnable* task);
    void startTimer();

    ProxyBlockSink* getBlockSink() const;
    // Under the relay's connection mutex.
    Client* getControlClient() const;
    void setControlClient(Client* client);

private:
    bool started_ = false;
    Client* controlClient_ = nullptr;
    std::vector<std::unique_ptr<util::Runnable>> tasks_;
};

class BufferThread : public AbstractClientThread {
public:
    static constexpr int64_t PERIOD = 100000;

    BufferThread(ProxyZosAgent* owner, util::Log* log);

    void onStart() override;
    void runOnce() override;
    int64_t getPeriod() const override { return PERIOD; }
    util::String getName() const override { return "Buffer Thread"; }
};

// Each task's run takes the Timer Thread as its argument.
class PingEventTask : public util::Runnable {
public:
    static constexpr uint32_t PACKAGE_SIZE = 28;

    explicit PingEventTask(util::TimeProvider* timeProvider) : timeProvider_(timeProvider) {}
    void* run(apr_thread_t* thread, void* timerThread) override;
    int64_t getTickCount() const;
    // n < 1: no offset; else n seconds of ticks.
    void setOffsetSeconds(int64_t seconds);
    int64_t getOffset() const { return offset_; }

private:
    util::TimeProvider* timeProvider_;
    int64_t offset_ = 0;
    uint8_t package_[PACKAGE_SIZE] = {};
    ProxyOsrBlockMessageEvent event_;
};

class ConnectTask : public util::Runnable {
public:
    void* run(apr_thread_t* thread, void* timerThread) override;
};

class VerifyOSRTask : public util::Runnable {
public:
    explicit VerifyOSRTask(ProxyZosAgent* proxy) : proxy_(proxy) {}
    void* run(apr_thread_t* thread, void* timerThread) override;

private:
    ProxyZosAgent* proxy_;
    uint16_t counter_ = 0;
};

class ProvideMetricsTask : public util::Runnable {
public:
    explicit ProvideMetricsTask(ProxyZosAgent* proxy) : proxy_(proxy) {}
    void* run(apr_thread_t* thread, void* timerThread) override;

private:
    ProxyZosAgent* proxy_;
    uint16_t counter_ = 0;
};

class CheckSMOTask : public util::Runnable {
public:
    static constexpr int64_t GRACE = 10000000;

    CheckSMOTask(int64_t heartbeatInterval, bool dataPipe) : interval_(heartbeatInterval), dataPipe_(dataPipe) {}
    void* run(apr_thread_t* thread, void* timerThread) override;
    bool isTriggered() const { return triggered_; }

private:
    bool triggered_ = false;
    BlockActivity* processor_ = nullptr;
    int64_t interval_;
    bool dataPipe_;
};

}  // namespace zagent::proxy
