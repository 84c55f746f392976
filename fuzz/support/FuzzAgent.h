// A process-wide agent for targets that need one: a plain agent whose configuration is made from
// fixed options (collector 127.0.0.1:9, storage in a scratch directory, no process environment)
// and whose log writes every level to a size-limited file in that directory, so that log lines
// built from fuzzed bytes are formatted and written.
#pragma once

#include <string>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "util/EnvironmentVariables.h"

namespace fuzz {

// An environment without variables.
class EmptyEnvironment : public util::EnvironmentVariables {
public:
    bool get(const char*, util::String&) override { return false; }
    bool getTemporaryDirectory(util::String&) override { return false; }
};

// A directory made once per process under /dev/shm (else the temporary directory); removed at
// exit.
const std::string& scratchDirectory();
// Writes bytes to scratchDirectory() + "/" + name (created or truncated); aborts on failure.
std::string writeScratchFile(const std::string& name, const std::string& bytes);

class FuzzAgent : public agent::BaseAgent {
public:
    // Made at the first call, never deleted.
    static FuzzAgent& instance();

    agent::Configuration& configuration() { return *configuration_; }
    // The channel the agent answers as its instrumentation channel (null for none); see
    // testsupport::ChannelAgent for the single-base requirement.
    void setInstrumentationChannel(agent::InstrumentorClient* channel) { instrumentorClient_ = channel; }

private:
    FuzzAgent();
    EmptyEnvironment environment_;
};

// A configuration as the agent's, for targets that apply options of their own. The caller owns
// it.
agent::Configuration* newConfiguration(util::Log* log);

}  // namespace fuzz
