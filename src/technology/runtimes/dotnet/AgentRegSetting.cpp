/*
 * Finds the registry key that fits the running process and turns its values into agent options.
 * gatherProcessData describes the process, findSettingsKey compares that description with the
 * subkeys of WHITELIST_KEY, and readSettings passes the chosen key's values to the configuration.
 * Without a fitting key the configuration is still applied, with no options from the registry, and
 * the agent name can fall back to the executable's file name.
 */
#include "technology/runtimes/dotnet/AgentRegSetting.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/ProcessSelf.h"
#include "platform/SystemInfo.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace technology::dotnet {

namespace {

// Sizes of the buffers the values are read into (terminator included).
constexpr size_t VALUE_BUFFER = 1024;
// Compared with >=, because the terminator takes one place: a name or value of 259 characters is
// accepted, one of 260 is skipped.
constexpr size_t SETTING_BUFFER = 260;
// Excludes the terminator, hence the comparison with >: a key name of 255 characters still passes.
constexpr size_t KEY_NAME_LENGTH = 255;
constexpr size_t AGENT_NAME_LENGTH = 260;
constexpr size_t MODULE_PATH_BUFFER = 2048;
constexpr uint32_t ERROR_MORE_DATA = 234;

std::string lowerCase(std::string text) {
    // The conversion to unsigned char is needed because std::tolower is undefined for negative
    // char values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return lowerCase(a) == lowerCase(b); }

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space ends here; substr would throw std::out_of_range for a start
    // of npos.
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A value's data as text: strings as they are, numbers in decimal.
std::optional<std::string> textOf(const std::optional<platform::RegistryValue>& value) {
    if (!value) return std::nullopt;
    return value->type == platform::RegistryValue::STRING ? value->text : std::to_string(value->number);
}

// Used for user, session type and command line, where a missing value places no restriction. Path
// and exec are not tested with it: they need an explicit "*" to match everything.
bool isWildcard(const std::string& value) { return value.empty() || value == "*"; }

}  // namespace

AgentRegSetting::AgentRegSetting(util::Log* log, platform::Registry registry)
    : log_(log), registry_(std::move(registry)) {}

// Cuts at the last separator of either kind and drops it: "/opt/app/run" gives "/opt/app" and
// "run". Without a separator the directory is empty and the whole path is the file name.
void AgentRegSetting::splitPath(const std::string& path, std::string& directory, std::string& fileName) {
    const size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        directory.clear();
        fileName = path;
    } else {
        directory = path.substr(0, separator);
        fileName = path.substr(separator + 1);
    }
}

// Drops the program name, quoted or not: "\"C:\\my app\\a.exe\" -x 1" and "a.exe -x 1" both give
// "-x 1". A missing closing quote, or no space after an unquoted program, gives an empty string.
std::string AgentRegSetting::argumentsOf(const std::string& commandLine) {
    size_t start;
    if (!commandLine.empty() && commandLine[0] == '"') {
        start = commandLine.find('"', 1);
    } else {
        start = commandLine.find(' ');
    }
    if (start == std::string::npos) return "";
    return trim(commandLine.substr(start + 1));
}

// Failures here are not fatal. An unreadable path or user name is logged and the data is returned
// with what could be read, so matching still takes place.
AgentRegSetting::ProcessData AgentRegSetting::gatherProcessData() const {
    ProcessData process;
    const platform::ProcessSelfSource& self = platform::ProcessSelfSource::current();
    if (!self.readExecutablePath(process.modulePath) || process.modulePath.empty() ||
        process.modulePath.size() >= MODULE_PATH_BUFFER) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "AgentRegSetting::getModulePath(): Got Invalid Module Filename Length %ld",
                      static_cast<long>(process.modulePath.size()));
        }
        // An overlong path is cut to 2047 characters and used in that form.
        if (process.modulePath.size() >= MODULE_PATH_BUFFER) process.modulePath.resize(MODULE_PATH_BUFFER - 1);
    }
    std::string user;
    if (!platform::SystemInfo::system().readUserName(user)) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "AgentRegSetting::getCurrentUser(): Got Invalid Module Username Length %ld",
                      0L);
        }
    }
    std::string host;
    platform::SystemInfo::system().readHostName(host);
    // Keys must give the user in this form, host name first: user "web" on host "srv1" is compared
    // as "srv1\web".
    process.user = host + "\\" + user;
    process.sessionType = std::getenv("SSH_CONNECTION") != nullptr ? "REMOTE" : "CONSOLE";
    std::vector<std::string> arguments;
    if (self.readArguments(arguments)) {
        for (const std::string& argument : arguments) {
            if (!process.commandLine.empty()) process.commandLine += ' ';
            process.commandLine += argument;
        }
    }
    return process;
}

bool AgentRegSetting::readSettings(DotNetConfiguration& configuration) {
    return readSettings(configuration, gatherProcessData());
}

