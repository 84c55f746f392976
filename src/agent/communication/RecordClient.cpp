/*
 * Supplies the connection-level parts that the record channels share: the socket option set after
 * a successful connect, raw byte sends, and the single failure path of sendRecord. A connection
 * error thrown while a record is written ends in recordFailed, which logs it, stores it as the
 * last error and turns it into the returned status.
 */
#include "agent/communication/RecordClient.h"

#include <apr_network_io.h>

#include "util/Log.h"

namespace agent {
namespace communication {

RecordClient::RecordClient(BaseAgent* agent, Configuration* configuration, const char* name)
    : Client(agent, configuration), name_(name) {}

RecordClient::~RecordClient() = default;

int32_t RecordClient::connect(int32_t reason) {
    const int32_t result = Client::connect(reason);
    if (result == 0) getConnection()->setSocketOption(APR_TCP_NODELAY, 0);
    return result;
}

int32_t RecordClient::sendBytes(const void* bytes, uint32_t n) {
    // The lambda returns nothing, so sendRecord answers 0 for an empty send too, though still
    // STATUS_NOT_CONNECTED without a connection.
    return sendRecord(Record::DATA, "sendBytes", [bytes, n](util::SocketConnection& connection) {
        if (n == 0 || bytes == nullptr) return;
        connection.write(bytes, n);
        connection.flush();
    });
}

void RecordClient::logSent(const char* line) { util::Log::logAt(getLog(), util::Log::INFO, "%s", line); }

int32_t RecordClient::recordFailed(Record kind, const char* operation, const util::ConnectionError& error) {
    if (kind == Record::CONTROL) {
        util::Log::logAt(getLog(), util::Log::FINE, "%s::%s() --- EXCEPTION: rv:%d, info:<%s>", name_, operation,
                         static_cast<int>(error.getCode()), error.what());
    } else {
        util::Log::logAt(getLog(), util::Log::FINE, "ConnectionError at %s::%s(): %s", name_, operation, error.what());
    }
    setLastError(error);
    return error.getCode();
}

}  // namespace communication
}  // namespace agent
