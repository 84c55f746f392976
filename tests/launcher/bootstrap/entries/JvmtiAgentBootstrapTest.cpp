// A real JDK 17 virtual machine loads the bootstrap library with -agentpath. The bootstrap finds
// the agent library in the installation beside it, hands over in order (setBootstrapped,
// setAgentCorePath, setWaitConsumed) and forwards Agent_OnLoad with the original option string; a
// stand-in agent library records those calls. With the real agent core the forwarded Agent_OnLoad
// reaches the core's JVMTI agent, which loads without a collector, and the virtual machine runs
// on. Without any agent library the virtual machine starts unmonitored. At the virtual machine's
// end Agent_OnUnload is forwarded and the agent library stays loaded. With an empty storage and
// the collector stand-in, the agent library is downloaded, verified, stored and loaded; the next
// start takes it from the storage. Two virtual machines that start at once download it once (the
// interprocess lock) and both load it. A collector that hands over to the newer product gets the
// probe's result (no endpoint or one of them answering), and the library from the product's
// folder receives the rewritten option string.
#include <apr_thread_proc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ProbeServers.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::BootstrapLayout;

// One row of the parameterized test. The texts may hold the tokens @L and @O because the paths and
// options are known only after the row's own layout has been created.
struct Case {
    const char* name;
    const char* agentLibrary;  // copied beside the bootstrap as libqvagentcore.so; "" for none
    // Appends nobootstrap=true to the options, which limits the bootstrap to the library beside
    // it.
    bool noBootstrap;
    std::vector<std::string> record;      // the stand-in's calls in order; @L the library path, @O the options
    // Each fragment is searched on its own; their order in the log is not checked.
    std::vector<std::string> bootstrap;   // fragments of the bootstrap log
    // Has a default so that rows without expectations for the agent's own log can leave it out.
    std::vector<std::string> agent = {};  // fragments of the agent core's own log
};

class JvmtiAgentBootstrapTest : public ::testing::TestWithParam<Case> {};

// Replaces the first occurrence only, which is enough because a line holds a token at most once. A
// line without the token, such as "Agent_OnUnload", stays as it is.
void replaceToken(std::string& line, const std::string& token, const std::string& value) {
    size_t at = line.find(token);
    if (at != std::string::npos) line.replace(at, token.size(), value);
}

// The sanitizer runtime comes first in a virtual machine that loads instrumented libraries.
std::vector<std::pair<std::string, std::string>> environmentFor(const std::string& record, const std::string& storage) {
    std::vector<std::pair<std::string, std::string>> environment = {{"QV_STUB_RECORD", record},
                                                                    {"QV_STORAGE", storage}};
    // Added for the child only; the environment of the test process is not changed.
    for (const auto& variable : testsupport::jvmSanitizerEnvironment()) environment.push_back(variable);
    return environment;
}

TEST_P(JvmtiAgentBootstrapTest, StartsTheVirtualMachine) {
    const Case& c = GetParam();
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, c.agentLibrary);
    ASSERT_TRUE(layout.isReady());
    // The storage lies inside the row's own layout, so no row finds an agent library or a record
    // of the last one used by another row. With wait=0 the first row expects "setWaitConsumed 0".
    std::string options = "agentname=jvmtest,storage=" + layout.storage() +
                          ",loglevelcon=off,collector=127.0.0.1:1,wait=0,debugflags=debugBootstrapNative=true";
    // Appended before the options are used for @O, so the expected Agent_OnLoad line contains it
    // as well.
    if (c.noBootstrap) options += ",nobootstrap=true";
    const std::string record = layout.file("record.txt");
    testsupport::ChildResult result =
        testsupport::runChild({QV_JAVA, "-agentpath:" + layout.bootstrap() + "=" + options, "-version"},
                              environmentFor(record, layout.storage()), layout.root());
    // Expected of each row, also of the one without an agent library: a failing bootstrap must not
    // stop the virtual machine.
    EXPECT_EQ(0, result.exitStatus) << result.output;
    // The version text shows that the virtual machine got past the agent's load and did its work.
    EXPECT_NE(std::string::npos, result.output.find("OpenJDK")) << result.output;

    std::string calls = testsupport::readWholeFile(record);
    std::string expected;
    for (std::string line : c.record) {
        replaceToken(line, "@L", layout.agentCore());
        replaceToken(line, "@O", options);
        expected += line + "\n";
    }
    // An exact comparison: one call too many, one missing or two in the wrong order all fail.
    EXPECT_EQ(expected, calls);
    const std::string log = layout.logs("_bootstrap");
    for (const std::string& fragment : c.bootstrap) {
        EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << "\nbootstrap log:\n" << log;
    }
    // The agent core's logs are picked by a name that contains the agentname from the options, so
    // the two have to change together.
    const std::string agentLog = layout.logs("qv_jvmtest_");
    for (const std::string& fragment : c.agent) {
        EXPECT_NE(std::string::npos, agentLog.find(fragment)) << fragment << "\nlogs:\n" << agentLog;
    }
}

