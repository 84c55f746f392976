/*
 * Follows one request through IIS, from its beginning over each send of the response to its
 * disposal. OnBeginRequest fills the URL, links child and top-level requests, starts request_ and
 * may answer the request itself; OnSendResponse makes up for a begin that has not happened and
 * passes each send through the filter chain. The destructor captures what is left and finishes
 * request_. The accessors supply headers, status, body and sizes from context_, or from
 * headWrapper_ when the handler writes its own response head. Children hand status, header size
 * and byte counts to the top-level request found through StoredContext.
 */
#include "technology/webserver/iis/IIS7Request.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/filter/HttpFilterWrapper.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/CustomAllocator.h"
#include "technology/webserver/iis/IIS7DataFragment.h"
#include "technology/webserver/iis/IIS7Metrics.h"
#include "technology/webserver/iis/IIS7ModuleContext.h"
#include "technology/webserver/iis/InjectionMentalist.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/StringTokenizer.h"
#include "util/Utf8.h"

namespace technology::iis {

namespace iis = platform::host::iis;

namespace {

constexpr const char* SOURCE = "src\\technology\\webserver\\iis\\IIS7Request";

constexpr uint64_t DEBUG_DISABLE_PROPAGATION = 0x10;
constexpr uint64_t DEBUG_SUPPRESS_SPECIAL_RESPONSE_FLUSH = 0x800000;
// The experimental flags switch off parts of the work: 1 and 2 the begin and send handlers, 3 the
// final capture in the destructor. 4, 5 and 6 leave the begin step at successively later points,
// and 7, 8 and 9 choose the allocator for response chunks, the lowest one set winning.
constexpr uint64_t DEBUG_EXPERIMENTAL_1 = 0x1000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_2 = 0x2000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_3 = 0x4000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_4 = 0x8000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_5 = 0x10000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_6 = 0x20000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_7 = 0x40000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_8 = 0x80000000;
constexpr uint64_t DEBUG_EXPERIMENTAL_9 = 0x100000000;
constexpr uint64_t DEBUG_FORCE_CACHED_SET_RESPONSE_HEADER = 0x400000000;
constexpr uint32_t KERNEL_CACHE_DISABLED_BY_AGENT = 9;
// The piece size for reading and discarding a body that is too large to keep.
constexpr uint32_t DRAIN_PIECE = 65536;

// Null gives an empty string. The default length of -1 is for callers that have no length to pass.
util::String wide(const char16_t* text, int32_t length = -1) {
    return text != nullptr ? util::String(util::utf16ToUtf8(text, length).c_str()) : util::String();
}

util::String text(const char* bytes, uint32_t length) {
    return bytes != nullptr ? util::String(bytes, static_cast<int32_t>(length)) : util::String();
}

// Ignores case, as HTTP header names do.
bool isContentLength(const char* name) { return util::String("Content-Length").equalsIgnoreCase(name); }

// Decimal digits of a value, for the size of a Content-Length header: 0 gives 1, 9 gives 1, 1234
// gives 4. A negative value also gives 1, so callers test the sign first.
int32_t digits(int64_t value) {
    int32_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// The head wrapper's inner fragment lives for one send only.
class InnerFragmentScope {
public:
    // The fragment is a local of processResponseChunks, while the wrapper lives on in the filter
    // chain. Clearing the pointer in the destructor covers exceptions too, so no later send finds
    // a pointer to a dead fragment. With a null wrapper the scope does nothing.
    InnerFragmentScope(ws::filter::HttpFilterWrapper* wrapper, ws::filter::DataFragmentWithLength* fragment)
        : wrapper_(wrapper) {
        if (wrapper_ != nullptr) wrapper_->setInnerFragment(fragment);
    }
    ~InnerFragmentScope() {
        if (wrapper_ != nullptr) wrapper_->setInnerFragment(nullptr);
    }
    InnerFragmentScope(const InnerFragmentScope&) = delete;
    InnerFragmentScope& operator=(const InnerFragmentScope&) = delete;

private:
    ws::filter::HttpFilterWrapper* wrapper_;
};

}  // namespace

// An index outside the table gives an empty name instead of a read past its end.
const char* responseHeaderName(int32_t index) {
    return index >= 0 && index < iis::HTTP_HEADER_RESPONSE_MAXIMUM ? iis::RESPONSE_HEADER_NAMES[index] : "";
}

// Rebuilds the size of the head from its parts without writing it. A reason of "OK", one unknown
// header with a 5-character name and a 3-character value, and no Date give 15 + 2 + (5 + 3 + 4) +
// 37 + 2 = 68.
int64_t estimateResponseHeadersSize(const iis::RawResponse* response) {
    if (response == nullptr) return 0;
    // The 15 are "HTTP/1.1 ", a three-digit status, a space and the line end; the 4 added for each
    // header are the colon, the space and the line end.
    int64_t size = 15 + response->reasonLength;
    for (uint16_t i = 0; i < response->unknownHeaderCount; ++i) {
        size += response->unknownHeaders[i].nameLength + response->unknownHeaders[i].rawValueLength + 4;
    }
    for (int32_t i = 0; i < iis::HTTP_HEADER_RESPONSE_MAXIMUM; ++i) {
        const iis::KnownHeader& header = response->knownHeaders[i];
        // The array has a slot for each known header, set or not, so an empty value means the
        // header is absent.
        if (header.rawValueLength > 0) {
            size += header.rawValueLength + static_cast<int64_t>(std::strlen(iis::RESPONSE_HEADER_NAMES[i])) + 4;
        }
    }
    // A missing Date is counted although the response does not hold one: "Date: ", the 29
    // characters of an HTTP date and the line end are 6 + 29 + 2 = 37.
    if (response->knownHeaders[iis::HTTP_HEADER_DATE].rawValueLength == 0) size += 37;
    return size + 2;
}

// The stored context and the request object point at each other and either may go first. Here the
// request's pointer is cleared, so that its destructor does not call forgetRequest on a deleted
// object; the comparison leaves a pointer to some other stored context alone.
void IIS7Request::StoredContext::CleanupStoredContext() {
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "IIS7Request::StoredContext::CleanupStoredContext()");
    IIS7Request* request = request_.load();
    if (request != nullptr && request->storedContext_ == this) request->storedContext_ = nullptr;
    delete this;
}

// These blocks were handed out for response chunks under debug flag 9 and live as long as the
// stored context, which can be longer than the request object.
IIS7Request::StoredContext::~StoredContext() {
    for (uint64_t i = 0; i < buffers_.size(); ++i) delete[] buffers_.get(i);
}

IIS7Request::IIS7Request(iis::HttpModuleId moduleId, IIS7ModuleContext* context, InjectionMentalist* decisions)
    : decisions_(decisions),
      log_(context->getCore().getLog()),
      moduleId_(moduleId),
      moduleContext_(context),
      buffers_(16),
      request_(context->getCore(), *this) {
    request_.setUseMainRequest(true);
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "IIS7Request ctor");
    // Counted at construction, so a request counts even if none of its notifications does any
    // work.
    if (moduleContext_->getMetrics() != nullptr) moduleContext_->getMetrics()->addRequest();
}

