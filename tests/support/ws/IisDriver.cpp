/*
 * Drives a server module through the life of a request without a real server, using in-memory
 * request, response and context objects that record what the module does to them. A module first
 * registers with a Worker, which keeps its factory and notification masks; run then makes a module
 * object for the request, calls its steps in order with the application in between, and disposes
 * of it. Applications fill the response as memory and file chunks, which the module may still
 * change in OnSendResponse before they are flattened to bytes. The loopback front end parses a
 * socket request into a context, runs the worker on it and sends the flattened response back.
 */
#include "support/ws/IisDriver.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/base/LoopbackHttp.h"

namespace testsupport::iis {

namespace {

// The top bit is set, so the cast gives a negative HRESULT, which the "< 0" tests here take as a
// failure.
constexpr host::HRESULT UNKNOWN_VARIABLE = static_cast<host::HRESULT>(0x80070585);

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Each byte becomes one 16-bit unit with no decoding, so this suits ASCII text.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Returns the first match, ignoring case, as a pointer into the stored string; it stays valid
// until that header is changed or the list is altered. When nothing matches, *length is left as it
// was.
const char* find(Headers& headers, const char* name, uint16_t* length) {
    for (auto& header : headers) {
        if (sameName(header.first, name)) {
            if (length != nullptr) *length = static_cast<uint16_t>(header.second.size());
            return header.second.c_str();
        }
    }
    return nullptr;
}

// Erases all headers of that name, not just the first.
void remove(Headers& headers, const char* name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const std::pair<std::string, std::string>& h) { return sameName(h.first, name); }),
                  headers.end());
}

void set(Headers& headers, const char* name, const char* value, uint16_t length, bool replace) {
    // The value is copied by length, so it needs no terminator, and before the list changes, so it
    // may be a pointer that find returned from this same list.
    const std::string text(value, length);
    if (replace) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (sameName(it->first, name)) {
                // The first match keeps its position and the spelling of its name; later
                // duplicates go, so one header of that name remains. With no match the code falls
                // through and appends, as it does without replace.
                it->second = text;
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
    // Unlike query, the wide copy keeps the question mark: "?x=1" in the example above.
    query_ = question == std::string::npos ? std::u16string() : widen(target.substr(question));
    // The cooked URL borrows pointers from the wide strings, so they must be filled before this
    // line and stay unchanged afterwards.
    raw_.cookedUrl = host::CookedUrl{fullUrl_.c_str(), host_.c_str(), static_cast<uint16_t>(host_.size()),
                                     path_.c_str(), query_.c_str()};
}

const char* FakeRequest::GetHeader(const char* name, uint16_t* valueLength) { return find(headers, name, valueLength); }

host::HRESULT FakeRequest::SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) {
    set(headers, name, value, valueLength, replace);
    return host::S_OK;
}

host::HRESULT FakeRequest::DeleteHeader(const char* name) {
    remove(headers, name);
    return host::S_OK;
}

// Inserted bytes still waiting plus the unread part of the original body; consumed counts bytes of
// body alone, since inserted shrinks as it is read.
uint32_t FakeRequest::GetRemainingEntityBytes() {
    return static_cast<uint32_t>(inserted.size() + body.size() - consumed);
}

// Each call reads from one source: inserted bytes first, then the body, never both at once. With 3
// inserted bytes, a body of 10 and a buffer of 8, successive calls give 3, 8 and 2 bytes, then end
// of file. A read of zero bytes is reported as end of file.
host::HRESULT FakeRequest::ReadEntityBody(void* buffer, uint32_t bufferSize, bool, uint32_t* bytesReceived,
                                          bool* completionPending) {
    ++readCalls;
    *bytesReceived = 0;
    if (completionPending != nullptr) *completionPending = false;
    // An injected failure comes after the call is counted and the received length is zeroed, and
    // it consumes nothing.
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
    return n == 0 ? host::ERROR_HANDLE_EOF_RESULT : host::S_OK;
}

host::HRESULT FakeRequest::InsertEntityBody(void* buffer, uint32_t bufferSize) {
    // Goes in front of bytes inserted earlier, so the latest insertion is read first.
    inserted.insert(0, static_cast<const char*>(buffer), bufferSize);
    return host::S_OK;
}

