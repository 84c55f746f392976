// ctest-labels: threads
// The IIS module library libqviisagent7.so: it exports exactly its map's names, and a server
// that loads the bootstrap library gets the module's subscription through the bootstrap's
// RegisterModule, which loads the library beside it and forwards the call; the module's first
// request makes the sub-agent in the agent tree, which reports it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/ws/IisDriver.h"
#include "support/base/LibraryExports.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"

namespace {

namespace host = platform::host::iis;
using RegisterModuleEntry = int32_t (*)(uint32_t, void*, void*);

TEST(IisModuleLibraryTest, ExportsExactlyRegistrationAndTheHandOver) {
    const std::set<std::string> expected{"RegisterModule", "setBootstrapped", "setAgentCorePath", "setWaitConsumed",
                                         "setBootstrapAgentPath"};
    EXPECT_EQ(testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qviisagent7.map"), expected);
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(QV_IIS_AGENT_LIBRARY, exported));
    EXPECT_EQ(exported, expected);
}

TEST(IisModuleLibraryTest, TheBootstrapLoadsTheModuleWhoseFirstRequestIsReported) {
    testsupport::BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    const std::string installed = layout.root() + "/agent/lib64/libqviisagent7.so";
    ASSERT_TRUE(testsupport::writeWholeFile(installed, testsupport::readWholeFile(QV_IIS_AGENT_LIBRARY)));
    testsupport::ReportReceiver receiver;
    const std::string ini =
        "name=webserver\nserver=localhost:9998\nnobootstrap=true\nport=" + std::to_string(receiver.port()) +
        "\nloglevel=info\n";
    // The bootstrap reads its ini from the storage, the sub-agent from the tree beside the library.
    for (const std::string& conf : {layout.storage() + "/agent/conf", layout.root() + "/agent/conf"}) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + conf + "'").c_str()));
        ASSERT_TRUE(testsupport::writeWholeFile(conf + "/qvwsagent.ini", ini));
    }
    char slave[32];
    std::snprintf(slave, sizeof(slave), "%llx",
                  static_cast<unsigned long long>(technology::iis::iisSubAgentId(4, "DefaultAppPool")));
    const testsupport::ChildResult published =
        testsupport::runChild({QV_SEGMENT_PEER, "capture", layout.root() + "/agent/conf/quorVanelWebServerSharedMemory",
                               "4194304", "77", slave, "4660"},
                              {});
    ASSERT_EQ(0, published.exitStatus) << published.output;
    setenv("QV_STORAGE", layout.storage().c_str(), 1);
    setenv("QV_LOGLEVELCON", "off", 1);
    void* bootstrap = dlopen(layout.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, bootstrap) << dlerror();
    auto registerModule = reinterpret_cast<RegisterModuleEntry>(dlsym(bootstrap, "RegisterModule"));
    ASSERT_NE(nullptr, registerModule);

    {
        testsupport::iis::Worker worker(0x80005, u"DefaultAppPool");
        ASSERT_EQ(host::S_OK, worker.registerModule([&](uint32_t version, host::ModuleRegistrationInfo* info,
                                                        host::GlobalServer* server) {
            return registerModule(version, info, server);
        })) << layout.logs("_bootstrap");
        EXPECT_TRUE(testsupport::isLibraryLoaded(installed));
        testsupport::iis::FakeRegistration& registration = worker.registration();
        EXPECT_EQ(0x20000001u, registration.mask);
        EXPECT_EQ(0u, registration.postMask);
        EXPECT_EQ((std::vector<std::string>{"1=FIRST", "20000000=FIRST"}), registration.priorities);
        ASSERT_NE(nullptr, registration.factory);

        testsupport::iis::FakeContext context(std::make_unique<testsupport::iis::FakeRequest>("http://h/app/x.aspx"));
        context.serverVariables["REQUEST_METHOD"] = "GET";
        worker.run(context, testsupport::iis::echoApplication);
        std::string entry;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (entry.empty() && std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> datagram;
            if (!receiver.receive(datagram, 1000)) continue;
            const std::string record = testsupport::describeReport(datagram);
            if (record.rfind("beginWebRequestEntry", 0) == 0) entry = record;
        }
        EXPECT_NE(std::string::npos, entry.find("string 1 [/app/x.aspx]")) << entry;
    }  // the server terminates the factory: the sub-agent and its threads end
    // The libraries stay loaded, as the server leaves them.
    setenv("QV_STORAGE", QV_TEST_STORAGE_DEFAULT, 1);
    unsetenv("QV_LOGLEVELCON");
}

}  // namespace
