// The socket listener of the remote agent: listens on the agent's port (all interfaces), waits
// at most 5 s at a time for a connection (running the agent's tasks whenever the wait times
// out), runs the channel handshake of each connection under a 15 s time-out and hands it on by
// channel type: a data channel gets a data client thread (started once its control channel
// arrives), a control channel becomes the outbound connection of its agent's data thread, a
// log-file channel gets a log thread tied to its data thread, a bootstrap channel a bootstrap
// thread. A terminate request is honoured only from a loopback peer; its connection is always
// closed. A port that cannot be opened at the start (another program holds it) is tried again
// from the listener's thread, once a second for 30 s; a listening socket that fails later is
// reopened up to three times, one second apart. A listener that gives up ends its thread and
// says so (hasFailed): the agent then has nothing to serve.
//
// Threads: one listener thread accepts; each accepted connection's handshake runs on a short
// thread of its own (at most MAX_HANDSHAKES at a time; beyond that the listener waits before it
// accepts more), so that a peer that connects and stays silent holds only its own connection.
// The dispatch by channel type and the agent's tasks run one at a time under the dispatch
// mutex; a data channel whose control channel does not follow within the handshake time-out
// is closed by the next run of the tasks; a control or log-file channel whose data channel is not known yet waits (bounded by
// the handshake time-out) for the handshakes accepted before it. The client threads run on
// their own threads. "ReadPendingMutex" guards the listening connection's creation, replacement
// and deletion against isConnected and the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "technology/zagent/listener/Listener.h"
#include "util/AprThread.h"

namespace zagent::base {
class ZHandshake;
}
namespace util {
class ServerSocketConnection;
class SocketConnection;
}

namespace zagent::listener {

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
    // The further attempts to open a port that could not be opened at the start, and their
    // spacing.
    static constexpr int32_t OPEN_ATTEMPTS = 30;
    static constexpr int64_t OPEN_RETRY_PAUSE = 1000000;
    static constexpr int32_t CLIENT_RECEIVE_BUFFER = 1048576;
    static constexpr int64_t CLIENT_SOCKET_TIMEOUT = 120000000;
    static constexpr uint32_t PROTOCOL_BUFFER_SIZE = 16384;
    static constexpr size_t MAX_HANDSHAKES = 256;
    // How long a connection's dispatch waits for an earlier one still in its handshake.
    static constexpr int64_t ORDER_WAIT = 1000000;
    // The pause after an accept that failed for want of descriptors or memory.
    static constexpr int64_t ACCEPT_BACKOFF = 100000;

    // Opens the listening socket; a socket that cannot be opened leaves the listener disabled.
    ServerSocketListener(ListenerHost& host, uint16_t port);
    // Marks every client disconnected, then closes and deletes the listening connection.
    ~ServerSocketListener() override;

    util::String getName() const override { return util::String("TolvarAgent Connect Listener[ServerSocketListener]"); }
    // Tries the port again while it could not be opened, then reads; a listener that gave up
    // stops its thread.
    void runOnce() override;
    // Accepts one connection and handles it.
    int64_t read() override;
    // Clears the enabled flag and interrupts the handshakes in progress; the socket stays open
    // until the destructor. A socket opened after this stays disabled.
    void close() override;
    bool isOpening() const override { return openState_.load() == OpenState::OPENING && !isStopped(); }
    bool isOpen() override { return openState_.load() == OpenState::OPEN && isConnected(); }
    bool hasFailed() const override { return openState_.load() == OpenState::FAILED; }
    void initialize() override;
    virtual std::unique_ptr<protocol::BaseProtocol> createProtocol() = 0;

    void openSocket();
    // Up to REOPEN_ATTEMPTS further attempts; a listener still closed after them has failed.
    void reopenSocket();
    // 0 with *accepted set (or null when nothing was accepted); another status from the poll
    // or the accept.
    apr_status_t acceptConnection(std::unique_ptr<util::SocketConnection>& accepted);
    // The channel handshake and the dispatch by channel type; takes the connection. sequence
    // is the connection's place in the accept order (0: none, as for a direct call).
    void handleConnection(std::unique_ptr<util::SocketConnection> connection, uint64_t sequence = 0);
    // Handshakes still in progress on their own threads.
    size_t pendingHandshakes();

    uint16_t getPort() const { return port_; }

