// The engine as the extension reaches it: its functions and variables bound by name in the
// process (the engine's library is loaded globally before the extension), and its per-thread
// context in the thread-safe builds.
//
// Threads: bind runs once, from module start-up; the bound table is read-only after it.
#pragma once

#include "platform/host/Zend5.h"
#include "util/String.h"

namespace technology::php {

namespace zend = platform::host::zend;

struct Engine {
    zend::GetZendVersion getZendVersion = nullptr;
    zend::RegisterIniEntries registerIniEntries = nullptr;
    zend::UnregisterIniEntries unregisterIniEntries = nullptr;
    zend::IniLong iniLong = nullptr;
    zend::IniStringEx iniStringEx = nullptr;
    zend::RegisterInternalClass registerInternalClass = nullptr;
    zend::NewInternedString* newInternedString = nullptr;  // the variable; 5.4 on
    zend::MemoryUsage memoryUsage = nullptr;
    zend::MemoryUsage memoryPeakUsage = nullptr;
    zend::IsAutoGlobal isAutoGlobal = nullptr;
    zend::PhpPrintf printf = nullptr;
    zend::InfoTableStart infoTableStart = nullptr;
    zend::InfoTableRow infoTableRow = nullptr;
    zend::InfoTableEnd infoTableEnd = nullptr;
    zend::ParseParameters parseParameters = nullptr;
    zend::sapi_module_struct* sapiModule = nullptr;
    void* executeHook = nullptr;  // zend_execute or zend_execute_ex, by the build's layout
    zend::CompileFileHook* compileFile = nullptr;
    zend::ThrowExceptionHook* throwExceptionHook = nullptr;
    zend::ErrorCallback* errorCallback = nullptr;
    zend::TsResourceEx tsResourceEx = nullptr;
    // For the texts of values: resource type names, temporary tables and copies given back.
    zend::ResourceTypeName resourceTypeName = nullptr;
    zend::HashDestroy hashDestroy = nullptr;
    zend::EngineFree engineFree = nullptr;
    // For the crash report (optional): the executor globals, or in thread-safe engines their
    // resource id.
    void* executorGlobals = nullptr;
    int* executorGlobalsId = nullptr;
    // The core globals (the last error) and the engine's error function (optional: instrumented
    // calls read and raise errors through them).
    void* coreGlobals = nullptr;
    int* coreGlobalsId = nullptr;
    zend::RaiseError raiseError = nullptr;
    // The SAPI's header replacement and globals, or in thread-safe engines their resource id
    // (optional: without them no response tag and no Apache request record).
    zend::SapiHeaderOp sapiHeaderOp = nullptr;
    void* sapiGlobals = nullptr;
    int* sapiGlobalsId = nullptr;

    // Binds every name; missing names the first one that is required and missing.
    bool bind(const zend::EngineLayout& layout, util::String& missing);
    // Every required name was bound.
    bool complete = false;
    // The text of ini key (null when the engine has none) and its number (0 when none).
    const char* iniText(const char* key) const;
    long iniNumber(const char* key) const;
    // Interns text where the engine interns strings, else returns it.
    const char* intern(const char* text QV_ZEND_TS_PARAM) const;
};

// The process's engine, bound by module start-up.
Engine& engine();

#if QV_ZEND_ZTS
// The calling thread's engine context.
void*** threadContext();
#endif

}  // namespace technology::php
