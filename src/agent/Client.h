// One channel of an agent to the collector: a socket connection opened with the two-part
// handshake, a mutex that serialises its use, the last error for its owner and the hooks the
// channel classes override.
//
// Threads: connect, reconnect and the requests of the channel classes may come from any thread;
// each holds the socket mutex ("SocketMutex", re-entrant) for its whole exchange. isConnected,
// the communication flag, logOff and shutdownConnection take no mutex, so that another thread
// can end an exchange blocked on the socket (the connection guards its socket itself).
#pragma once

#include <apr_errno.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/FaultEpisode.h"

namespace util {
class Log;
class Mutex;
class Properties;
class SocketConnection;
class String;
}  // namespace util

namespace agent {

class BaseAgent;
class Configuration;

class Client {
public:
    // Channel kinds (getChannelKind) and their names (getChannelName).
    static constexpr int32_t CHANNEL_INSTRUMENTATION = 101;
    static constexpr int32_t CHANNEL_EVENTSENDER = 102;
    static constexpr int32_t CHANNEL_CONTROLLER = 103;
    static constexpr int32_t CHANNEL_HEAPDUMP = 104;
    static constexpr int32_t CHANNEL_THREADDUMP = 105;
    static constexpr int32_t CHANNEL_OVERHEAD = 106;
    static constexpr int32_t CHANNEL_SPOTFINDER = 107;
    static constexpr int32_t CHANNEL_METRICBROWSER = 108;
    static constexpr int32_t CHANNEL_BOOTSTRAP = 109;
    static constexpr int32_t CHANNEL_LOADBALANCING = 110;

    // Connect reasons.
    static constexpr int32_t REASON_FIRST_CONNECT = 2;
    static constexpr int32_t REASON_RECONNECT = 8;

    // The collector's handshake answers.
    static constexpr int32_t RESPONSE_OK = 200;
    static constexpr int32_t RESPONSE_INVALIDREQUEST = 400;
    static constexpr int32_t RESPONSE_VERSIONMISMATCH = 401;
    static constexpr int32_t RESPONSE_LOWMEMORY = 406;
    static constexpr int32_t RESPONSE_ERR = 500;

    // Statuses of connect besides those of the connection.
    static constexpr apr_status_t STATUS_NO_INSTRUMENTATION_CHANNEL = 107;
    static constexpr apr_status_t STATUS_DECLINED_FOR_NOW = 70022;
    static constexpr apr_status_t STATUS_REFUSED = 70024;
    static constexpr apr_status_t STATUS_NEXT_COLLECTOR = 70025;
    static constexpr apr_status_t STATUS_OUT_OF_MEMORY = 12;
    static constexpr apr_status_t STATUS_INVALID = 22;

    // The first part of the handshake.
    static constexpr int32_t REQUEST_HANDSHAKE = 1;
    static constexpr int32_t VERSION_MAJOR = 7;
    static constexpr int32_t VERSION_MINOR = 2;
    static constexpr int32_t VERSION_REVISION = 0;
    static constexpr int32_t VERSION_BUILD = 1697;

    // Property sets received hold fewer entries than this.
    static constexpr uint32_t MAX_PROPERTIES = 1000;
    static constexpr uint32_t SEND_BUFFER_SIZE = 65536;

    // agent and configuration are not owned and outlive the channel. The connection is made for
    // the configuration's collector and time-outs; nothing is connected yet. Throws
    // AprException or std::bad_alloc.
    Client(BaseAgent* agent, Configuration* configuration);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Virtual operations, in slot order.

    // Writes the channel's handshake properties; the base writes the count 0. Called under the
    // socket mutex; failures throw util::ConnectionError.
    virtual void sendHandshakeProperties(int32_t reason);
    // Reads the collector's final answer and hands it to handleHandshakeResponse; the base
    // answers 0. Under the socket mutex; failures throw util::ConnectionError.
    virtual int32_t finishHandshake(int32_t reason);
    // Returns for 200 and 406. Throws util::ConnectionError (70022, 70024) for the others; 500
    // also clears communicationEnabled.
    virtual void handleHandshakeResponse(int32_t code);
    // Deletes the mutex and the connection, then the pool. No other thread may use the channel.
    virtual ~Client();
    virtual int32_t getTechnologyType();
    virtual int32_t getChannelKind() = 0;
    // Opens the channel: 0, or a status with the connection closed and the last error set (107
    // alone leaves everything unchanged). Never throws.
    virtual int32_t connect(int32_t reason);
    // connect(REASON_RECONNECT).
    virtual int32_t reconnect();
    virtual void lock();
    virtual void unlock();
    // The socket mutex within micros (at once for 0); false when another holder kept it.
    bool tryLock(int64_t micros);
    // keepConnection: nothing happens. Otherwise closes the connection; 0 or the close's status.
    virtual int32_t logOff(bool keepConnection);
    // The connection has a socket and the handshake completed. No mutex.
    virtual bool isConnected();
    // The same under the socket mutex.
    virtual bool isConnectedLocked();

