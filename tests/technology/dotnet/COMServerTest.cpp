// The agent core as the .NET runtime meets it: loaded as a library, registered, asked for its
// class factory and for a profiler per runtime instance, and asked for its callback interfaces.
#include <gtest/gtest.h>

#include <filesystem>

#include <map>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/JavaChild.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/BaseProfiler.h"

// The leak checker's switch: a process that ends with its agent running leaves the agent's memory
// to the system by design.
namespace {
// Set only in the forked child of ProcessExitLeavesTheProfilerAlone, just before it exits. The
// parent's copy stays false, so the test process itself is still checked for leaks.
bool agentLeftRunning = false;
}
// LeakSanitizer looks this hook up by its plain C name, so it needs C linkage and must stay
// outside the unnamed namespace. A non-zero answer skips the leak check at exit.
extern "C" int __lsan_is_turned_off() { return agentLeftRunning ? 1 : 0; }

namespace {

using testsupport::ScopedVariable;

using namespace platform::host::clr;
using platform::Registry;
using platform::RegistryHive;
using testsupport::ClrDriver;

constexpr const char* CLASS_KEY = "CLSID\\{5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}";

// Sets (or unsets, for null) an environment variable for the test's length.
class COMServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests use driver_ without
    // checking that the library loaded.
    void SetUp() override { ASSERT_TRUE(driver_.loaded()) << driver_.error(); }

    // Reads a key's default value, the one with the empty name. The bracketed texts stand for an
    // absent or non-string value, so that a failed comparison shows which of the two it was.
    std::string defaultValue(const Registry& registry, const std::string& key) {
        std::optional<platform::RegistryValue> value = registry.getValue(RegistryHive::CLASSES_ROOT, key, "");
        if (!value) return "<missing>";
        return value->type == platform::RegistryValue::STRING ? value->text : "<number>";
    }

    // The order of these members matters. The directory must exist before the variable takes its
    // path, and driver_ comes last so that the library is loaded with the environment in place and
    // is torn down before the variables and the directory go.
    testsupport::ScratchDirectory registryDir_{"qvregistry"};
    ScopedVariable registryVariable_{"QV_REGISTRY_DIR", registryDir_.path().c_str()};
    // Unset, so that a value from the surrounding environment cannot change which instance gets a
    // profiler; the tests that need a setting put their own on top.
    ScopedVariable instanceVariable_{"QV_CLR_INSTANCE_TO_PROFILE", nullptr};
    ClrDriver driver_;
};

// The five keys that carry a value are Profiler.Agent, its CLSID, the class key, and the class
// key's ProgID and InprocServer32. The top CLSID key is only their parent, which is why it
// outlives the unregistration below.
TEST_F(COMServerTest, RegistrationWritesFiveKeysAndTwiceStillFive) {
    const Registry registry(registryDir_.path());
    ASSERT_EQ(S_OK, driver_.registerServer());
    // Registering over existing keys must succeed and add nothing; the exact lists below would
    // show an extra key.
    ASSERT_EQ(S_OK, driver_.registerServer());

    EXPECT_EQ((std::vector<std::string>{"CLSID", "Profiler.Agent"}), registry.subKeys(RegistryHive::CLASSES_ROOT, ""));
    EXPECT_EQ(std::vector<std::string>{"CLSID"}, registry.subKeys(RegistryHive::CLASSES_ROOT, "Profiler.Agent"));
    EXPECT_EQ(std::vector<std::string>{"{5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}"},
              registry.subKeys(RegistryHive::CLASSES_ROOT, "CLSID"));
    EXPECT_EQ((std::vector<std::string>{"InprocServer32", "ProgID"}),
              registry.subKeys(RegistryHive::CLASSES_ROOT, CLASS_KEY));
    EXPECT_EQ("Agent", defaultValue(registry, "Profiler.Agent"));
    // Asked for in lower case although the key is listed as Profiler.Agent, so the lookup has to
    // ignore case.
    EXPECT_EQ("{5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}", defaultValue(registry, "profiler.agent\\clsid"));
    EXPECT_EQ("Agent", defaultValue(registry, CLASS_KEY));
    EXPECT_EQ("Profiler.Agent", defaultValue(registry, std::string(CLASS_KEY) + "\\ProgID"));
    EXPECT_EQ(driver_.libraryPath(), defaultValue(registry, std::string(CLASS_KEY) + "\\InprocServer32"));
    // No threading model is written.
    EXPECT_EQ(std::vector<std::string>{""},
              registry.valueNames(RegistryHive::CLASSES_ROOT, std::string(CLASS_KEY) + "\\InprocServer32"));

    ASSERT_EQ(S_OK, driver_.unregisterServer());
    EXPECT_FALSE(registry.keyExists(RegistryHive::CLASSES_ROOT, "Profiler.Agent"));
    EXPECT_FALSE(registry.keyExists(RegistryHive::CLASSES_ROOT, CLASS_KEY));
    EXPECT_TRUE(registry.keyExists(RegistryHive::CLASSES_ROOT, "CLSID"));
    // Nothing left to delete is a failure.
    EXPECT_EQ(E_UNEXPECTED, driver_.unregisterServer());
}

