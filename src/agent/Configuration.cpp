/*
 * Turns the agent's settings into member values and answers questions derived from them, such as
 * the storage path and the collector peer list. Settings arrive as name=value arguments or a host
 * configuration node; the former pass through a table that binds each option name to a member and
 * an optional environment variable. Once that table is applied, dependent values such as the
 * console level, log file and final agent name are worked out, and the peer list is loaded last
 * because its default file name contains the agent name. The storage path is searched for on first
 * request and then cached under a mutex. Rejected values mostly end in a warning while the member
 * keeps what it had, but a host configuration without a name or collector throws.
 */
#include "agent/Configuration.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "agent/AgentOptions.h"
#include "agent/BaseAgentOptions.h"
#include "agent/DebugFlags.h"
#include "agent/JsAgentFeature.h"
#include "agent/config/ConfigException.h"
#include "agent/config/ConfigNode.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/EnvironmentVariables.h"
#include "util/FileUtil.h"
#include "util/InvalidCharacters.h"
#include "util/Log.h"
#include "util/ModulePath.h"
#include "util/Path.h"
#include "util/PlatformInfo.h"
#include "util/Properties.h"
#include "util/StringTokenizer.h"

namespace agent {

namespace {

// apr_file_gets keeps one byte for the terminator, so a single call delivers at most 4095
// characters of a peer list line.
constexpr int32_t LINE_BUFFER_SIZE = 4096;
// Largest collector peer list read; a larger file is ignored (the load-balancing exchange writes
// at most 1024 groups).
constexpr apr_off_t MAX_PEER_LIST_SIZE = 4 * 1024 * 1024;
// Upper limits for the INTEGER and SMALL_INTEGER kinds. They apply to the number after scaling,
// and the smaller one matches the 32-bit target that SMALL_INTEGER writes to.
constexpr int64_t INTEGER_LIMIT = INT64_MAX;
constexpr int64_t SMALL_INTEGER_LIMIT = 2147483647;
// Options given in seconds; a negative number of them is out of range rather than an overflow.
constexpr int64_t SECONDS_SCALE = 1000000;
// How much of an over-long option name a warning shows.
constexpr int32_t SHOWN_NAME_LENGTH = 64;

const char* const STORAGE_PATH_FUNCTION = "agent::Configuration::getStoragePath";
const char* const VALIDATE_FUNCTION = "agent::Configuration::validateStoragePath";
const char* const AGENT_PATH_FUNCTION = "agent::Configuration::getStorageFromAgentPath";

// The "Non-standard deployment detected" warning is given once per process.
std::atomic<bool> nonStandardDeploymentReported{false};
// Used for the download directory that validateStoragePath creates; the storage directory above it
// gets its permissions from util::Path::getDirectoryPermissions. Atomic because it is shared by
// the whole process and may be set while another thread looks for its storage path.
std::atomic<apr_fileperms_t> storageDirectoryPermissions{util::Path::DIRECTORY_PERMISSIONS};

// Natural-order comparison ignoring case and white space, as the option values are compared.
bool sameWord(const util::String& value, const char* word) { return apr_strnatcasecmp(value.c_str(), word) == 0; }

// The level name without the padding of the log's column.
util::String optionLevelName(int32_t level) {
    // -1 stands for "follow the file's level" until applyOptions replaces it, so it is answered
    // here and not looked up as a real level.
    if (level == -1) return "<same as file loglevel>";
    util::String name(util::Log::getLevelName(level));
    return name.trim();
}

}  // namespace

// The list is given the address of collector_, and the mutex is made from pool_. Members are
// initialised in the order of their declaration, so collector_ has to stay declared before
// collectorList_ and pool_ before storageMutex_. The null parent makes pool_ a root pool.
Configuration::Configuration(util::Log* log, const util::String& libraryName)
    : log_(log),
      libraryName_(libraryName),
      agentName_("unnamed"),
      configuredAgentName_("unnamed"),
      collector_("localhost", DEFAULT_COLLECTOR_PORT),
      collectorList_(&collector_),
      testRunId_("unknown"),
      pool_(static_cast<apr_pool_t*>(nullptr), "Configuration_pool"),
      storageMutex_(pool_.getPool(), "StorageMutex"),
      environment_(&util::EnvironmentVariables::system()) {
    // The destructor does not run for an object whose constructor throws, so whatever was already
    // allocated is released here. This relies on the three pointers being null beforehand, since
    // deleting a null pointer does nothing.
    try {
        debugFlags_ = new DebugFlags(log_, pool_.getPool());
        agentOptions_ = new AgentOptions(log_, pool_.getPool());
        exclusions_ = new KeyValueList();
    } catch (...) {
        delete exclusions_;
        delete agentOptions_;
        delete debugFlags_;
        throw;
    }
}

// The two option sets and the exclusion list are owned through raw pointers. The log and the
// environment are borrowed and stay untouched.
Configuration::~Configuration() {
    delete exclusions_;
    delete agentOptions_;
    delete debugFlags_;
}

// Null switches back to the system environment. The object is borrowed and never deleted here, so
// the caller must keep it alive as long as this configuration may read variables.
void Configuration::setEnvironment(util::EnvironmentVariables* environment) {
    environment_ = environment != nullptr ? environment : &util::EnvironmentVariables::system();
}

// Lets log lines name an option without showing its value when BaseAgentOptions counts the name as
// secret. Both setOptionText and printLine send their values through here.
util::String Configuration::maskedValue(const char* name, const util::String& value) {
    return BaseAgentOptions::isSecretName(name) ? util::String("***") : value;
}

void Configuration::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, util::Log::WARNING, format, args);
    va_end(args);
}

