// The remote agent as its listeners and client threads see it, for the tests: the agent base
// over the processors' fake agent, counting what the listeners ask of it; and a connection that
// serves given bytes and records what is written to it, so that a client thread reads frames
// without a socket.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "support/zagent/ProcessorDoubles.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace testsupport::zagent {

class ListenerTestAgent : public ::zagent::zos::AbstractZosAgent, public ::zagent::listener::ListenerHost {
public:
    explicit ListenerTestAgent(::zagent::base::ZConfiguration& configuration)
        : AbstractZosAgent(&configuration, nullptr) {
        port.defaultFactory = &factory;
        setRunning(true);
    }
    ~ListenerTestAgent() override { getClientManager().disconnectAll(); }

    FILE* writeInitMessage(FILE* file, ::zagent::zos::DumpedAddressSpace*) override { return file; }
    bool forwardsLogFileRequests() const override { return false; }
    bool run() override { return false; }
    bool isServerConnected() const override { return true; }
    void logClients() override {}
    util::Log* getLog() const override { return const_cast<FakeAgent&>(port).getLog(); }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    // Only counts: the test owns the listeners it makes.
    void terminate() override { terminations.fetch_add(1); }
    void publishConnectEvent(void*) override { connectEvents.fetch_add(1); }
    void runTasks() override {
        tasks.fetch_add(1);
        getClientManager().deleteDisconnectedThreads();
    }
    void stopRunning() { setRunning(false); }

    ::zagent::zos::AbstractZosAgent& getZosAgent() override { return *this; }
    ::zagent::processor::AgentPort& getAgentPort() override { return port; }
    // A space that is a data collector view of its own is its view.
    ::zagent::zos::ClientDataCollector* asClientDataCollector(::zagent::model::OsrAddressSpace* space) override {
        return dynamic_cast<::zagent::zos::ClientDataCollector*>(space);
    }
    void holdDataCollector(::zagent::model::OsrAddressSpace*) override { held.fetch_add(1); }
    void releaseDataCollector(::zagent::model::OsrAddressSpace* space) override {
        released.fetch_add(1);
        if (onRelease) onRelease(space);
    }
    PingTime getLastPingTime() override { return {lastPingTime.load(), lastPingFrequency.load()}; }
    void addReceivedBytes(uint64_t bytes) override { receivedBytes.fetch_add(bytes); }
    int32_t nextProtocolDump() override { return dumps.fetch_add(1); }
    void acceptReply(::zagent::base::ZEventType*) override { replies.fetch_add(1); }

    FakeAgent port;
    // The host of the data collectors a test hands to the client threads.
    ModelTestHost spaceHost;
    ::zagent::handler::MessageHandler handler;
    DecodingFactory factory{&handler};
    std::atomic<int> terminations{0};
    std::atomic<int> connectEvents{0};
    std::atomic<int> tasks{0};
    std::atomic<int> held{0};
    std::atomic<int> released{0};
    std::atomic<int64_t> lastPingTime{0};
    std::atomic<int64_t> lastPingFrequency{0};
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<int32_t> dumps{0};
    std::atomic<int> replies{0};
    // Runs on each release (a test that owns its collectors deletes them here).
    std::function<void(::zagent::model::OsrAddressSpace*)> onRelease;
};

// Serves input, then fails with endStatus (by default as a peer that closed, 70014); records
// what is sent.
class MemoryConnection : public util::SocketConnection {
public:
    static constexpr int32_t CLOSED = 70014;

    explicit MemoryConnection(util::Log* log, std::string input, int32_t endStatus = CLOSED)
        : util::SocketConnection(log, "memory", 0, 0, 0, 4096), input_(std::move(input)), endStatus_(endStatus) {}

    void receiveExact(char* buffer, apr_size_t n, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A read the input cannot fill takes nothing.
        if (!open_ || input_.size() - at_ < n) throw util::ConnectionError("memory connection closed", endStatus_);
        std::memcpy(buffer, input_.data() + at_, n);
        at_ += n;
    }
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.append(bytes, *n);
        return APR_SUCCESS;
    }
    bool isConnected() override { return open_.load(); }
    void close() override { open_.store(false); }

    size_t consumed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return at_;
    }
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::string input_;
    int32_t endStatus_;
    size_t at_ = 0;
    std::string sent_;
    std::atomic<bool> open_{true};
};

}  // namespace testsupport::zagent
