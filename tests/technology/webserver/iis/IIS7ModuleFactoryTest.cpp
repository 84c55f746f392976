// ctest-labels: threads
// The IIS module's registration and its factory: the server version table, the subscription
// masks and priorities, registration failures, the sub-agent id, and the process's one-time
// set-up under 64 threads asking at once.
#include "technology/webserver/iis/IIS7ModuleFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ws/IisDriver.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/IIS7ModuleContext.h"
#include "technology/webserver/iis/InjectionMentalist.h"

namespace {

namespace host = platform::host::iis;
using technology::iis::IIS7ModuleFactory;
using technology::ws::WebserverDebugFlags;
using testsupport::iis::FakeRegistration;
using testsupport::iis::FakeServer;

// The cores the factory asks for, as MemoryCores logging into one capture.
class CoreSource {
public:
    // The returned function captures this, so the CoreSource has to outlive a factory that may
    // still call it. The tests declare the source ahead of the factory or worker for that reason.
    IIS7ModuleFactory::CoreFactory factory() {
        return [this](technology::ws::SubAgentParameters& parameters) -> std::unique_ptr<technology::ws::SubAgentCore> {
            // Counted before the failure check, so an attempt that throws counts too: one failure
            // and one success give 2.
            ++created;
            // exchange reads and clears the flag in one step, so arming it once makes a single
            // call throw and lets the next one through.
            if (failNext.exchange(false)) throw std::runtime_error("no segment");
            // Guards the three plain fields below. The tests read them without the lock, after the
            // call that filled them has returned.
            std::lock_guard<std::mutex> guard(mutex_);
            technology = parameters.technology;
            slaveId = static_cast<uint64_t>(parameters.slaveId);
            nodeName = parameters.nodeName.c_str();
            auto core = std::make_unique<testsupport::MemoryCore>();
            core->log = capture.get();
            // Read when the core is created, so a test has to change speedup before the first
            // request or ensureSubAgentCore.
            core->host.settings.iisInjectionSpeedup = speedup.c_str();
            return core;
        };
    }

