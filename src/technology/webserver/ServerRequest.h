// What only the server can tell about one request, or do to it: the request's and the response's
// headers, status and sizes, the body read from the client, the client's address, writing a
// response of the sub-agent's own, and the server's requests around this one. A server module
// implements it; the module's Request runs the request's life over it.
//
// Threads: as the Request over it.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::ws {

class Request;

using HeaderList = std::vector<std::pair<util::String, util::String>>;

class ServerRequest {
public:
    // The request's host (Apache adds ":port" unless the port is 80).
    virtual util::String getHost() = 0;
    // The method as the client sent it.
    virtual util::String getMethod() = 0;
    // The server's own connection to itself (Apache's internal dummy connection).
    virtual bool isInternalDummyConnection() = 0;
    // The Request of the server's request that this one serves (a sub-request's main request);
    // null when none.
    virtual Request* getMainRequest() = 0;
    // The Request of the request this one follows internally (a redirect's first); null when none.
    virtual Request* getPreviousRequest() = 0;
    // The URL the server proxies the request to; empty when it does not proxy it.
    virtual util::String getProxyUrl() = 0;
    // The first listed header present and not empty (listedHeader), else the server's address of
    // the client.
    virtual util::String getClientIp(const util::ArrayList<util::String>& headerNames) = 0;

    // False when absent.
    virtual bool getRequestHeader(const char* name, util::String& value) = 0;
    virtual bool getResponseHeader(const char* name, util::String& value) = 0;
    // An empty value removes the header.
    virtual void setRequestHeader(const char* name, const util::String& value) = 0;
    virtual void setResponseHeader(const char* name, const util::String& value) = 0;
    virtual void removeRequestHeader(const char* name) = 0;
    virtual void removeResponseHeader(const char* name) = 0;
    // One more "Set-Cookie" header with value.
    virtual void addSetCookieHeader(const util::String& value) = 0;
    virtual void getRequestHeaders(HeaderList& headers) = 0;
    virtual void getResponseHeaders(HeaderList& headers) = 0;

    virtual int32_t getResponseStatus() = 0;
    // False when the server refused the status.
    virtual bool setResponseStatus(int32_t status) = 0;
    virtual int64_t getRequestHeadersSize() = 0;
    virtual int64_t getRequestBodySize() = 0;
    virtual int64_t getResponseHeadersSize() = 0;
    virtual int64_t getBytesSent() = 0;
    // Bytes read, -1 on failure.
    virtual int64_t readRequestBody(uint8_t* buffer, int64_t capacity) = 0;

    // A response of the sub-agent's own: begun (false when the server cannot), written, ended.
    virtual bool beginDirectResponse() = 0;
    virtual bool writeResponse(const uint8_t* bytes, int64_t length) = 0;
    virtual void endDirectResponse() = 0;

    // The module's late header filter writes the response's entity tag from the quirk headers
    // (the server sets its own after the agent saw the response's headers): the agent leaves the
    // tag as the server has it and hands the marked one to that filter instead of marking it.
    virtual bool setsEntityTagLate() = 0;
    // A marked entity tag of a conditional request goes back to the client through the late
    // header filter (see setsEntityTagLate).
    virtual bool returnsConditionalEntityTag() = 0;

protected:
    ServerRequest() = default;
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;
    ~ServerRequest() = default;
};

// The first of names that is a request header present and not empty, cut at its first ","; false
// (value empty) when none is.
bool listedHeader(ServerRequest& server, const util::ArrayList<util::String>& names, util::String& value);

}  // namespace technology::ws
