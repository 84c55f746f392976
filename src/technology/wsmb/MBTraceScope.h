// "Enter '<name>' [<tag id>]" and "Leave '<name>' [<tag id>]" at debug around an operation of the
// broker agent, with debugChainletWSMBNative; the tag id is that of the thread's chainlet at the
// start (-1 without one). Lives on the calling thread's stack.
#pragma once

#include <cstdint>

#include "agent/Chainlet.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBConfiguration.h"
#include "util/Log.h"

namespace technology::wsmb {

class MBTraceScope {
public:
    MBTraceScope(MBAgent& agent, const char* name) : agent_(agent), name_(name) {
        MBDebugFlags* flags = agent_.getDebugFlags();
        enabled_ = flags != nullptr && flags->debugChainletWSMBNative &&
                   util::Log::isLoggable(agent_.getLog(), util::Log::DEBUG);
        if (!enabled_) return;
        agent::Chainlet* chainlet = agent_.getThreadChainlet();
        tagId_ = chainlet != nullptr ? chainlet->getTagId() : -1;
        agent_.log(util::Log::DEBUG, "Enter '%s' [%d]", name_, tagId_);
    }
    ~MBTraceScope() {
        if (enabled_) agent_.log(util::Log::DEBUG, "Leave '%s' [%d]", name_, tagId_);
    }
    MBTraceScope(const MBTraceScope&) = delete;
    MBTraceScope& operator=(const MBTraceScope&) = delete;

private:
    MBAgent& agent_;
    const char* name_;
    bool enabled_ = false;
    int32_t tagId_ = -1;
};

}  // namespace technology::wsmb
