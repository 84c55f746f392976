/*
 * Bounds the size of a log file the relay serves and puts the relay's prefix before each name of a
 * listing.
 */
#include "technology/zagent/proxy/PellinLogFileRequestHandler.h"

#include <algorithm>

namespace zagent::proxy {

int32_t PellinLogFileRequestHandler::effectiveLimit(int32_t limit) {
    const int64_t accepted =
        static_cast<int64_t>(protocol::osr::communication::AbstractRemoteAgentMessage::MAX_PAYLOAD) - ANSWER_HEADER_ROOM;
    // A negative limit becomes 0.
    return static_cast<int32_t>(std::min<int64_t>(std::max<int32_t>(limit, 0), accepted));
}

PellinLogFileRequestHandler::PellinLogFileRequestHandler(util::Log* log, int32_t sizeLimit)
    : agent::LogFileRequestHandler(log), sizeLimit_(effectiveLimit(sizeLimit)) {}

void PrefixedListLogFilesMessage::writeString(const char* text) {
    // A null text gives the prefix alone; the base class writes the joined name as one string.
    const std::string named = prefix_ + (text != nullptr ? text : "");
    protocol::osr::communication::ListLogFilesMessage::writeString(named.c_str());
}

}  // namespace zagent::proxy
