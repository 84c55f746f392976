/*
 * Recognises IIS worker processes from their command line and derives the agent name from what was
 * found. checkEnvironment reads the command line before the base check, because detectAppServer
 * works on commandLine_ and does nothing without it. applyDetectedAgentName runs that check, then
 * turns the resulting properties into a cleaned-up agent name.
 */
#include "technology/runtimes/dotnet/DotNetEnvironment.h"

#include <cstring>
#include <memory>
#include <new>

#include "agent/Configuration.h"
#include "util/InvalidCharacters.h"
#include "util/Properties.h"

#include "util/Log.h"

namespace technology::dotnet {

DotNetEnvironment::DotNetEnvironment(util::Log* log) : technology::shared::Environment(log) {}

DotNetEnvironment::~DotNetEnvironment() = default;

apr_status_t DotNetEnvironment::readCommandLine() {
    // A command line that is already set is kept, so repeated calls do not read it again.
    if (commandLine_ != nullptr) return APR_SUCCESS;
    if (!readProcessCommandLine() && util::Log::isLoggable(log_, util::Log::WARNING)) {
        log_->log(util::Log::WARNING, "Could not retrieve command line");
    }
    return APR_SUCCESS;
}

apr_status_t DotNetEnvironment::detectAppServer() {
    if (commandLine_ == nullptr) return APR_SUCCESS;
    if (std::strstr(commandLine_, "aspnet_wp.exe") != nullptr) {
        appServer_ = APP_SERVER_IIS;
        majorVersion_ = 5;
        minorVersion_ = 0;
        return APR_SUCCESS;
    }
    if (std::strstr(commandLine_, "w3wp.exe") == nullptr) return APR_SUCCESS;
    // Set before the pool is looked for, so a w3wp.exe without a usable "-ap" still counts as IIS,
    // just without a node name from here.
    appServer_ = APP_SERVER_IIS;
    majorVersion_ = 0;
    minorVersion_ = 0;
    const char* option = std::strstr(commandLine_, "-ap");
    if (option == nullptr) return APR_SUCCESS;
    // The pool's name starts after "-ap" and the character that follows it; a command line that
    // ends before that has no pool.
    const size_t offset = static_cast<size_t>(option - commandLine_) + 4;
    // An offset equal to the length is allowed, as it points at the terminating zero. In 'w3wp.exe
    // -ap "Shop"' the option is at 9, so the offset is 13, the opening quote.
    if (offset > std::strlen(commandLine_)) return APR_SUCCESS;
    const char* start = commandLine_ + offset;
    while (*start == ' ') ++start;
    const int32_t length = nextParam(nullptr, nullptr, start, -1);
    if (length <= 0) return APR_SUCCESS;
    util::String pool(start, length);
    // At least two characters are required, so that a lone quote is not taken for both the opening
    // and the closing one. A quoted "Shop" has length 6 and becomes the 4 characters inside.
    if (pool.length() >= 2 && pool.c_str()[0] == '"' && pool.c_str()[pool.length() - 1] == '"') {
        pool = util::String(pool.c_str() + 1, pool.length() - 2);
    }
    nodeName_ = copyText(pool.c_str());
    return APR_SUCCESS;
}

apr_status_t DotNetEnvironment::checkEnvironment() {
    try {
        readCommandLine();
        return Environment::checkEnvironment();
    } catch (const std::bad_alloc&) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "DotNetEnvironment::checkEnvironment(): Out of memory.");
        }
        return STATUS_OUT_OF_MEMORY;
    }
}

void applyDetectedAgentName(agent::Configuration& configuration, technology::shared::Environment& environment) {
    // Must come before createProperties, so that the properties are made after detection has run;
    // its status is not looked at.
    environment.checkEnvironment();
    std::unique_ptr<util::Properties> properties(environment.createProperties());
    if (properties == nullptr) return;
    util::String name =
        environment.getDetectedAppServerProperty(configuration.getAgentName().c_str(), properties.get());
    util::replaceInvalidCharacters(name, "_-.[]");
    configuration.setAgentName(name);
}

}  // namespace technology::dotnet
