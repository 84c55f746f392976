/*
 * Builds the answer to a log-file request in memory and then writes it over a connection opened
 * for that one answer. sendFileList and sendFile fill a message through a request handler, and
 * sendOnLogChannel connects, shakes hands, writes and closes. The current handler is kept in a
 * member only so that interrupt can reach it from another thread. The running flag is cleared once
 * and not set again, so an interrupted sender sends no further answers.
 */
#include "technology/zagent/proxy/PellinLogChannelSender.h"

#include <apr_network_io.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "platform/Thread.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/proxy/Client.h"
#include "technology/zagent/proxy/PellinLogFileRequestHandler.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace zagent::proxy {

namespace {

constexpr const char* AGENT_NAME = "quorVanel Pellin Agent";

// The local host name of the portable runtime; empty when it cannot be had.
std::string localHostName() {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "PellinLogChannelSender_host");
    // One byte longer than the size passed on and zeroed, so the name is terminated even when it
    // fills the space.
    char name[APRMAXHOSTLEN + 1] = {};
    if (apr_gethostname(name, sizeof(name) - 1, pool.getPool()) != APR_SUCCESS) return std::string();
    return std::string(name);
}

}  // namespace

// A chunk size of 0 falls back to the default, because writeMessage would not advance with empty
// chunks.
PellinLogChannelSender::PellinLogChannelSender(const std::string& host, uint16_t port, int64_t socketTimeout,
                                               int64_t connectTimeout, uint32_t chunkSize)
    : host_(host), port_(port), socketTimeout_(socketTimeout), connectTimeout_(connectTimeout),
      chunkSize_(chunkSize > 0 ? chunkSize : CHUNK_SIZE) {}

// Defined here, where the handler's type is complete, as the unique_ptr needs it to delete the
// handler.
PellinLogChannelSender::~PellinLogChannelSender() { replaceHandler(nullptr); }

// Takes ownership. The former handler is deleted under the mutex, so interrupt cannot be using it
// at that moment.
void PellinLogChannelSender::replaceHandler(PellinLogFileRequestHandler* handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.reset(handler);
}

void PellinLogChannelSender::interrupt() {
    // Cleared before the mutex is taken: a request that installs its handler later finds the flag
    // false and stops the handler itself.
    running_.store(false);
    std::lock_guard<std::mutex> lock(handlerMutex_);
    if (handler_ != nullptr) handler_->setRunning(false);
}

void PellinLogChannelSender::sendFileList(const std::string& agentId, util::Log* log) {
    // Held until the answer has been sent, so a second request waits for the whole network
    // exchange of the first.
    std::lock_guard<std::mutex> request(requestMutex_);
    util::Log::logAt(log, util::Log::FINE, "List log file request is being processed");
    // The prefix gets into the names through this message's writeString, not through the handler's
    // own copy of it.
    PrefixedListLogFilesMessage message(agentId + "!");
    auto* handler = new PellinLogFileRequestHandler(log, PellinLogFileRequestHandler::SIZE_LIMIT);
    handler->setFileNamePrefix(agentId + "!");
    handler->setConnection(&message);
    replaceHandler(handler);
    // Tested after the handler is installed. An interrupt before that point is seen here, a later
    // one finds the handler; testing first would leave a gap between the two.
    if (!running_.load()) handler->setRunning(false);
    handler->listLogFiles(true, nullptr);
    if (running_.load()) {
        sendOnLogChannel(message, log);
    } else {
        util::Log::logAt(log, util::Log::FINE, "List log file request was interrupted by an agent termination.");
    }
    // The handler was given the address of the local message, so it has to go before the message
    // does.
    replaceHandler(nullptr);
}

void PellinLogChannelSender::sendFile(const std::string& name, int32_t /*ccsid*/, util::Log* log) {
    std::lock_guard<std::mutex> request(requestMutex_);
    util::Log::logAt(log, util::Log::FINE, "Send log file request is being processed");
    // Cut to 32767 bytes, so that the casts of the length to int16_t below cannot turn negative.
    std::string converted(name.substr(0, std::min<size_t>(name.size(), INT16_MAX)));
    if (!converted.empty()) {
        protocol::osr::StringConv::ebcdicToAsciiBuffer(&converted[0], static_cast<int16_t>(converted.size()));
    }
    // A name as listed carries the relay's prefix before the path; the handler knows the path.
    const size_t bang = converted.find('!');
    // "relay.77!/logs/a.log" becomes "/logs/a.log". In "/logs/a!b.log" a slash comes before the
    // "!", which therefore belongs to the path and stays.
    if (bang != std::string::npos && converted.find('/') > bang) converted.erase(0, bang + 1);

    protocol::osr::communication::SendLogFileMessage message;
    auto* handler = new PellinLogFileRequestHandler(log, PellinLogFileRequestHandler::SIZE_LIMIT);
    replaceHandler(handler);
    // Same order as in sendFileList: install first, then look at the flag.
    if (!running_.load()) handler->setRunning(false);
    // Only what a listing of this agent reports is served: list first, into a discarded message.
    protocol::osr::communication::ListLogFilesMessage listing;
    handler->setConnection(&listing);
    handler->listLogFiles(true, nullptr);
    // Switched only after the listing, so that the answer holds nothing but the file.
    handler->setConnection(&message);
    const uint32_t length = static_cast<uint32_t>(converted.size());
    // Two bytes of length, the name and a closing zero byte: "abc" takes 6 bytes.
    agent::communication::ByteBuffer requestBuffer(length + 3);
    requestBuffer.putShort(static_cast<int16_t>(length));
    if (length > 0) requestBuffer.put(reinterpret_cast<const uint8_t*>(converted.data()), length);
    requestBuffer.put(static_cast<uint8_t>(0));
    // Sets the buffer from writing to reading, so the handler starts at the length field.
    requestBuffer.flip();
    handler->retrieveLogFile(requestBuffer);
    // The remote agent reads a log file as a mainframe-side agent writes it; this one is ASCII.
    message.convertFileContentToEbcdic();
    if (running_.load()) {
        sendOnLogChannel(message, log);
    } else {
        util::Log::logAt(log, util::Log::FINE, "Send log file request was interrupted by an agent termination.");
    }
    replaceHandler(nullptr);
}

