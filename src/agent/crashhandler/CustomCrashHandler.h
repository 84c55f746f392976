// What a technology adds to the report of a crash: called once the crash has been logged (and
// dumped when configured), on the crashing thread, with the log to write to.
#pragma once

namespace util {
class Log;
}

namespace agent::crashhandler {

class CustomCrashHandler {
public:
    virtual ~CustomCrashHandler() = default;
    // Reads only what it needs and logs; it neither stops nor recovers the process.
    virtual void crashed(util::Log* log) = 0;
};

}  // namespace agent::crashhandler