TEST_F(COMServerTest, RegistryThatCannotBeWrittenFailsRegistration) {
    // A plain file stands where the path needs a directory, so nothing can be created below it.
    // Unlike removed permissions, this also fails for a privileged user.
    ASSERT_TRUE(testsupport::writeWholeFile(registryDir_.file("plain"), "not a directory"));
    ScopedVariable unwritable("QV_REGISTRY_DIR", registryDir_.file("plain/registry").c_str());
    EXPECT_EQ(E_UNEXPECTED, driver_.registerServer());
    EXPECT_EQ(E_UNEXPECTED, driver_.unregisterServer());
    // With no registry directory named at all, registration has to fail in the same way as with an
    // unusable one.
    ScopedVariable none("QV_REGISTRY_DIR", nullptr);
    EXPECT_EQ(E_UNEXPECTED, driver_.registerServer());
}

TEST_F(COMServerTest, OtherClassGetsNoFactoryAndCreatesNothing) {
    // Differs from the profiler's class only in the last byte, 0x96 instead of 0x95, so a
    // comparison that stops early would be caught.
    const GUID other{0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x96}};
    // Starts as a non-null pointer, so that the null check below proves the refusing call cleared
    // it.
    void* object = &object;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, driver_.getClassObject(other, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    IUnknown* profiler = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, driver_.createProfiler(&profiler, other));
    EXPECT_EQ(nullptr, profiler);
    // Nothing was counted: the first instance is still to come.
    ASSERT_EQ(S_OK, driver_.createProfiler(&profiler));
    ASSERT_NE(nullptr, profiler);
    // With no setting only instance 0 gets a profiler. Had the refused class used up that number,
    // the creation above would have been instance 1 and failed. A count of 0 here means that the
    // factory kept no reference, and the library then reports that it can be unloaded.
    EXPECT_EQ(0u, profiler->Release());
    EXPECT_EQ(S_OK, driver_.canUnloadNow());
}

TEST_F(COMServerTest, FactoryAnswersItsInterfacesOnly) {
    void* object = nullptr;
    // The class is right but the interface belongs to the profiler, not to its factory, so the
    // answer is E_NOINTERFACE and not the missing class of the previous test.
    EXPECT_EQ(E_NOINTERFACE, driver_.getClassObject(ClrDriver::profilerClassId(), IID_ICorProfilerCallback, &object));
    EXPECT_EQ(nullptr, object);
    ASSERT_EQ(S_OK, driver_.getClassObject(ClrDriver::profilerClassId(), IID_IUnknown, &object));
    auto* unknown = static_cast<IUnknown*>(object);
    void* factory = nullptr;
    ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IClassFactory, &factory));
    // The lock is never undone, and the reference counts at the end must come out the same
    // regardless.
    EXPECT_EQ(S_OK, static_cast<IClassFactory*>(factory)->LockServer(1));
    void* none = &none;
    EXPECT_EQ(E_NOINTERFACE, unknown->QueryInterface(IID_ICorProfilerCallback2, &none));
    EXPECT_EQ(nullptr, none);
    // The caller held the only reference, the interface it asked for one more.
    EXPECT_EQ(1u, static_cast<IClassFactory*>(factory)->Release());
    EXPECT_EQ(0u, unknown->Release());
}