    testsupport::LogCapture capture;
    std::string speedup = "htm:always,html:always,aspx:never";
    std::atomic<int> created{0};
    std::atomic<bool> failNext{false};
    // -1 is none of the codes in the version table, so a factory that was never called cannot pass
    // for the unknown version's 0.
    int32_t technology = -1;
    uint64_t slaveId = 0;
    std::string nodeName;

private:
    std::mutex mutex_;
};

// The hash the master expects: h = 31 h + signed byte over the UTF-8 name.
uint32_t poolHash(const std::string& utf8) {
    uint32_t h = 0;
    // The detour through signed char makes bytes from 0x80 up negative whatever the platform's
    // plain char is. After 'P' (80), the byte 0xC3 counts as -61: 80 * 31 - 61 = 2419. The
    // unsigned sum wraps modulo 2^32.
    for (const char c : utf8) h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}

class IIS7ModuleFactoryTest : public ::testing::Test {
protected:
    // The flags are static and shared by the whole process, so they are cleared on both sides of a
    // test to keep one test's flags out of the next.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }
};

TEST_F(IIS7ModuleFactoryTest, ServerVersionsGiveTechnologyCodeNameAndSubAgentId) {
    struct Case {
        uint32_t version;
        int32_t code;
        const char* name;
        const char* line;
    };
    // The halves of the version word come in two orders: 0x80005 has the major number on top (8,
    // 5), while 0x50007 has it at the bottom (7.5). 0x60000 fits no known version and gives code 0
    // and an empty, non-null name.
    const Case cases[] = {
        {0x7, 1, "7.0", "IIS version: 7.0 (0x7)"},          {0x50007, 2, "7.5", "IIS version: 7.5 (0x50007)"},
        {0x80000, 3, "8.0", "IIS version: 8.0 (0x80000)"},  {0x80005, 4, "8.5", "IIS version: 8.5 (0x80005)"},
        {0xA0000, 5, "10.0", "IIS version: 10.0 (0xA0000)"}, {0x60000, 0, "", "IIS version: unknown (0x60000)"},
        {0, 0, "", "IIS version: unknown (0x0)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, technology::iis::technologyCodeOf(c.version)) << std::hex << c.version;
        EXPECT_STREQ(c.name, technology::iis::versionNameOf(c.version));
        CoreSource source;
        FakeServer server(u"DefaultAppPool");
        int id = 0;
        // Created with new and never deleted here: as the IIS API has it, a factory is ended by
        // Terminate and must not be touched afterwards.
        auto* factory = new IIS7ModuleFactory(&server, &id, c.version, source.factory());
        EXPECT_EQ(c.code, factory->getTechnologyCode());
        host::HttpModule* module = nullptr;
        // The first request is what makes the factory ask for its core, so the fields of source
        // checked below are filled only by this call.
        ASSERT_EQ(host::S_OK, factory->GetHttpModule(&module, nullptr));
        ASSERT_NE(nullptr, module);
        module->Dispose();
        EXPECT_EQ(c.code, source.technology);
        // The technology code takes the upper 32 bits and the pool hash the lower 32. The cast has
        // to come before the shift, because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ((static_cast<uint64_t>(c.code) << 32) | poolHash("DefaultAppPool"), source.slaveId);
        EXPECT_EQ("DefaultAppPool", source.nodeName);
        // An unknown version is logged as severe, a known one as info; both level names are padded
        // to eight columns.
        const std::string level = c.code == 0 ? "severe  [] " : "info    [] ";
        EXPECT_TRUE(source.capture.contains(level + c.line)) << source.capture.text();
        factory->Terminate();
    }
}

TEST_F(IIS7ModuleFactoryTest, TheSubAgentIdHashesThePoolNameBySignedBytes) {
    // The escape \xb6 ends at the 'o', which is no hex digit, so the literal is the five bytes P,
    // C3, B6, o, l.
    EXPECT_EQ((uint64_t{4} << 32) | poolHash("P\xc3\xb6ol"), technology::iis::iisSubAgentId(4, "P\xc3\xb6ol"));
    // An empty name hashes to 0, which leaves just the code in the upper half.
    EXPECT_EQ(uint64_t{5} << 32, technology::iis::iisSubAgentId(5, ""));
    // The pool name reaches the sub-agent as UTF-8; no pool gives an empty name.
    CoreSource source;
    FakeServer pool(u"P\u00f6ol");
    // These two factories hand out no module and are not terminated, so they can live on the
    // stack. They are destroyed before their servers and the source, which are declared earlier.
    IIS7ModuleFactory named(&pool, nullptr, 0x80005, source.factory());
    EXPECT_EQ("P\xc3\xb6ol", std::string(named.getAppPoolName().c_str()));
    FakeServer none(nullptr);
    IIS7ModuleFactory unnamed(&none, nullptr, 0x80005, source.factory());
    EXPECT_TRUE(unnamed.getAppPoolName().isEmpty());
}

TEST_F(IIS7ModuleFactoryTest, RegistrationSubscribesByTheModuleFlagAtPriorityFirst) {
    struct Case {
        bool debugModule;
        uint32_t mask;
        uint32_t postMask;
    };
    // Without the flag just two bits are subscribed, 1 and 0x20000000. The wider mask contains
    // both, and the priorities stay on those two in either case.
    for (const Case& c : {Case{false, 0x20000001, 0}, Case{true, 0xB0000CFF, 7}}) {
        // Set before registerModule, which chooses the masks by it. Each case sets the flag
        // explicitly, so neither depends on what the other left.
        WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_MODULE, c.debugModule);
        CoreSource source;
        testsupport::iis::Worker worker(0x80005, u"DefaultAppPool");
        ASSERT_EQ(host::S_OK, worker.registerModule([&](uint32_t version, host::ModuleRegistrationInfo* info,
                                                         host::GlobalServer* server) {
            return technology::iis::registerModule(version, info, server, source.factory());
        }));
        FakeRegistration& registration = worker.registration();
        EXPECT_EQ(c.mask, registration.mask) << c.debugModule;
        EXPECT_EQ(c.postMask, registration.postMask) << c.debugModule;
        EXPECT_EQ((std::vector<std::string>{"1=FIRST", "20000000=FIRST"}), registration.priorities);
        EXPECT_EQ(0, source.created.load());  // the core waits for the first request
    }
}

// Registration allocates, subscribes and then sets two priorities. Each case makes one of these
// steps answer differently and checks how far the sequence went.
TEST_F(IIS7ModuleFactoryTest, RegistrationFailuresStopWhereTheyHappen) {
    struct Case {
        const char* name;
        bool outOfMemory;
        host::HRESULT notifications;
        host::HRESULT priority;
        host::HRESULT result;
        size_t priorities;
        bool subscribed;
    };
    // The refused priority is itself recorded, hence 1: the second call is not made, yet the
    // factory stays with the server. An answer of 1 is positive and so a success: both priorities
    // are set and the last answer is returned.
    const Case cases[] = {
        // Out of memory still counts as success to the server, which runs on without the module.
        {"out of memory", true, host::S_OK, host::S_OK, 8, 0, false},
        {"subscription refused", false, host::E_FAIL, host::S_OK, host::E_FAIL, 0, false},
        {"priority refused", false, host::S_OK, host::E_INVALIDARG, host::E_INVALIDARG, 1, true},
        {"last priority's answer", false, host::S_OK, 1, 1, 2, true},
    };
    for (const Case& c : cases) {
        CoreSource source;
        testsupport::iis::Worker worker(0x80005, u"DefaultAppPool");
        FakeRegistration& registration = worker.registration();
        // The answers have to be in place before registerModule, which runs the whole sequence in
        // one call.
        registration.outOfMemory = c.outOfMemory;
        registration.notificationsResult = c.notifications;
        registration.priorityResult = c.priority;
        EXPECT_EQ(c.result, worker.registerModule([&](uint32_t version, host::ModuleRegistrationInfo* info,
                                                      host::GlobalServer* server) {
            return technology::iis::registerModule(version, info, server, source.factory());
        })) << c.name;
        EXPECT_EQ(c.priorities, registration.priorities.size()) << c.name;
        EXPECT_EQ(c.subscribed, registration.factory != nullptr) << c.name;
    }
}

TEST_F(IIS7ModuleFactoryTest, SixtyFourThreadsAskingAtOnceGetOneCoreAndContext) {
    CoreSource source;
    FakeServer server(u"DefaultAppPool");
    int id = 0;
    auto* factory = new IIS7ModuleFactory(&server, &id, 0xA0000, source.factory());
    constexpr int THREADS = 64;
    // Sized once and never resized, so each thread can write its own element without a lock.
    std::vector<host::HttpModule*> modules(THREADS, nullptr);
    std::vector<technology::iis::IIS7ModuleContext*> contexts(THREADS, nullptr);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // i is captured by value because the loop goes on changing it; the rest is captured by
        // reference and lives until the joins.
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            // Read in the same thread right after the success, so a module handed out before its
            // context was visible would leave a null or different pointer here.
            if (factory->GetHttpModule(&modules[i], nullptr) == host::S_OK) contexts[i] = factory->getModuleContext();
        });
    }
    while (ready.load() < THREADS) std::this_thread::yield();
    // Released only once all 64 threads have checked in, so that their first calls overlap as far
    // as possible. The joins then make the plain reads below free of races.
    go.store(true);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(1, source.created.load());
    ASSERT_NE(nullptr, factory->getModuleContext());
    ASSERT_NE(nullptr, factory->getInjectionMentalist());
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_NE(nullptr, modules[i]) << i;
        EXPECT_EQ(factory->getModuleContext(), contexts[i]) << i;
        if (modules[i] != nullptr) modules[i]->Dispose();
    }
    EXPECT_EQ(1, source.capture.countLines("IIS7ModuleContext: setting up"));
    // htm and html are both set to always but share one log line, so a count of 1 means that the
    // setting was parsed once.
    EXPECT_EQ(1, source.capture.countLines("IISInjectionSpeedup: always applying injection speedup for: "));
    factory->Terminate();
    EXPECT_EQ(1, source.capture.countLines("IIS7ModuleContext: tearing down"));
}

