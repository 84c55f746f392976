// The diagnostic timing filters over a registry of the test's own: one per filter type and
// direction registered at configuration time, found by name while a request runs without the
// registry being written, and an instance of the preceding filter's type in front of every
// filter of a chain that passes the data on to that filter.
#include "technology/webserver/apache/ApacheTimingFilters.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace apache = technology::apache;

// As the server's registry: the filters by name, each keeping a copy of its name.
std::map<std::string, std::unique_ptr<ap_filter_rec_t>> registry;
// "output <name> <type>" per registration.
std::vector<std::string> registrations;
std::vector<ap_filter_t*> passedTo;

ap_filter_rec_t* enter(const char* direction, const char* name, ap_filter_type type) {
    registrations.push_back(std::string(direction) + " " + name + " " + std::to_string(static_cast<int>(type)));
    auto& filter = registry[name];
    filter = std::make_unique<ap_filter_rec_t>();
    filter->name = registry.find(name)->first.c_str();
    filter->ftype = type;
    return filter.get();
}

ap_filter_rec_t* registerOutput(const char* name, ap_out_filter_func function, ap_init_filter_func,
                                ap_filter_type type) {
    ap_filter_rec_t* filter = enter("output", name, type);
    filter->filter_func.out_func = function;
    return filter;
}

ap_filter_rec_t* registerInput(const char* name, ap_in_filter_func function, ap_init_filter_func, ap_filter_type type) {
    ap_filter_rec_t* filter = enter("input", name, type);
    filter->filter_func.in_func = function;
    return filter;
}

ap_filter_rec_t* lookUp(const char* name) {
    const auto found = registry.find(name);
    return found != registry.end() ? found->second.get() : nullptr;
}

apr_status_t passBrigade(ap_filter_t* next, apr_bucket_brigade*) {
    passedTo.push_back(next);
    return APR_SUCCESS;
}

apr_status_t getBrigade(ap_filter_t* next, apr_bucket_brigade*, ap_input_mode_t, apr_read_type_e, apr_off_t) {
    passedTo.push_back(next);
    return APR_SUCCESS;
}

class ApacheTimingFiltersTest : public ::testing::Test {
protected:
    ApacheTimingFiltersTest() {
        registry.clear();
        registrations.clear();
        passedTo.clear();
        apache::ServerFunctionTable& table = apache::serverFunctions();
        table.ap_register_output_filter = &registerOutput;
        table.ap_register_input_filter = &registerInput;
        table.ap_get_output_filter_handle = &lookUp;
        table.ap_get_input_filter_handle = &lookUp;
        table.ap_pass_brigade = &passBrigade;
        table.ap_get_brigade = &getBrigade;
        table.apr_palloc = &apr_palloc;
        table.apr_pstrdup = &apr_pstrdup;
        apr_pool_create(&pool_, nullptr);
        record_ = static_cast<request_rec*>(apr_pcalloc(pool_, sizeof(request_rec)));
        record_->pool = pool_;
        record_->connection = static_cast<conn_rec*>(apr_pcalloc(pool_, sizeof(conn_rec)));
        record_->connection->pool = pool_;
    }
    ~ApacheTimingFiltersTest() override {
        apache::serverFunctions() = apache::ServerFunctionTable();
        apr_pool_destroy(pool_);
    }

    // A chain of the server's filters of the given names and types, from its head.
    ap_filter_t* chain(const std::vector<std::pair<const char*, int>>& filters) {
        ap_filter_t* head = nullptr;
        for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
            auto* frec = static_cast<ap_filter_rec_t*>(apr_pcalloc(pool_, sizeof(ap_filter_rec_t)));
            frec->name = it->first;
            frec->ftype = static_cast<ap_filter_type>(it->second);
            auto* filter = static_cast<ap_filter_t*>(apr_pcalloc(pool_, sizeof(ap_filter_t)));
            filter->frec = frec;
            filter->r = record_;
            filter->next = head;
            head = filter;
        }
        return head;
    }
    // "name" per filter, "name(context)" per timing instance, joined by blanks.
    static std::string describe(const ap_filter_t* filter) {
        std::string text;
        for (; filter != nullptr; filter = filter->next) {
            if (!text.empty()) text += " ";
            text += filter->frec->name;
            if (filter->ctx != nullptr) text += "(" + std::string(static_cast<const char*>(filter->ctx)) + ")";
        }
        return text;
    }

    apr_pool_t* pool_ = nullptr;
    request_rec* record_ = nullptr;
};