// Reports failures in the log only: a std::exception does not reach the caller. The inner try
// covers making the connection, where nothing has to be closed yet; the outer one covers all later
// steps.
void PellinLogChannelSender::sendOnLogChannel(protocol::osr::communication::AbstractRemoteAgentMessage& message,
                                              util::Log* log) {
    try {
        util::Log::logAt(log, util::Log::FINE, "Connecting %s log channel", AGENT_NAME);
        std::unique_ptr<util::SocketConnection> connection;
        try {
            connection.reset(new util::SocketConnection(log, host_.c_str(), port_, socketTimeout_, connectTimeout_,
                                                        CONNECTION_BUFFER));
        } catch (const std::exception&) {
            util::Log::logAt(log, util::Log::SEVERE, "%s. A valid log channel connection could not be created.",
                             message.getEventName());
            return;
        }
        util::Log::logAt(log, util::Log::FINE, "%s log channel socket connection created.", AGENT_NAME);
        if (!connectPlain(*connection)) {
            util::Log::logAt(log, util::Log::SEVERE, "%s. The log channel connection to the TolvarAgent failed.",
                             message.getEventName());
        } else {
            // Set before the handshake, so that handshake and package both run on a blocking
            // socket with the large buffers.
            connection->setSocketOption(APR_SO_NONBLOCK, 0);
            connection->setSocketOption(APR_SO_SNDBUF, SOCKET_BUFFER);
            connection->setSocketOption(APR_SO_RCVBUF, SOCKET_BUFFER);
            connection->setSocketOption(APR_TCP_NODELAY, 0);
            base::ZHandshake handshake(base::ZHandshake::CHANNEL_LOG);
            handshake.setHostName(util::String(localHostName().c_str()));
            handshake.setProcessId(platform::currentProcessId());
            util::Log::logAt(log, util::Log::FINE, "%s log channel connected successfully, performing handshake.",
                             AGENT_NAME);
            if (!handshake.clientHandshake(connection.get(), log, nullptr)) {
                util::Log::logAt(log, util::Log::SEVERE, "%s. The log channel handshake to the TolvarAgent failed.",
                                 message.getEventName());
            } else {
                util::Log::logAt(log, util::Log::FINE, "%s log channel client handshake performed.", AGENT_NAME);
                // The exchange can complete and still end in a refusal, so both results are
                // checked before anything is written.
                if (!handshake.isAccepted()) {
                    util::Log::logAt(log, util::Log::SEVERE,
                                     "%s. The log channel handshake connection to the TolvarAgent failed.",
                                     message.getEventName());
                } else {
                    util::Log::logAt(log, util::Log::FINE, "%s log channel connected successfully", AGENT_NAME);
                    writeMessage(message, *connection, log);
                    util::Log::logAt(log, util::Log::FINE, "%s log channel event message written successfully",
                                     AGENT_NAME);
                }
            }
        }
        // An exception skips this close; the unique_ptr then destroys the connection as the stack
        // unwinds.
        connection->close();
        connection.reset();
        util::Log::logAt(log, util::Log::FINE, "%s log channel terminated successfully", AGENT_NAME);
    } catch (const std::exception&) {
        util::Log::logAt(log, util::Log::SEVERE, "%s write to log channel did not succeed.", AGENT_NAME);
    }
}

bool PellinLogChannelSender::writeMessage(protocol::osr::communication::AbstractRemoteAgentMessage& message,
                                          util::Connection& connection, util::Log* log) {
    const int32_t wireSize = message.getWireSize();
    // An empty message counts as written, and not even a length goes out.
    if (wireSize <= 0) return true;
    // The length sent first counts the package header and the message, but not its own four bytes.
    const uint32_t size = static_cast<uint32_t>(wireSize) + zos::AbstractZosAgent::PACKAGE_HEADER_SIZE;
    util::Log::logAt(log, util::Log::FINE, "Write log message event to TolvarAgent on the log channel, event=%s, size=%i",
                     message.getEventName(), static_cast<int>(size));
    agent::communication::ByteBuffer package(size);
    zos::AbstractZosAgent::writePackage(message, package, 0);
    connection.writeInt(static_cast<int32_t>(size));
    uint32_t position = 0;
    while (position < size) {
        // Looked at before each chunk, so an interrupt waits for one chunk at most. The receiver
        // then has the full length but only part of the package.
        if (!running_.load()) break;
        const uint32_t left = size - position;
        util::Log::logAt(log, util::Log::FINE, "curPosition=%i, messageSize=%i, bufferSizeToSend=%i",
                         static_cast<int>(position), static_cast<int>(size), static_cast<int>(left));
        // With a chunk size of 16384, a package of 40000 bytes goes out as 16384, 16384 and 7232.
        const uint32_t chunk = std::min(chunkSize_, left);
        connection.write(package.array() + position, chunk);
        connection.flush();
        position += chunk;
    }
    if (!running_.load()) {
        util::Log::logAt(log, util::Log::FINE, "Log channel sender request was interrupted by an agent termination.");
    }
    // Decided by position, not by the flag: an interrupt after the last chunk still gives true.
    return position >= size;
}

}  // namespace zagent::proxy
