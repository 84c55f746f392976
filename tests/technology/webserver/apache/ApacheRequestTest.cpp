// The Apache request over a request record built in memory, the server's table and brigade
// functions being the runtime's own (the server's input chain is played by a reader of a test
// body): header joins and writes, the size estimates, the host, the client address, the server's
// dummy connection, body reads around the maximum, the proxy target, and the destruction by the
// pool's clean-up. The program is built twice: over the installed httpd 2.4 headers with the 2.4
// build (ApacheRequestTest), and over the 2.2 layer with the 2.2 build (ApacheRequest22Test).
#include <apr_buckets.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../RequestFixture.h"
#include "technology/webserver/apache/ApacheRequest.h"
#include "technology/webserver/apache/ServerFunctions.h"

namespace {

using technology::apache::ApacheRequest;

// The body the played input chain hands out, and how much of it is left.
std::string body;
// This must never exceed the body's size, because readBody subtracts it from that size in unsigned
// arithmetic.
size_t bodyOffset = 0;
// The played chain fails every read.
bool bodyFails = false;

// Hands out at most the requested number of bytes per call and moves bodyOffset on. At the end of
// the body it returns success with nothing added to the brigade. No end-of-stream bucket is ever
// appended, so an empty brigade is the only sign that the body is over.
apr_status_t readBody(ap_filter_t*, apr_bucket_brigade* brigade, ap_input_mode_t, apr_read_type_e, apr_off_t bytes) {
    if (bodyFails) return APR_EGENERAL;
    const size_t n = std::min(static_cast<size_t>(bytes), body.size() - bodyOffset);
    if (n > 0) {
        // With no flush callback the runtime copies the bytes into heap buckets, so the brigade
        // does not depend on body staying unchanged afterwards.
        apr_brigade_write(brigade, nullptr, nullptr, body.data() + bodyOffset, n);
        bodyOffset += n;
    }
    return APR_SUCCESS;
}

// The filters under test are loose structures linked only by their next pointers, with no server
// chain to take them out of, so removal can do nothing.
void removeNothing(ap_filter_t*) {}

// What the played next filter was given: the filter and the brigade's bytes.
std::vector<std::pair<ap_filter_t*, std::string>> passed;

// Copies the bytes out at once, since the brigade may be emptied or destroyed after the call
// returns. The buffer limits a recorded brigade to its first 4096 bytes.
apr_status_t recordPass(ap_filter_t* next, apr_bucket_brigade* brigade) {
    char bytes[4096];
    // The length goes in as the buffer's capacity and comes back as the number of bytes copied.
    apr_size_t length = sizeof(bytes);
    apr_brigade_flatten(brigade, bytes, &length);
    passed.emplace_back(next, std::string(bytes, length));
    return APR_SUCCESS;
}

// The code under test reaches the server through this table. The entries beginning with apr_ get
// the real runtime functions, while those beginning with ap_ belong to the server and get the
// played functions above. Code that starts to use a further entry needs it bound here too.
void bindRuntime() {
    technology::apache::ServerFunctionTable& table = technology::apache::serverFunctions();
    table.apr_palloc = &apr_palloc;
    table.apr_pool_cleanup_register = &apr_pool_cleanup_register;
    table.apr_pstrdup = &apr_pstrdup;
    table.apr_table_add = &apr_table_add;
    table.apr_table_do = &apr_table_do;
    table.apr_table_set = &apr_table_set;
    table.apr_table_unset = &apr_table_unset;
    table.apr_sockaddr_ip_get = &apr_sockaddr_ip_get;
    table.apr_brigade_create = &apr_brigade_create;
    table.apr_brigade_destroy = &apr_brigade_destroy;
    table.apr_brigade_cleanup = &apr_brigade_cleanup;
    table.apr_brigade_flatten = &apr_brigade_flatten;
    table.ap_get_brigade = &readBody;
    table.ap_remove_output_filter = &removeNothing;
    table.ap_remove_input_filter = &removeNothing;
    table.ap_pass_brigade = &recordPass;
    table.apr_bucket_heap_create = &apr_bucket_heap_create;
    // This entry is the address of a type descriptor and not a function. End-of-stream buckets are
    // recognised by comparing that address, so it has to be the runtime's own.
    table.apr_bucket_type_eos = &apr_bucket_type_eos;
}

class ApacheRequestTest : public ::testing::Test {
protected:
    // The order matters: the request pool is a child of the connection pool, and makeRecord stores
    // connection_, which must exist by then. The flag bodyFails and the list passed are not reset
    // here, so the tests that use them do it themselves.
    ApacheRequestTest() {
        bindRuntime();
        apr_pool_create(&connectionPool_, nullptr);
        apr_pool_create(&pool_, connectionPool_);
        connection_ = static_cast<conn_rec*>(apr_pcalloc(connectionPool_, sizeof(conn_rec)));
        // The bucket allocator comes from the connection pool, so it outlives the brigades that
        // tests create in the request pool.
        connection_->bucket_alloc = apr_bucket_alloc_create(connectionPool_);
        // A numeric address needs no name lookup. The host test later rewrites the port in this
        // structure.
        apr_sockaddr_info_get(&connection_->local_addr, "127.0.0.1", APR_INET, 80, 0, connectionPool_);
        setPeer("10.1.2.3");
        record_ = makeRecord(pool_);
        // The record's configuration has room for a single pointer, so index 0 is the only one
        // that stays inside it.
        module_.module_index = 0;
        body.clear();
        bodyOffset = 0;
    }
    // Destroying the pools runs the requests' clean-ups. This happens in the destructor's body,
    // while the members core_ and module_, which the requests were given, still exist.
    ~ApacheRequestTest() override {
        if (pool_ != nullptr) apr_pool_destroy(pool_);
        apr_pool_destroy(connectionPool_);
    }

