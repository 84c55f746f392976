// The bootstrap of one entry family in one process: chooses the agent library for its technology
// (the local one, the one the collector session names, the last used one or the newest stored
// one), loads it through the portable runtime, hands over the bootstrap's version, the library's
// path and the wait already spent, and finds the exports the entry forwards to.
//
// Threads: loadAgent and the other operations run on the entry's thread; the object has no lock
// and serves one entry family. Ownership: the entry owns the Bootstrap; the Bootstrap owns its
// pool, log and storage, and the loaded library's handle lives in its pool. A library is loaded
// from the descriptor it was checked by (AgentStorage), which stays open while it is loaded. A
// Java library (technology 1) stays loaded for the life of the process, with the pool, the
// runtime and the descriptor.
// No operation throws except the constructor (std::bad_alloc, util::AprException).
#pragma once

#include <apr_dso.h>
#include <apr_errno.h>
#include <apr_pools.h>

#include <cstdint>
#include <memory>

#include "launcher/bootstrap/AgentStorage.h"
#include "platform/FileHandle.h"
#include "util/Apr.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/Version.h"

namespace agent {
class Configuration;
}
namespace util {
class Bin;
class Log;
class Properties;
class SocketConnection;
}  // namespace util
typedef struct ssl_ctx_st SSL_CTX;

namespace launcher::bootstrap {

// The Java entries' option strings: as the virtual machine passed it, and as forwarded to the
// agent library (a hand-over preparation may replace the second).
struct JavaOptionPair {
    explicit JavaOptionPair(const util::String& options) : received(options), forwarded(options) {}
    util::String received;
    util::String forwarded;
};

// What a hand-over preparation receives; valid during the call only.
struct PreparationContext {
    util::Log* log;
    bool debug;
    util::ArrayList<util::String> endpointUrls;
    agent::Configuration* configuration;
    void* optionHolder;  // the entry's option holder (JavaOptionPair for Java) or null
};
using PrepareCallback = void (*)(PreparationContext& context);

class Bootstrap {
public:
    static constexpr int32_t TECHNOLOGY_JAVA = 1;
    static constexpr int32_t TECHNOLOGY_DOTNET = 2;
    static constexpr int32_t TECHNOLOGY_NATIVE = 4;
    static constexpr int32_t TECHNOLOGY_WEBSERVER = 16;

    static constexpr apr_status_t STATUS_NOT_FOUND = 2;
    static constexpr apr_status_t STATUS_CHANNEL_DOWN = 11;
    static constexpr apr_status_t STATUS_NO_SYMBOL = 20026;
    static constexpr apr_status_t STATUS_GENERAL = 20014;
    // A connection attempt the collector refused in its handshake: no further attempts.
    static constexpr apr_status_t STATUS_STOP = 70024;
    // A connection that broke during the download.
    static constexpr apr_status_t STATUS_BROKEN = 32;
    // The bootstrap's opening request and the collector's answers.
    static constexpr int32_t REQUEST_BOOTSTRAP = 32;
    static constexpr int32_t REQUEST_DOWNLOAD = 210;
    static constexpr int32_t RESPONSE_OK = 200;
    // Most endpoint URLs a collector may send.
    static constexpr int16_t MAX_ENDPOINT_URLS = 1000;

    // Java heap reservation: from 1920 MiB down in steps of 128 MiB, keeping 64 MiB less.
    static constexpr uint64_t PREALLOCATION_START = 0x78000000;
    static constexpr uint64_t PREALLOCATION_STEP = 0x8000000;
    static constexpr uint64_t PREALLOCATION_MARGIN = 0x4000000;

    Bootstrap();

    // Virtual operations, in declaration order.

