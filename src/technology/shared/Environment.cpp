/*
 * Collects facts about the running process, such as its command line and working directory, and
 * publishes them as agent.environment properties. getProperties drives the work: it calls
 * checkEnvironment to fill the fields, then createProperties to turn them into key and value
 * pairs, and keeps the result for later calls. getDetectedAppServerProperty reads such properties
 * back to build an agent name. The collected texts live in the object's own pool. The command line
 * is held unmasked, and secrets are masked where it is logged or published. splitParams and
 * nextParam stand apart and cut a command line into parameters.
 */
#include "technology/shared/Environment.h"

#include <apr_file_info.h>
#include <apr_strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/ProcessSelf.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SecretMasking.h"

namespace technology::shared {

namespace {

// The position in this table is the application server code, so the order must not change and new
// names belong at the end.
const char* const APP_SERVER_NAMES[] = {
    "Unknown",
    "BEA/Oracle WebLogic",
    "IBM WebSphere",
    "JBoss",
    "Apache Tomcat",
    "Oracle 10G",
    "SAP NetWeaver EE5",
    "Borland Application Server",
    "Sun Application Server",
    "Microsoft .NET Framework",
    "Microsoft IIS",
};
// Derived from the table, so it follows when a name is added. With 11 entries the valid codes are
// 0 to 10, and getAppServerName answers code 11 or -1 with entry 0.
constexpr int32_t APP_SERVER_COUNT = static_cast<int32_t>(sizeof(APP_SERVER_NAMES) / sizeof(APP_SERVER_NAMES[0]));

const char UNNAMED[] = "unnamed";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* flag(bool value) { return value ? "true" : "false"; }

util::String number(int32_t value) {
    util::String text;
    text.format("%d", static_cast<int>(value));
    return text;
}

// An empty argument needs quotes too; without them it would vanish from the joined line.
bool needsQuotes(const std::string& argument) {
    if (argument.empty()) return true;
    for (char c : argument) {
        if (isBlank(c)) return true;
    }
    return false;
}

}  // namespace

Environment::Environment(util::Log* log)
    : log_(log), pool_(static_cast<apr_pool_t*>(nullptr), "Environment_pool") {}

// The properties are deleted in the body, which runs before the members are destroyed, so the pool
// they were created with still exists at that point.
Environment::~Environment() { delete properties_; }

const char* Environment::getAppServerName(int32_t code) {
    if (code < 0 || code >= APP_SERVER_COUNT) return APP_SERVER_NAMES[0];
    return APP_SERVER_NAMES[code];
}

// The copy lives as long as the object's pool; replacing a text does not free the old one. A
// failed allocation becomes bad_alloc, which checkEnvironment turns into its out-of-memory status.
char* Environment::copyText(const char* text) {
    if (text == nullptr) return nullptr;
    char* copy = apr_pstrdup(pool_.getPool(), text);
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

void Environment::setCommandLine(const char* text) {
    // Null leaves a command line that was set earlier in place.
    if (text == nullptr) return;
    commandLine_ = copyText(text);
}

// Joins the arguments into one line with single spaces and quotes those that are empty or contain
// a blank. The three arguments run, my file and an empty one become run "my file" "". When the
// arguments cannot be read, both the command line and the truncation flag stay as they were.
bool Environment::readProcessCommandLine() {
    std::vector<std::string> arguments;
    if (!platform::ProcessSelfSource::current().readArguments(arguments)) return false;
    std::string joined;
    for (const std::string& argument : arguments) {
        if (!joined.empty()) joined += ' ';
        if (needsQuotes(argument)) {
            joined += '"';
            joined += argument;
            joined += '"';
        } else {
            joined += argument;
        }
    }
    setCommandLine(joined.c_str());
    commandLineMayBeTruncated_ = false;
    return true;
}

apr_status_t Environment::readWorkingDirectory() {
    char* path = nullptr;
    apr_status_t status = apr_filepath_get(&path, APR_FILEPATH_NATIVE, pool_.getPool());
    // Success without a path is turned into a general error, so that APR_SUCCESS means
    // workingDirectory_ has been set.
    if (status != APR_SUCCESS || path == nullptr) return status != APR_SUCCESS ? status : APR_EGENERAL;
    for (char* p = path; *p != '\0'; ++p) {
        // Stores one separator style on every platform: C:\app\bin becomes C:/app/bin. The text is
        // changed in place, in the pool's memory.
        if (*p == '\\') *p = '/';
    }
    workingDirectory_ = path;
    return APR_SUCCESS;
}

apr_status_t Environment::detectAppServer() { return APR_SUCCESS; }

apr_status_t Environment::checkEnvironment() {
    try {
        // A command line given through setCommandLine takes precedence over the one read from the
        // process. Neither this read nor the working directory is essential: their results are
        // ignored, and a missing value later shows as a has flag of false.
        if (commandLine_ == nullptr) readProcessCommandLine();
        readWorkingDirectory();
        apr_status_t status = detectAppServer();
        if (status != APR_SUCCESS) return status;
        if (commandLine_ != nullptr && util::Log::isLoggable(log_, util::Log::FINE)) {
            log_->log(util::Log::FINE, "Command line: %s", util::maskSecrets(commandLine_).c_str());
        }
        if (appServer_ != APP_SERVER_NONE && util::Log::isLoggable(log_, util::Log::INFO)) {
            // Version 0.0 stands for an unknown version, so the line without numbers is used.
            if (majorVersion_ != 0 || minorVersion_ != 0) {
                log_->log(util::Log::INFO, "Detected application server: %s. Version %d.%d",
                          getAppServerName(appServer_), static_cast<int>(majorVersion_),
                          static_cast<int>(minorVersion_));
            } else {
                log_->log(util::Log::INFO, "Detected application server: %s", getAppServerName(appServer_));
            }
        }
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            if (applicationCommandLine_ != nullptr) {
                log_->log(util::Log::FINE, "Application command line: %s",
                          util::maskSecrets(applicationCommandLine_).c_str());
            }
            if (cellName_ != nullptr) log_->log(util::Log::FINE, "Detected cell name: %s", cellName_);
            if (nodeName_ != nullptr) log_->log(util::Log::FINE, "Detected node name: %s", nodeName_);
            if (serverName_ != nullptr) log_->log(util::Log::FINE, "Detected server name: %s", serverName_);
        }
    } catch (const std::bad_alloc&) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "Environment::checkEnvironment(): Out of memory.");
        }
        return STATUS_OUT_OF_MEMORY;
    }
    return APR_SUCCESS;
}

