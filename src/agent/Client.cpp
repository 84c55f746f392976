/*
 * Opens and keeps one channel to the collector, reporting failed connects as status codes while
 * the details stay in the last error. connect() holds the socket mutex for the whole opening, runs
 * handshake() and finishHandshake(), and sets connected_ only once both got through. A channel
 * other than the instrumentation channel can be opened only while that one is connected.
 * Connection errors end in connectFailed(), which closes the connection and, on the
 * instrumentation channel's first connect, moves on to the next group of collectors. The property
 * helpers read and write on the same connection.
 */
#include "agent/Client.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdarg>
#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "platform/Thread.h"
#include "util/AprException.h"
#include "util/BuildInfo.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/SocketConnection.h"
#include "util/String.h"


namespace agent {

namespace {

using SocketHold = util::MemberOfConstEntryLeaveHook<Client>;

// Fixed values that go out in the second handshake part as two separate fields, the text first and
// then the number; they are not detected at run time.
constexpr const char* ARCHITECTURE = "x86";
constexpr int32_t BITNESS = 64;

// Null for an unknown code, which tells handleHandshakeResponse to log the number instead of a
// name.
const char* responseName(int32_t code) {
    switch (code) {
        case Client::RESPONSE_OK:
            return "RESPONSE_OK";
        case Client::RESPONSE_INVALIDREQUEST:
            return "RESPONSE_INVALIDREQUEST";
        case Client::RESPONSE_VERSIONMISMATCH:
            return "RESPONSE_VERSIONMISMATCH";
        case Client::RESPONSE_LOWMEMORY:
            return "RESPONSE_LOWMEMORY";
        case Client::RESPONSE_ERR:
            return "RESPONSE_ERR";
        default:
            return nullptr;
    }
}

}  // namespace

Client::Client(BaseAgent* agent, Configuration* configuration)
    : pool_(static_cast<apr_pool_t*>(nullptr), "Client_mpMemoryPool"),
      handshakeTimeout_(configuration->getSocketTimeout()),
      lastError_(STATUS_INVALID, "An unknown error occurred."),
      agent_(agent),
      configuration_(configuration) {
    socketMutex_ = new util::Mutex(pool_.getPool(), "SocketMutex");
    try {
        EndPoint collector = configuration_->getCollector();
        connection_ = new util::SocketConnection(agent_->getLog(), collector.host.c_str(),
                                                 static_cast<uint16_t>(collector.port),
                                                 configuration_->getSocketTimeout(),
                                                 configuration_->getConnectTimeout(), SEND_BUFFER_SIZE);
        // A new connection knows nothing of the startup deadline, so each place that installs one
        // has to set it; replaceConnection does the same.
        connection_->setDeadlineSource(configuration_->getStartupDeadline());
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the mutex has to
        // be freed here.
        delete socketMutex_;
        throw;
    }
}

// The mutex was made from pool_'s pool. It is deleted in the body because pool_, as a member, is
// destroyed only after the body has finished.
Client::~Client() {
    delete socketMutex_;
    delete connection_;
    util::releaseSslContext(ownTlsContext_);
}

util::Log* Client::getLog() const { return agent_->getLog(); }

bool Client::isDebugHandshake() const {
    return configuration_->getDebugFlags()->debugHandshakeNative &&
           util::Log::isLoggable(getLog(), util::Log::DEBUG);
}

// The check comes before the formatting, but callers still evaluate their arguments, so keep
// costly calls out of them.
void Client::debugHandshake(const char* format, ...) {
    if (!isDebugHandshake()) return;
    va_list args;
    va_start(args, format);
    getLog()->vlog(util::Log::DEBUG, format, args);
    va_end(args);
}

// Takes ownership and deletes the old connection first, so the new one must be a different object.
// Null is accepted here, but the other methods use connection_ without a check, so a real
// connection must be in place before they are called.
void Client::replaceConnection(util::SocketConnection* connection) {
    delete connection_;
    connection_ = connection;
    if (connection_ != nullptr) connection_->setDeadlineSource(configuration_->getStartupDeadline());
}

// Sends a single 0 and nothing after it. No flush is needed here, as handshake() flushes right
// after the call.
void Client::sendHandshakeProperties(int32_t) { connection_->writeInt(0); }

// Reads the third answer of the opening; handshake() has read the first two. A refusal leaves as
// an exception, so a normal return means success, and the 0 becomes the result of connect().
int32_t Client::finishHandshake(int32_t) {
    debugHandshake("Client::finishHandshake: waiting for response to last part");
    handleHandshakeResponse(connection_->readInt());
    return 0;
}

// Returning means the handshake may go on; every other outcome is a ConnectionError, which
// connect() turns into a status code. The code is logged first so that the answer is on record
// before the exception leaves.
void Client::handleHandshakeResponse(int32_t code) {
    const char* name = responseName(code);
    if (name != nullptr) {
        debugHandshake("Client::handleHandshakeResponse: got %s", name);
    } else {
        debugHandshake("Client::handleHandshakeResponse: got unknown response code %d", code);
    }
    switch (code) {
        case RESPONSE_OK:
        // Low memory at the collector does not stop the handshake; it is treated like RESPONSE_OK.
        case RESPONSE_LOWMEMORY:
            return;
        case RESPONSE_INVALIDREQUEST:
            // Has its own status, so that a caller can tell a collector that declines for the
            // moment from one that refuses.
            throw util::ConnectionError(
                "Could not register agent with collector as the collector temporarily declined service",
                STATUS_DECLINED_FOR_NOW);
        case RESPONSE_VERSIONMISMATCH:
            throw util::ConnectionError("Could not register agent with collector due to a version mismatch",
                                        STATUS_REFUSED);
        case RESPONSE_ERR:
            // The only answer that also switches communication off. It has to happen before the
            // throw, and nothing in this method switches it on again.
            communicationEnabled_.store(false);
            throw util::ConnectionError("Could not register agent with collector as the collector declined service",
                                        STATUS_REFUSED);
        default:
            throw util::ConnectionError(STATUS_REFUSED,
                                        "Could not register agent with collector due to unknown response code %d",
                                        code);
    }
}

int32_t Client::getTechnologyType() { return agent_->getTechnologyType(); }

Client* Client::getInstrumentationChannel() const { return agent_->getInstrumentorClient(); }

// Returns the result of finishHandshake, or a status code on failure; the exceptions caught below
// do not reach the caller. It blocks while another thread holds the socket mutex and keeps that
// mutex until the opening has succeeded or failed.
int32_t Client::connect(int32_t reason) {
    Client* instrumentation = getInstrumentationChannel();
    const bool isInstrumentation = instrumentation == this;
    if (!isInstrumentation && (instrumentation == nullptr || !instrumentation->isConnected())) {
        return STATUS_NO_INSTRUMENTATION_CHANNEL;
    }
    util::Log* log = getLog();
    // Cleared before waiting for the mutex, so that a true value seen once the mutex is held can
    // only come from another thread that finished connecting in the meantime.
    connected_.store(false);
    SocketHold hold(this, &Client::lock, &Client::unlock);
    // The whole opening (connect, both handshake parts, the channel's own exchange) ends within
    // the handshake time-out, however slowly the collector answers; cleared under the mutex.
    struct OpeningDeadline {
        util::SocketConnection* connection;
        // The guard is declared after hold and so is destroyed before it: on the early returns the
        // deadline is cleared while the mutex is still held. Once released, armed keeps the
        // destructor from touching the connection again.
        bool armed = true;
        ~OpeningDeadline() { release(); }
        void release() {
            if (armed) connection->setCallDeadline(0);
            armed = false;
        }
    } openingDeadline{connection_};
    const int64_t span = handshakeTimeout_.load();
    int64_t openingEnd = span > 0 ? apr_time_now() + span : 0;
    // The cap is an absolute time that counts for one attempt only; the exchange takes it and
    // leaves 0, which means no cap.
    const int64_t cap = openingCap_.exchange(0);
    // The earlier end wins. With a time-out of 30000000 microseconds and a cap 5 seconds ahead,
    // the opening ends after 5 seconds. Without a time-out the cap counts alone, and without
    // either the 0 sets no deadline.
    if (cap != 0 && (openingEnd == 0 || cap < openingEnd)) openingEnd = cap;
    connection_->setCallDeadline(openingEnd);
    // Declared outside the try block because the catch blocks and the final log line need them
    // too.
    util::String host;
    int64_t port = 0;
    int32_t result = 0;
    try {
        // Read afresh at every attempt, because a failed first connect may have moved the
        // collector list on since the connection was given its host and port.
        EndPoint collector = configuration_->getCollector();
        host = collector.host;
        port = collector.port;
        if (!host.equals(connection_->getHost())) connection_->setHost(host.c_str());
        if (static_cast<uint16_t>(port) != connection_->getPort()) connection_->setPort(static_cast<uint16_t>(port));
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "Client::connect(): connecting to %s:%u...", host.c_str(),
                     static_cast<unsigned>(static_cast<uint16_t>(port)));
        }
        // Another thread got the mutex first and completed the opening while this one waited.
        // Going on would run a second handshake over its working connection, so this call reports
        // success instead.
        if (connected_.load()) {
            if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                log->log(util::Log::SEVERE, "Another thread already connected the client (Type: %i)",
                         static_cast<int>(getChannelKind()));
            }
            return 0;
        }
        const int transport = getTransport();
        connection_->connect(transport, transport == util::SocketConnection::TRANSPORT_TLS ? getTlsContext() : nullptr,
                             SOCK_STREAM);
        if (transport == util::SocketConnection::TRANSPORT_TLS && configuration_->getDebugFlags()->debugSSLNative &&
            util::Log::isLoggable(log, util::Log::DEBUG)) {
            const char* cipher = connection_->getCipherName();
            log->log(util::Log::DEBUG, "%s connected using using %s", getChannelName(getChannelKind()),
                     cipher != nullptr ? cipher : "(NONE)");
        }
        // Stores the value it has just read, but its purpose is to apply it to the socket, which
        // is possible only now that the connection is open. A failure is logged there and does not
        // stop the handshake.
        setHandshakeTimeout(handshakeTimeout_.load());
        handshake(reason);
        result = finishHandshake(reason);
        debugHandshake("Client::connect: handshake done");
    } catch (const util::ConnectionError& error) {
        return connectFailed(reason, host.c_str(), error);
    } catch (const std::bad_alloc&) {
        // Handled apart from connectFailed(): running out of memory here says nothing about the
        // collector, so the collector list is not moved on. It must stay ahead of the
        // std::exception handler, which would catch it as well.
        connection_->close();
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Client::connect(): Out of memory.");
        }
        setLastError(util::ConnectionError("Out of memory.", STATUS_OUT_OF_MEMORY));
        return STATUS_OUT_OF_MEMORY;
    } catch (const util::AprException& error) {
        // An exception can carry APR_SUCCESS. It is replaced with a general error, since callers
        // would take a returned 0 for a connected channel.
        apr_status_t status = error.getStatus() != APR_SUCCESS ? error.getStatus() : APR_EGENERAL;
        return connectFailed(reason, host.c_str(), util::ConnectionError(error.what(), status));
    } catch (const std::exception& error) {
        return connectFailed(reason, host.c_str(), util::ConnectionError(error.what(), APR_EGENERAL));
    }
    // Cleared explicitly while the mutex is still held. Left to the destructor, it would happen
    // after hold.leave(), when another thread may already be using the connection with a deadline
    // of its own.
    openingDeadline.release();
    connected_.store(true);
    hold.leave();
    if (isInstrumentation && util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Connected to Server/Collector %s:%i", host.c_str(), static_cast<int>(port));
    }
    return result;
}

