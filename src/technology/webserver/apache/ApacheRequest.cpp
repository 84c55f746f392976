/*
 * Connects one Apache request record with the agent's Request: it answers that object's questions
 * from the record and drives it through the hooks. The usual path is onPostReadRequest, onFixups,
 * onHandler, filterBrigade for the pieces of the response, and onLogTransaction, with the
 * destructor closing whatever is left when the pool goes. Two flags steer this path: started_
 * tells whether the request has been started, and webSocketProxy_ marks one that was already
 * finished in the handler. Sub-requests register with their main request, which finishes those
 * still listed before itself.
 */
#include "technology/webserver/apache/ApacheRequest.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/apache/ApacheDataFragment.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::apache {

namespace {

using ws::WebserverDebugFlags;

constexpr int64_t READ_CHUNK = 8192;
constexpr const char* TAG_HEADER = "X-quorVanel";
constexpr const char* DUMMY_CONNECTION = " (internal dummy connection)";

// The flag tells a header that is missing from one that is present with an empty value.
struct Joined {
    util::String text;
    bool found = false;
};

// Repeated headers become one value: entries "a" and "b" give "a, b". The result 1 matters, since
// apr_table_do stops at the first 0.
int joinValue(void* data, const char*, const char* value) {
    auto* joined = static_cast<Joined*>(data);
    if (joined->found) joined->text.append(", ");
    joined->text.append(value != nullptr ? value : "");
    joined->found = true;
    return 1;
}

bool joinHeader(const apr_table_t* table, const char* name, util::String& value) {
    if (table == nullptr || name == nullptr) return false;
    Joined joined;
    server().apr_table_do(&joinValue, &joined, table, name, nullptr);
    // A missing header leaves the caller's value as it was.
    if (!joined.found) return false;
    value = joined.text;
    return true;
}

// Repeated headers stay separate pairs here, unlike in joinValue.
int addPair(void* data, const char* name, const char* value) {
    static_cast<ws::HeaderList*>(data)->emplace_back(util::String(name != nullptr ? name : ""),
                                                     util::String(value != nullptr ? value : ""));
    return 1;
}

void listHeaders(const apr_table_t* table, ws::HeaderList& headers) {
    if (table == nullptr) return;
    headers.reserve(16);
    server().apr_table_do(&addPair, &headers, table, nullptr);
}

// The 4 stands for the colon, the blank and the two characters of the line end: "Host" with "a.b"
// counts 4 + 3 + 4 = 11.
int addEntrySize(void* data, const char* name, const char* value) {
    *static_cast<int64_t*>(data) +=
        static_cast<int64_t>((name != nullptr ? std::strlen(name) : 0) + (value != nullptr ? std::strlen(value) : 0)) +
        4;
    return 1;
}

// Each entry as "name: value" and its line end, counted in place.
int64_t entriesSize(const apr_table_t* table) {
    int64_t size = 0;
    if (table != nullptr) server().apr_table_do(&addEntrySize, &size, table, nullptr);
    return size;
}

bool sameName(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Builds a new list without the first match, keeping the order and the capacity of the old one.
// Later duplicates stay, and a value that is not in the list changes nothing.
template <typename T>
void removeFirst(util::ArrayList<T>& list, const T& value) {
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i) != value) continue;
        util::ArrayList<T> kept(list.getCapacity());
        for (uint64_t j = 0; j < list.size(); ++j) {
            if (j != i) kept.add(list.get(j));
        }
        list = kept;
        return;
    }
}

template <typename T>
bool contains(const util::ArrayList<T>& list, const T& value) {
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i) == value) return true;
    }
    return false;
}

// Registered for the child process case, so that preparing a child does not run the destructor of
// a request that is still being served.
apr_status_t noRequestChildCleanup(void*) { return APR_SUCCESS; }

}  // namespace