// The caller owns the result. Each optional value has a has flag that is written in either case,
// while the value itself is written only when present, so a reader can tell a missing value from
// an empty one.
util::Properties* Environment::createProperties() {
    util::Properties* properties = new util::Properties(pool_.getPool(), true);
    try {
        bool hasVersion = majorVersion_ != 0 || minorVersion_ != 0;
        properties->put("agent.environment.hasWorkingDirectory", flag(workingDirectory_ != nullptr));
        if (workingDirectory_ != nullptr) properties->put("agent.environment.workingDirectory", workingDirectory_);
        properties->put("agent.environment.hasCommandLine", flag(commandLine_ != nullptr));
        if (commandLine_ != nullptr) {
            properties->put("agent.environment.commandLine", util::maskSecrets(commandLine_));
        }
        properties->put("agent.environment.commandLineMayBeTruncated", flag(commandLineMayBeTruncated_));
        properties->put("agent.environment.hasDetectedAppServer", flag(appServer_ != APP_SERVER_NONE));
        if (appServer_ != APP_SERVER_NONE) properties->put("agent.environment.detectedAppServer", number(appServer_));
        properties->put("agent.environment.hasDetectedAppServerVersion", flag(hasVersion));
        if (hasVersion) {
            properties->put("agent.environment.detectedAppServerMajor", number(majorVersion_));
            properties->put("agent.environment.detectedAppServerMinor", number(minorVersion_));
        }
        properties->put("agent.environment.hasDetectedNodeName", flag(nodeName_ != nullptr));
        if (nodeName_ != nullptr) properties->put("agent.environment.detectedNodeName", nodeName_);
        properties->put("agent.environment.hasDetectedCellName", flag(cellName_ != nullptr));
        if (cellName_ != nullptr) properties->put("agent.environment.detectedCellName", cellName_);
        properties->put("agent.environment.hasDetectedServerName", flag(serverName_ != nullptr));
        if (serverName_ != nullptr) properties->put("agent.environment.detectedServerName", serverName_);
    } catch (...) {
        // Frees the partly filled object before passing the exception on, since no one else holds
        // it yet.
        delete properties;
        throw;
    }
    return properties;
}

