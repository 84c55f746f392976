// The PHP agent libraries libqvphpagent53.so ... libqvphpagent56_ts.so: the extension's areas
// linked in whole, with the hand-over exports of qvhandover.h (src/agent/HandOverExports.cpp) and
// the bootstrap's directory; no exception leaves them.
#include <qvphpagent.h>

#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "util/EntryGuard.h"

extern "C" {

__attribute__((visibility("default"))) void setBootstrapAgentPath(const char* path) {
    util::guardEntry({"setBootstrapAgentPath", "src\\qvphpagent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] { technology::ws::setBootstrapAgentPathText(path); });
}

}  // extern "C"
