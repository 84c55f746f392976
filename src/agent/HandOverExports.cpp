// The hand-over exports (declared in qvhandover.h); no exception leaves them. They run before
// the agent has a log: a caught exception goes to the standard error stream.
#include <qvhandover.h>

#include <cstdint>

#include "util/EntryGuard.h"
#include "util/HandOverState.h"

namespace {

constexpr const char* SOURCE = "src\\agent\\HandOverExports";

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void setBootstrapped(int32_t major, int32_t minor, int32_t revision,
                                                            int32_t build) {
    util::guardEntry({"setBootstrapped", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
                     [&] { util::setBootstrapped(major, minor, revision, build); });
}

__attribute__((visibility("default"))) void setAgentCorePath(const char* path) {
    util::guardEntry({"setAgentCorePath", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
                     [&] { util::storeAgentCorePath(path); });
}

__attribute__((visibility("default"))) void setWaitConsumed(int64_t micros) {
    util::guardEntry({"setWaitConsumed", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
                     [&] { util::setWaitConsumed(micros); });
}

}  // extern "C"
