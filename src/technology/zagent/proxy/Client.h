// One channel of the relay to the remote agent: a socket connection (owned, may be absent) and a
// connected flag. The relay itself is the data channel's Client and replaces connect and
// disconnect with its connection procedures; the control channel is a plain Client.
//
// Threads: the relay's connection mutex guards connect, disconnect and the connection.
#pragma once

#include <atomic>
#include <memory>

namespace util {
class SocketConnection;
}

namespace zagent::proxy {

class Client {
public:
    // Takes connection over (may be null).
    explicit Client(util::SocketConnection* connection = nullptr);
    virtual ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    virtual void connect() { connected_.store(true); }
    // When connected: clears the flag and closes the connection.
    virtual void disconnect();

    bool isConnected() const { return connected_.load(); }
    util::SocketConnection* getConnection() const { return connection_.get(); }
    // Takes connection over, deleting the one held before.
    void setConnection(util::SocketConnection* connection);

protected:
    void setConnected(bool connected) { connected_.store(connected); }
    // The plain disconnect of a channel, which the relay's own disconnect also uses.
    void dropChannel();

private:
    std::unique_ptr<util::SocketConnection> connection_;
    std::atomic<bool> connected_{false};
};

// Connects a channel's connection over plain TCP; false when that fails, a ConnectionError
// included.
bool connectPlain(util::SocketConnection& connection);

}  // namespace zagent::proxy