    // Connects to the collector within budget microseconds, runs the bootstrap handshake and the
    // decision exchange, then finds or fetches the library the collector names, or takes the one
    // used last; path is empty when none was found. Returns the connection attempt's status (0
    // when connected). The connection is closed at the end.
    virtual apr_status_t resolveAgentBinary(int64_t budget, util::String& path);
    // Obtains the library file at path over the collector connection (request 210); 0 when
    // present and verified afterwards, STATUS_BROKEN for a broken connection, else the status.
    virtual apr_status_t downloadAgent(const util::String& path);
    virtual ~Bootstrap();

    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Chooses and loads the library and calls its hand-over exports. 0 when loaded (in fetch-only
    // mode: found), 2 when no library was found, else the failing status. configuration is used
    // during the call only; prepare and optionHolder may be null.
    apr_status_t loadAgent(int32_t technologyType, agent::Configuration& configuration,
                           const util::String& libraryBaseName, const util::String& addInfo,
                           PrepareCallback prepare, void* optionHolder);
    // Opens the bootstrap log as configuration says, for entries that log before loading or
    // decline to load; loadAgent keeps a log opened so. Lines logged earlier are written to it.
    void prepareLog(agent::Configuration& configuration);
    // Before the log opens: the bootstrap log is one file that the processes of an entry share
    // (a CGI server's processes, one per request) instead of one named after each process.
    void setSharedLog(bool shared) { sharedLog_ = shared; }
    // The named export of the loaded library: 0, STATUS_NO_SYMBOL without a library, or the
    // lookup's status.
    apr_status_t getSymbol(void** function, const char* name);
    template <typename Function>
    apr_status_t getSymbol(Function*& function, const char* name) {
        void* address = nullptr;
        apr_status_t status = getSymbol(&address, name);
        function = reinterpret_cast<Function*>(address);
        return status;
    }
    // The runtime's text of status and, after a load attempt, " - " and the loader's text.
    util::String getDsoErrorText(apr_status_t status);
    // Unloads a non-Java library; 0 without one; the unload's status.
    apr_status_t unloadAgent();
    // Fetch-only mode: the path found; else the newest local library for this platform.
    util::String getAgentBinaryPath();

    void setFetchOnly(bool fetchOnly) { fetchOnly_ = fetchOnly; }
    void setTargetPlatform(const Platform& platform) { target_ = platform; }
    // The Java option "preallocateheap" of the entry's configuration.
    void setPreallocateHeap(bool preallocate) { preallocateHeap_ = preallocate; }

    // "lib<base>.so" on this platform, or the file name the collector sent.
    util::String getLibraryFileName() const;
    // The technology's name in the last-used file's name.
    static const char* getTechnologyName(int32_t technologyType);

    // The last-used and endpoints files in the configuration directory (while loadAgent runs, or
    // from a subclass's operations; empty or nothing otherwise).
    util::String getLastAgentPathFile();
    // The last-used library, when it is a readable file inside the storage directory (also after
    // resolving links); else empty.
    util::String readLastAgentPath();
    // Records path relative to the storage directory; a path outside it is not recorded.
    void persistLastAgentPath(const util::String& path);
    util::String getEndpointsFile();
    // urls followed by the newer product's four endpoint URLs of every configured collector
    // host, each URL once (its first place kept).
    util::ArrayList<util::String> buildEndpointUrls(const util::ArrayList<util::String>& urls);
    util::ArrayList<util::String> readEndpoints();
    void persistEndpoints(const util::ArrayList<util::String>& urls);

    // Creates the directories above path, then under the interprocess lock "<path>.lck" (10
    // tries 0.5 s apart) calls downloadAgent. Without the lock, the file another process stored
    // meanwhile counts. 0 or the status.
    apr_status_t fetchAgentBinary(const util::String& path);
    // Writes 200 and flushes, when the connection is open.
    void sendResponseOk();
    // Closes and releases the collector connection.
    void closeCollectorConnection();
    const util::Version& getCollectorVersion() const { return collectorVersion_; }
    const util::Bin* getAgentHash() const { return agentHash_.get(); }

    util::Log& getLog() const { return *log_; }
    bool isDebug() const { return debug_; }
    bool isLoaded() const { return libraryHandle_ != nullptr; }
    // The load handed over to the newer agent product.
    bool isVantorilHandOver() const { return vantorilHandOver_; }
    int32_t getTechnologyType() const { return technologyType_; }
    AgentStorage* getStorage() const { return storage_.get(); }
    // Writes a debug line when the debug flag is set.
    void debugLog(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));

