/*
 * Captures a log in a scratch file and answers questions about its content. The queries go through
 * text(), which flushes the log and rereads the whole file, so each sees what was logged up to its
 * call.
 */
#include "support/base/LogCapture.h"

#include <cstdlib>
#include <cstdio>
#include <sstream>

namespace testsupport {

LogCapture::LogCapture() : directory_("qvlogcapture"), log_(new util::Log(nullptr)) {
    writeEverythingTo(*log_, directory_.file("capture.log"));
}

void LogCapture::writeEverythingTo(util::Log& log, const std::string& path) {
    log.setConsoleLevel(util::Log::NONE);
    log.setFileLevel(util::Log::FINEST);
    if (log.setFile(false, path.c_str(), 100000000, false, true) != 0) {
        std::fprintf(stderr, "LogCapture: cannot use %s\n", path.c_str());
        std::abort();
    }
}

// The log goes before directory_, whose folder holds its file.
LogCapture::~LogCapture() { log_.reset(); }

std::string LogCapture::text() {
    log_->flush();
    return readWholeFile(log_->getFileName().c_str());
}

int LogCapture::countLines(const std::string& fragment) {
    std::istringstream lines(text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) ++count;
    }
    return count;
}

bool LogCapture::hasLineEndingWith(const std::string& message) {
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        // Without the size check, the subtraction would wrap around for a line shorter than
        // message.
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

std::string asLogged(std::string message) {
    // Resuming at + 2 skips the two characters just written: in "a\nb" the break at 1 is replaced
    // and the search goes on at 3.
    for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 2)) {
        message.replace(at, 1, "\\n");
    }
    return message;
}

}  // namespace testsupport
