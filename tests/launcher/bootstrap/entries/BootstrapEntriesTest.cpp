// The bootstrap library's entries in the test process, each case over its own copy of the library
// (so with fresh family state) and a stand-in agent library beside it: a second Java load is
// refused, JVM_OnLoad needs "enablejvmpi", the host-agent service entry drops the program name and
// stops and releases its record, the broker entries load once and unload at termination.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qvbootstrap.h>
#include <qvhostagent.h>
#include <stdlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/LibraryExports.h"

namespace {

using testsupport::BootstrapLayout;

// The constructor cannot stop a case with a fatal assertion, so it collects the outcome in ok_ and
// handle_, and the cases assert both before they call an entry.
class BootstrapEntriesTest : public ::testing::Test {
protected:
    explicit BootstrapEntriesTest(const char* agentLibraryName = "libqvagentcore.so")
        : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        installed_ = layout_.root() + "/agent/lib64/" + agentLibraryName;
        std::string bytes = testsupport::readWholeFile(QV_STUB_AGENT_CORE);
        ok_ = layout_.isReady() && testsupport::writeWholeFile(installed_, bytes);
        // The variables are set before the copy is opened, so they are in place for whatever the
        // library does while loading.
        setenv("QV_STUB_RECORD", layout_.file("record.txt").c_str(), 1);
        setenv("QV_STORAGE", layout_.storage().c_str(), 1);
        setenv("QV_LOGLEVELCON", "off", 1);
        handle_ = dlopen(layout_.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~BootstrapEntriesTest() override {
        unsetenv("QV_STUB_RECORD");
        // Some cases set QV_NOBOOTSTRAP and leave the removal to this line; otherwise it would
        // still hold for the next case in the process.
        unsetenv("QV_NOBOOTSTRAP");
        setenv("QV_STORAGE", QV_TEST_STORAGE_DEFAULT, 1);
        // The copy stays loaded: the families it holds live for the process.
    }
    // The type cannot be deduced from the name, so the caller states it, and it must match the
    // entry's real signature. A name that is not exported gives a null pointer.
    template <typename Function>
    Function entry(const char* name) {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }
    std::string calls() const { return testsupport::readWholeFile(layout_.file("record.txt")); }
    std::string log() const { return layout_.logs("_bootstrap"); }
    // Asks for the installed file, not for the bootstrap copy, so a case can tell whether the
    // bootstrap has let go of the agent library.
    bool loaded() const { return testsupport::isLibraryLoaded(installed_); }

    // Declared first because the constructor derives the other paths from it.
    BootstrapLayout layout_;
    std::string installed_;
    bool ok_ = false;
    void* handle_ = nullptr;
};

// The entries are called through their own types.
using JavaEntry = decltype(&Agent_OnLoad);

TEST_F(BootstrapEntriesTest, JvmtiLoadsOnce) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    // A writable array, since the entry takes its options as a char pointer and not as a constant
    // string.
    char options[] = "nobootstrap=true,agentname=entries";
    EXPECT_EQ(0, entry<JavaEntry>("Agent_OnLoad")(nullptr, options, nullptr));
    char attach[] = "nobootstrap=true";
    // A refused load also returns 0: a virtual machine treats any other result of Agent_OnLoad as
    // an error and ends its start. Only the record shows that nothing was forwarded.
    EXPECT_EQ(0, entry<JavaEntry>("Agent_OnAttach")(nullptr, attach, nullptr));
    EXPECT_EQ(0, entry<JavaEntry>("Agent_OnLoad")(nullptr, options, nullptr));
    const std::string recorded = calls();
    EXPECT_NE(std::string::npos, recorded.find("Agent_OnLoad nobootstrap=true,agentname=entries\n")) << recorded;
    EXPECT_EQ(std::string::npos, recorded.find("Agent_OnAttach")) << recorded;
    // The first and the last occurrence are at the same place, so the name was recorded exactly
    // once although the entry was called twice.
    EXPECT_EQ(recorded.find("Agent_OnLoad"), recorded.rfind("Agent_OnLoad")) << recorded;
    entry<decltype(&Agent_OnUnload)>("Agent_OnUnload")(nullptr);
    EXPECT_NE(std::string::npos, calls().find("Agent_OnUnload\n"));
    // Agent_OnUnload is forwarded but does not unload the library, in contrast to the host-agent
    // and broker entries further down.
    EXPECT_TRUE(loaded());
}

TEST_F(BootstrapEntriesTest, JvmtiOptionMessages) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    // With an empty option string the setting cannot come with the options, so the environment
    // supplies it.
    setenv("QV_NOBOOTSTRAP", "true", 1);
    char empty[] = "";
    EXPECT_EQ(0, entry<JavaEntry>("Agent_OnLoad")(nullptr, empty, nullptr));
    EXPECT_NE(std::string::npos, log().find("Agent_OnLoad: got empty agent options")) << log();
    // The blank before the line end is the separator followed by the empty options: they are
    // forwarded as they came.
    EXPECT_NE(std::string::npos, calls().find("Agent_OnLoad \n")) << calls();
}

