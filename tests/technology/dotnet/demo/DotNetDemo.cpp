// The .NET application of scripts/demo, played by the test runtime (support/ClrDriver.h): no
// real .NET runtime can load this build, so this program does what one does for a small shop
// application. It installs the bootstrap library and the agent library beside it, loads the
// profiler through the bootstrap (libqvagent.so) as the runtime loads a COM server, creates one
// AppDomain and two threads, loads three modules made from files on disk, compiles the method the
// collector instrumented and checks the body the agent installs for it. Its managed agent (the
// C managed agent of the tests, as a library bound to the loaded agent core) writes one
// transaction through the exports for that method, answers the collector's thread dump with both
// threads' stacks and, when the agent asks for a collection for the heap dump, the runtime runs
// one over a few objects.
//
//   qvdotnetdemo <collector port> <work directory>
//
// The work directory receives the installation, the storage, the module files and two marker
// files the stand-in waits for: transaction.done, then threaddump.done. Exit status 0 when every
// step above worked, 1 otherwise (the failing step is printed), 2 for bad arguments.
#include <dlfcn.h>
#include <qvdotnetagent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ManagedAgent.h"
#include "platform/host/Clr.h"
#include "support/base/BuildPaths.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/ScratchDirectory.h"

namespace {

using namespace platform::host::clr;
using testsupport::ClrDriver;
using testsupport::ClrRuntimeInfo;

constexpr AppDomainID APP_DOMAIN = 1;
constexpr ModuleID CORE_MODULE = 1;
constexpr ModuleID SHOP_MODULE = 2;
constexpr ModuleID DATA_MODULE = 3;
constexpr mdToken ORDERS_TYPE = 0x02000002;
constexpr mdToken PLACE_METHOD = 0x06000001;
constexpr FunctionID PLACE_FUNCTION = 0x7001;
constexpr int32_t PLACE_METHOD_ID = 1;
constexpr int32_t THREAD_DUMP_PROPERTY = 370;
constexpr int32_t EVENT_METHOD_ENTRY = 1;
constexpr int32_t EVENT_METHOD_EXIT = 2;
constexpr int32_t EVENT_METHOD_ID = 66;
constexpr int32_t UTF8_TAG = 1209;
constexpr int32_t CAPTURED_INT = 6;

int fail(const std::string& what) {
    std::printf("dotnet demo: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

void say(const std::string& line) {
    std::printf("dotnet demo: %s\n", line.c_str());
    std::fflush(stdout);
}

bool within(std::chrono::seconds bound, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ThreadID currentThread() { return static_cast<ThreadID>(syscall(SYS_gettid)); }

QvGuid qv(const GUID& guid) {
    QvGuid converted;
    std::memcpy(&converted, &guid, sizeof(converted));
    return converted;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Whether bytes are one whole method body: a tiny header (low bits 2, the code size in the upper
// six bits) or a fat one (low bits 3, twelve header bytes with the code size at offset 4).
bool wellFormedBody(const std::string& bytes) {
    if (bytes.empty()) return false;
    const auto first = static_cast<unsigned char>(bytes[0]);
    if ((first & 3) == 2) return bytes.size() == 1u + (first >> 2);
    if ((first & 3) != 3 || bytes.size() < 12) return false;
    uint32_t code = 0;
    std::memcpy(&code, bytes.data() + 4, sizeof(code));
    return bytes.size() >= 12u + code;
}

bool touch(const std::string& path) { return testsupport::writeWholeFile(path, ""); }

// The functions this program reaches in the loaded libraries.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

struct ManagedAgent {
    decltype(&qvma_register) registerSet = nullptr;
    decltype(&qvma_count) count = nullptr;
    decltype(&qvma_record) record = nullptr;
    decltype(&qvma_send) send = nullptr;
    decltype(&unregisterCallbacks) unregisterSet = nullptr;
    decltype(&isManagedAgentInitializationPossible) initializationPossible = nullptr;
    decltype(&getInstrumentationState) instrumentationState = nullptr;
    decltype(&getNativeNextTagID) nextTag = nullptr;
    decltype(&CreateSerialNoNative) nextSerial = nullptr;
    decltype(&tickCountNative) ticks = nullptr;
    decltype(&getCurrentThreadCpuTimeNative) cpuTime = nullptr;
    decltype(&sendStartRootPathEvent) startRootPath = nullptr;
    decltype(&sendEndPathEvent) endPath = nullptr;
    decltype(&threadDumpSampled) sampled = nullptr;
    decltype(&threadDumpSampleDone) sampleDone = nullptr;

    bool load(void* library) {
        return resolve(library, "qvma_register", registerSet) && resolve(library, "qvma_count", count) &&
               resolve(library, "qvma_record", record) && resolve(library, "qvma_send", send) &&
               resolve(library, "unregisterCallbacks", unregisterSet) &&
               resolve(library, "isManagedAgentInitializationPossible", initializationPossible) &&
               resolve(library, "getInstrumentationState", instrumentationState) &&
               resolve(library, "getNativeNextTagID", nextTag) && resolve(library, "CreateSerialNoNative", nextSerial) &&
               resolve(library, "tickCountNative", ticks) && resolve(library, "getCurrentThreadCpuTimeNative", cpuTime) &&
               resolve(library, "sendStartRootPathEvent", startRootPath) && resolve(library, "sendEndPathEvent", endPath) &&
               resolve(library, "threadDumpSampled", sampled) && resolve(library, "threadDumpSampleDone", sampleDone);
    }

    // A text field of an event: its character-set tag, length and UTF-8 bytes.
    static void addText(std::vector<QvmaWrite>& writes, const std::string& text) {
        writes.push_back({QVMA_SHORT, {UTF8_TAG}});
        writes.push_back({QVMA_INT, {static_cast<int64_t>(text.size())}});
        for (unsigned char c : text) writes.push_back({QVMA_BYTE, {c}});
    }

    // One traced call of Shop.Orders.Place(order) returning reserved, on the calling thread.
    bool writeTransaction(int32_t order, int32_t reserved) const {
        const int32_t tag = nextTag();
        if (startRootPath(tag, u"", 0, 0, u"Shop.Orders.Place", -1, 0, 0, 0, nullptr) != 1) return false;
        std::vector<QvmaWrite> name = {{QVMA_INT, {PLACE_METHOD_ID}}, {QVMA_INT, {0}}};
        addText(name, "Place");
        addText(name, "");
        addText(name, "Shop.Orders");
        if (send(EVENT_METHOD_ID, name.data(), name.size(), 1) != 1) return false;
        const int32_t serial = nextSerial();
        const std::vector<QvmaWrite> entry = {
            {QVMA_LONG, {PLACE_METHOD_ID}}, {QVMA_INT, {serial}},     {QVMA_LONG, {ticks()}},
            {QVMA_LONG, {cpuTime()}},       {QVMA_VARUINT, {1}},      {QVMA_BYTE, {CAPTURED_INT}},
            {QVMA_INT, {order}},            {QVMA_INT, {tag}},        {QVMA_INT, {0}},
            {QVMA_INT, {0}}};
        if (send(EVENT_METHOD_ENTRY, entry.data(), entry.size(), 1) != 1) return false;
        const std::vector<QvmaWrite> exit = {{QVMA_INT, {serial}}, {QVMA_LONG, {ticks()}},    {QVMA_LONG, {cpuTime()}},
                                             {QVMA_BYTE, {CAPTURED_INT}}, {QVMA_INT, {reserved}}, {QVMA_INT, {0}},
                                             {QVMA_INT, {0}}};
        if (send(EVENT_METHOD_EXIT, exit.data(), exit.size(), 1) != 1) return false;
        return endPath(tag, 0, 0) == 1;
    }

    // Whether set has received the thread-dump request since record from.
    bool threadDumpAsked(int set, size_t from) const {
        QvmaRecord r;
        for (size_t i = from; record(set, i, &r) != 0; ++i) {
            if (r.callback == QVMA_ON_INT && r.id == THREAD_DUMP_PROPERTY) return true;
        }
        return false;
    }
};

// The second managed thread: it runs the order, then waits until the program ends.
class Worker {
public:
    explicit Worker(std::function<void()> job) : thread_([this, job] {
          id_ = currentThread();
          job();
          std::unique_lock<std::mutex> hold(mutex_);
          ran_ = true;
          changed_.notify_all();
          changed_.wait(hold, [this] { return stop_; });
      }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool waitRan(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, bound, [this] { return ran_; });
    }
    ThreadID id() const { return id_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ran_ = false;
    bool stop_ = false;
    std::atomic<ThreadID> id_{0};
    std::thread thread_;
};

int run(const std::string& port, const std::string& work) {
    const std::string install = work + "/install/agent/lib64";
    const std::string storage = work + "/storage";
    const std::string modules = work + "/app";
    if (std::system(("mkdir -p '" + install + "' '" + storage + "' '" + modules + "'").c_str()) != 0) {
        return fail("cannot create " + work);
    }
    // As the agent is installed: the bootstrap library with the agent library beside it.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{QV_BOOTSTRAP_LIBRARY, "libqvagent.so"},
                                   std::pair<std::string, std::string>{QV_AGENT_CORE_LIBRARY, "libqvagentcore.so"}}) {
        const std::string bytes = testsupport::readWholeFile(from);
        if (bytes.empty() || !testsupport::writeWholeFile(install + "/" + to, bytes)) return fail("cannot install " + from);
    }
    // The process's settings, as the runtime's environment gives them to the profiler.
    const std::string server = "127.0.0.1:" + port;
    const std::string registry = work + "/registry";
    setenv("QV_AGENTACTIVE", "true", 1);
    setenv("QV_NOBOOTSTRAP", "true", 1);
    setenv("QV_SERVER", server.c_str(), 1);
    setenv("QV_STORAGE", storage.c_str(), 1);
    setenv("QV_REGISTRY_DIR", registry.c_str(), 1);
    setenv("QV_AGENTNAME", "dotnetshop", 1);
    setenv("QV_WAIT", "10", 1);
    setenv("QV_LOGLEVELCON", "off", 1);
    setenv("QV_SUPPRESSCRASHDUMP", "true", 1);

    // The application's modules: the core library, the shop and its data layer.
    const struct {
        ModuleID id;
        const char* file;
        const char* assembly;
    } files[] = {{CORE_MODULE, "mscorlib.dll", "mscorlib"},
                 {SHOP_MODULE, "Shop.dll", "Shop"},
                 {DATA_MODULE, "Shop.Data.dll", "Shop.Data"}};
    ClrRuntimeInfo runtime;
    for (const auto& f : files) {
        const std::string path = modules + "/" + f.file;
        if (!testsupport::writeWholeFile(path, std::string("MZ\x90\0 demo module ", 17) + f.file)) {
            return fail("cannot write " + path);
        }
        runtime.addModule(f.id, path, f.id);
        testsupport::ClrModuleMetadata::Assembly assembly;
        assembly.name = f.assembly;
        runtime.metadata(f.id).setAssembly(assembly);
    }
    // The rows the collector's delta for the shop module adds to.
    runtime.metadata(SHOP_MODULE).setNextRow(0x01, 5);
    runtime.metadata(SHOP_MODULE).setNextRow(0x0A, 4);
    runtime.metadata(SHOP_MODULE).addType(ORDERS_TYPE, "Shop.Orders");
    runtime.metadata(SHOP_MODULE).addMethod(PLACE_METHOD, ORDERS_TYPE, "Place");
    runtime.addAppDomain(APP_DOMAIN, "Shop.exe");

    // The runtime loads the profiler's COM server: the bootstrap library.
    void* bootstrap = dlopen((install + "/libqvagent.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bootstrap == nullptr) return fail(std::string("cannot load libqvagent.so: ") + dlerror());
    decltype(&DllGetClassObject) getClassObject = nullptr;
    if (!resolve(bootstrap, "DllGetClassObject", getClassObject)) return fail("libqvagent.so has no DllGetClassObject");
    const QvGuid clsid = qv(ClrDriver::profilerClassId());
    const QvGuid factoryId = qv(IID_IClassFactory);
    void* object = nullptr;
    int32_t result = getClassObject(&clsid, &factoryId, &object);
    if (result != S_OK) return fail("DllGetClassObject answered " + std::to_string(result));
    auto* factory = static_cast<IClassFactory*>(object);
    void* created = nullptr;
    result = factory->CreateInstance(nullptr, IID_ICorProfilerCallback2, &created);
    factory->Release();
    if (result != S_OK) return fail("CreateInstance answered " + std::to_string(result));
    auto* profiler = static_cast<ICorProfilerCallback2*>(created);
    say("the runtime loaded the profiler through " + install + "/libqvagent.so");
    if (profiler->Initialize(&runtime) != S_OK) return fail("the profiler's Initialize failed");

    // The managed agent binds to the agent library the bootstrap loaded (it is found by name).
    const std::string agentLibrary = std::string(QV_BINARY_DIR) + "/tests/libqvdemomanagedagent.so";
    void* managed = dlopen(agentLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (managed == nullptr) return fail(std::string("cannot load the managed agent: ") + dlerror());
    ManagedAgent agent;
    if (!agent.load(managed)) return fail("the managed agent lacks an export");
    if (agent.instrumentationState() != 0) {
        return fail("the agent did not start its instrumentation (state " + std::to_string(agent.instrumentationState()) +
                    ")");
    }

    profiler->AppDomainCreationStarted(APP_DOMAIN);
    profiler->AppDomainCreationFinished(APP_DOMAIN, S_OK);
    const ThreadID mainThread = currentThread();
    profiler->ThreadCreated(mainThread);
    profiler->ThreadAssignedToOSThread(mainThread, static_cast<uint32_t>(mainThread));
    for (const auto& f : files) {
        profiler->AssemblyLoadStarted(f.id);
        profiler->ModuleLoadStarted(f.id);
        profiler->ModuleLoadFinished(f.id, S_OK);
        profiler->ModuleAttachedToAssembly(f.id, f.id);
        profiler->AssemblyLoadFinished(f.id, S_OK);
    }
    if (runtime.metadata(SHOP_MODULE).calls().empty()) return fail("the collector's delta did not reach Shop.dll");
    say("modules loaded: mscorlib.dll, Shop.dll (" + std::to_string(runtime.metadata(SHOP_MODULE).calls().size()) +
        " metadata changes from the collector), Shop.Data.dll");
    if (agent.initializationPossible() != 1) return fail("the agent does not let the managed agent start");
    const int64_t set = agent.registerSet(0);
    if (set < 0) return fail("the managed agent could not register its callbacks");

    // The second thread compiles Shop.Orders.Place and places one order through it.
    runtime.addFunction(PLACE_FUNCTION, SHOP_MODULE, PLACE_METHOD);
    std::atomic<bool> compiled{false};
    std::atomic<bool> written{false};
    std::string body;
    Worker worker([&] {
        const ThreadID self = currentThread();
        profiler->ThreadCreated(self);
        profiler->ThreadAssignedToOSThread(self, static_cast<uint32_t>(self));
        if (profiler->JITCompilationStarted(PLACE_FUNCTION, 1) != S_OK) return;
        for (const ClrRuntimeInfo::InstalledBody& installed : runtime.installedBodies()) {
            if (installed.module == SHOP_MODULE && installed.token == PLACE_METHOD) body = installed.bytes;
        }
        profiler->JITCompilationFinished(PLACE_FUNCTION, S_OK, 1);
        compiled = !body.empty();
        if (compiled) written = agent.writeTransaction(7, 3);
    });
    if (!worker.waitRan(std::chrono::seconds(30))) return fail("the second thread did not finish its order");
    if (!compiled) return fail("no body was installed for Shop.Orders.Place");
    if (!wellFormedBody(body)) return fail("the body installed for Shop.Orders.Place is malformed: " + hex(body));
    say("compiled Shop.Orders.Place: the agent installed its rewritten body (" + std::to_string(body.size()) +
        " bytes: " + hex(body) + ")");
    if (!written) return fail("the managed agent could not write the transaction");
    say("the managed agent wrote one transaction for Shop.Orders.Place(7) -> 3");

    // The collector asks for a thread dump once the transaction is written; the managed agent
    // answers with both threads' stacks on its own thread.
    const size_t seen = agent.count(0);
    if (!touch(work + "/transaction.done")) return fail("cannot write the transaction marker");
    if (!within(std::chrono::seconds(30), [&] { return agent.threadDumpAsked(0, seen); })) {
        return fail("the collector's thread dump request did not reach the managed agent");
    }
    const char* mainFrames[] = {"Shop.Program", "Main", "(System.String[])", nullptr, nullptr};
    const char* workerFrames[] = {"System.Threading.Monitor", "Wait", "(System.Object)", nullptr, nullptr,
                                  "Shop.Program", "Worker", "()", nullptr, nullptr};
    // The managed agent's thread states: 3 running, 7 waiting.
    agent.sampled(static_cast<int32_t>(APP_DOMAIN), static_cast<int32_t>(mainThread), "main", "", 0, 3, 1, 1, mainFrames,
                  0, nullptr, nullptr, nullptr);
    agent.sampled(static_cast<int32_t>(APP_DOMAIN), static_cast<int32_t>(worker.id()), "orders", "", 1, 7, 1, 2,
                  workerFrames, 0, nullptr, nullptr, nullptr);
    agent.sampleDone(static_cast<int32_t>(APP_DOMAIN));
    say("the managed agent answered the thread dump with 2 threads");

    // Then a heap dump: in the collection the agent asks for, the runtime walks its heap through
    // the profiler's callbacks (an order with two strings, rooted on a stack).
    testsupport::ClrModuleMetadata& shopTypes = runtime.metadata(SHOP_MODULE);
    shopTypes.addType(0x02000003, "Shop.Order", 0x1, 0);
    shopTypes.addField(0x04000001, 0x02000003, "customer", fdPrivate);
    shopTypes.addField(0x04000002, 0x02000003, "note", fdPrivate);
    runtime.metadata(CORE_MODULE).addType(0x02000004, "System.String", 0x1, 0);
    constexpr ClassID ORDER_CLASS = 0x3001, STRING_CLASS = 0x3002;
    testsupport::ClrHeap& heap = runtime.heap();
    heap.addClass(STRING_CLASS, {CORE_MODULE, 0x02000004, 0, {}, 0, 0});
    heap.addClass(ORDER_CLASS, {SHOP_MODULE, 0x02000003, 0, {{0x04000001, 8}, {0x04000002, 16}}, 0, 0});
    const ObjectID customer = heap.addString(STRING_CLASS, u"Ada");
    const ObjectID note = heap.addString(STRING_CLASS, u"express");
    const ObjectID order = heap.addObject(ORDER_CLASS, 24);
    heap.setField(order, 8, customer);
    heap.setField(order, 16, note);
    heap.addRoot(order, COR_PRF_GC_ROOT_STACK);
    runtime.walkHeapWith(profiler);
    if (!touch(work + "/threaddump.done")) return fail("cannot write the thread-dump marker");
    if (within(std::chrono::seconds(10), [&] { return runtime.lastWalk().walks > 0; })) {
        say("the agent asked for a collection; the runtime walked its heap of 3 objects");
    } else {
        say("the agent did not ask the runtime for a collection for the heap dump");
    }
    runtime.walkHeapWith(nullptr);

    agent.unregisterSet(static_cast<int32_t>(set));
    profiler->Shutdown();
    profiler->Release();
    say("the runtime shut the profiler down");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: qvdotnetdemo <collector port> <work directory>\n");
        return 2;
    }
    return run(argv[1], argv[2]);
}
