// Answers the remote agent's log-file requests for the relay: each answer (the list of the
// relay's log files, or one file) is written as a message over a log channel of its own, a TCP
// connection to the remote agent that opens with the channel handshake (type 3), carries a
// 32-bit big-endian length and the package in chunks of 16 KiB, each flushed, and is closed.
//
// Threads: requests run one at a time on the caller's thread (they are serialised by the
// sender's request mutex); interrupt comes from the thread that destroys the relay and makes a
// request in progress stop at its next chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zagent::protocol::osr::communication {
class AbstractRemoteAgentMessage;
}
namespace util {
class Connection;
class Log;
}

namespace zagent::proxy {

class PellinLogFileRequestHandler;

class PellinLogChannelSender {
public:
    static constexpr int64_t SOCKET_TIMEOUT = 10000000;
    static constexpr int64_t CONNECT_TIMEOUT = 60000000;
    static constexpr uint32_t CHUNK_SIZE = 0x4000;
    static constexpr uint32_t CONNECTION_BUFFER = 0x4000;
    static constexpr int32_t SOCKET_BUFFER = 0x100000;

    PellinLogChannelSender(const std::string& host, uint16_t port, int64_t socketTimeout, int64_t connectTimeout,
                           uint32_t chunkSize);
    ~PellinLogChannelSender();

    PellinLogChannelSender(const PellinLogChannelSender&) = delete;
    PellinLogChannelSender& operator=(const PellinLogChannelSender&) = delete;

    // The relay's log files (names prefixed with agentId and "!"), over a log channel.
    void sendFileList(const std::string& agentId, util::Log* log);
    // One file; name holds the EBCDIC bytes of a name the latest list gave (the prefix removed).
    void sendFile(const std::string& name, int32_t ccsid, util::Log* log);
    void interrupt();

    // Writes message as length and package, chunk by chunk, on connection; true when every chunk
    // went out.
    bool writeMessage(protocol::osr::communication::AbstractRemoteAgentMessage& message, util::Connection& connection,
                      util::Log* log);
    bool isRunning() const { return running_.load(); }

private:
    void sendOnLogChannel(protocol::osr::communication::AbstractRemoteAgentMessage& message, util::Log* log);
    void replaceHandler(PellinLogFileRequestHandler* handler);

    std::string host_;
    uint16_t port_;
    int64_t socketTimeout_;
    int64_t connectTimeout_;
    uint32_t chunkSize_;
    std::atomic<bool> running_{true};
    std::mutex requestMutex_;
    std::mutex handlerMutex_;
    std::unique_ptr<PellinLogFileRequestHandler> handler_;
};

}  // namespace zagent::proxy
