/*
 * Resolves the PHP engine's functions and variables by symbol name at run time and gathers them in
 * one process-wide table. Binding fills the table and reports whether the required names were
 * found; the small helpers below then call through it and fall back to a neutral result when their
 * pointer is null. Binding therefore has to come before any use of the helpers that should reach
 * the engine.
 */
#include "technology/webserver/php/Engine.h"

#include <cstring>

#include "platform/Module.h"

namespace technology::php {

namespace {

template <typename T>
bool bindOne(T& target, const char* name, bool required, util::String& missing) {
    // The target is overwritten even when the lookup fails, so an absent optional symbol ends up
    // null, which is what users of that pointer must test for.
    target = reinterpret_cast<T>(platform::findGlobalSymbol(name));
    // Only an empty string is filled, so the caller must pass missing in empty or the first
    // failure goes unrecorded.
    if (target == nullptr && required && missing.isEmpty()) missing = name;
    return target != nullptr || !required;
}

}  // namespace

bool Engine::bind(const zend::EngineLayout& layout, util::String& missing) {
    namespace n = zend::names;
    // Using &= keeps the lookups going after a failure, so one absent name does not leave the
    // later pointers unbound.
    bool ok = true;
    ok &= bindOne(getZendVersion, n::GET_ZEND_VERSION, true, missing);
    ok &= bindOne(registerIniEntries, n::REGISTER_INI_ENTRIES, true, missing);
    ok &= bindOne(unregisterIniEntries, n::UNREGISTER_INI_ENTRIES, true, missing);
    ok &= bindOne(iniLong, n::INI_LONG, true, missing);
    ok &= bindOne(iniStringEx, n::INI_STRING_EX, true, missing);
    ok &= bindOne(registerInternalClass, n::REGISTER_INTERNAL_CLASS, true, missing);
    // The engines before 5.4 intern nothing.
    newInternedString = nullptr;
    if (layout.internedStrings) ok &= bindOne(newInternedString, n::NEW_INTERNED_STRING, true, missing);
    ok &= bindOne(memoryUsage, n::MEMORY_USAGE, true, missing);
    ok &= bindOne(memoryPeakUsage, n::MEMORY_PEAK_USAGE, true, missing);
    ok &= bindOne(isAutoGlobal, n::IS_AUTO_GLOBAL, true, missing);
    ok &= bindOne(printf, n::PHP_PRINTF, true, missing);
    ok &= bindOne(infoTableStart, n::INFO_TABLE_START, true, missing);
    ok &= bindOne(infoTableRow, n::INFO_TABLE_ROW, true, missing);
    ok &= bindOne(infoTableEnd, n::INFO_TABLE_END, true, missing);
    ok &= bindOne(parseParameters, n::PARSE_PARAMETERS, true, missing);
    ok &= bindOne(sapiModule, n::SAPI_MODULE, true, missing);
    ok &= bindOne(executeHook, layout.executeHookName, true, missing);
    ok &= bindOne(compileFile, n::COMPILE_FILE, true, missing);
    ok &= bindOne(throwExceptionHook, n::THROW_EXCEPTION_HOOK, true, missing);
    ok &= bindOne(errorCallback, n::ERROR_CALLBACK, true, missing);
    // Without thread safety the flag is false, so an absent symbol leaves the pointer null and ok
    // unchanged.
    ok &= bindOne(tsResourceEx, n::TS_RESOURCE_EX, QV_ZEND_ZTS != 0, missing);
    ok &= bindOne(resourceTypeName, n::RESOURCE_TYPE_NAME, true, missing);
    ok &= bindOne(hashDestroy, n::HASH_DESTROY, true, missing);
    ok &= bindOne(engineFree, n::ENGINE_FREE, true, missing);
    bindOne(executorGlobals, n::EXECUTOR_GLOBALS, false, missing);
    bindOne(executorGlobalsId, n::EXECUTOR_GLOBALS_ID, false, missing);
    bindOne(coreGlobals, n::CORE_GLOBALS, false, missing);
    bindOne(coreGlobalsId, n::CORE_GLOBALS_ID, false, missing);
    bindOne(raiseError, n::RAISE_ERROR, false, missing);
    bindOne(sapiHeaderOp, n::SAPI_HEADER_OP, false, missing);
    bindOne(sapiGlobals, n::SAPI_GLOBALS, false, missing);
    bindOne(sapiGlobalsId, n::SAPI_GLOBALS_ID, false, missing);
    complete = ok;
    return ok;
}

const char* Engine::iniText(const char* key) const {
    if (iniStringEx == nullptr) return nullptr;
    unsigned char exists = 0;
    // The engine's key length counts the terminating zero: "abc" is passed as 4. The exists flag
    // tells an absent key from one whose value is empty.
    const char* value = iniStringEx(key, static_cast<unsigned int>(std::strlen(key) + 1), 0, &exists);
    return exists != 0 ? value : nullptr;
}

long Engine::iniNumber(const char* key) const {
    return iniLong == nullptr ? 0 : iniLong(key, static_cast<unsigned int>(std::strlen(key) + 1), 0);
}

const char* Engine::intern(const char* text QV_ZEND_TS_PARAM) const {
    // The bound symbol is a variable holding a function pointer, so both the variable's address
    // and its current content can be null.
    if (newInternedString == nullptr || *newInternedString == nullptr) return text;
    return (*newInternedString)(text, static_cast<int>(std::strlen(text) + 1), 0 QV_ZEND_TS_ARG);
}

Engine& engine() {
    static Engine bound;
    return bound;
}

#if QV_ZEND_ZTS
void*** threadContext() {
    Engine& e = engine();
    // Resource id 0 asks for the thread's whole resource table, not a single entry.
    return e.tsResourceEx == nullptr ? nullptr : static_cast<void***>(e.tsResourceEx(0, nullptr));
}
#endif

}  // namespace technology::php