std::string FakeRequest::readWholeBody() {
    std::string all;
    char buffer[4096];
    while (GetRemainingEntityBytes() > 0) {
        uint32_t received = 0;
        // A failing read does not lower the remaining count, so without this break an injected
        // readFailure would loop forever.
        if (ReadEntityBody(buffer, sizeof(buffer), false, &received, nullptr) < 0 || received == 0) break;
        all.append(buffer, received);
    }
    return all;
}

// Rebuilds the raw view from the current headers, status and chunks on each call. It holds
// pointers into those members, so later changes to the headers or the reason need another call
// before the view is used again.
host::RawResponse* FakeResponse::GetRawResponse() {
    raw_ = host::RawResponse{};
    raw_.statusCode = status;
    raw_.reason = reason.c_str();
    raw_.reasonLength = static_cast<uint16_t>(reason.size());
    unknown_.clear();
    for (const auto& header : headers) {
        int32_t known = -1;
        for (int32_t i = 0; i < host::HTTP_HEADER_RESPONSE_MAXIMUM; ++i) {
            if (sameName(header.first, host::RESPONSE_HEADER_NAMES[i])) known = i;
        }
        // The first header with a known name takes its slot, which counts as free while its length
        // is zero. A repeated one, such as a second Set-Cookie, goes to the unknown list so that
        // both values stay visible.
        if (known >= 0 && raw_.knownHeaders[known].rawValueLength == 0) {
            raw_.knownHeaders[known] =
                host::KnownHeader{static_cast<uint16_t>(header.second.size()), header.second.c_str()};
        } else {
            unknown_.push_back(host::UnknownHeader{static_cast<uint16_t>(header.first.size()),
                                                   static_cast<uint16_t>(header.second.size()), header.first.c_str(),
                                                   header.second.c_str()});
        }
    }
    raw_.unknownHeaderCount = static_cast<uint16_t>(unknown_.size());
    // Taken after the loop, because growing the list may move its elements.
    raw_.unknownHeaders = unknown_.data();
    raw_.entityChunkCount = static_cast<uint16_t>(chunks_.size());
    raw_.entityChunks = chunks_.data();
    return &raw_;
}

// File chunks borrow these descriptors, so they are closed here and not when chunks are cleared or
// transmitted.
FakeResponse::~FakeResponse() {
    for (const auto& file : files_) close(file.second);
}

void FakeResponse::setEntity(const std::string& entity) {
    // Chunks go first because they point into pieces_.
    chunks_.clear();
    pieces_.clear();
    appendEntity(entity);
}

void FakeResponse::appendEntity(const std::string& entity) {
    pieces_.push_back(entity);
    // The chunk points at the copy held in pieces_, not at the caller's string, so stored pieces
    // must not move as more are added. An empty entity still adds a chunk, of length zero.
    std::string& piece = pieces_.back();
    chunks_.push_back(
        host::DataChunk{host::DATA_CHUNK_FROM_MEMORY, &piece[0], static_cast<uint32_t>(piece.size()), -1, 0, 0});
}

// Opens a path once and shares the descriptor among its chunks. When the file cannot be opened, no
// chunk is added and nothing is reported.
void FakeResponse::appendFile(const std::string& path, uint64_t offset, uint64_t length) {
    auto known = files_.find(path);
    if (known == files_.end()) {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return;
        known = files_.emplace(path, file).first;
    }
    chunks_.push_back(host::DataChunk{host::DATA_CHUNK_FROM_FILE_HANDLE, nullptr, 0, known->second, offset, length});
}

host::HRESULT FakeResponse::WriteEntityChunkByReference(host::DataChunk* chunk, int32_t insertPosition) {
    // Lets a test make writes fail from a chosen call on: with chunkWritesAccepted at 2 and a
    // negative chunkWriteResult, the third call fails. Calls with invalid arguments count too.
    if (++chunkWrites > chunkWritesAccepted && chunkWriteResult < 0) return chunkWriteResult;
    if (chunk == nullptr || insertPosition < 0 || static_cast<size_t>(insertPosition) > chunks_.size()) {
        return host::E_INVALIDARG;
    }
    // Copies the descriptor but not the data it points to, so the caller's buffer must last until
    // the entity is read. A position equal to the chunk count appends.
    chunks_.insert(chunks_.begin() + insertPosition, *chunk);
    // The insertion may have moved the array, so a raw view the module already holds is brought up
    // to date.
    raw_.entityChunkCount = static_cast<uint16_t>(chunks_.size());
    raw_.entityChunks = chunks_.data();
    return host::S_OK;
}