// Called from the catch blocks of connect() with the socket mutex held. It closes the connection,
// logs, records the last error with the original status and returns that status.
int32_t Client::connectFailed(int32_t reason, const char* host, const util::ConnectionError& error) {
    connection_->close();
    util::Log* log = getLog();
    const int32_t status = error.getCode();
    // Being sent to another collector is logged as information and not as an exception; it still
    // counts as a failed attempt and takes the same path from here on.
    if (status == STATUS_NEXT_COLLECTOR) {
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "%s", error.what());
    } else {
        const int32_t level = isDebugHandshake() ? util::Log::DEBUG : util::Log::FINE;
        if (util::Log::isLoggable(log, level)) {
            log->log(level, "Exception on Client::connect: rv=%d, %s", static_cast<int>(status), error.what());
        }
    }
    setLastError(util::ConnectionError(status, "Exception while connecting to Server/Collector %s, info:<%s>", host,
                                       error.what()));
    // Only the instrumentation channel chooses the collector, and only on a first connect; a
    // failed reconnect keeps the current group. An exception from the list is logged and
    // swallowed, so that the caller still gets the status of the failed connect.
    if (reason == REASON_FIRST_CONNECT && isInstrumentationChannel()) {
        try {
            configuration_->getCollectorList().nextGroup();
        } catch (const std::exception& listError) {
            if (util::Log::isLoggable(log, util::Log::WARNING)) {
                log->log(util::Log::WARNING, "Client::connect(): no next collector: %s", listError.what());
            }
        }
    }
    return status;
}

