/*
 * Connects the agent to the PHP engine as an extension. get_module hands over a record whose
 * callbacks the engine then runs: globals constructor, module start-up, request start-up,
 * post-deactivate, module shutdown. Start-up binds the engine's symbols, decides whether this
 * process is monitored, installs the hooks and creates the sub-agent core; each request then wires
 * its thread's globals to that core. Process-wide state lives in process(), per-thread state in
 * PhpAgentGlobals, and process().defaults carries start-up decisions to threads made later. The
 * module callbacks run inside guardEntry with a fallback result.
 */
#include "technology/webserver/php/PhpExtension.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "platform/Thread.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/EngineHooks.h"
#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/ExecutorCalls.h"
#include "technology/webserver/php/HandlerTables.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpBuild.h"
#include "technology/webserver/php/PhpRequest.h"
#include "technology/webserver/php/db/DatabaseThreadSetup.h"
#include "technology/webserver/php/web/EngineWebCalls.h"
#include "util/Apr.h"
#include "util/AprPool.h"
#include "util/BuildInfo.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::php {

namespace {

constexpr const char* SOURCE = "src\\technology\\webserver\\php\\PhpExtension";
constexpr const char* CLASS_NAME = "qvExtClass";

util::EntrySite at(const char* name, int line) { return {name, SOURCE, line, util::EntrySite::STANDARD_ERROR}; }
// Given to guardEntry as a function rather than a value, because the log exists only between
// createCore and moduleShutdown; outside that span this yields null.
util::Log* processLog() { return process().log; }

#if QV_ZEND_ZTS
// The engine writes the id here through the pointer in moduleRecord when it registers the module.
// Until then it is 0, which globalsOf reads as "no globals yet".
int globalsId = 0;
PhpAgentGlobals* globalsOf(void*** context) {
    return context == nullptr || globalsId == 0 ? nullptr : zend::tsResource<PhpAgentGlobals>(context, globalsId);
}
#else
// Raw bytes without a constructed object: globalsConstructor builds the globals in them and
// globalsDestructor ends them. processGlobals is non-null only between those two calls, so readers
// test it rather than use the storage directly.
alignas(PhpAgentGlobals) unsigned char globalsStorage[sizeof(PhpAgentGlobals)];
PhpAgentGlobals* processGlobals = nullptr;
#endif

// The globals of the thread an entry runs on.
#if QV_ZEND_ZTS
#define QV_GLOBALS() globalsOf(tsrm_ls)
#else
// The thread-safe variant needs a variable named tsrm_ls in scope, so it works only in functions
// that take the engine's context parameter. postDeactivate has none and goes through
// currentGlobals instead.
#define QV_GLOBALS() processGlobals
#endif

// What a thread's globals take over from module start-up.
void adoptProcessDefaults(PhpAgentGlobals& globals) {
    // The defaults are filled at the end of moduleStartup. Globals built before that copy the
    // initial values and are then set by moduleStartup itself; globals of threads started later
    // get the finished decisions here. The core pointer is shared, not owned, so all threads
    // report through the one core in process().
    const PhpAgentGlobals& defaults = process().defaults;
    globals.isFpm = defaults.isFpm;
    globals.isCgi = defaults.isCgi;
    globals.cliDisabled = defaults.cliDisabled;
    globals.useAgentForCmdLine = defaults.useAgentForCmdLine;
    globals.apacheVersion = defaults.apacheVersion;
    globals.tauuid = defaults.tauuid;
    globals.opcacheIndex = defaults.opcacheIndex;
    globals.core = defaults.core;
}

// The name length counts the terminating zero (sizeof of the literal) while the value length does
// not: "3" is given as 1. A null value means the setting has no default. The row with the null
// name ends the table, so new settings go before it.
zend::zend_ini_entry iniEntries[] = {
    {0, zend::PHP_INI_ALL, INI_START_MASTER_AGENT, sizeof("qvphpagent.startMasterAgent"), nullptr, nullptr, nullptr,
     nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_AUTOSENSOR_RATE, sizeof("qvphpagent.autosensor.rate"), nullptr, nullptr, nullptr,
     nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_USE_AGENT_FOR_CMD_LINE, sizeof("qvphpagent.useAgentForCmdLine"), nullptr, nullptr,
     nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_TAUUID, sizeof("qvphpagent.TAUUID"), nullptr, nullptr, nullptr, nullptr, "", 0, nullptr,
     0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_ENABLE_USER_FUNCTIONS, sizeof("qvphpagent.enableUserFunctions"), nullptr, nullptr,
     nullptr, nullptr, "1", 1, nullptr, 0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_APACHE_VERSION, sizeof("qvphpagent.apacheVersion"), nullptr, nullptr, nullptr, nullptr,
     "", 0, nullptr, 0, 0, 0, nullptr},
    {0, zend::PHP_INI_ALL, INI_OPCACHE_INDEX, sizeof("qvphpagent.opcacheIndex"), nullptr, nullptr, nullptr, nullptr,
     "3", 1, nullptr, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr},
};

// qvphpagent.opcacheIndex: a slot of the op array's reserved pointers; anything else is reported
// and the default slot used.
int32_t opcacheIndexOf(const char* text) {
    // An unset or empty setting is normal and takes the default without a warning.
    if (text == nullptr || *text == '\0') return DEFAULT_OPCACHE_INDEX;
    char* end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so a value left
    // by an earlier call would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number in range. "3" leaves end on the terminating zero and is
    // taken; "3x" stops at the x, "abc" leaves end at text, "-1" is below the range, and a number
    // too long for a long sets errno. Those four get the warning and the default.
    if (errno == 0 && end != text && *end == '\0' && value >= 0 && value < OPCACHE_SLOTS) {
        return static_cast<int32_t>(value);
    }
    // At most 40 characters of the setting are quoted, and snprintf cuts the line at the buffer's
    // end, so a long ini value cannot overrun it.
    char line[200];
    std::snprintf(line, sizeof(line), "%s = \"%.40s\" is not a slot from 0 to %ld; using %ld", INI_OPCACHE_INDEX, text,
                  OPCACHE_SLOTS - 1, DEFAULT_OPCACHE_INDEX);
    // The log does not exist yet when the settings are read, since createCore runs later;
    // reportPendingWarnings delivers the line afterwards.
    process().pendingWarnings.emplace_back(line);
    return DEFAULT_OPCACHE_INDEX;
}

// The engine hooks other than the execute hook (the build's own unit has that one): each hands
// over to the hook it replaced.
zend::zend_op_array* compileFileHook(zend::zend_file_handle* handle, int type QV_ZEND_TS_PARAM) {
    return runCompileFileHook(handle, type, process().previousCompileFile QV_ZEND_TS_ARG);
}

void exceptionHook(zend::zval* exception QV_ZEND_TS_PARAM) {
    runExceptionHook(exception, process().previousExceptionHook QV_ZEND_TS_ARG);
}

// This callback's signature carries no thread context, unlike the two hooks above, so nothing is
// passed on in a thread-safe build.
void errorCallback(int type, const char* file, unsigned int line, const char* format, va_list arguments) {
    runErrorCallback(type, file, line, format, arguments, process().previousErrorCallback);
}

void installEngineHooks(bool userFunctions) {
    Engine& e = engine();
    PhpProcess& p = process();
    // A second installation would save our own hooks as the previous ones, and each hook would
    // then hand over to itself without end.
    if (p.hooksInstalled) return;
    // Hooking execution is optional because it concerns user functions only; the compile,
    // exception and error hooks are installed whatever the setting says.
    if (userFunctions) installExecuteHook(e.executeHook);
    // Each old pointer is saved before it is overwritten, since the hook reads it from process()
    // at every call. It may be null where the engine had no hook set, and is passed on as it is.
    p.previousCompileFile = *e.compileFile;
    *e.compileFile = &compileFileHook;
    p.previousExceptionHook = *e.throwExceptionHook;
    *e.throwExceptionHook = &exceptionHook;
    p.previousErrorCallback = *e.errorCallback;
    *e.errorCallback = &errorCallback;
    p.hooksInstalled = true;
}

void registerClass(QV_ZEND_TS_ONLY_PARAM) {
    const zend::EngineLayout& layout = zend::engineLayout(thisBuild().version);
    // The size of a class entry depends on the engine version, so the entry is built in a zeroed
    // buffer of fixed size, aligned for pointers, instead of a declared structure. An engine whose
    // entry needs more than 1024 bytes simply gets no class.
    alignas(void*) static unsigned char record[1024];
    if (layout.classEntrySize > sizeof(record)) return;
    std::memset(record, 0, sizeof(record));
    auto* entry = reinterpret_cast<zend::zend_class_entry*>(record);
    entry->type = zend::ZEND_INTERNAL_CLASS;
    entry->name = engine().intern(CLASS_NAME QV_ZEND_TS_ARG);
    entry->nameLength = static_cast<unsigned int>(std::strlen(CLASS_NAME));
    const zend::zend_function_entry* functions = qvExtClass_functions;
    // The function table's place also varies by version, so the pointer itself (not the table) is
    // copied to the offset the layout gives.
    std::memcpy(record + layout.classFunctionsOffset, &functions, sizeof(functions));
    engine().registerInternalClass(entry QV_ZEND_TS_ARG);
}

// Must run after createCore, which sets the log. When the core could not start the log is null and
// the lines go to standard error; the list is emptied either way, so no line is reported twice.
void reportPendingWarnings(util::Log* log) {
    PhpProcess& p = process();
    for (const std::string& line : p.pendingWarnings) {
        if (log != nullptr) {
            util::Log::logAt(log, util::Log::WARNING, "%s", line.c_str());
        } else {
            std::fprintf(stderr, "qvphpagent: %s\n", line.c_str());
        }
    }
    p.pendingWarnings.clear();
}

void createCore(PhpAgentGlobals& globals, SapiType sapi, uint32_t parentPid) {
    PhpProcess& p = process();
    const PhpBuild& build = thisBuild();
    ws::SubAgentParameters parameters;
    parameters.moduleName = build.agentName;
    parameters.launchMaster = engine().iniNumber(INI_START_MASTER_AGENT) != 0;
    parameters.technology = build.technology;
    // The core gets the address of the handler in the start-up thread's globals, not a handler of
    // its own.
    parameters.customCrashHandler = &globals.crashHandler;
    if (sapi == SapiType::FPM) globals.isFpm = true;
    if (sapi == SapiType::CGI) {
        globals.isCgi = true;
        // A CGI process derives its id from its parent, so processes started by the same parent
        // with the same technology arrive at the same id.
        parameters.slaveId = static_cast<int64_t>(cgiSubAgentId(build.technology, parentPid));
    }
    // A failure here must not stop PHP. The catch also covers a core that was created but could
    // not send its properties: it is destroyed, and the log pointer taken from it is cleared with
    // it. With process().core null, requestStartup returns at once for every request.
    try {
        p.core = ws::createSubAgentCore(parameters);
        p.log = p.core->getLog();
        p.core->sendSubAgentProperties();
    } catch (const std::exception& e) {
        p.core.reset();
        p.log = nullptr;
        std::fprintf(stderr, "qvphpagent: the sub-agent could not start (%s); PHP runs unmonitored\n", e.what());
    }
    // A borrowed pointer, null after a failure; moduleShutdown clears it before the core is
    // destroyed.
    globals.core = p.core.get();
}

// The thread's database state, made (with the engine's object-store lookup bound) at its first
// use: module start-up for the thread that runs it, else the thread's first request; its pool
// events go through the thread's sender once there is one.
DatabaseThread& databaseThreadOf(PhpRequestObjects& objects, const zend::EngineLayout& layout) {
    if (!objects.databaseThread) {
        objects.databaseThread = std::make_unique<DatabaseThread>();
        bindDatabaseEngine(*objects.databaseThread, layout);
    }
    // At module start-up there may be no sender yet, so the pool events stay null and a later call
    // makes them. That is why the pointer is assigned again at every call and not only when the
    // database state is created.
    if (!objects.poolEvents && objects.sender) objects.poolEvents = std::make_unique<SenderPoolEvents>(*objects.sender);
    objects.databaseThread->poolEvents = objects.poolEvents.get();
    return *objects.databaseThread;
}

int moduleStartup(int, int moduleNumber QV_ZEND_TS_PARAM) {
    // The early exits return SUCCESS too: an agent that cannot or should not run must leave PHP
    // itself working. Only a run that gets as far as createCore can leave a core behind, and
    // requests do nothing without one.
    return util::guardEntry<int>(at("qvphpagent MINIT", __LINE__), processLog, zend::SUCCESS, [&]() -> int {
        PhpProcess& p = process();
        // Records the process that ran start-up, against which ownershipCheck later compares the
        // current process id.
        p.ownership.claim(static_cast<uint32_t>(platform::currentProcessId()));
        const PhpBuild& build = thisBuild();
        util::String missing;
        // Everything below calls through engine(), so the binding comes first, and a missing
        // symbol ends start-up before any hook or setting is touched.
        if (!engine().bind(zend::engineLayout(build.version), missing)) {
            std::fprintf(stderr, "qvphpagent: the engine has no %s; the agent stays inactive\n", missing.c_str());
            return zend::SUCCESS;
        }
        PhpAgentGlobals* globals = QV_GLOBALS();
        if (globals == nullptr) {
            std::fprintf(stderr, "qvphpagent: the engine gave the extension no globals; the agent stays inactive\n");
            return zend::SUCCESS;
        }
        const SapiType sapi = sapiTypeOf(engine().sapiModule->name);
        const uint32_t parent = parentProcessCheck(sapi == SapiType::CGI, nullptr);
        // This exit comes before started is set and before the settings are registered, so
        // moduleShutdown has nothing to undo and returns at once.
        if (sapi != SapiType::CLI && sapi != SapiType::CGI && parent != 0) {
            p.startup = Startup::INERT;
            return zend::SUCCESS;
        }
        p.started = true;
        // The settings must be registered before iniNumber and iniText read them; the command-line
        // switch on the next line already depends on it.
        engine().registerIniEntries(iniEntries, moduleNumber QV_ZEND_TS_ARG);
        globals->useAgentForCmdLine = engine().iniNumber(INI_USE_AGENT_FOR_CMD_LINE) != 0;
        registerClass(QV_ZEND_TS_ONLY_ARG);
        p.startup = decideStartup(sapi, parent, globals->useAgentForCmdLine);
        if (p.startup == Startup::CLI_DISABLED) {
            globals->cliDisabled = true;
            // Copied before returning so that globals built later are marked disabled too;
            // requestStartup and postDeactivate test that flag.
            p.defaults = *globals;
            return zend::SUCCESS;
        }
        globals->apacheVersion = apacheVersionOf(engine().iniText(INI_APACHE_VERSION));
        globals->opcacheIndex = opcacheIndexOf(engine().iniText(INI_OPCACHE_INDEX));
        const char* tauuid = engine().iniText(INI_TAUUID);
        globals->tauuid = tauuid != nullptr ? tauuid : "";
        p.userFunctions = engine().iniNumber(INI_ENABLE_USER_FUNCTIONS) != 0;
        installEngineHooks(p.userFunctions);
        // The order is fixed: APR before its first pool, and the pool before the mutex that is
        // allocated from it.
        util::initializeApr();
        p.pool = std::make_unique<util::AprPool>(static_cast<apr_pool_t*>(nullptr), "qvphpagent");
        p.replaceInternalMethodsMutex = std::make_unique<util::Mutex>(p.pool->getPool(), "ReplaceInternalMethodsMutex");
        installEngineSiteReader();
        createCore(*globals, sapi, parent);
        databaseThreadOf(globals->request, zend::engineLayout(build.version));
        // Taken only after createCore, which sets the core pointer and the FPM and CGI marks in
        // these globals. Copied earlier, later threads would start without them.
        p.defaults = *globals;
        reportPendingWarnings(p.log);
        if (p.log != nullptr) {
            p.log->logAligned(util::Log::INFO, 30, "PHP User Functions", "%s",
                              p.userFunctions ? "enabled" : "disabled");
        }
        return zend::SUCCESS;
    });
}

// A server may run start-up in one process and then fork its workers, which inherit the claim and
// the core. requestStartup and moduleShutdown therefore come through here before they work with
// the core. The autosensor factory is looked up, not created, so a process without one stays
// without.
void ownershipCheck() {
    PhpProcess& p = process();
    p.ownership.check(static_cast<uint32_t>(platform::currentProcessId()), [&p] {
        if (p.core) p.core->checkForFork(true);
        if (autosensor::Factory* factory = autosensor::existingFactory()) factory->checkFork();
    });
}

int moduleShutdown(int, int moduleNumber QV_ZEND_TS_PARAM) {
    return util::guardEntry<int>(at("qvphpagent MSHUTDOWN", __LINE__), processLog, zend::SUCCESS, [&]() -> int {
        PhpProcess& p = process();
        if (!p.started || p.startup == Startup::CLI_DISABLED) return zend::SUCCESS;
        ownershipCheck();
        engine().unregisterIniEntries(moduleNumber QV_ZEND_TS_ARG);
        const SapiType sapi = sapiTypeOf(engine().sapiModule->name);
        // As at start-up: only a server's controlling process keeps its hands off.
        if (sapi != SapiType::CLI && sapi != SapiType::CGI && parentProcessCheck(sapi == SapiType::CGI, p.log) != 0) {
            return zend::SUCCESS;
        }
        util::Log::logAt(p.log, util::Log::FINE, "QuorVanel PHP Agent module shutdown");
        PhpAgentGlobals* globals = QV_GLOBALS();
        // Teardown runs from users to owner: the autosensor pointer goes before its factory, the
        // factory before the core, and the borrowed core and log pointers are nulled before the
        // core is destroyed. guardEntry may still ask processLog afterwards and then gets null
        // instead of a dead log.
        if (globals != nullptr) globals->autosensor = nullptr;
        autosensor::deleteFactory();
        if (globals != nullptr) globals->core = nullptr;
        p.defaults.core = nullptr;
        p.log = nullptr;
        p.core.reset();
        return zend::SUCCESS;
    });
}

// The symbol table of the calling thread's executor globals; null when the engine gave none.
const zend::HashTable* symbolTable(QV_ZEND_TS_ONLY_PARAM) {
    const Engine& bound = engine();
    const void* globals = threadGlobals(bound.executorGlobals, bound.executorGlobalsId QV_ZEND_TS_ARG);
    if (globals == nullptr) return nullptr;
    // The executor globals are laid out differently in each engine version, so the table is
    // reached by a byte offset from the layout and not through a declared member.
    return reinterpret_cast<const zend::HashTable*>(static_cast<const char*>(globals) +
                                                    zend::engineLayout(thisBuild().version).executorSymbolTableOffset);
}

// The Apache request record of the running request: under an Apache handler SAPI only (another
// SAPI's server context is no Apache context), from the SAPI globals' server context; null when
// there is none.
const void* apacheRequestRecord(QV_ZEND_TS_ONLY_PARAM) {
    const Engine& bound = engine();
    // Only the first six characters are compared, so "apache2handler" and "apache2filter" both
    // pass while "fpm-fcgi" gives null. The cast further down relies on this test, because the
    // server context is an untyped pointer.
    if (bound.sapiModule == nullptr || bound.sapiModule->name == nullptr ||
        std::strncmp(bound.sapiModule->name, "apache", 6) != 0) {
        return nullptr;
    }
    const void* globals = threadGlobals(bound.sapiGlobals, bound.sapiGlobalsId QV_ZEND_TS_ARG);
    if (globals == nullptr) return nullptr;
    const auto* context = static_cast<const zend::ApacheServerContext*>(
        static_cast<const zend::SapiGlobalsStart*>(globals)->serverContext);
    return context != nullptr ? context->requestRecord : nullptr;
}

// The SAPI's header replacement for the response tag; empty when the engine has none.
ResponseHeaderOp responseHeaderOp(QV_ZEND_TS_ONLY_PARAM) {
    // The result outlives this call, so the lambda captures the function pointer (and the thread
    // context) by value.
    const zend::SapiHeaderOp op = engine().sapiHeaderOp;
    if (op == nullptr) return ResponseHeaderOp();
#if QV_ZEND_ZTS
    return [op, tsrm_ls](const util::String& line) {
        // The header only points at the line's characters, which the caller keeps alive during the
        // call. The 0 is the response code, meaning that no status is set along with the header.
        zend::sapi_header_line header{line.c_str(), static_cast<unsigned int>(line.length()), 0};
        op(zend::SAPI_HEADER_REPLACE, &header, tsrm_ls);
    };
#else
    return [op](const util::String& line) {
        zend::sapi_header_line header{line.c_str(), static_cast<unsigned int>(line.length()), 0};
        op(zend::SAPI_HEADER_REPLACE, &header);
    };
#endif
}

// The instrumented calls' engine side for the thread's globals; the engine's tables for the
// replacement of handlers.
HandlerScope prepareCalls(PhpAgentGlobals& globals QV_ZEND_TS_PARAM) {
    PhpRequestObjects& objects = requestObjects(globals);
    const zend::EngineLayout& layout = zend::engineLayout(thisBuild().version);
    // The call engine and the events object are made at the thread's first request and kept for
    // the later ones; the wiring below is repeated at every request.
    if (!objects.callEngine) {
        objects.callEngine = std::make_unique<ExecutorCallEngine>(layout, zend::executorLayout(thisBuild().version),
                                                                  objects.sender.get());
    }
    if (!objects.callEvents) objects.callEvents = std::make_unique<SenderCallEvents>(*objects.sender);
    SensorThread& thread = *objects.sensorThread;
    // The sensor thread holds plain pointers to objects owned by the same request objects, so they
    // must not be replaced without setting these again.
    thread.engine = objects.callEngine.get();
    thread.events = objects.callEvents.get();
    const Engine& bound = engine();
    ValueFormat& format = thread.format;
    format.layout = &layout;
    format.resourceTypeName = bound.resourceTypeName;
    format.hashDestroy = bound.hashDestroy;
    format.engineFree = bound.engineFree;
#if QV_ZEND_ZTS
    format.tsrm_ls = tsrm_ls;
#endif
    // Makes this state the one the thread's instrumented calls find. globalsDestructor withdraws
    // it before the object is freed.
    setCurrentSensorThread(&thread);
    DatabaseThread& database = databaseThreadOf(objects, layout);
    database.log = process().log;
    setCurrentDatabaseThread(&database);
    if (!objects.opArrayCache) {
        // The thread's first request: an encoder loader owns the op arrays; an opcode cache
        // shares them between requests.
        globals.suppressOpcodeManipulation = bound.iniNumber("zend_loader.enable") != 0;
        objects.opArrayCache =
            std::make_unique<OpArrayCache>(globals.opcacheIndex, layout, zend::executorLayout(thisBuild().version));
        // Map mode is on only with the opcode cache enabled and no loader: opcache.enable=1 with
        // zend_loader.enable=0 turns it on, while both at 1 leave it off. It is decided once per
        // thread, so later changes to the two settings have no effect here.
        objects.opArrayCache->setMapMode(!globals.suppressOpcodeManipulation && bound.iniNumber("opcache.enable") != 0);
    }
    // The member is held by a base type; the downcast is valid because the object is created above
    // as an ExecutorCallEngine. requestStartup relies on the same.
    auto& calls = static_cast<ExecutorCallEngine&>(*objects.callEngine);
    HandlerScope scope;
    scope.functionTable = calls.functionTable();
    scope.classTable = calls.classTable();
    scope.layout = &layout;
    scope.replacement = &replacementHandler;
    scope.originals = &originalHandlers();
    return scope;
}

int requestStartup(int, int QV_ZEND_TS_PARAM) {
    return util::guardEntry<int>(at("qvphpagent RINIT", __LINE__), processLog, zend::SUCCESS, [&]() -> int {
        PhpAgentGlobals* globals = QV_GLOBALS();
        PhpProcess& p = process();
        // Covers the disabled command line, the inert server process and a core that failed to
        // start; nothing of the request is touched in these cases.
        if (globals == nullptr || globals->cliDisabled || !p.core) return zend::SUCCESS;
        // The baseline is taken before the agent prepares its own objects for the request;
        // postDeactivate supplies the peak that goes with it.
        globals->memoryAtStart = static_cast<int32_t>(engine().memoryUsage(0 QV_ZEND_TS_ARG));
        globals->memoryFatal = false;
        ownershipCheck();
        // An engine with just-in-time auto globals creates $_SERVER only when asked for it.
        engine().isAutoGlobal("_SERVER", sizeof "_SERVER" - 1 QV_ZEND_TS_ARG);
        const ServerVariables server(symbolTable(QV_ZEND_TS_ONLY_ARG), zend::engineLayout(thisBuild().version));
        // Has to come before startRequest, which receives the handler scope, and before
        // startWebRequest, which dereferences the call engine created here.
        const HandlerScope handlers = prepareCalls(*globals QV_ZEND_TS_ARG);
        const int started = startRequest(*globals, *p.core, server, apacheRequestRecord(QV_ZEND_TS_ONLY_ARG),
                                         p.replaceInternalMethodsMutex.get(), &handlers,
                                         responseHeaderOp(QV_ZEND_TS_ONLY_ARG));
        PhpRequestObjects& objects = globals->request;
        // The result of startRequest is kept and returned only after the web part has been set up.
        // Bit 0 of catchAllFlags is read here, after startRequest has had the globals.
        startWebRequest(*objects.sender, static_cast<ExecutorCallEngine&>(*objects.callEngine),
                        zend::engineLayout(thisBuild().version), p.core->getLog(), (globals->catchAllFlags & 1u) != 0);
        return started;
    });
}

// Nothing is done here on purpose of order: the request is closed in postDeactivate, which the
// engine calls later, after the modules' request shutdown functions.
int requestShutdown(int, int QV_ZEND_TS_PARAM_UNUSED) { return zend::SUCCESS; }

int postDeactivate() {
    return util::guardEntry<int>(at("qvphpagent post-deactivate", __LINE__), processLog, 0, [&]() -> int {
        PhpAgentGlobals* globals = currentGlobals();
        if (globals == nullptr || globals->cliDisabled) return 0;
        const Engine& bound = engine();
#if QV_ZEND_ZTS
        // An engine without the peak function leaves the pointer null, and the peak is then
        // reported as 0. The argument 0 asks for the memory in use by the script, the same measure
        // as memoryAtStart, so the two can be compared.
        const size_t peak = bound.memoryPeakUsage != nullptr ? bound.memoryPeakUsage(0, threadContext()) : 0;
#else
        const size_t peak = bound.memoryPeakUsage != nullptr ? bound.memoryPeakUsage(0) : 0;
#endif
        return endRequest(*globals, static_cast<int32_t>(peak));
    });
}

void moduleInfo(zend::zend_module_entry* QV_ZEND_TS_PARAM_UNUSED) {
    util::guardEntry(at("qvphpagent MINFO", __LINE__), processLog, [&] {
        Engine& e = engine();
        // The engine's functions are bound only in moduleStartup; if a symbol was missing there,
        // the table functions cannot be relied on and no section is printed.
        if (!e.complete) return;
        e.infoTableStart();
        e.infoTableRow(2, "Agent support", "enabled");
        e.infoTableRow(2, "Version", util::BuildInfo::getVersionString());
        PhpProcess& p = process();
        if (p.core && p.log != nullptr) {
            const util::String file = p.log->getFileName();
            e.infoTableRow(2, "Log file", file.c_str());
        }
        e.infoTableEnd();
    });
}

void globalsConstructor(void* storage QV_ZEND_TS_PARAM) {
    util::guardEntry(at("qvphpagent globals constructor", __LINE__), processLog, [&] {
        // The engine supplies uninitialised storage of globalsSize bytes, so the object is
        // constructed in place and never deleted, only destroyed by globalsDestructor.
        auto* globals = new (storage) PhpAgentGlobals();
        adoptProcessDefaults(*globals);
#if QV_ZEND_ZTS
        noteEngineThread(tsrm_ls);
#else
        processGlobals = globals;
#endif
    });
}

void globalsDestructor(void* storage QV_ZEND_TS_PARAM_UNUSED) {
    util::guardEntry(at("qvphpagent globals destructor", __LINE__), processLog, [&] {
        auto* globals = static_cast<PhpAgentGlobals*>(storage);
        // The current pointers are withdrawn only when they refer to the globals being destroyed,
        // since in a thread-safe build the destructor may run on a thread that has other state
        // current. This must precede the destructor call, which frees the objects.
        if (currentSensorThread() != nullptr && currentSensorThread() == globals->request.sensorThread.get()) {
            setCurrentSensorThread(nullptr);
        }
        if (currentDatabaseThread() != nullptr && currentDatabaseThread() == globals->request.databaseThread.get()) {
            setCurrentDatabaseThread(nullptr);
        }
        globals->~PhpAgentGlobals();
#if QV_ZEND_ZTS
        forgetEngineThread();
#else
        processGlobals = nullptr;
#endif
    });
}

void returnNull(zend::zval* value) {
    if (value != nullptr) value->type = zend::IS_NULL;
}

void entered(int argumentCount, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM) {
    util::guardEntry(at("qvphpagent_entered", __LINE__), processLog, [&] {
        Engine& e = engine();
        // Set before the early return, so the script gets null even when the engine is not fully
        // bound.
        returnNull(returnValue);
        if (!e.complete) return;
        // Prints the memory in use and the memory taken from the system, in that order. This goes
        // to the process's standard output, while the passed string below goes through the
        // engine's own printf.
        std::printf("qvphpagent_entered usage:%u/%u\n", static_cast<unsigned>(e.memoryUsage(0 QV_ZEND_TS_ARG)),
                    static_cast<unsigned>(e.memoryUsage(1 QV_ZEND_TS_ARG)));
        std::fflush(stdout);
        char* text = nullptr;
        int length = 0;
        // The bar in "|s" makes the string optional: a call without arguments parses successfully
        // and leaves text null, so the second line is not printed.
        if (e.parseParameters(argumentCount QV_ZEND_TS_ARG, "|s", &text, &length) == zend::SUCCESS && text != nullptr) {
            e.printf("passed string: %s\n", text);
        }
    });
}

void left(int, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    util::guardEntry(at("qvphpagent_left", __LINE__), processLog, [&] {
        std::printf("qvphpagent_left\n");
        std::fflush(stdout);
        returnNull(returnValue);
    });
}

void methodOrFalse(const char* name, int argumentCount, zend::zval* returnValue) {
    // A call with any argument yields the boolean false and prints nothing. Without arguments the
    // method's name is printed and the return value is left as the engine set it.
    if (argumentCount != 0) {
        if (returnValue != nullptr) {
            returnValue->type = zend::IS_BOOL;
            returnValue->value.lval = 0;
        }
        return;
    }
    std::printf("\tqvExtClass::%s\n", name);
    std::fflush(stdout);
}

void classConstruct(int argumentCount, zend::zval* returnValue, zend::zval**, zend::zval*,
                    int QV_ZEND_TS_PARAM_UNUSED) {
    util::guardEntry(at("qvExtClass::__construct", __LINE__), processLog,
                     [&] { methodOrFalse("__construct", argumentCount, returnValue); });
}

void classDestruct(int argumentCount, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    util::guardEntry(at("qvExtClass::__destruct", __LINE__), processLog,
                     [&] { methodOrFalse("__destruct", argumentCount, returnValue); });
}

}  // namespace

