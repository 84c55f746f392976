/*
 * Plays an HTTP server module for the tests: handle reads one request per connection, runs it
 * through the sub-agent's Request, forwards it to the origin and answers the client. FrontRequest
 * holds the headers, sizes and status of that exchange, and the sub-agent reads and changes them
 * through the ServerRequest methods. The request phase has to finish before forward sends the
 * headers on, and the filter chain has to be complete before the body is cut into BodyFragment
 * pieces. finishRequest comes last, after bytesSent is known.
 */
#include "FrontEnd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/base/LoopbackHttp.h"
#include "technology/webserver/CompressionHandler.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/ServerRequest.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/filter/AutoHtmlInjector.h"
#include "technology/webserver/filter/DataFragment.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"

namespace testsupport {

namespace {

using Headers = HttpHeaders;

// Upper bound for both bodies: a longer request is dropped unanswered, and reading from the origin
// stops once this much has arrived.
constexpr size_t MAX_BODY = 4 * 1024 * 1024;

bool sameName(const std::string& a, const char* b) { return util::String(a.c_str()).equalsIgnoreCase(b); }

std::string findHeader(const Headers& headers, const char* name) {
    for (const auto& header : headers) {
        if (sameName(header.first, name)) return header.second;
    }
    return std::string();
}

// An empty value means removal, and the remove methods of FrontRequest rely on that. Only the
// first header of that name is replaced or erased; a name not yet present is added at the end.
void putHeader(Headers& headers, const char* name, const util::String& value) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (sameName(it->first, name)) {
            if (value.isEmpty()) {
                headers.erase(it);
            } else {
                it->second = value.c_str();
            }
            return;
        }
    }
    if (!value.isEmpty()) headers.emplace_back(name, value.c_str());
}

// A piece of the response body held in memory.
class BodyFragment : public technology::ws::filter::DataFragmentWithLength {
public:
    BodyFragment(std::string data, bool last) : data_(std::move(data)), last_(last) {}
    int64_t getLength() override { return static_cast<int64_t>(data_.size()); }
    // The offset counts from the start of the piece the last read returned, unlike
    // injectRelativeFragment, whose position counts from the start of the fragment. After reads of
    // bytes 0 to 3 and 4 to 7, offset 1 inserts at 5.
    void insertAt(int64_t offset, const util::String& text) override {
        data_.insert(clamp(read_ + offset), text.c_str(), static_cast<size_t>(text.length()));
    }
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override {
        data_.insert(clamp(position), reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
    }
    void setMarker(int64_t, const util::String&) override { unexpected("setMarker"); }
    void setSlidingMarker(int64_t) override { unexpected("setSlidingMarker"); }
    void clearSlidingMarker() override {}
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override {}
    // Cuts only: clamp keeps a position beyond the end at the current size, so resize never pads
    // with zero bytes.
    void truncate(int64_t position) override { data_.resize(clamp(position)); }
    // length is the buffer's capacity going in and the count of copied bytes coming out. With 10
    // bytes held and a capacity of 4, the calls give 4, 4 and 2 bytes with read_ at 0, 4 and 8;
    // the next one sets length to 0 and returns false.
    bool read(uint8_t* buffer, int64_t& length) override {
        if (next_ >= data_.size() || length <= 0) {
            length = 0;
            return false;
        }
        const size_t n = std::min(static_cast<size_t>(length), data_.size() - next_);
        std::memcpy(buffer, data_.data() + next_, n);
        read_ = static_cast<int64_t>(next_);
        next_ += n;
        length = static_cast<int64_t>(n);
        return true;
    }
    bool replace(const util::ByteString& bytes) override {
        data_.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
        return true;
    }
    bool containsEndOfStream() override { return last_; }
    const std::string& data() const { return data_; }

private:
    // Keeps any position inside the data: negative becomes 0, and one past the end becomes the
    // size, which string insert still accepts as appending.
    size_t clamp(int64_t position) const {
        if (position < 0) return 0;
        return std::min(static_cast<size_t>(position), data_.size());
    }
    static void unexpected(const char* operation) {
        std::fprintf(stderr, "Unexpected call to BodyFragment::%s\n", operation);
    }
    std::string data_;
    bool last_;
    size_t next_ = 0;
    int64_t read_ = 0;
};

// The server's side of one request: the client's request, the origin's response, the sizes; the
// agent's Request over it through "->".
class FrontRequest : public technology::ws::ServerRequest {
public:
    // request_ is declared last, so the header lists and other fields already exist when Request
    // receives this object, and they outlive it on destruction.
    FrontRequest(technology::ws::SubAgentCore& core, std::string host)
        : host_(std::move(host)), request_(core, *this) {}