// Runs in two parts, each flushed and then answered by the collector. The order and width of the
// fields are the protocol: the technology is one byte, the start time a long, the other numbers
// are ints. A write left unflushed before a read could leave both sides waiting until the
// deadline.
void Client::handshake(int32_t reason) {
    debugHandshake("Client::connect: sending 1st part of handshake %d %d %d %d %d", REQUEST_HANDSHAKE,
                   VERSION_MAJOR, VERSION_MINOR, VERSION_REVISION, VERSION_BUILD);
    connection_->writeInt(REQUEST_HANDSHAKE);
    connection_->writeInt(VERSION_MAJOR);
    connection_->writeInt(VERSION_MINOR);
    connection_->writeInt(VERSION_REVISION);
    connection_->writeInt(VERSION_BUILD);
    connection_->flush();
    debugHandshake("Client::connect: waiting for response to 1st part");
    handleHandshakeResponse(connection_->readInt());

    const char* charsetName = getCharsetName();
    const util::String& agentName = configuration_->getAgentName();
    util::String hostName = agent_->getHostName();
    const int32_t processId = platform::currentProcessId();
    util::String osName;
    agent_->getBuildInfo("build.os.name", osName);
    const int32_t technology = getTechnologyType();
    const int32_t kind = getChannelKind();
    const int64_t startTime = agent_->getStartTime();
    debugHandshake("Client::connect: sending 2nd part of handshake %s %s %s %d %s %s %i %i %i %i %" PRId64,
                   charsetName, agentName.c_str(), hostName.c_str(), static_cast<int>(processId),
                   util::BuildInfo::getOsName(), ARCHITECTURE, static_cast<int>(BITNESS), static_cast<int>(technology),
                   static_cast<int>(reason), static_cast<int>(kind), startTime);
    connection_->writeAsciiString(charsetName);
    // The character-set name goes out alone, because the collector's two-byte answer sets the
    // connection's character set. That has to be in place before the first writeString below.
    connection_->flush();
    connection_->setCharset(static_cast<uint16_t>(connection_->readShort()));
    connection_->writeString(agentName.c_str());
    connection_->writeString(hostName.c_str());
    connection_->writeInt(processId);
    connection_->writeString(osName.c_str());
    connection_->writeString(ARCHITECTURE);
    connection_->writeInt(BITNESS);
    connection_->writeByte(static_cast<uint8_t>(technology));
    connection_->writeInt(reason);
    connection_->writeInt(kind);
    connection_->writeLong(startTime);
    connection_->flush();
    debugHandshake("Client::connect: waiting for response to 2nd part");
    handleHandshakeResponse(connection_->readInt());
    sendHandshakeProperties(reason);
    connection_->flush();
}

