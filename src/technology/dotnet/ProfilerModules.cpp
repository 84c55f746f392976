// The profiler's module and compilation callbacks: modules offered to the collector while they
// load, the delta applied at once, rewritten bodies installed at each method's first compilation.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include "agent/Configuration.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/AutoCom.h"
#include "technology/dotnet/DotNetInstrumentorClient.h"
#include "technology/dotnet/DotNetLoadedClasses.h"
#include "technology/dotnet/MetadataDelta.h"
#include "technology/dotnet/MethodInfo.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/TransformedMethodMap.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet {

using namespace platform::host::clr;

namespace {

constexpr const char* MODULES_SOURCE = "src\\technology\\dotnet\\ProfilerModules.cpp";

// Units of the first read of a module path; a longer path is read again at its length.
constexpr ULONG MODULE_NAME_UNITS = 260;
// Limits the buffer for the second read to 32768 units, 64 KB; readModuleInfo gives up on anything
// longer.
constexpr ULONG MAX_MODULE_NAME_UNITS = 32768;
// Units of the names read for log lines.
constexpr ULONG LOG_NAME_UNITS = 1024;
constexpr ULONG ASSEMBLY_TEXT_UNITS = 260;

// Entries must be lower-case file names without a directory, since isCoreModule compares them
// exactly. A failure to process one of these modules stops instrumentation as a whole, not just
// for that module.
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
    // The later separator wins. In "a/b\c.dll" the backslash is at 3 and the slash at 1, so the
    // cut is 3 and the result "c.dll". Without any separator both searches are negative and the
    // path is returned whole.
    const int32_t cut = std::max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
    return cut < 0 ? path : path.substring(cut + 1);
}

// loadModule uses this to tell a module with a file location from one that has just a name, as
// dynamic assemblies do.
bool hasDirectory(const util::String& path) { return path.indexOf('\\') >= 0 || path.indexOf('/') >= 0; }

// Adds the elapsed ticks of one callback to the transformation-time statistic on every way out.
class CallbackTime {
public:
    explicit CallbackTime(agent::BaseAgent& agent) : agent_(agent), time_(agent.getTimeProvider()) {
        if (time_ != nullptr) start_ = time_->getTicks();
    }
    ~CallbackTime() {
        // Runs after the callback's own catch blocks, so failed callbacks are counted like
        // successful ones.
        if (time_ != nullptr) agent_.addClassHookTime(time_->getTicks() - start_);
    }
    CallbackTime(const CallbackTime&) = delete;
    CallbackTime& operator=(const CallbackTime&) = delete;

private:
    agent::BaseAgent& agent_;
    util::TimeProvider* time_;
    int64_t start_ = 0;
};

// The assembly's properties as GetAssemblyProps gives them, with the caller's buffers.
struct AssemblyProps {
    // GetAssemblyProps sets this to memory that belongs to the metadata; it is not one of the
    // buffers here and must not be freed.
    const void* publicKey = nullptr;
    ULONG publicKeyLength = 0;
    ULONG hashAlgorithm = 0;
    WCHAR name[ASSEMBLY_TEXT_UNITS] = {};
    ULONG nameLength = 0;
    WCHAR locale[ASSEMBLY_TEXT_UNITS] = {};
    DWORD processors[16] = {};
    // Room for 16 entries of 12 bytes each, 192 bytes, matching the 16 announced in ulOS.
    uint8_t systems[16 * 12] = {};
    ASSEMBLYMETADATA metadata{};
    DWORD flags = 0;