// Needs two switches: the debugBootstrapNative flag and a log that accepts DEBUG. The level check
// also comes before log_ is dereferenced, so keep that order.
void Configuration::debugStorage(const char* format, ...) {
    if (!debugFlags_->debugBootstrapNative || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    log_->vlog(util::Log::DEBUG, format, args);
    va_end(args);
}

// Timers.

util::ArrayList<TimerParameter> Configuration::getTimerOptions() {
    // Each row holds the name, the kind stored in timerKind_, whether an argument follows directly
    // after the name, and the argument's name for the usage text. The same rows drive both the
    // matching and the text of the warning, so a new timer is added in this one place.
    util::ArrayList<TimerParameter> timers(16);
    timers.add(TimerParameter("pmc0x", 16, true, "counter"));
    timers.add(TimerParameter("cpu", 2, false, ""));
    timers.add(TimerParameter("os", 4, false, ""));
    timers.add(TimerParameter("runtime", 1, false, ""));
    timers.add(TimerParameter("posix", 32, false, ""));
    timers.add(TimerParameter("auto", 63, false, ""));
    return timers;
}

// Matches with regard to case. A plain name must be equal as a whole, while a name with an
// argument only has to be the prefix and the rest is read as hexadecimal: "pmc0x3C" stores the
// counter 60. Without a match both timer members keep their values.
bool Configuration::isTimerOption(const util::String& value) {
    util::ArrayList<TimerParameter> timers = getTimerOptions();
    for (uint64_t i = 0; i < timers.size(); ++i) {
        const TimerParameter& timer = timers[i];
        if (!timer.takesArgument) {
            if (value.length() == timer.name.length() && std::strcmp(value.c_str(), timer.name.c_str()) == 0) {
                timerKind_ = timer.kind;
                return true;
            }
        } else if (value.startsWith(timer.name)) {
            timerKind_ = timer.kind;
            timerCounter_ = static_cast<int32_t>(std::strtoul(value.c_str() + timer.name.length(), nullptr, 16));
            return true;
        }
    }
    return false;
}

// Builds the list of choices for the invalid timer warning: names are separated by '|', an
// argument's name follows in angle brackets, and the TIMER_AUTO row is marked as the default.
util::String Configuration::getTimerOptionsText() {
    util::ArrayList<TimerParameter> timers = getTimerOptions();
    util::String text;
    for (uint64_t i = 0; i < timers.size(); ++i) {
        const TimerParameter& timer = timers[i];
        if (i > 0) text.append('|');
        text.append(timer.name);
        if (timer.takesArgument) text.append("<").append(timer.argumentName).append(">");
        if (timer.kind == TIMER_AUTO) text.append("(default)");
    }
    return text;
}

// The option table.

void Configuration::registerOption(OptionTable& table, const char* name, const char* environmentVariable,
                                   Option::Kind kind, void* target, int64_t scale) {
    // The first registration of a name wins. The option keeps the name and variable pointers
    // themselves, so both texts must outlive the table; the string literals passed by
    // registerOptions do.
    if (table.containsKey(name)) return;
    Option option;
    option.name = name;
    option.environmentVariable = environmentVariable;
    option.kind = kind;
    option.target = target;
    option.scale = scale;
    // The target's present value is remembered as the default, so registration has to happen
    // before any option is applied. The target is an untyped pointer, and the kind alone decides
    // how it is read and written: BOOLEAN needs a uint8_t, the log level kinds an int32_t and
    // INTEGER an int64_t. A kind that does not fit its member would corrupt memory.
    switch (kind) {
        case Option::TEXT:
            option.defaultText = *static_cast<util::String*>(target);
            break;
        case Option::CHARACTER_ARRAY:
            option.defaultText = static_cast<const char*>(target);
            break;
        case Option::BOOLEAN:
            option.defaultValue = *static_cast<uint8_t*>(target);
            break;
        case Option::YES_NO_AUTO:
        case Option::LOG_LEVEL:
        case Option::SMALL_INTEGER:
            option.defaultValue = *static_cast<int32_t*>(target);
            break;
        case Option::INTEGER:
            option.defaultValue = *static_cast<int64_t*>(target);
            break;
        case Option::ENDPOINT:
            option.defaultEndPoint = *static_cast<EndPoint*>(target);
            break;
        // Neither has a default to remember. A list is only added to, and for AGENT_OPTION the
        // target is the option's name rather than storage for a value.
        case Option::KEY_VALUE_LIST:
        case Option::AGENT_OPTION:
            break;
    }
    table.putIfAbsent(name, option);
}

util::String Configuration::getJsAgentDigestSecret() const {
    return jsAgentDigestSecret_.isEmpty() ? util::String(JsAgentFeature::DEFAULT_DIGEST_KEY) : jsAgentDigestSecret_;
}

// Names must be lower case, because applyOptions looks them up among lower-cased keys. Several
// names may share one member, as "loglevel" and "loglevelfile" do, and a null variable means the
// option cannot come from the environment. "name" is missing on purpose from the table's point of
// view: applyOptions takes it out beforehand.
void Configuration::registerOptions(OptionTable& table) {
    registerOption(table, "agentname", "QV_AGENTNAME", Option::TEXT, &agentName_);
    registerOption(table, "server", "QV_SERVER", Option::ENDPOINT, &collector_);
    registerOption(table, "collector", "QV_COLLECTOR", Option::ENDPOINT, &collector_);
    // Writes into the host of the same end point that "server" and "collector" replace as a whole.
    // The port options below do the same for its port.
    registerOption(table, "serverhost", nullptr, Option::TEXT, &collector_.host);
    registerOption(table, "serverport", nullptr, Option::INTEGER, &collector_.port);
    registerOption(table, "port", nullptr, Option::INTEGER, &collector_.port);
    registerOption(table, "usessl", "QV_USESSL", Option::BOOLEAN, &useSsl_);
    registerOption(table, "usehttp", nullptr, Option::BOOLEAN, &useHttp_);
    registerOption(table, "sslcafile", "QV_SSLCAFILE", Option::TEXT, &sslCaFile_);
    registerOption(table, "jsagentdigestsecret", "QV_JSAGENTDIGESTSECRET", Option::TEXT, &jsAgentDigestSecret_);
    registerOption(table, "collectorlist", "QV_COLLECTORLIST", Option::TEXT, &collectorListFile_);
    registerOption(table, "loglevel", nullptr, Option::LOG_LEVEL, &fileLogLevel_);
    registerOption(table, "loglevelfile", "QV_LOGLEVELFILE", Option::LOG_LEVEL, &fileLogLevel_);
    registerOption(table, "logstdout", nullptr, Option::LOG_LEVEL, &consoleLogLevel_);
    registerOption(table, "loglevelcon", "QV_LOGLEVELCON", Option::LOG_LEVEL, &consoleLogLevel_);
    registerOption(table, "logfile", "QV_LOGFILE", Option::TEXT, &logFile_);
    registerOption(table, "logfilesize", "QV_LOGFILESIZE", Option::INTEGER, &logFileSize_);
    registerOption(table, "debugflags", "QV_DEBUGFLAGS", Option::TEXT, &debugFlagList_);
    registerOption(table, "environmentdetection", nullptr, Option::BOOLEAN, &environmentDetection_);
    registerOption(table, "transformationsamples", "QV_TRANSFORMATIONSAMPLES", Option::INTEGER,
                   &transformationSamples_);
    registerOption(table, "transformationmaxavgwait", "QV_TRANSFORMATIONMAXAVGWAIT", Option::INTEGER,
                   &transformationMaxAverageWait_);
    // The scale turns seconds into the stored microseconds, so wait=5 becomes 5000000. It equals
    // SECONDS_SCALE, which also gives these options their own warning for negative numbers.
    registerOption(table, "wait", "QV_WAIT", Option::INTEGER, &connectionWait_, 1000000);
    registerOption(table, "sotimeout", "QV_SOCKTIMEOUT", Option::INTEGER, &socketTimeout_, 1000000);
    registerOption(table, "ctimeout", nullptr, Option::INTEGER, &connectTimeout_, 1000000);
    registerOption(table, "disableperfcounters", "QV_DISABLEPERFCOUNTERS", Option::BOOLEAN,
                   &disablePerformanceCounters_);
    registerOption(table, "enableperfcountertranslation", "QV_ENABLEPERFCOUNTERTRANSLATION", Option::BOOLEAN,
                   &enablePerformanceCounterTranslation_);
    registerOption(table, "perfcounterinterval", "QV_PERFCOUNTERINTERVAL", Option::INTEGER,
                   &performanceCounterInterval_);
    registerOption(table, "suppresscrashdump", "QV_SUPPRESSCRASHDUMP", Option::BOOLEAN, &suppressCrashDump_);
    // Stored as plain text at first. applyOptions hands it to isTimerOption once the table has
    // been worked through.
    registerOption(table, "hirestimer", "QV_HIRESTIMER", Option::TEXT, &timerText_);
    registerOption(table, "maxsamplingstackdepth", nullptr, Option::INTEGER, &maxSamplingStackDepth_);
    registerOption(table, "maxsamplingmethodtablesize", nullptr, Option::INTEGER, &maxSamplingMethodTableSize_);
    registerOption(table, "storage", "QV_STORAGE", Option::TEXT, &storageOption_);
    registerOption(table, "environmentname", nullptr, Option::TEXT, &environmentName_);
    registerOption(table, "enablenetworkdrivemonitoring", nullptr, Option::BOOLEAN, &monitorNetworkDrives_);
    registerOption(table, "disablewifiadaptermonitoring", nullptr, Option::BOOLEAN, &skipWirelessAdapters_);
    registerOption(table, "overridehostname", nullptr, Option::TEXT, &overrideHostName_);
    registerOption(table, "nobootstrap", "QV_NOBOOTSTRAP", Option::BOOLEAN, &noBootstrap_);
    // exclusions_ is itself a pointer to the list, so it is passed as it is and not by address
    // like the other members.
    registerOption(table, "exclude", nullptr, Option::KEY_VALUE_LIST, exclusions_);
    registerOption(table, "buffers", nullptr, Option::SMALL_INTEGER, &bufferCount_);
    registerOption(table, "testrunid", "QV_TESTRUN_ID", Option::TEXT, &testRunId_);
    registerOption(table, "enforcepci", "QV_ENFORCE_PCI", Option::BOOLEAN, &enforcePci_);
    registerOption(table, "hasidletimebug", nullptr, Option::YES_NO_AUTO, &idleTimeBug_);
}

// Holds the table's mutex while the entry is looked up and its target written. Unknown names are
// ignored silently here; applyOptions warns of them from its leftovers.
void Configuration::setOption(OptionTable& table, const char* name, const util::String& value) {
    if (name == nullptr) return;
    util::AutoLock<util::Mutex> guard(table.getMutex());
    OptionTable::Entry* entry = table.getEntry(name);
    if (entry == nullptr) return;
    setOptionText(entry->value, value);
}

// Converts the text by the option's kind and writes the target. False means the value was refused;
// the target then keeps what it held, except for the console log level, which is set to NONE.
bool Configuration::setOptionText(Option& option, const util::String& value) {
    const char* name = option.name;
    // Warnings below print this text and not the value itself, so a secret does not reach the log
    // through a bad setting.
    util::String shown = maskedValue(name, value);
    switch (option.kind) {
        case Option::CHARACTER_ARRAY: {
            // For this kind the scale is the size of the target buffer in bytes. apr_cpystrn cuts
            // a longer value short and still terminates it, which needs room for at least one
            // byte.
            if (option.scale <= 0) return false;
            char* buffer = static_cast<char*>(option.target);
            apr_cpystrn(buffer, value.c_str(), static_cast<apr_size_t>(option.scale));
            return true;
        }
        case Option::TEXT:
            *static_cast<util::String*>(option.target) = value;
            return true;
        case Option::BOOLEAN: {
            uint8_t* target = static_cast<uint8_t*>(option.target);
            // The comparison ignores case and white space, so "Yes" and "TRUE" both count.
            // Anything else, "1" included, is refused.
            if (sameWord(value, "yes") || sameWord(value, "true")) {
                *target = 1;
            } else if (sameWord(value, "no") || sameWord(value, "false")) {
                *target = 0;
            } else {
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), name,
                     option.defaultValue != 0 ? "true" : "false");
                return false;
            }
            return true;
        }
        case Option::YES_NO_AUTO: {
            int32_t* target = static_cast<int32_t*>(option.target);
            if (sameWord(value, "yes") || sameWord(value, "true")) {
                *target = 1;
            } else if (sameWord(value, "no") || sameWord(value, "false")) {
                *target = 0;
            } else if (sameWord(value, "auto")) {
                *target = -1;
            } else {
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), name,
                     option.defaultValue == -1 ? "auto" : option.defaultValue == 1 ? "yes" : "no");
                return false;
            }
            return true;
        }
        case Option::INTEGER:
        case Option::SMALL_INTEGER: {
            int64_t limit = option.kind == Option::INTEGER ? INTEGER_LIMIT : SMALL_INTEGER_LIMIT;
            // strtoll sets errno only when it fails, so a leftover ERANGE from an earlier call
            // would otherwise look like an overflow of this number.
            errno = 0;
            long long number = std::strtoll(value.c_str(), nullptr, 10);
            // A number too small for 64 bits is also negative, but carries ERANGE and is left to
            // the overflow check below. The default is divided by the scale so that the warning
            // shows seconds, the unit the user typed.
            if (number < 0 && errno != ERANGE && option.scale == SECONDS_SCALE) {
                warn("out of range argument '%s' for option '%s' (at least 0 seconds) - using default '%" APR_INT64_T_FMT
                     "'",
                     shown.c_str(), name, static_cast<apr_int64_t>(option.defaultValue / option.scale));
                return false;
            }
            // Dividing the limit avoids doing the multiplication that might overflow. With the
            // seconds scale, 9223372036854 still passes because the quotient is 1000000, while
            // 9223372036855 gives 999999 and is refused. A negative number gives a quotient below
            // any positive scale, so -1 is refused for unscaled options too. Zero is let through
            // without dividing.
            bool overflow = errno == ERANGE || (number != 0 && limit / number < option.scale);
            if (overflow) {
                warn("overflow parsing argument '%s' for option '%s' - using default '%" APR_INT64_T_FMT "'",
                     shown.c_str(), name, static_cast<apr_int64_t>(option.defaultValue));
                return false;
            }
            int64_t result = static_cast<int64_t>(number) * option.scale;
            if (option.kind == Option::INTEGER) {
                *static_cast<int64_t*>(option.target) = result;
            } else {
                *static_cast<int32_t*>(option.target) = static_cast<int32_t>(result);
            }
            return true;
        }
        case Option::ENDPOINT: {
            // Parsing with 0 as the default port makes a missing port recognisable afterwards. The
            // port registered with the option then fills in.
            EndPoint endPoint = EndPoint::parse(value, 0);
            if (endPoint.port == 0) {
                endPoint.port = option.defaultEndPoint.port;
                // Only a text with a colon tried to name a port. A bare host such as "host1" takes
                // the default port without a warning.
                if (value.indexOf(':') >= 0) {
                    warn("invalid port number in option '%s' - using default '%i'", name,
                         static_cast<int>(endPoint.port));
                }
            }
            *static_cast<EndPoint*>(option.target) = endPoint;
            return true;
        }
        case Option::LOG_LEVEL:
            // The name is checked before it is parsed, so an unknown word never gets as far as
            // changing the level.
            if (util::Log::isLevelName(value.c_str())) {
                *static_cast<int32_t*>(option.target) = util::Log::parseLevel(value);
                return true;
            }
            // Comparing the address covers both names bound to this member, "logstdout" and
            // "loglevelcon".
            if (option.target == &consoleLogLevel_) {
                // Falling back to the file's level would put the agent's lines on the
                // application's own standard error stream: a bad value keeps the console quiet.
                consoleLogLevel_ = util::Log::NONE;
                warn("invalid log level '%s' in option '%s' - no log lines on the console", shown.c_str(), name);
                return false;
            }
            warn("invalid log level '%s' in option '%s' - using default '%s'", shown.c_str(), name,
                 optionLevelName(static_cast<int32_t>(option.defaultValue)).c_str());
            return false;
        case Option::KEY_VALUE_LIST:
            parseKeyValueList(value, static_cast<KeyValueList*>(option.target));
            return true;
        // The target is the name to pass on. The agent options are asked first, then the debug
        // flags, and the warning appears only if both refuse it.
        case Option::AGENT_OPTION: {
            const char* optionName = static_cast<const char*>(option.target);
            if (agentOptions_->setDebugOption(optionName, value.c_str()) ||
                debugFlags_->setDebugOption(optionName, value.c_str())) {
                return true;
            }
            warn("invalid option: '%s'", optionName != nullptr ? optionName : "");
            return false;
        }
    }
    return false;
}

