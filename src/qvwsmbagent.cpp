// The message-broker user exit libqvwsmbagent.so: the broker agent's areas linked in whole, with
// the hand-over exports of qvhandover.h (src/agent/HandOverExports.cpp) and the broker's
// user-exit entries; no exception leaves them.
#include <qvwsmbagent.h>

#include "technology/wsmb/MBAgent.h"
#include "util/EntryGuard.h"

namespace {

util::Log* agentLog() {
    technology::wsmb::MBAgent* agent = technology::wsmb::getAgent();
    return agent != nullptr ? agent->getLog() : nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void bipInitializeUserExits(void) {
    util::guardEntry({"bipInitializeUserExits", "src\\qvwsmbagent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     agentLog, [] { technology::wsmb::initializeUserExits(); });
}

__attribute__((visibility("default"))) void bipTerminateUserExits(void) {
    util::guardEntry({"bipTerminateUserExits", "src\\qvwsmbagent", __LINE__, util::EntrySite::STANDARD_ERROR}, agentLog,
                     [] { technology::wsmb::terminateUserExits(); });
}

}  // extern "C"