// The module's index selects the slot in the request's configuration, so a negative index, which
// means the server has not assigned one, must not reach the lookup. A null record is allowed;
// callers pass main and prev without testing them.
ApacheRequest* ApacheRequest::of(request_rec* record, const module* module) {
    if (record == nullptr || module == nullptr || record->request_config == nullptr || module->module_index < 0) {
        return nullptr;
    }
    return static_cast<ApacheRequest*>(ap_get_module_config(record->request_config, module));
}

ApacheRequest* ApacheRequest::create(request_rec* record, ws::SubAgentCore& core, const module* module) {
    void* memory = server().apr_palloc(record->pool, sizeof(ApacheRequest));
    if (memory == nullptr) throw std::bad_alloc();
    auto* object = new (memory) ApacheRequest(record, core, module);
    // Registered only after the constructor has returned: if it throws, no clean-up will run on a
    // half-built object, and the memory goes with the pool. For the same reason the slot is filled
    // last.
    server().apr_pool_cleanup_register(record->pool, object, &ApacheRequest::destroy, &noRequestChildCleanup);
    if (record->request_config != nullptr && module != nullptr && module->module_index >= 0) {
        ap_set_module_config(record->request_config, module, object);
    }
    return object;
}

// Runs the destructor without delete, because the memory belongs to the pool. The guard keeps
// exceptions from passing into the server's C code.
apr_status_t ApacheRequest::destroy(void* object) {
    return util::guardEntry<apr_status_t>(
        {"ApacheRequest::destroy", "src\\technology\\webserver\\apache\\ApacheRequest", __LINE__}, util::noLog,
        APR_SUCCESS, [&]() -> apr_status_t {
            static_cast<ApacheRequest*>(object)->~ApacheRequest();
            return APR_SUCCESS;
        });
}

// The Request receives a reference to this object and is declared as the last member, so the
// record and the lists exist before it is built and are still there while it is destroyed.
ApacheRequest::ApacheRequest(request_rec* record, ws::SubAgentCore& core, const module* module)
    : record_(record),
      module_(module),
      outputFilters_(16),
      subRequests_(16),
      inputFilters_(16),
      request_(core, *this) {}

// Runs when the request's pool is cleaned up, while the record can still be read. The try block is
// needed because an exception that leaves a destructor ends the process.
ApacheRequest::~ApacheRequest() {
    util::Log* log = request_.getCore().getLog();
    try {
        // A web socket request was captured and finished in onHandler, so it is not touched again.
        // The captures also need a started request, while the finish runs without one.
        if (!webSocketProxy_) {
            if (started_) {
                request_.captureRequestParameters();
                request_.captureResponse();
            }
            bytesSent_ = record_->bytes_sent;
            request_.finishRequest();
        }
        // Takes filters that are still registered out of the server's chain, since their work
        // depends on this object. Filters that left earlier must have been dropped with
        // forgetOutputFilter or forgetInputFilter.
        for (uint64_t i = 0; i < outputFilters_.size(); ++i) {
            ap_filter_t* filter = outputFilters_.get(i);
            if (filter->r != nullptr && filter->r->output_filters != nullptr) server().ap_remove_output_filter(filter);
        }
        outputFilters_.clear();
        for (uint64_t i = 0; i < inputFilters_.size(); ++i) {
            ap_filter_t* filter = inputFilters_.get(i);
            if (filter->r != nullptr && filter->r->input_filters != nullptr) server().ap_remove_input_filter(filter);
        }
        inputFilters_.clear();
        // The main request keeps plain pointers to its sub-requests and calls them in
        // onLogTransaction, so a sub-request that goes first must leave that list.
        if (ApacheRequest* main = mainObject()) removeFirst(main->subRequests_, this);
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_MODULE, "-> ~ApacheRequest: %s", request_.toString().c_str());
    } catch (const std::exception& e) {
        util::Log::logAt(log, util::Log::SEVERE, "Unexpected exception in %s: %s", "ApacheRequest::~ApacheRequest",
                         e.what());
    } catch (...) {
        util::Log::logAt(log, util::Log::SEVERE, "Unexpected non-standard exception in %s",
                         "ApacheRequest::~ApacheRequest");
    }
    // The slot is emptied only if it still holds this object, so an object stored there later is
    // kept. After this, of returns null instead of a pointer to a destroyed object.
    if (record_->request_config != nullptr && module_ != nullptr && module_->module_index >= 0 &&
        ap_get_module_config(record_->request_config, module_) == this) {
        ap_set_module_config(record_->request_config, module_, nullptr);
    }
}