    // Builds a record in the given pool, with tables of its own but the one shared connection.
    // Tests that loop over cases take a new record for each, so headers added for one case do not
    // show up in the next.
    request_rec* makeRecord(apr_pool_t* pool) {
        auto* record = static_cast<request_rec*>(apr_pcalloc(pool, sizeof(request_rec)));
        record->pool = pool;
        record->connection = connection_;
        record->headers_in = apr_table_make(pool, 8);
        record->headers_out = apr_table_make(pool, 8);
#if !defined(QV_APACHE_22)
        record->err_headers_out = apr_table_make(pool, 8);
#endif
        record->notes = apr_table_make(pool, 8);
        record->request_config = static_cast<ap_conf_vector_t*>(apr_pcalloc(pool, sizeof(void*)));
        record->method = "GET";
        record->hostname = "example.com";
        record->status = 200;
        return record;
    }
    // The object is never deleted by a test, as its destruction is left to the pool. The reference
    // must not be used once the record's pool is gone.
    ApacheRequest& create() { return *ApacheRequest::create(record_, core_, &module_); }
    // The connection's peer as the server gives it (2.2: its remote socket address, 2.4: the
    // client address text); null: none.
    void setPeer(const char* address) {
#if defined(QV_APACHE_22)
        // Clearing first means that a null address leaves the connection without a peer, and not
        // with the one set before.
        connection_->remote_addr = nullptr;
        if (address != nullptr) {
            apr_sockaddr_info_get(&connection_->remote_addr, address, APR_INET, 50000, 0, connectionPool_);
        }
#else
        // The field is a writable character pointer, so the literal is copied into the
        // connection's pool.
        connection_->client_ip = address != nullptr ? apr_pstrdup(connectionPool_, address) : nullptr;
#endif
    }

