// The IIS server of the tests' own: in-memory request contexts with their request, response,
// stored contexts and server variables; a worker that registers a module as the server does and
// runs each request through the module's notifications in the server's order, with an
// application in the execute-handler step that may run child requests; and an HTTP front on
// 127.0.0.1 that turns every request it accepts into a context and writes the response back.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/Iis.h"

namespace testsupport::iis {

namespace host = platform::host::iis;
using Headers = std::vector<std::pair<std::string, std::string>>;

class FakeRequest final : public host::HttpRequest {
public:
    // url: the whole cooked URL, "http://host[:port]/path[?query]".
    explicit FakeRequest(const std::string& url = "http://localhost/", std::string body = std::string());

    const host::RawRequest* GetRawRequest() override { return &raw_; }
    const char* GetHeader(const char* name, uint16_t* valueLength) override;
    host::HRESULT SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) override;
    host::HRESULT DeleteHeader(const char* name) override;
    uint32_t GetRemainingEntityBytes() override;
    host::HRESULT ReadEntityBody(void* buffer, uint32_t bufferSize, bool async, uint32_t* bytesReceived,
                                 bool* completionPending) override;
    host::HRESULT InsertEntityBody(void* buffer, uint32_t bufferSize) override;

    // What the handler reads: the inserted bytes first, then the rest of the body.
    std::string readWholeBody();

    std::string path;
    std::string query;  // without "?"
    Headers headers;
    std::string body;
    size_t consumed = 0;
    std::string inserted;
    // ReadEntityBody answers this (and reads nothing) once so many bytes were read; 0: never.
    host::HRESULT readFailure = 0;
    uint32_t readCalls = 0;

private:
    std::u16string fullUrl_;
    std::u16string host_;
    std::u16string path_;
    std::u16string query_;
    host::RawRequest raw_{};
};

class FakeResponse final : public host::HttpResponse, public host::HttpCachePolicy {
public:
    FakeResponse() = default;
    // Closes the files of appendFile.
    ~FakeResponse();
    FakeResponse(const FakeResponse&) = delete;
    FakeResponse& operator=(const FakeResponse&) = delete;

    host::RawResponse* GetRawResponse() override;
    const char* GetHeader(const char* name, uint16_t* valueLength) override;
    host::HRESULT SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) override;
    host::HRESULT DeleteHeader(const char* name) override;
    bool GetHeadersSuppressed() override { return headersSuppressed; }
    void GetStatus(uint16_t* statusCode, uint16_t* subStatus) override;
    host::HRESULT SetStatus(uint16_t statusCode, const char* reason, uint16_t subStatus, host::HRESULT errorCode,
                            const char16_t* errorDescription, bool trySkipCustomErrors) override;
    void DisableKernelCache(uint32_t reason) override { kernelCacheDisabled = reason; }
    void Clear() override;
    host::HRESULT WriteEntityChunks(host::DataChunk* chunks, uint16_t count, bool async, bool moreData,
                                    uint32_t* bytesSent, bool* completionExpected) override;
    host::HRESULT Flush(bool async, bool moreData, uint32_t* bytesSent, bool* completionExpected) override;
    host::HttpCachePolicy* GetCachePolicy() override { return this; }
    bool IsCached() override { return cached; }
    host::HRESULT WriteEntityChunkByReference(host::DataChunk* chunk, int32_t insertPosition) override;

    // The value of a header (several Set-Cookie lines joined by "\n"); "<none>" when absent.
    std::string header(const std::string& name) const;
    // The entity the application gave (the chunks of the next send): memory chunks, byte ranges
    // of a file this response opens once and closes, or any chunk record.
    void setEntity(const std::string& entity);
    void appendEntity(const std::string& entity);
    void appendFile(const std::string& path, uint64_t offset, uint64_t length = host::HTTP_BYTE_RANGE_TO_EOF);
    void appendChunk(const host::DataChunk& chunk) { chunks_.push_back(chunk); }
    // The bytes of the chunks as the server sends them (file ranges cut at the end of the file).
    std::string entity() const;
    const std::vector<host::DataChunk>& chunks() const { return chunks_; }
    // The chunks went out: their bytes join transmitted, the chunk list is empty again.
    void transmit();

    uint16_t status = 200;
    std::string reason = "OK";
    Headers headers;  // in order; names as set
    bool headersSuppressed = false;
    bool cached = false;
    host::HRESULT setStatusResult = host::S_OK;
    uint32_t kernelCacheDisabled = 0;
    int32_t clears = 0;
    int32_t flushes = 0;
    std::string written;      // what WriteEntityChunks wrote
    std::string transmitted;  // the entity of earlier sends
    // WriteEntityChunkByReference answers this (and inserts nothing) when it is negative, once
    // the first chunkWritesAccepted writes have gone through.
    host::HRESULT chunkWriteResult = host::S_OK;
    int32_t chunkWritesAccepted = 0;
    int32_t chunkWrites = 0;

private:
    std::deque<std::string> pieces_;
    std::map<std::string, int> files_;  // one descriptor per path
    std::vector<host::DataChunk> chunks_;
    std::vector<host::UnknownHeader> unknown_;
    host::RawResponse raw_{};
};

class FakeContext final : public host::HttpContext, public host::ModuleContextContainer {
public:
    // A top-level request's context (parent null) or a child's.
    FakeContext(std::unique_ptr<FakeRequest> request, FakeContext* parent = nullptr);
    // Releases the stored contexts, as the server does at the end of a request.
    ~FakeContext();