// With this reason a failure does not move the collector list on.
int32_t Client::reconnect() { return connect(REASON_RECONNECT); }

void Client::lock() { socketMutex_->lock(); }

void Client::unlock() { socketMutex_->unlock(); }

// Waits up to micros microseconds. False covers both a time-out and a mutex error; after false the
// caller must not call unlock.
bool Client::tryLock(int64_t micros) { return socketMutex_->tryLock(micros) == APR_SUCCESS; }

// With keepConnection there is nothing to do. Otherwise a failed close is returned as its status
// code and kept as the last error, and does not reach the caller as an exception.
int32_t Client::logOff(bool keepConnection) {
    if (keepConnection) return 0;
    try {
        connection_->close();
    } catch (const util::ConnectionError& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "logOff() --- EXCEPTION: rv:%d, info:<%s>", static_cast<int>(error.getCode()),
                     error.what());
        }
        setLastError(util::ConnectionError(error.getCode(), "Exception during log off from Server, info:<%s>",
                                           error.what()));
        return error.getCode();
    }
    return 0;
}

// Both conditions are needed: the socket is open while the handshake is still running, and
// connected_ can stay true after logOff, which closes the connection without clearing the flag.
bool Client::isConnected() { return connection_->isConnected() && connected_.load(); }

// Waits for an opening in progress, so it can block for as long as connect() holds the mutex;
// isConnected() answers at once.
bool Client::isConnectedLocked() {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    return isConnected();
}