// The name is judged first, and the value's length matters only if the name fits. Exactly
// MAX_OPTION_LENGTH bytes is still accepted. The warning gives the length but never the value, and
// shortens an over-long name to its first 64 bytes.
bool Configuration::isWithinLengthBound(const char* what, const util::String& name, const util::String& value) {
    const bool nameTooLong = name.length() > MAX_OPTION_LENGTH;
    const int32_t length = nameTooLong ? name.length() : value.length();
    if (length <= MAX_OPTION_LENGTH) return true;
    const util::String shown = nameTooLong ? name.substring(0, SHOWN_NAME_LENGTH) + "..." : name;
    warn("%s of %s '%s' too long (%d bytes, at most %d) - ignoring", nameTooLong ? "name" : "value", what,
         shown.c_str(), static_cast<int>(length), static_cast<int>(MAX_OPTION_LENGTH));
    return false;
}

// Expects just the entries no registered option has claimed. Only the key is printed, as the value
// of an unknown option could be anything.
void Configuration::warnUnknownOptions(const util::Properties& remaining) {
    for (util::Properties::Iterator it = remaining.iterator(); it.hasNext();) {
        warn("unknown option: '%s' - ignoring", it.next()->key.c_str());
    }
}

// Applying options.

void Configuration::parseOptions(int32_t count, const char* const* arguments, bool override) {
    // Collects the arguments first and applies them together, so that applyOptions can weigh them
    // against the environment. Null entries, or a null array, are passed over.
    util::Properties options(pool_.getPool(), true);
    for (int32_t i = 0; i < count; ++i) {
        const char* argument = arguments != nullptr ? arguments[i] : nullptr;
        if (argument == nullptr) continue;
        // The split is at the first '=', so a value may contain more of them: "a=b=c" gives the
        // name "a" and the value "b=c".
        const char* equals = std::strchr(argument, '=');
        if (equals == nullptr) {
            warn("missing argument for option '%s'", argument);
            continue;
        }
        options.put(util::String(argument, static_cast<int32_t>(equals - argument)), util::String(equals + 1));
    }
    applyOptions(options, override);
}