    host::HttpRequest* GetRequest() override { return request_.get(); }
    host::HttpResponse* GetResponse() override { return hasResponse ? &response : nullptr; }
    host::HttpContext* GetRootContext() override;
    host::HttpContext* GetParentContext() override { return parent_; }
    host::ModuleContextContainer* GetModuleContextContainer() override { return hasContainer ? this : nullptr; }
    void* AllocateRequestMemory(uint32_t size) override;
    void SetRequestHandled() override { handled = true; }
    void DisableNotifications(uint32_t notifications, uint32_t postNotifications) override;
    host::HRESULT GetServerVariable(const char* name, const char** value, uint32_t* valueLength) override;
    host::HttpStoredContext* GetModuleContext(host::HttpModuleId moduleId) override;
    host::HRESULT SetModuleContext(host::HttpStoredContext* context, host::HttpModuleId moduleId) override;

    FakeRequest& request() { return *request_; }

    FakeResponse response;
    // The module object of the request while the worker runs it.
    host::HttpModule* module = nullptr;
    bool hasResponse = true;
    bool hasContainer = true;
    bool allocationFails = false;
    bool handled = false;
    uint32_t disabledNotifications = 0;
    std::map<std::string, std::string> serverVariables;

private:
    std::unique_ptr<FakeRequest> request_;
    FakeContext* parent_;
    std::map<host::HttpModuleId, host::HttpStoredContext*> stored_;
    std::vector<std::unique_ptr<uint8_t[]>> memory_;
};

class FakeProvider final : public host::SendResponseProvider {
public:
    explicit FakeProvider(uint32_t flags = 0) : flags(flags) {}
    void SetErrorStatus(host::HRESULT status) override { errorStatus = status; }
    uint32_t GetFlags() override { return flags; }
    uint32_t flags;
    host::HRESULT errorStatus = host::S_OK;
};

class FakeServer final : public host::GlobalServer {
public:
    explicit FakeServer(const char16_t* pool) : pool_(pool) {}
    const char16_t* getAppPoolName() override { return pool_; }

private:
    const char16_t* pool_;
};

// The registration information of one module: what it subscribed to and at which priority.
class FakeRegistration final : public host::ModuleRegistrationInfo {
public:
    const char16_t* getName() override { return u"qviisagent7"; }
    host::HttpModuleId getId() override;
    host::HRESULT SetRequestNotifications(host::HttpModuleFactory* factory, uint32_t requestNotifications,
                                          uint32_t postRequestNotifications) override;
    host::HRESULT SetPriorityForRequestNotification(uint32_t requestNotification, const char16_t* priority) override;

    host::HttpModuleFactory* factory = nullptr;
    uint32_t mask = 0;
    uint32_t postMask = 0;
    // "<notification hex>=<alias>" per call.
    std::vector<std::string> priorities;
    host::HRESULT notificationsResult = host::S_OK;
    host::HRESULT priorityResult = host::S_OK;
    // getId throws std::bad_alloc.
    bool outOfMemory = false;
    int moduleIdentity = 0;
};

using RegisterModuleFunction =
    std::function<host::HRESULT(uint32_t, host::ModuleRegistrationInfo*, host::GlobalServer*)>;

class Worker;
// The application of the execute-handler step: fills the response (and may run children).
using Application = std::function<void(Worker& worker, FakeContext& context)>;

// One worker process: the registered module and the request pipeline.
class Worker {
public:
    Worker(uint32_t serverVersion, const char16_t* appPool) : version_(serverVersion), server_(appPool) {}
    ~Worker();

    host::HRESULT registerModule(const RegisterModuleFunction& registerModule);
    FakeRegistration& registration() { return registration_; }

    // The notifications the module subscribed to, in the server's order, the application in the
    // execute-handler step, one send, then Dispose. A status of "finish request" skips to the
    // send. Returns the begin-request notification's status.
    int32_t run(FakeContext& context, const Application& application);
    // A child request of parent, run through the whole pipeline.
    std::unique_ptr<FakeContext> runChild(FakeContext& parent, const std::string& url, const Application& application);
    // From the application: a send with more data to come of the chunks it gave so far, which
    // then go out.
    void sendPart(FakeContext& context);

private:
    uint32_t version_;
    FakeServer server_;
    FakeRegistration registration_;
};

// The response as the client gets it: the head from status and headers (unless the handler
// wrote its own head; Content-Length as set, else the entity's length), then the entity as sent.
std::string wireResponse(FakeResponse& response);

struct FrontSettings {
    std::string portFile;     // the listening port, written once it listens
    std::string releaseFile;  // serving ends once it exists
    int seconds = 60;
    std::string documentRoot;  // the files of "/page/" paths; none when empty
};

// Serves HTTP/1.0 on 127.0.0.1, one request per connection, through the worker; the application
// is the driver's own: "/page/<name>" paths serve the document root's files (fileApplication),
// every other path echoApplication. True when released before the time ran out.
bool serveFront(Worker& worker, const FrontSettings& settings);

// The driver's application: answers "method", "path", "query", the request headers and the
// body the handler read; "/parent..." runs the child "/include.txt" (status 203, body
// "child part\n") and appends the child's entity.
void echoApplication(Worker& worker, FakeContext& context);

// Serves the file named by the path's last segment from root as text/html, with its
// Content-Length, in the chunks the query's "chunks" asks for: "memory" (the default), "file"
// (one range to the end of the file), "mixed" (memory and file ranges taking turns) or "head"
// (the handler writes the head itself, its first half in a send of its own, then the rest and
// the file's range). "cut=<n>" cuts memory and mixed chunks at n bytes; "encoding=<coding>" sends
// the file as it is with that Content-Encoding. 404 for a missing file.
void fileApplication(const std::string& root, Worker& worker, FakeContext& context);

}  // namespace testsupport::iis