IIS7Request::~IIS7Request() {
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "IIS7Request dtor");
    // The flag skips capturing and finishing; unlinking the stored context and freeing the buffers
    // below still take place.
    if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_3)) {
        QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_3, "debugIISExperimental3, making dtor a no-op");
    } else {
        // An exception leaving a destructor would end the worker process, so both kinds are caught
        // and logged here.
        try {
            // A WebSocket request had its parameters captured when it began, and its response does
            // not pass through OnSendResponse processing, so there is nothing to capture now.
            if (!isWebSocketRequest()) {
                if (beginDone_) {
                    request_.captureRequestParameters();
                    request_.captureResponse();
                    if (moduleContext_->getMetrics() != nullptr && context_ != nullptr) {
                        iis::HttpResponse* serverResponse = context_->GetResponse();
                        // Response head bytes are added here, once per request; body bytes were
                        // added send by send in processResponseChunks.
                        moduleContext_->getMetrics()->addTraffic(estimateResponseHeadersSize(
                            serverResponse != nullptr ? serverResponse->GetRawResponse() : nullptr));
                    }
                } else {
                    // beginDone_ is false when startRequest was not reached or did not return, so
                    // the URL for the log is read from the server's request, as far as there is
                    // one.
                    util::String url("<unknown>");
                    if (context_ != nullptr && context_->GetRequest() != nullptr &&
                        context_->GetRequest()->GetRawRequest() != nullptr) {
                        url = wide(context_->GetRequest()->GetRawRequest()->cookedUrl.fullUrl);
                    }
                    QV_REQUEST_DEBUG(
                        log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                        "~IIS7Request(): neither OnBeginRequest() nor OnSendResponse() was called! URL = %s",
                        url.c_str());
                }
            }
            request_.finishRequest();
        } catch (const std::exception& e) {
            util::Log::logAt(log_, util::Log::SEVERE, "Exception %s in ~IIS7Request: %s", typeid(e).name(), e.what());
        } catch (...) {
            util::Log::logAt(log_, util::Log::SEVERE, "Unknown exception in ~IIS7Request");
        }
    }
    // Later children of the top-level request must not find this object, whatever the mode.
    if (storedContext_ != nullptr) storedContext_->forgetRequest();
    // Blocks given out by the VectorAllocator on this request are kept until here and not released
    // after each send.
    for (uint64_t i = 0; i < buffers_.size(); ++i) delete[] buffers_.get(i);
    try {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "~IIS7Request(): %s",
                         request_.toString().c_str());
    } catch (...) {
    }
}

iis::HttpResponse* IIS7Request::response() { return context_ != nullptr ? context_->GetResponse() : nullptr; }

// A failed call and an unset variable both read as an empty string, so callers cannot tell a
// missing variable from an empty one.
util::String IIS7Request::serverVariable(const char* name) {
    if (context_ == nullptr) return util::String();
    const char* value = nullptr;
    uint32_t length = 0;
    if (context_->GetServerVariable(name, &value, &length) < 0 || value == nullptr) return util::String();
    return text(value, length);
}

// The guard's fallback is to continue, so a failure in here costs the monitoring of the request
// and not the request itself.
int32_t IIS7Request::OnBeginRequest(iis::HttpContext* context, iis::HttpEventProvider* provider) {
    return util::guardEntry<int32_t>(
        {"OnBeginRequest", SOURCE, __LINE__}, [this] { return log_; }, iis::RQ_NOTIFICATION_CONTINUE,
        [&]() -> int32_t {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "OnBeginRequest");
            if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_1)) {
                QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_1, "debugIISExperimental1, making OnBeginRequest a no-op");
                return iis::RQ_NOTIFICATION_CONTINUE;
            }
            return handleBeginRequest(context, provider);
        });
}

