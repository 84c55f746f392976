/*
 * Follows modules from load to unload and installs transformed bodies when their methods are first
 * compiled. At load, the module's path and assembly version go to the collector through the
 * client, and the delta that comes back is replayed into the module's metadata. At compilation,
 * the body waiting in the map is taken out and installed through MethodInfo, while the inlining
 * answer keeps such methods from being merged into their callers. Client and map must both have
 * been created before a load does anything, and a nonzero instrumentation state stops further
 * loads from being sent. The release mutex keeps log-off and module unloading apart.
 */
#include "technology/dotnet/modules/ModuleInstrumentation.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include "agent/Configuration.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/AutoCom.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/modules/DotNetInstrumentorClient.h"
#include "technology/dotnet/modules/DotNetLoadedClasses.h"
#include "technology/dotnet/modules/MetadataDelta.h"
#include "technology/dotnet/modules/MethodInfo.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet::modules {

using namespace platform::host::clr;

namespace {

constexpr const char* MODULES_SOURCE = "src\\technology\\dotnet\\modules\\ModuleInstrumentation.cpp";

// Units of the first read of a module path; a longer path is read again at its length.
constexpr ULONG MODULE_NAME_UNITS = 260;
// Upper bound for the second read in readModuleInfo; a module that reports a longer path is
// refused and no buffer of that size is allocated.
constexpr ULONG MAX_MODULE_NAME_UNITS = 32768;
// Units of the names read for log lines.
constexpr ULONG LOG_NAME_UNITS = 1024;
constexpr ULONG ASSEMBLY_TEXT_UNITS = 260;

// Entries must be lower case, because isCoreModule compares them exactly with a lower-cased file
// name. If one of these modules fails to transform, loadModule stops instrumentation as a whole
// and not just for that module.
const char* const CORE_MODULES[] = {"mscorlib.dll",
                                    "system.dll",
                                    "system.data.dll",
                                    "system.web.dll",
                                    "system.enterpriseservices.dll",
                                    "system.messaging.dll",
                                    "system.servicemodel.dll",
                                    "system.web.services.dll",
                                    "system.windows.forms.dll",
                                    "presentationcore.dll",
                                    "amqmdnet.dll"};

// The part after the last directory separator; both the runtime's '\' and this platform's '/'
// separate.
util::String fileNameOf(const util::String& path) {
    // A missing separator gives a negative index, so the maximum picks the later of the two kinds.
    // For "C:\a/b.dll" the indexes are 2 and 4, and the result is "b.dll"; with neither present
    // the whole path is the file name.
    const int32_t cut = std::max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
    return cut < 0 ? path : path.substring(cut + 1);
}

// loadModule uses this to tell a module loaded from a file from a dynamic assembly, whose name has
// no directory.
bool hasDirectory(const util::String& path) { return path.indexOf('\\') >= 0 || path.indexOf('/') >= 0; }

// The assembly's properties as GetAssemblyProps gives them, with the caller's buffers.
struct AssemblyProps {
    // Set by the runtime to its own data; this object neither copies nor frees it.
    const void* publicKey = nullptr;
    ULONG publicKeyLength = 0;
    ULONG hashAlgorithm = 0;
    WCHAR name[ASSEMBLY_TEXT_UNITS] = {};
    ULONG nameLength = 0;
    WCHAR locale[ASSEMBLY_TEXT_UNITS] = {};
    DWORD processors[16] = {};
    // Room for the 16 entries announced in ulOS, at 12 bytes each.
    uint8_t systems[16 * 12] = {};
    ASSEMBLYMETADATA metadata{};
    DWORD flags = 0;