ApacheRequest* ApacheRequest::mainObject() { return of(record_->main, module_); }

// The port is the one the connection was accepted on, not one named in the Host header. Only 80 is
// left out: host "shop" gives "shop" on port 80, "shop:8080" on 8080 and "shop:443" on 443.
util::String ApacheRequest::getHost() {
    const char* host = record_->hostname != nullptr ? record_->hostname : "";
    const int port = record_->connection != nullptr && record_->connection->local_addr != nullptr
                         ? static_cast<int>(record_->connection->local_addr->port)
                         : 80;
    util::String text(host);
    if (port == 80) return text;
    char digits[16] = {':'};
    *std::to_chars(digits + 1, digits + sizeof(digits) - 1, port).ptr = 0;
    return text.append(digits);
}

void ApacheRequest::addSetCookieHeader(const util::String& value) {
    // Adding instead of setting keeps cookies that are already in the table; a set would replace
    // them.
    server().apr_table_add(record_->headers_out, "Set-Cookie", value.c_str());
}

// Recognizes the requests Apache sends to itself to wake its children. All conditions must hold:
// the ending of the User-Agent, no Host header, and either GET with any path or OPTIONS with "*".
bool ApacheRequest::isInternalDummyConnection() {
    util::String agent;
    util::String host;
    if (!getRequestHeader("User-Agent", agent) || !agent.endsWith(DUMMY_CONNECTION)) return false;
    if (getRequestHeader("Host", host)) return false;
    const char* method = record_->method != nullptr ? record_->method : "";
    if (std::strcmp(method, "GET") == 0) return true;
    return std::strcmp(method, "OPTIONS") == 0 && sameName(record_->uri, "*");
}

ws::Request* ApacheRequest::getMainRequest() {
    ApacheRequest* main = mainObject();
    return main != nullptr ? &main->request_ : nullptr;
}

// Apache links an internally redirected request to the one before it through prev.
ws::Request* ApacheRequest::getPreviousRequest() {
    ApacheRequest* previous = of(record_->prev, module_);
    return previous != nullptr ? &previous->request_ : nullptr;
}

// Apache marks a proxied request by a file name that starts with "proxy:". "proxy:abc" gives
// "abc"; a bare "proxy:" has no target and gives an empty text, as does any other name.
util::String ApacheRequest::getProxyUrl() {
    const char* name = record_->filename;
    if (name == nullptr || std::strlen(name) <= 6 || std::strncmp(name, "proxy:", 6) != 0) return util::String();
    return util::String(name + 6);
}

bool ApacheRequest::getRequestHeader(const char* name, util::String& value) {
    return joinHeader(record_->headers_in, name, value);
}

// Apache keeps the content type and encoding in fields of the record, apart from the header table,
// so these two are looked up there first. The table is asked when the field is null.
bool ApacheRequest::getResponseHeader(const char* name, util::String& value) {
    if (sameName(name, "Content-Type") && record_->content_type != nullptr) {
        value = record_->content_type;
        return true;
    }
    if (sameName(name, "Content-Encoding") && record_->content_encoding != nullptr) {
        value = record_->content_encoding;
        return true;
    }
    return joinHeader(record_->headers_out, name, value);
}