    // Test seams: the time-out of the channel handshake and of the accept wait (microseconds),
    // the pause between reopen attempts, and a rewrite of the accepted peer's addresses (tests
    // reach the listener over loopback only).
    void setHandshakeTimeout(int64_t micros) { handshakeTimeout_ = micros; }
    void setPollTimeout(int64_t micros) { pollTimeout_ = micros; }
    void setReopenPause(std::function<void()> pause) { reopenPause_ = std::move(pause); }
    // The further attempts to open the port and their spacing (microseconds); set before start.
    void setOpenRetry(int32_t attempts, int64_t pauseMicros) {
        openAttempts_ = attempts;
        openRetryPause_ = pauseMicros;
    }
    void setPeerAddressSeam(std::function<void(PeerAddress&)> seam) { peerSeam_ = std::move(seam); }

protected:
    bool createDataClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                          const util::String& hostNamePid, base::ZHandshake& handshake);
    bool createLogFileClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                             const util::String& hostNamePid, base::ZHandshake& handshake);
    bool createBootstrapClient(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                               const util::String& hostNamePid, base::ZHandshake& handshake);
    // Applies the handshake, logs the channel's lines, gives the thread its control channel when
    // outbound is given and starts the thread (then announces the agent on that channel).
    bool completeClient(DataClientSocketListenerThread* client, const PeerAddress& address,
                        base::ZHandshake& handshake, const char* channelName,
                        std::unique_ptr<util::SocketConnection>* outbound = nullptr);

private:
    enum class OpenState { OPEN, OPENING, FAILED };

    // The start's further attempts to open the port, on the listener's thread.
    void retryOpen();
    // Up to attempts further openings, pause apart, until the socket is open; whether it is.
    bool openAgain(int32_t attempts, int64_t pause);
    // Stopped or closed: no more openings.
    bool isEnding() const { return isStopped() || closed_.load(); }
    util::ServerSocketConnection* listening();
    void closeListening();
    void attachControlChannel(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address,
                              const util::String& hostNamePid, base::ZHandshake& handshake);
    void handleTerminate(std::unique_ptr<util::SocketConnection>& connection, const PeerAddress& address);
    // The agent's tasks, under the dispatch mutex, after closing the data channels whose control
    // channel did not follow within the handshake time-out.
    void runTasks();
    void closeUnstartedDataChannels(int64_t now);
    // The handshake of sequence has read what it reads: close no longer interrupts it.
    void handshakeRead(uint64_t sequence);
    // Runs handleConnection on a thread of its own.
    void startHandshake(std::unique_ptr<util::SocketConnection> connection);
    // Joins the handshake threads that have ended (all: interrupts and joins every one).
    void joinHandshakes(bool all);
    // Waits until every connection accepted before sequence has been dispatched or (reading
    // false) is still reading its handshake; at most micros.
    void awaitEarlierHandshakes(uint64_t sequence, int64_t micros, bool reading);

    struct Handshaking {
        std::unique_ptr<util::FunctionRunnable> body;
        std::unique_ptr<util::AprThread> thread;
        uint64_t sequence = 0;
        util::SocketConnection* connection = nullptr;  // while its handshake reads, else null
        bool ended = false;
    };

    uint16_t port_;
    std::atomic<OpenState> openState_{OpenState::OPEN};
    std::atomic<bool> closed_{false};
    int32_t openAttempts_ = OPEN_ATTEMPTS;
    int64_t openRetryPause_ = OPEN_RETRY_PAUSE;
    int64_t handshakeTimeout_ = HANDSHAKE_TIMEOUT;
    int64_t pollTimeout_ = POLL_TIMEOUT;
    std::function<void()> reopenPause_;
    std::function<void(PeerAddress&)> peerSeam_;
    std::mutex handshakesMutex_;
    std::condition_variable handshakesChanged_;
    std::list<Handshaking> handshakes_;
    uint64_t acceptCount_ = 0;
    int64_t lastTasks_ = 0;  // the listener thread's only
    // Data threads registered and waiting for their control channel (under the dispatch mutex).
    struct Unstarted {
        DataClientSocketListenerThread* thread;
        util::String hostNamePid;
        int64_t created;
    };
    std::vector<Unstarted> unstarted_;
    std::recursive_mutex dispatchMutex_;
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

}  // namespace zagent::listener