    // Fills the object from the module's own assembly record. Afterwards metadata points into the
    // locale, processors and systems arrays of this same object, so a copy of the struct would
    // still refer to the original's buffers. The result is the first one that is not S_OK, or that
    // of GetAssemblyProps.
    HRESULT read(IMetaDataAssemblyImport* import) {
        mdToken assembly = 0;
        HRESULT result = import->GetAssemblyFromScope(&assembly);
        if (result != S_OK) return result;
        // The count fields go in as capacities and come back as actual counts, so they are set
        // again before each read.
        metadata = ASSEMBLYMETADATA{};
        metadata.szLocale = locale;
        metadata.cbLocale = ASSEMBLY_TEXT_UNITS;
        metadata.rProcessor = processors;
        metadata.ulProcessor = sizeof processors / sizeof processors[0];
        metadata.rOS = systems;
        metadata.ulOS = 16;
        result = import->GetAssemblyProps(assembly, &publicKey, &publicKeyLength, &hashAlgorithm, name,
                                          ASSEMBLY_TEXT_UNITS, &nameLength, &metadata, &flags);
        // Both texts are later converted up to their terminator, so the last unit is forced to 0
        // in case a name filled its buffer.
        name[ASSEMBLY_TEXT_UNITS - 1] = 0;
        locale[ASSEMBLY_TEXT_UNITS - 1] = 0;
        return result;
    }
};

}  // namespace

// Expects a bare file name that is already lower case; a name with a directory or with capitals
// never matches.
bool ModuleInstrumentation::isCoreModule(const util::String& lowerCaseFileName) {
    for (const char* core : CORE_MODULES) {
        if (std::strcmp(lowerCaseFileName.c_str(), core) == 0) return true;
    }
    return false;
}

void ModuleInstrumentation::noteCodeFromCollector() {
    if (profiler_.getDotNetConfiguration() == nullptr || profiler_.getDotNetConfiguration()->isUseSsl()) return;
    // The exchange lets exactly one caller through, even when several threads load modules or
    // compile methods at once. The flag is set only after the configuration checks, so a call that
    // returns above does not use up the warning.
    if (unauthenticatedCodeWarningGiven_.exchange(true)) return;
    profiler_.logAt(
        util::Log::WARNING,
        "Code received from the collector over an unauthenticated connection; use TLS to authenticate the collector");
}

// Reads path, assembly id and load address with one call, or with two for a long path. A reported
// length of 300 exceeds the first 260 units, so the buffer grows to 300 and the call is repeated;
// a length of 40000 is over the limit, is not read again and ends in the warning below. On false,
// path and nameLength are untouched, but the other two outputs may already have been written.
bool ModuleInstrumentation::readModuleInfo(ModuleID moduleId, util::String& path, AssemblyID& assemblyId,
                                           const uint8_t*& baseAddress, uint32_t& nameLength) {
    if (profiler_.getCorProfilerInfo() == nullptr) return false;
    std::u16string name(MODULE_NAME_UNITS, u'\0');
    ULONG length = 0;
    HRESULT result = profiler_.getCorProfilerInfo()->GetModuleInfo(
        moduleId, &baseAddress, static_cast<ULONG>(name.size()), &length, &name[0], &assemblyId);
    // A path longer than the first buffer is read again whole, never cut to another file's name.
    if (result == S_OK && length > name.size() && length <= MAX_MODULE_NAME_UNITS) {
        name.assign(length, u'\0');
        result = profiler_.getCorProfilerInfo()->GetModuleInfo(moduleId, &baseAddress, static_cast<ULONG>(name.size()),
                                                               &length, &name[0], &assemblyId);
    }
    if (result != S_OK) return false;
    // Reached with a length over the limit, or if the second read reports more than the first did.
    // Using the cut text could match the wrong file name.
    if (length > name.size()) {
        profiler_.logAt(util::Log::WARNING, "Module %" PRIuPTR " has a path of %u characters; it is not instrumented",
                        static_cast<uintptr_t>(moduleId), static_cast<unsigned>(length));
        return false;
    }
    // The conversion below runs up to the terminator, so one must exist within the buffer.
    name.back() = u'\0';
    nameLength = length;
    path = util::String(util::utf16ToUtf8(name.c_str(), -1).c_str());
    return true;
}