// The function at the end makes the row's name the test's name. gtest needs these names to be
// unique and made of letters, digits and underscores, so a new row cannot have a blank or a dash
// in its name.
INSTANTIATE_TEST_SUITE_P(
    Roads, JvmtiAgentBootstrapTest,
    ::testing::Values(Case{"LocalAgentLibrary",
                           QV_STUB_AGENT_CORE,
                           true,
                           {"setBootstrapped 7.2.0.1697", "setAgentCorePath @L", "setWaitConsumed 0", "Agent_OnLoad @O",
                            "Agent_OnUnload"},
                           {"Quorvanel Bootstrap Agent 7.2.0.1697",
                            "Configured to not download module - loading local module",
                            "Successfully loaded agent binary", "Getting symbol 'Agent_OnLoad'",
                            "Getting symbol 'Agent_OnUnload'", "Not unloading of the agent",
                            "Skipping pool destruction / termination of APR to not cause unloading of the agent"}},
                      Case{"RealAgentCore",
                           QV_AGENT_CORE_LIBRARY,
                           true,
                           {},
                           {"Setting bootstrapped", "Setting agentCorePath", "Setting waitConsumed(0s)",
                            "Successfully loaded agent binary", "Getting symbol 'Agent_OnLoad'"},
                           {"Interface type", "JVMTI 17.0.", "Java 9 is not supported by this Agent!",
                            "CONTINUING WITHOUT INSTRUMENTATION"}},
                      Case{"NoAgentLibraryAnywhere",
                           "",
                           false,
                           {},
                           {"Checking availability of binary of last used version of agent jvmtest (linux-x86-64)",
                            "Agent binary not found. Looking for latest local agent binary.",
                            "No valid agent binary found!", "Agent_OnLoad(loadAgent): Error 2 - "}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(JvmtiAgentDownloadTest, FromTheCollectorThenFromStorage) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    testsupport::CollectorStandIn standIn(std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") +
                                          QV_STUB_AGENT_CORE + "\"}}}");
    ASSERT_TRUE(standIn.ready());
    const std::string options = "agentname=jvmtest,storage=" + layout.storage() +
                                ",loglevelcon=off,collector=127.0.0.1:" + std::to_string(standIn.port()) +
                                ",wait=10,debugflags=debugBootstrapNative=true";
    const std::string record = layout.file("record.txt");
    const std::string stored =
        layout.storage() + "/agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvagentcore.so";
    // Both starts share layout, storage and record. Only this lets the second one find what the
    // first has stored, and leaves the calls of both in one file.
    for (int start = 1; start <= 2; ++start) {
        testsupport::ChildResult result =
            testsupport::runChild({QV_JAVA, "-agentpath:" + layout.bootstrap() + "=" + options, "-version"},
                                  environmentFor(record, layout.storage()), layout.root());
        EXPECT_EQ(0, result.exitStatus) << result.output;
        // Waits for as many answers as there have been starts, since a frame may be recorded only
        // after the child has ended. It is a fatal check because the answer with index 1 is read
        // further down.
        ASSERT_TRUE(standIn.waitForFrames("agentAnswer", static_cast<size_t>(start), 20)) << standIn.record();
    }
    EXPECT_EQ(testsupport::readWholeFile(QV_STUB_AGENT_CORE), testsupport::readWholeFile(stored));
    // The note of the library used last holds its path relative to the storage. The file's name
    // carries the library, the platform and, as its ending, the agentname.
    EXPECT_EQ("agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvagentcore.so",
              testsupport::readWholeFile(layout.storage() + "/agent/conf/agent_java_qvagentcore_linux-x86-64.jvmtest"));
    // One download; the second start answered 200.
    EXPECT_EQ(1u, standIn.frames("download").size());
    EXPECT_EQ("200", testsupport::CollectorStandIn::field(standIn.frames("agentAnswer")[1], "code"));
    const std::string calls = testsupport::readWholeFile(record);
    const std::string onLoad = "Agent_OnLoad " + options + "\n";
    // The option string is the same in both starts, so the second search begins one character
    // after the first hit; otherwise it would find the same line again.
    const size_t first = calls.find(onLoad);
    ASSERT_NE(std::string::npos, first) << calls;
    EXPECT_NE(std::string::npos, calls.find(onLoad, first + 1)) << calls;
    EXPECT_NE(std::string::npos, calls.find("setAgentCorePath " + stored)) << calls;
    EXPECT_EQ("1", testsupport::CollectorStandIn::field(standIn.frames("decision")[0], "technology"));
}

TEST(JvmtiAgentDownloadTest, HandOverToTheNewerProductRewritesTheOptions) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    // The third address is also one of the four that the bootstrap derives from the collector's
    // host (ports 8043, 8042, 8041 and 8040). It counts once, so 3 + 4 - 1 = 6 addresses are
    // probed, which is the 6 in "0/6" below.
    const std::string urls[] = {"https://127.0.0.1:1/communication", "http://127.0.0.1:2/communication",
                                "http://127.0.0.1:8042/communication"};
    testsupport::CollectorStandIn standIn(std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") +
                                          QV_STUB_AGENT_CORE + "\", \"collectorVersion\": [7, 0, 0, 2217], " +
                                          "\"handOver\": true, \"handOverDecision\": true, \"endpointUrls\": [\"" +
                                          urls[0] + "\", \"" + urls[1] + "\", \"" + urls[2] + "\"]}}}");
    ASSERT_TRUE(standIn.ready());
    // The part expected to come through the hand-over unchanged. It is kept apart so that the
    // rewritten string can be composed from it.
    const std::string kept = "agentname=jvmtest,storage=" + layout.storage() + ",loglevelcon=off";
    // Of these additions collector and port must disappear, while wait and debugflags stay and the
    // server list is appended behind them.
    const std::string options = kept + ",collector=127.0.0.1:" + std::to_string(standIn.port()) +
                                ",wait=10,port=9998,debugflags=debugBootstrapNative=true";
    const std::string record = layout.file("record.txt");
    testsupport::ChildResult result =
        testsupport::runChild({QV_JAVA, "-agentpath:" + layout.bootstrap() + "=" + options, "-version"},
                              environmentFor(record, layout.storage()), layout.root());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    // The newer product's library goes to its own folder, vantoril/agent, and not to the
    // veskor/native folder of the ordinary download.
    const std::string stored =
        layout.storage() + "/agent/downloads/vantoril/agent/7.2.0.1697/linux-x86-64/libqvagentcore.so";
    EXPECT_EQ(testsupport::readWholeFile(QV_STUB_AGENT_CORE), testsupport::readWholeFile(stored));
    // The received URLs first, then those of the collector host, each once.
    const std::string server = "server=" + urls[0] + ";" + urls[1] + ";" + urls[2] +
                               ";https://127.0.0.1:8043/communication;https://127.0.0.1:8041/communication;"
                               "http://127.0.0.1:8040/communication";
    const std::string calls = testsupport::readWholeFile(record);
    // The search runs from "Agent_OnLoad " to the line end, so a leftover collector or port
    // option, or anything after the server list, makes it fail.
    EXPECT_NE(std::string::npos,
              calls.find("Agent_OnLoad " + kept + ",wait=10,debugflags=debugBootstrapNative=true," + server + "\n"))
        << calls;
    // Fatal, because the next line reads the first frame.
    ASSERT_EQ(1u, standIn.frames("handOver").size());
    EXPECT_EQ("0", testsupport::CollectorStandIn::field(standIn.frames("handOver")[0], "reachable"));
    // Only the addresses received from the collector are stored, in their order; the derived ones
    // are left out.
    EXPECT_EQ(urls[0] + ";" + urls[1] + ";" + urls[2],
              testsupport::readWholeFile(layout.storage() + "/agent/conf/endpoints.jvmtest"));
    const std::string log = layout.logs("_bootstrap");
    // No address answers, yet the hand-over takes place because the collector has decided so; the
    // log must tell both. The last line shows the fallback for a library without setBootstrapped2,
    // which then gets setBootstrapped.
    for (const char* line : {"Wanting to bootstrap to Vantoril: true", "Endpoint URLs reachable: 0/6",
                             "Server/Collector forcing us to Vantoril, although no endpoint URL is reachable",
                             "Going to bootstrap to Vantoril: true", "Preparing configuration for Vantoril",
                             "setBootstrapped2 not found - trying setBootstrapped"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
}

// One of the three endpoints answers (the probe servers' plain HTTP server): the probe reports
// it among the seven URLs (the three received and the four of the collector host) and the
// collector's decision goes without the warning of the unreachable case.
TEST(JvmtiAgentDownloadTest, HandOverWithOneEndpointAnswering) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    testsupport::ProbeServers endpoints;
    ASSERT_TRUE(endpoints.ok()) << endpoints.output();
    const std::string answering = endpoints.url("http", "http");
    // Three different outcomes: a port where nobody listens, the one that answers, and a path the
    // running server does not have. The last must count as unavailable too, so a connection alone
    // is not enough.
    const std::string urls[] = {endpoints.url("http", "closed"), answering, endpoints.url("http", "http", "/missing")};
    testsupport::CollectorStandIn standIn(std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") +
                                          QV_STUB_AGENT_CORE + "\", \"collectorVersion\": [7, 0, 0, 2217], " +
                                          "\"handOver\": true, \"handOverDecision\": true, \"endpointUrls\": [\"" +
                                          urls[0] + "\", \"" + urls[1] + "\", \"" + urls[2] + "\"]}}}");
    ASSERT_TRUE(standIn.ready());
    // Another agentname than in the other cases.
    const std::string options = "agentname=jvmone,storage=" + layout.storage() +
                                ",loglevelcon=off,collector=127.0.0.1:" + std::to_string(standIn.port()) +
                                ",wait=10,debugflags=debugBootstrapNative=true";
    const std::string record = layout.file("record.txt");
    testsupport::ChildResult result =
        testsupport::runChild({QV_JAVA, "-agentpath:" + layout.bootstrap() + "=" + options, "-version"},
                              environmentFor(record, layout.storage()), layout.root());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    ASSERT_EQ(1u, standIn.frames("handOver").size()) << standIn.record();
    // The count sent to the collector covers all probed addresses: one of 3 + 4 = 7, as none of
    // the received ones repeats a derived one here.
    EXPECT_EQ("1", testsupport::CollectorStandIn::field(standIn.frames("handOver")[0], "reachable"));
    const std::string calls = testsupport::readWholeFile(record);
    // The answering address stays in second place; the probe's result does not reorder the list.
    EXPECT_NE(std::string::npos, calls.find(",debugflags=debugBootstrapNative=true,server=" + urls[0] + ";" +
                                            answering + ";" + urls[2] + ";https://127.0.0.1:8043/communication;"))
        << calls;
    // The old collector option must be gone from the rewritten string and not merely be followed
    // by the server list.
    EXPECT_EQ(std::string::npos, calls.find("collector=")) << calls;
    const std::string log = layout.logs("_bootstrap");
    for (const std::string& line :
         {answering + " OK", urls[0] + " UNAVAILABLE", urls[2] + " UNAVAILABLE",
          std::string("Endpoint URLs reachable: 1/7"), std::string("Going to bootstrap to Vantoril: true")}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
    // The counterpart to the case before, where the same decision is logged with this warning
    // because nothing answered.
    EXPECT_EQ(std::string::npos, log.find("although no endpoint URL is reachable")) << log;
}

TEST(JvmtiAgentDownloadTest, TwoVirtualMachinesAtOnceDownloadOnceAndBothLoad) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    testsupport::CollectorStandIn standIn(std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") +
                                          QV_STUB_AGENT_CORE + "\"}}}");
    ASSERT_TRUE(standIn.ready());
    const std::string record = layout.file("record.txt");
    // Both machines get this very string, hence the same agentname and storage, so they compete
    // for the same library.
    const std::string options = "agentname=jvmtest,storage=" + layout.storage() +
                                ",loglevelcon=off,collector=127.0.0.1:" + std::to_string(standIn.port()) + ",wait=20";
    std::string environment;
    for (const auto& variable : environmentFor(record, layout.storage())) {
        // Builds assignments of the form NAME='value' to stand in front of a shell command. The
        // quotes protect blanks; a value with a single quote in it would break the command.
        environment += variable.first + "='" + variable.second + "' ";
    }
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_proc_t machines[2];
    // Both are started before either is waited for. Waiting inside this loop would run them one
    // after the other, and the second would simply find the stored library.
    for (int i = 0; i < 2; ++i) {
        // With exec the shell is replaced by timeout, which passes on the exit status of the
        // virtual machine, or 124 if it had to be stopped. Each machine writes to its own file so
        // that their output does not mix.
        const std::string command = environment + "exec timeout 120 '" + QV_JAVA +
                                    "' '-agentpath:" + layout.bootstrap() + "=" + options + "' -version >'" +
                                    layout.file("out" + std::to_string(i)) + "' 2>&1";
        ASSERT_TRUE(testsupport::startShell(&machines[i], command, pool));
    }
    for (int i = 0; i < 2; ++i) {
        // Starts at -1 so that a code which was never filled in cannot pass for success.
        int code = -1;
        apr_exit_why_e why;
        // APR_WAIT blocks until the child has ended; the limit in the command keeps a hanging
        // machine from blocking the test for good.
        ASSERT_EQ(APR_CHILD_DONE, apr_proc_wait(&machines[i], &code, &why, APR_WAIT));
        EXPECT_EQ(0, code) << testsupport::readWholeFile(layout.file("out" + std::to_string(i)));
    }
    // Only after both waits, because the processes were started with this pool.
    apr_pool_destroy(pool);
    ASSERT_TRUE(standIn.waitForFrames("agentAnswer", 2, 10));
    // Both began with an empty storage, so a single download means that one of them took the
    // library which the other had fetched.
    EXPECT_EQ(1u, standIn.frames("download").size());
    const std::string calls = testsupport::readWholeFile(record);
    const std::string onLoad = "Agent_OnLoad " + options + "\n";
    const size_t first = calls.find(onLoad);
    ASSERT_NE(std::string::npos, first) << calls << layout.logs("bootstrap");
    // Both machines write to the same record with equal options, so the second line has to be
    // found behind the first. This proves that the one that did not download has loaded the agent
    // as well.
    EXPECT_NE(std::string::npos, calls.find(onLoad, first + 1)) << calls << layout.logs("bootstrap");
}

}  // namespace