// Built on the first successful call and owned by this object, so callers must not delete it.
// Later changes to the fields do not reach it. After a failure nothing is kept, so null is
// returned and the next call tries again.
util::Properties* Environment::getProperties() {
    if (properties_ != nullptr) return properties_;
    if (checkEnvironment() != APR_SUCCESS) return nullptr;
    try {
        properties_ = createProperties();
    } catch (const std::bad_alloc&) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "Environment::checkEnvironment(): Out of memory.");
        }
        return nullptr;
    }
    return properties_;
}

// Builds the displayed agent name. An empty or unnamed agent takes the detected server's name; a
// name that was given is kept, and both may get a suffix of cell, node and server name. With cell
// c1, no node and server s1, the agent shop becomes shop[c1-s1].
util::String Environment::getDetectedAppServerProperty(const char* agentName, util::Properties* properties) {
    util::String name(agentName);
    if (properties == nullptr) return name;
    bool replaceable = false;
    if (name.isEmpty() || name.equals(UNNAMED)) {
        name = UNNAMED;
        replaceable = true;
    }
    if (!properties->getBoolean("agent.environment.hasDetectedAppServer", false)) return name;
    int32_t code = properties->getInt("agent.environment.detectedAppServer", 0);
    if (code == 0) return name;
    if (replaceable) {
        // A negative code leaves the agent unnamed and without suffix, whereas a code beyond the
        // table gets the table's first name.
        if (code < 0) return util::String(UNNAMED);
        name = getAppServerName(code);
    }
    struct Part {
        const char* flagKey;
        const char* valueKey;
    };
    static const Part parts[] = {
        {"agent.environment.hasDetectedCellName", "agent.environment.detectedCellName"},
        {"agent.environment.hasDetectedNodeName", "agent.environment.detectedNodeName"},
        {"agent.environment.hasDetectedServerName", "agent.environment.detectedServerName"},
    };
    util::String decoration;
    // Tracks whether a part was added, not whether the text is empty. A flagged cell name with an
    // empty value followed by server s1 therefore gives [-s1].
    bool any = false;
    for (const Part& part : parts) {
        if (!properties->getBoolean(part.flagKey, false)) continue;
        if (any) decoration += '-';
        decoration += properties->getStringCopy(part.valueKey, "");
        any = true;
    }
    if (any) {
        name += '[';
        name += decoration;
        name += ']';
    }
    return name;
}

// Measures the parameter at the start of text up to the first blank outside quotes, and copies it
// when a pool and out are given. A negative length means up to the terminating zero. Quotes stay
// in the result and are counted: for "a b" c the answer is 5. An unclosed quote runs to the end,
// and when the answer is 0 out is not written.
int32_t Environment::nextParam(apr_pool_t* pool, char** out, const char* text, int32_t length) {
    if (text == nullptr) return 0;
    bool quoted = false;
    int32_t n = 0;
    for (; (length < 0 || n < length) && text[n] != '\0'; ++n) {
        if (text[n] == '"') {
            quoted = !quoted;
        } else if (!quoted && isBlank(text[n])) {
            break;
        }
    }
    if (pool != nullptr && out != nullptr && n != 0) {
        *out = apr_pstrndup(pool, text, static_cast<apr_size_t>(n));
    }
    return n;
}

// Appends to the lists without clearing them. The text ab "c d" gives ab at offset 0 and "c d",
// quotes included, at offset 3.
void Environment::splitParams(const char* text, util::ArrayList<util::String>& list,
                              util::ArrayList<int32_t>* offsets) {
    if (text == nullptr) return;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Environment::splitParams_tmpPool");
    const char* p = text;
    while (*p != '\0') {
        while (isBlank(*p)) ++p;
        if (*p == '\0') break;
        char* parameter = nullptr;
        // Here p is on a character that is neither blank nor the end, so n is at least 1 and the
        // loop always moves forward.
        int32_t n = nextParam(pool.getPool(), &parameter, p, -1);
        list.add(util::String(parameter, n));
        if (offsets != nullptr) offsets->add(static_cast<int32_t>(p - text));
        p += n;
    }
}

}  // namespace technology::shared
