// One Apache request record as the server's side of its Request: headers from the record's
// input and output tables, sizes estimated from them, the body read through the request's input
// filters, host and client address, and the hooks' steps of the request's life (post-read,
// fixups, handler, log-transaction) with its sub-requests and redirects.
//
// The object lives in the request's pool: create places it there, stores it in the module's
// per-request slot and registers a clean-up that runs the destructor when the pool goes (the
// pool owns the memory). The object owns its lists, not the filters or requests they point to.
// Every server call goes through the server function table.
//
// Threads: used on the request's server thread only.
#pragma once

#include "technology/webserver/Request.h"
#include "technology/webserver/ServerRequest.h"
#include "technology/webserver/apache/ServerFunctions.h"
#include "util/ArrayList.h"
#include "util/ByteString.h"
#include "util/String.h"

namespace technology::apache {

class ApacheRequest final : public ws::ServerRequest {
public:
    // readRequestBody's answers.
    static constexpr int32_t BODY_READ = 0;
    static constexpr int32_t BODY_UNAVAILABLE = 1;
    static constexpr int32_t BODY_TOO_LARGE = 3;

    // The object of record in the slot of module (null: none); module may be null.
    static ApacheRequest* of(request_rec* record, const module* module);
    // Placed in the record's pool, stored in module's slot of the record.
    static ApacheRequest* create(request_rec* record, ws::SubAgentCore& core, const module* module);

    ApacheRequest(request_rec* record, ws::SubAgentCore& core, const module* module);
    ~ApacheRequest();

    ws::Request& getRequest() { return request_; }

    util::String getHost() override;
    util::String getMethod() override;
    bool isInternalDummyConnection() override;
    ws::Request* getMainRequest() override;
    ws::Request* getPreviousRequest() override;
    util::String getProxyUrl() override;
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
    int64_t getBytesSent() override { return bytesSent_; }
    // At most capacity bytes through the input filters; 0 for a request without a body, -1 when
    // the filters failed before giving any.
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) override;
    bool beginDirectResponse() override { return true; }
    bool writeResponse(const uint8_t* bytes, int64_t length) override;
    void endDirectResponse() override {}
    // The module's ETag filter writes the entity tag from the quirk headers.
    bool setsEntityTagLate() override { return true; }
    bool returnsConditionalEntityTag() override { return true; }

    // The request proxied to a web socket.
    bool isWebSocketRequest() const { return webSocketProxy_; }
    bool isProxyRequest();
    // The URL from the record, then the request started.
    void startRequest(int64_t startTime);
    // The bytes sent taken from the record, then the request finished.
    void finishRequest();

    // The body of at most maximum bytes: BODY_READ with 1 to maximum bytes, BODY_UNAVAILABLE when
    // nothing came, BODY_TOO_LARGE when more came.
    int32_t readRequestBody(util::ByteString& body, int64_t maximum);

    // The hooks' steps.
    void onPostReadRequest();
    void onFixups();
    // OK (0) when the agent answered the request itself, else DECLINED.
    int onHandler();
    void onLogTransaction();

    // The injection filter's work on one response brigade: the response headers, then the body
    // through the request's filter chain while the request injects; the brigade passes on.
    apr_status_t filterBrigade(ap_filter_t* filter, apr_bucket_brigade* brigade);

    void addOutputFilter(ap_filter_t* filter);
    void addInputFilter(ap_filter_t* filter);
    void forgetOutputFilter(ap_filter_t* filter);
    void forgetInputFilter(ap_filter_t* filter);

    request_rec* getRecord() const { return record_; }
    bool isStarted() const { return started_; }
    bool isInjectionTakenCareOf() const { return injectionTakenCareOf_; }
    ap_filter_t* getInjectionFilter() const { return injectionFilter_; }
    void setInjectionFilter(ap_filter_t* filter) { injectionFilter_ = filter; }

private:
    static apr_status_t destroy(void* object);
    void attachToMainRequest();
    ApacheRequest* mainObject();
    // Reads into buffer behind the bytes already there, at most capacity in all; the count.
    int64_t readThroughInputFilters(uint8_t* buffer, int64_t capacity);
    void destroyBody();

    bool injectionTakenCareOf_ = false;
    bool started_ = false;
    int64_t bytesSent_ = -1;
    util::String clientAddress_;
    util::String clientAddressNames_;  // the header names clientAddress_ was found with, each ended by '\n'
    ap_filter_t* injectionFilter_ = nullptr;
    bool webSocketProxy_ = false;
    request_rec* record_;
    const module* module_;
    util::ArrayList<ap_filter_t*> outputFilters_;
    util::ArrayList<ApacheRequest*> subRequests_;
    util::ArrayList<ap_filter_t*> inputFilters_;
    ws::Request request_;
};

}  // namespace technology::apache