// An empty value means removal, so a header cannot be set to an empty text through this method.
void ApacheRequest::setRequestHeader(const char* name, const util::String& value) {
    if (value.isEmpty()) {
        removeRequestHeader(name);
        return;
    }
    server().apr_table_set(record_->headers_in, name, value.c_str());
    // In a sub-request the tag header is also copied to the main request's notes, where it remains
    // after the sub-request's own tables are gone. The copy is made after the set, so a tag that
    // was just set is included.
    if (record_->main != nullptr && record_->main->notes != nullptr) {
        util::String tag;
        if (getRequestHeader(TAG_HEADER, tag)) server().apr_table_set(record_->main->notes, TAG_HEADER, tag.c_str());
    }
}

void ApacheRequest::setResponseHeader(const char* name, const util::String& value) {
    if (value.isEmpty()) {
        removeResponseHeader(name);
        return;
    }
    if (util::String(name).equalsIgnoreCase("Content-Type")) {
        // The record stores only the pointer, so the text is copied into the request's pool and
        // lives as long as the record.
        record_->content_type = server().apr_pstrdup(record_->pool, value.c_str());
        return;
    }
    server().apr_table_set(record_->headers_out, name, value.c_str());
}

void ApacheRequest::removeRequestHeader(const char* name) { server().apr_table_unset(record_->headers_in, name); }

void ApacheRequest::removeResponseHeader(const char* name) {
    if (util::String(name).equalsIgnoreCase("Content-Type")) {
        record_->content_type = "";
        return;
    }
    server().apr_table_unset(record_->headers_out, name);
}

bool ApacheRequest::writeResponse(const uint8_t* bytes, int64_t length) {
    if (length > 0) server().ap_rwrite(bytes, static_cast<int>(ws::Request::clampToInt(length)), record_);
    return true;
}

bool ApacheRequest::setResponseStatus(int32_t status) {
    record_->status = status;
    return true;
}

// Adds up the request line, its line end, the entries and the closing empty line. "GET / HTTP/1.1"
// with the single header "Host: a.b" gives 14 + 2 + 11 + 2 = 29. Without a request line the size
// is unknown and the answer is -1.
int64_t ApacheRequest::getRequestHeadersSize() {
    if (record_->the_request == nullptr) return -1;
    return static_cast<int64_t>(std::strlen(record_->the_request)) + 2 + entriesSize(record_->headers_in) + 2;
}

int64_t ApacheRequest::getRequestBodySize() { return static_cast<int64_t>(record_->read_length); }

// An estimate from the record, not a count of bytes written. With the status line "200 OK" and no
// headers it gives 6 + 11 + 0 + 68 = 85; without a status line it gives 15 + 0 + 68 = 83.
int64_t ApacheRequest::getResponseHeadersSize() {
    const char* line = record_->status_line;
    const int64_t status = line != nullptr && line[0] != '\0' ? static_cast<int64_t>(std::strlen(line)) + 11 : 15;
    return status + entriesSize(record_->headers_out) + 68;
}

// Reads in blocking mode until the buffer is full, the input ends or a filter fails. A failure
// after some bytes still returns those bytes as the count, so a caller cannot tell it from a
// shorter body.
int64_t ApacheRequest::readThroughInputFilters(uint8_t* buffer, int64_t capacity) {
    ServerFunctionTable& table = server();
    apr_bucket_brigade* brigade = table.apr_brigade_create(record_->pool, record_->connection->bucket_alloc);
    int64_t count = 0;
    while (count < capacity) {
        // A read never asks for more than the room left: a capacity of 10000 leads to a request
        // for 8192 bytes and, if that is filled, one for 1808.
        const int64_t wanted = capacity - count < READ_CHUNK ? capacity - count : READ_CHUNK;
        if (table.ap_get_brigade(record_->input_filters, brigade, AP_MODE_READBYTES, APR_BLOCK_READ,
                                 static_cast<apr_off_t>(wanted)) != APR_SUCCESS) {
            // A chain that fails before giving anything is a failed read, not an empty body.
            if (count == 0) count = -1;
            break;
        }
        // Holds the room in the buffer on the way in and the number of bytes copied on the way
        // out.
        apr_size_t length = static_cast<apr_size_t>(wanted);
        const apr_status_t flattened =
            table.apr_brigade_flatten(brigade, reinterpret_cast<char*>(buffer + count), &length);
        // The brigade is used again in the next round and must be empty by then, or the same bytes
        // would be copied twice.
        table.apr_brigade_cleanup(brigade);
        // No bytes after a successful read means that only the end of the body was left.
        if (flattened != APR_SUCCESS || length == 0) break;
        count += static_cast<int64_t>(length);
    }
    table.apr_brigade_destroy(brigade);
    return count;
}

