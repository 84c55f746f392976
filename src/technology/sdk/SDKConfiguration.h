// The native kit's configuration: the agent configuration for the library "qvagentcore" with
// the kit's transformation-time defaults, named after the executable of the process.
#pragma once

#include "agent/Configuration.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::sdk {

class SDKConfiguration : public agent::Configuration {
public:
    static constexpr const char* LIBRARY_NAME = "qvagentcore";
    static constexpr int64_t DEFAULT_TRANSFORMATION_SAMPLES = 30;
    static constexpr int64_t DEFAULT_TRANSFORMATION_MAX_AVERAGE_WAIT = 10;

    // Where the executable's full path comes from: true with path set, false when unknown.
    using ExecutablePathSource = bool (*)(util::String& path);

    // log is not owned (may be null). The agent name is the executable's file name (the text
    // after the last '/' or '\'; the whole path without either); it stays "unnamed" when the
    // path is unknown or ends in a separator. Throws as Configuration.
    explicit SDKConfiguration(util::Log* log);
    ~SDKConfiguration() override;

    // The file name part of path.
    static util::String fileNameOf(const util::String& path);

    // Test seam: replaces the executable-path lookup; null restores the system's
    // (/proc/self/exe). Set before constructing.
    static void setExecutablePathSource(ExecutablePathSource source);
};

}  // namespace technology::sdk
