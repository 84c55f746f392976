// What the PHP agent sees of a PHP 5.3 to 5.6 engine. There is no PHP 5 engine on this platform:
// these are this project's own declarations of the records, globals and functions the agent
// reads and calls, in the binary form the engine hands out. Layouts that differ between the
// engine versions are chosen by a version constant (see EngineVersion); everything else is common.
//
// The engine (or the test driver that plays one) provides the functions declared extern "C" here;
// an extension resolves them in the process when it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::host::zend {

// The engine's results of start-up and request functions.
constexpr int SUCCESS = 0;
constexpr int FAILURE = -1;

struct zend_ini_entry;
struct zend_module_dep;
struct zend_function_entry;

// Module start-up and shut-down, request start-up and shut-down: (type, module number).
using ModuleFunction = int (*)(int type, int moduleNumber);
struct zend_module_entry;
using InfoFunction = void (*)(zend_module_entry* module);
using GlobalsFunction = void (*)(void* globals);
using PostDeactivateFunction = int (*)();

// The module record an extension's get_module returns.
struct zend_module_entry {
    unsigned short size;
    unsigned int zendApi;
    unsigned char zendDebug;
    unsigned char zts;
    const zend_ini_entry* iniEntry;
    const zend_module_dep* deps;
    const char* name;
    const zend_function_entry* functions;
    ModuleFunction moduleStartup;
    ModuleFunction moduleShutdown;
    ModuleFunction requestStartup;
    ModuleFunction requestShutdown;
    InfoFunction info;
    const char* version;
    size_t globalsSize;
    // Thread-safe engines: the address of the resource id (int*); others: the globals' address.
    void* globals;
    GlobalsFunction globalsCtor;
    GlobalsFunction globalsDtor;
    PostDeactivateFunction postDeactivate;
    int moduleStarted;
    unsigned char type;
    void* handle;
    int moduleNumber;
    const char* buildId;
};
static_assert(sizeof(zend_module_entry) == 168, "the module record is 168 bytes on 64-bit");

// get_module as an extension exports it.
using GetModuleFunction = zend_module_entry* (*)();

}  // namespace platform::host::zend