    HRESULT read(IMetaDataAssemblyImport* import) {
        mdToken assembly = 0;
        HRESULT result = import->GetAssemblyFromScope(&assembly);
        if (result != S_OK) return result;
        // The counts in this structure go in as capacities and come back as actual sizes, so they
        // are set afresh before each call. A second read would otherwise announce the sizes left
        // by the first.
        metadata = ASSEMBLYMETADATA{};
        // From here metadata points into this object's own buffers. A copied or moved
        // AssemblyProps would still point at the old one, so it has to stay where it was filled.
        metadata.szLocale = locale;
        metadata.cbLocale = ASSEMBLY_TEXT_UNITS;
        metadata.rProcessor = processors;
        metadata.ulProcessor = sizeof processors / sizeof processors[0];
        metadata.rOS = systems;
        metadata.ulOS = 16;
        result = import->GetAssemblyProps(assembly, &publicKey, &publicKeyLength, &hashAlgorithm, name,
                                          ASSEMBLY_TEXT_UNITS, &nameLength, &metadata, &flags);
        // Later conversions read up to a null, so a text that filled its buffer must end here. At
        // most 259 units of a name or locale are kept.
        name[ASSEMBLY_TEXT_UNITS - 1] = 0;
        locale[ASSEMBLY_TEXT_UNITS - 1] = 0;
        return result;
    }
};

}  // namespace

// The caller must already have removed the directory and lower-cased the name: "System.dll" would
// not be recognised.
bool Profiler::isCoreModule(const util::String& lowerCaseFileName) {
    for (const char* core : CORE_MODULES) {
        if (std::strcmp(lowerCaseFileName.c_str(), core) == 0) return true;
    }
    return false;
}

void Profiler::noteCodeFromCollector() {
    if (dotNetConfiguration_ == nullptr || dotNetConfiguration_->isUseSsl()) return;
    // The exchange sets the flag and returns its former value in one step, so of several threads
    // arriving together just one logs the warning. The flag stays untouched while TLS is in use or
    // no configuration exists.
    if (unauthenticatedCodeWarningGiven_.exchange(true)) return;
    logAt(util::Log::WARNING,
          "Code received from the collector over an unauthenticated connection; use TLS to authenticate the collector");
}

// The outputs may be used only after true. On false path and nameLength are unchanged, while the
// runtime may already have written the address and assembly ID.
bool Profiler::readModuleInfo(ModuleID moduleId, util::String& path, AssemblyID& assemblyId,
                              const uint8_t*& baseAddress, uint32_t& nameLength) {
    if (corProfilerInfo_ == nullptr) return false;
    std::u16string name(MODULE_NAME_UNITS, u'\0');
    ULONG length = 0;
    // The reported length includes the closing null. A path of 300 characters gives 301, which
    // exceeds 260, so the buffer grows to 301 units and the call is repeated.
    HRESULT result = corProfilerInfo_->GetModuleInfo(moduleId, &baseAddress, static_cast<ULONG>(name.size()),
                                                     &length, &name[0], &assemblyId);
    // A path longer than the first buffer is read again whole, never cut to another file's name.
    if (result == S_OK && length > name.size() && length <= MAX_MODULE_NAME_UNITS) {
        name.assign(length, u'\0');
        result = corProfilerInfo_->GetModuleInfo(moduleId, &baseAddress, static_cast<ULONG>(name.size()), &length,
                                                 &name[0], &assemblyId);
    }
    if (result != S_OK) return false;
    // Reached when the length is over the maximum, for example 40000, or when the second read
    // reports more than the first did.
    if (length > name.size()) {
        logAt(util::Log::WARNING, "Module %" PRIuPTR " has a path of %u characters; it is not instrumented",
              static_cast<uintptr_t>(moduleId), static_cast<unsigned>(length));
        return false;
    }
    // The conversion below gets no length and stops at a null, so the buffer must contain one even
    // if the runtime filled it completely.
    name.back() = u'\0';
    nameLength = length;
    path = util::String(util::utf16ToUtf8(name.c_str(), -1).c_str());
    return true;
}

HRESULT Profiler::ModuleLoadStarted(ModuleID moduleId) {
    CallbackTime timed(*this);
    try {
        // The result of loadModule goes to the runtime unchanged; a throw is logged and becomes
        // E_FAIL, because no exception may cross into the runtime.
        return loadModule(moduleId);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    } catch (...) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, "unknown exception");
    }
    return E_FAIL;
}

