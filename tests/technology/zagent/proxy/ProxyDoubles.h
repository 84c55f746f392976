// The relay's neighbours as the tests play them: a listener that idles until shut down, the
// proxy event processor (a send buffer flushed on the relay's data channel, counting what it
// could not send), the config-pipe processor and the control-channel reader (both record what
// they are given), and a relay built from options of the test's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/proxy/ProxyMessageEvents.h"
#include "technology/zagent/proxy/ProxyZosAgent.h"
#include "util/Apr.h"
#include "util/ConnectionError.h"

namespace testsupport {

struct AprRuntime {
    AprRuntime() { util::initializeApr(); }
    ~AprRuntime() { util::terminateApr(); }
};

class IdleListener : public ::zagent::zos::ZosListenerThread {
public:
    explicit IdleListener(util::Log* log) : ZosListenerThread(log, nullptr) {}
    ~IdleListener() override { shutdown(); }
    void runOnce() override {}
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return 50000; }
    util::String getName() const override { return "Idle Listener"; }
    void close() override {}
};

class IdleListenerFactory : public ::zagent::proxy::ProxyListenerFactory {
public:
    bool createListeners(::zagent::proxy::ProxyZosAgent& agent) override {
        agent.addListener(new IdleListener(agent.getLog()));
        return true;
    }
};

// Keeps blocks in a send buffer that cleanUp sends on the relay's data channel; blocks of a
// failed send are counted as dropped.
class BufferingSink : public ::zagent::proxy::ProxyBlockSink {
public:
    explicit BufferingSink(::zagent::proxy::ProxyZosAgent* agent) : agent_(agent) {}
    bool accepts() const override { return true; }
    void processEvent(const ::zagent::proxy::ProxyOsrBlockMessageEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.append(reinterpret_cast<const char*>(event.getBytes()), event.getLength());
        ++pending_;
        ++received_;
    }
    void cleanUp() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (buffer_.empty()) return;
        try {
            agent_->sendOnDataChannel(reinterpret_cast<const uint8_t*>(buffer_.data()),
                                      static_cast<uint32_t>(buffer_.size()));
            sent_ += pending_;
        } catch (const util::ConnectionError&) {
            dropped_ += pending_;
            buffer_.clear();
            pending_ = 0;
            throw;
        }
        buffer_.clear();
        pending_ = 0;
    }
    void terminate() override {}
    struct Counts {
        int64_t received, sent, dropped, pending;
    };
    Counts counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {received_, sent_, dropped_, pending_};
    }
    std::string buffered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffer_;
    }

private:
    ::zagent::proxy::ProxyZosAgent* agent_;
    std::mutex mutex_;
    std::string buffer_;
    int64_t pending_ = 0, received_ = 0, sent_ = 0, dropped_ = 0;
};

class RecordingConfigPipe : public ::zagent::proxy::ConfigPipeSink {
public:
    struct Entry {
        int32_t type;
        bool queued;
        std::string text;
    };
    void processEvent(::zagent::protocol::osr::outbound::BaseEvent* event) override { record(event, true); }
    void handleEvent(::zagent::protocol::osr::outbound::BaseEvent* event) override { record(event, false); }
    void terminate() override {}
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    void record(::zagent::protocol::osr::outbound::BaseEvent* event, bool queued) {
        std::unique_ptr<::zagent::protocol::osr::outbound::BaseEvent> owned(event);
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({event->getType(), queued, event->toString()});
    }
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

class RecordingReader : public ::zagent::proxy::ControlChannelReader {
public:
    void attach(util::SocketConnection*, ::zagent::proxy::Client*) override { ++attached; }
    void notifyChannelsUp() override { ++notified; }
    void detach() override { ++detached; }
    void shutdown() override { ++shutDown; }
    std::atomic<int> attached{0}, notified{0}, detached{0}, shutDown{0};
};

// A relay with its configuration; the doubles are given to it by the caller.
struct RelayUnderTest {
    explicit RelayUnderTest(const std::vector<std::string>& options) {
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        agent.reset(new ::zagent::proxy::ProxyZosAgent(&configuration, log.get(), nullptr));
    }
    ~RelayUnderTest() { agent.reset(); }

    AprRuntime runtime;
    LogCapture log;
    ::zagent::base::ZConfiguration configuration{log.get(), "qvzagent", "qvzagent"};
    std::unique_ptr<::zagent::proxy::ProxyZosAgent> agent;
};

}  // namespace testsupport