// Returns a copy made under a mutex of its own, so reading the error does not have to wait for a
// connect that holds the socket mutex.
util::ConnectionError Client::getLastError() const {
    std::lock_guard<std::mutex> guard(lastErrorMutex_);
    return lastError_;
}

void Client::setLastError(const util::ConnectionError& error) {
    std::lock_guard<std::mutex> guard(lastErrorMutex_);
    lastError_ = error;
}

void Client::flush() { connection_->flush(); }

uint16_t Client::getCharset() const { return connection_->getCharset(); }

// Takes no lock, so it does not wait for a thread that is holding the socket mutex.
void Client::shutdownConnection() { connection_->shutdown(); }

// The value is stored even without an open socket and then takes effect at the next connect; this
// call still logs a warning and returns SOCKET_NOT_AVAILABLE. The log shows whole seconds, so
// 30000000 appears as 30 and 500000 as 0.
apr_status_t Client::setHandshakeTimeout(int64_t micros) {
    handshakeTimeout_.store(micros);
    util::Log* log = getLog();
    apr_status_t status = util::Connection::SOCKET_NOT_AVAILABLE;
    if (connection_->isConnected()) status = connection_->setSoTimeout(micros);
    if (status == APR_SUCCESS) {
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "Socket timeout set to %" PRId64 " for handshake", micros / 1000000);
        }
        return 0;
    }
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "Unable to set socket timeout to %" PRId64 " for handshake", micros / 1000000);
    }
    return status;
}

// Writes bare key and value pairs, with neither a count before them nor a flush after them; both
// are left to the caller.
void Client::sendProperties(const util::Properties& properties) {
    const bool debug = configuration_->getDebugFlags()->debugHandshakeNative &&
                       util::Log::isLoggable(getLog(), util::Log::DEBUG);
    for (auto it = properties.iterator(); it.hasNext();) {
        const auto* entry = it.next();
        // The masked value goes to the collector as well as to the log.
        const util::String value = Configuration::maskedValue(entry->key.c_str(), entry->value);
        if (debug) {
            getLog()->log(util::Log::DEBUG, "sendProperties() key:'%s' value:'%s'", entry->key.c_str(), value.c_str());
        }
        connection_->writeString(entry->key.c_str());
        connection_->writeString(value.c_str());
    }
}

