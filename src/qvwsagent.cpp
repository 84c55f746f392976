// The web-server master library libqvwsagent.so: the master agent's areas linked in whole, with
// the hand-over exports of qvhandover.h (src/agent/HandOverExports.cpp) and the bootstrap's
// directory (declared in qvwsagent.h); no exception leaves them.
#include <qvwsagent.h>

#include "agent/wsmaster/BootstrapAgentPath.h"
#include "util/EntryGuard.h"

extern "C" {

__attribute__((visibility("default"))) void setBootstrapAgentPath(const char* path) {
    util::guardEntry({"setBootstrapAgentPath", "src\\qvwsagent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] { agent::wsmaster::storeBootstrapAgentPath(path); });
}

}  // extern "C"