// Applies the given options and the environment, then derives the dependent settings; the result
// is true in every case, as problems are only warned of. The order of the steps matters: names and
// levels must be final before the values built from them.
bool Configuration::applyOptions(const util::Properties& options, bool override) {
    // A working copy from which entries are removed as they are used. The caller's options stay
    // unchanged, and what is left at the end is unknown.
    util::Properties working(pool_.getPool(), true);
    {
        util::AutoLock<util::Mutex> guard(options.getMutex());
        for (util::Properties::Iterator it = options.iterator(); it.hasNext();) {
            util::Properties::Entry* entry = it.next();
            if (!isWithinLengthBound("option", entry->key, entry->value)) continue;
            const char* key = entry->key.c_str();
            // Single debug options are offered to both sets in their original spelling, before the
            // key is lower-cased for the table. One that is taken goes no further. "debugflags" is
            // kept back because it holds a whole list, which applyDebugFlagList splits later.
            bool taken = std::strcmp(key, "debugflags") != 0 &&
                         (debugFlags_->setDebugOption(key, entry->value.c_str()) ||
                          agentOptions_->setDebugOption(key, entry->value.c_str()));
            if (taken) continue;
            util::String lower(entry->key);
            lower.toLowerCase();
            working.put(lower, entry->value);
        }
    }

    // "name" is not in the table and would be reported as unknown if it stayed. Setting the agent
    // name before registration means that "agentname" or QV_AGENTNAME, if present, still replaces
    // it.
    util::Properties::Entry* nameEntry = working.getEntry("name");
    if (nameEntry != nullptr) {
        agentName_ = nameEntry->value;
        working.remove("name");
    }

    // Built anew for each call, so the defaults remembered in it are the members' values at this
    // moment.
    OptionTable table(pool_.getPool(), true, "Configuration_optionTable");
    registerOptions(table);
    for (OptionTable::Iterator it = table.iterator(); it.hasNext();) {
        OptionTable::Entry* entry = it.next();
        const Option& option = entry->value;
        util::String given;
        util::Properties::Entry* givenEntry = working.getEntry(option.name);
        if (givenEntry != nullptr) given = givenEntry->value;
        util::String fromEnvironment;
        // An over-long variable is warned of and then treated as if it were not set, so a given
        // option can still take effect.
        if (option.environmentVariable != nullptr && environment_->get(option.environmentVariable, fromEnvironment) &&
            !isWithinLengthBound("environment variable", option.environmentVariable, fromEnvironment)) {
            fromEnvironment.clear();
        }
        // With override a non-empty variable beats the given option; without it the variable only
        // fills a gap. For usessl=no and QV_USESSL=yes the outcome is yes with override and no
        // without.
        const util::String& chosen =
            (!fromEnvironment.isEmpty() && override) || given.isEmpty() ? fromEnvironment : given;
        // An empty text counts as not given, so the member keeps its default. Such an option is
        // still removed from the working copy and brings no warning about an unknown name.
        if (!chosen.isEmpty()) setOption(table, option.name, chosen);
        working.remove(option.name);
    }
    warnUnknownOptions(working);

    // "unknown" is the value set by the constructor, so it is not passed on. The length is
    // compared as well because strcmp stops at the first zero byte.
    if (std::strcmp(testRunId_.c_str(), "unknown") != 0 || testRunId_.length() != 7) {
        agentOptions_->setDebugOption("optionTestRunIdDotnet", testRunId_.c_str());
        agentOptions_->setDebugOption("optionTestRunIdJava", testRunId_.c_str());
    }

    // Has to wait until the whole table is done, since the file's level may come from an option
    // handled after the console's.
    if (consoleLogLevel_ == -1) consoleLogLevel_ = fileLogLevel_;
    if (log_ != nullptr) log_->setConsoleLevel(consoleLogLevel_);

    // A value below the minimum is replaced by the default and not raised to the minimum.
    if (logFileSize_ < MINIMUM_LOG_FILE_SIZE) {
        warn("logfilesize cannot be smaller than 64KiB - using default '%i'", static_cast<int>(DEFAULT_LOG_FILE_SIZE));
        logFileSize_ = DEFAULT_LOG_FILE_SIZE;
    }

    if (!logFile_.isEmpty()) {
        logFile_ = util::Path::normalize(logFile_);
        normalizedLogFile_ = logFile_;
    }

    // The list's text is filled in by the table, so it can be split only now. It must come before
    // loadCollectorList, which looks at the debugHandshakeNative flag.
    applyDebugFlagList();

    debugFlags_->clear();
    agentOptions_->clear();

    // A refused timer is only reported; timerKind_ stays as it was. No text at all is not an
    // error.
    if (!timerText_.isEmpty() && !isTimerOption(timerText_)) {
        warn("invalid timer '%s': hirestimer=<%s>", timerText_.c_str(), getTimerOptionsText().c_str());
    }

    // Keeps the name as configured, before characters are replaced and the environment is
    // appended. With the name "shop" and the environment "test", agentName_ becomes "shop[test]"
    // while this stays "shop". The brackets are added after both parts have been sanitised, so
    // they are not subject to the replacement.
    configuredAgentName_ = agentName_;
    sanitizeAgentName(agentName_);
    if (!environmentName_.isEmpty()) {
        sanitizeAgentName(environmentName_);
        agentName_.append('[').append(environmentName_).append(']');
    }

    // Comes last because the default file name ends in agentName_, which is final only now.
    loadCollectorList();
    return true;
}

