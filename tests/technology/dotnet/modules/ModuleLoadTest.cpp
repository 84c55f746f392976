// ctest-labels: threads
// Module loads and compilations as the runtime raises them, against the collector stand-in: which
// modules are offered, the delta applied into the driver's metadata, each rewritten body installed
// once at its method's first compilation, the core-library and declined cases that stop
// instrumentation, inlining and unloads.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::Profiler;
using testsupport::ClrRuntimeInfo;
using testsupport::CollectorStandIn;
using testsupport::ProfilerRun;

// The stand-in's golden bodies (tools/collector/standin/dotnetdeltas.py).
const std::string TINY_BODY("\x2A\x00\x28\x01\x00\x00\x0A\x02\x28\x02\x00", 11);
const std::string FAT_BODY("\x13\x30\x02\x00\x08\x00\x00\x00\x01\x11\x00\x11\x2a\x00\x00\x00\x00\x00\x00\x00\x00", 21);

constexpr const char* DEBUG_FLAGS = "debugCLRProfilerNative=true";

// Each search restarts one character after the last hit, so overlapping hits count too: "aa"
// occurs twice in "aaa".
int countOf(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// A profiler connected to a stand-in with the given instrumentation-channel script, and a runtime
// whose modules are files of the test's.
class ModuleRun {
public:
    explicit ModuleRun(const std::string& instrumentation, const std::string& excluded = "")
        : standIn_("{\"channels\": {\"Instrumentation\": {" + instrumentation + "}}}") {
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn_.port());
        options.waitSeconds = 10;
        options.debugFlags = DEBUG_FLAGS;
        options.excludedAssemblies = excluded;
        run_ = std::make_unique<ProfilerRun>(options);
        initialized_ = standIn_.ready() && profiler().Initialize(&runtime_) == S_OK &&
                       profiler().getInstrumentationState() == 0;
    }

    bool initialized() const { return initialized_; }
    Profiler& profiler() { return run_->profiler(); }
    ClrRuntimeInfo& runtime() { return runtime_; }
    CollectorStandIn& standIn() { return standIn_; }
    std::string log() { return run_->log(); }

    // A module file with a little content; path "" gives an in-memory module, a name without '/'
    // is given to the runtime as it stands (no file).
    std::string addModule(ModuleID id, const std::string& name, bool withFile = true) {
        std::string path = name;
        // Without a file the name goes to the runtime unchanged; this is how the rows for
        // in-memory, dynamic and missing modules are made.
        if (withFile) {
            path = scratch_.file(name);
            testsupport::writeWholeFile(path, "MZ module " + name);
        }
        runtime_.addModule(id, path);
        return path;
    }
    HRESULT load(ModuleID id) { return profiler().ModuleLoadStarted(id); }
    std::vector<long long> offered() {
        std::vector<long long> modules;
        for (const CollectorStandIn::ModuleOffer& offer : standIn_.moduleOffers()) modules.push_back(offer.module);
        return modules;
    }
    // Compiles the function (module, token) and gives the bodies installed by it.
    std::vector<std::string> compile(FunctionID function, ModuleID module, mdToken token) {
        runtime_.addFunction(function, module, token);
        // The runtime's list of installed bodies only grows, so the bodies from this position on
        // are the ones this compilation added. That holds only while no other thread compiles.
        const size_t before = runtime_.installedBodies().size();
        // S_OK is expected even where nothing is installed, so callers tell the cases apart by the
        // returned bodies.
        EXPECT_EQ(S_OK, profiler().JITCompilationStarted(function, 1));
        std::vector<std::string> bodies;
        const std::vector<ClrRuntimeInfo::InstalledBody> installed = runtime_.installedBodies();
        for (size_t i = before; i < installed.size(); ++i) {
            EXPECT_EQ(module, installed[i].module);
            EXPECT_EQ(token, installed[i].token);
            bodies.push_back(installed[i].bytes);
        }
        return bodies;
    }

private:
    testsupport::ScratchDirectory scratch_{"qvmodules"};
    CollectorStandIn standIn_;
    ClrRuntimeInfo runtime_;
    std::unique_ptr<ProfilerRun> run_;
    bool initialized_ = false;
};