void FakeResponse::transmit() {
    // The entity is flattened before the clearing, as chunks refer to memory in pieces_.
    transmitted += entity();
    chunks_.clear();
    pieces_.clear();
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
    // An injected failure leaves the status and reason untouched.
    if (setStatusResult < 0) return setStatusResult;
    status = statusCode;
    reason = reasonText != nullptr ? reasonText : "";
    return host::S_OK;
}

// Drops the headers and the pending entity; the status and whatever was already transmitted or
// written stay.
void FakeResponse::Clear() {
    headers.clear();
    chunks_.clear();
    pieces_.clear();
    ++clears;
}

// Bytes written this way are collected apart from the entity chunks, and wireResponse puts them
// after the entity. A chunk that is not in memory ends the call with an error, while the chunks
// before it have already been recorded.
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

// Flattens the chunks in order to the bytes a client would get, leaving them in place.
std::string FakeResponse::entity() const {
    std::string all;
    for (const host::DataChunk& chunk : chunks_) {
        if (chunk.type == host::DATA_CHUNK_FROM_MEMORY) {
            all.append(static_cast<const char*>(chunk.buffer), chunk.bufferLength);
        } else if (chunk.type == host::DATA_CHUNK_FROM_FILE_HANDLE) {
            struct stat info;
            // A range that starts beyond the end of the file contributes nothing; this also keeps
            // the subtraction below from wrapping around.
            if (fstat(chunk.fileHandle, &info) != 0 || static_cast<uint64_t>(info.st_size) < chunk.startingOffset) {
                continue;
            }
            const uint64_t rest = static_cast<uint64_t>(info.st_size) - chunk.startingOffset;
            // Clamps the range to the file: for 100 bytes, offset 90 and length 50, rest is 10 and
            // 10 bytes are read.
            std::string range(chunk.length == host::HTTP_BYTE_RANGE_TO_EOF ? rest : std::min(rest, chunk.length), '\0');
            // pread takes its own offset, so chunks sharing one descriptor do not disturb each
            // other.
            const ssize_t n =
                pread(chunk.fileHandle, &range[0], range.size(), static_cast<off_t>(chunk.startingOffset));
            if (n > 0) all.append(range, 0, static_cast<size_t>(n));
        }
    }
    return all;
}

FakeContext::FakeContext(std::unique_ptr<FakeRequest> request, FakeContext* parent)
    : request_(std::move(request)), parent_(parent) {}

// Stored contexts are cleaned up in the destructor's body, before the members are destroyed, so
// one that lives in request memory is still intact at that point.
FakeContext::~FakeContext() {
    for (auto& entry : stored_) entry.second->CleanupStoredContext();
}

// Follows the parent links up from a child request; a context without a parent is its own root.
host::HttpContext* FakeContext::GetRootContext() {
    FakeContext* root = this;
    while (root->parent_ != nullptr) root = root->parent_;
    return root;
}

void* FakeContext::AllocateRequestMemory(uint32_t size) {
    if (allocationFails) return nullptr;
    // The block belongs to the context and lives as long as it does; the module must not free it.
    memory_.emplace_back(new uint8_t[size]);
    return memory_.back().get();
}

// The bits add up over calls. Of these, run and sendPart consult the send-response bit.
void FakeContext::DisableNotifications(uint32_t notifications, uint32_t) { disabledNotifications |= notifications; }

host::HRESULT FakeContext::GetServerVariable(const char* name, const char** value, uint32_t* valueLength) {
    const auto it = serverVariables.find(name);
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
    // A second context under the same id is refused and the first one stays, so the caller keeps
    // ownership of the refused one.
    if (stored_.count(moduleId) != 0) return static_cast<host::HRESULT>(0x800700B7);  // already exists
    stored_[moduleId] = context;
    return host::S_OK;
}