// Runs from OnBeginRequest, and again from OnSendResponse while beginDone_ is false, so each step
// must stand a second run on the same object.
int32_t IIS7Request::handleBeginRequest(iis::HttpContext* context, iis::HttpEventProvider* provider) {
    if (!ws::isDebugFlagSet(DEBUG_DISABLE_PROPAGATION)) {
        iis::HttpContext* root = context->GetRootContext();
        // A root other than the context itself marks a child request. Its top-level request is
        // looked up under this module's id, where that request's own begin step stored it;
        // mainRequest_ stays null if nothing is stored or the top-level object has already
        // unlinked itself.
        if (root != nullptr && root != context) {
            iis::ModuleContextContainer* container = root->GetModuleContextContainer();
            if (container != nullptr) {
                auto* stored = static_cast<StoredContext*>(container->GetModuleContext(moduleId_));
                mainRequest_ = stored != nullptr ? stored->getRequest() : nullptr;
            }
        } else if (storedContext_ == nullptr) {
            // A second run keeps the stored context of the first: the server owns it.
            iis::ModuleContextContainer* container = context->GetModuleContextContainer();
            if (container != nullptr) {
                // The container owns this object and ends it through CleanupStoredContext, so it
                // must not be deleted here.
                storedContext_ = new StoredContext(log_, this);
                container->SetModuleContext(storedContext_, moduleId_);
            }
        }
    }

    iis::HttpRequest* request = context->GetRequest();
    const util::String incoming = request_.getCore().getSettings().iisIncomingHeader;
    uint16_t length = 0;
    const char* value =
        request != nullptr && !incoming.isEmpty() ? request->GetHeader(incoming.c_str(), &length) : nullptr;
    util::String path;
    util::String query;
    util::String full;
    const iis::RawRequest* raw = request != nullptr ? request->GetRawRequest() : nullptr;
    if (raw != nullptr) full = wide(raw->cookedUrl.fullUrl);
    // A request header named in the settings overrides the server's URL: "/shop/cart?id=7" gives
    // the path "/shop/cart" and the query "id=7". The scheme below still comes from the server's
    // full URL.
    if (value != nullptr) {
        const util::String url = text(value, length);
        const int32_t question = url.indexOf('?');
        path = question < 0 ? url : url.substring(0, question);
        if (question >= 0) query = url.substring(question + 1);
    } else if (raw != nullptr) {
        path = wide(raw->cookedUrl.absPath);
        const util::String cookedQuery = wide(raw->cookedUrl.queryString);
        // The question mark is dropped so that the query has the same form as one taken from the
        // header.
        if (!cookedQuery.isEmpty()) query = cookedQuery.startsWith("?") ? cookedQuery.substring(1) : cookedQuery;
    }
    const int32_t colon = full.indexOf(':');
    request_.getUrl().setScheme(colon > 0 ? full.substring(0, colon) : util::String("http"));
    request_.getUrl().setPath(path);
    request_.getUrl().setQuery(query);
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS, "OnBeginRequest. URI: %s Query: %s",
                     util::maskQuerySecrets(path).c_str(), util::maskQuerySecrets(query).c_str());

    try {
        // Set before startRequest, because the accessors of this class answer empty, zero or false
        // while context_ is null.
        context_ = context;
        provider_ = provider;
        if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_4)) {
            QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_4,
                             "%s: debugIISExperimental4, aborting OnBeginRequest before requestStarted",
                             request_.toString().c_str());
            return iis::RQ_NOTIFICATION_CONTINUE;
        }
        request_.startRequest(-1);
        // Set only once startRequest has returned. If it throws, or flag 4 leaves before it,
        // OnSendResponse goes through the begin step again.
        beginDone_ = true;
        if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_5)) {
            QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_5,
                             "%s: debugIISExperimental5, aborting OnBeginRequest before handleSpecialWebRequests",
                             request_.toString().c_str());
            return iis::RQ_NOTIFICATION_CONTINUE;
        }
        // The agent has written the answer itself. Marking the request handled and finishing it
        // keeps the server from running the application's handler as well.
        if (request_.answerSpecialRequest()) {
            context->SetRequestHandled();
            return iis::RQ_NOTIFICATION_FINISH_REQUEST;
        }
        if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_6)) {
            QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_6,
                             "%s: debugIISExperimental6, aborting OnBeginRequest after handleSpecialWebRequests",
                             request_.toString().c_str());
            return iis::RQ_NOTIFICATION_CONTINUE;
        }
        capturePostBody(context);
        // Finished here because OnSendResponse leaves WebSocket requests alone, and their
        // connection may stay open long after the handshake.
        if (isWebSocketRequest()) {
            request_.captureRequestParameters();
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS, "%s: Starting websocket request",
                             request_.toString().c_str());
            request_.finishRequest();
        } else {
            setupCompressionHeader(request_.getUrl().getPath());
        }
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Exception %s in OnBeginRequest: %s", typeid(e).name(), e.what());
    }
    return iis::RQ_NOTIFICATION_CONTINUE;
}

// Reads the start of the body for parameter capture and then puts it back for the application.
// Query text already captured uses up part of the limit: after 100 characters of it, at most
// CAPTURE_LIMIT - 100 bytes of the body are read.
void IIS7Request::capturePostBody(iis::HttpContext* context) {
    if (!request_.isCapturingPostParameters()) return;
    const int32_t captured = request_.getQueryAndPostParameters().length();
    if (captured >= CAPTURE_LIMIT) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "capture request parameter: skip POST body, because buffer already filled with query data");
        return;
    }
    iis::HttpRequest* request = context->GetRequest();
    if (request == nullptr || request->GetRemainingEntityBytes() == 0) return;
    const uint32_t wanted = static_cast<uint32_t>(CAPTURE_LIMIT - captured);
    // Memory that lasts as long as the request, because this same buffer is handed to
    // InsertEntityBody below; the server frees it.
    auto* buffer = static_cast<uint8_t*>(context->AllocateRequestMemory(wanted));
    if (buffer == nullptr) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "skip POST body, because buffer couldn't be allocated");
        return;
    }
    uint32_t read = 0;
    // One synchronous read may deliver less than asked for, so reading goes on until the room is
    // full or the body ends.
    while (request->GetRemainingEntityBytes() > 0 && read < wanted) {
        uint32_t received = 0;
        bool pending = false;
        // An error or an empty read ends the loop without giving up what has arrived, which must
        // still be put back.
        if (request->ReadEntityBody(buffer + read, wanted - read, false, &received, &pending) < 0 || received == 0) {
            break;
        }
        read += received;
    }
    if (read == 0) return;
    request_.appendPostParameters(text(reinterpret_cast<const char*>(buffer), read));
    // The bytes were taken out of the request by reading; without this the application would miss
    // the start of its body.
    request->InsertEntityBody(buffer, read);
}

// Takes the extension from the last path segment: "/app/page.min.js" gives "js", while
// "/v1.2/page" has no dot in its last segment and gives none. Requests without an extension keep
// extensionChecked_ false and take no part in the speed-up decisions.
void IIS7Request::setupCompressionHeader(const util::String& path) {
    if (path.isEmpty() || path.endsWith(util::String("/"))) return;
    const int32_t slash = path.lastIndexOf('/');
    if (slash < 0) return;
    const util::String segment = path.substring(slash + 1);
    const int32_t dot = segment.lastIndexOf('.');
    if (dot < 0) return;
    extension_ = segment.substring(dot + 1);
    extensionChecked_ = true;
    const bool speedup = decisions_ != nullptr && decisions_->shouldApplySpeedup(extension_);
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                     "setupCompressionHeader: path contains extension: %s => %scompress it", extension_.c_str(),
                     speedup ? "do not " : "");
    // Affects the response: processResponseChunks runs the filter chain when
    // isAcceptEncodingRemoved says so, even if the request is not yet injecting.
    if (speedup) request_.getCompressionHandler().prepareAcceptEncoding();
}