// A name neither set takes is warned of, except in the bootstrap library's and the launcher's own
// build of this class (QV_BOOTSTRAP_CONFIGURATION), which ignores it.
void Configuration::applyDebugFlagList() {
    // Reads a list such as "a=true,b=false" by switching separators: '=' ends a name and ',' ends
    // its value. Each pair goes to the debug flags first and to the agent options if those refuse
    // it.
    if (debugFlagList_.isEmpty()) return;
    // apr_strtok writes terminators into the buffer it walks, so it works on a copy and
    // debugFlagList_ keeps its full text.
    util::String copy = debugFlagList_.deepCopy();
    char* last = nullptr;
    char* name = apr_strtok(copy.getBuffer(), "=", &last);
    while (name != nullptr) {
        while (*name == ',') ++name;  // empty items
        // Nothing but commas was left, as after a trailing comma, so the list ends here without a
        // warning.
        if (*name == '\0') return;
        char* value = apr_strtok(nullptr, ",", &last);
        // A name with nothing after it ends the processing. The pairs before it have already been
        // applied.
        if (value == nullptr) {
            warn("missing or invalid debug flag: %s=<true|false(default)>", name);
            return;
        }
        if (!debugFlags_->setDebugOption(name, value) && !agentOptions_->setDebugOption(name, value)) {
#ifndef QV_BOOTSTRAP_CONFIGURATION
            warn("invalid option: '%s'", name);
#endif
        }
        name = apr_strtok(nullptr, "=", &last);
    }
}

// Splits "key:value;key:value" and adds the pairs to what the list already holds. For
// "app1:x;app2:y" the first colon is at 4 and the semicolon at 6, giving app1 and x; the search
// goes on from 7 and the second value runs to the end of the text. A value may contain colons,
// since only a semicolon ends it.
void Configuration::parseKeyValueList(const util::String& text, KeyValueList* target) {
    if (target == nullptr) return;
    int32_t colon = text.indexOf(':');
    int32_t start = 0;
    // Ends on -1, when no colon is left, and on 0, when the text starts with a colon and the first
    // key would be empty.
    while (colon > 0) {
        int32_t semicolon = text.indexOf(';', colon + 1);
        int32_t end = semicolon >= 0 ? semicolon : text.length();
        target->add(util::KeyValuePair<util::String, util::String>(text.substring(start, colon),
                                                                   text.substring(colon + 1, end)));
        if (semicolon < 0) break;
        start = semicolon + 1;
        colon = text.indexOf(':', start);
    }
}

void Configuration::sanitizeAgentName(util::String& name) { util::replaceInvalidCharacters(name, "_-."); }

// Printing.