    testsupport::MemoryCore core_;
    module module_{};
    apr_pool_t* connectionPool_ = nullptr;
    apr_pool_t* pool_ = nullptr;
    conn_rec* connection_ = nullptr;
    request_rec* record_ = nullptr;
};

TEST_F(ApacheRequestTest, HeadersAreJoinedInTableOrderAndWrittenToTheRecord) {
    // Adding appends an entry without merging, so the table holds three separate Accept entries
    // with Host between them. The joined value "a, b, c" is therefore the work of
    // getRequestHeader.
    apr_table_add(record_->headers_in, "Accept", "a");
    apr_table_add(record_->headers_in, "Host", "example.com");
    apr_table_add(record_->headers_in, "accept", "b");
    apr_table_add(record_->headers_in, "ACCEPT", "c");
    apr_table_add(record_->headers_out, "Vary", "x");
    record_->content_type = "text/html";
    ApacheRequest& request = create();
    // The request is found again through the record's configuration slot, the way a later hook
    // that has only the record would reach it.
    EXPECT_EQ(&request, ApacheRequest::of(record_, &module_));

    struct Case {
        const char* name;
        bool response;
        const char* header;
        const char* expected;  // null: absent
    } cases[] = {
        {"three values", false, "Accept", "a, b, c"},
        {"any case", false, "aCcEpT", "a, b, c"},
        {"absent", false, "Cookie", nullptr},
        {"content type from the record", true, "Content-Type", "text/html"},
        {"content encoding unset and not in the table", true, "Content-Encoding", nullptr},
        {"from the output table", true, "Vary", "x"},
    };
    for (const Case& c : cases) {
        // The value is declared inside the loop, so text from an earlier case cannot satisfy a
        // later one.
        util::String value;
        const bool found =
            c.response ? request.getResponseHeader(c.header, value) : request.getRequestHeader(c.header, value);
        EXPECT_EQ(c.expected != nullptr, found) << c.name;
        if (c.expected != nullptr) {
            EXPECT_STREQ(c.expected, value.c_str()) << c.name;
        }
    }

    // The content type lives in a field of the record, not in the output table, and the name is
    // matched in any case.
    request.setResponseHeader("content-type", "text/plain");
    EXPECT_STREQ("text/plain", record_->content_type);
    request.setResponseHeader("Content-Type", "");
    EXPECT_STREQ("", record_->content_type);
    // An empty value removes a table header, whereas the empty content type above was stored as an
    // empty string and not as null.
    request.setResponseHeader("Vary", "");
    EXPECT_EQ(nullptr, apr_table_get(record_->headers_out, "Vary"));
    request.addSetCookieHeader("a=1");
    request.addSetCookieHeader("b=2");
    technology::ws::HeaderList headers;
    request.getResponseHeaders(headers);
    // Vary was removed and the content type is empty by now, so only the two cookies are left.
    // Each keeps an entry of its own, since the second neither replaces nor joins the first.
    ASSERT_EQ(2u, headers.size());
    EXPECT_STREQ("b=2", headers[1].second.c_str());
    // An empty value takes away all three Accept entries at once. The value set next therefore
    // reads back as "d" alone, with nothing of the old list in front.
    request.setRequestHeader("Accept", "");
    EXPECT_EQ(nullptr, apr_table_get(record_->headers_in, "Accept"));
    request.setRequestHeader("Accept", "d");
    util::String value;
    ASSERT_TRUE(request.getRequestHeader("Accept", value));
    EXPECT_STREQ("d", value.c_str());
}

TEST_F(ApacheRequestTest, SizesAreEstimatedFromTheRequestLineStatusLineAndTables) {
    struct Case {
        const char* name;
        const char* requestLine;
        const char* statusLine;
        int64_t requestSize;
        int64_t responseSize;
    } cases[] = {
        // "GET / HTTP/1.1" + 2, "Host" + "h" + 4, + 2; 15 for no status line, "ETag" + "e" + 4, + 68.
        {"with request line, without status line", "GET / HTTP/1.1", nullptr, 16 + 9 + 2, 15 + 9 + 68},
        {"without request line", nullptr, "200 OK", -1, 6 + 11 + 9 + 68},
        {"empty status line", "GET / HTTP/1.0", "", 16 + 9 + 2, 15 + 9 + 68},
    };
    for (const Case& c : cases) {
        request_rec* record = makeRecord(pool_);
        // The record's field is not const, so the literal is cast. It must not be written to.
        record->the_request = const_cast<char*>(c.requestLine);
        record->status_line = c.statusLine;
        apr_table_add(record->headers_in, "Host", "h");
        apr_table_add(record->headers_out, "ETag", "e");
        ApacheRequest& request = *ApacheRequest::create(record, core_, &module_);
        EXPECT_EQ(c.requestSize, request.getRequestHeadersSize()) << c.name;
        // In the second row the status line "200 OK" gives 6 + 11, the ETag entry 1 + 4 + 4 and
        // the fixed part 68, 94 in all. An empty status line counts as a missing one, which gives
        // 15 and not 0 + 11. A missing request line makes the request size -1, even though a Host
        // header is there.
        EXPECT_EQ(c.responseSize, request.getResponseHeadersSize()) << c.name;
    }
}

TEST_F(ApacheRequestTest, HostProxyTargetAndTheServersDummyConnection) {
    struct HostCase {
        apr_port_t port;
        const char* host;
    } hosts[] = {{80, "example.com"}, {8080, "example.com:8080"}, {443, "example.com:443"}};
    for (const HostCase& c : hosts) {
        // The port comes from the connection's local address and the name from the record. Port 80
        // is left out of the result, while 443 is written out like 8080.
        connection_->local_addr->port = c.port;
        EXPECT_STREQ(c.host, create().getHost().c_str()) << c.port;
    }

    struct ProxyCase {
        const char* filename;
        const char* target;
    } proxies[] = {{"proxy:", ""}, {"proxy:http://back/x", "http://back/x"}, {"/var/www/x", ""}, {nullptr, ""}};
    for (const ProxyCase& c : proxies) {
        record_->filename = const_cast<char*>(c.filename);
        // The six characters "proxy:" are cut off and the rest is the target. A bare prefix, an
        // ordinary file and a null name all give an empty string, so a caller cannot tell them
        // apart by the result.
        EXPECT_STREQ(c.target, create().getProxyUrl().c_str()) << (c.filename != nullptr ? c.filename : "null");
    }

    struct DummyCase {
        const char* name;
        const char* method;
        const char* uri;
        const char* agent;
        bool host;
        bool dummy;
    } dummies[] = {
        {"wake-up GET", "GET", "/", "Apache/2.4.72 (Debian) (internal dummy connection)", false, true},
        {"wake-up OPTIONS *", "OPTIONS", "*", "Apache (internal dummy connection)", false, true},
        {"OPTIONS of a path", "OPTIONS", "/x", "Apache (internal dummy connection)", false, false},
        {"with a Host header", "GET", "/", "Apache (internal dummy connection)", true, false},
        {"another agent", "GET", "/", "curl/7.88.1", false, false},
        {"POST", "POST", "/", "Apache (internal dummy connection)", false, false},
    };
    for (const DummyCase& c : dummies) {
        request_rec* record = makeRecord(pool_);
        record->method = c.method;
        record->uri = const_cast<char*>(c.uri);
        apr_table_set(record->headers_in, "User-Agent", c.agent);
        if (c.host) apr_table_set(record->headers_in, "Host", "example.com");
        // The first two rows meet every condition: GET with "/" or OPTIONS with "*", no Host
        // header, and the agent text with its marker. The other rows each break one of them, which
        // is enough to make the answer false.
        EXPECT_EQ(c.dummy, ApacheRequest::create(record, core_, &module_)->isInternalDummyConnection()) << c.name;
    }
}

TEST_F(ApacheRequestTest, TheClientAddressIsTheListedHeadersElseTheConnectionsPeerAndIsKept) {
    util::ArrayList<util::String> names;
    names.add(util::String("X-Forwarded-For"));
    struct Case {
        const char* name;
        const char* forwarded;  // null: no header
        const char* peer;       // null: the connection has none
        const char* expected;
    } cases[] = {
        {"the header's first address", "192.0.2.7, 10.0.0.1", "10.1.2.3", "192.0.2.7"},
        {"no header: the peer", nullptr, "10.1.2.3", "10.1.2.3"},
        {"an empty header: the peer", "", "10.1.2.3", "10.1.2.3"},
        {"neither", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        request_rec* record = makeRecord(pool_);
        if (c.forwarded != nullptr) apr_table_set(record->headers_in, "X-Forwarded-For", c.forwarded);
        // All records share the connection, and the previous case ended by giving it another peer,
        // so each case has to set its own.
        setPeer(c.peer);
        ApacheRequest& request = *ApacheRequest::create(record, core_, &module_);
        EXPECT_STREQ(c.expected, request.getClientIp(names).c_str()) << c.name;
        // An address found is kept; none found is looked for again.
        setPeer("198.51.100.9");
        EXPECT_STREQ(c.expected[0] != '\0' ? c.expected : "198.51.100.9", request.getClientIp(names).c_str()) << c.name;
    }
}

TEST_F(ApacheRequestTest, BodyReadsAroundTheMaximum) {
    struct Case {
        const char* name;
        size_t size;
        int64_t maximum;
        int32_t status;
    } cases[] = {
        {"the maximum", 10, 10, ApacheRequest::BODY_READ},
        {"one byte more", 11, 10, ApacheRequest::BODY_TOO_LARGE},
        {"nothing", 0, 10, ApacheRequest::BODY_UNAVAILABLE},
        {"over several reads", 20000, 20000, ApacheRequest::BODY_READ},
        {"over several reads, one more", 20001, 20000, ApacheRequest::BODY_TOO_LARGE},
    };
    for (const Case& c : cases) {
        body.assign(c.size, 'x');
        // A repeating alphabet makes the order of the bytes visible. A chunk that is lost or read
        // twice shifts the letters after it, unless its length is a multiple of 26, and then the
        // total length still differs.
        for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>('a' + i % 26);
        // An offset left over from a longer body would make the subtraction in readBody wrap
        // around, and it would read beyond the new body.
        bodyOffset = 0;
        util::ByteString read;
        EXPECT_EQ(c.status, create().readRequestBody(read, c.maximum)) << c.name;
        if (c.status == ApacheRequest::BODY_READ) {
            EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(read.data()), static_cast<size_t>(read.size())))
                << c.name;
        } else {
            // A body over the maximum leaves nothing behind, not even the bytes that would have
            // fitted.
            EXPECT_EQ(0, read.size()) << c.name;
        }
    }
}