// Can run several times for one response, once per send. The begin step, the chain and the head
// wrapper are therefore each made only if they do not exist yet.
int32_t IIS7Request::OnSendResponse(iis::HttpContext* context, iis::SendResponseProvider* provider) {
    return util::guardEntry<int32_t>(
        {"OnSendResponse", SOURCE, __LINE__}, [this] { return log_; }, iis::RQ_NOTIFICATION_CONTINUE,
        [&]() -> int32_t {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "%s: OnSendResponse",
                             request_.toString().c_str());
            if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_2)) {
                QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_2, "%s: debugIISExperimental2, making OnSendResponse a no-op",
                                 request_.toString().c_str());
                return iis::RQ_NOTIFICATION_CONTINUE;
            }
            if (!beginDone_) {
                const int32_t result = handleBeginRequest(context, provider);
                // Any other result means that the begin step answered the request itself, and the
                // server must be told so.
                if (result != iis::RQ_NOTIFICATION_CONTINUE) return result;
            }
            if (isWebSocketRequest()) return iis::RQ_NOTIFICATION_CONTINUE;
            // Built at the first send and kept, so that the filters can carry state from one send
            // to the next.
            if (request_.getFilterChain().isEmpty()) {
                request_.getFilterChain().append(
                    std::make_unique<ws::filter::WrappingFilter>(std::make_unique<ws::filter::SlidingFragment>()));
                request_.getFilterChain().append(
                    std::make_unique<ws::filter::WrappingFilter>(std::make_unique<ws::filter::LookaheadFragment>()));
            }
            iis::HttpResponse* serverResponse = context->GetResponse();
            // Suppressed headers mean that the handler writes status line and headers itself as
            // part of the body, so they have to be read from the chunks instead of the server's
            // response object.
            if (serverResponse != nullptr && serverResponse->GetHeadersSuppressed() && headWrapper_ == nullptr) {
                QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, "%s: Creating HttpFilterWrapper",
                                 request_.toString().c_str());
                auto wrapper = std::make_unique<ws::filter::HttpFilterWrapper>(log_);
                // A borrowed pointer: the filter chain owns the wrapper, so it must not be deleted
                // through headWrapper_.
                headWrapper_ = wrapper.get();
                request_.getFilterChain().append(std::move(wrapper));
            }
            // The flag is tested first so that the response and its cache policy are not queried
            // just for a log line.
            if (ws::isDebugFlagSet(ws::WebserverDebugFlags::DEBUG_REQUESTS) && serverResponse != nullptr) {
                const iis::RawResponse* raw = serverResponse->GetRawResponse();
                iis::HttpCachePolicy* cache = serverResponse->GetCachePolicy();
                QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                                 "OnSendResponse. URI: %s Query: %s. chunk count: %d, response is%s cached",
                                 util::maskQuerySecrets(request_.getUrl().getPath()).c_str(),
                                 util::maskQuerySecrets(request_.getUrl().getQuery()).c_str(),
                                 raw != nullptr ? static_cast<int>(raw->entityChunkCount) : 0,
                                 cache != nullptr && cache->IsCached() ? "" : "n't");
            }
            // A response served from the kernel cache would bypass this module, and later requests
            // for it would go unseen.
            if (serverResponse != nullptr) serverResponse->DisableKernelCache(KERNEL_CACHE_DISABLED_BY_AGENT);
            context_ = context;
            try {
                // The flag is set on each send that is followed by another; a send without it is
                // the last.
                const bool moreData = (provider->GetFlags() & iis::HTTP_SEND_RESPONSE_FLAG_MORE_DATA) != 0;
                processResponseChunks(moreData);
                // Reported once, with the last send, when it is settled whether anything was
                // injected. Requests whose extension was not looked at are left out.
                if (extensionChecked_ && !moreData && decisions_ != nullptr) {
                    decisions_->reportInjection(extension_, request_.isInjected());
                }
            } catch (const std::exception& e) {
                util::Log::logAt(log_, util::Log::SEVERE, "Exception %s in OnSendResponse: %s", typeid(e).name(),
                                 e.what());
            }
            return iis::RQ_NOTIFICATION_CONTINUE;
        });
}

// Handles the chunks of one send: wrap them in a fragment, read the handler's own head if there is
// one, settle the headers, filter the body, then count the bytes. Headers come before the body
// because a filter may depend on what they decide.
void IIS7Request::processResponseChunks(bool moreData) {
    iis::HttpResponse* serverResponse = response();
    if (serverResponse == nullptr) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_INJECTION, "%s: Ignoring empty response",
                         request_.toString().c_str());
        return;
    }
    // Declared before the fragment that uses it, so it is destroyed after it. With no flag set the
    // fragment gets a null allocator. The blocks belong to the context, this request or the stored
    // context and not to the allocator, so they outlast this send.
    std::unique_ptr<CustomAllocator> allocator;
    if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_7)) {
        QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_7, "%s: debugIISExperimental7, using TopLevelContextAllocator",
                         request_.toString().c_str());
        allocator = std::make_unique<TopLevelContextAllocator>(context_);
    } else if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_8)) {
        QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_8, "%s: debugIISExperimental8, using VectorAllocator on request",
                         request_.toString().c_str());
        allocator = std::make_unique<VectorAllocator>(buffers_);
    } else if (ws::isDebugFlagSet(DEBUG_EXPERIMENTAL_9)) {
        QV_REQUEST_DEBUG(log_, DEBUG_EXPERIMENTAL_9,
                         "%s: debugIISExperimental9, using VectorAllocator on stored context",
                         request_.toString().c_str());
        // A request without a stored context (a child) keeps the blocks itself, until its end.
        allocator =
            std::make_unique<VectorAllocator>(storedContext_ != nullptr ? storedContext_->getBuffers() : buffers_);
    }
    IIS7DataFragment fragment(context_, moreData, log_, allocator.get());
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "[debugTraffic] %s: processing chunks: %s",
                     request_.toString().c_str(), fragment.describeChunks().c_str());
    // Declared after the fragment, so the wrapper lets go of it before it is destroyed.
    InnerFragmentScope scope(headWrapper_, &fragment);
    // Must come before the steps below, which ask whether the head is complete and read its
    // headers.
    if (headWrapper_ != nullptr) headWrapper_->readCurrentFragment();
    request_.captureRequestParameters();
    // A head the handler writes itself answers for the response's headers once it is whole.
    if (headWrapper_ == nullptr || headWrapper_->isHeadComplete() || !moreData) request_.onResponseHeaders();
    // Without injection or a removed Accept-Encoding the chunks skip the filter chain.
    if (request_.getCompressionHandler().isAcceptEncodingRemoved() || request_.isInjecting())
        request_.processResponseFragment(fragment);
    if (headWrapper_ != nullptr) {
        // Waits for the whole head, or for the last send if the head never becomes whole, because
        // until then the wrapper does not answer for headers.
        if (!moreData || headWrapper_->isHeadComplete()) request_.captureResponse();
        // Comes last, because the steps above may still set headers or the status in the wrapper.
        headWrapper_->commit();
    }
    // Taken after filtering, so it is the length of the fragment as the filters left it.
    const int64_t sum = fragment.getLength();
    ws::WebserverSensor& sensor = request_.getWebserverSensor();
    // Bytes count for the request only while the sensor wants them; the server-wide traffic below
    // is added regardless.
    if (sensor.isCapturing() && sensor.capturesBytes() && !sensor.isBlocked()) {
        bytesSent_ += static_cast<uint64_t>(sum);
        // The top-level request reports this sum from getBytesSent in place of its own count.
        if (mainRequest_ != nullptr) mainRequest_->bytesOfChildren_ += sum;
    }
    if (moduleContext_->getMetrics() != nullptr) moduleContext_->getMetrics()->addTraffic(sum);
}

