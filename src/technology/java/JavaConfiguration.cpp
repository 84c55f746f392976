/*
 * Extends the shared configuration with the Java agent's settings and turns option text into field
 * values. parseOptionString reduces the text to key and value pairs and hands them to
 * applyOptions, which lets the base fill the fields bound in registerOptions and then builds the
 * full log file path from the result. The path step has to follow the base's apply because it
 * reads the log path, log file and agent name fields.
 */
#include "technology/java/JavaConfiguration.h"

#include "technology/java/JavaAgentOptions.h"
#include "technology/java/JavaDebugFlags.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/Properties.h"
#include "util/SecretMasking.h"

namespace technology::java {

JavaConfiguration::JavaConfiguration(util::Log* log, const util::String& libraryName, JavaAgent* agent)
    : agent::Configuration(log, libraryName) {
    // Options given to the base's own sets would not be published to the Java side, so the Java
    // sets take their place during construction.
    replaceOptionSets(std::make_unique<JavaDebugFlags>(log, agent), std::make_unique<JavaAgentOptions>(log, agent));
    // These fields belong to the base, which has its own defaults for them, so they are
    // overwritten in the body and not in an initialiser.
    disablePerformanceCounters_ = 1;
    transformationSamples_ = DEFAULT_TRANSFORMATION_SAMPLES;
    transformationMaxAverageWait_ = DEFAULT_TRANSFORMATION_MAX_AVERAGE_WAIT;
}

JavaConfiguration::~JavaConfiguration() = default;

util::ArrayList<agent::TimerParameter> JavaConfiguration::getTimerOptions() {
    util::ArrayList<agent::TimerParameter> timers = agent::Configuration::getTimerOptions();
    timers.add(agent::TimerParameter("java", TIMER_JAVA, false, ""));
    return timers;
}

void JavaConfiguration::registerOptions(OptionTable& table) {
    agent::Configuration::registerOptions(table);
    struct Forwarded {
        const char* key;
        const char* optionName;
    };
    registerOption(table, "logpath", nullptr, agent::Option::CHARACTER_ARRAY, logPath_, LOG_PATH_SIZE);
    registerOption(table, "excludeclasses", nullptr, agent::Option::BOOLEAN, &excludeClasses_);
    registerOption(table, "agentdefinedcheck", nullptr, agent::Option::BOOLEAN, &agentDefinedCheck_);
    registerOption(table, "disablecputimeworkaround", nullptr, agent::Option::BOOLEAN, &cpuTimeWorkaroundDisabled_);
    registerOption(table, "threaddumpsuspendthreads", nullptr, agent::Option::YES_NO_AUTO, &threadDumpSuspension_);
    registerOption(table, "gctimes", nullptr, agent::Option::YES_NO_AUTO, &gcTimes_);
    registerOption(table, "classunloading", nullptr, agent::Option::YES_NO_AUTO, &classUnloading_);
    // A second key for the same field as the line above: both write classUnloading_.
    registerOption(table, "trackclassunloading", nullptr, agent::Option::YES_NO_AUTO, &classUnloading_);
    registerOption(table, "tmtimeout", nullptr, agent::Option::INTEGER, &transformationTotalWarning_, 1000);
    registerOption(table, "rttimeout", nullptr, agent::Option::INTEGER, &transformationRoundtripWarning_, 1000);
    static const Forwarded forwarded[] = {
        {"disableorbinterceptor", "optionDisableOrbInterceptorJava"},
        {"browsemaxitems", "optionBrowseMaxItemsJava"},
        {"browsemaxdata", "optionBrowseMaxDataJava"},
    };
    // These keys have no field here. The target argument carries the name of an agent option
    // instead, and as that name ends in "Java" it is one for JavaAgentOptions. The cast only fits
    // the parameter type: the names are string literals and must not be written to.
    for (const Forwarded& option : forwarded) {
        registerOption(table, option.key, nullptr, agent::Option::AGENT_OPTION, const_cast<char*>(option.optionName));
    }
    registerOption(table, "preallocateheap", nullptr, agent::Option::BOOLEAN, &preallocateHeap_);
    registerOption(table, "defineagentonload", nullptr, agent::Option::BOOLEAN, &defineAgentOnLoad_);
    registerOption(table, "forceenableppng", nullptr, agent::Option::BOOLEAN, &forceEnableAutoSensors_);
    registerOption(table, "usebootstraploader", nullptr, agent::Option::BOOLEAN, &useBootstrapLoader_);
    registerOption(table, "guardmethods", nullptr, agent::Option::BOOLEAN, &guardMethods_);
    registerOption(table, "enablejvmpi", nullptr, agent::Option::BOOLEAN, &enableJvmpi_);
    registerOption(table, "trackexcludedclasses", nullptr, agent::Option::BOOLEAN, &trackExcludedClasses_);
}

bool JavaConfiguration::applyOptions(const util::Properties& options, bool override) {
    bool result = agent::Configuration::applyOptions(options, override);
    util::String logPath(logPath_);
    // Without a logpath and a logfile the log file stays unset; no default name is made up.
    if (logPath.isEmpty() && logFile_.isEmpty()) return result;
    util::String directory;
    if (!logPath.isEmpty()) {
        directory = util::Path::normalize(logPath);
    } else {
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "JavaConfiguration::parseOptions_pool");
        directory = getLogDirectory(pool.getPool());
    }
    util::String fileName = logFile_;
    if (fileName.isEmpty()) fileName = util::String("qv_") + agentName_ + ".log";
    // With logpath "/opt/logs", agent name "app" and no logfile this gives "/opt/logs/qv_app.log";
    // with logfile "a.log" it gives "/opt/logs/a.log".
    logFile_ = util::Path::isAbsolute(fileName) ? fileName : directory + "/" + fileName;
    normalizedLogFile_ = logFile_;
    return result;
}

// For "a=1,,b,c=,=d,e=f=g" the pairs are a=1 and e=f; the empty item, "b", "c=" and "=d" are
// dropped with a warning.
bool JavaConfiguration::parseOptionString(const char* text) {
    util::String options(text != nullptr ? text : "");
    util::Properties pairs(static_cast<apr_pool_t*>(nullptr), true);
    util::ArrayList<util::String> items;
    // The test trims a copy, so options itself is untouched. Blank text leaves items empty and
    // causes no "empty option" warning.
    if (!util::String(options).trim().isEmpty()) options.split(',', true, items);
    util::ArrayList<util::String> parts;
    for (uint64_t i = 0; i < items.size(); ++i) {
        const util::String& item = items[i];
        if (item.isEmpty()) {
            warn("empty option - ignoring");
            continue;
        }
        // parts is reused between items; the size tests below rely on split replacing its earlier
        // contents.
        item.split('=', true, parts);
        // Extra parts are no reason to skip the item: it goes on to the key and value checks
        // below.
        if (parts.size() > 2) {
            warn("too many arguments for option '%s' - using first only", util::maskSecrets(item).c_str());
        }
        if (parts[0].isEmpty()) {
            warn("empty key for option '%s' - ignoring", util::maskSecrets(item).c_str());
        } else if (parts.size() == 1) {
            warn("missing argument for option '%s' - ignoring", parts[0].c_str());
        } else if (parts[1].isEmpty()) {
            warn("empty argument for option '%s' - ignoring", parts[0].c_str());
        } else {
            pairs.put(parts[0], parts[1]);
        }
    }
    // Runs even when no pair is left, so the log file rule is still applied.
    return applyOptions(pairs, false);
}

}  // namespace technology::java