// The request model's reading, as the agent's own answers use it: a request without a body is
// told apart from a chain that failed.
TEST_F(ApacheRequestTest, TheRequestModelTellsNoBodyFromAFailedRead) {
    struct Case {
        const char* name;
        size_t size;
        bool fails;
        int32_t status;
    } cases[] = {
        {"a body", 5, false, 0},
        {"no body", 0, false, 2},
        {"too large", 11, false, 3},
        {"the chain fails", 5, true, -1},
    };
    for (const Case& c : cases) {
        body.assign(c.size, 'b');
        bodyOffset = 0;
        // The failing row has a body of 5 bytes that would fit the limit of 10, so its status -1
        // can only come from the failed read.
        bodyFails = c.fails;
        util::ByteString read;
        EXPECT_EQ(c.status, create().getRequest().readRequestBody(read, 10)) << c.name;
        EXPECT_EQ(c.status == 0 ? 5 : 0, read.size()) << c.name;
    }
    // The fixture does not reset this flag, so leaving it set would make body reads fail in the
    // tests that follow.
    bodyFails = false;
}

// A later call that names other headers finds the address they give.
TEST_F(ApacheRequestTest, TheClientAddressFollowsTheHeadersEachCallNames) {
    apr_table_set(record_->headers_in, "X-Forwarded-For", "192.0.2.7");
    apr_table_set(record_->headers_in, "X-Real-Ip", "203.0.113.5");
    setPeer("10.1.2.3");
    ApacheRequest& request = create();
    util::ArrayList<util::String> forwarded;
    forwarded.add(util::String("X-Forwarded-For"));
    util::ArrayList<util::String> real;
    real.add(util::String("X-Real-Ip"));
    const util::ArrayList<util::String> none;
    EXPECT_STREQ("192.0.2.7", request.getClientIp(forwarded).c_str());
    EXPECT_STREQ("203.0.113.5", request.getClientIp(real).c_str());
    EXPECT_STREQ("10.1.2.3", request.getClientIp(none).c_str());
    EXPECT_STREQ("192.0.2.7", request.getClientIp(forwarded).c_str());
}

