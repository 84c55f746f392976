/*
 * Extends the agent configuration with the .NET option table and with option sets that can reach
 * the managed agent. The constructor installs both sets with one publisher, and setPublisher later
 * redirects both together. Table entries either fill a field of this class or carry the name of a
 * managed-agent property.
 */
#include "technology/runtimes/dotnet/DotNetConfiguration.h"

#include "technology/runtimes/dotnet/DotNetAgentOptions.h"
#include "technology/runtimes/dotnet/DotNetDebugFlags.h"

namespace technology::dotnet {

DotNetConfiguration::DotNetConfiguration(util::Log* log, const util::String& agentName,
                                         ManagedAgentPublisher* publisher)
    : agent::Configuration(log, agentName) {
    // Both sets replace the base's and receive the same publisher, which may still be null here
    // and be supplied later through setPublisher.
    replaceOptionSets(std::make_unique<DotNetDebugFlags>(log, publisher),
                      std::make_unique<DotNetAgentOptions>(log, publisher));
}

DotNetConfiguration::~DotNetConfiguration() = default;

void DotNetConfiguration::setPublisher(ManagedAgentPublisher* publisher) {
    // The option sets are the ones this constructor made.
    static_cast<DotNetAgentOptions*>(agentOptions_)->setPublisher(publisher);
    // The casts are unchecked: installing a set of another type in either place would make them
    // undefined behaviour. The two stores are separate, so another thread can briefly see the new
    // publisher in one set and the old one in the other.
    static_cast<DotNetDebugFlags*>(debugFlags_)->setPublisher(publisher);
}

void DotNetConfiguration::registerOptions(OptionTable& table) {
    // The base's entries go in first, which keeps the .NET options after them in the table.
    agent::Configuration::registerOptions(table);
    // The kind must fit the field whose address is passed: TEXT goes with a util::String, BOOLEAN
    // with a uint8_t. The null means that no environment variable is named for exec, path and
    // cmdline, the values that tell which process a registry subkey describes.
    registerOption(table, "exec", nullptr, agent::Option::TEXT, &exec_);
    registerOption(table, "path", nullptr, agent::Option::TEXT, &path_);
    registerOption(table, "cmdline", nullptr, agent::Option::TEXT, &cmdline_);
    registerOption(table, "excludedassemblies", "QV_EXCLUDEDASSEMBLIES", agent::Option::TEXT, &excludedAssemblies_);
    registerOption(table, "keepdllinmemory", "QV_KEEPDLLINMEMORY", agent::Option::BOOLEAN, &keepDllInMemory_);
    registerOption(table, "active", "QV_AGENTACTIVE", agent::Option::BOOLEAN, &active_);
    struct Forwarded {
        const char* key;
        const char* environmentVariable;
        const char* propertyName;
    };
    // The two web-request variables are spelled "STRINCACHE".
    static const Forwarded forwarded[] = {
        {"adonetstringcachemaxentries", "QV_ADOSTRINGCACHEMAXENTRIES", "optionAdoStringCacheMaxEntriesDotnet"},
        {"adonetstringcachemaxbytes", "QV_ADOSTRINGCACHEMAXBYTES", "optionAdoStringCacheMaxBytesDotnet"},
        {"loggingmessagestringcachemaxentries", "QV_LOGGINGMESSAGESTRINGCACHEMAXENTRIES",
         "optionLoggingMessageStringCacheMaxEntriesDotnet"},
        {"loggingmessagestringcachemaxbytes", "QV_LOGGINGMESSAGESTRINGCACHEMAXBYTES",
         "optionLoggingMessageStringCacheMaxBytesDotnet"},
        {"loggingloggernamestringcachemaxentries", "QV_LOGGINGLOGGERNAMESTRINGCACHEMAXENTRIES",
         "optionLoggingLoggerNameStringCacheMaxEntriesDotnet"},
        {"loggingloggernamestringcachemaxbytes", "QV_LOGGINGLOGGERNAMESTRINGCACHEMAXBYTES",
         "optionLoggingLoggerNameStringCacheMaxBytesDotnet"},
        {"webrequeststringcachemaxentries", "QV_WEBREQUESTSTRINCACHEMAXENTRIES",
         "optionWebrequestStringCacheMaxEntriesDotnet"},
        {"webrequeststringcachemaxbytes", "QV_WEBREQUESTSTRINCACHEMAXBYTES",
         "optionWebrequestStringCacheMaxBytesDotnet"},
        {"autosensorwatchdogratems", "QV_AUTOSENSORWATCHDOGRATEMS", "optionAutoSensorWatchDogRateMsDotnet"},
        {"disablesecuritylogging", "QV_DISABLESECURITYLOGGING", "debugDisableSecurityLoggingDotnet"},
    };
    for (const Forwarded& option : forwarded) {
        // For AGENT_OPTION the last argument is a property name, not a field to fill. The cast
        // only satisfies the parameter's type; the name is a string literal and must not be
        // written to. Each name in the list ends in "Dotnet", so isManagedAgentName holds for it;
        // "adonetstringcachemaxentries", for example, carries
        // "optionAdoStringCacheMaxEntriesDotnet".
        registerOption(table, option.key, option.environmentVariable, agent::Option::AGENT_OPTION,
                       const_cast<char*>(option.propertyName));
    }
}

}  // namespace technology::dotnet
