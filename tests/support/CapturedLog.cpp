/*
 * Sends a log to a file in a scratch directory and reads it back as text, so that a test can look
 * for messages.
 */
#include "support/CapturedLog.h"

#include <sstream>

namespace testsupport {

CapturedLog::CapturedLog() : pool_(static_cast<apr_pool_t*>(nullptr), "CapturedLog"), log_(pool_) {
    log_.setConsoleLevel(util::Log::NONE);
    log_.setFileLevel(util::Log::FINEST);
    log_.setFile(false, scratch_.file("captured.log").c_str(), 10000000, false, true);
}

std::string CapturedLog::text() {
    // Without the flush, lines still buffered would be missing from the file.
    log_.flush();
    return readWholeFile(log_.getFileName().c_str());
}

bool CapturedLog::hasLineEndingWith(const std::string& message) {
    std::istringstream lines(text());
    std::string line;
    while (std::getline(lines, line)) {
        // The length is tested first, as the subtraction would wrap for a shorter line.
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
