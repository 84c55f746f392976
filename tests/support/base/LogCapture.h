// A util::Log whose file, in a scratch directory, takes every level; the console stays silent.
// For tests that check the exact messages a component logs.
#pragma once

#include <memory>
#include <string>

#include "support/base/ScratchDirectory.h"
#include "util/Log.h"

namespace testsupport {

// message as the log writes it: each line break as the two characters "\n".
std::string asLogged(std::string message);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    util::Log& log() { return *log_; }
    util::Log* get() { return log_.get(); }
    // Everything written so far.
    std::string text();
    bool contains(const std::string& fragment) { return text().find(fragment) != std::string::npos; }
    // Lines holding fragment.
    int countLines(const std::string& fragment);
    // True when some line ends with message.
    bool hasLineEndingWith(const std::string& message);

    // Makes log write every level to the file at path and nothing to the console; aborts the
    // test program when the file cannot be used.
    static void writeEverythingTo(util::Log& log, const std::string& path);

private:
    ScratchDirectory directory_;
    std::unique_ptr<util::Log> log_;
};

}  // namespace testsupport
