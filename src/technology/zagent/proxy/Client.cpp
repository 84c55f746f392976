/*
 * Closes and replaces a channel's owned socket connection, and opens one over plain TCP with
 * failure reported as false.
 */
#include "technology/zagent/proxy/Client.h"

#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace zagent::proxy {

Client::Client(util::SocketConnection* connection) : connection_(connection) {}

Client::~Client() = default;

void Client::disconnect() { dropChannel(); }

void Client::dropChannel() {
    // The exchange lets only one of several concurrent callers through, so a repeated disconnect
    // does not close the connection again.
    if (!connected_.exchange(false)) return;
    if (connection_ != nullptr) connection_->close();
}

void Client::setConnection(util::SocketConnection* connection) { connection_.reset(connection); }

bool connectPlain(util::SocketConnection& connection) {
    try {
        return connection.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr) == APR_SUCCESS;
    } catch (const util::ConnectionError&) {
        return false;
    }
}

}  // namespace zagent::proxy
