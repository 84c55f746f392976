// What the agent's IIS code sees of the IIS web server: the filter version record of the ISAPI
// filter interface; the native module interface (registration, the module factory, the module's
// notifications, the request's context with its request, response, stored contexts and server
// variables); the records of requests, responses and data chunks. There is no IIS on this
// platform: the server (here a test driver, or a test) implements these interfaces and calls the
// module. Texts of the server are UTF-16 where the server's records hold them so, header names
// and values are bytes.
#pragma once

#include <cstdint>

namespace platform::host::iis {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT ERROR_HANDLE_EOF_RESULT = static_cast<HRESULT>(0x80070026);
constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
constexpr uint32_t SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;

// Request notifications (the module's subscription mask) and the post-notification bits.
constexpr uint32_t RQ_BEGIN_REQUEST = 0x1;
constexpr uint32_t RQ_AUTHENTICATE_REQUEST = 0x2;
constexpr uint32_t RQ_AUTHORIZE_REQUEST = 0x4;
constexpr uint32_t RQ_RESOLVE_REQUEST_CACHE = 0x8;
constexpr uint32_t RQ_MAP_REQUEST_HANDLER = 0x10;
constexpr uint32_t RQ_ACQUIRE_REQUEST_STATE = 0x20;
constexpr uint32_t RQ_PRE_EXECUTE_REQUEST_HANDLER = 0x40;
constexpr uint32_t RQ_EXECUTE_REQUEST_HANDLER = 0x80;
constexpr uint32_t RQ_RELEASE_REQUEST_STATE = 0x100;
constexpr uint32_t RQ_UPDATE_REQUEST_CACHE = 0x200;
constexpr uint32_t RQ_LOG_REQUEST = 0x400;
constexpr uint32_t RQ_END_REQUEST = 0x800;
constexpr uint32_t RQ_CUSTOM_NOTIFICATION = 0x10000000;
constexpr uint32_t RQ_SEND_RESPONSE = 0x20000000;
constexpr uint32_t RQ_READ_ENTITY = 0x40000000;
constexpr uint32_t RQ_MAP_PATH = 0x80000000;

enum RequestNotificationStatus : int32_t {
    RQ_NOTIFICATION_CONTINUE = 0,
    RQ_NOTIFICATION_PENDING = 1,
    RQ_NOTIFICATION_FINISH_REQUEST = 2,
};

constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x2;

// The module's identity in its registration; the key of its stored contexts.
using HttpModuleId = void*;

// The ISAPI filter's version record, filled by GetFilterVersion.
struct FilterVersion {
    uint32_t serverFilterVersion;
    uint32_t filterVersion;
    char filterDescription[257];
    uint32_t flags;
};

// The request URL as the server cooked it; every text terminated. host holds hostLength
// characters of the authority (with ":port" when the client sent one).
struct CookedUrl {
    const char16_t* fullUrl;
    const char16_t* host;
    uint16_t hostLength;
    const char16_t* absPath;
    const char16_t* queryString;  // with its leading "?"; empty or null without a query
};

struct RawRequest {
    CookedUrl cookedUrl;
};

// Known response headers by index; a value of length 0 is absent.
constexpr int32_t HTTP_HEADER_RESPONSE_MAXIMUM = 30;
// The names of the known response headers, by their id.
inline constexpr const char* RESPONSE_HEADER_NAMES[HTTP_HEADER_RESPONSE_MAXIMUM] = {
    "Cache-Control",
    "Connection",
    "Date",
    "Keep-Alive",
    "Pragma",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Via",
    "Warning",
    "Allow",
    "Content-Length",
    "Content-Type",
    "Content-Encoding",
    "Content-Language",
    "Content-Location",
    "Content-Md5",
    "Content-Range",
    "Expires",
    "Last-Modified",
    "Accept-Ranges",
    "Age",
    "Etag",
    "Location",
    "Proxy-Authenticate",
    "Retry-After",
    "Server",
    "Set-Cookie",
    "Vary",
    "Www-Authenticate",
};

constexpr int32_t HTTP_HEADER_DATE = 2;

struct KnownHeader {
    uint16_t rawValueLength;
    const char* rawValue;
};

struct UnknownHeader {
    uint16_t nameLength;
    uint16_t rawValueLength;
    const char* name;
    const char* rawValue;
};

enum DataChunkType : uint32_t {
    DATA_CHUNK_FROM_MEMORY = 0,
    DATA_CHUNK_FROM_FILE_HANDLE = 1,
    DATA_CHUNK_FROM_FRAGMENT_CACHE = 2,
    DATA_CHUNK_FROM_FRAGMENT_CACHE_EX = 3,
};

// The length of a file range that runs to the end of the file.
constexpr uint64_t HTTP_BYTE_RANGE_TO_EOF = ~0ULL;

// One piece of a response's entity: bufferLength bytes at buffer, or the byte range of an open
// file (a descriptor) given by its offset and length.
struct DataChunk {
    DataChunkType type;
    void* buffer;
    uint32_t bufferLength;
    int fileHandle;
    uint64_t startingOffset;
    uint64_t length;
};

struct RawResponse {
    uint16_t statusCode;
    uint16_t reasonLength;
    const char* reason;
    KnownHeader knownHeaders[HTTP_HEADER_RESPONSE_MAXIMUM];
    uint16_t unknownHeaderCount;
    UnknownHeader* unknownHeaders;
    uint16_t entityChunkCount;
    DataChunk* entityChunks;
};

// The module registration information of one native module (its identity and registration).
class HttpModuleFactory;
class ModuleRegistrationInfo {
public:
    virtual const char16_t* getName() = 0;
    virtual HttpModuleId getId() = 0;
    virtual HRESULT SetRequestNotifications(HttpModuleFactory* factory, uint32_t requestNotifications,
                                            uint32_t postRequestNotifications) = 0;
    // priority: the wide alias, "FIRST" among them.
    virtual HRESULT SetPriorityForRequestNotification(uint32_t requestNotification, const char16_t* priority) = 0;

protected:
    ~ModuleRegistrationInfo() = default;
};

// The server's global interface; the bootstrap asks only for the application pool's name.
class GlobalServer {
public:
    // The pool's name (UTF-16, terminated); null when the server runs in no pool.
    virtual const char16_t* getAppPoolName() = 0;

protected:
    ~GlobalServer() = default;
};

class HttpContext;

// What the server gives a notification besides the context.
class HttpEventProvider {
public:
    virtual void SetErrorStatus(HRESULT status) = 0;

protected:
    ~HttpEventProvider() = default;
};

class SendResponseProvider : public HttpEventProvider {
public:
    virtual uint32_t GetFlags() = 0;

protected:
    ~SendResponseProvider() = default;
};

// A module's data kept with a request; the server calls CleanupStoredContext when it ends.
class HttpStoredContext {
public:
    virtual void CleanupStoredContext() = 0;

protected:
    ~HttpStoredContext() = default;
};

class ModuleContextContainer {
public:
    virtual HttpStoredContext* GetModuleContext(HttpModuleId moduleId) = 0;
    virtual HRESULT SetModuleContext(HttpStoredContext* context, HttpModuleId moduleId) = 0;

protected:
    ~ModuleContextContainer() = default;
};

class HttpRequest {
public:
    virtual const RawRequest* GetRawRequest() = 0;
    // Null when absent; length (may be null) gets the value's length.
    virtual const char* GetHeader(const char* name, uint16_t* valueLength) = 0;
    virtual HRESULT SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) = 0;
    virtual HRESULT DeleteHeader(const char* name) = 0;
    virtual uint32_t GetRemainingEntityBytes() = 0;
    virtual HRESULT ReadEntityBody(void* buffer, uint32_t bufferSize, bool async, uint32_t* bytesReceived,
                                   bool* completionPending) = 0;
    // The bytes are read again by the next reader of the body; the server copies them.
    virtual HRESULT InsertEntityBody(void* buffer, uint32_t bufferSize) = 0;

protected:
    ~HttpRequest() = default;
};