TEST_F(COMServerTest, AggregationIsRefusedWithoutCounting) {
    IUnknown* outer = nullptr;
    // Any non-null outer object asks for aggregation; a first profiler serves as one and also uses
    // up instance 0.
    ASSERT_EQ(S_OK, driver_.createProfiler(&outer));  // instance 0
    IUnknown* profiler = nullptr;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, driver_.createProfiler(&profiler, ClrDriver::profilerClassId(), outer));
    EXPECT_EQ(nullptr, profiler);
    // Set after the library has already made a profiler, so the test also depends on the setting
    // being read again at a later creation. If the refused aggregate had been counted, the next
    // creation would be instance 2, which "1" does not choose, and it would fail.
    ScopedVariable second("QV_CLR_INSTANCE_TO_PROFILE", "1");
    ASSERT_EQ(S_OK, driver_.createProfiler(&profiler));  // instance 1, not 2
    EXPECT_EQ(0u, profiler->Release());
    EXPECT_EQ(0u, outer->Release());
}

// The instance choice over three runtime instances of one process.
struct InstanceCase {
    const char* name;
    const char* setting;  // null: unset
    // Indexed by the call, which is also the instance number, counted from 0.
    HRESULT results[3];
};

// The fixture is built anew for each case, with a driver of its own. The expected results rely on
// the instance count starting at 0 for every row.
class InstanceToProfileTest : public COMServerTest, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(InstanceToProfileTest, ChoosesTheInstancesItNames) {
    // Covers the fixture's unset variable while the test runs; a null setting leaves it unset.
    ScopedVariable setting("QV_CLR_INSTANCE_TO_PROFILE", GetParam().setting);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        IUnknown* profiler = nullptr;
        // Every call counts an instance, whether or not it gets a profiler. With "1", calls 0, 1
        // and 2 give E_FAIL, S_OK and E_FAIL.
        const HRESULT result = driver_.createProfiler(&profiler);
        EXPECT_EQ(GetParam().results[call], result);
        if (result == S_OK) {
            ASSERT_NE(nullptr, profiler);
            // The profiler is gone before the next call, so the choice must rest on how many were
            // asked for and not on how many are alive.
            EXPECT_EQ(0u, profiler->Release());
        } else {
            EXPECT_EQ(nullptr, profiler);
        }
    }
}

// Unset behaves like "0", and "-1" chooses every instance. The names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, InstanceToProfileTest,
                         ::testing::Values(InstanceCase{"Unset", nullptr, {S_OK, E_FAIL, E_FAIL}},
                                           InstanceCase{"Second", "1", {E_FAIL, S_OK, E_FAIL}},
                                           InstanceCase{"Every", "-1", {S_OK, S_OK, S_OK}},
                                           InstanceCase{"Zero", "0", {S_OK, E_FAIL, E_FAIL}}),
                         [](const ::testing::TestParamInfo<InstanceCase>& info) { return info.param.name; });

