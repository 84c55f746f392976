/*
 * Builds the one agent that fuzz targets share, its configuration, and the scratch directory that
 * holds their files. FuzzAgent::instance starts APR through rootPool, then the constructor
 * silences the console, opens the log file and hands the log to newConfiguration, which applies
 * the fixed options. The paths all come from scratchDirectory, whose first call makes the
 * directory and registers its removal.
 */
#include "support/FuzzAgent.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/FuzzRuntime.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace fuzz {

namespace {

void removeScratch() {
    const std::string command = "rm -rf '" + scratchDirectory() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratchDirectory().c_str());
}

EmptyEnvironment& emptyEnvironment() {
    static EmptyEnvironment environment;
    return environment;
}

}  // namespace

const std::string& scratchDirectory() {
    static const std::string path = [] {
        // Memory-backed when possible: the peer list file is synced at every store.
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so the base is then /tmp.
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                           : (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
        std::string pattern = base + "/qvfuzzXXXXXX";
        // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
        // afterwards.
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::fprintf(stderr, "mkdtemp failed\n");
            std::abort();
        }
        return pattern;
    }();
    // Registered after path is constructed: exit work runs in reverse order, so removeScratch
    // still finds the string alive.
    static const bool registered = [] { return std::atexit(removeScratch) == 0; }();
    (void)registered;
    return path;
}

std::string writeScratchFile(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDirectory() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the buffer, so a write that fails only at that point also
    // sets the stream's error state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
    return path;
}

agent::Configuration* newConfiguration(util::Log* log) {
    auto* configuration = new agent::Configuration(log, "qvagentcore");
    configuration->setEnvironment(&emptyEnvironment());
    util::Properties properties(nullptr, true);
    properties.put("storage", scratchDirectory().c_str());
    properties.put("collector", "127.0.0.1:9");
    properties.put("agentname", "fuzz");
    properties.put("collectorlist", (scratchDirectory() + "/collectorlist").c_str());
    configuration->applyOptions(properties, false);
    // Applying the options set the log's levels: lines go to the file only.
    if (log != nullptr) {
        log->setConsoleLevel(util::Log::NONE);
        log->setFileLevel(util::Log::FINEST);
    }
    return configuration;
}

FuzzAgent& FuzzAgent::instance() {
    static FuzzAgent* agent = [] {
        // APR has to be running before the BaseAgent constructor is entered.
        rootPool();
        return new FuzzAgent();
    }();
    return *agent;
}

FuzzAgent::FuzzAgent() : BaseAgent(TECHNOLOGY_NATIVE, nullptr) {
    log_->setConsoleLevel(util::Log::NONE);
    log_->setFile(false, (scratchDirectory() + "/log/agent.log").c_str(), 1 << 20, false, true);
    configuration_ = newConfiguration(log_);
}

}  // namespace fuzz