// The mutex is taken by logOff and moduleUnloadFinished. Module loads and compilations do not take
// it; they work on the raw client and map pointers.
ModuleInstrumentation::ModuleInstrumentation(Profiler& profiler)
    : profiler_(profiler), releaseMutex_(std::make_unique<util::Mutex>(profiler.getPool(), "AppDomainShutdownMutex")) {}

ModuleInstrumentation::~ModuleInstrumentation() = default;

// Replaces any earlier client, so the returned reference is good until the next createClient or
// release.
DotNetInstrumentorClient& ModuleInstrumentation::createClient() {
    client_ = std::make_unique<DotNetInstrumentorClient>(&profiler_, profiler_.getDotNetConfiguration());
    return *client_;
}

// Until this has run, module loads and compilations return early and inlining is allowed for each
// callee.
void ModuleInstrumentation::createMap() { map_ = std::make_unique<TransformedMethodMap>(profiler_.getLog()); }

// Puts the object back in the state before createMap: loads and compilations find a null map and
// do nothing.
void ModuleInstrumentation::forgetMap() { map_.reset(); }

// Ends the collector session and then empties the map, both under the release mutex so that a
// module unload cannot run in between. The map is cleaned up even when there is no client or the
// log-off fails.
void ModuleInstrumentation::logOff() {
    util::AutoLock<util::Mutex> hold(*releaseMutex_);
    if (client_ != nullptr) {
        // Stays false when logOff throws, so an exception takes the same path as a nonzero result:
        // its text is logged first, then the client's last error.
        bool loggedOff = false;
        try {
            loggedOff = client_->logOff(agent::InstrumentorClient::LOGOFF_SHUTDOWN, false, true, false) == 0;
        } catch (const std::exception& e) {
            profiler_.logAt(util::Log::WARNING, "%s", e.what());
        }
        if (!loggedOff) {
            profiler_.logAt(util::Log::WARNING, "%s", client_->getLastError().what());
            profiler_.logAt(util::Log::WARNING, "Unable to log off from Server");
        } else {
            profiler_.logAt(util::Log::INFO, "Instrumentation channel disconnected");
        }
        profiler_.logAt(util::Log::FINE, "Logoff done");
    }
    // The client and the map stay until destruction: a compilation or module load the runtime
    // still raises on another thread finds an empty map and a closed channel.
    if (map_ != nullptr) map_->cleanup();
}

// Destroys both objects. No callback may still be running, since loadModule and compileMethod hold
// plain pointers to them for their whole duration.
void ModuleInstrumentation::release() {
    client_.reset();
    map_.reset();
}

HRESULT ModuleInstrumentation::moduleLoadStarted(ModuleID moduleId) { return loadModule(moduleId); }

