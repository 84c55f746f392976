// ctest-labels: threads
// The bootstrap library as the .NET runtime loads it: per process it decides on the agent from
// the registry settings and the environment. Active, it loads the agent library from the storage
// (a stand-in that answers its own values) and forwards the class-object requests, the unload
// question and the process detach to it; inactive, it hands the runtime a muting profiler or,
// told not to stay, declines and leaves the process. Each case runs over its own copy of the
// bootstrap library, so with fresh process-wide state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qvdotnetagent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/Eventually.h"
#include "support/base/ScopedVariable.h"
#include "support/dotnet/ClrDriver.h"
#include "technology/runtimes/dotnet/COMServer.h"

namespace {

using namespace platform::host::clr;
using testsupport::BootstrapLayout;
using testsupport::ClrRuntimeInfo;
using testsupport::ScopedVariable;

constexpr HRESULT STUB_CLASS_OBJECT = 0x777;
constexpr QvGuid OTHER_CLASS{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

QvGuid qv(const GUID& guid) {
    QvGuid converted;
    std::memcpy(&converted, &guid, sizeof(converted));
    return converted;
}

// A copy of the bootstrap library with the stand-in agent library in its storage, the process's
// settings taken from an empty registry and the given environment.
class BootstrapCopy {
public:
    BootstrapCopy(const char* active, const char* keep, const char* quiet = nullptr)
        : layout_(QV_BOOTSTRAP_LIBRARY, QV_STUB_AGENT_CORE),
          record_("QV_STUB_RECORD", layout_.file("record.txt").c_str()),
          storage_("QV_STORAGE", layout_.storage().c_str()),
          registry_("QV_REGISTRY_DIR", layout_.file("registry").c_str()),
          noBootstrap_("QV_NOBOOTSTRAP", "true"),
          active_("QV_AGENTACTIVE", active),
          keep_("QV_KEEPDLLINMEMORY", keep),
          quiet_("QV_DISABLEINITIALLOGGING", quiet),
          console_("QV_LOGLEVELCON", "off") {
        if (layout_.isReady()) handle_ = dlopen(layout_.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
        ranges_ = testsupport::libraryRanges(layout_.bootstrap());
    }
    // The copy stays loaded (or has unloaded itself): its state lives for the process.

    bool ready() const { return handle_ != nullptr; }
    template <typename Function>
    Function entry(const char* name) const {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }
    HRESULT getClassObject(const QvGuid& clsid, const GUID& iid, void** object) const {
        const QvGuid interfaceId = qv(iid);
        return entry<decltype(&DllGetClassObject)>("DllGetClassObject")(&clsid, &interfaceId, object);
    }
    HRESULT canUnloadNow() const { return entry<decltype(&DllCanUnloadNow)>("DllCanUnloadNow")(); }
    int32_t detach() const { return entry<decltype(&DllMain)>("DllMain")(handle_, QV_DLL_PROCESS_DETACH, nullptr); }
    std::string calls() const { return testsupport::readWholeFile(layout_.file("record.txt")); }
    std::string logs() const { return layout_.logs("_bootstrap"); }
    bool bootstrapLoaded() const { return testsupport::isLibraryLoaded(layout_.bootstrap()); }
    bool agentLoaded() const { return testsupport::isLibraryLoaded(layout_.agentCore()); }
    // Whether the library leaves the process within bound. Its memory is then released to the
    // thread sanitizer, which does not see the loader unmap it: the next copy may load there.
    bool bootstrapUnloads(std::chrono::seconds bound) const {
        if (!testsupport::eventually([&] { return !bootstrapLoaded(); }, bound)) return false;
        testsupport::forgetUnmappedRanges(ranges_);
        return true;
    }

private:
    BootstrapLayout layout_;
    ScopedVariable record_, storage_, registry_, noBootstrap_, active_, keep_, quiet_, console_;
    void* handle_ = nullptr;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges_;
};

const QvGuid PROFILER = qv(technology::dotnet::PROFILER_CLSID);

// Not active and kept (the defaults): a muting profiler, nothing loaded, and no second chance.
TEST(COMServerBootstrapTest, InactiveAndKeptGivesTheMutingProfiler) {
    BootstrapCopy copy(nullptr, nullptr);
    ASSERT_TRUE(copy.ready());
    void* object = nullptr;
    ASSERT_EQ(S_OK, copy.getClassObject(PROFILER, IID_IClassFactory, &object));
    auto* factory = static_cast<IClassFactory*>(object);
    void* created = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICorProfilerCallback2, &created));
    EXPECT_EQ(0u, factory->Release());

    auto* profiler = static_cast<ICorProfilerCallback2*>(created);
    ClrRuntimeInfo info;
    EXPECT_EQ(S_OK, profiler->Initialize(&info));
    EXPECT_EQ(E_NOTIMPL, profiler->ModuleLoadStarted(1));
    EXPECT_EQ(S_OK, profiler->Shutdown());
    EXPECT_EQ((std::vector<DWORD>{0, 0}), info.masks());
    EXPECT_EQ(0u, profiler->Release());

    object = &object;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, copy.getClassObject(PROFILER, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(S_OK, copy.canUnloadNow());
    EXPECT_EQ("", copy.calls());
    EXPECT_FALSE(copy.agentLoaded());
    EXPECT_TRUE(copy.bootstrapLoaded());
}

TEST(COMServerBootstrapTest, InactiveAndKeptRefusesAnotherClass) {
    BootstrapCopy copy("false", "true");
    ASSERT_TRUE(copy.ready());
    void* object = &object;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, copy.getClassObject(OTHER_CLASS, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_FALSE(copy.agentLoaded());
}

// Not active and not kept: declined, and the library leaves the process some seconds later.
TEST(COMServerBootstrapTest, InactiveAndNotKeptUnloadsTheBootstrap) {
    BootstrapCopy copy(nullptr, "false");
    ASSERT_TRUE(copy.ready());
    void* object = &object;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, copy.getClassObject(PROFILER, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    // About 3 seconds after the answer; the bound is generous for a busy machine.
    EXPECT_TRUE(copy.bootstrapUnloads(std::chrono::seconds(60)));
    EXPECT_FALSE(copy.agentLoaded());
}

// Active: the agent library from the storage answers every request; the process detach unloads it.
TEST(COMServerBootstrapTest, ActiveForwardsToTheAgentLibrary) {
    BootstrapCopy copy("true", nullptr);
    ASSERT_TRUE(copy.ready());
    void* object = nullptr;
    EXPECT_EQ(STUB_CLASS_OBJECT, copy.getClassObject(PROFILER, IID_IClassFactory, &object));
    EXPECT_EQ(STUB_CLASS_OBJECT, copy.getClassObject(OTHER_CLASS, IID_IClassFactory, &object));
    EXPECT_TRUE(copy.agentLoaded());
    EXPECT_EQ(1, copy.canUnloadNow());
    const std::string calls = copy.calls();
    EXPECT_NE(std::string::npos, calls.find("DllGetClassObject\nDllGetClassObject\nDllCanUnloadNow\n")) << calls;
    EXPECT_NE(std::string::npos, calls.find("setAgentCorePath")) << calls;

    EXPECT_EQ(1, copy.detach());
    EXPECT_FALSE(copy.agentLoaded());
    // Without its Bootstrap the library answers on its own.
    EXPECT_EQ(S_OK, copy.canUnloadNow());
    EXPECT_EQ(1, copy.detach());
}

// The decision's log lines are written only when initial logging is asked for.
TEST(COMServerBootstrapTest, InitialLoggingIsOffByDefault) {
    const struct {
        const char* quiet;
        bool logged;
    } cases[] = {{nullptr, false}, {"true", false}, {"false", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quiet != nullptr ? c.quiet : "(unset)");
        BootstrapCopy copy(nullptr, nullptr, c.quiet);
        ASSERT_TRUE(copy.ready());
        void* object = nullptr;
        ASSERT_EQ(S_OK, copy.getClassObject(PROFILER, IID_IClassFactory, &object));
        static_cast<IUnknown*>(object)->Release();
        const std::string logs = copy.logs();
        EXPECT_EQ(c.logged, logs.find("Agent has no active settings - running normally") != std::string::npos) << logs;
    }
}

}  // namespace
