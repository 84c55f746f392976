// The IIS module's request object: one per request, made by the module factory and handed to the
// server as the request's module. It is the server's side of its Request, answered from the
// server's request context, and drives the Request at begin-request and send-response. A child
// request (one the server executes for another request) finds its top-level request through the
// stored context that request registered, and hands it its response bytes, header size and
// status.
// The POST body is read for parameter capture and given back to the server whole.
//
// Threads: the server calls one request's notifications one after the other; a child request may
// write into its top-level request's child fields while that one exists (atomic fields).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/host/Iis.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/ServerRequest.h"
#include "util/ArrayList.h"
#include "util/ByteString.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws::filter {
class HttpFilterWrapper;
}

namespace technology::iis {

class IIS7ModuleContext;
class InjectionMentalist;

// The name of a known response header by its index; empty for another index.
const char* responseHeaderName(int32_t index);
// What the raw response's head will take on the wire, estimated from its parts.
int64_t estimateResponseHeadersSize(const platform::host::iis::RawResponse* response);

class IIS7Request final : public ws::ServerRequest, public platform::host::iis::HttpModule {
public:
    // Results of readRequestBody.
    static constexpr int32_t BODY_READ = 0;
    static constexpr int32_t BODY_FAILED = 1;
    static constexpr int32_t BODY_TOO_LARGE = 3;
    // The most bytes of query and POST parameters captured.
    static constexpr int32_t CAPTURE_LIMIT = 20000;
    // Header values up to these lengths are set.
    static constexpr int32_t MAX_HEADER_LENGTH = 65535;
    static constexpr int32_t MAX_SET_COOKIE_LENGTH = 65534;
    static constexpr int32_t MAX_STATUS = 65534;

    // The server owns it once registered and releases it at the end of the top-level request.
    class StoredContext final : public platform::host::iis::HttpStoredContext {
    public:
        StoredContext(util::Log* log, IIS7Request* request) : log_(log), buffers_(16), request_(request) {}
        void CleanupStoredContext() override;
        IIS7Request* getRequest() const { return request_.load(); }
        void forgetRequest() { request_.store(nullptr); }
        // Blocks freed when the server releases the stored context.
        util::ArrayList<uint8_t*>& getBuffers() { return buffers_; }

    private:
        ~StoredContext();
        util::Log* log_;
        util::ArrayList<uint8_t*> buffers_;
        std::atomic<IIS7Request*> request_;
    };

    // context and decisions are the factory's (decisions may be null).
    IIS7Request(platform::host::iis::HttpModuleId moduleId, IIS7ModuleContext* context, InjectionMentalist* decisions);
    ~IIS7Request() override;

