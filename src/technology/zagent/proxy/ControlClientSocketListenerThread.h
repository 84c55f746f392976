// The relay's reader of its control channel to the remote agent: each message is a 32-bit
// big-endian length and that many bytes of an outbound event, which goes on to the config-pipe
// processor as a raw data event (type 99). A broken channel disconnects the relay (which detaches
// the reader) and the reader waits, suspended, until the relay attaches the next connection.
// The connection and its client belong to the relay.
//
// Threads: runOnce on the reader's own thread; attach, detach and terminate on the relay's
// threads under its connection mutex. "receiveMutex" is held while the reader uses the
// connection: detach shuts the socket down (which ends a pending receive at once) and then takes
// it, so that the relay never closes a connection the reader is still using; the reader
// disconnects the relay only after letting go of it.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "technology/zagent/base/AbstractThread.h"

namespace zagent::proxy {
class Client;
class ConfigPipeSink;
class PellinThreadMapper;
}  // namespace zagent::proxy
namespace util {
class SocketConnection;
}

namespace zagent::proxy {

class ControlClientSocketListenerThread : public base::AbstractThread {
public:
    static constexpr uint32_t BUFFER_SIZE = 16384;

    // relayClient: the relay as its data channel's client (disconnected when the control
    // channel breaks); sink: the config-pipe processor; mapper: the relay's thread mapper. None
    // is owned; each may be null.
    ControlClientSocketListenerThread(util::Log* log, base::ZConfiguration* configuration,
                                      proxy::Client* relayClient, proxy::ConfigPipeSink* sink,
                                      proxy::PellinThreadMapper* mapper);
    ~ControlClientSocketListenerThread() override;

    // Registers the thread as logical thread 15.
    void onStart() override;
    // Reads messages until the channel breaks or the thread stops; waits while suspended.
    void runOnce() override;
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return 1000000; }
    util::String getName() const override { return util::String("Control client socket listener thread"); }

    // Reads the connection of client from now on and resumes.
    void reconnect(util::SocketConnection* connection, proxy::Client* client);
    // Stops using the connection (shutting it down first) and suspends the reader.
    void suspend();
    void resume();
    // Stops reading for good and wakes the reader.
    void terminate();

    bool isSuspended();
    uint64_t getMessagesRead() const { return messagesRead_.load(); }

private:
    // One message; false when the reader is to stop reading this connection.
    bool readMessage(std::unique_lock<std::mutex>& lock);

    util::Log* log_;
    proxy::Client* relayClient_;
    proxy::ConfigPipeSink* sink_;
    proxy::PellinThreadMapper* mapper_;
    std::mutex receiveMutex_;  // "receiveMutex": the connection and client while in use
    std::atomic<util::SocketConnection*> connection_{nullptr};
    proxy::Client* client_ = nullptr;
    std::mutex suspendMutex_;
    std::condition_variable suspendCondition_;  // "suspendCondition"
    bool suspended_ = false;
    std::atomic<bool> terminated_{false};
    // Set while suspend ends a pending receive: that failure is the relay's own doing.
    std::atomic<bool> detaching_{false};
    std::atomic<uint64_t> messagesRead_{0};
    std::vector<uint8_t> buffer_;
};

}  // namespace zagent::proxy