class HttpCachePolicy {
public:
    virtual bool IsCached() = 0;

protected:
    ~HttpCachePolicy() = default;
};

class HttpResponse {
public:
    virtual RawResponse* GetRawResponse() = 0;
    virtual const char* GetHeader(const char* name, uint16_t* valueLength) = 0;
    virtual HRESULT SetHeader(const char* name, const char* value, uint16_t valueLength, bool replace) = 0;
    virtual HRESULT DeleteHeader(const char* name) = 0;
    virtual bool GetHeadersSuppressed() = 0;
    virtual void GetStatus(uint16_t* statusCode, uint16_t* subStatus) = 0;
    virtual HRESULT SetStatus(uint16_t statusCode, const char* reason, uint16_t subStatus, HRESULT errorCode,
                              const char16_t* errorDescription, bool trySkipCustomErrors) = 0;
    virtual void DisableKernelCache(uint32_t reason) = 0;
    virtual void Clear() = 0;
    virtual HRESULT WriteEntityChunks(DataChunk* chunks, uint16_t count, bool async, bool moreData, uint32_t* bytesSent,
                                      bool* completionExpected) = 0;
    virtual HRESULT Flush(bool async, bool moreData, uint32_t* bytesSent, bool* completionExpected) = 0;
    virtual HttpCachePolicy* GetCachePolicy() = 0;
    // Inserts a copy of the chunk record into the current send's entity chunks before the chunk
    // at insertPosition (at the end for the chunk count). The chunk's memory must stay valid
    // until the send is done (request memory); the raw response's chunk array may move.
    virtual HRESULT WriteEntityChunkByReference(DataChunk* chunk, int32_t insertPosition) = 0;

protected:
    ~HttpResponse() = default;
};