TEST_F(ApacheRequestTest, ThePoolsCleanUpFinishesAStartedRequestAndEmptiesItsSlot) {
    record_->parsed_uri.path = const_cast<char*>("/shop/cart");
    record_->parsed_uri.query = const_cast<char*>("id=7");
    record_->bytes_sent = 321;
    ApacheRequest& request = create();
    request.startRequest(-1);
    EXPECT_STREQ("/shop/cart", request.getRequest().getUrl().getPath().c_str());
    EXPECT_STREQ("http", request.getRequest().getUrl().getScheme().c_str());
    // The record already says 321 bytes, but the request does not look at it yet. The sub-request
    // test below shows the count being available after onLogTransaction.
    EXPECT_EQ(-1, request.getBytesSent());

    // This runs the clean-up that destroys the request, so the reference above is dead from here
    // on. The outcome is read from the core's records, which belong to the fixture.
    apr_pool_destroy(pool_);
    // The destructor destroys pool_ unless it is null, and a pool must not be destroyed twice.
    pool_ = nullptr;
    bool exited = false;
    for (const std::string& record : core_.records()) {
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix and ignores whatever follows the name in the record.
        if (record.rfind("beginWebRequestExit", 0) == 0) exited = true;
    }
    EXPECT_TRUE(exited) << "records: " << core_.records().size();
}