    // Server notifications.
    int32_t OnBeginRequest(platform::host::iis::HttpContext* context,
                           platform::host::iis::HttpEventProvider* provider) override;
    int32_t OnSendResponse(platform::host::iis::HttpContext* context,
                           platform::host::iis::SendResponseProvider* provider) override;
    int32_t OnMapPath(platform::host::iis::HttpContext* context,
                      platform::host::iis::HttpEventProvider* provider) override;
    int32_t OnPostBeginRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnAuthenticateRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnPostAuthenticateRequest(platform::host::iis::HttpContext*,
                                      platform::host::iis::HttpEventProvider*) override;
    int32_t OnAuthorizeRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnPostAuthorizeRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnResolveRequestCache(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnMapRequestHandler(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnAcquireRequestState(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnPreExecuteRequestHandler(platform::host::iis::HttpContext*,
                                       platform::host::iis::HttpEventProvider*) override;
    int32_t OnExecuteRequestHandler(platform::host::iis::HttpContext*,
                                    platform::host::iis::HttpEventProvider*) override;
    int32_t OnPostExecuteRequestHandler(platform::host::iis::HttpContext*,
                                        platform::host::iis::HttpEventProvider*) override;
    int32_t OnLogRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnEndRequest(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnAsyncCompletion(platform::host::iis::HttpContext*, platform::host::iis::HttpEventProvider*) override;
    int32_t OnCustomRequestNotification(platform::host::iis::HttpContext*,
                                        platform::host::iis::HttpEventProvider*) override;
    void Dispose() override;

    ws::Request& getRequest() { return request_; }

    // The server's answers to the request.
    util::String getHost() override;
    util::String getMethod() override;
    bool isInternalDummyConnection() override { return false; }
    ws::Request* getMainRequest() override { return mainRequest_ != nullptr ? &mainRequest_->request_ : nullptr; }
    ws::Request* getPreviousRequest() override { return nullptr; }
    util::String getProxyUrl() override { return util::String(); }
    util::String getClientIp(const util::ArrayList<util::String>& headerNames) override;
    bool getRequestHeader(const char* name, util::String& value) override;
    bool getResponseHeader(const char* name, util::String& value) override;
    void setRequestHeader(const char* name, const util::String& value) override;
    void setResponseHeader(const char* name, const util::String& value) override;
    void removeRequestHeader(const char* name) override;
    void removeResponseHeader(const char* name) override;
    void addSetCookieHeader(const util::String& value) override;
    void getRequestHeaders(ws::HeaderList& headers) override;
    void getResponseHeaders(ws::HeaderList& headers) override;
    int32_t getResponseStatus() override;
    bool setResponseStatus(int32_t status) override;
    int64_t getRequestHeadersSize() override;
    int64_t getRequestBodySize() override;
    int64_t getResponseHeadersSize() override;
    int64_t getBytesSent() override;
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) override;
    bool beginDirectResponse() override;
    bool writeResponse(const uint8_t* bytes, int64_t length) override;
    void endDirectResponse() override { directResponse_ = false; }
    bool setsEntityTagLate() override { return false; }
    bool returnsConditionalEntityTag() override { return false; }

    // A web socket request on a server version that has them.
    bool isWebSocketRequest();

    int32_t handleBeginRequest(platform::host::iis::HttpContext* context,
                               platform::host::iis::HttpEventProvider* provider);
    // Writes data to the client as part of a direct response; false when the server refused.
    bool writeResponse(const uint8_t* bytes, int64_t length, bool moreData);
    // BODY_READ with the body in out, BODY_FAILED, or BODY_TOO_LARGE (the body drained).
    int32_t readRequestBody(util::ByteString& out, int64_t maximalSize);
    // One send of the response: the entity's chunks through the filter chain (a head the handler
    // wrote split off first), the parameters and response headers captured, the bytes counted
    // (for a child also into its top-level request, and into the metrics).
    void processResponseChunks(bool moreData);
    // The stage for a response that carries its own head; null for the others.
    ws::filter::HttpFilterWrapper* getHeadWrapper() const { return headWrapper_; }

    const util::String& getExtension() const { return extension_; }
    bool isExtensionChecked() const { return extensionChecked_; }
    bool isBeginDone() const { return beginDone_; }
    StoredContext* getStoredContext() const { return storedContext_; }
    // Blocks freed with the request object.
    util::ArrayList<uint8_t*>& getBuffers() { return buffers_; }

private:
    void capturePostBody(platform::host::iis::HttpContext* context);
    void setupCompressionHeader(const util::String& path);
    util::String serverVariable(const char* name);
    platform::host::iis::HttpResponse* response();
    int32_t logOnly(const char* format);

    StoredContext* storedContext_ = nullptr;
    InjectionMentalist* decisions_;
    util::String clientIp_;
    bool directResponse_ = false;
    util::Log* log_;
    platform::host::iis::HttpContext* context_ = nullptr;
    platform::host::iis::HttpEventProvider* provider_ = nullptr;
    util::String method_;
    bool methodRead_ = false;
    uint64_t bytesSent_ = 0;
    bool beginDone_ = false;
    util::String extension_;
    bool extensionChecked_ = false;
    platform::host::iis::HttpModuleId moduleId_;
    IIS7Request* mainRequest_ = nullptr;
    std::atomic<int64_t> bytesOfChildren_{0};
    std::atomic<int64_t> headerSizeOfChild_{0};
    std::atomic<uint16_t> statusOfChild_{0};
    ws::filter::HttpFilterWrapper* headWrapper_ = nullptr;  // owned by the filter chain
    IIS7ModuleContext* moduleContext_;
    util::ArrayList<uint8_t*> buffers_;
    ws::Request request_;
};

}  // namespace technology::iis