host::HttpModuleId FakeRegistration::getId() {
    if (outOfMemory) throw std::bad_alloc();
    // The address of the member serves as the id, which makes it distinct for each registration
    // object.
    return &moduleIdentity;
}

host::HRESULT FakeRegistration::SetRequestNotifications(host::HttpModuleFactory* moduleFactory,
                                                        uint32_t requestNotifications,
                                                        uint32_t postRequestNotifications) {
    // A refused call stores nothing, so no factory is taken over from it.
    if (notificationsResult < 0) return notificationsResult;
    factory = moduleFactory;
    mask = requestNotifications;
    postMask = postRequestNotifications;
    return host::S_OK;
}

host::HRESULT FakeRegistration::SetPriorityForRequestNotification(uint32_t requestNotification,
                                                                  const char16_t* priority) {
    char text[16];
    // Records the call as text, hex bits then alias: notification 1 with "HIGH" becomes "1=HIGH",
    // and a null priority leaves the part after "=" empty. The entry is made even when
    // priorityResult reports a failure.
    std::snprintf(text, sizeof(text), "%x=", requestNotification);
    std::string alias;
    for (const char16_t* c = priority; c != nullptr && *c != 0; ++c) alias += static_cast<char>(*c);
    priorities.push_back(text + alias);
    return priorityResult;
}

// The factory is terminated with the worker, so it must still exist then.
Worker::~Worker() {
    if (registration_.factory != nullptr) registration_.factory->Terminate();
}

host::HRESULT Worker::registerModule(const RegisterModuleFunction& registerModule) {
    return registerModule(version_, &registration_, &server_);
}

