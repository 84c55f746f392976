/*
 * Plugs the agent into the Apache server: setHooks binds the server's functions, then registers
 * hooks and filters. Registration comes first, the configuration directive and hookPostConfig
 * follow, and hookPostConfig builds the process-wide context from its second pass on. Request
 * hooks look up the ApacheRequest that hookCreateRequest made, hand it the event and attach
 * filters to the request's chains. The filters find the same object again through filter->r, so
 * the request record is the thread that ties a request's calls together. Without a context the
 * hooks answer DECLINED and traffic passes on. shutDownMainProcess, tied to the configuration
 * pool, deletes the context.
 */
#include "technology/webserver/apache/ApacheModule.h"

#include <qvapacheagent.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/apache/ApacheDataFragment.h"
#include "technology/webserver/apache/ApacheMetrics.h"
#include "technology/webserver/apache/ApacheRequest.h"
#include "technology/webserver/apache/ApacheTimingFilters.h"
#include "technology/webserver/foundation/ModuleName.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Apr.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/String.h"

#define QV_APACHE_EXPORT extern "C" __attribute__((visibility("default")))

namespace technology::apache {
namespace {

using ws::WebserverDebugFlags;

constexpr size_t RESERVE_SIZE = 250000;
constexpr int32_t POST_DATA_LIMIT = 20000;
// Counts the terminating null, so the longest node name taken from the environment has 127
// characters.
constexpr size_t ENVIRONMENT_BUFFER = 128;
constexpr uint64_t DEBUG_BUCKET_BRIGADE = 0x80000;
constexpr uint64_t DEBUG_FILTER_TIMINGS = 0x100000;

#if defined(QV_APACHE_22)
constexpr int32_t TECHNOLOGY = ws::TECHNOLOGY_APACHE_22;
constexpr bool HANDLER_PLACEMENT_POSSIBLE = false;
#else
constexpr int32_t TECHNOLOGY = ws::TECHNOLOGY_APACHE_24;
constexpr bool HANDLER_PLACEMENT_POSSIBLE = true;
#endif

constexpr const char* INJECTION_FILTER = "quorvanelinjectionfilter";
constexpr const char* INJECTION_RESOURCE_FILTER = "quorvanelinjectionfilterresource";
constexpr const char* CAPTURE_HEADERS_FILTER = "quorvanelcaptureheadersfilter";
constexpr const char* READ_POST_FILTER = "quorvanelreadpostparameterfilter";
constexpr const char* MODIFY_ETAG_FILTER = "quorvanelmodifyetagfilter";

// Owned here as a strdup copy, so it is released with free, not delete. Null means that no
// directive set a name.
char* nodeNameValue = nullptr;
// Owning pointer, null until hookPostConfig has run its second pass and again after deleteContext.
// Code that can run outside that span tests it first.
ApacheModuleContext* currentContext = nullptr;
// Decided once in setHooks. True lets hookFixups add the injection filter, false leaves it to
// hookHandler; both test this flag, so a request does not get the filter from both.
bool defaultPlacement = true;
// The handles stay null when registration was not reached, which is why the hooks test them before
// adding a filter.
ap_filter_rec_t* injectionHandle = nullptr;
ap_filter_rec_t* captureHeadersHandle = nullptr;
ap_filter_rec_t* readPostHandle = nullptr;
ap_filter_rec_t* modifyEtagHandle = nullptr;

using MonitorFunction = int (*)(apr_pool_t*, server_rec*);
using InputFilterFunction = apr_status_t (*)(ap_filter_t*, apr_bucket_brigade*, ap_input_mode_t, apr_read_type_e,
                                             apr_off_t);
// setHooks fills these two pointers just before it registers the matching forwarder, so the server
// cannot reach a forwarder whose target is still unset.
MonitorFunction monitorFunction = nullptr;
InputFilterFunction inputFilterFunction = nullptr;

// Handed to the guards as a function, because the context can appear or vanish while a guarded
// body runs, as in hookPostConfig and shutDownMainProcess.
util::Log* contextLog() { return currentContext != nullptr ? currentContext->getCore().getLog() : nullptr; }

constexpr const char* SOURCE = "src\\technology\\webserver\\apache\\ApacheModule";

// The guard's site of a hook, filter or clean-up; a caught exception goes to the sub-agent's log.
util::EntrySite at(const char* name, int line) { return {name, SOURCE, line}; }

// The format must hold exactly one %s, which text fills. Callers with a fixed message pass "%s" as
// the format and the message as text.
void debug(uint64_t flag, const char* format, const char* text) {
    if (currentContext == nullptr) return;
    QV_REQUEST_DEBUG(contextLog(), flag, format, text);
}

// The 2.2 server's monitor hook takes the pool alone.
#if defined(QV_APACHE_22)
int forwardMonitor(apr_pool_t* pool) {
    return util::guardEntry<int>({"forwardMonitor", SOURCE, __LINE__}, contextLog, DECLINED, [&]() -> int {
        // hookMonitor reads neither argument, so null can stand in for the server record that this
        // signature lacks.
        return monitorFunction != nullptr ? monitorFunction(pool, nullptr) : DECLINED;
    });
}
#else
int forwardMonitor(apr_pool_t* pool, server_rec* record) {
    return util::guardEntry<int>({"forwardMonitor", SOURCE, __LINE__}, contextLog, DECLINED, [&]() -> int {
        return monitorFunction != nullptr ? monitorFunction(pool, record) : DECLINED;
    });
}
#endif

apr_status_t forwardInputFilter(ap_filter_t* filter, apr_bucket_brigade* brigade, ap_input_mode_t mode,
                                apr_read_type_e block, apr_off_t readBytes) {
    return util::guardEntry<apr_status_t>(
        {"forwardInputFilter", SOURCE, __LINE__}, contextLog, APR_EGENERAL, [&]() -> apr_status_t {
            // Without a target the answer is 0, the same value as APR_SUCCESS, and the brigade is
            // left as it came. An exception gives APR_EGENERAL instead.
            return inputFilterFunction != nullptr ? inputFilterFunction(filter, brigade, mode, block, readBytes) : 0;
        });
}

// APR runs a pool's child clean-ups in a process about to exec another program. Doing nothing
// there keeps the context's teardown in shutDownMainProcess alone.
apr_status_t noChildCleanup(void*) { return APR_SUCCESS; }

// The serving process's check: the first configuration pass marks the process, later ones answer
// true (the bootstrap loads this module only from its second pass on).
bool checkAndMarkBootstrapped() {
    char value[ENVIRONMENT_BUFFER];
    const char* marked = std::getenv("QV_ISBOOTSTRAPPED");
    if (marked != nullptr) return true;
    std::snprintf(value, sizeof(value), "%s", "1");
    // The mark sits in the environment because that outlasts an unloading of the module, which
    // would reset a static variable. setenv copies the text, so the local buffer may go out of
    // scope.
    setenv("QV_ISBOOTSTRAPPED", value, 1);
    return false;
}

// Null covers two cases alike: no context in this process, or no object for this request. Callers
// treat both as "leave the request alone".
ApacheRequest* requestObject(request_rec* record) {
    if (currentContext == nullptr) return nullptr;
    return ApacheRequest::of(record, ApacheModule::record());
}

// With no context the message is dropped too, since debug returns at once then.
ApacheRequest* requestObjectOrLog(request_rec* record, const char* message) {
    ApacheRequest* object = requestObject(record);
    if (object == nullptr) debug(WebserverDebugFlags::DEBUG_REQUESTS, "%s", message);
    return object;
}

// Walks the server's linked list of modules and matches by substring, so "mod_filter" finds an
// entry named "mod_filter.c". Entries without a name are skipped, and an empty or unresolved list
// gives false.
bool loadedModuleNamed(const char* part) {
    module** top = server().ap_top_module;
    for (module* entry = top != nullptr ? *top : nullptr; entry != nullptr; entry = entry->next) {
        if (entry->name != nullptr && std::strstr(entry->name, part) != nullptr) return true;
    }
    return false;
}

bool hasEndOfStream(apr_bucket_brigade* brigade) {
    apr_bucket* sentinel = brigadeSentinel(brigade);
    // A brigade is a ring closed by a sentinel that is not a real bucket. In an empty brigade the
    // first bucket is the sentinel, so the loop body does not run and the answer is false.
    for (apr_bucket* bucket = firstBucket(brigade); bucket != sentinel; bucket = nextBucket(bucket)) {
        if (isEndOfStream(bucket)) return true;
    }
    return false;
}

}  // namespace

ApacheModuleContext* ApacheModule::context() { return currentContext; }

// The global is cleared before the delete, so anything that asks for the context or its log while
// the destructor runs gets null instead of a half-destroyed object.
void ApacheModule::deleteContext() {
    ApacheModuleContext* context = currentContext;
    currentContext = nullptr;
    delete context;
}
const char* ApacheModule::nodeName() { return nodeNameValue; }
bool ApacheModule::isDefaultInjectionPlacement() { return defaultPlacement; }

const char* ApacheModule::setApacheNodeName(cmd_parms*, void*, const char* argument) {
    // A repeated directive replaces the earlier name: the last one read wins.
    std::free(nodeNameValue);
    nodeNameValue = argument != nullptr ? strdup(argument) : nullptr;
    // For a directive handler, null tells the server that the directive was accepted; a string
    // would be reported as a configuration error.
    return nullptr;
}

// Both conditions are needed for the handler placement: "deflate" with no mod_filter entry gives
// true, and "deflate" together with mod_filter gives false. The answer reflects what the server
// has registered at the moment of the call.
bool ApacheModule::useDefaultInjectionPlacement() {
    if (!HANDLER_PLACEMENT_POSSIBLE) return true;
    const bool deflate = server().ap_get_output_filter_handle("deflate") != nullptr;
    return !(deflate && loadedModuleNamed("mod_filter"));
}

void ApacheModule::setHooks(apr_pool_t*) {
    // Held through registration. Kept in a volatile so that the compiler cannot drop an allocation
    // whose block nothing reads.
    void* volatile reserve = std::malloc(RESERVE_SIZE);
    util::guardEntry(at("ApacheModule::setHooks", __LINE__), contextLog, [&] {
        util::initializeApr();
        // If the server's functions cannot be bound, nothing is registered: the module stays
        // loaded but gets no hook calls, and the filter handles stay null.
        if (resolveServerFunctions()) {
            // Starts each registration without a node name. Directives are read afterwards, so a
            // name from an earlier configuration does not linger once its directive is gone.
            std::free(nodeNameValue);
            nodeNameValue = nullptr;
            ServerFunctionTable& table = server();
            table.ap_hook_post_config(&ApacheModule::hookPostConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
            table.ap_hook_child_init(&ApacheModule::hookChildInit, nullptr, nullptr, APR_HOOK_MIDDLE);
            table.ap_hook_post_read_request(&ApacheModule::hookPostReadRequest, nullptr, nullptr,
                                            APR_HOOK_REALLY_FIRST);
            // Running last lets the other modules' fixups finish first, so onFixups sees the
            // request as they left it.
            table.ap_hook_fixups(&ApacheModule::hookFixups, nullptr, nullptr, APR_HOOK_REALLY_LAST);
            // The server stops at the first handler that does not decline. Running ahead of the
            // others lets hookHandler arrange the filter chain before a content handler produces
            // output.
            table.ap_hook_handler(&ApacheModule::hookHandler, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
            table.ap_hook_log_transaction(&ApacheModule::hookLogTransaction, nullptr, nullptr, APR_HOOK_REALLY_LAST);
            table.ap_hook_create_request(&ApacheModule::hookCreateRequest, nullptr, nullptr, APR_HOOK_MIDDLE);
            monitorFunction = &ApacheModule::hookMonitor;
            table.ap_hook_monitor(&forwardMonitor, nullptr, nullptr, APR_HOOK_MIDDLE);

            defaultPlacement = useDefaultInjectionPlacement();
            // Filters run in ascending type order. One below AP_FTYPE_CONTENT_SET puts injection
            // after the resource filters but ahead of content-set filters such as mod_deflate's,
            // so it works on the page before compression: with the server's values, 20 - 1 = 19,
            // between 10 and 20.
            injectionHandle = table.ap_register_output_filter(INJECTION_FILTER, &ApacheModule::filterFunc,
                                                              &ApacheModule::initInjectionFilter,
                                                              static_cast<ap_filter_type>(AP_FTYPE_CONTENT_SET - 1));
            // A second registration of the same functions under the resource type, for
            // insertInjectionFilter to place among the resource filters. Its handle is not kept;
            // hookHandler looks it up by name.
            if (!defaultPlacement) {
                table.ap_register_output_filter(INJECTION_RESOURCE_FILTER, &ApacheModule::filterFunc,
                                                &ApacheModule::initInjectionFilter, AP_FTYPE_RESOURCE);
            }
            captureHeadersHandle = table.ap_register_output_filter(
                CAPTURE_HEADERS_FILTER, &ApacheModule::captureHeadersFilter, nullptr, AP_FTYPE_PROTOCOL);
            inputFilterFunction = &ApacheModule::readPostParameterFilter;
            readPostHandle =
                table.ap_register_input_filter(READ_POST_FILTER, &forwardInputFilter, nullptr, AP_FTYPE_CONTENT_SET);
            modifyEtagHandle = table.ap_register_output_filter(
                MODIFY_ETAG_FILTER, &ApacheModule::modifyEtagHeaderFilter, nullptr, AP_FTYPE_PROTOCOL);
        }
    });
    // Placed after the guard, so the block is released even when registration threw and the guard
    // caught it.
    std::free(reserve);
}

// Answers OK on every path, an exception included, because any other answer than OK or DECLINED
// here would stop the server from starting.
int ApacheModule::hookPostConfig(apr_pool_t* configuration, apr_pool_t*, apr_pool_t*, server_rec*) {
    return util::guardEntry<int>(at("ApacheModule::hookPostConfig", __LINE__), contextLog, OK, [&]() -> int {
        // The first pass only leaves the mark; the sub-agent is built from the next pass on.
        if (!checkAndMarkBootstrapped()) return OK;
        registerTimingFilters();
        ws::SubAgentParameters parameters;
        parameters.moduleName = ws::getModuleBaseName();
        parameters.technology = TECHNOLOGY;
        parameters.mode = ws::SubAgentParameters::MODE_THREADS;
        // The directive takes precedence. The environment variable is looked at only when no
        // directive set a name.
        if (nodeNameValue != nullptr) {
            parameters.setNodeName(nodeNameValue);
        } else if (const char* fromEnvironment = std::getenv("QV_APACHE_NODE_NAME")) {
            char value[ENVIRONMENT_BUFFER];
            // A name that does not fit is ignored as a whole rather than cut: 127 characters are
            // accepted, 128 are not.
            if (std::strlen(fromEnvironment) < sizeof(value)) {
                std::snprintf(value, sizeof(value), "%s", fromEnvironment);
                parameters.setNodeName(value);
            }
        }
        // The new core is made before the old context is touched, so if its creation throws, the
        // old context stays in place.
        std::unique_ptr<ws::SubAgentCore> core = ws::createSubAgentCore(parameters);
        delete currentContext;
        // Cleared between delete and new, so that a throwing constructor leaves null behind and
        // not a pointer to the deleted context.
        currentContext = nullptr;
        currentContext = new ApacheModuleContext(std::move(core));
        currentContext->getCore().sendSubAgentProperties();
        util::Log::logAt(contextLog(), util::Log::INFO, "Default injection filter placement: %s",
                         defaultPlacement ? "true" : "false");
        // Binds the context's life to the configuration pool: when the server clears that pool, on
        // a restart or at shutdown, shutDownMainProcess runs.
        server().apr_pool_cleanup_register(configuration, nullptr, &shutDownMainProcess, &noChildCleanup);
        return OK;
    });
}

// Each serving child is forked from the process that made the sub-agent: the child makes its own
// locks, seed and keepalive thread.
void ApacheModule::hookChildInit(apr_pool_t*, server_rec*) {
    util::guardEntry(at("ApacheModule::hookChildInit", __LINE__), contextLog, [&] {
        if (currentContext != nullptr) {
            currentContext->afterFork();
            currentContext->getCore().checkForFork(true);
        }
    });
}

int ApacheModule::hookMonitor(apr_pool_t*, server_rec*) {
    return util::guardEntry<int>(at("ApacheModule::hookMonitor", __LINE__), contextLog, DECLINED, [&]() -> int {
        if (currentContext == nullptr) return DECLINED;
        QV_REQUEST_DEBUG(contextLog(), WebserverDebugFlags::DEBUG_MODULE, "-> hookMonitor");
        ws::SubAgentCore& core = currentContext->getCore();
        core.checkForConfigurationUpdate(false);
        // The core's own mode decides here. hookPostConfig asks for MODE_THREADS, so properties
        // and metrics go out from this hook only if the core reports MODE_MONITOR_HOOK instead.
        if (core.getMode() == ws::SubAgentParameters::MODE_MONITOR_HOOK) {
            core.sendSubAgentProperties();
            if (core.getSettings().enableWebserverMetrics && currentContext->getMetrics() != nullptr) {
                currentContext->getMetrics()->report();
            }
        }
        QV_REQUEST_DEBUG(contextLog(), WebserverDebugFlags::DEBUG_MODULE, "-> hookMonitor done");
        return DECLINED;
    });
}

int ApacheModule::hookCreateRequest(request_rec* record) {
    return util::guardEntry<int>(at("ApacheModule::hookCreateRequest", __LINE__), contextLog, DECLINED, [&]() -> int {
        if (currentContext == nullptr) return DECLINED;
        QV_REQUEST_DEBUG(contextLog(), WebserverDebugFlags::DEBUG_REQUESTS, "-> hookCreateRequest");
        // Runs for subrequests as well, so the later hooks find an object for them too. It must
        // come before any hook or filter that calls requestObject.
        ApacheRequest::create(record, currentContext->getCore(), ApacheModule::record());
        // A null main marks a request that is not a subrequest. Only such requests get the ETag
        // filter, since a subrequest's headers are not sent to the client.
        if (record->main == nullptr && modifyEtagHandle != nullptr) {
            server().ap_add_output_filter_handle(modifyEtagHandle, nullptr, record, record->connection);
        }
        return DECLINED;
    });
}

int ApacheModule::hookPostReadRequest(request_rec* record) {
    return util::guardEntry<int>(at("ApacheModule::hookPostReadRequest", __LINE__), contextLog, DECLINED, [&]() -> int {
        ApacheRequest* object = requestObjectOrLog(record, "ApacheModule::hookPostReadRequest: request object is NULL");
        if (object == nullptr) return DECLINED;
        object->onPostReadRequest();
        // The object is given the filter it now has in the chain; captureHeadersFilter takes it
        // back with forgetOutputFilter before it removes itself.
        if (object->getMainRequest() == nullptr && captureHeadersHandle != nullptr) {
            object->addOutputFilter(
                server().ap_add_output_filter_handle(captureHeadersHandle, nullptr, record, record->connection));
        }
        return DECLINED;
    });
}

int ApacheModule::hookFixups(request_rec* record) {
    return util::guardEntry<int>(at("ApacheModule::hookFixups", __LINE__), contextLog, DECLINED, [&]() -> int {
        // The server does not run the post-read-request hook for subrequests, so it is called by
        // hand here, ahead of onFixups. It has its own guard, so an exception in it does not skip
        // the rest of this hook.
        if (record->main != nullptr) hookPostReadRequest(record);
        ApacheRequest* object = requestObjectOrLog(record, "ApacheModule::hookFixups: request object is NULL");
        if (object == nullptr) return DECLINED;
        object->onFixups();
        if (defaultPlacement && record->main == nullptr && injectionHandle != nullptr) {
            object->addOutputFilter(
                server().ap_add_output_filter_handle(injectionHandle, nullptr, record, record->connection));
        }
        // Asked after onFixups, so that whatever the object settles there about capturing already
        // counts. The filter must be in place before the handler starts reading the body.
        if (object->getRequest().isCapturingPostParameters() && readPostHandle != nullptr) {
            object->addInputFilter(
                server().ap_add_input_filter_handle(readPostHandle, nullptr, record, record->connection));
        }
        return DECLINED;
    });
}

ap_filter_t* ApacheModule::insertInjectionFilter(request_rec* record, ap_filter_rec_t* injection,
                                                 ap_filter_rec_t* resource) {
    if (resource == nullptr) return nullptr;
    // A smart filter hands the page to its providers (DEFLATE among them) inside its own
    // resource-type stage, before a filter of a later type sees it.
    auto isDeflate = [](ap_filter_t* filter) {
        if (filter->frec == nullptr) return false;
#if !defined(QV_APACHE_22)
        // Providers mark a smart filter of mod_filter. Which provider it will pick is not known
        // yet, so it counts as one that may compress.
        if (filter->frec->providers != nullptr) return true;
#endif
        return filter->frec->name != nullptr && util::String(filter->frec->name).equalsIgnoreCase("BYTYPE:DEFLATE");
    };
    // Builds the filter by hand, because adding by handle would let the server choose the position
    // from the type alone, and here it must sit directly before next. The request's pool owns the
    // memory, so nothing frees it, and zeroing leaves its private data null.
    auto makeInstance = [&](ap_filter_t* next) {
        auto* instance = static_cast<ap_filter_t*>(server().apr_palloc(record->pool, sizeof(ap_filter_t)));
        std::memset(instance, 0, sizeof(ap_filter_t));
        instance->frec = resource;
        instance->r = record;
        instance->c = record->connection;
        instance->next = next;
        return instance;
    };
    ap_filter_t* first = record->output_filters;
    // The head of the chain has no predecessor to relink, so the request's own pointer is changed:
    // D -> X becomes instance -> D -> X.
    if (first != nullptr && isDeflate(first) && first->frec->ftype == AP_FTYPE_RESOURCE) {
        ap_filter_t* instance = makeInstance(first);
        record->output_filters = instance;
        return instance;
    }
    // Keeps the predecessor at hand for relinking. With resource filters A and D, where D may
    // compress, A -> D -> X becomes A -> instance -> D -> X. The search ends at the first filter
    // of another type, because the chain is ordered by type and no resource filter follows.
    for (ap_filter_t* before = first; before != nullptr && before->next != nullptr; before = before->next) {
        ap_filter_t* candidate = before->next;
        if (candidate->frec == nullptr || candidate->frec->ftype != AP_FTYPE_RESOURCE) break;
        if (isDeflate(candidate)) {
            ap_filter_t* instance = makeInstance(candidate);
            before->next = instance;
            return instance;
        }
    }
    // Nothing among the leading resource filters compresses, so the ordinary registration is
    // enough and the server places it by its type.
    return injection != nullptr ? server().ap_add_output_filter_handle(injection, nullptr, record, record->connection)
                                : nullptr;
}

int ApacheModule::hookHandler(request_rec* record) {
    return util::guardEntry<int>(at("ApacheModule::hookHandler", __LINE__), contextLog, DECLINED, [&]() -> int {
        ApacheRequest* object = requestObjectOrLog(record, "ApacheModule::hookHandler: request object is NULL");
        if (object == nullptr) return DECLINED;
        // The counterpart of the test in hookFixups. The work waits until the handler phase
        // because the chain must already hold the filters it is to be placed in front of.
        if (!defaultPlacement && record->main == nullptr) {
            ap_filter_rec_t* injection = server().ap_get_output_filter_handle(INJECTION_FILTER);
            ap_filter_rec_t* resource = server().ap_get_output_filter_handle(INJECTION_RESOURCE_FILTER);
            ap_filter_t* inserted = injection != nullptr ? insertInjectionFilter(record, injection, resource) : nullptr;
            if (inserted != nullptr) {
                object->addOutputFilter(inserted);
                debug(WebserverDebugFlags::DEBUG_REQUESTS, "%s",
                      "ApacheModule::hookHandler: Inserted injection filter into filter chain.");
                debug(WebserverDebugFlags::DEBUG_REQUESTS, "Output filter chain: %s",
                      describeOutputFilters(record).c_str());
            } else {
                debug(WebserverDebugFlags::DEBUG_INJECTION, "%s",
                      "Injection filter could not be added to filter chain.");
            }
        }
        // Done after the injection filter is in, so that the timing filters are laid over the
        // finished chain.
        if (WebserverDebugFlags::isSet(DEBUG_FILTER_TIMINGS)) {
            insertOutputTimingFilters(record);
            debug(DEBUG_FILTER_TIMINGS, "-> after inserting output timing filters into chain: %s",
                  describeOutputFilters(record).c_str());
            insertInputTimingFilters(record);
            debug(DEBUG_FILTER_TIMINGS, "-> after inserting input timing filters into chain: %s",
                  describeInputFilters(record).c_str());
        }
        // The one request hook here whose answer comes from the object. Anything but DECLINED ends
        // the server's handler phase, and no content handler runs after it.
        return object->onHandler();
    });
}

int ApacheModule::hookLogTransaction(request_rec* record) {
    return util::guardEntry<int>(at("ApacheModule::hookLogTransaction", __LINE__), contextLog, DECLINED, [&]() -> int {
        ApacheRequest* object = requestObjectOrLog(record, "ApacheModule::hookLogTransaction: request object is NULL");
        if (object != nullptr) object->onLogTransaction();
        return DECLINED;
    });
}

// There is nothing to prepare; 0 is OK and lets the server go on with the request.
int ApacheModule::initInjectionFilter(ap_filter_t*) { return 0; }

apr_status_t ApacheModule::filterFunc(ap_filter_t* filter, apr_bucket_brigade* brigade) {
    apr_status_t status = APR_SUCCESS;
    // Two results are kept apart: status is what filterBrigade answered, filtered says whether it
    // answered at all. A missing object or a caught exception leaves filtered false, and the
    // brigade then goes to the next filter.
    const bool filtered = util::guardEntry(at("ApacheModule::filterFunc", __LINE__), contextLog, false, [&] {
        ApacheRequest* object = requestObject(filter->r);
        if (object != nullptr) {
            status = object->filterBrigade(filter, brigade);
            return true;
        }
        debug(WebserverDebugFlags::DEBUG_REQUESTS, "%s", "ApacheModule::filterFunc: request object is NULL");
        // Unlinks the filter, so later brigades of this request no longer come through here.
        server().ap_remove_output_filter(filter);
        return false;
    });
    return filtered ? status : server().ap_pass_brigade(filter->next, brigade);
}

apr_status_t ApacheModule::captureHeadersFilter(ap_filter_t* filter, apr_bucket_brigade* brigade) {
    // The brigade goes on first and the capture follows, so the parameters are read after the
    // later filters have handled it. The caller gets their status whatever happens in the capture.
    const apr_status_t status = server().ap_pass_brigade(filter->next, brigade);
    util::guardEntry(at("ApacheModule::captureHeadersFilter", __LINE__), contextLog, [&] {
        ApacheRequest* object = requestObject(filter->r);
        if (object != nullptr) {
            object->getRequest().captureRequestParameters();
            // The object must let go of the filter before it is removed, or it would keep a
            // pointer to one that has left the chain. Removal makes this a one-time capture, on
            // the first brigade.
            object->forgetOutputFilter(filter);
        } else {
            debug(WebserverDebugFlags::DEBUG_REQUESTS, "%s",
                  "ApacheModule::captureHeadersFilter: request object is NULL");
        }
        server().ap_remove_output_filter(filter);
    });
    return status;
}

// The reverse order of captureHeadersFilter: the response headers leave with the first brigade, so
// they have to be changed before it is passed on.
apr_status_t ApacheModule::modifyEtagHeaderFilter(ap_filter_t* filter, apr_bucket_brigade* brigade) {
    util::guardEntry(at("ApacheModule::modifyEtagHeaderFilter", __LINE__), contextLog, [&] {
        request_rec* record = filter->r;
        if (record != nullptr && record->pool != nullptr && record->connection != nullptr &&
            record->server != nullptr && record->request_config != nullptr) {
            ApacheRequest* object = requestObject(record);
            if (object != nullptr) {
                // debug takes finished text, so the flag is tested first to spare building the
                // request's description when it would not be logged.
                if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS)) {
                    debug(WebserverDebugFlags::DEBUG_REQUESTS, "-> modifyEtagHeaderFilter: %s",
                          object->getRequest().toString().c_str());
                }
                util::String quirk;
                util::String created;
                util::String present;
                const bool hasQuirk = object->getResponseHeader("X-quorvanel-etag-quirks", quirk);
                const bool hasCreated = object->getResponseHeader("X-quorvanel-created-etag-quirks", created);
                // present only serves to show that the header exists; its value is not used. An
                // existing ETag is replaced by the quirk value. Failing that, a created value
                // becomes the ETag if the response has Last-Modified. For example, quirk "a" with
                // ETag "b" sends ETag "a".
                if (hasQuirk && object->getResponseHeader("ETag", present)) {
                    object->setResponseHeader("ETag", quirk);
                    debug(WebserverDebugFlags::DEBUG_REQUESTS, "modifyEtagHeaderFilter: set ETag header to %s",
                          quirk.c_str());
                } else if (hasCreated && object->getResponseHeader("Last-Modified", present)) {
                    object->setResponseHeader("ETag", created);
                    debug(WebserverDebugFlags::DEBUG_REQUESTS, "modifyEtagHeaderFilter: set created ETag header to %s",
                          created.c_str());
                }
                // The helper headers are removed even when neither branch set an ETag, so they do
                // not reach the client.
                if (hasQuirk) object->removeResponseHeader("X-quorvanel-etag-quirks");
                if (hasCreated) object->removeResponseHeader("X-quorvanel-created-etag-quirks");
            } else {
                debug(WebserverDebugFlags::DEBUG_REQUESTS, "-> modifyEtagHeaderFilter: %s", "<unknown request>");
            }
        } else {
            debug(WebserverDebugFlags::DEBUG_REQUESTS, "%s",
                  "apache request config is invalid => not modifying ETag header");
        }
        server().ap_remove_output_filter(filter);
    });
    return server().ap_pass_brigade(filter->next, brigade);
}

apr_status_t ApacheModule::readPostParameterFilter(ap_filter_t* filter, apr_bucket_brigade* brigade,
                                                   ap_input_mode_t mode, apr_read_type_e block, apr_off_t readBytes) {
    // Input filters pull: the data has to be fetched from the next filter before there is anything
    // to look at. A failure there goes back to the reader unchanged.
    const apr_status_t status = server().ap_get_brigade(filter->next, brigade, mode, block, readBytes);
    util::Log* log = contextLog();
    if (status != APR_SUCCESS) {
        if (currentContext != nullptr) {
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                                "ApacheModule::readPostParameterFilter: getBrigadeFromNext returned %d",
                                static_cast<int>(status));
        }
        return status;
    }
    // The fallback is 0 because the brigade is already filled: a caught exception costs the
    // captured copy, while the reader still gets its data.
    return util::guardEntry<
        apr_status_t>(at("ApacheModule::readPostParameterFilter", __LINE__), contextLog, 0, [&]() -> apr_status_t {
        if (currentContext != nullptr) {
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                                "readPostParameterFilter: mode=%d, block=%d, readBytes=%d", static_cast<int>(mode),
                                static_cast<int>(block), static_cast<int>(readBytes));
        }
        ApacheRequest* object =
            requestObjectOrLog(filter->r, "ApacheModule::readPostParameterFilter: request object is NULL");
        if (object == nullptr) return 0;
        // The body ends in this brigade, so the filter withdraws, yet the code below still
        // captures what this last brigade holds.
        if (hasEndOfStream(brigade)) {
            object->forgetInputFilter(filter);
            server().ap_remove_input_filter(filter);
        }
        // What may still be captured for this request. With 19500 held, room is 500: a read of
        // 8192 is capped to 500, one of 300 stays 300, and a readBytes of 0 or less uses the whole
        // room. The reader's brigade is not shortened by this.
        const int32_t room = POST_DATA_LIMIT - object->getRequest().getPostParametersLength();
        if (room <= 0) {
            util::Log::logAt(log, util::Log::INFO, "readPostParameterFilter: the post body is too big; ignoring rest");
            return 0;
        }
        apr_size_t length = static_cast<apr_size_t>(readBytes > 0 && readBytes < room ? readBytes : room);
        std::unique_ptr<char[]> buffer(new char[length]);
        // Copies the bytes without consuming the brigade. length goes in as the buffer's size and
        // comes back as the number of bytes copied.
        const apr_status_t flattened = server().apr_brigade_flatten(brigade, buffer.get(), &length);
        if (flattened != APR_SUCCESS) {
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                                "ApacheModule::readPostParameterFilter: brigadeFlatten returned %d",
                                static_cast<int>(flattened));
            return flattened;
        }
        if (WebserverDebugFlags::isSet(DEBUG_BUCKET_BRIGADE)) dumpBucketBrigade(log, brigade);
        // The buffer has no terminating null, so the length must be given. It is at most 20000 and
        // fits the cast.
        object->getRequest().appendPostParameters(util::String(buffer.get(), static_cast<int32_t>(length)));
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                            "readPostParameterFilter: (mode=%d, block=%d) %d bytes read", static_cast<int>(mode),
                            static_cast<int>(block), static_cast<int>(length));
        return 0;
    });
}

}  // namespace technology::apache