HRESULT Profiler::loadModule(ModuleID moduleId) {
    const bool debug = isDebug();
    if (debug) logAt(util::Log::DEBUG, "Profiler::ModuleLoadStarted()");
    // State 0 means instrumentation is on. For any other state the module loads normally and is
    // not offered to the collector.
    if (getInstrumentationState() != 0) return S_OK;
    // Without a collector connection at start-up there is no map, and after Shutdown no channel.
    TransformedMethodMap* map = transformedMethodMap_.get();
    DotNetInstrumentorClient* client = dotNetInstrumentorClient_.get();
    if (map == nullptr || client == nullptr || shutdownCalls_.load() != 0) return S_OK;

    util::String path;
    AssemblyID assemblyId = 0;
    const uint8_t* baseAddress = nullptr;
    uint32_t nameLength = 0;
    if (!readModuleInfo(moduleId, path, assemblyId, baseAddress, nameLength)) {
        logAt(util::Log::WARNING, "Module info for module %" PRIuPTR " could not be retrieved",
              static_cast<uintptr_t>(moduleId));
        return E_FAIL;
    }
    // The name as the runtime gave it is logged; matching uses the lower-cased file name. The path
    // keeps its case for the upload, since this platform's file names are case-sensitive.
    const util::String reported = path;
    // For "C:\App\Foo.DLL" the file name becomes "foo.dll", which is what the core list and the
    // exclusions are compared with, while path keeps its original spelling.
    util::String fileName = fileNameOf(path);
    fileName.toLowerCase();
    util::String lowerPath = path;
    lowerPath.toLowerCase();

    if (!managedAgentInitializationPossible_.load(std::memory_order_acquire) &&
        std::strcmp(fileName.c_str(), "mscorlib.dll") != 0) {
        // Goes from false to true once, at the first module that is not mscorlib.dll, and isn't
        // reset here. The release store pairs with the acquire load, so a thread that sees true
        // also sees what was written before it.
        managedAgentInitializationPossible_.store(true, std::memory_order_release);
        if (debug) logAt(util::Log::DEBUG, "Profiler::ModuleLoadStarted - managed agent initialization is now possible");
    }
    const bool core = isCoreModule(fileName);

    if (dotNetConfiguration_ != nullptr && fileName.length() > 0) {
        util::String excluded = dotNetConfiguration_->getExcludedAssemblies();
        if (excluded.length() > 0) {
            excluded.toLowerCase();
            // The whole list is searched as one text for the file name, so an entry needs its
            // extension: "foo" alone does not exclude foo.dll. This comes before the metadata is
            // opened and before anything is sent.
            if (excluded.indexOf(fileName) >= 0) {
                logAt(util::Log::FINE, "skipping excluded module: %s", fileName.c_str());
                return S_OK;
            }
        }
    }
    if (debug) logAt(util::Log::DEBUG, "Profiler::ModuleLoadStarted: %s", reported.c_str());
    if (lowerPath.endsWith(".nlp")) {
        logAt(util::Log::FINE, "skipping .nlp module: %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        return S_OK;
    }
    if (lowerPath.endsWith(".winmd")) {
        logAt(util::Log::INFO, "skipping .winmd module: %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        return S_OK;
    }
    if (debug) {
        logAt(util::Log::DEBUG, "Module Load started ...");
        logAt(util::Log::DEBUG, "  Module Name        : %s", reported.c_str());
        logAt(util::Log::DEBUG, "  Module ID          : %" PRIuPTR, static_cast<uintptr_t>(moduleId));
        logAt(util::Log::DEBUG, "  Module Name Length : %u", static_cast<unsigned>(nameLength));
        logAt(util::Log::DEBUG, "  Base Load Address  : %" PRIuPTR, reinterpret_cast<uintptr_t>(baseAddress));
        logAt(util::Log::DEBUG, "  Assembly ID        : %" PRIuPTR, static_cast<uintptr_t>(assemblyId));
    }
    // An in-memory module has an empty name.
    if (nameLength <= 1) return S_OK;

    AutoCom<IMetaDataAssemblyImport> import;
    if (!import.open(corProfilerInfo_, moduleId, ofRead, IID_IMetaDataAssemblyImport)) {
        logAt(util::Log::WARNING, "Interface MetaDataAssemblyImport for current module could not be retrieved: %s",
              path.c_str());
        return E_FAIL;
    }
    // Kept on the heap because its buffers take about 1.3 KB (520 + 520 + 64 + 192 bytes), which
    // would otherwise come from the stack of the thread loading the module.
    auto assembly = std::make_unique<AssemblyProps>();
    if (assembly->read(import.get()) != S_OK) {
        // A core module that can't be read ends instrumentation altogether, since other modules'
        // rewritten code may depend on it; for any other module just this load is answered with
        // E_FAIL.
        if (core) {
            logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
            setInstrumentationEnabled(STATE_TRANSFORMATION_FAILED);
        }
        return E_FAIL;
    }

    util::Bin delta;
    util::TimeProvider* time = getTimeProvider();
    const int64_t start = time != nullptr ? time->getTicks() : 0;
    const ASSEMBLYMETADATA& version = assembly->metadata;
    // The exchange happens inside the load callback, so the delta is here and can be applied
    // before the module's methods are compiled. The call fills both the map and delta; 0 means
    // success.
    const int32_t sent = client->sendModule(moduleId, path, map, version.usMajorVersion, version.usMinorVersion,
                                            version.usBuildNumber, version.usRevisionNumber, getPool(), delta);
    // Counted before the result is looked at, so a failed exchange adds its time too.
    if (time != nullptr) addTransformationTime(start, time->getTicks());
    if (sent != 0) {
        if (!hasDirectory(path)) {
            logAt(util::Log::INFO,
                  "Profiler::ModuleLoadStarted(): Cannot process assembly %s. This is expected behavior on dynamic "
                  "assemblies.",
                  path.c_str());
        } else {
            logAt(util::Log::WARNING, "Profiler::ModuleLoadStarted(): Cannot process assembly %s.", path.c_str());
        }
        // RESULT_DECLINED stops instrumentation whichever module it was given for. Another failure
        // does so only for a core module; otherwise the module simply stays as it is and later
        // ones are still offered.
        if (core || sent == DotNetInstrumentorClient::RESULT_DECLINED) {
            logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
            setInstrumentationEnabled(STATE_TRANSFORMATION_FAILED);
        }
        return S_OK;
    }
    // Success without a delta means that the module needs no change.
    if (delta.getLength() == 0) return S_OK;

    MetadataDelta replay(this, new util::Bin(delta.getData(), delta.getLength()));
    // Starts as a failure, so an exception in apply takes the same path as a failing result: the
    // module is logged and a core module stops instrumentation.
    HRESULT applied = E_FAIL;
    try {
        applied = replay.apply(log_, corProfilerInfo_, moduleId, map);
    } catch (const std::exception& e) {
        // A delta that ends early failed like any other: its module, a core library above all,
        // must not go on half instrumented.
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    }
    if (applied == S_OK) {
        noteCodeFromCollector();
        return S_OK;
    }
    logAt(util::Log::SEVERE, "Metadata manipulation failed: Module will not be instrumented");
    if (core) {
        logAt(util::Log::WARNING, "Failed to transform assembly - stopping instrumentation");
        setInstrumentationEnabled(STATE_TRANSFORMATION_FAILED);
    }
    // The failed module is read once more for the log. The load is answered with S_OK if it could
    // be described in full and with E_FAIL if not.
    return describeFailedModule(moduleId) ? S_OK : E_FAIL;
}

// Writes the path before opening the metadata, so the log names the module even when its assembly
// can't be read and the answer is false.
bool Profiler::describeFailedModule(ModuleID moduleId) {
    util::String path;
    AssemblyID assemblyId = 0;
    const uint8_t* baseAddress = nullptr;
    uint32_t nameLength = 0;
    if (!readModuleInfo(moduleId, path, assemblyId, baseAddress, nameLength)) return false;
    logAt(util::Log::SEVERE, "  Module");
    logAt(util::Log::SEVERE, "    Name: %s", path.c_str());
    AutoCom<IMetaDataAssemblyImport> import;
    auto assembly = std::make_unique<AssemblyProps>();
    if (!import.open(corProfilerInfo_, moduleId, ofRead, IID_IMetaDataAssemblyImport) ||
        assembly->read(import.get()) != S_OK) {
        return false;
    }
    const ASSEMBLYMETADATA& data = assembly->metadata;
    logAt(util::Log::SEVERE, "  Assembly");
    logAt(util::Log::SEVERE, "    Name: %s", util::utf16ToUtf8(assembly->name, -1).c_str());
    // The number in brackets is the size; the value after it is the address of the key, not its
    // bytes. The processor and OS lines below follow the same pattern.
    logAt(util::Log::SEVERE, "    Public Key: (%u) %" PRIxPTR, static_cast<unsigned>(assembly->publicKeyLength),
          reinterpret_cast<uintptr_t>(assembly->publicKey));
    logAt(util::Log::SEVERE, "    Hash ID: %u", static_cast<unsigned>(assembly->hashAlgorithm));
    logAt(util::Log::SEVERE, "    Assembly Flags: %u", static_cast<unsigned>(assembly->flags));
    logAt(util::Log::SEVERE, "    MetaData:");
    logAt(util::Log::SEVERE, "      Version: %d.%d.%d.%d", data.usMajorVersion, data.usMinorVersion, data.usBuildNumber,
          data.usRevisionNumber);
    // After the read cbLocale holds the size the runtime reported. With 0 there is no locale and
    // an empty text is printed.
    const bool hasLocale = data.cbLocale > 0 && data.szLocale != nullptr;
    logAt(util::Log::SEVERE, "      Locale: (%u) %s", static_cast<unsigned>(data.cbLocale),
          hasLocale ? util::utf16ToUtf8(data.szLocale, -1).c_str() : "");
    logAt(util::Log::SEVERE, "      Processor: (%u) %" PRIxPTR, static_cast<unsigned>(data.ulProcessor),
          reinterpret_cast<uintptr_t>(data.rProcessor));
    logAt(util::Log::SEVERE, "      OS: (%u) %" PRIxPTR, static_cast<unsigned>(data.ulOS),
          reinterpret_cast<uintptr_t>(data.rOS));
    return true;
}

HRESULT Profiler::ModuleUnloadStarted(ModuleID /*moduleId*/) { return S_OK; }

HRESULT Profiler::ModuleUnloadFinished(ModuleID moduleId, HRESULT hrStatus) {
    try {
        if (isDebug()) {
            logAt(util::Log::DEBUG, "Profiler::ModuleUnloadFinished(0x%" PRIxPTR ", 0x%x)",
                  static_cast<uintptr_t>(moduleId), static_cast<unsigned>(hrStatus));
        }
        // After a failed unload the module's entries are kept, because the module may still be in
        // use.
        if (hrStatus != S_OK) return S_OK;
        if (technology::shared::LoadedClasses* registry = getLoadedClasses()) {
            // The getter returns the shared base type; the cast relies on the registry of this
            // profiler being a DotNetLoadedClasses.
            static_cast<DotNetLoadedClasses*>(registry)->removeModule(moduleId);
        }
        if (appDomainShutdownMutex_ == nullptr) return S_OK;
        // Held over both the map and the client, so other holders of this mutex don't see a module
        // that is gone from one and still present in the other.
        util::AutoLock<util::Mutex> hold(*appDomainShutdownMutex_);
        TransformedMethodMap* map = transformedMethodMap_.get();
        DotNetInstrumentorClient* client = dotNetInstrumentorClient_.get();
        if (map != nullptr && client != nullptr) {
            map->removeModule(moduleId);
            // After Shutdown there is no channel for the release, but the map entry above is still
            // removed.
            if (shutdownCalls_.load() == 0) client->releaseModule(moduleId);
        }
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    } catch (...) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, "unknown exception");
    }
    return S_OK;
}