// Takes one request through its notifications and returns what OnBeginRequest answered, or
// "continue" if the module did not ask for it. With no factory, or one that yields no module, the
// application runs alone.
int32_t Worker::run(FakeContext& context, const Application& application) {
    host::HttpModule* module = nullptr;
    if (registration_.factory != nullptr) registration_.factory->GetHttpModule(&module, nullptr);
    if (module == nullptr) {
        application(*this, context);
        return host::RQ_NOTIFICATION_CONTINUE;
    }
    const uint32_t mask = registration_.mask;
    const uint32_t post = registration_.postMask;
    // Published so that sendPart can reach the module while the application is running.
    context.module = module;
    FakeProvider provider;
    bool finished = false;
    int32_t begin = host::RQ_NOTIFICATION_CONTINUE;
    using Step = int32_t (host::HttpModule::*)(host::HttpContext*, host::HttpEventProvider*);
    // Calls a step when its bit is set and the request is still open. An answer of "finish
    // request" closes it, which skips the remaining steps and the application; other answers
    // change nothing here.
    auto step = [&](uint32_t bits, uint32_t notification, Step call) -> int32_t {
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
    if (!finished) application(*this, context);
    // Not tied to finished, so a response the module made itself while ending the request also
    // passes through here. The disabled bits are read this late because earlier steps or the
    // application may have set them.
    if ((mask & host::RQ_SEND_RESPONSE) != 0 && (context.disabledNotifications & host::RQ_SEND_RESPONSE) == 0) {
        module->OnSendResponse(&context, &provider);
    }
    // Reopened so that the log and end steps also run for a request that was finished early.
    finished = false;
    step(mask, host::RQ_LOG_REQUEST, &host::HttpModule::OnLogRequest);
    step(mask, host::RQ_END_REQUEST, &host::HttpModule::OnEndRequest);
    // Cleared before the module is disposed of, so that a later sendPart on this context cannot
    // call it.
    context.module = nullptr;
    module->Dispose();
    return begin;
}

// Sends the entity so far in the middle of an application. The module sees it with the "more data"
// flag and may change it, then it moves to transmitted. What the application sets afterwards goes
// through the OnSendResponse call in run.
void Worker::sendPart(FakeContext& context) {
    if (context.module != nullptr && (registration_.mask & host::RQ_SEND_RESPONSE) != 0 &&
        (context.disabledNotifications & host::RQ_SEND_RESPONSE) == 0) {
        FakeProvider provider(host::HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
        context.module->OnSendResponse(&context, &provider);
    }
    context.response.transmit();
}

std::unique_ptr<FakeContext> Worker::runChild(FakeContext& parent, const std::string& url,
                                              const Application& application) {
    // The child gets its own module object through run and keeps a plain pointer to the parent, so
    // the parent must outlive it.
    auto child = std::make_unique<FakeContext>(std::make_unique<FakeRequest>(url), &parent);
    child->serverVariables = parent.serverVariables;
    child->serverVariables["REQUEST_METHOD"] = "GET";
    // The child is a GET with an empty body, so the parent's length must not carry over.
    child->serverVariables.erase("CONTENT_LENGTH");
    run(*child, application);
    return child;
}

std::string wireResponse(FakeResponse& response) {
    // In sending order: parts already transmitted, the pending chunks, then bytes the module wrote
    // directly.
    const std::string entity = response.transmitted + response.entity() + response.written;
    // With headers suppressed the application has put its own status line and headers into the
    // entity, so nothing is added.
    if (response.headersSuppressed) return entity;
    std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    std::string length = std::to_string(entity.size());
    for (const auto& header : response.headers) {
        if (sameName(header.first, "Content-Length")) {
            // A length set on the response wins over the real size, so a module that changes the
            // body without correcting the header shows up at the client.
            length = header.second;
            continue;
        }
        if (sameName(header.first, "Connection")) continue;
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "Content-Length: " + length + "\r\nConnection: close\r\n\r\n" + entity;
    return out;
}

// Reports the request as the application finds it after the module's earlier steps, so a test can
// see altered headers or an altered body in the answer.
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
    if (request.path.rfind("/parent", 0) == 0) {
        std::unique_ptr<FakeContext> child =
            worker.runChild(context, "http://localhost/include.txt", [](Worker&, FakeContext& included) {
                included.response.status = 203;
                included.response.reason = "Non-Authoritative Information";
                included.response.headers.emplace_back("Content-Type", "text/plain");
                included.response.setEntity("child part\n");
            });
        // Just the child's body is taken over, as its own module run left it; its 203 status and
        // its headers stay with the child.
        context.response.appendEntity(child->response.entity());
    }
}

void fileApplication(const std::string& root, Worker& worker, FakeContext& context) {
    FakeRequest& request = context.request();
    request.readWholeBody();
    // Only the last path component counts: "/page/a.html" opens "a.html" directly under root.
    const std::string path = root + "/" + request.path.substr(request.path.rfind('/') + 1);
    std::string content;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[8192];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) content.append(buffer, n);
        std::fclose(in);
    } else {
        context.response.status = 404;
        context.response.reason = "Not Found";
        context.response.headers.emplace_back("Content-Type", "text/plain");
        context.response.setEntity("not found\n");
        return;
    }
    std::string chunks = "memory";
    std::string encoding;
    // Without a cut parameter the whole content is one piece.
    size_t cut = content.size();
    // Walks the "&"-separated pairs: in "chunks=mixed&cut=100" the first ends at 12 and the next
    // starts at 13. Unknown keys are ignored, and a repeated key takes its last value.
    for (size_t at = 0; at < request.query.size();) {
        size_t end = request.query.find('&', at);
        if (end == std::string::npos) end = request.query.size();
        const std::string pair = request.query.substr(at, end - at);
        if (pair.rfind("chunks=", 0) == 0) chunks = pair.substr(7);
        // At least 1, so that "cut=0" or text that is no number still lets the loop below advance.
        if (pair.rfind("cut=", 0) == 0) cut = std::max<size_t>(1, std::strtoul(pair.c_str() + 4, nullptr, 10));
        if (pair.rfind("encoding=", 0) == 0) encoding = pair.substr(9);
        at = end + 1;
    }
    FakeResponse& response = context.response;
    response.status = 200;
    response.reason = "OK";
    if (chunks == "head") {
        response.headersSuppressed = true;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(content.size()) +
            "\r\nX-Handler: own\r\n\r\n";
        // The head is split in half over two sends, so a module that parses it has to keep its
        // state from one OnSendResponse call to the next.
        response.setEntity(head.substr(0, head.size() / 2));
        worker.sendPart(context);
        response.setEntity(head.substr(head.size() / 2));
        response.appendFile(path, 0);
        return;
    }
    response.headers.emplace_back("Content-Type", "text/html");
    if (!encoding.empty()) response.headers.emplace_back("Content-Encoding", encoding);
    // The size before the module has touched the body; a module that injects text has to correct
    // or remove it.
    response.headers.emplace_back("Content-Length", std::to_string(content.size()));
    if (chunks == "file") {
        response.appendFile(path, 0);
        return;
    }
    bool file = false;
    // Cuts the content into pieces: 250 bytes with a cut of 100 give 100, 100 and 50. The "at ==
    // 0" test gives an empty file one empty piece as well.
    for (size_t at = 0; at < content.size() || at == 0; at += cut) {
        const size_t length = std::min(cut, content.size() - at);
        if (chunks == "mixed" && file) {
            // In mixed mode the pieces alternate, starting with memory. A file piece that reaches
            // the end is given as "to end of file" and others with an explicit length, so the
            // module meets both kinds of range.
            response.appendFile(path, at, at + length >= content.size() ? host::HTTP_BYTE_RANGE_TO_EOF : length);
        } else {
            response.appendEntity(content.substr(at, length));
        }
        file = !file;
        // For an empty file the default cut is 0, so the loop would otherwise stay at position 0
        // forever.
        if (content.empty()) break;
    }
}