int64_t ApacheRequest::readRequestBody(uint8_t* buffer, int64_t capacity) {
    if (buffer == nullptr || capacity <= 0) return -1;
    return readThroughInputFilters(buffer, capacity);
}

// The body argument is assigned only for BODY_READ. A failed read and an empty body both give
// BODY_UNAVAILABLE.
int32_t ApacheRequest::readRequestBody(util::ByteString& body, int64_t maximum) {
    util::Log* log = request_.getCore().getLog();
    constexpr int64_t LARGEST = std::numeric_limits<int32_t>::max();
    // One byte more than allowed is requested, which tells a body that just fits from one that is
    // too long. With a maximum of 100 the buffer takes 101 bytes: a count of 100 is accepted, 101
    // is too large. A negative maximum reads nothing.
    int64_t capacity = maximum < 0 ? 0 : maximum + 1;
    if (capacity > LARGEST) capacity = LARGEST;
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    const int64_t count = capacity > 0 ? readThroughInputFilters(buffer.data(), capacity) : 0;
    if (count <= 0) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "Unable to retrieve request body");
        return BODY_UNAVAILABLE;
    }
    if (count > maximum) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "Request body exceeds the maximum size of %lld B",
                         static_cast<long long>(maximum));
        return BODY_TOO_LARGE;
    }
    body = util::ByteString(buffer.data(), count);
    return BODY_READ;
}

void ApacheRequest::getRequestHeaders(ws::HeaderList& headers) { listHeaders(record_->headers_in, headers); }

void ApacheRequest::getResponseHeaders(ws::HeaderList& headers) { listHeaders(record_->headers_out, headers); }

// After internal redirects the status that counts is that of the last record in the chain, so the
// next pointers are followed to their end.
int32_t ApacheRequest::getResponseStatus() {
    request_rec* last = record_;
    while (last->next != nullptr) last = last->next;
    return last->status;
}

util::String ApacheRequest::getMethod() { return util::String(record_->method != nullptr ? record_->method : ""); }

util::String ApacheRequest::getClientIp(const util::ArrayList<util::String>& headerNames) {
    // The address found is kept for the same list of headers; another list looks again.
    util::String names;
    // The line end after a name keeps different lists apart: "ab", "c" and "a", "bc" would
    // otherwise give the same key.
    for (uint64_t i = 0; i < headerNames.size(); ++i) {
        names.append(headerNames.get(i));
        names.append("\n");
    }
    // An empty address does not count as kept, so the search is repeated on the next call.
    if (!clientAddress_.isEmpty() && names.equals(clientAddressNames_)) return clientAddress_;
    clientAddressNames_ = names;
    clientAddress_ = util::String();
    // The listed headers go first; the address of the connection is used only when they yield
    // nothing.
    ws::listedHeader(*this, headerNames, clientAddress_);
    if (!clientAddress_.isEmpty()) return clientAddress_;
#if defined(QV_APACHE_22)
    // The text of the connection's remote address; nothing is kept when it cannot be had.
    char* text = nullptr;
    if (record_->connection != nullptr && record_->connection->remote_addr != nullptr &&
        server().apr_sockaddr_ip_get(&text, record_->connection->remote_addr) == APR_SUCCESS && text != nullptr) {
        clientAddress_ = text;
    }
#else
    if (record_->connection != nullptr && record_->connection->client_ip != nullptr) {
        clientAddress_ = record_->connection->client_ip;
    }
#endif
    return clientAddress_;
}