    technology::ws::Request* operator->() { return &request_; }

    util::String getHost() override { return host_.c_str(); }
    util::String getMethod() override { return method.c_str(); }
    bool isInternalDummyConnection() override { return false; }
    technology::ws::Request* getMainRequest() override { return nullptr; }
    technology::ws::Request* getPreviousRequest() override { return nullptr; }
    util::String getProxyUrl() override { return util::String(); }
    util::String getClientIp(const util::ArrayList<util::String>& headerNames) override {
        util::String address;
        technology::ws::listedHeader(*this, headerNames, address);
        return address;
    }
    // Appends instead of replacing, since a response may set several cookies, each in a header of
    // its own.
    void addSetCookieHeader(const util::String& value) override {
        responseHeaders.emplace_back("Set-Cookie", value.c_str());
    }
    bool getRequestHeader(const char* name, util::String& value) override { return find(requestHeaders, name, value); }
    bool getResponseHeader(const char* name, util::String& value) override {
        return find(responseHeaders, name, value);
    }
    void setRequestHeader(const char* name, const util::String& value) override {
        putHeader(requestHeaders, name, value);
    }
    void setResponseHeader(const char* name, const util::String& value) override {
        putHeader(responseHeaders, name, value);
    }
    void removeRequestHeader(const char* name) override { setRequestHeader(name, util::String()); }
    void removeResponseHeader(const char* name) override { setResponseHeader(name, util::String()); }
    // Only a direct response (the sub-agent answering a special request) writes here.
    bool writeResponse(const uint8_t* bytes, int64_t length) override {
        if (!direct) return false;
        directBody.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return true;
    }
    // Starts the sub-agent's own answer from nothing: earlier response headers go, and 200 stands
    // unless setResponseStatus changes it. writeResponse refuses bytes until this has been called.
    bool beginDirectResponse() override {
        direct = true;
        responseHeaders.clear();
        status = 200;
        return true;
    }
    bool setResponseStatus(int32_t value) override {
        status = value;
        return true;
    }
    int64_t getRequestHeadersSize() override { return requestHeadSize; }
    int64_t getRequestBodySize() override { return static_cast<int64_t>(requestBody.size()); }
    int64_t getResponseHeadersSize() override { return responseHeadSize; }
    int64_t getBytesSent() override { return bytesSent; }
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) override {
        const size_t n = std::min(requestBody.size(), static_cast<size_t>(capacity));
        std::memcpy(buffer, requestBody.data(), n);
        return static_cast<int64_t>(n);
    }
    void getRequestHeaders(technology::ws::HeaderList& list) override { copy(requestHeaders, list); }
    void getResponseHeaders(technology::ws::HeaderList& list) override { copy(responseHeaders, list); }
    int32_t getResponseStatus() override { return status; }
    void endDirectResponse() override {}
    bool setsEntityTagLate() override { return false; }
    bool returnsConditionalEntityTag() override { return false; }

    std::string method;
    std::string target;
    Headers requestHeaders;
    std::string requestBody;
    int64_t requestHeadSize = 0;
    Headers responseHeaders;
    // A gateway error until an origin's status line has been parsed, so a failed forward needs no
    // status of its own.
    int32_t status = 502;
    std::string reason = "Bad Gateway";
    int64_t responseHeadSize = -1;
    int64_t bytesSent = 0;
    bool direct = false;
    std::string directBody;

private:
    static bool find(const Headers& headers, const char* name, util::String& value) {
        for (const auto& header : headers) {
            if (sameName(header.first, name)) {
                value = header.second.c_str();
                return true;
            }
        }
        return false;
    }
    static void copy(const Headers& headers, technology::ws::HeaderList& list) {
        for (const auto& header : headers) list.emplace_back(header.first.c_str(), header.second.c_str());
    }
    std::string host_;
    technology::ws::Request request_;
};