TEST_F(IIS7ModuleFactoryTest, AFailedSetUpAnswersFailureAndTheNextRequestTriesAgain) {
    CoreSource source;
    source.failNext = true;
    FakeServer server(u"DefaultAppPool");
    auto* factory = new IIS7ModuleFactory(&server, nullptr, 0x80005, source.factory());
    // A non-null pointer that is never dereferenced: the null check below then proves that the
    // failing call cleared the output itself.
    host::HttpModule* module = reinterpret_cast<host::HttpModule*>(&source);
    EXPECT_EQ(host::E_FAIL, factory->GetHttpModule(&module, nullptr));
    EXPECT_EQ(nullptr, module);
    EXPECT_EQ(nullptr, factory->getModuleContext());
    // The same factory is asked again: the failure must not be remembered, and no half-built
    // context may stay behind.
    ASSERT_EQ(host::S_OK, factory->GetHttpModule(&module, nullptr));
    ASSERT_NE(nullptr, module);
    module->Dispose();
    EXPECT_EQ(2, source.created.load());
    factory->Terminate();
}

TEST_F(IIS7ModuleFactoryTest, TheSpeedUpSettingIsParsedAndLoggedAtSetUp) {
    CoreSource source;
    // Covers the parser's tolerance: the leading dot is dropped, the mode is read without regard
    // to case, and the blank after the comma is skipped. The extension keeps its case, and an
    // entry without a colon is reported.
    source.speedup = ".HTM:Always, aspx:never,js";
    FakeServer server(u"DefaultAppPool");
    auto* factory = new IIS7ModuleFactory(&server, nullptr, 0x80005, source.factory());
    factory->ensureSubAgentCore();
    EXPECT_TRUE(source.capture.contains("IISInjectionSpeedup: always applying injection speedup for: HTM"))
        << source.capture.text();
    EXPECT_TRUE(source.capture.contains("IISInjectionSpeedup: never applying injection speedup for: aspx"));
    EXPECT_TRUE(source.capture.contains("(':' not found in 'js')"));
    // The decisions belong to the factory, so this reference ends with Terminate.
    technology::iis::InjectionMentalist& decisions = *factory->getInjectionMentalist();
    EXPECT_TRUE(decisions.shouldApplySpeedup("HTM"));
    EXPECT_FALSE(decisions.shouldApplySpeedup("htm"));  // decided in auto mode: undecided yet
    factory->Terminate();
}

}  // namespace
