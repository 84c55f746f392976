// The relay's log-file request handler: the agent's common handler with the relay's size limit
// and a file-name prefix that every listed name carries (the relay's address, a dot, its process
// id and "!"), so that the remote agent can tell whose file a name is. The prefix is put in by the
// list message the handler writes to (PrefixedListLogFilesMessage), since the listing writes each
// name as one string.
#pragma once

#include <cstdint>
#include <string>

#include "agent/LogFileRequestHandler.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace zagent::proxy {

class PellinLogFileRequestHandler : public agent::LogFileRequestHandler {
public:
    // 256 MiB, cut to what the remote agent accepts as one payload (with room for the answer's
    // header).
    static constexpr int32_t SIZE_LIMIT = 268435456;
    static constexpr int32_t ANSWER_HEADER_ROOM = 65536;
    static int32_t effectiveLimit(int32_t limit);

    PellinLogFileRequestHandler(util::Log* log, int32_t sizeLimit);

    int32_t getMaxFileSize() override { return sizeLimit_; }
    void setFileNamePrefix(const std::string& prefix) { prefix_ = prefix; }
    const std::string& getFileNamePrefix() const { return prefix_; }

private:
    std::string prefix_;
    int32_t sizeLimit_;
};

// A list-of-files message whose every written string (the listed names) starts with a prefix.
class PrefixedListLogFilesMessage : public protocol::osr::communication::ListLogFilesMessage {
public:
    explicit PrefixedListLogFilesMessage(std::string prefix) : prefix_(std::move(prefix)) {}
    using protocol::osr::communication::ListLogFilesMessage::writeString;
    void writeString(const char* text) override;

private:
    std::string prefix_;
};

}  // namespace zagent::proxy
