// The module in a process that does not serve: the process check of the configuration hook,
// hooks that find no context and return at once, filters that pass the data through unchanged,
// the directive, and a registration that finds no server and registers nothing.
#include <apr_pools.h>
#include <apr_tables.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "technology/webserver/apache/ApacheModule.h"
#include "technology/webserver/apache/ServerFunctions.h"

namespace {

using technology::apache::ApacheModule;

// These lists are globals because the server table holds plain function pointers, which cannot
// carry a fixture along. They outlive a test, so they must be emptied before they are compared.
std::vector<ap_filter_t*> passedTo;
std::vector<ap_filter_t*> removed;

// The brigade is ignored, which lets the filter tests pass null for it.
apr_status_t passBrigade(ap_filter_t* next, apr_bucket_brigade*) {
    passedTo.push_back(next);
    return APR_SUCCESS;
}
void removeFilter(ap_filter_t* filter) { removed.push_back(filter); }

class ApacheModuleTest : public ::testing::Test {
protected:
    // The environment belongs to the process, so a mark set by one test would still be there for
    // the next. Unsetting it both here and in the destructor keeps the tests independent of their
    // order.
    ApacheModuleTest() {
        unsetenv("QV_ISBOOTSTRAPPED");
        apr_pool_create(&pool_, nullptr);
        record_ = static_cast<request_rec*>(apr_pcalloc(pool_, sizeof(request_rec)));
        record_->pool = pool_;
        // One zeroed pointer stands for the whole per-module configuration, so slot 0 starts as
        // null and a stored request would show there.
        record_->request_config = static_cast<ap_conf_vector_t*>(apr_pcalloc(pool_, sizeof(void*)));
        record_->headers_in = apr_table_make(pool_, 4);
        record_->headers_out = apr_table_make(pool_, 4);
        passedTo.clear();
        removed.clear();
        technology::apache::ServerFunctionTable& table = technology::apache::serverFunctions();
        table.ap_pass_brigade = &passBrigade;
        table.ap_remove_output_filter = &removeFilter;
    }
    ~ApacheModuleTest() override {
        unsetenv("QV_ISBOOTSTRAPPED");
        apr_pool_destroy(pool_);
    }

    apr_pool_t* pool_ = nullptr;
    request_rec* record_ = nullptr;
};

TEST_F(ApacheModuleTest, TheFirstConfigurationPassOnlyMarksTheProcess) {
    // One pool serves as all three pool arguments, and the server argument is null, so this pass
    // has to get by without a server record.
    EXPECT_EQ(OK, ApacheModule::hookPostConfig(pool_, pool_, pool_, nullptr));
    EXPECT_STREQ("1", getenv("QV_ISBOOTSTRAPPED"));
    EXPECT_EQ(nullptr, ApacheModule::context());
}

TEST_F(ApacheModuleTest, WithoutAContextTheHooksDeclineAndCreateNothing) {
    struct Case {
        const char* name;
        int (*hook)(request_rec*);
    } cases[] = {
        {"create_request", &ApacheModule::hookCreateRequest}, {"post_read_request", &ApacheModule::hookPostReadRequest},
        {"fixups", &ApacheModule::hookFixups},                 {"handler", &ApacheModule::hookHandler},
        {"log_transaction", &ApacheModule::hookLogTransaction},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DECLINED, c.hook(record_)) << c.name;
        // The opaque configuration vector is read as an array of pointers. Slot 0 still being null
        // shows that the hook attached nothing to the record.
        EXPECT_EQ(nullptr, static_cast<void**>(static_cast<void*>(record_->request_config))[0]) << c.name;
    }
    EXPECT_EQ(DECLINED, ApacheModule::hookMonitor(pool_, nullptr));
}

TEST_F(ApacheModuleTest, WithoutAContextTheOutputFiltersPassTheDataOnAndLeaveTheChain) {
    struct Case {
        const char* name;
        apr_status_t (*filter)(ap_filter_t*, apr_bucket_brigade*);
    } cases[] = {
        {"injection", &ApacheModule::filterFunc},
        {"capture headers", &ApacheModule::captureHeadersFilter},
        {"modify ETag", &ApacheModule::modifyEtagHeaderFilter},
    };
    for (const Case& c : cases) {
        passedTo.clear();
        removed.clear();
        ap_filter_t next{};
        ap_filter_t filter{};
        filter.r = record_;
        filter.next = &next;
        // The filter runs with a null brigade, and the comparisons below demand exactly one entry
        // in each list. A filter that passed the data on twice, or removed itself twice, would
        // fail as well.
        EXPECT_EQ(APR_SUCCESS, c.filter(&filter, nullptr)) << c.name;
        EXPECT_EQ(std::vector<ap_filter_t*>{&next}, passedTo) << c.name;
        EXPECT_EQ(std::vector<ap_filter_t*>{&filter}, removed) << c.name;
    }
}

TEST_F(ApacheModuleTest, TheLastNodeNameDirectiveHolds) {
    // A directive handler returns null for success and an error text otherwise, so both calls must
    // be accepted before the stored name is compared.
    EXPECT_EQ(nullptr, ApacheModule::setApacheNodeName(nullptr, nullptr, "first"));
    EXPECT_EQ(nullptr, ApacheModule::setApacheNodeName(nullptr, nullptr, "second"));
    EXPECT_STREQ("second", ApacheModule::nodeName());
}

// This test program is no server: the first entry is missing, and registration registers
// nothing.
TEST_F(ApacheModuleTest, WithoutTheServerLoadedNothingIsRegistered) {
    technology::apache::ServerFunctionTable& table = technology::apache::serverFunctions();
    table = technology::apache::ServerFunctionTable();
    // Capturing has to start before registration, because the message is written to standard error
    // while setHooks runs.
    testing::internal::CaptureStderr();
    ApacheModule::setHooks(pool_);
    EXPECT_EQ("Could not resolve all symbols: Could not resolve symbol ap_add_output_filter_handle\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(nullptr, table.ap_add_output_filter_handle);
    EXPECT_EQ(nullptr, ApacheModule::context());
    // The runtime's own entries are found in the runtime library this program loaded.
    EXPECT_NE(nullptr, technology::apache::findLoadedServerSymbol("apr_palloc", technology::apache::LibraryList::RUNTIME));
    // The same name is found in one library list and not in the other, so the list argument
    // decides where the search looks.
    EXPECT_EQ(nullptr, technology::apache::findLoadedServerSymbol("apr_palloc", technology::apache::LibraryList::SERVER));
}

}  // namespace