// Reads a signed 16-bit length and then that many bytes, so a text has at most 32767. A negative
// length is reported as a protocol error before it can be used as a size.
void Client::readCollectorString(util::String& text, const char* what) {
    const int16_t length = connection_->readShort();
    if (length < 0) {
        util::String context;
        context.format("Client::readProperties: negative length %d of a property %s", static_cast<int>(length),
                       what);
        connection_->throwError(util::Connection::PROTOCOL_ERROR, context.c_str(), true);
    }
    text = util::String();
    if (length == 0) return;
    // Received into a local and assigned only when complete, so an exception in the middle leaves
    // text empty and not half filled.
    util::String received;
    received.setLength(length);
    connection_->receiveExact(received.getBuffer(), static_cast<apr_size_t>(length), false);
    text = received;
}

int32_t Client::readProperties(util::Properties& properties) {
    const int32_t count = connection_->readInt();
    debugHandshake("Client::readProperties: reading %d properties", static_cast<int>(count));
    // The cast lets one comparison catch negative counts too: -1 becomes 4294967295.
    // MAX_PROPERTIES itself is already refused.
    if (static_cast<uint32_t>(count) >= MAX_PROPERTIES) {
        util::Log* log = getLog();
        // Once per episode: the collector answers the same at every reconnect.
        if (refusedProperties_.first() && util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Client::readProperties: refused %u properties",
                     static_cast<unsigned>(static_cast<uint32_t>(count)));
        }
        // After a count that makes no sense, the bytes that follow cannot be interpreted, so the
        // connection is closed before the error is thrown.
        connection_->close();
        throw util::ConnectionError("Invalid number of properties received. Incompatible protocol?", STATUS_INVALID);
    }
    util::Log* log = getLog();
    // An acceptable count ends the episode and yields how many refusals went unlogged meanwhile.
    const uint32_t repeats = refusedProperties_.end();
    if (repeats > 0 && util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Client::readProperties: property counts were refused %u more times",
                 static_cast<unsigned>(repeats));
    }
    // If a text fails to arrive, the exception leaves the pairs read so far in properties. The
    // stored values are as received; masking applies only to the log.
    for (int32_t i = 0; i < count; ++i) {
        util::String key;
        util::String value;
        readCollectorString(key, "key");
        readCollectorString(value, "value");
        properties.put(key, value);
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "Client::readProperties(): got Property - key:%s, value:%s", key.c_str(),
                     Configuration::maskedValue(key.c_str(), value).c_str());
        }
    }
    return 0;
}

// TLS wins when both SSL and HTTP are configured.
int Client::getTransport() const {
    if (configuration_->isUseSsl()) return util::SocketConnection::TRANSPORT_TLS;
    if (configuration_->isUseHttp()) return util::SocketConnection::TRANSPORT_HTTP_TUNNEL;
    return util::SocketConnection::TRANSPORT_PLAIN;
}

// The agent's shared context is used only when no CA file is configured. Otherwise, or when the
// agent has none, the client makes its own once, reuses it for later connects and frees it in the
// destructor; the shared one is not released here.
SSL_CTX* Client::getTlsContext() {
    const util::String& caFile = configuration_->getSslCaFile();
    if (caFile.isEmpty() && agent_->getSslContext() != nullptr) return agent_->getSslContext();
    if (ownTlsContext_ == nullptr) {
        ownTlsContext_ = util::SSLSocket::createContext(caFile.isEmpty() ? nullptr : caFile.c_str(), getLog());
    }
    return ownTlsContext_;
}

// Never returns null, so the result can go straight into a log format.
const char* Client::getChannelName(int32_t kind) {
    switch (kind) {
        case CHANNEL_INSTRUMENTATION:
            return "Instrumentation";
        case CHANNEL_EVENTSENDER:
            return "Eventsender";
        case CHANNEL_CONTROLLER:
            return "Controller";
        case CHANNEL_HEAPDUMP:
            return "Heap Dump";
        case CHANNEL_THREADDUMP:
            return "Thread Dump";
        case CHANNEL_OVERHEAD:
            return "Overhead";
        case CHANNEL_SPOTFINDER:
            return "Spot Finder";
        case CHANNEL_METRICBROWSER:
            return "Metric Browser";
        case CHANNEL_BOOTSTRAP:
            return "Bootstrap";
        case CHANNEL_LOADBALANCING:
            return "Load Balancing";
        default:
            return "unknown";
    }
}

}  // namespace agent
