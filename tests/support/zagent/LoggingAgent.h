// A classic test agent that keeps every log line it writes as "level|text"; for agents that
// start no threads (its vptr changes while the base destructor runs).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/agent/ClassicTestAgent.h"

namespace testsupport::zagent {

class LoggingAgent : public testsupport::ClassicTestAgent {
public:
    using ClassicTestAgent::ClassicTestAgent;
    using ClassicTestAgent::log;
    void log(int32_t level, const char* format, va_list arguments) override {
        va_list copy;
        va_copy(copy, arguments);
        char text[4096];
        std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_ += std::to_string(level) + "|" + text + "\n";
        }
        ClassicTestAgent::log(level, format, arguments);
    }
    std::string lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool logged(const std::string& fragment) { return lines().find(fragment) != std::string::npos; }
    void forget() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::string lines_;
};

}  // namespace testsupport::zagent
