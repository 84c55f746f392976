/*
 * Builds a shared agent whose storage and log file lie in a scratch directory, and lets tests
 * search that log. The constructor sets up the log, then the configuration made over it, then the
 * options. The destructor detaches what the agent only borrows before the base is destroyed.
 */
#include "support/agent/SharedChannelAgent.h"

#include <sstream>

#include "util/Log.h"
#include "util/Properties.h"

namespace testsupport {

SharedChannelAgent::SharedChannelAgent(const OptionList& options)
    : SharedChannelAgent(options, agent::BaseAgent::TECHNOLOGY_NATIVE, [](util::Log* log) {
          return std::make_unique<agent::Configuration>(log, "qvagentcore");
      }) {}

SharedChannelAgent::SharedChannelAgent(const OptionList& options, int32_t technologyType,
                                       const ConfigurationMaker& make)
    : RecordingAgent(technologyType) {
    log_->setConsoleLevel(util::Log::NONE);
    log_->setFileLevel(util::Log::FINEST);
    log_->setFile(false, scratch_.file("agent.log").c_str(), 100000000, false, true);
    ownedConfiguration_ = make(log_);
    // The empty environment has to be in place before applyOptions.
    ownedConfiguration_->setEnvironment(&variables_);
    util::Properties properties(nullptr, true);
    properties.put("storage", scratch_.path().c_str());
    // Put after the default, so that a "storage" option takes its place.
    for (const auto& option : options) properties.put(option.first.c_str(), option.second.c_str());
    ownedConfiguration_->applyOptions(properties, false);
    configuration_ = ownedConfiguration_.get();
    // The options may have set a console level of their own.
    log_->setConsoleLevel(util::Log::NONE);
}

SharedChannelAgent::~SharedChannelAgent() {
    log_->closeFile();
    // ownedConfiguration_ is destroyed before the base, and the channels belong to the test, so
    // the base's destructor must find no pointers to them.
    instrumentorClient_ = nullptr;
    eventSender_ = nullptr;
    configuration_ = nullptr;
}

std::string SharedChannelAgent::logText() {
    log_->flush();
    return readWholeFile(log_->getFileName().c_str());
}

int SharedChannelAgent::countLogLines(const std::string& fragment) {
    std::istringstream lines(logText());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line counts once, however often it holds the fragment.
        if (line.find(fragment) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace testsupport
