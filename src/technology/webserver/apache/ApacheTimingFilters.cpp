/*
 * Puts a pass-through filter in front of the filters of a request's chains and logs when data
 * enters and how long the call behind it took. Registration must come first, because insertion
 * finds the timing filters by name and leaves out a place whose lookup gives null. Each instance
 * carries in its context the name of the filter it precedes, and the callbacks print that name.
 * Server calls go through the bound function table, so that must be filled before these functions
 * run.
 */
#include "technology/webserver/apache/ApacheTimingFilters.h"

#include <chrono>
#include <cstring>

#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/apache/ApacheDataFragment.h"
#include "technology/webserver/apache/ApacheModule.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/EntryGuard.h"

namespace technology::apache {

namespace {

using ws::WebserverDebugFlags;

constexpr int32_t CONNECTION_TYPE = 50;
constexpr int32_t RESOURCE_TYPE = 10;

util::Log* moduleLog() {
    ApacheModuleContext* context = ApacheModule::context();
    return context != nullptr ? context->getCore().getLog() : nullptr;
}

const char* contextName(const ap_filter_t* filter) {
    return filter->ctx != nullptr ? static_cast<const char*>(filter->ctx) : "(null)";
}

const char* filterName(const ap_filter_t* filter) {
    return filter->frec != nullptr && filter->frec->name != nullptr ? filter->frec->name : "(null)";
}

int32_t filterType(const ap_filter_t* filter) {
    return filter->frec != nullptr ? static_cast<int32_t>(filter->frec->ftype) : RESOURCE_TYPE;
}

uint64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The pass to the next filter, its entry and exit with the time it took in the request log.
template <typename Pass>
apr_status_t timedPass(ap_filter_t* filter, Pass pass) {
    util::Log* log = moduleLog();
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "-> enter %s", contextName(filter));
    const auto start = std::chrono::steady_clock::now();
    // The filters further down run inside this call, so their time is included. If one instance
    // logs 900 and the next one down logs 700 for a single nested call, the filter between them
    // took about 200.
    const apr_status_t status = pass();
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "-> exit %s execTime %" APR_UINT64_T_FMT " microseconds",
                     contextName(filter), microsecondsSince(start));
    return status;
}

apr_status_t outputTiming(ap_filter_t* filter, apr_bucket_brigade* brigade) {
    return util::guardEntry<apr_status_t>(
        {"outputTiming", "src\\technology\\webserver\\apache\\ApacheTimingFilters", __LINE__}, moduleLog, APR_EGENERAL,
        [&]() -> apr_status_t {
            return timedPass(filter, [&] { return server().ap_pass_brigade(filter->next, brigade); });
        });
}

apr_status_t inputTiming(ap_filter_t* filter, apr_bucket_brigade* brigade, ap_input_mode_t mode, apr_read_type_e block,
                         apr_off_t readBytes) {
    return util::guardEntry<apr_status_t>(
        {"inputTiming", "src\\technology\\webserver\\apache\\ApacheTimingFilters", __LINE__}, moduleLog, APR_EGENERAL,
        [&]() -> apr_status_t {
            return timedPass(filter,
                             [&] { return server().ap_get_brigade(filter->next, brigade, mode, block, readBytes); });
        });
}

util::String timingFilterName(const char* direction, int32_t type) {
    util::String name;
    name.format("qv%stimingfilter_%s", direction, filterTypeName(type).c_str());
    return name;
}

// Links a timing instance in front of every filter from *link on.
template <typename Lookup>
void insertTimingFilters(request_rec* record, ap_filter_t** link, Lookup timingFilter) {
    int32_t precedingType = RESOURCE_TYPE;
    for (ap_filter_t* filter = *link; filter != nullptr; filter = filter->next) {
        // The instance takes the type of the filter before it to keep the chain in ascending type
        // order: filters of type 10, 30, 50 get instances of 10, 10, 30, giving 10, 10, 10, 30,
        // 30, 50.
        ap_filter_rec_t* timing = timingFilter(precedingType);
        if (timing != nullptr) {
            ap_filter_t* instance = createFilterInstance(timing, record, filterName(filter));
            instance->next = filter;
            *link = instance;
        }
        precedingType = filterType(filter);
        // Moves past the original filter, so the next instance is spliced in behind it and an
        // inserted instance is never visited.
        link = &filter->next;
    }
}

}  // namespace

void registerTimingFilters() {
    // Steps through every integer, not just the named types, because a filter may sit between
    // them, as one of type AP_FTYPE_CONNECTION + 5 does.
    for (int32_t type = FIRST_TIMING_TYPE; type <= LAST_TIMING_TYPE; ++type) {
        const auto filterType = static_cast<ap_filter_type>(type);
        server().ap_register_output_filter(timingFilterName("output", type).c_str(), &outputTiming, nullptr,
                                           filterType);
        server().ap_register_input_filter(timingFilterName("input", type).c_str(), &inputTiming, nullptr, filterType);
    }
}

ap_filter_rec_t* getOutputTimingFilter(int32_t type) {
    return server().ap_get_output_filter_handle(timingFilterName("output", type).c_str());
}

ap_filter_rec_t* getInputTimingFilter(int32_t type) {
    return server().ap_get_input_filter_handle(timingFilterName("input", type).c_str());
}

ap_filter_t* createFilterInstance(ap_filter_rec_t* filter, request_rec* record, const char* name) {
    const bool connectionLevel = filter->ftype >= CONNECTION_TYPE;
    // A connection-level instance can be linked behind a filter that outlives the request, so its
    // memory must last as long as the connection and it may not point at the request.
    apr_pool_t* pool = connectionLevel ? record->connection->pool : record->pool;
    auto* instance = static_cast<ap_filter_t*>(server().apr_palloc(pool, sizeof(ap_filter_t)));
    // apr_palloc returns uncleared memory, and next must be null until the caller links the
    // instance.
    std::memset(instance, 0, sizeof(ap_filter_t));
    instance->frec = filter;
    instance->r = connectionLevel ? nullptr : record;
    instance->c = record->connection;
    instance->ctx = server().apr_pstrdup(pool, name);
    return instance;
}

// Passes the address of the list head, so a splice in front of the first filter changes the head
// in the request itself.
void insertOutputTimingFilters(request_rec* record) {
    insertTimingFilters(record, &record->output_filters, &getOutputTimingFilter);
}

void insertInputTimingFilters(request_rec* record) {
    insertTimingFilters(record, &record->input_filters, &getInputTimingFilter);
}

}  // namespace technology::apache