// Depends only on its arguments. A server process with a non-zero parent check is INERT; CLI
// without the switch is CLI_DISABLED, with it MONITORED; CGI is MONITORED whatever the parent
// check says.
Startup decideStartup(SapiType sapi, uint32_t parentCheck, bool useAgentForCmdLine) {
    if (sapi != SapiType::CLI && sapi != SapiType::CGI && parentCheck != 0) return Startup::INERT;
    if (sapi == SapiType::CLI && !useAgentForCmdLine) return Startup::CLI_DISABLED;
    return Startup::MONITORED;
}

int32_t apacheVersionOf(const char* text) {
    // The length test comes before text[2] is read. The result is the character code of the minor
    // digit, not its number: "2.4.57" gives '4', which is 52. "2.3", "1.3" and "2." give
    // APACHE_NOT_GIVEN, and whatever follows the third character is ignored.
    if (text == nullptr || std::strlen(text) < 3 || text[0] != '2' || text[1] != '.') {
        return PhpAgentGlobals::APACHE_NOT_GIVEN;
    }
    return text[2] == '0' || text[2] == '2' || text[2] == '4' ? text[2] : PhpAgentGlobals::APACHE_NOT_GIVEN;
}

uint64_t cgiSubAgentId(int32_t technology, uint32_t parentPid) {
    // Technology in the upper 32 bits, parent process in the lower: technology 2 and parent 0x1234
    // give 0x0000000200001234. The two halves cannot overlap.
    return (static_cast<uint64_t>(static_cast<uint32_t>(technology)) << 32) | parentPid;
}