int32_t IIS7Request::OnMapPath(iis::HttpContext* context, iis::HttpEventProvider*) {
    // Kept here, unlike in the handlers that only log, so that the destructor can still name the
    // URL if neither begin nor send follows.
    context_ = context;
    return logOnly("OnMapPath %s");
}

// The format must contain exactly one %s, which receives the request's description.
int32_t IIS7Request::logOnly(const char* format) {
    // The whole of the notifications that only log: their guard.
    return util::guardEntry<int32_t>(
        {"logOnly", SOURCE, __LINE__}, [this] { return log_; }, iis::RQ_NOTIFICATION_CONTINUE,
        [&] {
            if (ws::isDebugFlagSet(ws::WebserverDebugFlags::DEBUG_MODULE))
                QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_MODULE, format, request_.toString().c_str());
            return iis::RQ_NOTIFICATION_CONTINUE;
        });
}

// The handler's name becomes its log text: OnEndRequest logs with the format "OnEndRequest %s".
#define QV_LOGGING_HANDLER(name) \
    int32_t IIS7Request::name(iis::HttpContext*, iis::HttpEventProvider*) { return logOnly(#name " %s"); }
QV_LOGGING_HANDLER(OnPostBeginRequest)
QV_LOGGING_HANDLER(OnAuthenticateRequest)
QV_LOGGING_HANDLER(OnPostAuthenticateRequest)
QV_LOGGING_HANDLER(OnAuthorizeRequest)
QV_LOGGING_HANDLER(OnPostAuthorizeRequest)
QV_LOGGING_HANDLER(OnResolveRequestCache)
QV_LOGGING_HANDLER(OnMapRequestHandler)
QV_LOGGING_HANDLER(OnAcquireRequestState)
QV_LOGGING_HANDLER(OnPreExecuteRequestHandler)
QV_LOGGING_HANDLER(OnExecuteRequestHandler)
QV_LOGGING_HANDLER(OnPostExecuteRequestHandler)
QV_LOGGING_HANDLER(OnLogRequest)
QV_LOGGING_HANDLER(OnEndRequest)
QV_LOGGING_HANDLER(OnAsyncCompletion)
QV_LOGGING_HANDLER(OnCustomRequestNotification)
#undef QV_LOGGING_HANDLER

void IIS7Request::Dispose() { delete this; }

util::String IIS7Request::getHost() {
    iis::HttpRequest* request = context_ != nullptr ? context_->GetRequest() : nullptr;
    const iis::RawRequest* raw = request != nullptr ? request->GetRawRequest() : nullptr;
    if (raw == nullptr) return util::String();
    return wide(raw->cookedUrl.host, raw->cookedUrl.hostLength);
}

void IIS7Request::addSetCookieHeader(const util::String& value) {
    if (headWrapper_ != nullptr) {
        headWrapper_->setResponseHeader("Set-Cookie", value);
        return;
    }
    iis::HttpResponse* serverResponse = response();
    if (serverResponse == nullptr) return;
    // An overlong cookie is dropped whole with a warning, not cut; the length is passed on as 16
    // bits below.
    if (value.length() > MAX_SET_COOKIE_LENGTH) {
        util::Log::logAt(log_, util::Log::WARNING, "Could not set header %s to a value of length %d", "Set-Cookie",
                         value.length());
        return;
    }
    // The last argument, false, adds the header without replacing, since the application's own
    // Set-Cookie headers must survive beside this one.
    serverResponse->SetHeader("Set-Cookie", value.c_str(), static_cast<uint16_t>(value.length()), false);
}

// The version word holds the major version in its low half and the minor in its high half, so 0x7
// is 7.0 and 0x50007 is 7.5. IIS supports WebSockets from 8.0 on; on the older two an upgrade
// request is treated as an ordinary one.
bool IIS7Request::isWebSocketRequest() {
    const uint32_t version = moduleContext_->getServerVersion();
    return request_.isWebSocketRequest() && version != 0x7 && version != 0x50007;
}

// Returns true for a header that is present but empty; when it is missing, value keeps what the
// caller put there.
bool IIS7Request::getRequestHeader(const char* name, util::String& value) {
    if (context_ == nullptr || context_->GetRequest() == nullptr) return false;
    uint16_t length = 0;
    const char* found = context_->GetRequest()->GetHeader(name, &length);
    if (found != nullptr) value = text(found, length);
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: get request header '%s': '%s'",
                     request_.toString().c_str(), name,
                     found != nullptr ? util::maskDebugHeaderValue(name, value.c_str()).c_str() : "<n/a>");
    return found != nullptr;
}

bool IIS7Request::getResponseHeader(const char* name, util::String& value) {
    bool found = false;
    if (headWrapper_ != nullptr) {
        // Before the head is complete a header counts as not found, even if its line has already
        // arrived.
        found = headWrapper_->isHeadComplete() && headWrapper_->getResponseHeader(name, value);
    } else {
        iis::HttpResponse* serverResponse = response();
        if (serverResponse == nullptr) return false;
        uint16_t length = 0;
        const char* raw = serverResponse->GetHeader(name, &length);
        if (raw != nullptr) value = text(raw, length);
        found = raw != nullptr;
    }
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: get response header '%s': '%s'",
                     request_.toString().c_str(), name,
                     found ? util::maskDebugHeaderValue(name, value.c_str()).c_str() : "<n/a>");
    return found;
}