bool ApacheRequest::isProxyRequest() { return record_->proxyreq != 0; }

// The URL is filled in before the Request starts, so that it is complete by then. The flag is set
// last: if the start throws, the request does not count as started and onLogTransaction tries
// again.
void ApacheRequest::startRequest(int64_t startTime) {
    bool secure = false;
    // The scheme is derived from the input filter chain: a filter with the name mod_ssl uses means
    // https.
    for (ap_filter_t* filter = record_->input_filters; filter != nullptr; filter = filter->next) {
        if (filter->frec != nullptr && filter->frec->name != nullptr &&
            util::String(filter->frec->name).equalsIgnoreCase("SSL/TLS Filter")) {
            secure = true;
            break;
        }
    }
    request_.getUrl().setScheme(secure ? "https" : "http");
    request_.getUrl().setPath(record_->parsed_uri.path != nullptr ? record_->parsed_uri.path : "");
    request_.getUrl().setQuery(record_->parsed_uri.query != nullptr ? record_->parsed_uri.query : "");
    request_.startRequest(startTime);
    started_ = true;
}

void ApacheRequest::finishRequest() {
    // The Request can ask for the bytes sent through getBytesSent, which answers -1 until the
    // number has been taken from the record, so this comes before the finish.
    bytesSent_ = record_->bytes_sent;
    request_.finishRequest();
}

// Called once per brigade, so often several times for one response; state that must last between
// calls is kept in the members and in the Request's filter chain.
apr_status_t ApacheRequest::filterBrigade(ap_filter_t* filter, apr_bucket_brigade* brigade) {
    util::Log* log = request_.getCore().getLog();
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_MODULE, "-> filterBrigade: %s, %s", request_.toString().c_str(),
                     describeOutputFilters(record_).c_str());
    // The first filter instance to arrive claims the request. A second one in the same chain
    // passes its data on untouched, or the page would be processed twice.
    if (injectionFilter_ == nullptr) {
        injectionFilter_ = filter;
    } else if (injectionFilter_ != filter) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_MODULE,
                         "%s: Skipping a second instance of injection filter for this request",
                         request_.toString().c_str());
        return server().ap_pass_brigade(filter->next, brigade);
    }
    request_.captureRequestParameters();
    // The chain is built with the first brigade and used again for the following ones, because the
    // fragments work across brigade borders. The sliding part is placed before the lookahead part.
    if (request_.getFilterChain().isEmpty()) {
        request_.getFilterChain().append(
            std::make_unique<ws::filter::WrappingFilter>(std::make_unique<ws::filter::SlidingFragment>()));
        request_.getFilterChain().append(
            std::make_unique<ws::filter::WrappingFilter>(std::make_unique<ws::filter::LookaheadFragment>()));
    }
    request_.onResponseHeaders();
    // Unless the agent compresses injected pages itself, the response goes out uncompressed: the
    // compressing filters behind this one find no encoding to apply. A body already compressed
    // keeps its encoding unless the filter chain decompresses it, that is unless the request
    // injects.
    const bool injecting = request_.isInjecting();
    const bool debugInjection = ws::isDebugFlagSet(WebserverDebugFlags::DEBUG_INJECTION);
    if (!request_.getConfiguration()->isCompressInjectedResponse() &&
        !ws::isDebugFlagSet(ws::WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION)) {
        if (record_->content_encoding != nullptr && injecting) {
            if (debugInjection) {
                QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_INJECTION,
                                 "%s: Discarding Apache content encoding of '%s'", request_.toString().c_str(),
                                 record_->content_encoding);
            }
            record_->content_encoding = nullptr;
        }
        util::String accepted;
        if (getRequestHeader("Accept-Encoding", accepted)) {
            if (debugInjection) {
                QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_INJECTION,
                                 "%s: Discarding Accept-Encoding header of '%s'", request_.toString().c_str(),
                                 accepted.c_str());
            }
            removeRequestHeader("Accept-Encoding");
        }
    }
    if (injecting) {
        // The fragment works on the brigade itself, so the same brigade is passed on at the end,
        // changed or not.
        ApacheDataFragment fragment(log, record_, brigade);
        const bool traffic =
            ws::isDebugFlagSet(ws::WebserverDebugFlags::DEBUG_TRAFFIC) && util::Log::isLoggable(log, util::Log::DEBUG);
        if (debugInjection) {
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_INJECTION,
                             "%s: Processing bucket brigade of %" APR_INT64_T_FMT " B", request_.toString().c_str(),
                             fragment.getLength());
        }
        if (traffic) {
            log->log(util::Log::DEBUG, "[debugTraffic] %s: Processing bucket brigade: %s", request_.toString().c_str(),
                     ApacheDataFragment::describeBuckets(brigade).c_str());
        }
        if (!request_.processResponseFragment(fragment)) {
            // A false result ends this filter's work for the request. It leaves the list as well
            // as the server's chain, so the destructor does not remove it a second time; the
            // current brigade still goes on below.
            forgetOutputFilter(filter);
            server().ap_remove_output_filter(filter);
        } else if (request_.getCompressionHandler().headWaitsForBody() && fragment.getLength() == 0 &&
                   !fragment.containsEndOfStream()) {
            // Nothing of the body goes out yet (a flush before it, or input held back), and so
            // neither does the head: a body that cannot be decompressed keeps its encoding.
            server().apr_brigade_cleanup(brigade);
            // Success tells the producer that the brigade was consumed and more may follow. A
            // brigade with the end of the stream does not get here, since holding that back would
            // leave the response open.
            return APR_SUCCESS;
        }
        if (traffic) {
            log->log(util::Log::DEBUG, "[debugTraffic] %s: Bucket brigade after processing: %s",
                     request_.toString().c_str(), ApacheDataFragment::describeBuckets(brigade).c_str());
        }
    }
    return server().ap_pass_brigade(filter->next, brigade);
}

