// The per-process settings in the registry: under HKEY_LOCAL_MACHINE
// "SOFTWARE\quorVanel\Agent\whitelist" each subkey describes one kind of process (path, exec,
// user, sessiontype, cmdline) and holds the agent options for it. readSettings matches the running
// process against the subkeys and applies the values of the matching one to the .NET
// configuration, a set environment variable winning over a registry value.
//
// Matching: "path" and "exec" are "*" or equal (without regard to case) to the executable's
// directory and file name; "user" and "sessiontype" are empty, "*" or equal without regard to
// case; a subkey whose "cmdline" is empty or "*" is the fallback when it is the first such match,
// and a subkey whose "cmdline" occurs in the arguments (without regard to case) wins at once.
//
// Threads: the thread that creates the profiler, once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Registry.h"

namespace util {
class Log;
}

namespace technology::dotnet {

class DotNetConfiguration;

class AgentRegSetting {
public:
    static constexpr const char* WHITELIST_KEY = "SOFTWARE\\quorVanel\\Agent\\whitelist";

    // What the process tells about itself.
    struct ProcessData {
        std::string modulePath;   // the executable's full path
        std::string user;         // DOMAIN\name
        std::string sessionType;  // "REMOTE" or "CONSOLE"
        std::string commandLine;  // program and arguments
    };

    // log is not owned (may be null).
    AgentRegSetting(util::Log* log, platform::Registry registry);

    // The running process's data through the platform layer: the executable's path, the effective
    // user (host name, backslash, user name), "REMOTE" inside a remote shell session (SSH) else
    // "CONSOLE", and the arguments joined by blanks.
    ProcessData gatherProcessData() const;

    // Reads the settings for the running process (gatherProcessData) or for process; applies them
    // to configuration and gives it the executable's file name as agent name when it has none (or
    // "unnamed"). Returns true.
    bool readSettings(DotNetConfiguration& configuration);
    bool readSettings(DotNetConfiguration& configuration, const ProcessData& process);

    bool isPending() const { return pending_; }

    // Splits path at its last separator ("\\" or "/") into directory and file name; without one
    // the directory is empty and the path is the file name.
    static void splitPath(const std::string& path, std::string& directory, std::string& fileName);
    // The command line without the program: after the closing double quote when it begins with
    // one, else after the first blank; trimmed; empty without such a separator.
    static std::string argumentsOf(const std::string& commandLine);

private:
    // The matching subkey's name under the whitelist key.
    std::optional<std::string> findSettingsKey(const std::string& directory, const std::string& fileName,
                                               const std::string& user, const std::string& sessionType,
                                               const std::string& arguments);
    // The value's text; empty when it is missing (logged at fine) or unreadable (reported).
    std::string readValue(const std::string& key, const char* name);
    void logSystemError(const std::string& text, uint32_t code);

    util::Log* log_;
    platform::Registry registry_;
    bool pending_ = true;
};

}  // namespace technology::dotnet
