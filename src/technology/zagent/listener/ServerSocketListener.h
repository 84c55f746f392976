// The socket listener of the remote agent: listens on the agent's port (all interfaces), waits
// at most 5 s at a time for a connection (running the agent's tasks whenever the wait times
// out), runs the channel handshake of each connection under a 15 s time-out and hands it on by
// channel type: a data channel gets a data client thread (started once its control channel
// arrives), a control channel becomes the outbound connection of its agent's data thread, a
// log-file channel gets a log thread tied to its data thread, a bootstrap channel a bootstrap
// thread. A terminate request is honoured only from a loopback peer; its connection is always
// closed. A listening socket that fails is reopened up to three times, one second apart.
//
// Threads: one listener thread accepts and performs every handshake; the client threads run
// on their own threads. "ReadPendingMutex" guards the listening connection's creation,
// replacement and deletion against isConnected and the destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "technology/zagent/listener/Listener.h"

namespace agent::zagent {
class ZHandshake;
}
namespace util {
class ServerSocketConnection;
class SocketConnection;
}  // namespace util

namespace listener {

class DataClientSocketListenerThread;

// The addresses of an accepted connection.
struct PeerAddress {
    std::string remoteHost;
    int32_t remotePort = 0;
    std::string localHost;
    int32_t localPort = 0;
};

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool isLoopbackAddress(const std::string& host);

class ServerSocketListener : public Listener {
public:
    static constexpr int64_t LISTEN_SOCKET_TIMEOUT = 1200000000;
    static constexpr uint32_t LISTEN_BUFFER_SIZE = 16384;
    static constexpr uint32_t ACCEPTED_BUFFER_SIZE = 65536;
    static constexpr int64_t POLL_TIMEOUT = 5000000;
    static constexpr int64_t HANDSHAKE_TIMEOUT = 15000000;
    static constexpr int32_t REOPEN_ATTEMPTS = 3;
    static constexpr int64_t REOPEN_PAUSE = 1000000;
    static constexpr int32_t CLIENT_RECEIVE_BUFFER = 1048576;
    static constexpr int64_t CLIENT_SOCKET_TIMEOUT = 120000000;
    static constexpr uint32_t PROTOCOL_BUFFER_SIZE = 16384;

    // Opens the listening socket; a socket that cannot be opened leaves the listener disabled.
    ServerSocketListener(ListenerHost& host, uint16_t port);
    // Marks every client disconnected, then closes and deletes the listening connection.
    ~ServerSocketListener() override;

    util::String getName() const override { return util::String("TolvarAgent Connect Listener[ServerSocketListener]"); }
    // Accepts one connection and handles it.
    int64_t read() override;
    // Clears the enabled flag; the socket stays open until the destructor.
    void close() override;
    void initialize() override;
    virtual std::unique_ptr<protocol::BaseProtocol> createProtocol() = 0;

    void openSocket();
    void reopenSocket();
    // 0 with *accepted set (or null when nothing was accepted); another status from the poll
    // or the accept.
    apr_status_t acceptConnection(std::unique_ptr<util::SocketConnection>& accepted);
    // The channel handshake and the dispatch by channel type; takes the connection.
    void handleConnection(std::unique_ptr<util::SocketConnection> connection);

    uint16_t getPort() const { return port_; }

    // Test seams: the time-out of the channel handshake and of the accept wait (microseconds),
    // the pause between reopen attempts, and a rewrite of the accepted peer's addresses (tests
    // reach the listener over loopback only).
    void setHandshakeTimeout(int64_t micros) { handshakeTimeout_ = micros; }
    void setPollTimeout(int64_t micros) { pollTimeout_ = micros; }
    void setReopenPause(std::function<void()> pause) { reopenPause_ = std::move(pause); }
    void setPeerAddressSeam(std::function<void(PeerAddress&)> seam) { peerSeam_ = std::move(seam); }

protected:
    bool createDataClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                          const util::String& hostNamePid, agent::zagent::ZHandshake& handshake);
    bool createLogFileClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                             const util::String& hostNamePid, agent::zagent::ZHandshake& handshake);
    bool createBootstrapClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                               const util::String& hostNamePid, agent::zagent::ZHandshake& handshake);
    // Applies the handshake, logs the channel's lines and starts the thread.
    bool completeClient(DataClientSocketListenerThread* client, const PeerAddress& address,
                        agent::zagent::ZHandshake& handshake, const char* channelName);

private:
    util::ServerSocketConnection* listening();
    void closeListening();
    void attachControlChannel(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                              const util::String& hostNamePid, agent::zagent::ZHandshake& handshake);
    void handleTerminate(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address);

    uint16_t port_;
    int64_t handshakeTimeout_ = HANDSHAKE_TIMEOUT;
    int64_t pollTimeout_ = POLL_TIMEOUT;
    std::function<void()> reopenPause_;
    std::function<void(PeerAddress&)> peerSeam_;
};

// The remote agent's socket listener: an instrumentation protocol of 16384 bytes.
class InstrumentationSocketListener : public ServerSocketListener {
public:
    using ServerSocketListener::ServerSocketListener;
    util::String getName() const override { return util::String("TolvarAgent Socket Listener"); }
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
};

// The relay's test socket listener; its off-platform protocol belongs to the relay, so it has
// none of its own here.
class OffPlatformSocketListener : public ServerSocketListener {
public:
    using ServerSocketListener::ServerSocketListener;
    util::String getName() const override { return util::String("Pellin Socket Listener"); }
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
};

}  // namespace listener