// Decides in order of cost: state and name checks first, then the assembly's properties, and only
// then the round trip to the collector and the replay of its delta. Skipped modules and those the
// collector could not process return S_OK and load unchanged. E_FAIL means the module's path,
// metadata interface or assembly properties could not be read, or that a failed delta's module
// could not be described either.
HRESULT ModuleInstrumentation::loadModule(ModuleID moduleId) {
    const bool debug = profiler_.isDebug();
    if (debug) profiler_.logAt(util::Log::DEBUG, "Profiler::ModuleLoadStarted()");
    if (profiler_.getInstrumentationState() != 0) return S_OK;
    // Without a collector connection at start-up there is no map, and after Shutdown no channel.
    modules::TransformedMethodMap* map = map_.get();
    modules::DotNetInstrumentorClient* client = client_.get();
    // Checked before the client is used, because the client object outlives log-off and its
    // pointer alone does not show that the channel is closed.
    if (map == nullptr || client == nullptr || profiler_.shutdownCalls_.load() != 0) return S_OK;

    util::String path;
    AssemblyID assemblyId = 0;
    const uint8_t* baseAddress = nullptr;
    uint32_t nameLength = 0;
    if (!readModuleInfo(moduleId, path, assemblyId, baseAddress, nameLength)) {
        profiler_.logAt(util::Log::WARNING, "Module info for module %" PRIuPTR " could not be retrieved",
                        static_cast<uintptr_t>(moduleId));
        return E_FAIL;
    }
    // The name as the runtime gave it is logged; matching uses the lower-cased file name. The path
    // keeps its case for the upload, since this platform's file names are case-sensitive.
    const util::String reported = path;
    util::String fileName = fileNameOf(path);
    fileName.toLowerCase();
    util::String lowerPath = path;
    lowerPath.toLowerCase();

    // The first module other than mscorlib.dll sets the flag, and it stays set. This comes before
    // the exclusion and suffix filters, so a module that is skipped below still counts. The
    // release store pairs with the acquire load for threads that read the flag.
    if (!managedAgentInitializationPossible_.load(std::memory_order_acquire) &&
        std::strcmp(fileName.c_str(), "mscorlib.dll") != 0) {
        managedAgentInitializationPossible_.store(true, std::memory_order_release);
        if (debug)
            profiler_.logAt(util::Log::DEBUG,
                            "Profiler::ModuleLoadStarted - managed agent initialization is now possible");
    }
    const bool core = isCoreModule(fileName);

    if (profiler_.getDotNetConfiguration() != nullptr && fileName.length() > 0) {
        // Both the list and the file name are lower-cased, and the list is searched as plain text,
        // so it needs no particular separator between entries.
        util::String excluded = profiler_.getDotNetConfiguration()->getExcludedAssemblies();
        if (excluded.length() > 0) {
            excluded.toLowerCase();
            if (excluded.indexOf(fileName) >= 0) {
                profiler_.logAt(util::Log::FINE, "skipping excluded module: %s", fileName.c_str());
                return S_OK;
            }
        }
    }
    if (debug) profiler_.logAt(util::Log::DEBUG, "Profiler::ModuleLoadStarted: %s", reported.c_str());
    // The suffix tests use the lower-cased path, so "SORT.NLP" is skipped as well.
    if (lowerPath.endsWith(".nlp")) {
        profiler_.logAt(util::Log::FINE, "skipping .nlp module: %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        return S_OK;
    }
    if (lowerPath.endsWith(".winmd")) {
        profiler_.logAt(util::Log::INFO, "skipping .winmd module: %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        return S_OK;
    }
    if (debug) {
        profiler_.logAt(util::Log::DEBUG, "Module Load started ...");
        profiler_.logAt(util::Log::DEBUG, "  Module Name        : %s", reported.c_str());
        profiler_.logAt(util::Log::DEBUG, "  Module ID          : %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        profiler_.logAt(util::Log::DEBUG, "  Module Name Length : %u", static_cast<unsigned>(nameLength));
        profiler_.logAt(util::Log::DEBUG, "  Base Load Address  : %" PRIuPTR, reinterpret_cast<uintptr_t>(baseAddress));
        profiler_.logAt(util::Log::DEBUG, "  Assembly ID        : %" PRIuPTR, static_cast<uintptr_t>(assemblyId));
    }
    // An in-memory module has an empty name.
    if (nameLength <= 1) return S_OK;

    // Read access is enough here, because only the assembly's properties are needed; the replay
    // works through the module's emit interfaces.
    AutoCom<IMetaDataAssemblyImport> import;
    if (!import.open(profiler_.getCorProfilerInfo(), moduleId, ofRead, IID_IMetaDataAssemblyImport)) {
        profiler_.logAt(util::Log::WARNING,
                        "Interface MetaDataAssemblyImport for current module could not be retrieved: %s", path.c_str());
        return E_FAIL;
    }
    // Kept on the heap, which takes more than a kilobyte of buffers off the runtime's callback
    // stack and gives the pointers inside metadata a fixed address.
    auto assembly = std::make_unique<AssemblyProps>();
    if (assembly->read(import.get()) != S_OK) {
        // An unreadable core module ends instrumentation for the process's later modules too; for
        // another module only this load fails.
        if (core) {
            profiler_.logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
            profiler_.setInstrumentationEnabled(Profiler::STATE_TRANSFORMATION_FAILED);
        }
        return E_FAIL;
    }

    util::Bin delta;
    util::TimeProvider* time = profiler_.getTimeProvider();
    // Without a time provider the start value is a placeholder that is never used, as the matching
    // addTransformationTime call is skipped as well.
    const int64_t start = time != nullptr ? time->getTicks() : 0;
    const ASSEMBLYMETADATA& version = assembly->metadata;
    // Passes the map along with the module's identity and receives the delta in the last argument.
    // Zero means success, and success with an empty delta means there is no metadata to change.
    // The version reference points into assembly, which lives until this method returns.
    const int32_t sent =
        client->sendModule(moduleId, path, map, version.usMajorVersion, version.usMinorVersion, version.usBuildNumber,
                           version.usRevisionNumber, profiler_.getPool(), delta);
    if (time != nullptr) profiler_.addTransformationTime(start, time->getTicks());
    if (sent != 0) {
        // Only the log level and wording depend on this. A name such as "Generated" without a
        // separator is expected to fail and is logged as INFO, while "/app/Orders.dll" gives a
        // WARNING.
        if (!hasDirectory(path)) {
            profiler_.logAt(
                util::Log::INFO,
                "Profiler::ModuleLoadStarted(): Cannot process assembly %s. This is expected behavior on dynamic "
                "assemblies.",
                path.c_str());
        } else {
            profiler_.logAt(util::Log::WARNING, "Profiler::ModuleLoadStarted(): Cannot process assembly %s.",
                            path.c_str());
        }
        // A declined request stops instrumentation whichever module it was for; other errors do so
        // only for a core module. The load itself still succeeds, so the application runs with the
        // module as it is.
        if (core || sent == modules::DotNetInstrumentorClient::RESULT_DECLINED) {
            profiler_.logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
            profiler_.setInstrumentationEnabled(Profiler::STATE_TRANSFORMATION_FAILED);
        }
        return S_OK;
    }
    if (delta.getLength() == 0) return S_OK;

    // The replay takes ownership of its argument, so it gets a heap copy of its own; the local
    // delta is destroyed separately.
    modules::MetadataDelta replay(&profiler_, new util::Bin(delta.getData(), delta.getLength()));
    // Preset to failure so that an exception from apply, which leaves this unassigned, reaches the
    // failure handling below.
    HRESULT applied = E_FAIL;
    try {
        applied = replay.apply(profiler_.getLog(), profiler_.getCorProfilerInfo(), moduleId, map);
    } catch (const std::exception& e) {
        // A delta that ends early failed like any other: its module, a core library above all,
        // must not go on half instrumented.
        profiler_.logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    }
    if (applied == S_OK) {
        noteCodeFromCollector();
        return S_OK;
    }
    profiler_.logAt(util::Log::SEVERE, "Metadata manipulation failed: Module will not be instrumented");
    // Records applied before the failure remain in the metadata. For a core module, which other
    // modules build on, instrumentation is therefore stopped altogether.
    if (core) {
        profiler_.logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
        profiler_.setInstrumentationEnabled(Profiler::STATE_TRANSFORMATION_FAILED);
    }
    // The failure has been logged by now, so the load goes on with S_OK if the module could be
    // described, and E_FAIL is returned only if even that did not work.
    return describeFailedModule(moduleId) ? S_OK : E_FAIL;
}

// Logs what identifies a module whose delta failed. Everything is read again from the module id,
// so the caller has nothing to pass on. The module's name is logged before the assembly is opened,
// so a false result can still leave the first two lines in the log.
bool ModuleInstrumentation::describeFailedModule(ModuleID moduleId) {
    util::String path;
    AssemblyID assemblyId = 0;
    const uint8_t* baseAddress = nullptr;
    uint32_t nameLength = 0;
    if (!readModuleInfo(moduleId, path, assemblyId, baseAddress, nameLength)) return false;
    profiler_.logAt(util::Log::SEVERE, "  Module");
    profiler_.logAt(util::Log::SEVERE, "    Name: %s", path.c_str());
    AutoCom<IMetaDataAssemblyImport> import;
    auto assembly = std::make_unique<AssemblyProps>();
    if (!import.open(profiler_.getCorProfilerInfo(), moduleId, ofRead, IID_IMetaDataAssemblyImport) ||
        assembly->read(import.get()) != S_OK) {
        return false;
    }
    const ASSEMBLYMETADATA& data = assembly->metadata;
    profiler_.logAt(util::Log::SEVERE, "  Assembly");
    profiler_.logAt(util::Log::SEVERE, "    Name: %s", util::utf16ToUtf8(assembly->name, -1).c_str());
    // Logs the key's length and the address of its bytes, not the bytes; the processor and OS
    // lines below follow the same pattern.
    profiler_.logAt(util::Log::SEVERE, "    Public Key: (%u) %" PRIxPTR,
                    static_cast<unsigned>(assembly->publicKeyLength), reinterpret_cast<uintptr_t>(assembly->publicKey));
    profiler_.logAt(util::Log::SEVERE, "    Hash ID: %u", static_cast<unsigned>(assembly->hashAlgorithm));
    profiler_.logAt(util::Log::SEVERE, "    Assembly Flags: %u", static_cast<unsigned>(assembly->flags));
    profiler_.logAt(util::Log::SEVERE, "    MetaData:");
    profiler_.logAt(util::Log::SEVERE, "      Version: %d.%d.%d.%d", data.usMajorVersion, data.usMinorVersion,
                    data.usBuildNumber, data.usRevisionNumber);
    // The locale is converted only when the runtime reported one; otherwise the line shows the
    // count and an empty text.
    const bool hasLocale = data.cbLocale > 0 && data.szLocale != nullptr;
    profiler_.logAt(util::Log::SEVERE, "      Locale: (%u) %s", static_cast<unsigned>(data.cbLocale),
                    hasLocale ? util::utf16ToUtf8(data.szLocale, -1).c_str() : "");
    profiler_.logAt(util::Log::SEVERE, "      Processor: (%u) %" PRIxPTR, static_cast<unsigned>(data.ulProcessor),
                    reinterpret_cast<uintptr_t>(data.rProcessor));
    profiler_.logAt(util::Log::SEVERE, "      OS: (%u) %" PRIxPTR, static_cast<unsigned>(data.ulOS),
                    reinterpret_cast<uintptr_t>(data.rOS));
    return true;
}

// Drops what is kept for a module once the runtime has really unloaded it; a failed unload changes
// nothing. The result is S_OK in either case.
HRESULT ModuleInstrumentation::moduleUnloadFinished(ModuleID moduleId, HRESULT hrStatus) {
    if (profiler_.isDebug()) {
        profiler_.logAt(util::Log::DEBUG, "Profiler::ModuleUnloadFinished(0x%" PRIxPTR ", 0x%x)",
                        static_cast<uintptr_t>(moduleId), static_cast<unsigned>(hrStatus));
    }
    if (hrStatus != S_OK) return S_OK;
    if (technology::shared::LoadedClasses* registry = profiler_.getLoadedClasses()) {
        // The cast relies on this profiler's registry being a DotNetLoadedClasses, the type that
        // has removeModule.
        static_cast<DotNetLoadedClasses*>(registry)->removeModule(moduleId);
    }
    // Held across both removals so that logOff cannot empty the map or close the channel halfway
    // through.
    util::AutoLock<util::Mutex> hold(*releaseMutex_);
    TransformedMethodMap* map = map_.get();
    DotNetInstrumentorClient* client = client_.get();
    if (map != nullptr && client != nullptr) {
        map->removeModule(moduleId);
        // After shutdown has begun the map entry is still removed, but the collector is no longer
        // told.
        if (profiler_.shutdownCalls_.load() == 0) client->releaseModule(moduleId);
    }
    return S_OK;
}

// Fills the three names for log lines, as far as the lookups succeed. The outputs are cleared
// first, so a name that cannot be found is empty and not left over from the caller. The method is
// looked up before the type, because GetMethodProps supplies the type's token.
void ModuleInstrumentation::getFunctionNames(FunctionID functionId, util::String& modulePath, util::String& typeName,
                                             util::String& methodName) {
    modulePath = "";
    typeName = "";
    methodName = "";
    if (profiler_.getCorProfilerInfo() == nullptr) return;
    ModuleID moduleId = 0;
    mdToken method = 0;
    if (profiler_.getCorProfilerInfo()->GetFunctionInfo(functionId, nullptr, &moduleId, &method) != S_OK) return;
    std::u16string text(LOG_NAME_UNITS, u'\0');
    ULONG length = 0;
    const uint8_t* base = nullptr;
    AssemblyID assembly = 0;
    if (profiler_.getCorProfilerInfo()->GetModuleInfo(moduleId, &base, LOG_NAME_UNITS, &length, &text[0], &assembly) ==
        S_OK) {
        text.back() = u'\0';
        modulePath = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    }
    AutoCom<IMetaDataImport> import;
    // Returning here keeps the module path that was already found.
    if (!import.open(profiler_.getCorProfilerInfo(), moduleId, ofRead, IID_IMetaDataImport)) return;
    mdToken type = 0;
    // The same buffer serves all three names; zeroing it keeps the tail of a longer earlier name
    // out of the next one.
    std::fill(text.begin(), text.end(), u'\0');
    if (import->GetMethodProps(method, &type, &text[0], LOG_NAME_UNITS, &length, nullptr, nullptr, nullptr, nullptr,
                               nullptr) != S_OK) {
        return;
    }
    text.back() = u'\0';
    methodName = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    std::fill(text.begin(), text.end(), u'\0');
    if (import->GetTypeDefProps(type, &text[0], LOG_NAME_UNITS, &length, nullptr, nullptr) == S_OK) {
        text.back() = u'\0';
        typeName = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    }
}

// Looks the callee up by module id and token, the same key compileMethod uses. A missing map, an
// unknown function or an exception all give false, which mayInline turns into permission to
// inline.
bool ModuleInstrumentation::hasTransformedCallee(FunctionID functionId) {
    try {
        TransformedMethodMap* map = map_.get();
        if (map == nullptr) return false;
        MethodInfo method(&profiler_);
        if (method.getFunctionInfo(profiler_.getCorProfilerInfo(), functionId) != S_OK) return false;
        return map->hasTransformedMethod(method.getModuleId(), method.getToken());
    } catch (const std::exception& e) {
        profiler_.logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    } catch (...) {
        // Catches what does not derive from std::exception, since no C++ exception may travel out
        // through the runtime's callback.
        profiler_.logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__,
                        "unknown exception");
    }
    return false;
}

void ModuleInstrumentation::jitCompilationStarted(FunctionID functionId) { compileMethod(functionId); }

// Installs the waiting body for a method that is about to be compiled. A method without an entry,
// or whose function cannot be resolved, keeps its own code. The runtime is told nothing about the
// outcome: failures only reach the log, and compilation goes on with whatever body is in place.
void ModuleInstrumentation::compileMethod(FunctionID functionId) {
    modules::TransformedMethodMap* map = map_.get();
    if (map == nullptr) return;
    modules::MethodInfo method(&profiler_);
    if (method.getFunctionInfo(profiler_.getCorProfilerInfo(), functionId) != S_OK) return;
    const bool debug = profiler_.isDebug();
    const uintptr_t moduleId = static_cast<uintptr_t>(method.getModuleId());
    const unsigned token = method.getToken();
    util::String path;
    util::String typeName;
    util::String methodName;
    // This runs for each compiled method and the lookup needs several runtime calls, so the names
    // are fetched only when debug lines will use them. Otherwise path and fileName stay empty.
    if (debug) getFunctionNames(functionId, path, typeName, methodName);
    const util::String fileName = fileNameOf(path);

    // The body leaves the entry here, so it is installed once whatever the outcome.
    const bool instrumenting = profiler_.getInstrumentationState() == 0;
    modules::TransformedMethodMap::Lookup found = map->takeBody(method.getModuleId(), token, instrumenting);
    if (!found.present) {
        if (debug) {
            profiler_.logAt(util::Log::DEBUG,
                            "Profiler::JITCompilationStarted(): %s!%s.%s, 0x%" PRIxPTR ", 0x%x has no transformed code",
                            fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
        }
        return;
    }
    // A cloned entry is installed even while the instrumentation state is nonzero; other entries
    // are dropped then. With state 0 both kinds go on.
    if (!found.cloned && !instrumenting) {
        if (debug) {
            profiler_.logAt(
                util::Log::DEBUG,
                "Profiler::JITCompilationStarted(): skipping code replacement due to invalid instrumentationstate "
                "for %s!%s.%s, 0x%" PRIxPTR ", 0x%x",
                fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
        }
        return;
    }
    if (debug) {
        profiler_.logAt(util::Log::DEBUG,
                        "Profiler::JITCompilationStarted(): Instrumenting %s!%s.%s, 0x%" PRIxPTR ", 0x%x",
                        fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
    }
    // An entry without bytes is not passed to WriteMethodInfo, so no empty body is ever installed.
    if (found.body == nullptr || found.body->getLength() == 0) {
        if (debug) profiler_.logAt(util::Log::DEBUG, "Profiler::JITCompilationStarted(): no IL Code received");
    } else if (method.WriteMethodInfo(profiler_.getCorProfilerInfo(), *found.body) != S_OK) {
        // Without debug the names were not read above, but the warning needs them. The file name
        // is then derived again from path, because fileName was computed while path was still
        // empty.
        if (!debug) getFunctionNames(functionId, path, typeName, methodName);
        profiler_.logAt(util::Log::WARNING, "Profiler::JITCompilationStarted(): Failed to instrument %s.%s in \"%s\"",
                        typeName.c_str(), methodName.c_str(), fileNameOf(path).c_str());
    } else {
        noteCodeFromCollector();
        if (debug) {
            profiler_.logAt(util::Log::DEBUG, "Profiler::JITCompilationStarted(): Method was transformed!");
            // WriteMethodInfo copied the bytes into the runtime's memory, so this body is still
            // intact for the dump.
            found.body->dump(profiler_.getLog());
        }
    }
    if (debug) profiler_.logAt(util::Log::DEBUG, "JITCompilationStarted:: cleanup finished");
}

// An inlined callee is not compiled separately for that call, so its transformed body would be
// bypassed there. Callees with an entry in the map are therefore refused. The answer is settled
// before logging and does not depend on it.
bool ModuleInstrumentation::mayInline(FunctionID calleeId) {
    const bool transformed = hasTransformedCallee(calleeId);
    logInlining(calleeId, transformed);
    return !transformed;
}

// Works only with debug on and lets no exception out, so a failed name lookup cannot disturb the
// inlining decision.
void ModuleInstrumentation::logInlining(FunctionID calleeId, bool transformed) {
    try {
        if (!profiler_.isDebug()) return;
        util::String path;
        util::String typeName;
        util::String methodName;
        getFunctionNames(calleeId, path, typeName, methodName);
        MethodInfo method(&profiler_);
        // The result is not needed: the ids start at 0, and the line is written even if the
        // function could not be resolved.
        method.getFunctionInfo(profiler_.getCorProfilerInfo(), calleeId);
        profiler_.logAt(util::Log::DEBUG, "Profiler::JITInlining(): %s.%s 0x%" PRIxPTR ", 0x%x will %sbe inlined",
                        typeName.c_str(), methodName.c_str(), static_cast<uintptr_t>(method.getModuleId()),
                        static_cast<unsigned>(method.getToken()), transformed ? "not " : "");
    } catch (...) {
        // Only the debug line is lost.
    }
}

}  // namespace technology::dotnet::modules