void Configuration::replaceOptionSets(std::unique_ptr<DebugFlags> debugFlags,
                                      std::unique_ptr<AgentOptions> agentOptions) {
    // Takes ownership of the new sets; a null argument leaves the present set in place. The old
    // set is deleted at once, so pointers or references to it taken earlier must not be used
    // afterwards.
    if (debugFlags != nullptr) {
        delete debugFlags_;
        debugFlags_ = debugFlags.release();
    }
    if (agentOptions != nullptr) {
        delete agentOptions_;
        agentOptions_ = agentOptions.release();
    }
}

// The label doubles as the name for the secrecy check. log_ is used without a test, so callers
// must have checked that the log accepts the level, as printOptions does.
void Configuration::printLine(int32_t level, const char* label, const util::String& value) {
    log_->logAligned(level, util::Log::LABEL_COLUMN, label, "%s", maskedValue(label, value).c_str());
}

void Configuration::printOptions() {
    if (!util::Log::isLoggable(log_, util::Log::INFO)) return;
    printLine(util::Log::INFO, "Agent name", agentName_);
    // SSL is named first, so with both switches on the line says SSL.
    printLine(util::Log::INFO, "Connection Type", useSsl_ ? "SSL" : useHttp_ ? "HTTP" : "plain");
    collectorList_.print(log_);
    struct TimeoutLine {
        const char* label;
        int64_t value;
        int64_t defaultValue;
    };
    const TimeoutLine lines[] = {
        {"Network send/recv timeout", socketTimeout_, DEFAULT_SOCKET_TIMEOUT},
        {"Network connection timeout", connectTimeout_, DEFAULT_CONNECT_TIMEOUT},
    };
    // The timeouts are stored in microseconds and 0 means no limit: 30000000 prints as "30
    // seconds" and 0 as "infinite". Fractions of a second are cut off. A value that equals its
    // default is logged at FINE, so that INFO shows the changed ones.
    for (const TimeoutLine& line : lines) {
        util::String text("infinite");
        if (line.value != 0) text.format("%" APR_INT64_T_FMT " seconds", static_cast<apr_int64_t>(line.value / 1000000));
        printLine(line.value == line.defaultValue ? util::Log::FINE : util::Log::INFO, line.label, text);
    }
}

// Host configuration file.

void Configuration::applyHostConfiguration(const config::ConfigNode& node) {
    // A directive whose value is too long counts as absent.
    auto directive = [this](const config::ConfigNode* from, const char* name) -> const config::ConfigNode* {
        // Accepts a null node, which lets the search below ask the parent without testing whether
        // there is one.
        const config::ConfigNode* child = from != nullptr ? from->findChild(name) : nullptr;
        return child != nullptr && isWithinLengthBound("directive", name, child->getValue()) ? child : nullptr;
    };
    const config::ConfigNode* name = directive(&node, "name");
    // Checked before any member is changed, so a configuration without a name leaves this object
    // as it was.
    if (name == nullptr || name->getValue().isEmpty()) {
        throw config::ConfigException::formatted("No name directive in configuration for host configuration '%s'.",
                                                 node.getValue().c_str());
    }
    // The configured name stays as written, while agentName_ is sanitised. The log file name
    // further down is built from the latter, so this has to come first.
    agentName_ = name->getValue();
    configuredAgentName_ = name->getValue();
    sanitizeAgentName(agentName_);

    const config::ConfigNode* parent = node.getParent();
    const char* const endpointDirectives[] = {"collector", "server"};
    bool found = false;
    // "collector" is looked for in the node and then in its parent, and only after that "server"
    // in the same way. A parent's "collector" therefore goes before the node's own "server". A
    // directive that is present but empty in the node hides the parent's one of the same name.
    for (const char* endpoint : endpointDirectives) {
        const config::ConfigNode* child = directive(&node, endpoint);
        if (child == nullptr) child = directive(parent, endpoint);
        if (child != nullptr && !child->getValue().isEmpty()) {
            setCollector(child->getHostPort(getCollector()));
            found = true;
            break;
        }
    }
    // The agent name members have already been replaced when this is thrown.
    if (!found) {
        throw config::ConfigException::formatted("No collector directive for configuration '%s'", agentName_.c_str());
    }

    // From here on directives are optional and read from the node alone, not from its parent.
    // Where a conversion is needed, the member's present value is passed along as the fallback.
    if (const config::ConfigNode* c = directive(&node, "debugbootstrap")) {
        debugFlags_->debugBootstrapNative.set(c->getBooleanValue(debugFlags_->debugBootstrapNative));
    }
    if (const config::ConfigNode* c = directive(&node, "storage")) storageOption_ = c->getValue();
    if (const config::ConfigNode* c = directive(&node, "nobootstrap")) noBootstrap_ = c->getBooleanValue(noBootstrap_ != 0);
    if (const config::ConfigNode* c = directive(&node, "logfilesize")) logFileSize_ = c->getSizeValue(logFileSize_);
    if (const config::ConfigNode* c = directive(&node, "loglevel")) fileLogLevel_ = c->getLogLevelValue(fileLogLevel_);
    if (const config::ConfigNode* c = directive(&node, "consoleloglevel")) {
        consoleLogLevel_ = c->getLogLevelValue(consoleLogLevel_);
    }
    if (const config::ConfigNode* c = directive(&node, "logfilepath")) {
        // The directive names a directory, and the file name is added to it: for the agent "shop"
        // the log is qv_shop.log in that directory.
        logFile_ = util::Path::normalize(c->getValue());
        logFile_.append("/qv_").append(agentName_).append(".log");
    }
    if (const config::ConfigNode* c = directive(&node, "overridehostname")) overrideHostName_ = c->getValue();
}

// Storage.

const char* Configuration::getDownloadDirectoryName() { return "agent/downloads"; }

// Affects download directories created from now on. One that already exists keeps its permissions.
void Configuration::setStorageDirectoryPermissions(apr_fileperms_t permissions) {
    storageDirectoryPermissions.store(permissions);
}

util::String Configuration::getAgentPath(apr_pool_t* pool) { return util::getModulePath(libraryName_, pool); }

