/*
 * Fetches the collector's peer list and hands it to the configuration, trying one endpoint after
 * another until an exchange succeeds. readConfiguration drives the loop: for each attempt it takes
 * the socket mutex, runs exchange and closes the connection, whatever the outcome. exchange
 * connects, sends the request and version numbers, checks the answer code and lets readPeerList
 * read the groups and acknowledge them. Connection errors travel as exceptions up to
 * readConfiguration, which turns them into a status and moves on to the next endpoint.
 */
#include "agent/LoadBalancingClient.h"

#include <apr_strings.h>

#include <new>

#include "agent/BaseAgent.h"
#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "platform/Thread.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace agent {

namespace {

constexpr apr_size_t ERROR_TEXT_SIZE = 256;

using SocketHold = util::MemberOfConstEntryLeaveHook<Client>;

}  // namespace

LoadBalancingClient::LoadBalancingClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration) {}

LoadBalancingClient::~LoadBalancingClient() = default;

// TLS is asked first, so it wins over the HTTP tunnel when the configuration has both switched on.
int LoadBalancingClient::getTransport() const {
    Configuration* configuration = getConfiguration();
    if (configuration->isUseSsl()) return util::SocketConnection::TRANSPORT_TLS;
    if (configuration->isUseHttp()) return util::SocketConnection::TRANSPORT_HTTP_TUNNEL;
    return util::SocketConnection::TRANSPORT_PLAIN;
}

int32_t LoadBalancingClient::readConfiguration(bool print) {
    Configuration* configuration = getConfiguration();
    CollectorList& list = configuration->getCollectorList();
    util::Log* log = getLog();
    // The count is taken once, so the loop stays bounded even if the list is replaced or grows
    // while the attempts run.
    const uint64_t attempts = list.getEndPointCount();
    if (attempts == 0) return STATUS_NO_COLLECTOR;
    int32_t result = STATUS_NO_COLLECTOR;
    // The endpoints that could not be reached are written in one line, whatever their number.
    uint64_t unreachable = 0;
    util::String lastFailure;
    // Called on every way out after the first attempt, so failures before a success are reported
    // too. Only the last failure is spelled out; with three endpoints down, the line gives the
    // number 3 and the third one's text.
    auto reportUnreachable = [&] {
        if (unreachable == 0 || !util::Log::isLoggable(log, util::Log::INFO)) return;
        if (unreachable == 1) {
            log->log(util::Log::INFO, "Could not retrieve LoadBalancing configuration from %s", lastFailure.c_str());
        } else {
            log->log(util::Log::INFO,
                     "Could not retrieve LoadBalancing configuration from %" APR_UINT64_T_FMT " collectors, the last %s",
                     unreachable, lastFailure.c_str());
        }
    };
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        EndPoint collector = configuration->getCollector();
        const unsigned port = static_cast<unsigned>(static_cast<uint16_t>(collector.port));
        try {
            SocketHold hold(this, &Client::lock, &Client::unlock);
            try {
                exchange(print);
            } catch (...) {
                // The inner handler runs while hold is still alive, so the connection is closed
                // under the socket mutex and no other thread can start on a half-used one.
                getConnection()->close();
                throw;
            }
            getConnection()->close();
            reportUnreachable();
            return 0;
        } catch (const util::ConnectionError& error) {
            char text[ERROR_TEXT_SIZE];
            apr_strerror(error.getCode(), text, sizeof text);
            ++unreachable;
            lastFailure.format("%s:%u (%d): %s", collector.host.c_str(), port, static_cast<int>(error.getCode()), text);
            setLastError(util::ConnectionError(error.getCode(),
                                               "Exception while retrieving LoadBalancing configuration: (%d): %s",
                                               static_cast<int>(error.getCode()), text));
            // Overwritten by each failed attempt, so the caller gets the status of the last one.
            result = error.getCode();
        } catch (const std::bad_alloc&) {
            reportUnreachable();
            if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                log->log(util::Log::SEVERE, "Request LoadBalancing configuration: Out of memory.");
            }
            setLastError(util::ConnectionError("Out of memory.", STATUS_OUT_OF_MEMORY));
            // Running out of memory ends the search at once, since another endpoint would not
            // help.
            return STATUS_OUT_OF_MEMORY;
        }
        try {
            list.nextEndPoint(true);
        } catch (const std::exception&) {
            // When the list cannot move on, trying again would only hit the same endpoint, so the
            // loop ends with the last error as its result.
            break;
        }
    }
    reportUnreachable();
    return result;
}

