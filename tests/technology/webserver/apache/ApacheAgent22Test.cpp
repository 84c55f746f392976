// The Apache agent module's 2.2 build under a played 2.2 server (tests/httpd22/<variant>/httpd, a
// program that exports the server's functions by name): the record it loads, the hooks and filters
// it registers, which are the 2.4 build's registrations (taken here in the test process through
// the server function table), and a server that lacks one entry, under which the module registers
// nothing, prints the binding's line on the standard error stream and gives its reserve back; and
// the exports of both builds' libraries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/LibraryExports.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/apache/ApacheModule.h"
#include "technology/webserver/apache/Registrations.h"
#include "technology/webserver/apache/ServerFunctions.h"

namespace {

using testsupport::apache::filterLine;
using testsupport::apache::hookLine;

constexpr size_t RESERVE = 250000;

// What the module registers, in registration order.
const std::vector<std::string> EXPECTED_REGISTRATIONS = {
    hookLine("post_config", 10),
    hookLine("child_init", 10),
    hookLine("post_read_request", -10),
    hookLine("fixups", 30),
    hookLine("handler", -10),
    hookLine("log_transaction", 30),
    hookLine("create_request", 10),
    hookLine("monitor", 10),
    filterLine("output", "quorvanelinjectionfilter", 19, true),
    filterLine("output", "quorvanelcaptureheadersfilter", 30, false),
    filterLine("input", "quorvanelreadpostparameterfilter", 20, false),
    filterLine("output", "quorvanelmodifyetagfilter", 30, false),
};

const char* const RECORD_22 = "record 20051115 23 -1 0x41503232 src\\ApacheEntryPoint.cpp";
const char* const RECORD_24 = "record 20120211 0 -1 0x41503234 src\\ApacheEntryPoint.cpp";
const char* const HANDLERS = "handlers none";
const char* const DIRECTIVE = "directive ApacheNodeName 31 1 node name of this sub agent";

// One run of a played server over a module library.
struct ServerRun {
    int exitStatus = -1;
    std::string standardError;  // the child's standard error (it writes nothing else)
    std::vector<std::string> lines;
    std::vector<std::string> registrations;
    long long heapHeld = -1;
    long long heapKept = -1;
};

ServerRun runServer(const std::string& variant, const char* library, bool compression = false) {
    testsupport::ScratchDirectory scratch("qvhttpd22");
    const std::string recordPath = scratch.file("record.txt");
    std::vector<std::string> arguments{std::string(QV_HTTPD22_DRIVERS) + "/" + variant + "/httpd", library, recordPath};
    if (compression) arguments.push_back("deflate");
    const testsupport::ChildResult child = testsupport::runChild(arguments, {}, "", 60);
    ServerRun run;
    run.exitStatus = child.exitStatus;
    run.standardError = child.output;
    std::istringstream text(testsupport::readWholeFile(recordPath));
    for (std::string line; std::getline(text, line);) {
        run.lines.push_back(line);
        if (line.rfind("hook ", 0) == 0 || line.rfind("filter ", 0) == 0) run.registrations.push_back(line);
        if (line.rfind("heap held ", 0) == 0) run.heapHeld = std::stoll(line.substr(10));
        if (line.rfind("heap kept ", 0) == 0) run.heapKept = std::stoll(line.substr(10));
    }
    return run;
}

// The 2.4 build's registrations in this process: every entry of the server function table is
// filled, those that registration calls with recorders, so nothing is looked up.
std::vector<std::string> registered24;
ap_filter_rec_t filters24[8];
int filterCount24 = 0;
module* topModule24 = nullptr;
module filterModule24{};
ap_filter_rec_t deflate24{};
char placeholder = 0;

#define QV_RECORD_HOOK(name)                                                                     \
    void record_##name(ap_HOOK_##name##_t*, const char* const*, const char* const*, int order) { \
        registered24.push_back(hookLine(#name, order));                                          \
    }
QV_RECORD_HOOK(post_config)
QV_RECORD_HOOK(child_init)
QV_RECORD_HOOK(post_read_request)
QV_RECORD_HOOK(fixups)
QV_RECORD_HOOK(handler)
QV_RECORD_HOOK(log_transaction)
QV_RECORD_HOOK(create_request)
QV_RECORD_HOOK(monitor)
#undef QV_RECORD_HOOK

ap_filter_rec_t* recordFilter(const char* direction, const char* name, ap_init_filter_func initialise,
                              ap_filter_type type) {
    registered24.push_back(filterLine(direction, name, static_cast<int>(type), initialise != nullptr));
    ap_filter_rec_t* filter = &filters24[filterCount24++ % 8];
    filter->name = name;
    return filter;
}
ap_filter_rec_t* recordOutputFilter(const char* name, ap_out_filter_func, ap_init_filter_func initialise,
                                    ap_filter_type type) {
    return recordFilter("output", name, initialise, type);
}
ap_filter_rec_t* recordInputFilter(const char* name, ap_in_filter_func, ap_init_filter_func initialise,
                                   ap_filter_type type) {
    return recordFilter("input", name, initialise, type);
}
ap_filter_rec_t* filterNamed(const char* name) { return std::strcmp(name, "deflate") == 0 ? &deflate24 : nullptr; }
ap_filter_rec_t* noFilterNamed(const char*) { return nullptr; }

// compression: the server has loaded mod_filter and knows the "deflate" output filter.
std::vector<std::string> registrationsOf24(bool compression = false) {
    using technology::apache::ServerFunctionTable;
    ServerFunctionTable& table = technology::apache::serverFunctions();
    void* const filler = &placeholder;
#define QV_FILL(member, type, list, words) std::memcpy(&table.member, &filler, sizeof(void*));
    QV_APACHE_SERVER_FUNCTIONS(QV_FILL)
#undef QV_FILL
    table.ap_hook_post_config = &record_post_config;
    table.ap_hook_child_init = &record_child_init;
    table.ap_hook_post_read_request = &record_post_read_request;
    table.ap_hook_fixups = &record_fixups;
    table.ap_hook_handler = &record_handler;
    table.ap_hook_log_transaction = &record_log_transaction;
    table.ap_hook_create_request = &record_create_request;
    table.ap_hook_monitor = &record_monitor;
    table.ap_register_output_filter = &recordOutputFilter;
    table.ap_register_input_filter = &recordInputFilter;
    table.ap_get_output_filter_handle = compression ? &filterNamed : &noFilterNamed;
    filterModule24.name = "mod_filter.c";
    topModule24 = compression ? &filterModule24 : nullptr;
    table.ap_top_module = &topModule24;
    registered24.clear();
    technology::apache::ApacheModule::setHooks(nullptr);
    table = ServerFunctionTable();
    return registered24;
}

TEST(ApacheAgent22Test, TheTwoTwoServerLoadsTheRecordAndGetsTheTwoFourBuildsHooksAndFilters) {
    const ServerRun run = runServer("full", QV_APACHE_AGENT_22);
    ASSERT_EQ(0, run.exitStatus) << run.standardError;
    EXPECT_EQ("", run.standardError);
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(RECORD_22, run.lines[0]);
    EXPECT_EQ(HANDLERS, run.lines[1]);
    EXPECT_EQ(DIRECTIVE, run.lines[2]);
    EXPECT_EQ(EXPECTED_REGISTRATIONS, run.registrations);
    EXPECT_EQ(registrationsOf24(), run.registrations);
    EXPECT_GE(run.heapHeld, static_cast<long long>(RESERVE)) << "the reserve is held while the module registers";
    EXPECT_GE(run.heapKept, 0);
    EXPECT_LT(run.heapKept, static_cast<long long>(RESERVE)) << "the reserve is given back";
    // The first configuration pass of a process that does not serve: the post-configuration hook
    // answers OK; without a context the monitor declines.
    EXPECT_EQ((std::vector<std::string>{"post_config 0", "monitor -1"}),
              std::vector<std::string>(run.lines.end() - 2, run.lines.end()));
}

// Where the server has loaded mod_filter and knows the "deflate" filter, the 2.4 build puts the
// injection filter in front of the compression as a resource filter of its own (five filters);
// the 2.2 build keeps the default placement and the four filters.
TEST(ApacheAgent22Test, WithCompressionLoadedOnlyTheTwoFourBuildRegistersTheResourceInjectionFilter) {
    std::vector<std::string> handlerPlacement = EXPECTED_REGISTRATIONS;
    handlerPlacement.insert(handlerPlacement.begin() + 9,
                            filterLine("output", "quorvanelinjectionfilterresource", 10, true));
    EXPECT_EQ(handlerPlacement, registrationsOf24(true));

    const ServerRun run = runServer("full", QV_APACHE_AGENT_22, true);
    ASSERT_EQ(0, run.exitStatus) << run.standardError;
    EXPECT_EQ(EXPECTED_REGISTRATIONS, run.registrations);
}

TEST(ApacheAgent22Test, BothBuildsExportExactlyTheNamesOfTheirMap) {
    const std::set<std::string> expected{"qvagent_module",   "moduleToUse",     "setBootstrapped",
                                         "setAgentCorePath", "setWaitConsumed", "setBootstrapAgentPath"};
    EXPECT_EQ(expected, testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qvapacheagent.map"));
    for (const char* library : {QV_APACHE_AGENT_22, QV_APACHE_AGENT_24}) {
        std::set<std::string> exported;
        ASSERT_TRUE(testsupport::definedDynamicSymbols(library, exported)) << library;
        EXPECT_EQ(expected, exported) << library;
    }
}

// A real 2.2 server refuses a record of another module interface: the 2.4 build's record.
TEST(ApacheAgent22Test, TheTwoTwoServerRefusesTheTwoFourRecord) {
    const ServerRun run = runServer("full", QV_APACHE_AGENT_24);
    ASSERT_EQ(0, run.exitStatus) << run.standardError;
    EXPECT_EQ((std::vector<std::string>{RECORD_24, HANDLERS, DIRECTIVE, "refused"}), run.lines);
}

TEST(ApacheAgent22Test, AServerWithoutOneEntryGetsNoRegistrationAndTheReserveBack) {
    struct Case {
        const char* leftOut;
        const char* reported;
    } cases[] = {
        // Binding ends after the hook entries before it were bound, and nothing is registered.
        {"ap_hook_fixups", "ap_hook_fixups"},
        // A 2.2 server has no ap_get_scoreboard_worker_from_indexes; without its fallback as well,
        // the fallback is the name reported.
        {"ap_get_scoreboard_worker", "ap_get_scoreboard_worker"},
        {"ap_top_module", "ap_top_module"},
    };
    for (const Case& c : cases) {
        const ServerRun run = runServer(std::string("without-") + c.leftOut, QV_APACHE_AGENT_22);
        ASSERT_EQ(0, run.exitStatus) << c.leftOut << ": " << run.standardError;
        EXPECT_EQ(std::string("Could not resolve all symbols: Could not resolve symbol ") + c.reported + "\n",
                  run.standardError)
            << c.leftOut;
        ASSERT_GE(run.lines.size(), 1u) << c.leftOut;
        EXPECT_EQ(RECORD_22, run.lines[0]) << c.leftOut;
        EXPECT_EQ(std::vector<std::string>{}, run.registrations) << c.leftOut;
        EXPECT_EQ("heap kept", run.lines.back().substr(0, 9)) << c.leftOut << ": no hook to run";
        EXPECT_GE(run.heapHeld, static_cast<long long>(RESERVE)) << c.leftOut << ": held while the line is written";
        EXPECT_GE(run.heapKept, 0) << c.leftOut;
        EXPECT_LT(run.heapKept, static_cast<long long>(RESERVE)) << c.leftOut << ": the reserve is given back";
    }
}

}  // namespace