    // Test seam: replaces the allocator of the Java heap reservation (null restores malloc).
    using Allocator = void* (*)(uint64_t size);
    static void setPreallocationAllocator(Allocator allocator);
    // Test seam: called with the library's path after it was opened and checked and before it is
    // loaded from that descriptor (null: nothing).
    using LoadSeam = void (*)(const util::String& path);
    static void setLoadSeam(LoadSeam seam);

protected:
    // Loads path, then the hand-over calls; 0 or the loader's status.
    apr_status_t loadAgentBinary(const util::String& path, int64_t consumed, PrepareCallback prepare,
                                 void* optionHolder);
    void useLastUsedAgentBinary(util::String& path);
    // The library path of version for the target platform in the storage.
    util::String calculateAgentPath(const util::Version& version);
    void log(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));

    agent::Configuration* configuration_ = nullptr;
    std::unique_ptr<AgentStorage> storage_;
    util::String collectorFileName_;
    bool vantorilHandOver_ = false;
    bool debug_ = false;
    Platform target_;
    std::unique_ptr<util::SocketConnection> collectorConnection_;
    util::Version collectorVersion_ = util::Version::fromParts(0, 0, 0, 0);
    std::unique_ptr<util::Bin> agentHash_;
    // The version a collector named with its digest in this load; 0.0.0.0 when none did. A
    // stored library newer than it is not taken in its place.
    util::Version namedVersion_ = util::Version::fromParts(0, 0, 0, 0);

private:
    apr_status_t connectToCollector(int64_t budget);
    bool handshake();
    bool evaluateCollectorAnswer(util::Version& requested);
    void exchangeEndpoints();
    void provideRequestedAgentBinary(util::String& path, const util::Version& version);
    void collectRuntimeProperties();
    // Takes the file name the collector sent when it is a plain file name.
    void takeCollectorFileName(const util::String& name);
    SSL_CTX* getTlsContext();
    // The runtime properties, the hash and the TLS context.
    void releaseSessionState();

    apr_status_t loadAgentSteps(int32_t technologyType, agent::Configuration& configuration,
                                const util::String& libraryBaseName, const util::String& addInfo,
                                PrepareCallback prepare, void* optionHolder);
    apr_status_t openLog(const util::String& directory);
    util::String getBootstrapLogName(const util::String& directory) const;
    void* preallocateHeap();
    void callSetBootstrapped();
    void callSetAgentCorePath(const util::String& path);
    void callSetWaitConsumed(int64_t consumed);
    void ensureParentDirectories(const util::String& file);

    apr_status_t runtimeStatus_;
    util::AprInitializer portableRuntime_;
    util::String fetchOnlyResult_;
    util::String addInfo_;
    util::String agentDirectory_;
    util::Version bootstrapVersion_;
    apr_pool_t* pool_ = nullptr;
    apr_dso_handle_t* libraryHandle_ = nullptr;
    // The file the loaded library was checked by and loaded from, open while it is loaded.
    platform::OpenedFile libraryFile_;
    apr_dso_handle_t* errorHandle_ = nullptr;
    int32_t technologyType_ = 0;
    bool fetchOnly_ = false;
    bool preallocateHeap_ = false;
    bool logFailed_ = false;
    bool logPrepared_ = false;
    bool sharedLog_ = false;
    util::ArrayList<util::String> endpointUrls_;
    util::String libraryBaseName_;
    std::unique_ptr<util::Log> log_;
    std::unique_ptr<util::Properties> runtimeProperties_;
    SSL_CTX* tlsContext_ = nullptr;
};

}  // namespace launcher::bootstrap