// The issue's main road: two modules load, one is instrumented; its method's first compilation
// installs the exact body and the second installs nothing; a failed core library stops further
// module sends, and from then on only cloned bodies are installed.
TEST(ModuleLoadTest, InstrumentsAtLoadAndInstallsEachBodyOnce) {
    // The keys are the module ids used below. Module 12 is answered without a delta, and the
    // transfer of 13 is refused.
    ModuleRun run(R"("modules": {"11": {"delta": "golden:instrumented"}, "12": {"status": 200},
                                 "14": {"delta": "golden:mixedbodies"}, "13": {"uploadStatus": 500}})");
    ASSERT_TRUE(run.initialized()) << run.log();
    run.addModule(11, "App.dll");
    run.addModule(12, "Lib.dll");
    run.addModule(13, "System.Web.dll");
    run.addModule(14, "Mixed.dll");
    run.addModule(15, "Late.dll");
    // The rows the delta's records expect.
    run.runtime().metadata(11).setNextRow(0x01, 5);
    run.runtime().metadata(11).setNextRow(0x0A, 4);
    // These names appear in the log line for the compiled method. Module 12 gets none, so its line
    // reads "Lib.dll!." with both places empty.
    run.runtime().metadata(11).addType(0x02000002, "App.Orders");
    run.runtime().metadata(11).addMethod(0x06000001, 0x02000002, "Place");

    EXPECT_EQ(S_OK, run.load(11));
    EXPECT_EQ(S_OK, run.load(12));
    EXPECT_EQ((std::vector<long long>{11, 12}), run.offered());
    // The delta went into module 11's metadata only.
    const std::vector<std::string>& calls = run.runtime().metadata(11).calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("DefineTypeRefByName(0x23000001 \"Qv.Agent.Probe\") -> 0x01000005", calls.front());
    EXPECT_TRUE(run.runtime().metadata(12).calls().empty());

    // Three outcomes: the first compilation takes the body out of the map, the second finds the
    // method known but its body gone, and a method of module 12 was not transformed in the first
    // place.
    EXPECT_EQ(std::vector<std::string>{TINY_BODY}, run.compile(101, 11, 0x06000001));
    EXPECT_TRUE(run.compile(101, 11, 0x06000001).empty());
    EXPECT_TRUE(run.compile(102, 12, 0x06000001).empty());
    std::string log = run.log();
    // Ids are logged in hex without leading zeros: module 11 is 0xb and the token 0x06000001 is
    // 0x6000001.
    EXPECT_NE(std::string::npos, log.find("Profiler::JITCompilationStarted(): Instrumenting App.dll!App.Orders.Place, 0xb, 0x6000001"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Profiler::JITCompilationStarted(): Method was transformed!"));
    // Only the second compilation of function 101 gives this line; the method of module 12 is
    // reported in other words.
    EXPECT_EQ(1, countOf(log, "Profiler::JITCompilationStarted(): no IL Code received"));
    EXPECT_NE(std::string::npos, log.find("Lib.dll!., 0xc, 0x6000001 has no transformed code"));
    // Plain TCP: one warning however much code arrives.
    EXPECT_EQ(1, countOf(log, "Code received from the collector over an unauthenticated connection"));

    // Module 14 has to load before 13: its bodies must be in the map when the failure of 13 stops
    // instrumentation.
    EXPECT_EQ(S_OK, run.load(14));
    // The callback itself still returns S_OK; the failure shows only in the state and the log.
    EXPECT_EQ(S_OK, run.load(13));
    EXPECT_EQ(Profiler::STATE_TRANSFORMATION_FAILED, run.profiler().getInstrumentationState());
    EXPECT_EQ(S_OK, run.load(15));
    // Module 13 is in the list because its offer arrived before the transfer failed. Module 15 is
    // missing because it loaded after the stop.
    EXPECT_EQ((std::vector<long long>{11, 12, 14, 13}), run.offered());
    log = run.log();
    EXPECT_NE(std::string::npos, log.find("Profiler::ModuleLoadStarted(): Cannot process assembly "));
    EXPECT_NE(std::string::npos, log.find("Failed to transform assembly - stopping instrumentation"));

    // Both methods were in the same delta. The body of 0x06000021 is held back by the state; that
    // of 0x06000022 is a cloned one and is installed all the same.
    EXPECT_TRUE(run.compile(103, 14, 0x06000021).empty());
    EXPECT_EQ(std::vector<std::string>{TINY_BODY}, run.compile(104, 14, 0x06000022));
    EXPECT_NE(std::string::npos,
              run.log().find("skipping code replacement due to invalid instrumentationstate for Mixed.dll!., 0xe, 0x6000021"));
}

TEST(ModuleLoadTest, ModulesThatAreNotOffered) {
    struct Row {
        const char* name;
        const char* module;  // file name; without file when it holds no '.'
        bool withFile;
        const char* excluded;
        bool offered;
        const char* line;
    };
    // Exclusion looks for the module's name, in any case, inside the whole list text and not entry
    // by entry: "b.dll" is found within "ab.dll;c.dll" and so excluded, while "abc.dll" occurs
    // nowhere in it and is offered.
    const Row rows[] = {
        {"excluded whatever the case", "foo.bar.dll", true, "Foo.Bar.dll", false, "skipping excluded module: foo.bar.dll"},
        {"excluded as part of the list text", "b.dll", true, "ab.dll;c.dll", false, "skipping excluded module: b.dll"},
        {"last in the list", "c.dll", true, "ab.dll;c.dll", false, "skipping excluded module: c.dll"},
        {"not inside the list text", "abc.dll", true, "ab.dll;c.dll", true, nullptr},
        {"native image", "Images.NLP", true, "", false, "skipping .nlp module: 21"},
        {"runtime metadata", "Windows.Foundation.winmd", true, "", false, "skipping .winmd module: 21"},
        {"in memory", "", false, "", false, nullptr},
        {"dynamic", "Dynamic.Emitted", false, "", false,
         "Cannot process assembly Dynamic.Emitted. This is expected behavior on dynamic assemblies."},
        {"missing file", "/nonexistent/Gone.dll", false, "", false, "Profiler::ModuleLoadStarted(): Cannot process assembly /nonexistent/Gone.dll."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new run for each row, so the offers and the state start empty and module id 21 can be
        // used again.
        ModuleRun run("", row.excluded);
        ASSERT_TRUE(run.initialized()) << run.log();
        run.addModule(21, row.module, row.withFile);
        EXPECT_EQ(S_OK, run.load(21));
        EXPECT_EQ(row.offered ? std::vector<long long>{21} : std::vector<long long>{}, run.offered());
        // A row without a line is checked only by its offers and its state.
        if (row.line != nullptr) {
            EXPECT_NE(std::string::npos, run.log().find(row.line)) << run.log();
        }
        // None of these stops instrumentation.
        EXPECT_EQ(0, run.profiler().getInstrumentationState());
    }
}

TEST(ModuleLoadTest, FailuresAndTheInstrumentationState) {
    struct Row {
        const char* name;
        const char* script;
        const char* module;
        const char* failing;  // the metadata operation that fails
        bool withholdImport;
        HRESULT result;
        // The state does not follow from the result: a load can return S_OK and still stop
        // instrumentation, or return E_FAIL and leave the state at 0.
        int32_t state;
        const char* line;
    };
    // The same failure weighs differently by module. A refused transfer or an unusable delta
    // leaves the state at 0 for App.dll, but gives 9 for system.web.dll and System.dll. An offer
    // declined with 401 stops instrumentation for App.dll too. 9 is the state that the first test
    // calls STATE_TRANSFORMATION_FAILED after the same refused transfer.
    const Row rows[] = {
        {"no assembly import", "", "App.dll", "", true, E_FAIL, 0,
         "Interface MetaDataAssemblyImport for current module could not be retrieved: "},
        {"assembly unreadable", "", "App.dll", "GetAssemblyProps", false, E_FAIL, 0, nullptr},
        {"core assembly unreadable", "", "mscorlib.dll", "GetAssemblyFromScope", false, E_FAIL, 9,
         "Failed to transform assembly - stopping instrumentation"},
        {"declined by the collector", R"("moduleReady": [401])", "App.dll", "", false, S_OK, 9,
         "Failed to transform assembly - stopping instrumentation"},
        {"transfer refused", R"("modules": {"*": {"uploadStatus": 500}})", "App.dll", "", false, S_OK, 0,
         "Cannot process assembly "},
        {"core transfer refused", R"("modules": {"*": {"uploadStatus": 500}})", "system.web.dll", "", false, S_OK, 9,
         "Failed to transform assembly - stopping instrumentation"},
        {"delta not applicable", R"("modules": {"*": {"delta": "0a"}})", "App.dll", "", false, S_OK, 0,
         "Metadata manipulation failed: Module will not be instrumented"},
        {"core delta not applicable", R"("modules": {"*": {"delta": "0a"}})", "System.dll", "", false, S_OK, 9,
         "      Version: 1.0.0.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModuleRun run(row.script);
        ASSERT_TRUE(run.initialized()) << run.log();
        run.addModule(31, row.module);
        if (row.withholdImport) run.runtime().metadata(31).withhold(IID_IMetaDataAssemblyImport);
        // An empty name stands for no failing operation. Both settings must be made before the
        // load that is to meet them.
        if (*row.failing != 0) run.runtime().metadata(31).failOperation(row.failing, E_FAIL);
        EXPECT_EQ(row.result, run.load(31));
        EXPECT_EQ(row.state, run.profiler().getInstrumentationState());
        const std::string log = run.log();
        if (row.line != nullptr) {
            EXPECT_NE(std::string::npos, log.find(row.line)) << log;
        }
        // Once stopped, the next module is not offered.
        const size_t offers = run.offered().size();
        // Only the increase is compared, so it does not matter whether the first module got as far
        // as an offer. With state 0 the second is offered even if it then fails in the same way.
        run.addModule(32, "Next.dll");
        EXPECT_EQ(S_OK, run.load(32));
        EXPECT_EQ(offers + (row.state == 0 ? 1 : 0), run.offered().size());
    }
}

TEST(ModuleLoadTest, ManagedAgentInitializationIsPossibleAfterTheCoreLibrary) {
    ModuleRun run("");
    ASSERT_TRUE(run.initialized()) << run.log();
    run.addModule(41, "MSCORLIB.DLL");
    run.addModule(42, "App.exe");
    EXPECT_EQ(S_OK, run.load(41));
    // The core library alone, here recognized in upper case, is not enough; the answer changes
    // with the load of the module after it.
    EXPECT_EQ(0, isManagedAgentInitializationPossible());
    EXPECT_EQ(S_OK, run.load(42));
    EXPECT_EQ(1, isManagedAgentInitializationPossible());
    EXPECT_EQ(1, countOf(run.log(), "managed agent initialization is now possible"));
}

TEST(ModuleLoadTest, WithoutCollectorNothingIsOfferedOrInstalled) {
    // No server is set, so the profiler initializes with S_OK but ends up in the state without a
    // collector. Its callbacks must still answer S_OK to the runtime.
    ProfilerRun::Options options;
    options.debugFlags = DEBUG_FLAGS;
    ProfilerRun run(options);
    ClrRuntimeInfo runtime;
    ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime));
    ASSERT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
    runtime.addModule(51, "/tmp/App.dll");
    runtime.addFunction(501, 51, 0x06000001);
    EXPECT_EQ(S_OK, run.profiler().ModuleLoadStarted(51));
    EXPECT_EQ(S_OK, run.profiler().JITCompilationStarted(501, 1));
    // Starts at 0 so that the 1 below must have been written by the callback. Inlining is allowed
    // because no method has a rewritten body here.
    BOOL inline_ = 0;
    EXPECT_EQ(S_OK, run.profiler().JITInlining(500, 501, &inline_));
    EXPECT_EQ(1, inline_);
    EXPECT_TRUE(runtime.installedBodies().empty());
    EXPECT_TRUE(runtime.metadata(51).calls().empty());
}

TEST(ModuleLoadTest, InliningCachedCodeAndUnloads) {
    // Module 62 has its own entry with the same delta, so that its release alone can be answered
    // with 404.
    ModuleRun run(R"("modules": {"*": {"delta": "golden:mixedbodies"}, "62": {"delta": "golden:mixedbodies", "release": 404}})");
    ASSERT_TRUE(run.initialized()) << run.log();
    run.addModule(61, "Mixed.dll");
    run.addModule(62, "Other.dll");
    ASSERT_EQ(S_OK, run.load(61));
    ASSERT_EQ(S_OK, run.load(62));
    // 601 and 603 are methods with a body in the delta, one in each module. 602 has a token that
    // the delta does not name, and 999 below is a function the runtime was not told about.
    run.runtime().addFunction(601, 61, 0x06000021);
    run.runtime().addFunction(602, 61, 0x06000099);
    run.runtime().addFunction(603, 62, 0x06000021);

    struct InlineRow {
        FunctionID callee;
        BOOL inlined;
    };
    // Inlining is refused for a callee with a rewritten body, since an inlined callee would run
    // without the compilation that installs it. A callee without one, or an unknown function, may
    // be inlined.
    for (const InlineRow& row : {InlineRow{601, 0}, InlineRow{602, 1}, InlineRow{603, 0}, InlineRow{999, 1}}) {
        SCOPED_TRACE(row.callee);
        // 7 is neither answer, so a callback that leaves the value unwritten fails in every row.
        BOOL answer = 7;
        EXPECT_EQ(S_OK, run.profiler().JITInlining(600, row.callee, &answer));
        EXPECT_EQ(row.inlined, answer);
    }
    // Starts at 1, so the 0 must come from the callback. Refusing the cached code makes the
    // runtime compile the method, which is when its body can be installed.
    BOOL cached = 1;
    EXPECT_EQ(S_OK, run.profiler().JITCachedFunctionSearchStarted(601, &cached));
    EXPECT_EQ(0, cached);

    // A failed unload changes nothing; a finished one drops the module's bodies and tells the
    // collector, whose refusal is only logged.
    EXPECT_EQ(S_OK, run.profiler().ModuleUnloadFinished(61, E_FAIL));
    EXPECT_TRUE(run.profiler().hasTransformedCallee(601));
    EXPECT_TRUE(run.standIn().moduleReleases().empty());
    EXPECT_EQ(S_OK, run.profiler().ModuleUnloadFinished(61, S_OK));
    EXPECT_EQ(S_OK, run.profiler().ModuleUnloadFinished(62, S_OK));
    // Both modules have lost their bodies, 62 included, although the collector refused its release
    // with 404.
    EXPECT_FALSE(run.profiler().hasTransformedCallee(601));
    EXPECT_FALSE(run.profiler().hasTransformedCallee(603));
    const std::vector<CollectorStandIn::ModuleRelease> releases = run.standIn().moduleReleases();
    ASSERT_EQ(2u, releases.size());
    EXPECT_EQ(61, releases[0].module);
    EXPECT_EQ(62, releases[1].module);
    EXPECT_EQ(404, releases[1].status);
    // The module was unloaded before any compilation took this body, so nothing is left to
    // install.
    EXPECT_TRUE(run.compile(601, 61, 0x06000021).empty());
}

// Shut-down leaves the map and the channel in place for a runtime thread that is still compiling
// or loading: nothing is installed or offered any more, and nothing is touched after its end.
TEST(ModuleLoadTest, CallbacksAfterShutdownFindNothing) {
    ModuleRun run(R"("modules": {"*": {"delta": "golden:mixedbodies"}})");
    ASSERT_TRUE(run.initialized()) << run.log();
    run.addModule(71, "Mixed.dll");
    run.addModule(72, "Later.dll");
    ASSERT_EQ(S_OK, run.load(71));
    // From here on the callbacks still answer S_OK, but module 72 is not offered and the unload of
    // 71 sends no release.
    ASSERT_EQ(S_OK, run.profiler().Shutdown());
    EXPECT_EQ(S_OK, run.load(72));
    EXPECT_EQ(std::vector<long long>{71}, run.offered());
    // 0x06000022 has the cloned body, which in the first test is installed even after
    // instrumentation stopped; after shut-down it is not.
    EXPECT_TRUE(run.compile(701, 71, 0x06000022).empty());
    EXPECT_EQ(S_OK, run.profiler().ModuleUnloadFinished(71, S_OK));
    EXPECT_TRUE(run.standIn().moduleReleases().empty());
}

// The runtime may compile one method on several threads at once: its body is installed once,
// whichever thread takes it, while other modules load and unload beside.
TEST(ModuleLoadTest, ConcurrentCompilationsInstallEachBodyOnce) {
    ModuleRun run(R"("modules": {"*": {"delta": "golden:mixedbodies"}})");
    ASSERT_TRUE(run.initialized()) << run.log();
    constexpr int MODULES = 4;
    for (int m = 0; m < MODULES; ++m) {
        run.addModule(80 + m, "Mixed" + std::to_string(m) + ".dll");
        ASSERT_EQ(S_OK, run.load(80 + m));
        // The function ids run without a gap: module m gets 800 + 2m and 801 + 2m, so four modules
        // fill 800 to 807. The loop in the threads relies on this.
        run.runtime().addFunction(800 + 2 * m, 80 + m, 0x06000021);
        run.runtime().addFunction(801 + 2 * m, 80 + m, 0x06000022);
    }
    // Added before the threads start, like the modules and functions above, so the runtime's own
    // tables are not extended while the callbacks read them.
    run.addModule(90, "Side.dll");
    // Holds back the threads until all of them exist; otherwise the first could finish its work
    // before the last is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&run, &go] {
            while (!go.load()) std::this_thread::yield();
            // Later rounds meet methods whose body is already taken. Four threads, three rounds
            // and eight functions make 96 compilations for eight installs.
            for (int round = 0; round < 3; ++round) {
                for (FunctionID f = 800; f < 800 + 2 * MODULES; ++f) {
                    run.profiler().JITCompilationStarted(f, 1);
                    BOOL inlined = 1;
                    // Asks for the same method right after its compilation, so the map is read
                    // while other threads take bodies from it.
                    run.profiler().JITInlining(f, f, &inlined);
                }
            }
        });
    }
    threads.emplace_back([&run, &go] {
        while (!go.load()) std::this_thread::yield();
        // Adds entries to the map and removes them while the other threads look up theirs. No
        // thread compiles a method of module 90, so it adds nothing to the counts below.
        run.profiler().ModuleLoadStarted(90);
        run.profiler().ModuleUnloadFinished(90, S_OK);
    });
    go.store(true);
    // All threads must end before the results are read, and before run and go, which they hold by
    // reference, go out of scope.
    for (std::thread& thread : threads) thread.join();
    std::map<std::pair<ModuleID, mdToken>, int> installs;
    for (const ClrRuntimeInfo::InstalledBody& body : run.runtime().installedBodies()) ++installs[{body.module, body.token}];
    // Four modules with two methods each make eight different keys. A body that was not installed
    // would lower this number; one installed twice fails in the loop below.
    EXPECT_EQ(static_cast<size_t>(2 * MODULES), installs.size());
    for (const auto& entry : installs) EXPECT_EQ(1, entry.second) << entry.first.first << " " << entry.first.second;
}

}  // namespace