// Tries the candidates from the most explicit to the most general and keeps the first usable one.
// The mutex is held for the whole search, so simultaneous callers wait and get the same answer.
// The result is cached for the life of the object, so a storage option changed after the first
// call has no effect.
util::String Configuration::getStoragePath(apr_pool_t* pool) {
    util::AutoLock<util::Mutex> guard(&storageMutex_);
    if (!storagePath_.isEmpty()) return storagePath_;

    util::String result;
    util::String value;
    if (!storageOption_.isEmpty()) {
        debugStorage("[%s] Trying to use 'storage' configuration option as storage path", STORAGE_PATH_FUNCTION);
        result = validateStoragePath(pool, storageOption_);
    }
    struct Variable {
        const char* name;
        const char* message;
    };
    // The order is the priority. QV_STORAGE may already have reached storageOption_ through the
    // option table; it is asked again here for the case that a given option took its place and
    // proved unusable. Each message holds one placeholder, for the function name.
    const Variable variables[] = {
        {"QV_STORAGE", "[%s] Trying to use QV_STORAGE as storage path"},
        {"QV_HOME", "[%s] Trying to use QV_HOME as storage path"},
        {"QVD_HOME", "[%s] Trying to use QVD_HOME as storage path"},
    };
    for (const Variable& variable : variables) {
        if (!result.isEmpty()) break;
        value.clear();
        if (environment_->get(variable.name, value)) {
            debugStorage(variable.message, STORAGE_PATH_FUNCTION);
            result = validateStoragePath(pool, value);
        }
    }
    // An empty candidate, as returned when the agent path cannot be determined, is turned down by
    // validateStoragePath and the search simply goes on.
    if (result.isEmpty()) {
        debugStorage("[%s] Trying to determine storage path from agent path", STORAGE_PATH_FUNCTION);
        result = validateStoragePath(pool, getStorageFromAgentPath(pool));
    }
    if (result.isEmpty()) {
        util::String temporary;
        if (environment_->getTemporaryDirectory(temporary)) {
            debugStorage("[%s] Trying to use temporary directory as storage path", STORAGE_PATH_FUNCTION);
            // Uses a subdirectory of its own, so the agent's directories do not lie directly in
            // the shared temporary directory.
            result = validateStoragePath(pool, temporary + "/quorVanel");
        }
    }
    if (result.isEmpty()) {
        debugStorage("[%s] Trying to use current directory as storage path", STORAGE_PATH_FUNCTION);
        // The last resort is taken without validation, so the method does not return an empty
        // path.
        result = ".";
    }
    debugStorage("[%s] Storage path determined: %s", STORAGE_PATH_FUNCTION, result.c_str());
    storagePath_ = result;
    return result;
}

// Returns the candidate if it can be used and an empty string if not, which tells getStoragePath
// to try the next one. Missing directories are created on the way, and they remain even if a later
// check turns the candidate down.
util::String Configuration::validateStoragePath(apr_pool_t* pool, const util::String& candidate) {
    if (candidate.isEmpty()) return util::String();
    debugStorage("[%s] Checking directory '%s' for usability", VALIDATE_FUNCTION, candidate.c_str());

    // The messages are format strings with different arguments: the exists and created texts take
    // the function name and the path, the failed text takes the path and the error. A new text has
    // to keep to that pattern.
    struct Directory {
        util::String path;
        const char* existsMessage;
        const char* failedMessage;
        const char* createdMessage;
        apr_fileperms_t permissions;
    };
    // The storage directory comes before the download directory inside it, so each gets its own
    // permissions. The other way round, the outer one would be created along with the inner one.
    const Directory directories[] = {
        {candidate, "[%s] Storage directory '%s' already exists", "Unable to create storage directory '%s': %s",
         "[%s] Creating storage directory '%s' succeeded", util::Path::getDirectoryPermissions(candidate, pool, true)},
        {candidate + "/" + getDownloadDirectoryName(), "[%s] Agent download directory '%s' already exists",
         "Unable to create agent download directory '%s': %s",
         "[%s] Creating agent download directory '%s' succeeded", storageDirectoryPermissions.load()},
    };
    for (const Directory& directory : directories) {
        if (util::Path::exists(directory.path, pool)) {
            debugStorage(directory.existsMessage, VALIDATE_FUNCTION, directory.path.c_str());
            continue;
        }
        apr_status_t status = util::Path::makeDirectories(directory.path, directory.permissions, pool);
        if (status != APR_SUCCESS) {
            warn(directory.failedMessage, directory.path.c_str(), util::formatAprError(status).c_str());
            return util::String();
        }
        debugStorage(directory.createdMessage, VALIDATE_FUNCTION, directory.path.c_str());
    }
    // The write test is done on the download directory and not on the storage directory itself, as
    // an existing one may not be writable for this process.
    const util::String& downloads = directories[1].path;
    apr_status_t status = isWritableDirectory(pool, downloads);
    if (status != APR_SUCCESS) {
        warn("Agent download directory '%s' not writable: %s", downloads.c_str(), util::formatAprError(status).c_str());
        return util::String();
    }
    debugStorage("[%s] Agent download directory '%s' is writable", VALIDATE_FUNCTION, downloads.c_str());
    return candidate;
}

// Finds out by really creating a file, and returns the status of that attempt. The process id as
// file name keeps processes that test the same directory at the same time apart. Without an
// exclusive flag, a file left over under that name does not make the test fail. The file is
// removed again at once, and its pool goes with the method.
apr_status_t Configuration::isWritableDirectory(apr_pool_t* pool, const util::String& directory) {
    util::AprPool own(pool, "Configuration::isWritableDirectory_pool");
    util::String path;
    path.format("%s/%i", directory.c_str(), static_cast<int>(platform::currentProcessId()));
    apr_file_t* file = nullptr;
    apr_status_t status = apr_file_open(&file, path.c_str(), APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_BINARY,
                                        util::Path::FILE_PERMISSIONS, own.getPool());
    if (status == APR_SUCCESS) {
        apr_file_close(file);
        apr_file_remove(path.c_str(), own.getPool());
    }
    return status;
}

// Derives the storage directory from where the agent library lies. The part before the last
// "/agent/" is used, so "/opt/qv/agent/lib/x.so" gives "/opt/qv". Without that marker the path
// goes up three levels, and "/srv/a/b/c/x.so" gives "/srv/a".
util::String Configuration::getStorageFromAgentPath(apr_pool_t* pool) {
    util::String agentPath;
    try {
        // The marker is searched with forward slashes, so the path is normalised before the
        // search.
        agentPath = util::Path::normalize(getAgentPath(pool));
    } catch (const std::exception& e) {
        debugStorage("[%s] Unable to determine agent path: %s", AGENT_PATH_FUNCTION, e.what());
        return util::String();
    }
    debugStorage("[%s] Current agent path: %s", AGENT_PATH_FUNCTION, agentPath.c_str());
    int32_t marker = agentPath.lastIndexOf(util::String("/agent/"));
    if (marker >= 0) return agentPath.substring(0, marker);
    util::String storage = util::Path::getParent(util::Path::getParent(util::Path::getParent(agentPath)));
    // exchange returns the former value, so exactly one caller sees false and warns, even with
    // several threads or configurations.
    if (!nonStandardDeploymentReported.exchange(true)) {
        warn("Non-standard deployment detected - assuming '%s' as storage", storage.c_str());
    }
    return storage;
}