namespace {

// A request announcing more than this gets no answer; exactly this many bytes are still accepted.
constexpr size_t MAX_BODY = 4 * 1024 * 1024;

// One request of the connection through the worker; false when it was not HTTP.
bool handle(Worker& worker, int client, uint16_t port, const std::string& documentRoot) {
    std::string head;
    std::string rest;
    if (!readHttpHead(client, head, rest)) return false;
    Headers headers;
    const std::string requestLine = parseHttpHead(head, headers);
    std::string allRaw;
    for (const auto& header : headers) allRaw += header.first + ": " + header.second + "\r\n";
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    // Used when the request has no Host header, since the context needs a full URL.
    std::string hostName = "127.0.0.1:" + std::to_string(port);
    size_t length = 0;
    for (const auto& header : headers) {
        if (sameName(header.first, "Host")) hostName = header.second;
        if (sameName(header.first, "Content-Length")) length = std::strtoull(header.second.c_str(), nullptr, 10);
    }
    if (length > MAX_BODY) return false;
    // The read of the head may already have brought in part or all of the body, so only the
    // shortfall is received. A connection that ends early gets no answer.
    while (rest.size() < length) {
        char buffer[8192];
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<size_t>(n));
    }
    const std::string target = requestLine.substr(first + 1, second - first - 1);
    // Bytes beyond the announced length are dropped.
    FakeContext context(std::make_unique<FakeRequest>("http://" + hostName + target, rest.substr(0, length)));
    context.request().headers = headers;
    context.serverVariables["REQUEST_METHOD"] = requestLine.substr(0, first);
    context.serverVariables["ALL_RAW"] = allRaw;
    context.serverVariables["REMOTE_ADDR"] = "127.0.0.1";
    if (length > 0) context.serverVariables["CONTENT_LENGTH"] = std::to_string(length);
    if (!documentRoot.empty() && context.request().path.rfind("/page/", 0) == 0) {
        worker.run(context,
                   [&](Worker& running, FakeContext& served) { fileApplication(documentRoot, running, served); });
    } else {
        worker.run(context, echoApplication);
    }
    // Everything goes out after the run has ended, so parts passed to sendPart reach the client
    // joined together and not as separate writes.
    sendAll(client, wireResponse(context.response));
    return true;
}

}  // namespace

// One worker serves all the connections, so the module is registered once beforehand and its
// factory is shared among them. The result of handle is ignored: a bad request does not stop the
// loop.
bool serveFront(Worker& worker, const FrontSettings& settings) {
    return serveOnLoopback(settings.portFile, settings.releaseFile, settings.seconds,
                           [&](int client, uint16_t port) { handle(worker, client, port, settings.documentRoot); });
}

}  // namespace testsupport::iis