TEST_F(BootstrapEntriesTest, JvmpiNeedsItsOption) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    char refused[] = "nobootstrap=true,agentname=old";
    // The refusal is not reported as an error to the caller; it shows in the log level, the empty
    // record and the agent library that was never loaded.
    EXPECT_EQ(0, entry<JavaEntry>("JVM_OnLoad")(nullptr, refused, nullptr));
    EXPECT_NE(std::string::npos, log().find("severe  [] The Java Profiling Interface is not supported anymore.")) << log();
    EXPECT_EQ("", calls());
    EXPECT_FALSE(loaded());
}

TEST_F(BootstrapEntriesTest, JvmpiWithItsOption) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    char accepted[] = "nobootstrap=true,enablejvmpi=true";
    EXPECT_EQ(0, entry<JavaEntry>("JVM_OnLoad")(nullptr, accepted, nullptr));
    // The same message as in the refused case, now only a warning, and the load goes on with the
    // whole option string, enablejvmpi included.
    EXPECT_NE(std::string::npos, log().find("warning [] The Java Profiling Interface is not supported anymore.")) << log();
    EXPECT_NE(std::string::npos, calls().find("JVM_OnLoad nobootstrap=true,enablejvmpi=true\n")) << calls();
}

TEST_F(BootstrapEntriesTest, HostAgentServiceDropsTheProgramName) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    char program[] = "qvagentlauncher";
    char option[] = "nobootstrap=true";
    // The null at the end follows the convention for argv and is not counted in the 2 passed
    // below.
    char* argv[] = {program, option, nullptr};
    auto get = entry<AgentService* (*)(int32_t, char**)>("getHostAgentService");
    AgentService* service = get(2, argv);
    ASSERT_NE(nullptr, service) << log();
    // Two arguments went in and one arrives: the program name is gone and the count is reduced
    // with it.
    EXPECT_NE(std::string::npos, calls().find("getHostAgentService 1 nobootstrap=true\n")) << calls();
    EXPECT_EQ(std::string::npos, log().find("qvhostagent.ini")) << log();  // a missing file is silent
    EXPECT_TRUE(loaded());
    entry<void (*)(AgentService*)>("releaseHostAgentService")(service);
    // Searched as one piece, so that stop must come directly before the release. Releasing the
    // service also unloads the agent library, as the next check shows.
    EXPECT_NE(std::string::npos, calls().find("stop\nreleaseHostAgentService\n")) << calls();
    EXPECT_FALSE(loaded());
}

// Differs from its base only in the name of the agent library, under which the broker entries look
// for it.
class BrokerEntriesTest : public BootstrapEntriesTest {
protected:
    BrokerEntriesTest() : BootstrapEntriesTest("libqvwsmbagent.so") {}
};

