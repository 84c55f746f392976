/*
 * Imitates a web server hosting one native module, with in-memory requests and responses in place
 * of real ones. A Worker registers the module, then run() takes a FakeContext through the
 * notifications the module asked for, with an application function producing the response in the
 * middle. The module must be registered before run(), otherwise only the application runs.
 * serveFront puts the same path behind a loopback socket: each connection is parsed into a
 * context, run with echoApplication and answered by wireResponse.
 */
#include "support/IisDriver.h"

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
#include <new>
#include <strings.h>

namespace testsupport::iis {

namespace {

// GetRawResponse uses the position in this table as the index into knownHeaders, so the order must
// match the host's numbering of response headers.
const char* const KNOWN_RESPONSE_HEADERS[host::HTTP_HEADER_RESPONSE_MAXIMUM] = {
    "Cache-Control",    "Connection",        "Date",          "Keep-Alive", "Pragma",
    "Trailer",          "Transfer-Encoding", "Upgrade",       "Via",        "Warning",
    "Allow",            "Content-Length",    "Content-Type",  "Content-Encoding", "Content-Language",
    "Content-Location", "Content-Md5",       "Content-Range", "Expires",    "Last-Modified",
    "Accept-Ranges",    "Age",               "Etag",          "Location",   "Proxy-Authenticate",
    "Retry-After",      "Server",            "Set-Cookie",    "Vary",       "Www-Authenticate",
};

// As a signed result this is negative, so a caller testing for a value below zero sees a failure.
constexpr host::HRESULT UNKNOWN_VARIABLE = static_cast<host::HRESULT>(0x80070585);

// HTTP header names compare without regard to case.
bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Each char becomes one UTF-16 unit with no decoding, which is exact for ASCII text.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Returns the first match. The pointer leads into the stored string, so it holds only until that
// header is changed or the list is modified.
const char* find(Headers& headers, const char* name, uint16_t* length) {
    for (auto& header : headers) {
        if (sameName(header.first, name)) {
            if (length != nullptr) *length = static_cast<uint16_t>(header.second.size());
            return header.second.c_str();
        }
    }
    return nullptr;
}

// Removes every header of that name, not just the first.
void remove(Headers& headers, const char* name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const std::pair<std::string, std::string>& h) { return sameName(h.first, name); }),
                  headers.end());
}

// With replace, the first header of that name keeps its place and takes the new value, and later
// ones of the same name are dropped: a=1, b=2, a=3 with a set to 9 becomes a=9, b=2. Without
// replace, or when the name is absent, the header is appended, which is how repeated headers
// arise.
void set(Headers& headers, const char* name, const char* value, uint16_t length, bool replace) {
    // Built from the length, so value need not end in a null character.
    const std::string text(value, length);
    if (replace) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (sameName(it->first, name)) {
                it->second = text;
                // Erasing starts behind it, so the entry just updated is not touched.
                headers.erase(std::remove_if(it + 1, headers.end(),
                                             [&](const std::pair<std::string, std::string>& h) {
                                                 return sameName(h.first, name);
                                             }),
                              headers.end());
                return;
            }
        }
    }
    headers.emplace_back(name, text);
}

}  // namespace

FakeRequest::FakeRequest(const std::string& url, std::string requestBody) : body(std::move(requestBody)) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', start);
    const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t question = target.find('?');
    path = target.substr(0, question);
    query = question == std::string::npos ? std::string() : target.substr(question + 1);
    fullUrl_ = widen(url);
    host_ = widen(authority);
    path_ = widen(path);
    // The wide query keeps its question mark while the narrow one drops it: ?x=1 against x=1.
    // Without a question mark both are empty.
    query_ = question == std::string::npos ? std::u16string() : widen(target.substr(question));
    // The cooked URL borrows the buffers of the member strings, so it is filled after them and
    // they must not change afterwards.
    raw_.cookedUrl = host::CookedUrl{fullUrl_.c_str(), host_.c_str(), static_cast<uint16_t>(host_.size()),
                                     path_.c_str(), query_.c_str()};
}

const char* FakeRequest::GetHeader(const char* name, uint16_t* valueLength) {
    return find(headers, name, valueLength);
}

host::HRESULT FakeRequest::SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) {
    set(headers, name, value, valueLength, replace);
    return host::S_OK;
}