void Profiler::getFunctionNames(FunctionID functionId, util::String& modulePath, util::String& typeName,
                                util::String& methodName) {
    // Cleared first, so after any early return the caller has empty texts to print rather than
    // leftovers. The path is filled before the metadata is opened and survives a failure there.
    modulePath = "";
    typeName = "";
    methodName = "";
    if (corProfilerInfo_ == nullptr) return;
    ModuleID moduleId = 0;
    mdToken method = 0;
    if (corProfilerInfo_->GetFunctionInfo(functionId, nullptr, &moduleId, &method) != S_OK) return;
    std::u16string text(LOG_NAME_UNITS, u'\0');
    ULONG length = 0;
    const uint8_t* base = nullptr;
    AssemblyID assembly = 0;
    if (corProfilerInfo_->GetModuleInfo(moduleId, &base, LOG_NAME_UNITS, &length, &text[0], &assembly) == S_OK) {
        text.back() = u'\0';
        modulePath = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    }
    AutoCom<IMetaDataImport> import;
    if (!import.open(corProfilerInfo_, moduleId, ofRead, IID_IMetaDataImport)) return;
    mdToken type = 0;
    // The buffer still holds the module path. Clearing it keeps the tail of a longer text from
    // showing up behind a shorter one.
    std::fill(text.begin(), text.end(), u'\0');
    if (import->GetMethodProps(method, &type, &text[0], LOG_NAME_UNITS, &length, nullptr, nullptr, nullptr, nullptr,
                               nullptr) != S_OK) {
        return;
    }
    text.back() = u'\0';
    methodName = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    std::fill(text.begin(), text.end(), u'\0');
    // Uses the type token that GetMethodProps returned, so the method has to be read first. If
    // this read fails, the method name is still delivered.
    if (import->GetTypeDefProps(type, &text[0], LOG_NAME_UNITS, &length, nullptr, nullptr) == S_OK) {
        text.back() = u'\0';
        typeName = util::String(util::utf16ToUtf8(text.c_str(), -1).c_str());
    }
}