TEST_F(ApacheRequestTest, ASubRequestJoinsItsMainRequestAndLeavesItWhenDestroyed) {
    record_->bytes_sent = 55;
    ApacheRequest& main = create();
    apr_pool_t* subPool = nullptr;
    // The sub-request gets a child pool, so it can be destroyed while its main request lives on.
    apr_pool_create(&subPool, pool_);
    request_rec* subRecord = makeRecord(subPool);
    // This link is what makes the record a sub-request.
    subRecord->main = record_;
    ApacheRequest& sub = *ApacheRequest::create(subRecord, core_, &module_);
    // Addresses are compared, so the sub-request must hand out the main request's own model and
    // not a copy.
    EXPECT_EQ(&main.getRequest(), sub.getMainRequest());
    sub.onPostReadRequest();
    sub.setRequestHeader("X-quorVanel", "FW1;77;1;2;3");
    // The header was set on the sub-request but is looked for in the main record's notes, in the
    // table that outlives the sub-request's pool.
    EXPECT_STREQ("FW1;77;1;2;3", apr_table_get(record_->notes, "X-quorVanel"));
    // The main request has to forget the sub-request during this call, or its log transaction
    // below would reach into freed memory.
    apr_pool_destroy(subPool);
    // The main request's log transaction finds no destroyed sub-request to run.
    main.onLogTransaction();
    EXPECT_EQ(55, main.getBytesSent());
}

TEST_F(ApacheRequestTest, FixupsTakeTheRecordsCompressionExceptForServerSideIncludes) {
    struct Case {
        const char* name;
        const char* encoding;
        const char* protocol;
        bool sub;
        const char* taken;  // what this request's and its main request's handler hold
    } cases[] = {
        {"gzip", "gzip", "HTTP/1.1", false, "gzip"},
        {"x-gzip", "x-gzip", "HTTP/1.1", false, "x-gzip"},
        {"deflate of a sub-request, also for its main request", "deflate", "HTTP/1.1", true, "deflate"},
        {"server-side include", "gzip", "INCLUDED", true, ""},
        {"other case", "GZIP", "HTTP/1.1", false, ""},
        {"other encoding", "br", "HTTP/1.1", false, ""},
    };
    for (const Case& c : cases) {
        // The main record has no encoding of its own, so anything its handler holds afterwards was
        // put there by the sub-request.
        request_rec* mainRecord = makeRecord(pool_);
        ApacheRequest& main = *ApacheRequest::create(mainRecord, core_, &module_);
        request_rec* record = makeRecord(pool_);
        record->content_encoding = c.encoding;
        record->protocol = const_cast<char*>(c.protocol);
        if (c.sub) record->main = mainRecord;
        ApacheRequest& request = *ApacheRequest::create(record, core_, &module_);
        request.onFixups();
        // The encoding names are compared exactly, so "GZIP" and "br" leave the handler empty. In
        // the included row even a plain "gzip" is left out, for the sub-request and for its main
        // request.
        EXPECT_STREQ(c.taken, request.getRequest().getCompressionHandler().getCompressWith().c_str()) << c.name;
        EXPECT_STREQ(c.sub ? c.taken : "", main.getRequest().getCompressionHandler().getCompressWith().c_str())
            << c.name;
    }
}

TEST_F(ApacheRequestTest, ASubRequestOfAnInjectingMainRequestNeverInjects) {
    // The health-check probe is what makes a request inject here.
    struct Case {
        const char* name;
        bool mainInjects;
        bool subInjects;
    } cases[] = {{"main request injects", true, false}, {"main request does not", false, true}};
    for (const Case& c : cases) {
        request_rec* mainRecord = makeRecord(pool_);
        apr_table_set(mainRecord->headers_in, "User-Agent", c.mainInjects ? "qvHealthCheck" : "curl");
        ApacheRequest& main = *ApacheRequest::create(mainRecord, core_, &module_);
        // The main request has to decide first, because the sub-request's decision depends on
        // whether the main request injects.
        main.onPostReadRequest();
        ASSERT_EQ(c.mainInjects, main.getRequest().isInjecting()) << c.name;
        request_rec* record = makeRecord(pool_);
        record->main = mainRecord;
        // The sub-request carries the probe's agent in both rows and would inject if it stood
        // alone. Only the main request differs, so it alone explains the two outcomes.
        apr_table_set(record->headers_in, "User-Agent", "qvHealthCheck");
        ApacheRequest& sub = *ApacheRequest::create(record, core_, &module_);
        sub.onPostReadRequest();
        EXPECT_EQ(c.subInjects, sub.getRequest().isInjecting()) << c.name;
        // This holds in both rows: in the first the main request injects, in the second the
        // sub-request does so itself.
        EXPECT_TRUE(sub.isInjectionTakenCareOf()) << c.name;
    }
}