host::HRESULT FakeRequest::DeleteHeader(const char* name) {
    remove(headers, name);
    return host::S_OK;
}

uint32_t FakeRequest::GetRemainingEntityBytes() {
    // Counts inserted bytes not yet read plus the unread part of the body.
    return static_cast<uint32_t>(inserted.size() + body.size() - consumed);
}

// Inserted bytes are handed out before the body, and one call never mixes the two. With 3 inserted
// bytes and a buffer of 10, the first call returns 3 and the next one starts on the body.
host::HRESULT FakeRequest::ReadEntityBody(void* buffer, uint32_t bufferSize, bool, uint32_t* bytesReceived,
                                          bool* completionPending) {
    // Counted before the configured failure is checked, so failed reads are included.
    ++readCalls;
    *bytesReceived = 0;
    if (completionPending != nullptr) *completionPending = false;
    if (readFailure != host::S_OK) return readFailure;
    auto* out = static_cast<char*>(buffer);
    size_t n = std::min<size_t>(bufferSize, inserted.size());
    if (n > 0) {
        std::memcpy(out, inserted.data(), n);
        inserted.erase(0, n);
    } else {
        n = std::min<size_t>(bufferSize, body.size() - consumed);
        std::memcpy(out, body.data() + consumed, n);
        consumed += n;
    }
    *bytesReceived = static_cast<uint32_t>(n);
    // Zero bytes is reported as end of file, so a caller sees the end on the call after the last
    // data.
    return n == 0 ? host::ERROR_HANDLE_EOF_RESULT : host::S_OK;
}

host::HRESULT FakeRequest::InsertEntityBody(void* buffer, uint32_t bufferSize) {
    // Goes in front of anything inserted earlier, so the latest insertion is read first. The bytes
    // are copied, and the caller may reuse its buffer.
    inserted.insert(0, static_cast<const char*>(buffer), bufferSize);
    return host::S_OK;
}

std::string FakeRequest::readWholeBody() {
    std::string all;
    char buffer[4096];
    while (GetRemainingEntityBytes() > 0) {
        uint32_t received = 0;
        // Stops on a failure and also on a read that brings nothing, since the remaining count
        // would then never reach zero. What was read so far is still returned.
        if (ReadEntityBody(buffer, sizeof(buffer), false, &received, nullptr) < 0 || received == 0) break;
        all.append(buffer, received);
    }
    return all;
}

// Rebuilds the raw view from the current status, headers and entity on each call. It borrows their
// buffers, so a pointer from an earlier call must not be used once this runs again or the response
// is modified.
host::RawResponse* FakeResponse::GetRawResponse() {
    raw_ = host::RawResponse{};
    raw_.statusCode = status;
    raw_.reason = reason.c_str();
    raw_.reasonLength = static_cast<uint16_t>(reason.size());
    unknown_.clear();
    for (const auto& header : headers) {
        int32_t known = -1;
        for (int32_t i = 0; i < host::HTTP_HEADER_RESPONSE_MAXIMUM; ++i) {
            if (sameName(header.first, KNOWN_RESPONSE_HEADERS[i])) known = i;
        }
        // A length of zero marks a known slot as still free. With two non-empty Set-Cookie headers
        // the first takes the slot and the second goes to the unknown list under its full name.
        if (known >= 0 && raw_.knownHeaders[known].rawValueLength == 0) {
            raw_.knownHeaders[known] = host::KnownHeader{static_cast<uint16_t>(header.second.size()),
                                                         header.second.c_str()};
        } else {
            unknown_.push_back(host::UnknownHeader{static_cast<uint16_t>(header.first.size()),
                                                   static_cast<uint16_t>(header.second.size()), header.first.c_str(),
                                                   header.second.c_str()});
        }
    }
    // Taken after the loop, because adding entries can move the vector's storage.
    raw_.unknownHeaderCount = static_cast<uint16_t>(unknown_.size());
    raw_.unknownHeaders = unknown_.data();
    chunks_.clear();
    // One memory chunk per entity piece, pointing straight at the piece's bytes without a copy.
    for (std::string& piece : entity_) {
        chunks_.push_back(host::DataChunk{host::DATA_CHUNK_FROM_MEMORY, piece.data(),
                                          static_cast<uint32_t>(piece.size()), -1, 0, 0});
    }
    raw_.entityChunkCount = static_cast<uint16_t>(chunks_.size());
    raw_.entityChunks = chunks_.data();
    return &raw_;
}