// Asks whether a rewritten body is waiting but, unlike compileMethod, doesn't take it from the
// map. Without a map, without function info or after an exception the answer is false, which lets
// JITInlining allow the inlining.
bool Profiler::hasTransformedCallee(FunctionID functionId) {
    try {
        TransformedMethodMap* map = transformedMethodMap_.get();
        if (map == nullptr) return false;
        MethodInfo method(this);
        if (method.getFunctionInfo(corProfilerInfo_, functionId) != S_OK) return false;
        return map->hasTransformedMethod(method.getModuleId(), method.getToken());
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    } catch (...) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, "unknown exception");
    }
    return false;
}

HRESULT Profiler::JITCompilationStarted(FunctionID functionId, BOOL /*fIsSafeToBlock*/) {
    CallbackTime timed(*this);
    try {
        compileMethod(functionId);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, e.what());
    } catch (...) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", MODULES_SOURCE, __LINE__, "unknown exception");
    }
    // Whatever happened above, compilation goes on; a method whose body wasn't replaced is
    // compiled with the code it had.
    return S_OK;
}

void Profiler::compileMethod(FunctionID functionId) {
    TransformedMethodMap* map = transformedMethodMap_.get();
    if (map == nullptr) return;
    MethodInfo method(this);
    if (method.getFunctionInfo(corProfilerInfo_, functionId) != S_OK) return;
    const bool debug = isDebug();
    const uintptr_t moduleId = static_cast<uintptr_t>(method.getModuleId());
    const unsigned token = method.getToken();
    util::String path;
    util::String typeName;
    util::String methodName;
    // Finding the names takes several metadata calls for each compiled method, so they are fetched
    // up front only for debug output and stay empty otherwise.
    if (debug) getFunctionNames(functionId, path, typeName, methodName);
    const util::String fileName = fileNameOf(path);

    // The body leaves the entry here, so it is installed once whatever the outcome.
    const bool instrumenting = getInstrumentationState() == 0;
    // The state was read once into instrumenting, so taking the body and the check further down
    // agree even if another thread stops instrumentation in between.
    TransformedMethodMap::Lookup found = map->takeBody(method.getModuleId(), token, instrumenting);
    if (!found.present) {
        if (debug) {
            logAt(util::Log::DEBUG,
                  "Profiler::JITCompilationStarted(): %s!%s.%s, 0x%" PRIxPTR ", 0x%x has no transformed code",
                  fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
        }
        return;
    }
    // A cloned entry is installed even after instrumentation has stopped; any other entry is then
    // skipped. With the state at 0 both kinds go on.
    if (!found.cloned && !instrumenting) {
        if (debug) {
            logAt(util::Log::DEBUG,
                  "Profiler::JITCompilationStarted(): skipping code replacement due to invalid instrumentationstate "
                  "for %s!%s.%s, 0x%" PRIxPTR ", 0x%x",
                  fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
        }
        return;
    }
    if (debug) {
        logAt(util::Log::DEBUG, "Profiler::JITCompilationStarted(): Instrumenting %s!%s.%s, 0x%" PRIxPTR ", 0x%x",
              fileName.c_str(), typeName.c_str(), methodName.c_str(), moduleId, token);
    }
    // An entry may exist without code. Nothing is written then, and the method is compiled as it
    // stands.
    if (found.body == nullptr || found.body->getLength() == 0) {
        if (debug) logAt(util::Log::DEBUG, "Profiler::JITCompilationStarted(): no IL Code received");
    } else if (method.WriteMethodInfo(corProfilerInfo_, *found.body) != S_OK) {
        // Without debug the names were not read above, but the warning needs them. That is also
        // why the line below takes the file name from path again: fileName was computed while path
        // was still empty.
        if (!debug) getFunctionNames(functionId, path, typeName, methodName);
        logAt(util::Log::WARNING, "Profiler::JITCompilationStarted(): Failed to instrument %s.%s in \"%s\"",
              typeName.c_str(), methodName.c_str(), fileNameOf(path).c_str());
    } else {
        // Reached only once the body is written, so the warning about the connection refers to
        // code that was really installed.
        noteCodeFromCollector();
        if (debug) {
            logAt(util::Log::DEBUG, "Profiler::JITCompilationStarted(): Method was transformed!");
            found.body->dump(log_);
        }
    }
    if (debug) logAt(util::Log::DEBUG, "JITCompilationStarted:: cleanup finished");
}

HRESULT Profiler::JITCachedFunctionSearchStarted(FunctionID /*functionId*/, BOOL* pbUseCachedFunction) {
    // With 0 the runtime compiles the method instead of using its precompiled code, and so calls
    // JITCompilationStarted, where compileMethod can replace the body.
    if (pbUseCachedFunction != nullptr) *pbUseCachedFunction = 0;
    return S_OK;
}

HRESULT Profiler::JITInlining(FunctionID /*callerId*/, FunctionID calleeId, BOOL* pfShouldInline) {
    CallbackTime timed(*this);
    // Stands outside the try block because hasTransformedCallee handles its own exceptions and
    // always gives an answer.
    const bool transformed = hasTransformedCallee(calleeId);
    // Inlining copies the callee into its caller, where the body waiting in the map would not be
    // used, so it is refused for such methods. The answer is stored before the debug output, so a
    // failure there can't change it.
    if (pfShouldInline != nullptr) *pfShouldInline = transformed ? 0 : 1;
    try {
        if (isDebug()) {
            util::String path;
            util::String typeName;
            util::String methodName;
            getFunctionNames(calleeId, path, typeName, methodName);
            MethodInfo method(this);
            method.getFunctionInfo(corProfilerInfo_, calleeId);
            logAt(util::Log::DEBUG, "Profiler::JITInlining(): %s.%s 0x%" PRIxPTR ", 0x%x will %sbe inlined",
                  typeName.c_str(), methodName.c_str(), static_cast<uintptr_t>(method.getModuleId()),
                  static_cast<unsigned>(method.getToken()), transformed ? "not " : "");
        }
    } catch (...) {
        // Only the debug line is lost.
    }
    return S_OK;
}

}  // namespace technology::dotnet
