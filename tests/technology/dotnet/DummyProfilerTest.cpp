// The muting profiler the bootstrap gives a runtime that is not monitored: its class factory's
// answers, the event mask it sets, and that it does nothing else.
#include "technology/dotnet/DummyProfiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dotnet/ClrDriver.h"
#include "technology/runtimes/dotnet/COMServer.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::DummyClassFactory;
using technology::dotnet::DummyProfiler;
using technology::dotnet::PROFILER_CLSID;
using testsupport::ClrDriver;
using testsupport::ClrRuntimeInfo;

constexpr GUID OTHER_CLSID{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

TEST(DummyClassObjectTest, OnlyTheProfilersClassAsAClassFactory) {
    const struct {
        const char* name;
        GUID clsid;
        GUID iid;
        HRESULT result;
    } cases[] = {
        {"factory", PROFILER_CLSID, IID_IClassFactory, S_OK},
        {"unknown", PROFILER_CLSID, IID_IUnknown, S_OK},
        {"other class", OTHER_CLSID, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"no such interface", PROFILER_CLSID, IID_ICorProfilerCallback, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-null, so that the refused cases prove the pointer was cleared.
        void* object = &object;
        EXPECT_EQ(c.result, technology::dotnet::dummyDllGetClassObject(c.clsid, c.iid, &object));
        if (c.result != S_OK) {
            EXPECT_EQ(nullptr, object);
            continue;
        }
        // The caller holds the only reference.
        EXPECT_EQ(0u, static_cast<IUnknown*>(object)->Release());
    }
}

TEST(DummyClassObjectTest, FactoryMakesProfilersButNoAggregates) {
    void* object = nullptr;
    ASSERT_EQ(S_OK, technology::dotnet::dummyDllGetClassObject(PROFILER_CLSID, IID_IClassFactory, &object));
    auto* factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(S_OK, factory->LockServer(1));

    void* aggregate = &aggregate;
    // The factory passes itself as the outer object merely because any non-null one asks for
    // aggregation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_IUnknown, &aggregate));
    EXPECT_EQ(nullptr, aggregate);

    // Any interface is the profiler itself, with one reference for the caller.
    for (const GUID& iid : {IID_IUnknown, IID_ICorProfilerCallback2, IID_IClassFactory}) {
        void* profiler = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, iid, &profiler));
        ASSERT_NE(nullptr, profiler);
        // The requested interface is not checked by this factory: even IID_IClassFactory yields a
        // profiler, so the result is used here only as an IUnknown.
        EXPECT_EQ(0u, static_cast<IUnknown*>(profiler)->Release());
    }
    EXPECT_EQ(0u, factory->Release());
}

// Initialize and Shutdown mute the runtime through its information object; nothing else answers.
TEST(DummyProfilerTest, SetsTheEventMaskToZeroAndAnswersNothingElse) {
    const struct {
        const char* name;
        bool withInfo;
        ClrRuntimeInfo::Settings settings;
        HRESULT initialize;
        HRESULT shutdown;
        // The event masks the runtime received, in order. The two zeros of the first row are one
        // from Initialize and one from Shutdown; an empty list means that no mask was set.
        std::vector<DWORD> masks;
    } cases[] = {
        {"runtime information", true, {}, S_OK, S_OK, {0, 0}},
        {"no argument", false, {}, E_FAIL, E_FAIL, {}},
        {"argument without profiler information",
         true,
         [] {
             ClrRuntimeInfo::Settings s;
             s.answersVersion1 = false;
             s.answersVersion3 = false;
             return s;
         }(),
         E_NOINTERFACE,
         E_FAIL,
         {}},
    };
    // In the last row the argument exists but offers neither version of the information interface,
    // so Initialize passes on E_NOINTERFACE. Shutdown then has nothing to mute and answers E_FAIL,
    // just as it does after a null argument.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the profiler is made and destroyed after its release, so the profiler
        // never outlives the information object it was given.
        ClrRuntimeInfo info(c.settings);
        auto* profiler = new DummyProfiler(PROFILER_CLSID);
        profiler->AddRef();
        EXPECT_EQ(c.initialize, profiler->Initialize(c.withInfo ? static_cast<IUnknown*>(&info) : nullptr));
        EXPECT_EQ(c.shutdown, profiler->Shutdown());
        EXPECT_EQ(c.masks, info.masks());
        EXPECT_EQ(0u, profiler->Release());
    }

    // A fresh profiler that was never initialized, so the other callbacks are tried without any
    // information object.
    auto* profiler = new DummyProfiler(PROFILER_CLSID);
    profiler->AddRef();
    auto* callbacks = static_cast<ICorProfilerCallback4*>(profiler);
    for (const ClrDriver::CallbackSlot& slot : ClrDriver::callbackSlots()) {
        const std::string name = slot.name;
        // Slots 0 to 2 of a COM interface are QueryInterface, AddRef and Release, and calling them
        // would upset the count checked at the end. Initialize and Shutdown have answers of their
        // own, tested above.
        if (slot.slot <= 2 || name == "Initialize" || name == "Shutdown") continue;
        EXPECT_EQ(E_NOTIMPL, slot.call(callbacks)) << name;
    }
    EXPECT_EQ(0u, profiler->Release());
}

}  // namespace