// The injection filter of an injecting request (a health-check probe) hands every brigade on, with
// the client's Accept-Encoding gone unless the agent compresses injected pages itself; a second
// instance in the same request only passes its brigades on.
TEST_F(ApacheRequestTest, TheInjectionFilterPassesEachBrigadeOnAndASecondInstanceOnlyPasses) {
    // The list is a global that the fixture does not clear, and the count of two below depends on
    // it starting empty.
    passed.clear();
    apr_table_set(record_->headers_in, "User-Agent", "qvHealthCheck");
    apr_table_set(record_->headers_in, "Accept-Encoding", "gzip, deflate");
    record_->content_type = "text/html";
    ApacheRequest& request = create();
    // The decision to inject is made in this step, from the request's headers, so it has to come
    // before the first brigade.
    request.onPostReadRequest();
    ASSERT_TRUE(request.getRequest().isInjecting());
    ap_filter_t next{};
    ap_filter_t first{};
    ap_filter_t second{};
    first.next = &next;
    // Both instances share the record and the next filter, so the order in which they are called
    // is all that separates them.
    second.next = &next;
    first.r = record_;
    second.r = record_;
    auto brigadeOf = [&](const char* text) {
        apr_bucket_brigade* brigade = apr_brigade_create(pool_, connection_->bucket_alloc);
        apr_brigade_write(brigade, nullptr, nullptr, text, std::strlen(text));
        return brigade;
    };
    EXPECT_EQ(APR_SUCCESS, request.filterBrigade(&first, brigadeOf("<html><body>first</body>")));
    // The first instance to receive a brigade becomes the request's injection filter. The same
    // check after the second call shows that it is not replaced.
    EXPECT_EQ(&first, request.getInjectionFilter());
    util::String accepted;
    EXPECT_EQ(core_.configuration->isCompressInjectedResponse(), request.getRequestHeader("Accept-Encoding", accepted));
    EXPECT_EQ(APR_SUCCESS, request.filterBrigade(&second, brigadeOf("<p>second</p>")));
    EXPECT_EQ(&first, request.getInjectionFilter());
    ASSERT_EQ(2u, passed.size());
    EXPECT_EQ(&next, passed[0].first);
    EXPECT_EQ(&next, passed[1].first);
    // Only the second brigade is compared byte for byte, as it must arrive unchanged. The first
    // went through the instance that injects, and only its destination is checked.
    EXPECT_EQ("<p>second</p>", passed[1].second);
}

// A body the server already compressed keeps its encoding when the request does not inject: only
// the filter chain of an injecting request decompresses it.
TEST_F(ApacheRequestTest, APrecompressedBodyKeepsItsEncodingUnlessTheRequestInjects) {
    struct Case {
        const char* name;
        const char* agent;
        bool encodingKept;
    } cases[] = {
        {"not injecting", "curl", true},
        {"injecting", "qvHealthCheck", core_.configuration->isCompressInjectedResponse()},
    };
    for (const Case& c : cases) {
        // The filter can clear the encoding on the record, so each case needs a new one.
        request_rec* record = makeRecord(pool_);
        apr_table_set(record->headers_in, "User-Agent", c.agent);
        record->content_encoding = "gzip";
        ApacheRequest& request = *ApacheRequest::create(record, core_, &module_);
        request.onPostReadRequest();
        ap_filter_t next{};
        ap_filter_t filter{};
        filter.next = &next;
        filter.r = record;
        // The brigade stays empty: what happens to the encoding does not depend on any body bytes
        // arriving.
        apr_bucket_brigade* brigade = apr_brigade_create(pool_, connection_->bucket_alloc);
        EXPECT_EQ(APR_SUCCESS, request.filterBrigade(&filter, brigade)) << c.name;
        EXPECT_EQ(c.encodingKept, record->content_encoding != nullptr) << c.name;
    }
}

}  // namespace