TEST_F(COMServerTest, EveryCallbackSlotHasItsAnswer) {
    IUnknown* profiler = nullptr;
    ASSERT_EQ(S_OK, driver_.createProfiler(&profiler));
    // Each version's interface must be the same object at the same address. Every successful query
    // adds a reference, which is given back at once so that the final release can reach 0.
    for (int version = 1; version <= 4; ++version) {
        void* callback = nullptr;
        ASSERT_EQ(S_OK, ClrDriver::queryCallback(profiler, version, &callback)) << "version " << version;
        EXPECT_EQ(static_cast<void*>(profiler), callback);
        static_cast<IUnknown*>(callback)->Release();
    }
    // The casts go down from IUnknown one interface at a time. They are valid because the profiler
    // implements version 4, as the last query above has shown.
    auto* callbacks = static_cast<ICorProfilerCallback4*>(static_cast<ICorProfilerCallback*>(profiler));
    const std::vector<ClrDriver::CallbackSlot>& slots = ClrDriver::callbackSlots();
    // Pins the size of the table: if slots went missing from it, the loop would otherwise just
    // check less and still pass.
    ASSERT_EQ(86u, slots.size());
    // All slots are called on one profiler in the table's order, so each answer must hold whatever
    // was called before it, Shutdown included.
    for (const ClrDriver::CallbackSlot& slot : slots) {
        SCOPED_TRACE(slot.name);
        EXPECT_EQ(static_cast<size_t>(slot.slot), slot.declaredSlot);
        // The profiler's own: Initialize without an information object fails, Shutdown succeeds.
        HRESULT expected = slot.version <= 2 ? E_NOTIMPL : S_OK;
        if (std::string(slot.name) == "Initialize") expected = E_FAIL;
        // The callbacks the profiler answers itself; without an information object there is
        // nothing to instrument, no collection to measure and no heap dump to feed.
        static const std::map<std::string, HRESULT> own = {{"Shutdown", S_OK},
                                                           {"ModuleLoadStarted", S_OK},
                                                           {"ModuleUnloadStarted", S_OK},
                                                           {"ModuleUnloadFinished", S_OK},
                                                           {"JITCompilationStarted", S_OK},
                                                           {"JITCachedFunctionSearchStarted", S_OK},
                                                           {"JITInlining", S_OK},
                                                           {"AppDomainCreationStarted", S_OK},
                                                           {"AppDomainCreationFinished", S_OK},
                                                           {"AppDomainShutdownStarted", S_OK},
                                                           {"AppDomainShutdownFinished", S_OK},
                                                           {"AssemblyLoadStarted", E_NOTIMPL},
                                                           {"ThreadCreated", S_OK},
                                                           {"ThreadDestroyed", S_OK},
                                                           {"ThreadAssignedToOSThread", S_OK},
                                                           {"ThreadNameChanged", S_OK},
                                                           {"ExceptionThrown", S_OK},
                                                           {"ExceptionSearchFunctionEnter", S_OK},
                                                           {"ObjectReferences", E_ABORT},
                                                           {"RootReferences", E_ABORT},
                                                           {"RootReferences2", E_ABORT},
                                                           {"RuntimeSuspendStarted", S_OK},
                                                           {"RuntimeSuspendFinished", S_OK},
                                                           {"RuntimeSuspendAborted", S_OK},
                                                           {"RuntimeResumeFinished", S_OK},
                                                           {"RuntimeThreadResumed", S_OK}};
        // Looked up last, so an entry here wins over the rule by version. ObjectReferences, for
        // example, would be E_NOTIMPL by its version but has to answer E_ABORT.
        auto answer = own.find(slot.name);
        if (answer != own.end()) expected = answer->second;
        EXPECT_EQ(expected, slot.call(callbacks));
    }
    EXPECT_EQ(0u, profiler->Release());
}

// The version-2 flag by the interface asked for.
struct InterfaceCase {
    const char* name;
    GUID iid;
    HRESULT result;
    bool version2;
};

class BaseProfilerInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(BaseProfilerInterfaceTest, SetsTheVersion2FlagFromVersion2On) {
    // A new profiler starts without a reference, so the first AddRef gives 1. It has to be on the
    // heap, because the last Release deletes it.
    auto* profiler = new technology::dotnet::BaseProfiler(ClrDriver::profilerClassId());
    EXPECT_EQ(1u, profiler->AddRef());
    void* object = &object;
    EXPECT_EQ(GetParam().result, profiler->QueryInterface(GetParam().iid, &object));
    // The flag depends on the interface asked for: version 1 and IUnknown leave it false, and so
    // does a refused interface.
    EXPECT_EQ(GetParam().version2, profiler->isVersion2Requested());
    if (GetParam().result == S_OK) {
        // Compared through the interface pointer, since a base class need not lie at the same
        // address as the BaseProfiler itself.
        EXPECT_EQ(static_cast<void*>(static_cast<ICorProfilerCallback4*>(profiler)), object);
        // Gives back the reference that the query added; a refused query added none, so the other
        // branch has nothing to release.
        EXPECT_EQ(1u, profiler->Release());
    } else {
        EXPECT_EQ(nullptr, object);
    }
    EXPECT_EQ(0u, profiler->Release());
}