const char* FakeResponse::GetHeader(const char* name, uint16_t* valueLength) {
    return find(headers, name, valueLength);
}

host::HRESULT FakeResponse::SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) {
    set(headers, name, value, valueLength, replace);
    return host::S_OK;
}

host::HRESULT FakeResponse::DeleteHeader(const char* name) {
    remove(headers, name);
    return host::S_OK;
}

void FakeResponse::GetStatus(uint16_t* statusCode, uint16_t* subStatus) {
    *statusCode = status;
    if (subStatus != nullptr) *subStatus = 0;
}

host::HRESULT FakeResponse::SetStatus(uint16_t statusCode, const char* reasonText, uint16_t, host::HRESULT,
                                      const char16_t*, bool) {
    // A configured failure leaves the status and reason as they were.
    if (setStatusResult < 0) return setStatusResult;
    status = statusCode;
    reason = reasonText != nullptr ? reasonText : "";
    return host::S_OK;
}

// Drops the headers and the entity but keeps the status, the reason and the bytes already in
// written.
void FakeResponse::Clear() {
    headers.clear();
    entity_.clear();
    ++clears;
}

// Bytes go to written, apart from the entity, and wireResponse later places them after it. Only
// memory chunks are accepted; another type ends the call with an error, with the chunks before it
// already appended.
host::HRESULT FakeResponse::WriteEntityChunks(host::DataChunk* chunks, uint16_t count, bool, bool, uint32_t* bytesSent,
                                              bool* completionExpected) {
    uint32_t sent = 0;
    for (uint16_t i = 0; i < count; ++i) {
        if (chunks[i].type != host::DATA_CHUNK_FROM_MEMORY) return host::E_INVALIDARG;
        written.append(static_cast<const char*>(chunks[i].buffer), chunks[i].bufferLength);
        sent += chunks[i].bufferLength;
    }
    if (bytesSent != nullptr) *bytesSent = sent;
    if (completionExpected != nullptr) *completionExpected = false;
    return host::S_OK;
}

host::HRESULT FakeResponse::Flush(bool, bool, uint32_t* bytesSent, bool* completionExpected) {
    // A flush is only counted; no data moves and nothing is left pending.
    ++flushes;
    if (bytesSent != nullptr) *bytesSent = 0;
    if (completionExpected != nullptr) *completionExpected = false;
    return host::S_OK;
}

std::string FakeResponse::header(const std::string& name) const {
    std::string value;
    bool found = false;
    for (const auto& h : headers) {
        if (!sameName(h.first, name.c_str())) continue;
        if (found) value += "\n";
        value += h.second;
        found = true;
    }
    return found ? value : "<none>";
}

std::string FakeResponse::entity() const {
    std::string all;
    for (const std::string& piece : entity_) all += piece;
    return all;
}

FakeContext::FakeContext(std::unique_ptr<FakeRequest> request, FakeContext* parent)
    : request_(std::move(request)), parent_(parent) {}

FakeContext::~FakeContext() {
    // A context stored by a module is told to clean up when the request's context ends, so the
    // module must not release it itself while it is stored.
    for (auto& entry : stored_) entry.second->CleanupStoredContext();
}

// Climbs the parent links, so a child leads to the outermost request and a top-level context
// returns itself.
host::HttpContext* FakeContext::GetRootContext() {
    FakeContext* root = this;
    while (root->parent_ != nullptr) root = root->parent_;
    return root;
}

void* FakeContext::AllocateRequestMemory(uint32_t size) {
    if (allocationFails) return nullptr;
    // The block is kept by the context, and the caller does not free it.
    memory_.emplace_back(new uint8_t[size]);
    return memory_.back().get();
}

// Bits only accumulate. Of these, run() consults just RQ_SEND_RESPONSE.
void FakeContext::DisableNotifications(uint32_t notifications, uint32_t) { disabledNotifications |= notifications; }