class HttpContext {
public:
    virtual HttpRequest* GetRequest() = 0;
    virtual HttpResponse* GetResponse() = 0;
    // The top-level request's context; the context itself for a top-level request.
    virtual HttpContext* GetRootContext() = 0;
    // The context that executed this one; null for a top-level request.
    virtual HttpContext* GetParentContext() = 0;
    virtual ModuleContextContainer* GetModuleContextContainer() = 0;
    // Freed by the server with the request; null when none is left.
    virtual void* AllocateRequestMemory(uint32_t size) = 0;
    virtual void SetRequestHandled() = 0;
    virtual void DisableNotifications(uint32_t notifications, uint32_t postNotifications) = 0;
    // The narrow form: value and length of the variable; a failure leaves them unset.
    virtual HRESULT GetServerVariable(const char* name, const char** value, uint32_t* valueLength) = 0;

protected:
    ~HttpContext() = default;
};

// One module object per request; the server calls its notifications in order, then Dispose.
class HttpModule {
public:
    virtual ~HttpModule() = default;
    virtual int32_t OnBeginRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnPostBeginRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnAuthenticateRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnPostAuthenticateRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnAuthorizeRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnPostAuthorizeRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnResolveRequestCache(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnMapRequestHandler(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnAcquireRequestState(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnPreExecuteRequestHandler(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnExecuteRequestHandler(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnPostExecuteRequestHandler(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnLogRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnEndRequest(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnSendResponse(HttpContext*, SendResponseProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnMapPath(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnAsyncCompletion(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    virtual int32_t OnCustomRequestNotification(HttpContext*, HttpEventProvider*) { return RQ_NOTIFICATION_CONTINUE; }
    // The server is done with the object.
    virtual void Dispose() = 0;
};

class HttpModuleFactory {
public:
    // allocator: the server's per-request allocator (opaque here).
    virtual HRESULT GetHttpModule(HttpModule** module, void* allocator) = 0;
    virtual void Terminate() = 0;

protected:
    ~HttpModuleFactory() = default;
};

}  // namespace platform::host::iis