// The flag changes between Callback and Callback2, and the last row shows that a refusal hands out
// neither a pointer nor the flag.
INSTANTIATE_TEST_SUITE_P(Interfaces, BaseProfilerInterfaceTest,
                         ::testing::Values(InterfaceCase{"Unknown", IID_IUnknown, S_OK, false},
                                           InterfaceCase{"Callback", IID_ICorProfilerCallback, S_OK, false},
                                           InterfaceCase{"Callback2", IID_ICorProfilerCallback2, S_OK, true},
                                           InterfaceCase{"Callback3", IID_ICorProfilerCallback3, S_OK, true},
                                           InterfaceCase{"Callback4", IID_ICorProfilerCallback4, S_OK, true},
                                           InterfaceCase{"ClassFactory", IID_IClassFactory, E_NOINTERFACE, false}),
                         [](const ::testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

// The defaults of every callback a profiler does not override: E_NOTIMPL for versions 1 and 2
// (Initialize and Shutdown included), the construction's answer for versions 3 and 4.
TEST(BaseProfilerDefaultsTest, LaterCallbacksAnswerWhatTheProfilerWasMadeWith) {
    const struct {
        const char* name;
        HRESULT later;
    } cases[] = {{"default", S_OK}, {"not implemented", E_NOTIMPL}, {"failure", E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The S_OK row uses the constructor with one argument, so that the default itself is
        // tested and not merely an S_OK passed in.
        auto* profiler = c.later == S_OK ? new technology::dotnet::BaseProfiler(ClrDriver::profilerClassId())
                                         : new technology::dotnet::BaseProfiler(ClrDriver::profilerClassId(), c.later);
        profiler->AddRef();
        auto* callbacks = static_cast<ICorProfilerCallback4*>(profiler);
        int later = 0;
        for (const ClrDriver::CallbackSlot& slot : ClrDriver::callbackSlots()) {
            const bool isLater = slot.version >= 3;
            later += isLater ? 1 : 0;
            // In the E_FAIL row, for instance, a version 2 slot still answers E_NOTIMPL while a
            // version 3 slot answers E_FAIL.
            EXPECT_EQ(isLater ? c.later : E_NOTIMPL, slot.call(callbacks)) << slot.name;
        }
        // Without this, a table holding no later callbacks would let the test pass without trying
        // the constructor's answer.
        EXPECT_LT(0, later) << "the driver has callbacks of versions 3 and 4";
        EXPECT_EQ(0u, profiler->Release());
    }
}

// The library's process notifications: a detach deletes the process's profiler, with its
// shut-down when the library is unloaded and without it when the process is terminating; when
// the process really ends, the library leaves the profiler (whose threads still run) alone.
class EntryPointTest : public ::testing::Test {
protected:
    ScopedVariable name_{"QV_AGENTNAME", "entrypoint"};
    ScopedVariable active_{"QV_AGENTACTIVE", "true"};
    ScopedVariable crashDump_{"QV_SUPPRESSCRASHDUMP", "true"};
    ScopedVariable console_{"QV_LOGLEVELCON", "none"};
    ScopedVariable instance_{"QV_CLR_INSTANCE_TO_PROFILE", nullptr};
};

TEST_F(EntryPointTest, DetachDeletesTheProfilerWithOrWithoutItsShutdown) {
    // Each row names one text that the log must hold and one that it must not, so a detach that
    // took the wrong path fails on both counts.
    const struct {
        const char* name;
        bool terminating;
        bool unload;
        const char* line;
        const char* absent;
    } rows[] = {
        {"terminating", true, false, " (by ExitProcess)", "Controller channel"},
        {"unloaded by the host", false, false, "Shutting down CLR... ", " (by ExitProcess)"},
        {"unloaded by the loader", false, true, "Shutting down CLR... ", " (by ExitProcess)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory per row keeps the log lines of an earlier row from satisfying a later
        // one. It is declared before the driver, so it also outlives it.
        testsupport::ScratchDirectory storage{"qventry"};
        ScopedVariable storageVariable{"QV_STORAGE", storage.path().c_str()};
        ClrDriver driver;
        ASSERT_TRUE(driver.loaded()) << driver.error();
        IUnknown* profiler = nullptr;
        // The test never releases this profiler: the detach below deletes it, and the pointer must
        // not be used afterwards.
        ASSERT_EQ(S_OK, driver.createProfiler(&profiler));
        ASSERT_NE(nullptr, profiler);
        if (row.unload) {
            driver.unload();
        } else {
            // As with DllMain on Windows, a non-null reserved argument to a process detach means
            // that the process is terminating. Only the address counts, not the value.
            static int reserved = 0;
            EXPECT_EQ(1, driver.notify(QV_DLL_PROCESS_DETACH, row.terminating ? &reserved : nullptr));
        }
        const std::string log = testsupport::agentLogText(storage.path(), "entrypoint");
        EXPECT_NE(std::string::npos, log.find(row.line)) << log;
        EXPECT_EQ(std::string::npos, log.find(row.absent)) << log;
    }
}

TEST_F(EntryPointTest, ProcessExitLeavesTheProfilerAlone) {
    testsupport::ScratchDirectory storage{"qventry"};
    ScopedVariable storageVariable{"QV_STORAGE", storage.path().c_str()};
    // Only a real process end can show this behaviour, so a child runs the agent and exits while
    // the parent reads its log.
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child reports through its exit status, since a failed assertion in its copy of the test
    // would not reach the parent: 3 for loading or creation, 4 for the callback interface, 5 for
    // Initialize.
    if (child == 0) {
        // A running agent without collector: its threads run on while the process ends.
        ScopedVariable wait{"QV_WAIT", "0"};
        // Nobody listens on this port, so the agent cannot connect; the log line checked at the
        // end shows that it got as far as trying.
        const std::string server = "127.0.0.1:" + std::to_string(testsupport::findFreeLoopbackPort());
        ScopedVariable collector{"QV_SERVER", server.c_str()};
        ClrDriver driver;
        // The driver is never destroyed here: its copy of the library goes before the child ends
        // (the mapping stays).
        auto leave = [&driver](int status) {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(driver.libraryPath()).parent_path(), ignored);
            // A failed child leaves at once, without exit handlers. The good case needs std::exit,
            // which runs the handlers and static destructors under test but does not unwind the
            // stack.
            if (status != 0) _exit(status);
            std::exit(0);
        };
        IUnknown* profiler = nullptr;
        if (!driver.loaded() || driver.createProfiler(&profiler) != S_OK) leave(3);
        void* callback = nullptr;
        if (ClrDriver::queryCallback(profiler, 1, &callback) != S_OK) leave(4);
        // Lives on the child's stack, yet stays valid for the agent's threads during the exit,
        // because std::exit does not destroy local objects.
        testsupport::ClrRuntimeInfo runtime;
        if (static_cast<ICorProfilerCallback*>(callback)->Initialize(&runtime) != S_OK) leave(5);
        // Has to come before the exit, as the leak checker asks its hook while the process ends.
        agentLeftRunning = true;
        leave(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A crash during the exit would end the child by a signal, so a normal end is required as well
    // as status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = testsupport::agentLogText(storage.path(), "entrypoint");
    EXPECT_NE(std::string::npos, log.find("Unable to connect to Server/Collector - running uninstrumented")) << log;
    EXPECT_EQ(std::string::npos, log.find("Shutting down CLR")) << log;
}

}  // namespace