void IIS7Request::setRequestHeader(const char* name, const util::String& value) {
    if (context_ == nullptr || context_->GetRequest() == nullptr) return;
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: set request header '%s' to '%s'",
                     request_.toString().c_str(), name, util::maskDebugHeaderValue(name, value.c_str()).c_str());
    iis::HttpRequest* request = context_->GetRequest();
    // The old value is removed first in every case. An empty value therefore means removal, and a
    // value that is too long leaves the request without the header.
    request->DeleteHeader(name);
    if (value.isEmpty()) return;
    if (value.length() > MAX_HEADER_LENGTH) {
        util::Log::logAt(log_, util::Log::WARNING, "Could not set header %s to a value of length %d", name,
                         value.length());
        return;
    }
    request->SetHeader(name, value.c_str(), static_cast<uint16_t>(value.length()), false);
}

// Goes through three filters before the server's response is touched: the head wrapper takes the
// call if there is one, a change without effect is skipped, and a cached response is left alone
// unless a debug flag forces the change.
void IIS7Request::setResponseHeader(const char* name, const util::String& value) {
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: set response header '%s' to '%s'",
                     request_.toString().c_str(), name, util::maskDebugHeaderValue(name, value.c_str()).c_str());
    if (headWrapper_ != nullptr) {
        // Content-Length is the wrapper's, unless a direct response writes the head anew.
        if (directResponse_ || !isContentLength(name)) headWrapper_->setResponseHeader(name, value);
        return;
    }
    iis::HttpResponse* serverResponse = response();
    if (serverResponse == nullptr) return;
    uint16_t length = 0;
    const char* current = serverResponse->GetHeader(name, &length);
    // An empty value asks for removal and changes something only if the header exists. Otherwise a
    // missing header or a different value is a change: "gzip" over "gzip" is none, "gzip" over
    // "br" is one.
    const bool changes =
        value.isEmpty() ? current != nullptr : current == nullptr || !text(current, length).equals(value);
    if (!changes) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: setting response header '%s: %s' is a no-op", request_.toString().c_str(), name,
                         util::maskDebugHeaderValue(name, value.c_str()).c_str());
        return;
    }
    iis::HttpCachePolicy* cache = serverResponse->GetCachePolicy();
    // The caller gets no sign that the header was dropped; the debug log is the one trace of it.
    if (cache != nullptr && cache->IsCached()) {
        if (!ws::isDebugFlagSet(DEBUG_FORCE_CACHED_SET_RESPONSE_HEADER)) {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                             "%s: disregarding set response header since response comes from cache (header='%s', "
                             "value='%s')",
                             request_.toString().c_str(), name,
                             util::maskDebugHeaderValue(name, value.c_str()).c_str());
            return;
        }
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: WARNING: will set response header although response comes from cache (header='%s', "
                         "value='%s')",
                         request_.toString().c_str(), name, util::maskDebugHeaderValue(name, value.c_str()).c_str());
    }
    // Unlike in setRequestHeader, a value that is too long leaves the existing header in place,
    // because nothing is deleted beforehand.
    if (value.isEmpty()) {
        serverResponse->DeleteHeader(name);
    } else if (value.length() <= MAX_HEADER_LENGTH) {
        serverResponse->SetHeader(name, value.c_str(), static_cast<uint16_t>(value.length()), true);
    } else {
        util::Log::logAt(log_, util::Log::WARNING, "Could not set header %s to a value of length %d", name,
                         value.length());
    }
}

void IIS7Request::removeRequestHeader(const char* name) {
    if (context_ == nullptr || context_->GetRequest() == nullptr) return;
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: discarding request header '%s'",
                     request_.toString().c_str(), name);
    context_->GetRequest()->DeleteHeader(name);
}

void IIS7Request::removeResponseHeader(const char* name) {
    QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_TRAFFIC, "%s: discarding response header '%s'",
                     request_.toString().c_str(), name);
    if (headWrapper_ != nullptr) {
        // Removal is an empty value to the wrapper, with the same exception for Content-Length as
        // in setResponseHeader.
        if (directResponse_ || !isContentLength(name)) headWrapper_->setResponseHeader(name, util::String());
        return;
    }
    iis::HttpResponse* serverResponse = response();
    if (serverResponse != nullptr) serverResponse->DeleteHeader(name);
}

// The form for a complete answer: with no more data to come the response is also flushed.
bool IIS7Request::writeResponse(const uint8_t* bytes, int64_t length) { return writeResponse(bytes, length, false); }

