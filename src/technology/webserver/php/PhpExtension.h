// The PHP extension "qvphpagent": its module record, ini keys, functions and class, and its
// module and request life cycle. Module start-up decides whether the process is monitored at all
// (inert in a server's controlling process and in the command line without
// qvphpagent.useAgentForCmdLine), installs the engine hooks and creates the process's sub-agent
// core under the build's agent name; every request start checks first that the process still
// owns that state (after a fork the child takes it over once).
//
// No exception leaves an engine entry: module start-up and shut-down report success whatever
// happens, so that PHP starts even when monitoring cannot.
//
// Threads: module start-up and shut-down on the engine's main thread; request start, end and the
// PHP functions on the request's thread, each with its own PhpAgentGlobals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Zend5.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/ProcessCheck.h"
#include "technology/webserver/php/ProcessOwnership.h"

namespace util {
class AprPool;
class Log;
class Mutex;
}  // namespace util

namespace technology::ws {
class SubAgentCore;
}

namespace technology::php {

namespace zend = platform::host::zend;

// The ini keys.
inline constexpr const char* INI_START_MASTER_AGENT = "qvphpagent.startMasterAgent";
inline constexpr const char* INI_AUTOSENSOR_RATE = "qvphpagent.autosensor.rate";
inline constexpr const char* INI_USE_AGENT_FOR_CMD_LINE = "qvphpagent.useAgentForCmdLine";
inline constexpr const char* INI_TAUUID = "qvphpagent.TAUUID";
inline constexpr const char* INI_ENABLE_USER_FUNCTIONS = "qvphpagent.enableUserFunctions";
inline constexpr const char* INI_APACHE_VERSION = "qvphpagent.apacheVersion";
inline constexpr const char* INI_OPCACHE_INDEX = "qvphpagent.opcacheIndex";
// An op array has four reserved pointers.
inline constexpr long OPCACHE_SLOTS = 4;
inline constexpr long DEFAULT_OPCACHE_INDEX = 3;

// What module start-up does in a process.
enum class Startup {
    INERT,         // a server's controlling process: nothing registered
    CLI_DISABLED,  // ini keys and class registered, no hooks, no sub-agent
    MONITORED,
};
// The SAPI type, the parent-process check's answer and qvphpagent.useAgentForCmdLine.
Startup decideStartup(SapiType sapi, uint32_t parentCheck, bool useAgentForCmdLine);

// qvphpagent.apacheVersion: '0', '2' or '4' for a text of three characters or more that begins
// with "2." and whose third character is one of them; 'n' otherwise (null too).
int32_t apacheVersionOf(const char* text);

// The sub-agent id shared by every CGI process of one parent.
uint64_t cgiSubAgentId(int32_t technology, uint32_t parentPid);

// The process-wide state.
struct PhpProcess {
    PhpProcess();
    ~PhpProcess();

    ProcessOwnership ownership;
    Startup startup = Startup::INERT;
    bool started = false;  // module start-up ran past its controlling-process check
    bool userFunctions = true;
    // Module start-up's decisions, copied into every thread's globals.
    PhpAgentGlobals defaults;
    zend::CompileFileHook previousCompileFile = nullptr;
    zend::ThrowExceptionHook previousExceptionHook = nullptr;
    zend::ErrorCallback previousErrorCallback = nullptr;
    bool hooksInstalled = false;
    std::unique_ptr<util::AprPool> pool;
    std::unique_ptr<util::Mutex> replaceInternalMethodsMutex;
    std::unique_ptr<ws::SubAgentCore> core;
    util::Log* log = nullptr;
    // Warnings of module start-up before the core's log exists.
    std::vector<std::string> pendingWarnings;
};

PhpProcess& process();

// The module record of this build (get_module's answer).
zend::zend_module_entry* moduleRecord();

// The calling thread's globals (null before the engine constructed them).
PhpAgentGlobals* currentGlobals();

}  // namespace technology::php

extern "C" {
// The extension's functions and its class's methods, exported by name.
__attribute__((visibility("default"))) extern const platform::host::zend::zend_function_entry qvphpagent_functions[];
__attribute__((visibility("default"))) extern const platform::host::zend::zend_function_entry qvExtClass_functions[];
__attribute__((visibility("default"))) platform::host::zend::zend_module_entry* get_module();
}
