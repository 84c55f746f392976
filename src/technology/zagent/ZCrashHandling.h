// The remote agent's crash handler and its configuration: enabled as 4 (true) or 5 (false); a
// crash terminates the agent.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/crashhandler/WindowsCrashHandler.h"

namespace zagent {

class ZAgent;

class ZCrashHandling : public agent::crashhandler::CrashHandlerConfig {
public:
    explicit ZCrashHandling(ZAgent& agent) : agent_(agent) {}
    ~ZCrashHandling() override;

    // A handler writing its dumps to directory, in place of the one before.
    void install(util::Log* log, const char* directory);
    void reset();

    int32_t isCrashHandlerEnabled(bool enabled) override { return enabled ? 4 : 5; }
    void onCrash(util::Log* log) override;

private:
    ZAgent& agent_;
    std::unique_ptr<agent::crashhandler::WindowsCrashHandler> handler_;
};

}  // namespace zagent