TEST_F(BrokerEntriesTest, LoadsOnceAndUnloadsAtTermination) {
    ASSERT_TRUE(ok_ && handle_ != nullptr);
    // The broker's settings come from the environment.
    setenv("QV_NOBOOTSTRAP", "true", 1);
    entry<void (*)()>("bipInitializeUserExits")();
    entry<void (*)()>("bipInitializeUserExits")();
    // Cuts the record from the first occurrence to its end and expects a single line, so a second
    // forwarded call fails here. If the call is missing altogether, find returns npos and substr
    // throws, which gtest reports as a failure too.
    EXPECT_EQ("bipInitializeUserExits\n", calls().substr(calls().find("bipInitializeUserExits"))) << calls();
    EXPECT_NE(std::string::npos, log().find("Successfully loaded agent binary " + installed_)) << log();
    EXPECT_TRUE(loaded());
    entry<void (*)()>("bipTerminateUserExits")();
    EXPECT_NE(std::string::npos, calls().find("bipTerminateUserExits\n"));
    // Termination unloads the agent library, so the call below meets a bootstrap that has nothing
    // left to forward to.
    EXPECT_FALSE(loaded());
    entry<void (*)()>("bipTerminateUserExits")();  // without a Bootstrap: nothing
}

TEST(BootstrapExportsTest, ExactlyTheEntriesAndHandOverExports) {
    // Compared as whole sets: a missing name fails as well as an additional one. Whoever adds or
    // drops an export has to change this list too.
    const std::set<std::string> expected = {
        "JVM_OnLoad", "Agent_OnLoad", "Agent_OnAttach", "Agent_OnUnload", "getNXI", "reinitializeNXI", "releaseNXI",
        "getHostAgentService", "releaseHostAgentService", "bipInitializeUserExits", "bipTerminateUserExits",
        "setBootstrapped", "setAgentCorePath", "setWaitConsumed", "setBootstrapAgentPath", "GetFilterVersion",
        "HttpFilterProc", "TerminateFilter", "RegisterModule", "getWebserverAgentService",
        "releaseWebserverAgentService", "qvagent_module", "qvagent_module_20", "qvagent_module_22",
        "qvagent_module_24", "moduleToUse", "DllGetClassObject", "DllCanUnloadNow", "DllMain", "DllRegisterServer",
        "DllUnregisterServer", "agentMain", "get_module"};
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(QV_BOOTSTRAP_LIBRARY, exported));
    EXPECT_EQ(expected, exported);
}

// The bootstrap, the launcher and the Apache modules take a few objects (configuration classes,
// mostly) from the agent areas' archives; the rest of each of those areas is compiled as one
// unity object, which must never come along with them: a class of each such object is absent.
TEST(LeanLibrariesTest, TakeNoAgentAreaWhole) {
    const char* const classesOfWholeAreas[] = {"agent::BaseAgent::", "technology::shared::SharedAgent::",
                                               "technology::sdk::SDKAgent::", "technology::dotnet::Profiler::"};
    for (const char* library : {QV_BOOTSTRAP_LIBRARY, QV_LAUNCHER_PROGRAM, QV_APACHE_AGENT_24, QV_APACHE_AGENT_22}) {
        std::vector<std::string> names;
        ASSERT_TRUE(testsupport::definedSymbols(library, names)) << library;
        // Guards the zero counts below: a library whose names could not be listed would contain
        // none of the classes and pass without having been examined.
        EXPECT_GT(names.size(), 100u) << library;
        for (const char* area : classesOfWholeAreas) {
            size_t found = 0;
            // The comparison binds more tightly than +=, so each name that contains the class
            // prefix adds 1.
            for (const std::string& name : names) found += name.find(area) != std::string::npos;
            EXPECT_EQ(0u, found) << library << " defines " << area << "*";
        }
    }
}

}  // namespace