using technology::apache::ApacheModule;

namespace {

using TakeOne = const char* (*)(cmd_parms*, void*, const char*);
// The detour through void (*)() is the form gcc accepts without a cast warning. TAKE1 in the table
// makes the server call the handler with one argument, which must stay in step with TakeOne.
cmd_func toCommandFunction(TakeOne handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

// The entry with the null name ends the table; the server reads up to it. OR_ALL allows the
// directive anywhere in the configuration, .htaccess files included.
const command_rec commands[] = {
    {"ApacheNodeName", toCommandFunction(&ApacheModule::setApacheNodeName), nullptr, OR_ALL, TAKE1,
     "node name of this sub agent"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

#if defined(QV_APACHE_22)
// The server compares the major number and the cookie with its own and refuses a module that
// differs, so each build loads only into its own server line.
constexpr int MAGIC_MAJOR = 20051115;
constexpr int MAGIC_MINOR = 23;
constexpr unsigned long COOKIE = 0x41503232UL;
#else
constexpr int MAGIC_MAJOR = 20120211;
constexpr int MAGIC_MINOR = 0;
constexpr unsigned long COOKIE = 0x41503234UL;
#endif

// Fields not set here stay null, which tells the server that the module has no per-directory or
// per-server configuration to create or merge.
module makeRecord() {
    module record{};
    record.version = MAGIC_MAJOR;
    record.minor_version = MAGIC_MINOR;
    // Not yet assigned: the server writes the real index when it adds the module.
    record.module_index = -1;
    record.name = "src\\ApacheEntryPoint.cpp";
    record.magic = COOKIE;
    record.cmds = commands;
    record.register_hooks = &ApacheModule::setHooks;
    return record;
}

}  // namespace

// In a linkage block: "extern" with an initializer on one declaration is what gcc warns about.
extern "C" {
// LoadModule finds the record by this symbol name, so renaming it breaks existing configurations.
__attribute__((visibility("default"))) module qvagent_module = makeRecord();
__attribute__((visibility("default"))) module* moduleToUse = &qvagent_module;
}

// Reads the pointer on each call, so a redirected moduleToUse takes effect at once. Creating and
// looking up a request object must use the same record, as its index picks the slot.
const module* technology::apache::ApacheModule::record() { return moduleToUse; }

extern "C" apr_status_t shutDownMainProcess(void*) {
    using technology::apache::ApacheModuleContext;
    util::guardEntry(technology::apache::at("shutDownMainProcess", __LINE__), technology::apache::contextLog, [&] {
        ApacheModuleContext* context = ApacheModule::context();
        if (context != nullptr) {
            QV_REQUEST_DEBUG(context->getCore().getLog(),
                                            technology::ws::WebserverDebugFlags::DEBUG_MODULE, "shutDownMainProcess");
        }
        // The context goes before the APR runtime that it may still use while being destroyed, and
        // the message above comes before both because its log belongs to the context's core.
        ApacheModule::deleteContext();
        util::terminateApr();
    });
    return 0;
}

// What the bootstrap hands over: its directory, read as the agent directory.
QV_APACHE_EXPORT void setBootstrapAgentPath(const char* path) {
    // Can be called before any context exists, so there is no sub-agent log to use; the site names
    // standard error instead.
    util::guardEntry({"setBootstrapAgentPath", technology::apache::SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] { technology::ws::setBootstrapAgentPathText(path); });
}
