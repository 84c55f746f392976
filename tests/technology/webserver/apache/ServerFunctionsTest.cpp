// Binding the server's functions by name: the fallbacks of the two entries that differ between
// server releases, a missing symbol that ends the binding with its line on the standard error
// stream, a later call that binds only what is still missing, and a runtime variable bound to the
// main program's copy of it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "technology/webserver/apache/ServerFunctions.h"

namespace {

using technology::apache::LibraryList;
using technology::apache::ServerFunctionTable;

// The symbols the played server exports, each at an address of its own, and the lookups asked.
std::set<std::string> exported;
std::map<std::string, char> addresses;
std::map<std::string, int> lookups;

void* lookUp(const char* symbol, LibraryList) {
    ++lookups[symbol];
    if (exported.count(symbol) == 0) return nullptr;
    return &addresses[symbol];
}

void* addressOf(const char* symbol) { return &addresses[symbol]; }

// Every entry's own name.
std::set<std::string> allEntries() {
    std::set<std::string> names;
#define QV_NAME(member, type, list, words) names.insert(#member);
    QV_APACHE_SERVER_FUNCTIONS(QV_NAME)
#undef QV_NAME
    return names;
}

class ServerFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        exported = allEntries();
        lookups.clear();
    }
};

TEST_F(ServerFunctionsTest, TheReleaseDependentEntriesFallBackToTheirSecondName) {
    struct Case {
        const char* name;
        std::set<std::string> removed;
        std::set<std::string> added;
        const char* description;  // the symbol entry ap_get_server_version is bound to
        const char* worker;       // the symbol entry ap_get_scoreboard_worker_from_indexes is bound to
    } cases[] = {
        {"Apache 2.4",
         {"ap_get_server_version"},
         {"ap_get_server_description"},
         "ap_get_server_description",
         "ap_get_scoreboard_worker_from_indexes"},
        {"Apache 2.2",
         {"ap_get_scoreboard_worker_from_indexes"},
         {"ap_get_scoreboard_worker"},
         "ap_get_server_version",
         "ap_get_scoreboard_worker"},
        {"both first names",
         {},
         {"ap_get_server_description", "ap_get_scoreboard_worker"},
         "ap_get_server_version",
         "ap_get_scoreboard_worker_from_indexes"},
    };
    for (const Case& c : cases) {
        exported = allEntries();
        for (const std::string& name : c.removed) exported.erase(name);
        exported.insert(c.added.begin(), c.added.end());
        ServerFunctionTable table;
        ASSERT_TRUE(technology::apache::resolveServerFunctions(table, &lookUp)) << c.name;
        EXPECT_EQ(addressOf(c.description), reinterpret_cast<void*>(table.ap_get_server_version)) << c.name;
        EXPECT_EQ(addressOf(c.worker), reinterpret_cast<void*>(table.ap_get_scoreboard_worker_from_indexes)) << c.name;
        EXPECT_EQ(addressOf("ap_top_module"), static_cast<void*>(table.ap_top_module)) << c.name;
        EXPECT_EQ(addressOf("apr_bucket_type_eos"), static_cast<const void*>(table.apr_bucket_type_eos)) << c.name;
    }
}

TEST_F(ServerFunctionsTest, AMissingSymbolEndsTheBindingAndALaterCallBindsTheRest) {
    struct Case {
        const char* missing;
        const char* reported;
    } cases[] = {
        {"ap_rwrite", "ap_rwrite"},
        {"ap_top_module", "ap_top_module"},
        // Neither name of a release-dependent entry: the second name is the one reported.
        {"ap_get_scoreboard_worker_from_indexes", "ap_get_scoreboard_worker"},
    };
    for (const Case& c : cases) {
        exported = allEntries();
        exported.erase(c.missing);
        lookups.clear();
        ServerFunctionTable table;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(technology::apache::resolveServerFunctions(table, &lookUp)) << c.missing;
        EXPECT_EQ(std::string("Could not resolve all symbols: Could not resolve symbol ") + c.reported + "\n",
                  testing::internal::GetCapturedStderr())
            << c.missing;
        EXPECT_EQ(addressOf("ap_add_output_filter_handle"), reinterpret_cast<void*>(table.ap_add_output_filter_handle))
            << c.missing;

        exported.insert(c.missing);
        exported.insert(c.reported);
        lookups.clear();
        EXPECT_TRUE(technology::apache::resolveServerFunctions(table, &lookUp)) << c.missing;
        EXPECT_EQ(0, lookups["ap_add_output_filter_handle"]) << "bound entries are not looked up again";
        EXPECT_EQ(1, lookups[c.missing]) << c.missing;
        EXPECT_NE(nullptr, static_cast<void*>(table.ap_top_module)) << c.missing;
    }
}

// The end-of-stream bucket type: a server program that refers to it holds a copy (Debian's apache2
// does), which every bucket the server makes points to; the runtime library's own definition is
// then used by nobody. Without a copy in the program, the library's is the one.
TEST_F(ServerFunctionsTest, ARuntimeVariableIsBoundToTheMainProgramsCopy) {
    static char programCopy;
    static char libraryDefinition;
    static bool programHasCopy = false;
    const auto lookUpByList = [](const char* symbol, LibraryList list) -> void* {
        if (std::string(symbol) != "apr_bucket_type_eos") return lookUp(symbol, list);
        if (list == LibraryList::SERVER) return programHasCopy ? &programCopy : nullptr;
        return list == LibraryList::RUNTIME_UTILITIES ? &libraryDefinition : nullptr;
    };
    for (bool copy : {true, false}) {
        programHasCopy = copy;
        ServerFunctionTable table;
        ASSERT_TRUE(technology::apache::resolveServerFunctions(table, lookUpByList));
        EXPECT_EQ(copy ? &programCopy : &libraryDefinition, static_cast<const void*>(table.apr_bucket_type_eos))
            << (copy ? "with a copy" : "without a copy");
        // Functions stay the libraries' own.
        EXPECT_EQ(addressOf("apr_bucket_heap_create"), reinterpret_cast<void*>(table.apr_bucket_heap_create));
    }
}

}  // namespace