// Writes a body the agent produced itself. With a head wrapper the bytes are copied into it and
// nothing is sent here; otherwise they go straight to the server, preceded by a head built as text
// when the server writes none.
bool IIS7Request::writeResponse(const uint8_t* bytes, int64_t length, bool moreData) {
    if (bytes == nullptr || length <= 0) return true;
    if (headWrapper_ != nullptr) {
        headWrapper_->setBody(util::ByteString(bytes, length));
        return true;
    }
    iis::HttpResponse* serverResponse = response();
    if (serverResponse == nullptr) return false;
    std::string head;
    // With headers suppressed the server sends just the body, so the status line and headers must
    // be part of it: "HTTP/1.1 404 Not Found", the headers one per line, then an empty line.
    if (serverResponse->GetHeadersSuppressed()) {
        uint16_t status = 0;
        uint16_t subStatus = 0;
        serverResponse->GetStatus(&status, &subStatus);
        head = "HTTP/1.1 " + std::to_string(status) + " " + ws::Request::statusText(status).c_str() + "\r\n";
        const iis::RawResponse* raw = serverResponse->GetRawResponse();
        if (raw != nullptr) {
            for (uint16_t i = 0; i < raw->unknownHeaderCount; ++i) {
                const iis::UnknownHeader& header = raw->unknownHeaders[i];
                head.append(header.name, header.nameLength).append(": ");
                head.append(header.rawValue, header.rawValueLength).append("\r\n");
            }
            for (int32_t i = 0; i < iis::HTTP_HEADER_RESPONSE_MAXIMUM; ++i) {
                const iis::KnownHeader& header = raw->knownHeaders[i];
                if (header.rawValueLength == 0) continue;
                head.append(iis::RESPONSE_HEADER_NAMES[i]).append(": ");
                head.append(header.rawValue, header.rawValueLength).append("\r\n");
            }
        }
        head.append("\r\n");
    }
    // The server writes memory chunks of at most 4 GiB each.
    std::vector<iis::DataChunk> chunks;
    // The head has to be the first chunk. The chunk points into the string, so head must not
    // change until the write has returned.
    if (!head.empty()) {
        chunks.push_back(
            iis::DataChunk{iis::DATA_CHUNK_FROM_MEMORY, head.data(), static_cast<uint32_t>(head.size()), -1, 0, 0});
    }
    chunks.push_back(iis::DataChunk{iis::DATA_CHUNK_FROM_MEMORY, const_cast<uint8_t*>(bytes),
                                    static_cast<uint32_t>(length), -1, 0, 0});
    uint32_t sent = 0;
    bool completion = false;
    // The first false makes the write synchronous, so the caller's bytes are needed no longer than
    // this call.
    if (serverResponse->WriteEntityChunks(chunks.data(), static_cast<uint16_t>(chunks.size()), false, moreData, &sent,
                                          &completion) != iis::S_OK) {
        return false;
    }
    // The last piece is pushed out at once instead of waiting in the server's buffers; the debug
    // flag turns this off.
    if (!moreData && !ws::isDebugFlagSet(DEBUG_SUPPRESS_SPECIAL_RESPONSE_FLUSH)) {
        serverResponse->Flush(false, false, &sent, &completion);
    }
    return true;
}

bool IIS7Request::setResponseStatus(int32_t status) {
    if (headWrapper_ != nullptr) {
        headWrapper_->setStatus(status, ws::Request::statusText(status));
        return true;
    }
    iis::HttpResponse* serverResponse = response();
    // The range is checked before the cast to 16 bits, which would turn a value outside it into
    // another status.
    if (serverResponse == nullptr || status < 0 || status > MAX_STATUS) return false;
    const iis::HRESULT result = serverResponse->SetStatus(
        static_cast<uint16_t>(status), ws::Request::statusText(status).c_str(), 0, iis::S_OK, nullptr, false);
    if (result < 0) {
        // Tells the server about the failure through the begin step's provider, which is null if
        // that step has not run.
        if (provider_ != nullptr) provider_->SetErrorStatus(result);
        return false;
    }
    return true;
}

// An estimate: ALL_RAW holds the headers but not the request line, whose parts are added with
// fixed amounts for what lies between them. With 100 characters of headers, GET, "/a" and "x=1"
// this gives 100 + 4 + 2 + 5 + 13 = 124, and without the query 119.
int64_t IIS7Request::getRequestHeadersSize() {
    const util::String& query = request_.getUrl().getQuery();
    return serverVariable("ALL_RAW").length() + (getMethod().length() + 1) + request_.getUrl().getPath().length() +
           (query.isEmpty() ? 0 : query.length() + 2) + 13;
}

// The declared length, not the bytes read: a request without a Content-Length, such as a chunked
// one, gives 0.
int64_t IIS7Request::getRequestBodySize() {
    int64_t length = 0;
    if (!util::String::parseLong(serverVariable("CONTENT_LENGTH").c_str(), length)) return 0;
    return length;
}

// A size left by a child wins, because the child's response is what the client received. Next
// comes the handler's own head, and last the estimate from the server's response.
int64_t IIS7Request::getResponseHeadersSize() {
    const int64_t fromChild = headerSizeOfChild_.load();
    if (fromChild > 0) return fromChild;
    if (headWrapper_ != nullptr) {
        if (!headWrapper_->isHeadComplete()) return 0;
        const int64_t length = headWrapper_->getContentLength();
        // Content-Length is counted apart from the head size: "Content-Length: " and the line end
        // are 18 characters, so a length of 1234 adds 18 + 4 = 22. A negative length adds nothing.
        return headWrapper_->getHeadSize() + (length >= 0 ? 18 + digits(length) : 0);
    }
    iis::HttpResponse* serverResponse = response();
    const int64_t size =
        estimateResponseHeadersSize(serverResponse != nullptr ? serverResponse->GetRawResponse() : nullptr);
    // Stored without a check, so with several children the latest size stands.
    if (mainRequest_ != nullptr) mainRequest_->headerSizeOfChild_.store(size);
    return size;
}

// The children's bytes replace this request's own count and are not added to it. For a
// handler-written head the wrapper's body length is used, since the bytes of the sends include
// that head.
int64_t IIS7Request::getBytesSent() {
    const int64_t children = bytesOfChildren_.load();
    if (children > 0) return children;
    return headWrapper_ != nullptr ? headWrapper_->getBodyLength() : static_cast<int64_t>(bytesSent_);
}

// Passing capacity as the limit is what keeps the copy within the buffer. An empty body, one that
// is too large and a failed read all give -1.
int64_t IIS7Request::readRequestBody(uint8_t* buffer, int64_t capacity) {
    util::ByteString body;
    if (readRequestBody(body, capacity) != BODY_READ) return -1;
    std::memcpy(buffer, body.data(), static_cast<size_t>(body.size()));
    return body.size();
}

