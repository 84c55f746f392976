// A native kit agent for tests: its own log file in a scratch directory (every level), the
// collector stand-in as its collector and a short connect time-out, so that the instrumentation
// thread notices a lost collector within about a second.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "util/Log.h"

namespace sdktest {

inline std::string endpointOf(const testsupport::CollectorStandIn& standIn) {
    return "127.0.0.1:" + std::to_string(standIn.port());
}

// The lines of text holding fragment.
inline int countLines(const std::string& text, const std::string& fragment) {
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(fragment) != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

// Options and a log for one agent. The agent takes the log (it deletes it).
class AgentSetup {
public:
    explicit AgentSetup(const char* prefix = "qvsdk") : scratch_(prefix) {
        logPath_ = scratch_.file("agent.log");
        options_ = {"loglevel=finest", "logstdout=none", "ctimeout=1", "storage=" + scratch_.path()};
    }

    // A log writing every level to the scratch file; the caller hands it to the agent.
    util::Log* makeLog() const {
        util::Log* log = new util::Log(nullptr);
        log->setConsoleLevel(util::Log::NONE);
        log->setFileLevel(util::Log::FINEST);
        log->setFile(false, logPath_.c_str(), 100000000, false, true);
        return log;
    }

    void add(const std::string& option) { options_.push_back(option); }
    void collector(const testsupport::CollectorStandIn& standIn) { add("server=" + endpointOf(standIn)); }

    // The options as the agent's init takes them; valid while this object is unchanged.
    const char* const* argv() {
        pointers_.clear();
        for (const std::string& option : options_) pointers_.push_back(option.c_str());
        return pointers_.data();
    }
    int argc() const { return static_cast<int>(options_.size()); }

    // Everything the agent's log wrote so far (the log names its file after the path given, and
    // may age it): the scratch files named agent*, in name order. Flushes log when given.
    std::string logText(util::Log* log = nullptr) const {
        if (log != nullptr) log->flush();
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.path(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("agent", 0) == 0) names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) text += testsupport::readWholeFile(name);
        return text;
    }
    const testsupport::ScratchDirectory& scratch() const { return scratch_; }

private:
    testsupport::ScratchDirectory scratch_;
    std::string logPath_;
    std::vector<std::string> options_;
    std::vector<const char*> pointers_;
};

}  // namespace sdktest