// Only puts the path together; the log directory itself is not created here. The first call may
// still create the storage directory through getStoragePath.
util::String Configuration::getLogDirectory(apr_pool_t* pool) { return getStoragePath(pool) + "/log"; }

util::String Configuration::getConfigDirectory(apr_pool_t* pool) { return getStoragePath(pool) + "/agent/conf"; }

// Collector peer list. The pools of these operations are root pools: storeCollectorList runs on
// the thread that handles the collector's messages, and sibling pools of one parent must not be
// made on two threads at once.

uint64_t Configuration::parseEndPoints(const util::String& text, util::ArrayList<EndPoint>& target,
                                       int64_t defaultPort) {
    // Reads one group such as "host1:9000|host2". An end point left with port 0 gets
    // DEFAULT_COLLECTOR_PORT, here host2 when the given default is 0. The returned size includes
    // whatever the target held before the call.
    util::StringTokenizer tokens(text, "|", false, true);
    while (tokens.hasMoreTokens()) {
        EndPoint endPoint = EndPoint::parse(tokens.nextToken(), defaultPort);
        if (endPoint.port == 0) endPoint.port = DEFAULT_COLLECTOR_PORT;
        target.add(endPoint);
    }
    return target.size();
}

// Tells through the flag whether a file was set, which decides how loudly a failed load is
// reported. Without one the file lies in the configuration directory, for example as
// collectorlist.shop. loadCollectorList stores the answer in collectorListFile_, so later calls
// return that same path.
util::String Configuration::getCollectorListPath(apr_pool_t* pool, bool& configured) {
    configured = !collectorListFile_.isEmpty();
    if (configured) return collectorListFile_;
    return getConfigDirectory(pool) + "/collectorlist." + agentName_;
}

// Reads one group per line and adds it to the target. A file of the wrong type or size is warned
// of and adds nothing, while a failed open throws and is left to the caller.
void Configuration::loadServers(const util::String& path, CollectorList::Groups& target) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Configuration::loadServers_pool");
    apr_off_t size = 0;
    // The type is looked at before the file is opened, since opening or reading something like a
    // pipe could block.
    const apr_filetype_e type = util::examineFile(path, pool.getPool(), &size);
    if (util::isUnreadableFileType(type)) {
        warn("Collector peer list %s is not a regular file; ignored", path.c_str());
        return;
    }
    if (type == APR_REG && size > MAX_PEER_LIST_SIZE) {
        warn("Collector peer list %s is too large (%" APR_INT64_T_FMT " bytes, at most %d); ignored", path.c_str(),
             static_cast<apr_int64_t>(size), static_cast<int>(MAX_PEER_LIST_SIZE));
        return;
    }
    apr_file_t* file = nullptr;
    util::AprException::check(
        apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_OS_DEFAULT, pool.getPool()));
    char line[LINE_BUFFER_SIZE];
    while (apr_file_gets(line, sizeof(line), file) == APR_SUCCESS) {
        // The try block lies inside the loop, so a line that cannot be parsed costs only its own
        // group.
        try {
            util::String text(line);
            // apr_file_gets leaves the line end in the buffer. Trimming removes it, so a blank
            // line is recognised as empty; lines starting with '#' are comments.
            text.trim();
            if (text.isEmpty() || text.startsWith("#")) continue;
            CollectorList::Group group;
            if (parseEndPoints(text, group, 0) > 0) target.add(group);
        } catch (const std::exception&) {
            // The line is skipped.
        }
    }
    apr_file_close(file);
}

// Writes the groups one per line, the layout loadServers reads. Failures to create the directory
// or to write are thrown, and storeCollectorList catches them.
void Configuration::storeSevers(const util::String& path, const CollectorList::Groups& groups) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Configuration::storeSevers_pool");
    util::String text;
    for (uint64_t i = 0; i < groups.size(); ++i) text.append(CollectorList::formatGroup(groups[i])).append('\n');
    // The default directory may not exist yet on the first store, so it is created when missing. A
    // path without a parent needs nothing created.
    util::String parent = util::Path::getParent(path);
    if (!parent.isEmpty() && !util::Path::exists(parent, pool.getPool())) {
        util::AprException::checkFormat(
            "Unable to create directory: %s",
            util::Path::makeDirectories(parent, util::Path::getDirectoryPermissions(parent, pool.getPool(), true),
                                        pool.getPool()));
    }
    // The text is built completely beforehand and replaces the file in one step, so a reader does
    // not meet a half-written list.
    util::writeFileAtomically(path, text.c_str(), static_cast<apr_size_t>(text.length()), pool.getPool());
}

void Configuration::loadCollectorList() {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Configuration::loadCollectorList_pool");
    bool configured = false;
    // Fixes the path from now on, so that a list stored later goes to the file it was loaded from.
    collectorListFile_ = getCollectorListPath(pool.getPool(), configured);
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "Loading collector peer list from %s", collectorListFile_.c_str());
    }
    CollectorList::Groups groups(CollectorList::INITIAL_CAPACITY);
    try {
        loadServers(collectorListFile_, groups);
    } catch (const std::exception& e) {
        // Only a file the user named deserves a warning. The default one is normally absent until
        // a list has been stored for the first time.
        if (configured) {
            warn("Exception loading collector peer list from %s: %s", collectorListFile_.c_str(), e.what());
        }
    }
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "%" APR_UINT64_T_FMT " entries loaded", static_cast<apr_uint64_t>(groups.size()));
    }
    // Done after a failed load as well, with the groups read up to then, possibly none.
    collectorList_.assignLoaded(groups);
    if (debugFlags_->debugHandshakeNative) collectorList_.print(log_);
}

// Saves a new peer list and makes it the current one. Writing the file is a convenience for the
// next start, so a failure is logged at INFO and the list in memory is replaced all the same.
void Configuration::storeCollectorList(const CollectorList::Groups& groups, bool selectFirst, bool print) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Configuration::storeCollectorList_pool");
    bool configured = false;
    util::String path = getCollectorListPath(pool.getPool(), configured);
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "Storing collector peer list (%" APR_UINT64_T_FMT " entries) to %s",
                  static_cast<apr_uint64_t>(groups.size()), path.c_str());
    }
    try {
        storeSevers(path, groups);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log_, util::Log::INFO)) {
            log_->log(util::Log::INFO, "Storing collector peer list currently not possible (%s)", e.what());
        }
    }
    collectorList_.replace(groups, selectFirst);
    if (print || debugFlags_->debugHandshakeNative) collectorList_.print(log_);
}

}  // namespace agent