void LoadBalancingClient::exchange(bool print) {
    util::SocketConnection* connection = getConnection();
    EndPoint collector = getConfiguration()->getCollector();
    // The host is set only when it differs from the one the connection already holds; the port is
    // set every time.
    if (!collector.host.equals(connection->getHost())) connection->setHost(collector.host.c_str());
    connection->setPort(static_cast<uint16_t>(collector.port));
    const int transport = getTransport();
    connection->connect(transport,
                        transport == util::SocketConnection::TRANSPORT_TLS ? getTlsContext() : nullptr,
                        SOCK_STREAM);
    setHandshakeTimeout(getHandshakeTimeout());
    connection->writeInt(REQUEST_LOAD_BALANCING);
    connection->writeInt(VERSION_MAJOR);
    connection->writeInt(VERSION_MINOR);
    connection->writeInt(VERSION_REVISION);
    connection->writeInt(VERSION_BUILD);
    connection->writeLong(getAgent()->getStartTime() ^ static_cast<int64_t>(platform::currentProcessId()));
    // The request has to leave the buffer before the answer is awaited, or both ends would wait
    // for each other.
    connection->flush();
    const int32_t code = connection->readInt();
    handleHandshakeResponse(code);
    // A code other than RESPONSE_OK that handleHandshakeResponse lets through ends the exchange
    // normally, without reading a list.
    if (code != RESPONSE_OK) return;
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Reading LoadBalancing configuration from %s:%u", collector.host.c_str(),
                 static_cast<unsigned>(static_cast<uint16_t>(collector.port)));
    }
    readPeerList(print);
}

// The same format serves both the log and the exception, so it must take exactly one int.
void LoadBalancingClient::refusePeerList(const char* format, int value) {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::WARNING)) log->log(util::Log::WARNING, format, value);
    getConnection()->close();
    throw util::ConnectionError(util::Connection::PROTOCOL_ERROR, format, value);
}

util::String LoadBalancingClient::readPeerString() {
    util::SocketConnection* connection = getConnection();
    // The length is signed: the bytes FF FF arrive as -1 and are refused, and the longest string
    // is 32767 bytes.
    const int16_t length = connection->readShort();
    if (length < 0) {
        refusePeerList("Invalid peer list entry length %d received. Incompatible protocol?", length);
    }
    util::String text;
    if (length == 0) return text;
    text.setLength(length);
    connection->receiveExact(text.getBuffer(), static_cast<apr_size_t>(length), false);
    return text;
}

void LoadBalancingClient::readPeerList(bool print) {
    util::SocketConnection* connection = getConnection();
    const int16_t count = connection->readShort();
    if (count < 0 || count > MAX_GROUPS) {
        refusePeerList("Invalid number of peer groups %d received. Incompatible protocol?", count);
    }
    util::ArrayList<util::String> texts(static_cast<uint64_t>(count));
    // All strings are taken off the connection before the first is parsed. A bad entry therefore
    // cannot leave unread bytes in front of the acknowledgement.
    for (int16_t i = 0; i < count; ++i) texts.add(readPeerString());
    try {
        CollectorList::Groups groups(static_cast<uint64_t>(count));
        for (uint64_t i = 0; i < texts.size(); ++i) {
            CollectorList::Group group;
            Configuration::parseEndPoints(texts.get(i), group, DEFAULT_PEER_PORT);
            groups.add(group);
        }
        getConfiguration()->storeCollectorList(groups, true, print);
    } catch (const std::exception& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Exception setting collector peer list: %s", error.what());
        }
    }
    connection->writeInt(RESPONSE_OK);
    connection->flush();
}

}  // namespace agent
