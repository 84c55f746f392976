/*
 * Stands in for transports that exist only on the mainframe. Sends and receives answer -1 without
 * touching the caller's buffer or count, and start leaves the connection not running, so callers
 * must go by the running flag.
 */
#include "technology/zagent/model/OsrConnection.h"

#include "util/Log.h"

namespace zagent::model {

OsrConnection::OsrConnection(util::Log* log, uint32_t bufferSize, int32_t option)
    : Connection(log, bufferSize), log_(log), option_(option) {}

apr_status_t OsrConnection::sendTo(const char* /*bytes*/, apr_size_t* /*n*/) { return -1; }

apr_status_t OsrConnection::sendExactOnce(const char* /*bytes*/, apr_size_t* /*n*/) { return -1; }

// The flag falls first, so isConnected already answers false while the base class closes.
void OsrConnection::close() {
    running_ = false;
    Connection::close();
}

apr_status_t DataSpaceConnection::receiveFrom(char* /*buffer*/, apr_size_t* /*n*/) {
    if (!isRunning()) {
        util::Log::logAt(log(), util::Log::WARNING, "Attempting to recvfrom the data space, and it is not currently running.");
    }
    return -1;
}

apr_status_t MemoryObjectConnection::receiveFrom(char* /*buffer*/, apr_size_t* /*n*/) {
    if (!isRunning()) {
        util::Log::logAt(log(), util::Log::WARNING,
                   "Attempting to wait from the memory object connection, and it is not currently running.");
    }
    return -1;
}

// The result says nothing about success: after true, isRunning is still false and receiveFrom
// warns.
bool MemoryObjectConnection::start() {
    util::Log::logAt(log(), util::Log::SEVERE, "Memory Object Connection is not supported for non-zOS platforms.");
    setRunning(false);
    return true;
}

}  // namespace zagent::model
