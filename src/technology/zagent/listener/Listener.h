// The base of every listener, the thread through which mainframe data enters the agent: it owns
// one connection and the protocol that parses what the connection delivers, and reads until it
// is disabled, its connection closes or the thread is stopped. createListeners makes the
// listeners the configuration asks for.
//
// Threads: the body runs on the listener's own thread; close, isConnected and shutdown come from
// the agent's threads. "ReadPendingMutex" guards every question put to the connection and its
// replacement; the enabled flag is atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "technology/zagent/zos/AbstractZosAgent.h"
#include "util/String.h"

namespace zagent::processor {
class AgentEventProcessor;
}
namespace zagent::protocol {
class BaseProtocol;
}
namespace util {
class Connection;
class Log;
}

namespace zagent::listener {

class ListenerHost;

class Listener : public zos::ZosListenerThread {
public:
    // The thread's owner is the agent's configuration, its log the agent's log.
    explicit Listener(ListenerHost& host);
    // Deletes the protocol and the connection.
    ~Listener() override;

    void onStart() override {}
    // The read loop: read while not stopped, enabled and connected.
    void runOnce() override;
    apr_status_t createThread() override;
    // onStart, "%s started", runOnce until stopped (an exception stops the thread), "%s stopped",
    // onStop.
    void runTimerThread() override;
    bool isQuiet() const override { return false; }
    void onStop() override {}
    int64_t getPeriod() const override { return 0; }

    // Reads the connection once; answers a count or a status.
    virtual int64_t read() { return 0; }
    // The statistics text of the protocol (formatStatistics); the heading and zero totals
    // without one.
    virtual util::String getStatistics();
    // Clears the enabled flag and closes the connection.
    void close() override;
    virtual bool isConnected();
    virtual bool isEnabled() const { return enabled_.load(); }
    virtual void enable() { enabled_.store(true); }
    // Opens or prepares the connection and creates the protocol.
    virtual void initialize() = 0;
    virtual bool isMemoryObjectListener() const { return false; }
    virtual bool isDataSpaceListener() const { return false; }

    int64_t getLastReadResult() const { return lastRead_.load(); }
    protocol::BaseProtocol* getProtocol() const { return protocol_.get(); }
    ListenerHost& getHost() const { return host_; }
    zos::AbstractZosAgent& getAgent() const { return agent_; }

protected:
    void disable() { enabled_.store(false); }

    std::unique_ptr<util::Connection> connection_;
    util::Log* log_;
    std::unique_ptr<protocol::BaseProtocol> protocol_;
    std::atomic<bool> enabled_{true};
    std::recursive_mutex readPendingMutex_;  // "ReadPendingMutex"
    ListenerHost& host_;
    zos::AbstractZosAgent& agent_;
    std::atomic<int64_t> lastRead_{0};
};

// "Message Event Statistics\n", the block counter ("osrBlocks"), every named event id
// with a non-zero counter (event 40 followed by its attachment types 1 to 9), and "Total" (the
// events' sum, without the block counter), without a final line break. A null protocol counts 0.
util::String formatStatistics(const protocol::BaseProtocol* protocol);

// What the relay gives the listeners it makes: the off-platform protocol and processor of its
// data pipe, and its connection to the remote agent (for the zIIP-enabled listener).
struct RelayParts {
    std::function<std::unique_ptr<protocol::BaseProtocol>(uint8_t*, uint32_t)> makeProtocol;
    std::function<std::unique_ptr<processor::AgentEventProcessor>()> makeProcessor;
    void* client = nullptr;
};

// Creates, appends to listeners and initializes the listeners the agent's configuration asks
// for; true on success (a data pipe that cannot be opened fails). On failure the listeners it created are deleted and the list is emptied.
// The caller hands them to its agent (AbstractZosAgent::addListener) and starts them.
bool createListeners(std::vector<std::unique_ptr<Listener>>& listeners, ListenerHost& host,
                     const RelayParts& relay = RelayParts());

}  // namespace zagent::listener