PhpProcess::PhpProcess() = default;
PhpProcess::~PhpProcess() = default;

PhpProcess& process() {
    // Never destroyed: the engine may call in while the process's static objects go.
    static PhpProcess* state = new PhpProcess();
    return *state;
}

PhpAgentGlobals* currentGlobals() {
#if QV_ZEND_ZTS
    return globalsOf(threadContext());
#else
    return processGlobals;
#endif
}

zend::zend_module_entry* moduleRecord() {
    // Static because the engine keeps the address and writes into the record, such as the module
    // number; it is built once and every call returns the same one.
    static zend::zend_module_entry record = [] {
        const PhpBuild& build = thisBuild();
        zend::zend_module_entry r{};
        // The engine compares the API number, the thread-safety flag and the build id with its own
        // and refuses the module on a mismatch, so these come from the build description.
        r.size = sizeof(zend::zend_module_entry);
        r.zendApi = build.apiNumber;
        r.zendDebug = 0;
        r.zts = build.threadSafe ? 1 : 0;
        r.name = "qvphpagent";
        r.functions = qvphpagent_functions;
        r.moduleStartup = &moduleStartup;
        r.moduleShutdown = &moduleShutdown;
        r.requestStartup = &requestStartup;
        r.requestShutdown = &requestShutdown;
        r.info = &moduleInfo;
        r.version = "0.1";
        r.globalsSize = sizeof(PhpAgentGlobals);
#if QV_ZEND_ZTS
        // Thread-safe engines take the address of an id to fill in, others the address of the
        // storage itself; the same field serves both.
        r.globals = &globalsId;
#else
        r.globals = globalsStorage;
#endif
        r.globalsCtor = &globalsConstructor;
        r.globalsDtor = &globalsDestructor;
        r.postDeactivate = &postDeactivate;
        r.buildId = build.buildId;
        return r;
    }();
    return &record;
}

}  // namespace technology::php