host::HRESULT FakeContext::GetServerVariable(const char* name, const char** value, uint32_t* valueLength) {
    const auto it = serverVariables.find(name);
    // An unknown name leaves both outputs untouched.
    if (it == serverVariables.end()) return UNKNOWN_VARIABLE;
    *value = it->second.c_str();
    *valueLength = static_cast<uint32_t>(it->second.size());
    return host::S_OK;
}

host::HttpStoredContext* FakeContext::GetModuleContext(host::HttpModuleId moduleId) {
    const auto it = stored_.find(moduleId);
    return it == stored_.end() ? nullptr : it->second;
}

host::HRESULT FakeContext::SetModuleContext(host::HttpStoredContext* context, host::HttpModuleId moduleId) {
    // One context per module: a second is refused and the first stays stored, so the refused one
    // is not cleaned up by this object.
    if (stored_.count(moduleId) != 0) return static_cast<host::HRESULT>(0x800700B7);  // already exists
    stored_[moduleId] = context;
    return host::S_OK;
}

host::HttpModuleId FakeRegistration::getId() {
    // Lets a test drive a module through an allocation failure during registration.
    if (outOfMemory) throw std::bad_alloc();
    // The address itself is the identifier.
    return &moduleIdentity;
}

host::HRESULT FakeRegistration::SetRequestNotifications(host::HttpModuleFactory* moduleFactory,
                                                        uint32_t requestNotifications,
                                                        uint32_t postRequestNotifications) {
    // On a configured failure nothing is recorded; the factory stays unset and run() then behaves
    // as if there were no module.
    if (notificationsResult < 0) return notificationsResult;
    factory = moduleFactory;
    mask = requestNotifications;
    postMask = postRequestNotifications;
    return host::S_OK;
}

// Records each request as the notification in hexadecimal, an equals sign and the alias:
// notification 16 with HIGH becomes 10=HIGH. A null priority leaves the part after the sign empty.
host::HRESULT FakeRegistration::SetPriorityForRequestNotification(uint32_t requestNotification,
                                                                  const char16_t* priority) {
    // Eight hexadecimal digits, the sign and the terminator need 10 characters, so 16 suffice for
    // any 32-bit value.
    char text[16];
    std::snprintf(text, sizeof(text), "%x=", requestNotification);
    std::string alias;
    for (const char16_t* c = priority; c != nullptr && *c != 0; ++c) alias += static_cast<char>(*c);
    priorities.push_back(text + alias);
    return priorityResult;
}

Worker::~Worker() {
    // The factory gets Terminate once, at the end of the worker, and only if registration stored
    // one.
    if (registration_.factory != nullptr) registration_.factory->Terminate();
}

host::HRESULT Worker::registerModule(const RegisterModuleFunction& registerModule) {
    return registerModule(version_, &registration_, &server_);
}

