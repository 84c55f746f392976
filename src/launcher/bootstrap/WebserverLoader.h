// The web-server bootstrap loader: every web-server entry (Apache module, IIS filter and module,
// the web-server master's service) reads "qvwsagent.ini" from the configuration directory, loads
// the web-server agent library of its kind (technology 16) and tells it where the bootstrap lives.
// On a hand-over to the newer agent product the entry's OptionsStringConsumer receives that
// product's option string.
//
// Threads: an entry runs the loader on the server's thread; the bootstrap agent path and the
// environment helpers lock, everything else belongs to the calling entry.
#pragma once

#include <cstdint>

#include "launcher/bootstrap/Bootstrap.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {
class Configuration;
namespace config {
class ConfigNode;
}
}  // namespace agent

namespace launcher::bootstrap {

// The receiver of the prepared option string.
class OptionsStringConsumer {
public:
    virtual ~OptionsStringConsumer();
    // Keeps the parsed web-server configuration (not owned; null forgets it).
    virtual void setOptions(const agent::config::ConfigNode* configuration);
    virtual void consume(const util::String& options, bool debug, util::Log* log);
    // The text that names the hosting server (empty here).
    virtual util::String getServerDescription();

    const agent::config::ConfigNode* getOptions() const { return configuration_; }

protected:
    const agent::config::ConfigNode* configuration_ = nullptr;
};

// Hands the option string to the IIS module through QV_IIS_OPTIONS.
class IISOptionsStringConsumer : public OptionsStringConsumer {
public:
    explicit IISOptionsStringConsumer(const util::String& description) : description_(description) {}
    void consume(const util::String& options, bool debug, util::Log* log) override;
    util::String getServerDescription() override { return description_; }

private:
    util::String description_;
};

// Loads the web-server agent library libraryBaseName; true when loaded. configurationName names
// the configuration (and the library whose directory is the bootstrap's); consumer may be null.
// Failures are logged to bootstrap's log.
bool bootstrapWebserverAgent(const char* configurationName, Bootstrap& bootstrap, const char* libraryBaseName,
                             const char* additionalInformation, OptionsStringConsumer* consumer);

// The hand-over preparation of the web-server entries: with a consumer as the context's option
// holder, builds the newer product's option string and gives it to the consumer.
void prepareWebserverVantorilOptions(PreparationContext& context);

// The newer product's option string of a web-server agent: name, environment name (when not
// empty), endpoints, log settings, then the options translated from the web-server configuration's
// directives (section may be null).
util::String buildWebserverVantorilOptions(agent::Configuration& configuration,
                                           const util::ArrayList<util::String>& urls,
                                           const agent::config::ConfigNode* section,
                                           const util::String& environmentName);

// Appends ",key=value" to an agent's option string.
void appendOption(util::String& text, const char* key, const util::String& value);

// The process-wide bootstrap agent path: at most BOOTSTRAP_AGENT_PATH_SIZE - 1 characters of path
// (null: empty); returns the end of the copied text.
constexpr int32_t BOOTSTRAP_AGENT_PATH_SIZE = 8192;
char* setBootstrapAgentPathText(const char* path);
util::String getBootstrapAgentPath();

// Environment variables read and written under one lock, so concurrent callers are safe. A value
// is cut to ENVIRONMENT_VALUE_LIMIT characters; false when the variable is unset. Setting answers
// the runtime's status (0 when set).
constexpr int32_t ENVIRONMENT_VALUE_LIMIT = 127;
bool getEnvironmentValue(const char* name, util::String& value);
apr_status_t setEnvironmentValue(const char* name, const util::String& value);

// "IIS 7.0", "IIS 7.5", "IIS 8.0", "IIS 8.5", "IIS 10.0" for the server versions 7, 0x50007,
// 0x80000, 0x80005, 0xA0000; "IIS" for any other.
const char* getIisVersionText(uint32_t serverVersion);
// getIisVersionText, "-" and the application pool's name (UTF-16, null: none) as
// util::wideTextToString gives it.
util::String describeIisServer(uint32_t serverVersion, const char16_t* appPoolName);

}  // namespace launcher::bootstrap