// Gives a connected socket that the caller must close, or -1 after closing its own.
int connectOrigin(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether body holds a whole chunked stream, up to the end of its trailer.
bool chunkedComplete(const std::string& body) {
    // For 5 CRLF hello CRLF 0 CRLF CRLF: the size line at 0 gives 5, at moves to 3 and then past
    // the data and its CRLF to 10; the zero size there moves at to 13, where the empty line ends
    // the trailer.
    size_t at = 0;
    while (true) {
        const size_t line = body.find("\r\n", at);
        if (line == std::string::npos) return false;
        // strtoull stops at the first character that is no hexadecimal digit, so a chunk extension
        // after the size is ignored.
        const unsigned long long size = std::strtoull(body.c_str() + at, nullptr, 16);
        at = line + 2;
        if (size == 0) break;
        // Testing the size against MAX_BODY first keeps the sum after it from wrapping around; the
        // 2 is the CRLF that closes the chunk's data.
        if (size > MAX_BODY || body.size() < at + size + 2) return false;
        at += static_cast<size_t>(size) + 2;
    }
    while (true) {
        const size_t end = body.find("\r\n", at);
        if (end == std::string::npos) return false;
        if (end == at) return true;
        at = end + 2;
    }
}

// Sends the request on and reads the whole answer, its body as framed; false when the origin
// failed. The origin's connection stays persistent (an origin answers "Connection: close"
// without chunks), so the body ends where its framing says.
bool forward(FrontRequest& request, uint16_t originPort, std::string& body) {
    const int fd = connectOrigin(originPort);
    if (fd < 0) return false;
    std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& header : request.requestHeaders) {
        // These two speak for the client's own connection; passing on a Connection: close would
        // end the persistent connection the reading below counts on.
        if (sameName(header.first, "Connection") || sameName(header.first, "Keep-Alive")) continue;
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "\r\n" + request.requestBody;
    std::string head;
    std::string rest;
    bool ok = sendAll(fd, out) && readHttpHead(fd, head, rest);
    const std::string statusLine = ok ? parseHttpHead(head, request.responseHeaders) : std::string();
    const size_t space = statusLine.find(' ');
    ok = ok && space != std::string::npos;
    if (ok) {
        // From HTTP/1.1 304 Not Modified this takes 304, and the reason is what follows the second
        // space; a status line without one leaves it empty.
        request.status = std::atoi(statusLine.c_str() + space + 1);
        const size_t second = statusLine.find(' ', space + 1);
        request.reason = second == std::string::npos ? std::string() : statusLine.substr(second + 1);
        const bool chunked = sameName(findHeader(request.responseHeaders, "Transfer-Encoding"), "chunked");
        const std::string length = findHeader(request.responseHeaders, "Content-Length");
        // Such answers have no body even when they announce a Content-Length, as one to HEAD may,
        // so waiting for those bytes would block.
        const bool bodiless = request.method == "HEAD" || request.status == 204 || request.status == 304;
        const size_t expected =
            length.empty() ? MAX_BODY : static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10));
        char buffer[8192];
        ssize_t n;
        // rest may already hold body bytes that arrived with the head, so recv comes last in the
        // condition and is not called when the body is complete. Without a length or chunks the
        // body ends when the origin closes or the cap is reached; a failed recv ends it too.
        while (!bodiless && rest.size() < std::min(expected, MAX_BODY) && !(chunked && chunkedComplete(rest)) &&
               (n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            rest.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok) return false;
    request.responseHeadSize = static_cast<int64_t>(head.size() + 2);
    body = rest;
    return true;
}

// A request that cannot be read or parsed, is too long or breaks off returns without an answer.
// The steps depend on their order: URL and setup words first, then startRequest, parameters, a
// possible direct answer, forwarding, filters and capture.
void handle(technology::ws::SubAgentCore& core, int client, const FrontEndSettings& settings, uint16_t port) {
    std::string head;
    std::string rest;
    if (!readHttpHead(client, head, rest)) return;
    Headers headers;
    const std::string requestLine = parseHttpHead(head, headers);
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    std::string host = findHeader(headers, "Host");
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);

    FrontRequest request(core, host);
    request.method = requestLine.substr(0, first);
    request.target = requestLine.substr(first + 1, second - first - 1);
    request.requestHeaders = headers;
    request.requestHeadSize = static_cast<int64_t>(head.size() + 2);
    const size_t length =
        static_cast<size_t>(std::strtoull(findHeader(headers, "Content-Length").c_str(), nullptr, 10));
    if (length > MAX_BODY) return;
    char buffer[8192];
    while (rest.size() < length) {
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        rest.append(buffer, static_cast<size_t>(n));
    }
    request.requestBody = rest.substr(0, length);
    const size_t question = request.target.find('?');
    request->getUrl().setScheme("http");
    request->getUrl().setPath(request.target.substr(0, question).c_str());
    if (question != std::string::npos) request->getUrl().setQuery(request.target.substr(question + 1).c_str());

    // Read from the unchanged copy, then taken out of the request before startRequest, so that
    // neither the sub-agent nor the origin gets it.
    const std::string setup = findHeader(headers, "X-Front-Setup");
    putHeader(request.requestHeaders, "X-Front-Setup", util::String());
    const bool tagging = !settings.tag.empty() && setup.find("untouched") == std::string::npos;

    request->startRequest(-1);
    // Has to come before captureRequestParameters, which would otherwise run without the body's
    // parameters.
    if (request->isCapturingPostParameters()) request->appendPostParameters(request.requestBody.c_str());
    request->captureRequestParameters();
    // The module's handler hook: the sub-agent answers its own requests.
    if (request->answerSpecialRequest()) {
        request->captureResponse();
        // The reason field still says Bad Gateway here, because no origin was asked, so the text
        // is derived from the status.
        const std::string reason = technology::ws::Request::statusText(request.status).c_str();
        std::string out = "HTTP/1.1 " + std::to_string(request.status) + " " + reason + "\r\n";
        for (const auto& header : request.responseHeaders) out += header.first + ": " + header.second + "\r\n";
        out += "Connection: close\r\n\r\n" + request.directBody;
        // Counted only when the whole answer went out; finishRequest comes after it so that
        // getBytesSent has the final number.
        if (sendAll(client, out)) request.bytesSent = static_cast<int64_t>(out.size());
        request->finishRequest();
        return;
    }
    technology::ws::CompressionHandler& compression = request->getCompressionHandler();
    // With a tag the front end plays the sensor's decision; otherwise the sensor has enabled the
    // handler when it means to inject.
    if (tagging && setup.find("keep-encoding") == std::string::npos) compression.enable();
    // With a tag and keep-encoding the client's header goes to the origin as it came; without a
    // tag this runs whatever the words say.
    if (!tagging || setup.find("keep-encoding") == std::string::npos) compression.prepareAcceptEncoding();

    std::string body;
    if (!forward(request, settings.originPort, body)) {
        request.responseHeaders = {{"Content-Type", "text/plain"}};
        body = "origin failed\n";
    }
    namespace filter = technology::ws::filter;
    filter::FilterChain& chain = request->getFilterChain();
    // The module's own layers in front of the request's stages.
    chain.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::SlidingFragment>()));
    chain.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::LookaheadFragment>()));
    if (tagging) {
        // no-recompress turns the first argument off. The call appends the request's stages, so it
        // has to come before the injector, which belongs at the end.
        request->setupResponseFilters(setup.find("no-recompress") == std::string::npos, false);
        chain.append(std::make_unique<filter::AutoHtmlInjector>(core.getLog(), settings.tag.c_str(), false));
    }
    // Without a tag the sensor decides here and sets up the request's stages and its injector.
    request->onResponseHeaders();
    // The request runs its chain while it injects or compresses; otherwise a module whose sensor
    // injects runs the chain until it has decided, the length then unknown.
    const bool throughRequest = compression.isAcceptEncodingRemoved() || request->isInjecting();
    // The injector may lengthen the body, so the origin's length can no longer be promised to the
    // client.
    if (tagging && !throughRequest) putHeader(request.responseHeaders, "Content-Length", util::String());
    std::string sent;
    if (throughRequest || tagging) {
        bool deciding = true;
        // With 10 bytes and a fragmentSize of 7 this gives bytes 0 to 6 and 7 to 9, the second
        // piece being last. An empty body still makes one empty, last fragment, so the filters see
        // the end of the stream. fragmentSize must be above 0, since the loop advances by it.
        for (size_t at = 0; at < body.size() || at == 0; at += static_cast<size_t>(settings.fragmentSize)) {
            const bool last = at + static_cast<size_t>(settings.fragmentSize) >= body.size();
            BodyFragment fragment(body.substr(at, static_cast<size_t>(settings.fragmentSize)), last);
            if (throughRequest) {
                request->processResponseFragment(fragment);
            } else if (deciding && chain.head() != nullptr) {
                // Once the chain answers anything but NEED_MORE_DATA it has decided, and the
                // remaining fragments pass unprocessed.
                deciding = chain.head()->process(&fragment) == filter::DataStreamFilter::NEED_MORE_DATA;
            }
            // Taken after the filters ran, since they change the fragment's data in place.
            sent += fragment.data();
            if (last) break;
        }
    } else {
        sent = body;
    }
    request->captureResponse();
    std::string out = "HTTP/1.1 " + std::to_string(request.status) + " " + request.reason + "\r\n";
    for (const auto& header : request.responseHeaders) {
        // The origin's connection headers are dropped because the client's connection ends after
        // this answer, which the line added below announces.
        if (sameName(header.first, "Connection") || sameName(header.first, "Keep-Alive")) continue;
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + sent;
    if (sendAll(client, out)) request.bytesSent = static_cast<int64_t>(out.size());
    request->finishRequest();
}

}  // namespace

bool serveFrontEnd(technology::ws::SubAgentCore& core, const FrontEndSettings& settings) {
    return serveOnLoopback(settings.portFile, settings.releaseFile, settings.seconds,
                           [&](int client, uint16_t port) { handle(core, client, settings, port); });
}

}  // namespace testsupport