// Takes the process data from the caller, so the matching does not depend on the process it runs
// in. The result is true whether or not a key was found.
bool AgentRegSetting::readSettings(DotNetConfiguration& configuration, const ProcessData& process) {
    std::string directory;
    std::string fileName;
    splitPath(process.modulePath, directory, fileName);
    if (util::Log::isLoggable(log_, util::Log::FINE)) {
        log_->log(util::Log::FINE, "Split \"%s\" into \"%s\" and \"%s\".", process.modulePath.c_str(),
                  directory.c_str(), fileName.c_str());
    }
    util::Properties properties(nullptr, false);
    if (registry_.keyExists(platform::RegistryHive::LOCAL_MACHINE, WHITELIST_KEY)) {
        std::optional<std::string> key =
            findSettingsKey(directory, fileName, process.user, process.sessionType, argumentsOf(process.commandLine));
        if (!key) {
            if (util::Log::isLoggable(log_, util::Log::INFO)) {
                log_->log(util::Log::INFO, "No Registry-Settings exist for this process");
            }
        } else {
            const std::string path = std::string(WHITELIST_KEY) + "\\" + *key;
            // Server and port are collected first and joined after the loop, since the values can
            // come in either order: "host1" and "7000" become "host1:7000".
            std::string server;
            std::string port;
            for (const std::string& name : registry_.valueNames(platform::RegistryHive::LOCAL_MACHINE, path)) {
                std::optional<std::string> data =
                    textOf(registry_.getValue(platform::RegistryHive::LOCAL_MACHINE, path, name));
                // A value that is missing, empty or too long is passed over by itself; the key's
                // remaining values still count.
                if (!data || data->empty() || name.size() >= SETTING_BUFFER || data->size() >= SETTING_BUFFER) {
                    continue;
                }
                if (name == "server") {
                    server = *data;
                } else if (name == "port") {
                    port = *data;
                } else {
                    properties.put(name.c_str(), data->c_str());
                }
            }
            properties.put("server", (server + ":" + port).c_str());
        }
    }
    configuration.applyOptions(properties, true);
    // Read after applyOptions, so that a name set by the options takes precedence over the
    // executable's file name.
    const util::String& agentName = configuration.getAgentName();
    if (agentName.isEmpty() || agentName.equals("unnamed")) {
        std::string executable = fileName;
        if (executable.size() >= AGENT_NAME_LENGTH) executable.resize(AGENT_NAME_LENGTH - 1);
        configuration.setAgentName(executable.c_str());
    }
    pending_ = false;
    return true;
}

// Returns the name of the best fitting subkey, relative to WHITELIST_KEY. Directory, file, user
// and session type must all fit, ignoring case; the command line then decides the rank. A key
// whose cmdline text occurs in the arguments wins at once, while one without such a restriction is
// only remembered.
std::optional<std::string> AgentRegSetting::findSettingsKey(const std::string& directory, const std::string& fileName,
                                                            const std::string& user, const std::string& sessionType,
                                                            const std::string& arguments) {
    const std::string lowerArguments = lowerCase(arguments);
    std::optional<std::string> candidate;
    for (const std::string& name : registry_.subKeys(platform::RegistryHive::LOCAL_MACHINE, WHITELIST_KEY)) {
        if (name.size() > KEY_NAME_LENGTH) continue;
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            log_->log(util::Log::FINE, "Checking key \"%s\".", name.c_str());
        }
        const std::string key = std::string(WHITELIST_KEY) + "\\" + name;
        const std::string path = readValue(key, "path");
        if (path != "*" && !equalsIgnoreCase(path, directory)) continue;
        const std::string exec = readValue(key, "exec");
        if (exec != "*" && !equalsIgnoreCase(exec, fileName)) continue;
        const std::string keyUser = readValue(key, "user");
        if (!isWildcard(keyUser) && !equalsIgnoreCase(keyUser, user)) continue;
        const std::string keySession = readValue(key, "sessiontype");
        if (!isWildcard(keySession) && !equalsIgnoreCase(keySession, sessionType)) continue;
        const std::string cmdline = readValue(key, "cmdline");
        if (isWildcard(cmdline)) {
            // Only the first unrestricted key is kept, and the search goes on for a more specific
            // one. If key A has cmdline "*" and a later key B has "-pool web", the arguments
            // "-Pool Web1" select B; "-x" selects A.
            if (!candidate) candidate = name;
            continue;
        }
        // A substring test on lower-case text, so cmdline may name any part of the arguments.
        if (lowerArguments.find(lowerCase(cmdline)) != std::string::npos) {
            if (util::Log::isLoggable(log_, util::Log::INFO)) log_->log(util::Log::INFO, "quorVanel Agent injected");
            return name;
        }
    }
    if (candidate && util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "quorVanel Agent injected");
    }
    return candidate;
}

// Gives an empty string for a missing value, which findSettingsKey reads as "no restriction" for
// user, sessiontype and cmdline, but as a literal empty text for path and exec.
std::string AgentRegSetting::readValue(const std::string& key, const char* name) {
    std::optional<std::string> data = textOf(registry_.getValue(platform::RegistryHive::LOCAL_MACHINE, key, name));
    if (!data) {
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            log_->log(util::Log::FINE, "The value named \"%s\" does not exist in this key.", name);
        }
        return "";
    }
    if (data->size() >= VALUE_BUFFER) {
        logSystemError(std::string("RegQueryValueEx for \"") + name + "\"", ERROR_MORE_DATA);
        return "";
    }
    return *data;
}

// Has a message text for ERROR_MORE_DATA only, logged as a warning with the code in hexadecimal
// (234 appears as 0xea). Other codes are logged at severe, without a text.
void AgentRegSetting::logSystemError(const std::string& text, uint32_t code) {
    const char* message = code == ERROR_MORE_DATA ? "More data is available." : nullptr;
    if (message != nullptr) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "%s failed with 0x%x - %s", text.c_str(), code, message);
        }
    } else if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
        log_->log(util::Log::SEVERE, "Cannot get Message from System for info %s and errorcode 0x%x", text.c_str(),
                  code);
    }
}

}  // namespace technology::dotnet