extern "C" {

// The engine reads the table up to the row with the null name, so that row must stay last; the
// same holds for the class's table below.
const platform::host::zend::zend_function_entry qvphpagent_functions[] = {
    {"qvphpagent_entered", &technology::php::entered, nullptr, platform::host::zend::ZEND_UNSPECIFIED_ARGUMENTS, 0},
    {"qvphpagent_left", &technology::php::left, nullptr, platform::host::zend::ZEND_UNSPECIFIED_ARGUMENTS, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const platform::host::zend::zend_function_entry qvExtClass_functions[] = {
    {"__construct", &technology::php::classConstruct, nullptr, platform::host::zend::ZEND_UNSPECIFIED_ARGUMENTS,
     platform::host::zend::ZEND_ACC_PUBLIC | platform::host::zend::ZEND_ACC_CTOR},
    {"__destruct", &technology::php::classDestruct, nullptr, platform::host::zend::ZEND_UNSPECIFIED_ARGUMENTS,
     platform::host::zend::ZEND_ACC_PUBLIC | platform::host::zend::ZEND_ACC_DTOR},
    {nullptr, nullptr, nullptr, 0, 0},
};

// PHP looks this symbol up by name after loading the library, hence the C linkage. It runs before
// any start-up, so there is no log to offer, and the fallback result is null.
platform::host::zend::zend_module_entry* get_module() {
    return util::guardEntry<platform::host::zend::zend_module_entry*>(
        {"get_module", "src\\technology\\webserver\\php\\PhpExtension", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, nullptr,
        [&]() -> platform::host::zend::zend_module_entry* { return technology::php::moduleRecord(); });
}

}  // extern "C"