// Takes the whole body or nothing: out is assigned only on success. The bytes are not put back as
// capturePostBody does, so the application can no longer read them afterwards.
int32_t IIS7Request::readRequestBody(util::ByteString& out, int64_t maximalSize) {
    iis::HttpRequest* request = context_ != nullptr ? context_->GetRequest() : nullptr;
    const uint32_t remaining = request != nullptr ? request->GetRemainingEntityBytes() : 0;
    if (remaining == 0) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS, "Request body is unexpectedly empty: %s",
                         request_.toString().c_str());
        return BODY_FAILED;
    }
    if (static_cast<int64_t>(remaining) > maximalSize) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "Request body size of %lu B exceeds the maximal acceptable size of %lld B: %s",
                         static_cast<unsigned long>(remaining), static_cast<long long>(maximalSize),
                         request_.toString().c_str());
        // The oversized body is still read to its end and thrown away, so that none of it is left
        // unread. A body of 200000 bytes takes at least four pieces of 65536.
        std::unique_ptr<uint8_t[]> piece(new uint8_t[DRAIN_PIECE]);
        for (;;) {
            uint32_t received = 0;
            bool pending = false;
            if (request->ReadEntityBody(piece.get(), DRAIN_PIECE, false, &received, &pending) < 0 || received == 0) {
                break;
            }
        }
        return BODY_TOO_LARGE;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[remaining]);
    uint32_t read = 0;
    while (read < remaining) {
        uint32_t received = 0;
        bool pending = false;
        const iis::HRESULT result =
            request->ReadEntityBody(buffer.get() + read, remaining - read, false, &received, &pending);
        if (result < 0) {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                             "Unable to retrieve request body (hr: 0x%x): %s", static_cast<unsigned>(result),
                             request_.toString().c_str());
            return BODY_FAILED;
        }
        // The body ended before its announced length; a partial body counts as a failure here.
        if (received == 0) {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                             "Unexpected end of request, expected %lu B: %s", static_cast<unsigned long>(remaining),
                             request_.toString().c_str());
            return BODY_FAILED;
        }
        read += received;
    }
    out = util::ByteString(buffer.get(), read);
    return BODY_READ;
}

// Splits the raw header block at line ends and each line at its first colon: "Accept: text/html"
// gives "Accept" and "text/html". Lines without a name or with nothing after the colon, such as
// "X-Empty:", are left out.
void IIS7Request::getRequestHeaders(ws::HeaderList& headers) {
    util::StringTokenizer lines(serverVariable("ALL_RAW"), util::String("\n\r"), false, true);
    while (lines.hasMoreTokens()) {
        const util::String line = lines.nextToken();
        const int32_t colon = line.indexOf(':');
        if (colon < 1 || colon >= line.length() - 1) continue;
        util::String value = line.substring(colon + 1);
        value.trim();
        headers.emplace_back(line.substring(0, colon), value);
    }
}

// Appends to the list: first the headers the server has no fixed slot for, then the known ones
// that have a value. With a head wrapper the list comes from the handler's own head.
void IIS7Request::getResponseHeaders(ws::HeaderList& headers) {
    if (headWrapper_ != nullptr) {
        headWrapper_->getHeaders(headers);
        return;
    }
    iis::HttpResponse* serverResponse = response();
    const iis::RawResponse* raw = serverResponse != nullptr ? serverResponse->GetRawResponse() : nullptr;
    if (raw == nullptr) {
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "enumerateResponseHeaders: response does not contain headers!");
        return;
    }
    for (uint16_t i = 0; i < raw->unknownHeaderCount; ++i) {
        const iis::UnknownHeader& header = raw->unknownHeaders[i];
        headers.emplace_back(text(header.name, header.nameLength), text(header.rawValue, header.rawValueLength));
    }
    for (int32_t i = 0; i < iis::HTTP_HEADER_RESPONSE_MAXIMUM; ++i) {
        const iis::KnownHeader& header = raw->knownHeaders[i];
        if (header.rawValueLength > 0) {
            headers.emplace_back(iis::RESPONSE_HEADER_NAMES[i], text(header.rawValue, header.rawValueLength));
        }
    }
}

bool IIS7Request::beginDirectResponse() {
    if (context_ == nullptr) return false;
    // Must precede the writing, or the agent's own answer would come back into OnSendResponse and
    // be processed as the application's.
    context_->DisableNotifications(iis::RQ_SEND_RESPONSE, iis::RQ_SEND_RESPONSE);
    if (headWrapper_ == nullptr) {
        iis::HttpResponse* serverResponse = response();
        if (serverResponse == nullptr) return false;
        // Drops the status, headers and body set so far, so the answer starts from nothing; a
        // handler's own head is rewritten through the wrapper instead.
        serverResponse->Clear();
    }
    // From now on setResponseHeader and removeResponseHeader may change Content-Length in the
    // wrapper too.
    directResponse_ = true;
    return true;
}

// A status of 0 means that none has been propagated. A top-level request reports its child's
// status if there is one; a child reads its own and shares it through the top-level request.
int32_t IIS7Request::getResponseStatus() {
    const uint16_t fromChild = statusOfChild_.load();
    if (fromChild != 0) return fromChild;
    uint16_t status = 0;
    uint16_t subStatus = 0;
    iis::HttpResponse* serverResponse = response();
    if (serverResponse != nullptr) serverResponse->GetStatus(&status, &subStatus);
    if (mainRequest_ != nullptr) {
        // Here the first child to store a status wins, and later children report that one in place
        // of their own.
        const uint16_t fromMain = mainRequest_->statusOfChild_.load();
        if (fromMain != 0) {
            QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                             "captureResponseCode: propagating status code from main to sub request");
            return fromMain;
        }
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "captureResponseCode: propagating status code from sub to main request");
        mainRequest_->statusOfChild_.store(status);
    }
    return status;
}

// Read once and kept. Without a context nothing is marked as read, so a later call can still fetch
// it.
util::String IIS7Request::getMethod() {
    if (!methodRead_ && context_ != nullptr) {
        method_ = serverVariable("REQUEST_METHOD");
        methodRead_ = true;
    }
    return method_;
}

util::String IIS7Request::getClientIp(const util::ArrayList<util::String>& headerNames) {
    // The kept address serves calls made without a context; while there is one, the headers are
    // looked up anew each time.
    if (!clientIp_.isEmpty() && context_ == nullptr) return clientIp_;
    util::String address;
    ws::listedHeader(*this, headerNames, address);
    // None of the listed headers gave an address, so the peer of the connection is taken, which
    // may be a proxy.
    if (address.isEmpty()) address = serverVariable("REMOTE_ADDR");
    clientIp_ = address;
    return address;
}

}  // namespace technology::iis
