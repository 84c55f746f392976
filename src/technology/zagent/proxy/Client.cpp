#include "technology/zagent/proxy/Client.h"

#include "util/SocketConnection.h"

namespace zagent::proxy {

Client::Client(util::SocketConnection* connection) : connection_(connection) {}

Client::~Client() = default;

void Client::disconnect() { dropChannel(); }

void Client::dropChannel() {
    if (!connected_.exchange(false)) return;
    if (connection_ != nullptr) connection_->close();
}

void Client::setConnection(util::SocketConnection* connection) { connection_.reset(connection); }

}  // namespace zagent::proxy