// Keeps the filter for the destructor to remove. The list does not own it, so code that removes
// the filter earlier must also forget it here.
void ApacheRequest::addOutputFilter(ap_filter_t* filter) {
    if (filter == nullptr) return;
    outputFilters_.add(filter);
    QV_REQUEST_DEBUG(request_.getCore().getLog(), WebserverDebugFlags::DEBUG_MODULE,
                     "-> after registerOutputFilters: %s, %s", request_.toString().c_str(),
                     describeOutputFilters(record_).c_str());
}

void ApacheRequest::addInputFilter(ap_filter_t* filter) {
    if (filter != nullptr) inputFilters_.add(filter);
}

void ApacheRequest::forgetOutputFilter(ap_filter_t* filter) { removeFirst(outputFilters_, filter); }

void ApacheRequest::forgetInputFilter(ap_filter_t* filter) { removeFirst(inputFilters_, filter); }

// Needs a started request, since it asks whether this one injects. The flag is handed down: a
// sub-request whose main request is taken care of gets it too, so that its own sub-requests also
// stay out.
void ApacheRequest::attachToMainRequest() {
    injectionTakenCareOf_ = request_.isInjecting();
    ApacheRequest* main = mainObject();
    if (main == nullptr) return;
    // A pointer may be listed only once, because removeFirst drops a single entry and a second one
    // would be left pointing to a destroyed object.
    if (!contains(main->subRequests_, this)) main->subRequests_.add(this);
    if (main->injectionTakenCareOf_) {
        QV_REQUEST_DEBUG(request_.getCore().getLog(), WebserverDebugFlags::DEBUG_INJECTION,
                         "Disabling injection -- there already is a main request taking care of it");
        request_.getHealthCheck().setActive(false);
        injectionTakenCareOf_ = true;
    }
}

void ApacheRequest::onPostReadRequest() {
    QV_REQUEST_DEBUG(request_.getCore().getLog(), WebserverDebugFlags::DEBUG_MODULE, "-> hookPostReadRequest: %s",
                     request_.toString().c_str());
    // Starting comes before attaching, because attachToMainRequest reads the injection state of
    // the started request.
    startRequest(-1);
    attachToMainRequest();
}

