// The bootstrap library's web-server entries in the test process, each case over its own copy of
// the library (fresh family state) with the stand-in agent library installed under the name the
// entry loads, and "qvwsagent.ini" in the storage's configuration directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qvhostagent.h>
#include <qvwebserver.h>
#include <stdlib.h>

#include <string>

#include "platform/host/Iis.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"

namespace {

using testsupport::BootstrapLayout;

// MasterServiceFailures shows that the name line is required: an ini with only a server is
// refused.
constexpr const char* INI = "name=webserver\nserver=localhost:9998\nnobootstrap=true\n";

// Each case gets its own library copy in its own layout. The constructor sets the record, storage
// and console log variables before dlopen, so code in the copy sees them from the moment it is
// loaded. Each test first asserts that the layout is ready and handle_ is not null, because the
// entries are called through that handle.
class WebserverEntriesTest : public ::testing::Test {
protected:
    WebserverEntriesTest() : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        setenv("QV_STUB_RECORD", layout_.file("record.txt").c_str(), 1);
        setenv("QV_STORAGE", layout_.storage().c_str(), 1);
        setenv("QV_LOGLEVELCON", "off", 1);
        // RTLD_NOW resolves all functions here, so a missing symbol shows as a null handle and not
        // as a crash in a later call. RTLD_LOCAL keeps this copy's exports out of the global
        // symbol scope, which is why entry() looks names up through handle_.
        handle_ = dlopen(layout_.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~WebserverEntriesTest() override {
        unsetenv("QV_STUB_RECORD");
        // Put back to the default instead of unset, so later tests in the same process still have
        // a storage named.
        setenv("QV_STORAGE", QV_TEST_STORAGE_DEFAULT, 1);
    }
    // Installs the stand-in as lib<name>.so beside the bootstrap.
    bool install(const std::string& name) {
        // Kept for loaded(), which tells only about the library installed last. For example,
        // "qvwsagent" becomes agent/lib64/libqvwsagent.so under the layout's root.
        installed_ = layout_.root() + "/agent/lib64/lib" + name + ".so";
        return testsupport::writeWholeFile(installed_, testsupport::readWholeFile(QV_STUB_AGENT_CORE));
    }
    bool writeIni(const std::string& text) {
        std::string directory = layout_.storage() + "/agent/conf";
        // The file is written only when mkdir succeeded. The quotes keep a path with spaces in one
        // piece.
        return std::system(("mkdir -p '" + directory + "'").c_str()) == 0 &&
               testsupport::writeWholeFile(directory + "/qvwsagent.ini", text);
    }
    // The caller chooses the signature and nothing checks it against the export. A name the
    // library does not export comes back as null.
    template <typename Function>
    Function entry(const char* name) {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }
    std::string calls() const { return testsupport::readWholeFile(layout_.file("record.txt")); }
    std::string log() const { return layout_.logs("_bootstrap"); }
    bool loaded() const { return testsupport::isLibraryLoaded(installed_); }
    // Counts overlapping matches too, since the search goes on one character after each hit: "aa"
    // is found twice in "aaa".
    static size_t count(const std::string& text, const std::string& fragment) {
        size_t n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

    BootstrapLayout layout_;
    std::string installed_;
    void* handle_ = nullptr;
};

using GetService = AgentService* (*)(int32_t, char**);
using ReleaseService = void (*)(AgentService*);

TEST_F(WebserverEntriesTest, MasterServiceLoadsWithTheIniAndLoadsAfreshAfterRelease) {
    ASSERT_TRUE(layout_.isReady() && handle_ != nullptr && install("qvwsagent") && writeIni(INI));
    char program[] = "qvwsagent";
    char option[] = "-x";
    char* argv[] = {program, option, nullptr};
    AgentService* service = entry<GetService>("getWebserverAgentService")(2, argv);
    ASSERT_NE(nullptr, service) << log();
    EXPECT_NE(std::string::npos, calls().find("getWebserverAgentService 2 qvwsagent -x\n")) << calls();
    // The bootstrap's directory: the parent of its own library.
    EXPECT_NE(std::string::npos, calls().find("setBootstrapAgentPath " + layout_.root() + "/agent/lib64\n")) << calls();
    EXPECT_TRUE(loaded());
    entry<ReleaseService>("releaseWebserverAgentService")(service);
    EXPECT_NE(std::string::npos, calls().find("releaseWebserverAgentService\n")) << calls();
    EXPECT_FALSE(loaded());

    entry<char* (*)(const char*)>("setBootstrapAgentPath")("/opt/qv/bootstrap");
    ASSERT_NE(nullptr, entry<GetService>("getWebserverAgentService")(1, argv));
    // argv still holds "-x", but with a count of 1 only the program name is passed on.
    EXPECT_EQ(1u, count(calls(), "getWebserverAgentService 1 qvwsagent\n")) << calls();
    // One line for each of the two loads; setting the path above added none.
    EXPECT_EQ(2u, count(calls(), "setBootstrapAgentPath ")) << calls();
    EXPECT_NE(std::string::npos, calls().find("setBootstrapAgentPath /opt/qv/bootstrap\n")) << calls();
    entry<ReleaseService>("releaseWebserverAgentService")(service);
    EXPECT_FALSE(loaded());
}

TEST_F(WebserverEntriesTest, MasterServiceFailures) {
    ASSERT_TRUE(layout_.isReady() && handle_ != nullptr && install("qvwsagent"));
    char program[] = "qvwsagent";
    char* argv[] = {program, nullptr};
    const std::string ini = layout_.storage() + "/agent/conf/qvwsagent.ini";
    struct Case {
        const char* name;
        const char* ini;  // null: no file
        std::string message;
    } cases[] = {
        {"missing ini", nullptr, "bootstrap: Input/output error while reading configuration file '" + ini + "': "},
        {"no name", "server=localhost:9998\n", "bootstrap: Error in configuration: "},
    };
    // The order of the cases matters: the missing file has to be tried before the second case
    // writes one, as nothing removes it in between.
    for (const Case& c : cases) {
        if (c.ini != nullptr) {
            ASSERT_TRUE(writeIni(c.ini));
        }
        EXPECT_EQ(nullptr, entry<GetService>("getWebserverAgentService")(1, argv)) << c.name;
        EXPECT_NE(std::string::npos, log().find(c.message)) << c.name << ": " << log();
        EXPECT_FALSE(loaded()) << c.name;
    }
    // This line comes from the second case, whose file could be read but names no agent.
    EXPECT_NE(std::string::npos, log().find("bootstrap: Parsed configuration:")) << log();
    EXPECT_EQ("", calls());
    entry<ReleaseService>("releaseWebserverAgentService")(nullptr);  // nothing loaded: nothing
}

TEST_F(WebserverEntriesTest, FilterLoadsAtTheFirstVersionCallAndForwards) {
    ASSERT_TRUE(layout_.isReady() && handle_ != nullptr && install("qviisagent6") && writeIni(INI));
    auto filterProc = entry<uint32_t (*)(void*, uint32_t, void*)>("HttpFilterProc");
    auto terminate = entry<int (*)(uint32_t)>("TerminateFilter");
    // Before the first version call there is nothing to forward to, so the entry itself tells the
    // server to go on with the next filter, and terminating succeeds without effect.
    EXPECT_EQ(platform::host::iis::SF_STATUS_REQ_NEXT_NOTIFICATION, filterProc(nullptr, 7, nullptr));
    EXPECT_EQ(0, terminate(0));
    platform::host::iis::FilterVersion version{};
    EXPECT_EQ(1, entry<decltype(&GetFilterVersion)>("GetFilterVersion")(&version)) << log();
    EXPECT_NE(std::string::npos, log().find("bootstrap: the (optional) TerminateFilter is missing: ")) << log();
    EXPECT_EQ(0u, filterProc(nullptr, 7, nullptr));
    EXPECT_EQ(1, entry<decltype(&GetFilterVersion)>("GetFilterVersion")(&version));
    EXPECT_EQ(0, terminate(0));
    EXPECT_EQ(2u, count(calls(), "GetFilterVersion\n")) << calls();
    EXPECT_EQ(1u, count(calls(), "HttpFilterProc 7\n")) << calls();
    EXPECT_EQ(1u, count(calls(), "setBootstrapAgentPath ")) << calls();  // loaded once
}

class ApplicationPool : public platform::host::iis::GlobalServer {
public:
    const char16_t* getAppPoolName() override { return u"DefaultAppPool"; }
};

// A failed load is not remembered: the same entry answers 1359 while the library is absent and
// loads it on the next call once it is installed. A null server is accepted as well.
TEST_F(WebserverEntriesTest, NativeModuleForwardsOrAnswersInternalError) {
    ASSERT_TRUE(layout_.isReady() && handle_ != nullptr && writeIni(INI));
    auto registerModule = entry<decltype(&RegisterModule)>("RegisterModule");
    ApplicationPool server;
    EXPECT_EQ(1359, registerModule(0x80005, nullptr, &server));  // no library to load
    ASSERT_TRUE(install("qviisagent7"));
    EXPECT_EQ(0, registerModule(0x80005, nullptr, &server)) << log();
    EXPECT_EQ(0, registerModule(0x80005, nullptr, nullptr));
    // 0x80005 is 8 * 65536 + 5 = 524293. The failed first call left no line, so three calls give
    // two.
    EXPECT_EQ(2u, count(calls(), "RegisterModule 524293\n")) << calls();
    EXPECT_EQ(1u, count(calls(), "setBootstrapAgentPath ")) << calls();
}

}  // namespace