// Creates a module for this one request, raises the notifications in the order below, and disposes
// of it at the end. The return value is the status of the begin notification alone; later statuses
// only decide whether the request goes on.
int32_t Worker::run(FakeContext& context, const Application& application) {
    host::HttpModule* module = nullptr;
    if (registration_.factory != nullptr) registration_.factory->GetHttpModule(&module, nullptr);
    // Without a factory, or when the factory supplies no module, the application still answers the
    // request.
    if (module == nullptr) {
        application(*this, context);
        return host::RQ_NOTIFICATION_CONTINUE;
    }
    const uint32_t mask = registration_.mask;
    const uint32_t post = registration_.postMask;
    FakeProvider provider;
    bool finished = false;
    int32_t begin = host::RQ_NOTIFICATION_CONTINUE;
    using Step = int32_t (host::HttpModule::*)(host::HttpContext*, host::HttpEventProvider*);
    auto step = [&](uint32_t bits, uint32_t notification, Step call) -> int32_t {
        // A notification is raised only if its bit was registered and no earlier one finished the
        // request; a skipped one counts as continue.
        if (finished || (bits & notification) == 0) return host::RQ_NOTIFICATION_CONTINUE;
        const int32_t status = (module->*call)(&context, &provider);
        if (status == host::RQ_NOTIFICATION_FINISH_REQUEST) finished = true;
        return status;
    };
    begin = step(mask, host::RQ_BEGIN_REQUEST, &host::HttpModule::OnBeginRequest);
    step(post, host::RQ_BEGIN_REQUEST, &host::HttpModule::OnPostBeginRequest);
    step(mask, host::RQ_AUTHENTICATE_REQUEST, &host::HttpModule::OnAuthenticateRequest);
    step(post, host::RQ_AUTHENTICATE_REQUEST, &host::HttpModule::OnPostAuthenticateRequest);
    step(mask, host::RQ_AUTHORIZE_REQUEST, &host::HttpModule::OnAuthorizeRequest);
    step(post, host::RQ_AUTHORIZE_REQUEST, &host::HttpModule::OnPostAuthorizeRequest);
    step(mask, host::RQ_RESOLVE_REQUEST_CACHE, &host::HttpModule::OnResolveRequestCache);
    step(mask, host::RQ_MAP_REQUEST_HANDLER, &host::HttpModule::OnMapRequestHandler);
    step(mask, host::RQ_MAP_PATH, &host::HttpModule::OnMapPath);
    step(mask, host::RQ_ACQUIRE_REQUEST_STATE, &host::HttpModule::OnAcquireRequestState);
    step(mask, host::RQ_PRE_EXECUTE_REQUEST_HANDLER, &host::HttpModule::OnPreExecuteRequestHandler);
    step(mask, host::RQ_EXECUTE_REQUEST_HANDLER, &host::HttpModule::OnExecuteRequestHandler);
    // A module that finished the request has supplied the response itself, so the application is
    // left out.
    if (!finished) application(*this, context);
    // Called directly and not through step, so a finished request still gets its send
    // notification. The disabled bits are read only now, after the application, so a module can
    // switch this off at any earlier point in the request.
    if ((mask & host::RQ_SEND_RESPONSE) != 0 && (context.disabledNotifications & host::RQ_SEND_RESPONSE) == 0) {
        module->OnSendResponse(&context, &provider);
    }
    // Reset because logging and the end of the request must also reach the module after an early
    // finish.
    finished = false;
    step(mask, host::RQ_LOG_REQUEST, &host::HttpModule::OnLogRequest);
    step(mask, host::RQ_END_REQUEST, &host::HttpModule::OnEndRequest);
    // Must come last, since the module may delete itself here.
    module->Dispose();
    return begin;
}

// Runs a nested request through the same module and application steps. The child holds a plain
// pointer to its parent, so the parent must outlive the returned context.
std::unique_ptr<FakeContext> Worker::runChild(FakeContext& parent, const std::string& url,
                                              const Application& application) {
    auto child = std::make_unique<FakeContext>(std::make_unique<FakeRequest>(url), &parent);
    child->serverVariables = parent.serverVariables;
    // The child inherits the parent's variables but is a GET without a body, so the method is
    // overwritten and the parent's content length removed.
    child->serverVariables["REQUEST_METHOD"] = "GET";
    child->serverVariables.erase("CONTENT_LENGTH");
    run(*child, application);
    return child;
}

// Turns the response into the bytes for the socket: status line, headers, then the entity followed
// by anything written directly. With headersSuppressed only the body bytes are sent, for a module
// that writes its own head.
std::string wireResponse(FakeResponse& response) {
    if (response.headersSuppressed) return response.entity() + response.written;
    const std::string entity = response.entity() + response.written;
    std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& header : response.headers) {
        // Both headers are written below from the actual body size and the closing connection, so
        // the stored ones are skipped to avoid sending them twice.
        if (sameName(header.first, "Content-Length") || sameName(header.first, "Connection")) continue;
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "Content-Length: " + std::to_string(entity.size()) + "\r\nConnection: close\r\n\r\n" + entity;
    return out;
}

// Answers with a plain text account of the request as it looks after the module has handled it, so
// a test can see changed headers or a body that was consumed or put back.
void echoApplication(Worker& worker, FakeContext& context) {
    FakeRequest& request = context.request();
    const std::string body = request.readWholeBody();
    std::string text = "method: " + context.serverVariables["REQUEST_METHOD"] + "\npath: " + request.path +
                       "\nquery: " + request.query + "\n";
    for (const auto& header : request.headers) text += header.first + ": " + header.second + "\n";
    text += "body: " + body + "\n";
    context.response.status = 200;
    context.response.reason = "OK";
    context.response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    context.response.setEntity(text);
    // A prefix test: /parent and /parent/x match, /x/parent does not.
    if (request.path.rfind("/parent", 0) == 0) {
        std::unique_ptr<FakeContext> child =
            worker.runChild(context, "http://localhost/include.txt", [](Worker&, FakeContext& included) {
                included.response.status = 203;
                included.response.reason = "Non-Authoritative Information";
                included.response.headers.emplace_back("Content-Type", "text/plain");
                included.response.setEntity("child part\n");
            });
        // Only the child's entity is merged; its 203 status and its headers stay with the child.
        context.response.appendEntity(child->response.entity());
    }
}

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the client into an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Checked before each read, so the buffered data can pass this by up to one 8192-byte read.
constexpr size_t MAX_HEAD = 65536;
constexpr size_t MAX_BODY = 4 * 1024 * 1024;

