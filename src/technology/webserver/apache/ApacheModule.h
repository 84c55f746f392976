// The Apache agent module as the server sees it: the exported record qvagent_module with its one
// directive (ApacheNodeName), moduleToUse (the record whose module index the module reads; the
// bootstrap points it at its own record), the register-hooks function that binds the server's
// functions and registers the hooks and filters, and the process clean-up. Every hook, filter and
// clean-up runs under util::guardEntry, which logs what it catches and answers the server's
// neutral result.
//
// Threads: registration, the configuration hooks and the clean-up run on the server's
// configuration thread; the request hooks and filters on its request threads.
#pragma once

#include <memory>

#include "technology/webserver/apache/ApacheModuleContext.h"
#include "technology/webserver/apache/ServerFunctions.h"

namespace technology::apache {

class ApacheRequest;

class ApacheModule {
public:
    static void setHooks(apr_pool_t* pool);
    static const char* setApacheNodeName(cmd_parms* command, void* directoryConfiguration, const char* argument);

    // The hooks.
    static int hookPostConfig(apr_pool_t* configuration, apr_pool_t* log, apr_pool_t* temporary, server_rec* server);
    static void hookChildInit(apr_pool_t* pool, server_rec* server);
    static int hookMonitor(apr_pool_t* pool, server_rec* server);
    static int hookCreateRequest(request_rec* record);
    static int hookPostReadRequest(request_rec* record);
    static int hookFixups(request_rec* record);
    static int hookHandler(request_rec* record);
    static int hookLogTransaction(request_rec* record);

    // The filters.
    static apr_status_t filterFunc(ap_filter_t* filter, apr_bucket_brigade* brigade);
    static int initInjectionFilter(ap_filter_t* filter);
    static apr_status_t captureHeadersFilter(ap_filter_t* filter, apr_bucket_brigade* brigade);
    static apr_status_t modifyEtagHeaderFilter(ap_filter_t* filter, apr_bucket_brigade* brigade);
    static apr_status_t readPostParameterFilter(ap_filter_t* filter, apr_bucket_brigade* brigade, ap_input_mode_t mode,
                                                apr_read_type_e block, apr_off_t readBytes);

    // qvapacheagent22 always; qvapacheagent24 unless the server knows the "deflate" output filter
    // and a loaded module's name holds "mod_filter".
    static bool useDefaultInjectionPlacement();
    // The handler placement: an instance of resource goes in front of the first of the chain's
    // leading resource-type filters that may compress, mod_filter's by-type "BYTYPE:DEFLATE" or
    // any other smart filter of mod_filter (one with providers, which FilterDeclare without a type
    // makes a resource filter); without one, injection is added by handle. Null without resource.
    static ap_filter_t* insertInjectionFilter(request_rec* record, ap_filter_rec_t* injection,
                                              ap_filter_rec_t* resource);

    // The process's context; null before the serving process's post-configuration hook.
    static ApacheModuleContext* context();
    static void deleteContext();
    // The record the module's per-request slot belongs to.
    static const module* record();
    static const char* nodeName();
    static bool isDefaultInjectionPlacement();
};

}  // namespace technology::apache

extern "C" {
// A clean-up of the server's configuration pool: the context goes, and the agent's runtime.
apr_status_t shutDownMainProcess(void* data);
}