TEST_F(ApacheTimingFiltersTest, EveryTypeIsRegisteredAtConfigurationTime) {
    apache::registerTimingFilters();
    const int types = apache::LAST_TIMING_TYPE - apache::FIRST_TIMING_TYPE + 1;
    ASSERT_EQ(static_cast<size_t>(2 * types), registrations.size());
    struct Row {
        int type;
        const char* output;
        const char* input;
    } rows[] = {
        {10, "qvoutputtimingfilter_resource", "qvinputtimingfilter_resource"},
        {19, "qvoutputtimingfilter_19", "qvinputtimingfilter_19"},
        {20, "qvoutputtimingfilter_content_set", "qvinputtimingfilter_content_set"},
        {55, "qvoutputtimingfilter_55", "qvinputtimingfilter_55"},
        {60, "qvoutputtimingfilter_network", "qvinputtimingfilter_network"},
    };
    for (const Row& row : rows) {
        ap_filter_rec_t* output = apache::getOutputTimingFilter(row.type);
        ap_filter_rec_t* input = apache::getInputTimingFilter(row.type);
        ASSERT_NE(nullptr, output) << row.type;
        ASSERT_NE(nullptr, input) << row.type;
        EXPECT_STREQ(row.output, output->name);
        EXPECT_STREQ(row.input, input->name);
        EXPECT_EQ(row.type, static_cast<int>(output->ftype));
        EXPECT_EQ(row.type, static_cast<int>(input->ftype));
        EXPECT_NE(nullptr, output->filter_func.out_func) << row.type;
        EXPECT_NE(nullptr, input->filter_func.in_func) << row.type;
    }
    EXPECT_EQ(nullptr, apache::getOutputTimingFilter(9));
    EXPECT_EQ(nullptr, apache::getInputTimingFilter(61));
}

// While a request runs the registry is only read: an instance of the preceding filter's type in
// front of every filter, none behind a filter of a type without a timing filter.
TEST_F(ApacheTimingFiltersTest, RequestsOnlyLookTheirTimingFiltersUp) {
    record_->output_filters = chain({{"quorvanelinjectionfilter", 19},
                                     {"deflate", 21},
                                     {"http_header", 30},
                                     {"ssl", 55},
                                     {"odd", 5},
                                     {"core", 60}});
    record_->input_filters = chain({{"http_in", 30}, {"core_in", 60}});
    apache::insertOutputTimingFilters(record_);
    EXPECT_EQ("quorvanelinjectionfilter deflate http_header ssl odd core", describe(record_->output_filters));

    apache::registerTimingFilters();
    registrations.clear();
    apache::insertOutputTimingFilters(record_);
    apache::insertInputTimingFilters(record_);
    EXPECT_TRUE(registrations.empty()) << registrations.front();
    EXPECT_EQ(
        "qvoutputtimingfilter_resource(quorvanelinjectionfilter) quorvanelinjectionfilter "
        "qvoutputtimingfilter_19(deflate) deflate qvoutputtimingfilter_21(http_header) http_header "
        "qvoutputtimingfilter_protocol(ssl) ssl qvoutputtimingfilter_55(odd) odd core",
        describe(record_->output_filters));
    EXPECT_EQ("qvinputtimingfilter_resource(http_in) http_in qvinputtimingfilter_protocol(core_in) core_in",
              describe(record_->input_filters));

    // Each instance hands the data to the filter behind it; a connection filter's instance has no
    // request.
    ap_filter_t* first = record_->output_filters;
    EXPECT_EQ(APR_SUCCESS, first->frec->filter_func.out_func(first, nullptr));
    ap_filter_t* connection = first;
    while (std::string(connection->frec->name) != "qvoutputtimingfilter_55") connection = connection->next;
    EXPECT_EQ(nullptr, connection->r);
    EXPECT_EQ(record_, first->r);
    ap_filter_t* input = record_->input_filters;
    EXPECT_EQ(APR_SUCCESS, input->frec->filter_func.in_func(input, nullptr, AP_MODE_READBYTES, APR_BLOCK_READ, 8));
    EXPECT_EQ((std::vector<ap_filter_t*>{first->next, input->next}), passedTo);
}

}  // namespace