    void setCommunicationEnabled(bool enabled) { communicationEnabled_.store(enabled); }
    bool isCommunicationEnabled() const { return communicationEnabled_.load(); }

    // A copy of the last error. Any thread.
    util::ConnectionError getLastError() const;
    void setLastError(const util::ConnectionError& error);

    // Sends the buffered bytes; throws util::ConnectionError (connection closed).
    void flush();
    // The CCSID the collector chose in the handshake.
    uint16_t getCharset() const;
    // Shuts both directions down and closes; ends a read or write blocked in another thread.
    void shutdownConnection();
    // Stores the time-out for later handshakes and applies it to an open connection: 0, or the
    // status (128 when not connected), logged as a warning.
    apr_status_t setHandshakeTimeout(int64_t micros);
    int64_t getHandshakeTimeout() const { return handshakeTimeout_.load(); }
    // Stores the time-out that connect applies to every later handshake; touches no connection.
    void storeHandshakeTimeout(int64_t micros) { handshakeTimeout_.store(micros); }
    // The next connect's opening (connect and handshake) ends by when as well (apr_time_now()
    // microseconds; 0 for no cap): a start-up step that comes after the road's reads were
    // released keeps the wait budget. One connect; one passed already fails it at once.
    void capNextOpening(int64_t when) { openingCap_.store(when); }

    // Key and value of every entry as plain strings (a missing value as the empty text), no
    // count. Values of secret-looking keys go out as "***". Throws util::ConnectionError.
    void sendProperties(const util::Properties& properties);
    // A 32-bit count (refused from 1000 on, taken as unsigned: status 22), then key and value
    // collector strings into properties. A refused count or a negative string length closes the
    // connection and throws util::ConnectionError. Returns 0.
    int32_t readProperties(util::Properties& properties);

    // "Instrumentation", "Eventsender", ... for kinds 101 to 110; "unknown" otherwise.
    static const char* getChannelName(int32_t kind);

    // The character-set name sent in the second handshake part: this platform's text is UTF-8,
    // whose code page number is 65001.
    static const char* getCharsetName() { return "CP65001"; }

    BaseAgent* getAgent() const { return agent_; }
    Configuration* getConfiguration() const { return configuration_; }
    util::SocketConnection* getConnection() const { return connection_; }

protected:
    // Deletes the current connection and takes ownership of the given one (tests and fuzzing put
    // the channel over a scripted socket). Owner's thread, before any connect.
    void replaceConnection(util::SocketConnection* connection);
    // The agent's instrumentation channel, or null.
    Client* getInstrumentationChannel() const;
    bool isInstrumentationChannel() const { return getInstrumentationChannel() == this; }
    util::Log* getLog() const;
    // Logs at debug level when the debug flag debugHandshakeNative is set.
    void debugHandshake(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    bool isDebugHandshake() const;
    // The context for the TLS transport: made here from the configured CA file when one is
    // named, else the agent's, else made here with the system's trust store. Null when none
    // can be made (the TLS socket then refuses to connect). Under the socket mutex.
    SSL_CTX* getTlsContext();

private:
    // Both handshake parts and the properties; under the socket mutex.
    void handshake(int32_t reason);
    // The transport the configuration asks for.
    int getTransport() const;
    // The failure path of connect; under the socket mutex.
    int32_t connectFailed(int32_t reason, const char* host, const util::ConnectionError& error);
    // A collector string (signed 16-bit length, bytes); a negative length closes the
    // connection and throws.
    void readCollectorString(util::String& text, const char* what);

    util::AprPool pool_;
    util::Mutex* socketMutex_ = nullptr;
    std::atomic<bool> communicationEnabled_{true};
    std::atomic<bool> connected_{false};
    util::SocketConnection* connection_ = nullptr;
    std::atomic<int64_t> handshakeTimeout_;
    std::atomic<int64_t> openingCap_{0};
    mutable std::mutex lastErrorMutex_;
    util::ConnectionError lastError_;
    BaseAgent* agent_;
    Configuration* configuration_;
    SSL_CTX* ownTlsContext_ = nullptr;
    util::FaultEpisode refusedProperties_;
};

}  // namespace agent
