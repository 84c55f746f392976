/*
 * Builds the agent configuration for the native kit and derives the agent name from the running
 * executable. The constructor asks a replaceable path source for the full path and cuts it down to
 * the file name.
 */
#include "technology/sdk/SDKConfiguration.h"

#include <atomic>
#include <string>

#include "platform/ProcessSelf.h"

namespace technology::sdk {

namespace {

bool readExecutablePath(util::String& path) {
    std::string target;
    if (!platform::ProcessSelfSource::current().readExecutablePath(target) || target.empty()) return false;
    path = util::String(target.c_str());
    return true;
}

// Atomic, so the source can be swapped while another thread constructs a configuration.
std::atomic<SDKConfiguration::ExecutablePathSource> executablePathSource{&readExecutablePath};

}  // namespace

SDKConfiguration::SDKConfiguration(util::Log* log) : agent::Configuration(log, util::String(LIBRARY_NAME)) {
    transformationSamples_ = DEFAULT_TRANSFORMATION_SAMPLES;
    transformationMaxAverageWait_ = DEFAULT_TRANSFORMATION_MAX_AVERAGE_WAIT;
    util::String path;
    if (!executablePathSource.load()(path)) return;
    util::String name = fileNameOf(path);
    if (!name.isEmpty()) agentName_ = name;
}

SDKConfiguration::~SDKConfiguration() = default;

util::String SDKConfiguration::fileNameOf(const util::String& path) {
    const char* text = path.c_str();
    const char* start = text;
    // Restarts after each separator: "/opt/app/server" gives "server", while "C:\tools\" ends on
    // the terminator and gives an empty name, which the constructor ignores.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') start = p + 1;
    }
    return util::String(start);
}

void SDKConfiguration::setExecutablePathSource(ExecutablePathSource source) {
    executablePathSource.store(source != nullptr ? source : &readExecutablePath);
}

}  // namespace technology::sdk
