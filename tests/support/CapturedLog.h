// A util::Log that writes only to a file in a scratch directory, so that tests can read back what
// was logged. For tests only.
#pragma once

#include <string>

#include "support/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace testsupport {

class CapturedLog {
public:
    // Every level reaches the file; nothing goes to the console.
    CapturedLog();

    util::Log* get() { return &log_; }
    // Everything written so far (the log is flushed first).
    std::string text();
    // True when some line's message ends with message.
    bool hasLineEndingWith(const std::string& message);

private:
    ScratchDirectory scratch_{"qvcaptured"};
    util::AprPool pool_;
    util::Log log_;
};

}  // namespace testsupport
