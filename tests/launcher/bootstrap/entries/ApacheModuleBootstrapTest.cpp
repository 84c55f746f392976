// The bootstrap's Apache module record in the test process: each case loads its own copy of the
// bootstrap library beside a stand-in of the server's own library (libhttpd.so), which reports the
// revision and description the case sets, and a stand-in Apache agent module.
#include <apr_pools.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

// clang-format off
#include <httpd.h>
#include <http_config.h>
// clang-format on

#include "launcher/bootstrap/AgentStorage.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"

namespace {

using testsupport::BootstrapLayout;
using TakeOne = const char* (*)(cmd_parms*, void*, const char*);

void* fakeServer = nullptr;

class ApacheModuleBootstrapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fakeServer = dlopen(QV_FAKE_HTTPD, RTLD_NOW | RTLD_GLOBAL); }

    // The variables live in the process, not in the fixture, so the constructor also removes what
    // a former case may have left: the first register_hooks call sets QV_ISBOOTSTRAPPED, and the
    // directive's handler sets QV_APACHE_NODE_NAME. With the mark left over, the first call of the
    // next case would no longer count as the first.
    ApacheModuleBootstrapTest() : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        setenv("QV_STUB_RECORD", layout_.file("record.txt").c_str(), 1);
        setenv("QV_STORAGE", layout_.storage().c_str(), 1);
        setenv("QV_LOGLEVELCON", "off", 1);
        unsetenv("QV_ISBOOTSTRAPPED");
        unsetenv("QV_APACHE_NODE_NAME");
        apr_pool_create(&pool_, nullptr);
    }
    // QV_STORAGE goes back to the default for tests instead of being removed. QV_APACHE_NODE_NAME
    // is not handled here; the cases whose directive sets it remove it themselves.
    ~ApacheModuleBootstrapTest() override {
        unsetenv("QV_STUB_RECORD");
        unsetenv("QV_FAKE_REVISION");
        unsetenv("QV_FAKE_DESCRIPTION");
        unsetenv("QV_ISBOOTSTRAPPED");
        setenv("QV_STORAGE", QV_TEST_STORAGE_DEFAULT, 1);
        // The library copy stays loaded: the agent module it loaded registered with the server.
    }
    // Loads a copy of the bootstrap as the server would, the server reporting revision and
    // description (null: none).
    static void* loadCopy(const BootstrapLayout& layout, const char* revision, const char* description) {
        if (revision != nullptr) {
            setenv("QV_FAKE_REVISION", revision, 1);
        } else {
            // Removed, not skipped, because loadCopy runs several times in one process and a
            // revision from an earlier call would otherwise still be reported.
            unsetenv("QV_FAKE_REVISION");
        }
        if (description != nullptr) {
            setenv("QV_FAKE_DESCRIPTION", description, 1);
        } else {
            // In the table of releases, the row "2.3.1" without a text directly follows the row
            // with "Apache/2.3.1 (Unix)", and would see that text if the variable stayed.
            unsetenv("QV_FAKE_DESCRIPTION");
        }
        // The record is already filled in when dlopen returns, since the table case reads it right
        // away, so both variables must be set before this line. RTLD_LOCAL keeps the equally named
        // symbols of the copies apart, and RTLD_NOW turns an unresolved function into a null
        // handle here instead of a crash at the first call.
        return dlopen(layout.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // Null both when the copy cannot be opened and when it lacks the record, so callers assert the
    // result before using it.
    module* load(const char* revision, const char* description) {
        handle_ = loadCopy(layout_, revision, description);
        return handle_ != nullptr ? record(handle_, "qvagent_module") : nullptr;
    }
    // For a variable, dlsym gives its address inside that copy, so the pointer shows later changes
    // that register_hooks makes to the record.
    static module* record(void* handle, const char* name) { return static_cast<module*>(dlsym(handle, name)); }
    // Puts the agent module beside the bootstrap, with nobootstrap=true in the settings. The
    // release is part of the file name (qvapacheagent24), and a server of another release does not
    // find it.
    bool installAgent(const std::string& name) {
        return writeIni("name=apache\nserver=localhost:9998\nnobootstrap=true\n") &&
               testsupport::writeWholeFile(layout_.root() + "/agent/lib64/lib" + name + ".so",
                                           testsupport::readWholeFile(QV_STUB_APACHE_AGENT));
    }
    bool writeIni(const std::string& text) {
        std::string directory = layout_.storage() + "/agent/conf";
        return std::system(("mkdir -p '" + directory + "'").c_str()) == 0 &&
               testsupport::writeWholeFile(directory + "/qvwsagent.ini", text);
    }
    // The newer product's agent module name, stored and recorded as the one used last.
    bool installNewerProduct(const std::string& name) {
        const std::string platform = launcher::bootstrap::Platform::current().toString().c_str();
        const std::string relative = "vantoril/agent/1.0.0.0/" + platform + "/lib" + name + ".so";
        const std::string directory = layout_.storage() + "/" + relative.substr(0, relative.rfind('/'));
        // Unlike installAgent, the settings leave nobootstrap out, so the module in the storage is
        // used. The last file names it by its path relative to the storage, and its ending,
        // ".apache", is the name given in the settings.
        return writeIni("name=apache\nserver=localhost:9998\n") &&
               std::system(("mkdir -p '" + directory + "'").c_str()) == 0 &&
               testsupport::writeWholeFile(layout_.storage() + "/" + relative,
                                           testsupport::readWholeFile(QV_STUB_APACHE_AGENT)) &&
               testsupport::writeWholeFile(
                   layout_.storage() + "/agent/conf/agent_webserver_" + name + "_" + platform + ".apache", relative);
    }
    std::string calls() const { return testsupport::readWholeFile(layout_.file("record.txt")); }
    std::string log() const { return layout_.logs("_bootstrap"); }
    static int handlers() {
        auto count = reinterpret_cast<int (*)()>(dlsym(fakeServer, "qvFakeHandlerCount"));
        return count != nullptr ? count() : -1;
    }

    BootstrapLayout layout_;
    void* handle_ = nullptr;
    apr_pool_t* pool_ = nullptr;
};

TEST_F(ApacheModuleBootstrapTest, RecordFromTheTemplateOfTheReportedRelease) {
    ASSERT_NE(nullptr, fakeServer) << dlerror();
    struct Case {
        const char* name;
        const char* revision;
        const char* description;
        // A known revision wins over the text: 2.0.65 with "Apache/2.4.1" gives the 2.0 template.
        // The text decides for revisions such as 1.3.0 or 3.0.0, and 2.3 matches no template
        // either way.
        const char* chosen;  // the template, or null
    } cases[] = {
        {"revision 2.4", "2.4.7", nullptr, "qvagent_module_24"},
        {"revision 2.2", "2.2.31", nullptr, "qvagent_module_22"},
        {"revision 2.0", "2.0.65", "Apache/2.4.1", "qvagent_module_20"},
        {"revision 2.3 and its text", "2.3.1", "Apache/2.3.1 (Unix)", nullptr},
        {"revision 2.3 without a text", "2.3.1", nullptr, nullptr},
        {"vendor text of 2.2", "1.3.0", "IBM_HTTP_Server/7.0.0.0 (Unix)", "qvagent_module_22"},
        {"text of 2.4", "3.0.0", "Apache/2.4.99", "qvagent_module_24"},
    };
    for (const Case& c : cases) {
        // Each row needs its own file: dlopen of a path that is already loaded returns the same
        // library, whose record was filled for the row before.
        BootstrapLayout copy(QV_BOOTSTRAP_LIBRARY, "");
        void* handle = loadCopy(copy, c.revision, c.description);
        ASSERT_NE(nullptr, handle) << c.name << ": " << dlerror();
        module* loaded = record(handle, "qvagent_module");
        // The directive table is checked ahead of the null branch because the record carries it
        // even when no template fits.
        ASSERT_NE(nullptr, loaded->cmds) << c.name;
        EXPECT_STREQ("ApacheNodeName", loaded->cmds[0].name) << c.name;
        EXPECT_EQ(0x1F, loaded->cmds[0].req_override) << c.name;
        EXPECT_EQ(TAKE1, loaded->cmds[0].args_how) << c.name;
        EXPECT_STREQ("node name of this sub agent", loaded->cmds[0].errmsg) << c.name;
        // A null name ends a command table, so the record offers exactly one directive.
        EXPECT_EQ(nullptr, loaded->cmds[1].name) << c.name;
        if (c.chosen == nullptr) {
            EXPECT_EQ(0, loaded->version) << c.name;
            EXPECT_EQ(0u, loaded->magic) << c.name;
            EXPECT_EQ(nullptr, loaded->register_hooks) << c.name;
            continue;
        }
        // The template is looked up in the same copy, so both records come from one library.
        const module* chosen = record(handle, c.chosen);
        EXPECT_EQ(chosen->version, loaded->version) << c.name;
        EXPECT_EQ(chosen->minor_version, loaded->minor_version) << c.name;
        EXPECT_EQ(chosen->magic, loaded->magic) << c.name;
        // -1 marks a module that the server has not numbered yet.
        EXPECT_EQ(-1, loaded->module_index) << c.name;
        EXPECT_STREQ("src\\technology\\webserver\\apache\\ApacheAgent", loaded->name) << c.name;
        EXPECT_NE(nullptr, loaded->register_hooks) << c.name;
        // The template has no directives of its own, so the table seen above was added to the
        // record and not copied with the rest.
        EXPECT_EQ(nullptr, chosen->cmds) << c.name;
        // moduleToUse is itself a pointer, so dlsym returns the address of that pointer and one
        // dereference is needed. It points to the filled record, not to the template.
        EXPECT_EQ(loaded, *static_cast<module**>(dlsym(handle, "moduleToUse"))) << c.name;
        // The header macros have one value per build, so only one release's template can be
        // compared with them.
        if (std::strcmp(c.chosen, "qvagent_module_24") == 0) {
            // The interface numbers the server checks, as this platform's headers define them.
            EXPECT_EQ(MODULE_MAGIC_NUMBER_MAJOR, loaded->version);
            EXPECT_EQ(static_cast<unsigned long>(MODULE_MAGIC_COOKIE), loaded->magic);
        }
    }
}

TEST_F(ApacheModuleBootstrapTest, SecondRegisterHooksCallLoadsTheAgentModuleAndForwards) {
    ASSERT_NE(nullptr, fakeServer) << dlerror();
    ASSERT_TRUE(layout_.isReady() && installAgent("qvapacheagent24"));
    module* loaded = load("2.4.7", nullptr);
    ASSERT_NE(nullptr, loaded);
    ASSERT_NE(nullptr, loaded->register_hooks);
    // Kept before any register_hooks call, because loading the agent module changes this command
    // entry in place.
    const cmd_func ownHandler = loaded->cmds[0].func;
    int before = handlers();

    // Apache goes through its configuration twice at startup; the two calls here play that.
    loaded->register_hooks(pool_);  // the first call only marks the process
    EXPECT_STREQ("1", getenv("QV_ISBOOTSTRAPPED"));
    EXPECT_EQ("", calls());

    loaded->register_hooks(pool_);
    // The recorded path is the directory of the agent module, without its file name.
    EXPECT_NE(std::string::npos, calls().find("setBootstrapAgentPath " + layout_.root() + "/agent/lib64\n")) << calls();
    EXPECT_NE(std::string::npos, calls().find("register_hooks bootstrap\n")) << calls();
    EXPECT_EQ(before + 1, handlers());
    EXPECT_NE(std::string::npos, log().find("Apache reports revision 2.4.7(fake)")) << log();
    EXPECT_NE(std::string::npos, log().find("=> Detected Apache version 2.4")) << log();
    // The directive goes to the agent module's own handler now, with its settings.
    EXPECT_NE(ownHandler, loaded->cmds[0].func);
    // Both values differ from the bootstrap's own, which the table case checks as 0x1F and "node
    // name of this sub agent".
    EXPECT_EQ(RSRC_CONF | OR_ALL, loaded->cmds[0].req_override);
    EXPECT_STREQ("node name", loaded->cmds[0].errmsg);
    // The step through void (*)() avoids the compiler's warning about casting between function
    // types. The pointer must have its real signature again before the call.
    reinterpret_cast<TakeOne>(reinterpret_cast<void (*)()>(loaded->cmds[0].func))(nullptr, nullptr, "node-two");
    EXPECT_NE(std::string::npos, calls().find("ApacheNodeName node-two\n")) << calls();

    loaded->register_hooks(pool_);  // a later generation loads and registers again
    EXPECT_EQ(before + 2, handlers());
}

TEST_F(ApacheModuleBootstrapTest, HandOverPassesTheNodeNameToTheNewerProductsDirective) {
    ASSERT_NE(nullptr, fakeServer) << dlerror();
    ASSERT_TRUE(layout_.isReady() && installNewerProduct("qvapacheagent22"));
    module* loaded = load("2.2.31", nullptr);
    ASSERT_NE(nullptr, loaded);
    // Taken before the hand-over and used again after it, to show that the record keeps the same
    // handler throughout.
    auto nodeName = reinterpret_cast<TakeOne>(reinterpret_cast<void (*)()>(loaded->cmds[0].func));
    loaded->register_hooks(pool_);
    // Null is how a directive's handler reports success to Apache. The call sits between the two
    // register_hooks calls because the name must be known when the second one builds the options:
    // release 2.2 and "node" become "Apache 2.2-node".
    EXPECT_EQ(nullptr, nodeName(nullptr, nullptr, "node"));  // the first configuration read
    loaded->register_hooks(pool_);
    // The product's endpoints follow from the collector the bootstrap was given (localhost).
    const std::string options =
        "VantorilConfig name=apache,environmentname=Apache 2.2-node,server=https://localhost:8043/communication;"
        "http://localhost:8042/communication;https://localhost:8041/communication;"
        "http://localhost:8040/communication,";
    EXPECT_NE(std::string::npos, calls().find(options)) << calls() << log();
    EXPECT_NE(std::string::npos, calls().find("register_hooks bootstrap\n")) << calls();
    // The newer product gets its settings through VantorilConfig and is not told the bootstrap's
    // path, unlike the module in the case before.
    EXPECT_EQ(std::string::npos, calls().find("setBootstrapAgentPath")) << calls();
    // The directive stays the bootstrap's and goes on to the newer product's.
    ASSERT_EQ(reinterpret_cast<void (*)()>(nodeName), reinterpret_cast<void (*)()>(loaded->cmds[0].func));
    // A call after the hand-over is passed on with the environment name alone, without the server
    // list.
    nodeName(nullptr, nullptr, "node");
    EXPECT_NE(std::string::npos, calls().find("VantorilConfig environmentname=Apache 2.2-node\n")) << calls();
    unsetenv("QV_APACHE_NODE_NAME");
}

TEST_F(ApacheModuleBootstrapTest, WithoutAnAgentModuleTheServerGoesOnAndTheDirectiveIsKept) {
    ASSERT_NE(nullptr, fakeServer) << dlerror();
    ASSERT_TRUE(layout_.isReady() && installAgent("qvapacheagent24"));  // not the release detected
    module* loaded = load("2.2.31", nullptr);
    ASSERT_NE(nullptr, loaded);
    // The server reports 2.2.31 while only the module for 2.4 is installed, so this handler has to
    // survive the failed load.
    const cmd_func ownHandler = loaded->cmds[0].func;
    loaded->register_hooks(pool_);
    loaded->register_hooks(pool_);
    EXPECT_NE(std::string::npos, log().find("bootstrap: Failed to load agent: ")) << log();
    EXPECT_EQ("", calls());
    EXPECT_EQ(ownHandler, loaded->cmds[0].func);
    // Without an agent module the handler still accepts the directive, and keeps the name in the
    // environment.
    EXPECT_EQ(nullptr, reinterpret_cast<TakeOne>(reinterpret_cast<void (*)()>(ownHandler))(nullptr, nullptr, "n3"));
    EXPECT_STREQ("n3", getenv("QV_APACHE_NODE_NAME"));
    unsetenv("QV_APACHE_NODE_NAME");
}

}  // namespace