// An encoding that is already set at this stage belongs to content stored in compressed form. The
// compression handler is told of it, so that it knows how the body is packed before the first
// brigade arrives.
void ApacheRequest::onFixups() {
    QV_REQUEST_DEBUG(request_.getCore().getLog(), WebserverDebugFlags::DEBUG_MODULE, "-> hookFixups: %s",
                     request_.toString().c_str());
    const char* encoding = record_->content_encoding;
    if (encoding == nullptr || sameName(record_->protocol, "INCLUDED")) return;
    // Only these three spellings are accepted, compared exactly; with another encoding, such as
    // "br", the handler is told nothing.
    if (!sameName(encoding, "x-gzip") && !sameName(encoding, "deflate") && !sameName(encoding, "gzip")) return;
    request_.getCompressionHandler().setCompressedWith(encoding);
    if (ApacheRequest* main = mainObject()) main->request_.getCompressionHandler().setCompressedWith(encoding);
}

// OK means that the agent has produced the answer and the server runs no further handler. DECLINED
// passes the request on, also for proxy requests, which are only reported here.
int ApacheRequest::onHandler() {
    util::Log* log = request_.getCore().getLog();
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_MODULE, "-> hookHandler: %s", request_.toString().c_str());
    if (request_.answerSpecialRequest()) return OK;
    if (!isProxyRequest()) return DECLINED;
    const util::String target = getProxyUrl();
    // The length is tested before the prefix is cut out, so short targets are not read past their
    // end. The comparison ignores case: "WS:" counts like "ws:".
    if ((target.length() >= 3 && target.substring(0, 3).equalsIgnoreCase("ws:")) ||
        (target.length() >= 4 && target.substring(0, 4).equalsIgnoreCase("wss:"))) {
        webSocketProxy_ = request_.isWebSocketRequest();
    }
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "%s: Starting %sproxy request to %s",
                     request_.toString().c_str(), webSocketProxy_ ? "web socket " : "",
                     util::maskQuerySecrets(target).c_str());
    request_.reportProxyEnter();
    // A web socket connection can stay open for long, so its request is reported as finished
    // before the proxy handler gets it. The flag then makes onLogTransaction and the destructor
    // leave it alone. Other proxy requests report their exit in onLogTransaction.
    if (webSocketProxy_) {
        request_.captureRequestParameters();
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "%s: Finished web socket proxy request to %s",
                         request_.toString().c_str(), util::maskQuerySecrets(target).c_str());
        request_.reportProxyExit();
        finishRequest();
    }
    return DECLINED;
}

void ApacheRequest::onLogTransaction() {
    util::Log* log = request_.getCore().getLog();
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_MODULE, "-> hookLogTransaction: %s", request_.toString().c_str());
    if (webSocketProxy_) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "%s: web socket request finally finished",
                         request_.toString().c_str());
        return;
    }
    // A request can reach logging without having passed the post-read hook. It is started here
    // with its creation time, so that the captures and the finish have a started request to work
    // on.
    if (!started_) startRequest(request_.getCreationTime());
    request_.captureRequestParameters();
    request_.captureResponse();
    if (isProxyRequest()) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "%s: Finished proxy request to %s",
                         request_.toString().c_str(), util::maskQuerySecrets(getProxyUrl()).c_str());
        request_.reportProxyExit();
    }
    // Sub-requests are finished before their main request, and their own sub-requests before them.
    // The entry is taken out before the call, so the list shrinks with every round and the loop
    // ends.
    while (subRequests_.size() > 0) {
        ApacheRequest* sub = subRequests_.get(0);
        removeFirst(subRequests_, sub);
        sub->onLogTransaction();
    }
    // Comes last, when the captures, the proxy exit and the sub-requests are done, and takes the
    // number of bytes sent at this point.
    finishRequest();
}

}  // namespace technology::apache