// One request of the connection through the worker; false when it was not HTTP.
bool handle(Worker& worker, int client, uint16_t port) {
    std::string data;
    char buffer[8192];
    size_t end = std::string::npos;
    // Reads until the blank line that ends the head; a closed connection or an oversized head
    // gives up on the request.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEAD) return false;
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    // Keeps the line break of the last header, so each line in head is terminated and the loop
    // below needs no special case.
    const std::string head = data.substr(0, end + 2);
    // Whatever arrived behind the blank line is already the start of the body.
    std::string rest = data.substr(end + 4);
    size_t at = head.find("\r\n");
    const std::string requestLine = head.substr(0, at);
    Headers headers;
    std::string allRaw;
    // at stands on the line break before the next header. The loop ends when that break is the
    // last thing in head, which also covers a request without headers.
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        // A line without a colon is left out of both the header list and ALL_RAW.
        if (colon != std::string::npos) {
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            headers.emplace_back(line.substr(0, colon), line.substr(value));
            allRaw += line + "\r\n";
        }
        at = next;
    }
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    // Used when the request has no Host header.
    std::string hostName = "127.0.0.1:" + std::to_string(port);
    size_t length = 0;
    for (const auto& header : headers) {
        if (sameName(header.first, "Host")) hostName = header.second;
        if (sameName(header.first, "Content-Length")) length = std::strtoull(header.second.c_str(), nullptr, 10);
    }
    // Checked before the body is read, so a large declared length does not make the buffer grow.
    if (length > MAX_BODY) return false;
    while (rest.size() < length) {
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<size_t>(n));
    }
    const std::string target = requestLine.substr(first + 1, second - first - 1);
    // Bytes beyond the declared length are cut off; without a Content-Length the body is empty.
    FakeContext context(std::make_unique<FakeRequest>("http://" + hostName + target, rest.substr(0, length)));
    context.request().headers = headers;
    context.serverVariables["REQUEST_METHOD"] = requestLine.substr(0, first);
    context.serverVariables["ALL_RAW"] = allRaw;
    context.serverVariables["REMOTE_ADDR"] = "127.0.0.1";
    // Set only for a request with a body, so the variable is unknown to the module otherwise.
    if (length > 0) context.serverVariables["CONTENT_LENGTH"] = std::to_string(length);
    worker.run(context, echoApplication);
    writeAll(client, wireResponse(context.response));
    return true;
}

}  // namespace

// Serves connections one after another until the release file appears or the time is up. True
// means the release file was seen; a failed setup and a passed deadline both give false.
bool serveFront(Worker& worker, const FrontSettings& settings) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    // The port stays zero, so the system picks a free one, and getsockname below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        return false;
    }
    const uint16_t port = ntohs(address.sin_port);
    // Written under another name and then renamed, so a process waiting for the port file never
    // reads it half written.
    const std::string temporary = settings.portFile + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(out, "%u", static_cast<unsigned>(port));
        std::fclose(out);
        std::rename(temporary.c_str(), settings.portFile.c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.seconds);
    bool released = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exists(settings.releaseFile)) {
            released = true;
            break;
        }
        pollfd wait{listener, POLLIN, 0};
        // Waits at most 50 milliseconds, so an idle server keeps checking the release file and the
        // deadline. An interrupted wait is simply tried again.
        if (poll(&wait, 1, 50) <= 0) continue;
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        handle(worker, client, port);
        // Ends the sending side first, so the client sees the end of the response.
        shutdown(client, SHUT_WR);
        close(client);
    }
    close(listener);
    return released;
}

}  // namespace testsupport::iis
