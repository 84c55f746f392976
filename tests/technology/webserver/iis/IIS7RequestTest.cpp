// The IIS request object over the tests' own server objects: the URL and extension it takes, the
// header and status limits, response-header changes against cached responses, the POST body's
// capture and re-insertion, body reads, header lists and sizes, and what a child request hands
// its top-level request.
#include "technology/webserver/iis/IIS7Request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ws/IisDriver.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/CustomAllocator.h"
#include "technology/webserver/iis/IIS7ModuleContext.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"
#include "technology/webserver/iis/InjectionMentalist.h"
#include "util/StringHashSet.h"

namespace {

namespace host = platform::host::iis;
using technology::iis::IIS7Request;
using technology::ws::WebserverDebugFlags;
using testsupport::MemoryCore;
using testsupport::iis::FakeContext;
using testsupport::iis::FakeRequest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns the records that start with the given text, in the order written. rfind with position 0
// can match only at the start, so a record that merely contains the text is left out.
std::vector<std::string> recordsOf(const MemoryCore& core, const std::string& begin) {
    std::vector<std::string> found;
    for (const std::string& record : core.records()) {
        if (record.rfind(begin, 0) == 0) found.push_back(record);
    }
    return found;
}

// A core as the master configures it for capture: bytes and every parameter.
std::unique_ptr<MemoryCore> capturingCore(util::Log* log) {
    auto core = std::make_unique<MemoryCore>();
    core->log = log;
    // Given in lower case while the tests send X-IBM-Incoming-Enc-Url, so the header has to be
    // found without regard to case.
    core->host.settings.iisIncomingHeader = "x-ibm-incoming-enc-url";
    core->configuration->wsSensorConfig.captureBytes.set(true);
    core->configuration->wsSensorConfig.captureAllRequestParameters.set(true);
    return core;
}

class IIS7RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebserverDebugFlags::reset();
        auto core = capturingCore(capture_.get());
        // The raw pointer is taken before the core moves into the module context. It stays usable
        // for as long as moduleContext_ lives.
        core_ = core.get();
        moduleContext_ = std::make_unique<technology::iis::IIS7ModuleContext>(std::move(core), nullptr, 0x80005);
        // Both sets stay empty, so no extension is fixed to always or never.
        auto always = std::make_unique<util::StringHashSet>();
        auto never = std::make_unique<util::StringHashSet>();
        decisions_ = std::make_unique<technology::iis::InjectionMentalist>(core_->getRandomGenerator(),
                                                                           std::move(always), std::move(never));
    }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // The caller ends the request with Dispose, as the server would. Requests of one test share
    // the module context, the decisions and the address of moduleId_, which is the key their
    // stored contexts are kept under.
    IIS7Request* make() { return new IIS7Request(&moduleId_, moduleContext_.get(), decisions_.get()); }

    // Builds the server's side of one request. A null parent makes it a top-level request;
    // otherwise the parent has to outlive the child, which refers to it by a raw pointer.
    static std::unique_ptr<FakeContext> contextFor(const std::string& url, const std::string& method = "GET",
                                                   const std::string& body = std::string(),
                                                   FakeContext* parent = nullptr) {
        auto context = std::make_unique<FakeContext>(std::make_unique<FakeRequest>(url, body), parent);
        context->serverVariables["REQUEST_METHOD"] = method;
        context->serverVariables["ALL_RAW"] = "Host: h\r\n";
        // Only a request with a body announces a length, so a bodiless one has no CONTENT_LENGTH
        // variable at all.
        if (!body.empty()) context->serverVariables["CONTENT_LENGTH"] = std::to_string(body.size());
        return context;
    }

    int moduleId_ = 0;
    // Declared before moduleContext_ and therefore destroyed after it: the core logs into this
    // capture and may still do so while it is torn down.
    testsupport::LogCapture capture_;
    MemoryCore* core_ = nullptr;
    std::unique_ptr<technology::iis::IIS7ModuleContext> moduleContext_;
    std::unique_ptr<technology::iis::InjectionMentalist> decisions_;
    testsupport::iis::FakeProvider provider_;
};

TEST_F(IIS7RequestTest, TheUrlComesFromTheIncomingHeaderOrTheCookedUrl) {
    struct Case {
        const char* url;
        const char* incoming;  // the x-ibm-incoming-enc-url header; null: none
        const char* scheme;
        const char* path;
        const char* query;
        const char* extension;  // empty: left unchecked
        const char* host;
    };
    // The incoming header replaces path and query, split at the first '?', so "/p?" gives "/p" and
    // an empty query. The extension follows the last dot of the last segment: "/x.tar.gz" gives
    // "gz", while "/a.b/file" has none because its dot comes before the slash.
    const Case cases[] = {
        {"http://h/a/b.aspx?x=1", nullptr, "http", "/a/b.aspx", "x=1", "aspx", "h"},
        {"http://h/ignored.html?z=9", "/p?", "http", "/p", "", "", "h"},
        {"http://h/x", "/enc/x.html?q=2&r", "http", "/enc/x.html", "q=2&r", "html", "h"},
        {"http://h/x", "/noquery", "http", "/noquery", "", "", "h"},
        {"https://h:8443/s.js", nullptr, "https", "/s.js", "", "js", "h:8443"},
        {"http://h/dir/", nullptr, "http", "/dir/", "", "", "h"},
        {"http://h/file", nullptr, "http", "/file", "", "", "h"},
        {"http://h/a.b/file", nullptr, "http", "/a.b/file", "", "", "h"},
        {"http://h/x.tar.gz?", nullptr, "http", "/x.tar.gz", "", "gz", "h"},
    };
    for (const Case& c : cases) {
        auto context = contextFor(c.url);
        if (c.incoming != nullptr) context->request().headers.emplace_back("X-IBM-Incoming-Enc-Url", c.incoming);
        IIS7Request* request = make();
        EXPECT_EQ(host::RQ_NOTIFICATION_CONTINUE, request->OnBeginRequest(context.get(), &provider_));
        EXPECT_STREQ(c.scheme, request->getRequest().getUrl().getScheme().c_str()) << c.url;
        EXPECT_STREQ(c.path, request->getRequest().getUrl().getPath().c_str()) << c.url;
        EXPECT_STREQ(c.query, request->getRequest().getUrl().getQuery().c_str()) << c.url;
        // An extension counts as checked only when there is one, so the table's empty string
        // stands for both an empty extension and an unchecked one.
        EXPECT_EQ(*c.extension != '\0', request->isExtensionChecked()) << c.url;
        EXPECT_STREQ(c.extension, request->getExtension().c_str()) << c.url;
        EXPECT_STREQ(c.host, request->getHost().c_str()) << c.url;
        request->Dispose();
    }
}

TEST_F(IIS7RequestTest, HeaderValuesAndStatusCodesBeyondTheirLimitsAreNotSet) {
    enum Kind { REQUEST, RESPONSE, COOKIE, STATUS };
    struct Case {
        const char* name;
        Kind kind;
        int32_t length;  // the value's length, or the status code
        bool set;
    };
    // Each limit is tested on both sides. An ordinary header may be as long as the largest 16-bit
    // number, 65535; one byte more would wrap to 0 in a 16-bit length. For Set-Cookie and for
    // status codes the last accepted value is one lower, 65534.
    const Case cases[] = {
        {"request header of 65535", REQUEST, 65535, true}, {"request header of 65536", REQUEST, 65536, false},
        {"response header of 65535", RESPONSE, 65535, true}, {"response header of 65536", RESPONSE, 65536, false},
        {"Set-Cookie of 65534", COOKIE, 65534, true},        {"Set-Cookie of 65535", COOKIE, 65535, false},
        {"status 65534", STATUS, 65534, true},               {"status 65535", STATUS, 65535, false},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        // Each case logs into a capture of its own, so that one case's message cannot satisfy the
        // next. The shared capture has to be put back before this local one goes out of scope.
        core_->log = log.get();
        auto context = contextFor("http://h/index.html");
        IIS7Request* request = make();
        request->OnBeginRequest(context.get(), &provider_);
        const util::String value(std::string(static_cast<size_t>(c.length), 'v').c_str());
        std::string header;
        std::string name = "X-Big";
        switch (c.kind) {
            case REQUEST:
                request->setRequestHeader("X-Big", value);
                header = testsupport::FieldRequest::header(context->request().headers, "X-Big");
                break;
            case RESPONSE:
                request->setResponseHeader("X-Big", value);
                header = context->response.header("X-Big");
                break;
            case COOKIE:
                // addSetCookieHeader takes no name, so the name expected in the log message has to
                // be changed as well.
                name = "Set-Cookie";
                request->addSetCookieHeader(value);
                header = context->response.header("Set-Cookie");
                break;
            case STATUS:
                request->setResponseStatus(c.length);
                break;
        }
        if (c.kind == STATUS) {
            // A refused status leaves the response at its initial 200.
            EXPECT_EQ(c.set ? c.length : 200, context->response.status) << c.name;
        } else if (c.set) {
            EXPECT_EQ(static_cast<size_t>(c.length), header.size()) << c.name;
        } else {
            EXPECT_EQ("<none>", header) << c.name;
            EXPECT_TRUE(log.contains("Could not set header " + name + " to a value of length " +
                                     std::to_string(c.length)))
                << c.name;
        }
        request->Dispose();
        core_->log = capture_.get();
    }
}

TEST_F(IIS7RequestTest, ResponseHeaderChangesSkipNoOpsAndCachedResponses) {
    struct Case {
        const char* name;
        const char* current;  // null: absent
        const char* value;
        bool cached;
        bool force;
        const char* after;
        bool noOp;
    };
    // An empty value means delete, so deleting an absent header is a no-op just like setting the
    // value already there. A cached response keeps its header unless the change is forced.
    const Case cases[] = {
        {"new header", nullptr, "b", false, false, "b", false},
        {"same value", "a", "a", false, false, "a", true},
        {"absent header deleted", nullptr, "", false, false, "<none>", true},
        {"changed", "a", "b", false, false, "b", false},
        {"deleted", "a", "", false, false, "<none>", false},
        {"cached response", "a", "b", true, false, "a", false},
        {"cached response, forced", "a", "b", true, true, "b", false},
    };
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        core_->log = log.get();
        // This flag lets changes through to a cached response. It is bit 34, so it needs the
        // 64-bit flag word. Each case sets or clears it explicitly, which keeps the forced case
        // from leaking into others.
        WebserverDebugFlags::set(0x400000000, c.force);
        auto context = contextFor("http://h/index.html");
        if (c.current != nullptr) context->response.headers.emplace_back("X-H", c.current);
        context->response.cached = c.cached;
        IIS7Request* request = make();
        request->OnBeginRequest(context.get(), &provider_);
        request->setResponseHeader("X-H", c.value);
        EXPECT_EQ(c.after, context->response.header("X-H")) << c.name;
        // Checked in both directions: the line has to be missing when the header was changed or
        // when the cache blocked the change. For a deletion the value is empty and the text reads
        // 'X-H: '.
        EXPECT_EQ(c.noOp, log.contains(std::string("setting response header 'X-H: ") + c.value + "' is a no-op"))
            << c.name << "\n" << log.text();
        EXPECT_EQ(c.cached && !c.force, log.contains("disregarding set response header since response comes from cache"))
            << c.name;
        request->Dispose();
        core_->log = capture_.get();
    }
    // A further Set-Cookie is a line of its own.
    auto context = contextFor("http://h/index.html");
    // Unlike setResponseHeader, which replaced "a" by "b" above, addSetCookieHeader has to leave
    // the existing cookie alone. The helper joins lines of the same name with a newline.
    context->response.headers.emplace_back("Set-Cookie", "a=1");
    IIS7Request* request = make();
    request->OnBeginRequest(context.get(), &provider_);
    request->addSetCookieHeader("b=2");
    EXPECT_EQ("a=1\nb=2", context->response.header("Set-Cookie"));
    request->Dispose();
}

// The debug lines of requests and traffic show the request's path and query and every header
// with their secrets masked, credentials and cookies as "***".
TEST_F(IIS7RequestTest, DebugLinesShowRequestsAndHeadersMasked) {
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_TRAFFIC, true);
    testsupport::LogCapture log;
    core_->log = log.get();
    // The secrets are numbered so that a leaked one shows which place it came from, and they share
    // a prefix so that one search at the end covers them. In the path the mask runs to the end and
    // takes "/cart" with it; in the query the harmless user=ann stays readable.
    auto context = contextFor("http://h/shop;jsessionid=IISSECRET1/cart?user=ann&password=IISSECRET2");
    context->request().headers.emplace_back("Authorization", "Bearer IISSECRET3");
    context->request().headers.emplace_back("X-Api-Key", "IISSECRET4");
    context->request().headers.emplace_back("Referer", "http://h/login?token=IISSECRET5");
    IIS7Request* request = make();
    request->OnBeginRequest(context.get(), &provider_);
    util::String value;
    // Reading a header is what logs it; the value itself is not looked at here.
    for (const char* name : {"Authorization", "X-Api-Key", "Referer"}) request->getRequestHeader(name, value);
    request->setRequestHeader("Cookie", "sid=IISSECRET6");
    request->setResponseHeader("Set-Cookie", "sid=IISSECRET7");
    request->Dispose();
    core_->log = capture_.get();
    for (const char* shown : {"URI: /shop;jsessionid=*** Query: user=ann&password=***",
                              "get request header 'Authorization': '***'", "get request header 'X-Api-Key': '***'",
                              "get request header 'Referer': 'http://h/login?token=***'",
                              "set request header 'Cookie' to '***'", "set response header 'Set-Cookie' to '***'"}) {
        EXPECT_TRUE(log.contains(shown)) << shown << "\n" << log.text();
    }
    // Searches the whole log, so a secret in a line that the list above does not mention is caught
    // too.
    EXPECT_FALSE(log.contains("IISSECRET")) << log.text();
}

TEST_F(IIS7RequestTest, ThePostBodyIsCapturedUpToTheLimitAndGivenBackWhole) {
    struct Case {
        const char* name;
        std::string query;
        std::string body;
        bool allocationFails;
        host::HRESULT readFailure;
        size_t captured;  // bytes of the body among the parameters
    };
    // 2 + 29998 = 30000 bytes of body and 2 + 19998 = 20000 bytes of query, against a capture
    // limit of 20000 that query and body share.
    const std::string longBody = "p=" + std::string(29998, 'x');
    const std::string longQuery = "q=" + std::string(19998, 'y');
    // The query is charged first: "a=1" takes 3 bytes and leaves 20000 - 3 = 19997 for the body,
    // and the long query leaves nothing. The joining '&' is not charged, so the longest result has
    // 20001 characters. When memory or the read fails, the query alone remains.
    const Case cases[] = {
        {"small body", "a=1", "c=3&d=4", false, host::S_OK, 7},
        {"body beyond the limit", "a=1", longBody, false, host::S_OK, 20000 - 3},
        {"query fills the limit", longQuery, "c=3", false, host::S_OK, 0},
        {"no request memory", "a=1", "c=3&d=4", true, host::S_OK, 0},
        {"read fails", "a=1", "c=3&d=4", false, host::E_FAIL, 0},
    };
    for (const Case& c : cases) {
        auto context = contextFor("http://h/form.aspx?" + c.query, "POST", c.body);
        context->request().headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        context->allocationFails = c.allocationFails;
        context->request().readFailure = c.readFailure;
        IIS7Request* request = make();
        request->OnBeginRequest(context.get(), &provider_);
        // With nothing captured there must be no trailing '&' either, hence the separate branch.
        const std::string expected = c.captured > 0 ? c.query + "&" + c.body.substr(0, c.captured) : c.query;
        EXPECT_EQ(expected, std::string(request->getRequest().getQueryAndPostParameters().c_str())) << c.name;
        // The fault applied to the module's read only. It is lifted here so that the next line can
        // read as the handler does.
        context->request().readFailure = host::S_OK;
        // Independent of the captured size: of the 30000-byte body only 19997 bytes are captured,
        // yet the handler has to get the whole of it, even when the module's own read failed.
        EXPECT_EQ(c.body, context->request().readWholeBody()) << c.name;  // the handler's view
        request->Dispose();
    }
    const std::vector<std::string> exits = recordsOf(*core_, "beginWebRequestExit");
    // front on an empty vector is undefined, so the test stops here if nothing was recorded. The
    // core is shared by the cases, which makes the first record that of the small body.
    ASSERT_FALSE(exits.empty());
    EXPECT_TRUE(contains(exits.front(), "pair 31 [c] [3]") && contains(exits.front(), "pair 31 [d] [4]"))
        << exits.front();
}

TEST_F(IIS7RequestTest, BodyReadsAnswerReadFailedOrTooLarge) {
    struct Case {
        const char* name;
        std::string body;
        int64_t maximal;
        host::HRESULT failure;
        int32_t result;
        const char* out;
    };
    // The maximum is inclusive: 3 bytes pass a limit of 3. An empty body answers BODY_FAILED
    // rather than a successful read of nothing. A body over the limit hands out no partial data.
    const Case cases[] = {
        {"whole body", "abc", 10, host::S_OK, IIS7Request::BODY_READ, "abc"},
        {"exactly the maximum", "abc", 3, host::S_OK, IIS7Request::BODY_READ, "abc"},
        {"empty body", "", 10, host::S_OK, IIS7Request::BODY_FAILED, ""},
        {"too large, drained", std::string(70000, 'z'), 3, host::S_OK, IIS7Request::BODY_TOO_LARGE, ""},
        {"read fails", "abc", 10, host::E_FAIL, IIS7Request::BODY_FAILED, ""},
    };
    for (const Case& c : cases) {
        auto context = contextFor("http://h/upload", "PUT", c.body);
        IIS7Request* request = make();
        request->OnBeginRequest(context.get(), &provider_);
        // Set after begin-request, so that the failure hits the read under test and not the begin
        // work.
        context->request().readFailure = c.failure;
        util::ByteString out;
        EXPECT_EQ(c.result, request->readRequestBody(out, c.maximal)) << c.name;
        EXPECT_EQ(std::string(c.out), std::string(reinterpret_cast<const char*>(out.data()), out.size())) << c.name;
        if (c.result == IIS7Request::BODY_TOO_LARGE) {
            // The oversized body has been read to its end, although none of its 70000 bytes was
            // handed out.
            EXPECT_EQ(0u, context->request().GetRemainingEntityBytes());
        }
        request->Dispose();
    }
}

TEST_F(IIS7RequestTest, HeaderListsAndSizesComeFromTheServersRecords) {
    auto context = contextFor("http://h/a?b=1");
    // Five lines of which two survive. ":bad" has no name, "nocolon" no colon and "X-Empty:" no
    // value, so these are left out; the blanks around text/html are trimmed.
    context->serverVariables["ALL_RAW"] = "Host: h\r\nAccept:  text/html \r\n:bad\r\nnocolon\r\nX-Empty:\r\n";
    IIS7Request* request = make();
    request->OnBeginRequest(context.get(), &provider_);
    technology::ws::HeaderList headers;
    request->getRequestHeaders(headers);
    ASSERT_EQ(2u, headers.size());
    EXPECT_STREQ("Host", headers[0].first.c_str());
    EXPECT_STREQ("h", headers[0].second.c_str());
    EXPECT_STREQ("Accept", headers[1].first.c_str());
    EXPECT_STREQ("text/html", headers[1].second.c_str());
    // ALL_RAW, "GET ", "/a", "?b=1" and the request line's rest.
    EXPECT_EQ(static_cast<int64_t>(context->serverVariables["ALL_RAW"].size() + 4 + 2 + 5 + 13),
              request->getRequestHeadersSize());

    FakeContext& response = *context;
    response.response.reason = "OK";
    response.response.headers = {{"X-A", "b"}, {"Content-Type", "text/plain"}};
    // The assignment empties the list and yields the same object, so the two request headers from
    // above cannot be counted among the response's.
    request->getResponseHeaders(headers = {});
    ASSERT_EQ(2u, headers.size());
    EXPECT_STREQ("X-A", headers[0].first.c_str());  // unknown headers first, then known by index
    EXPECT_STREQ("Content-Type", headers[1].first.c_str());
    // 15 + "OK", "X-A: b\r\n", "Content-Type: text/plain\r\n", 37 for the missing Date, 2.
    EXPECT_EQ(17 + 8 + 26 + 37 + 2, request->getResponseHeadersSize());
    // With a Date present its own length replaces the allowance of 37: "Date: x\r\n" has 9 bytes,
    // so the estimate falls from 90 to 62.
    response.response.headers.emplace_back("Date", "x");
    EXPECT_EQ(17 + 8 + 26 + 9 + 2, technology::iis::estimateResponseHeadersSize(
                                       response.response.GetRawResponse()));
    // Index 29 is the last known response header. One past it the answer is an empty string and
    // not a null pointer, which the comparison would reject.
    EXPECT_STREQ("Www-Authenticate", technology::iis::responseHeaderName(29));
    EXPECT_STREQ("", technology::iis::responseHeaderName(30));
    request->Dispose();
}

TEST_F(IIS7RequestTest, TheFirstSendDoesTheBeginWorkWhenAnotherModuleEndedBegin) {
    auto context = contextFor("http://h/late.html");
    IIS7Request* request = make();
    testsupport::iis::FakeProvider last(0);
    // OnBeginRequest is deliberately not called. The send has to notice this, do the begin work
    // itself and still let the pipeline continue.
    EXPECT_EQ(host::RQ_NOTIFICATION_CONTINUE, request->OnSendResponse(context.get(), &last));
    EXPECT_TRUE(request->isBeginDone());
    EXPECT_EQ(9u, context->response.kernelCacheDisabled);
    request->Dispose();
    const std::vector<std::string> entries = recordsOf(*core_, "beginWebRequestEntry");
    // Exactly one entry record: the late begin counts as the request's only start.
    ASSERT_EQ(1u, entries.size());
    EXPECT_TRUE(contains(entries[0], "string 1 [/late.html]")) << entries[0];
}

TEST_F(IIS7RequestTest, AChildFindsItsTopLevelRequestOnlyWhileThatOneExists) {
    // The destructor made a no-op still unlinks the request from its stored context.
    const struct {
        bool propagation;
        bool destructorNoOp;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        const bool propagation = c.propagation;
        // The flag switches propagation off, hence the negation. Both flags are written in each
        // round, so no round inherits the previous one's.
        WebserverDebugFlags::set(0x10, !propagation);
        WebserverDebugFlags::set(0x4000000, c.destructorNoOp);
        auto top = contextFor("http://h/top.html");
        IIS7Request* main = make();
        // Begin-request is what attaches the stored context to the server's context, and a child
        // reaches its top-level request through it. With propagation off nothing is attached.
        main->OnBeginRequest(top.get(), &provider_);
        EXPECT_EQ(propagation, main->getStoredContext() != nullptr);
        auto child = contextFor("http://h/include.txt", "GET", "", top.get());
        IIS7Request* first = make();
        first->OnBeginRequest(child.get(), &provider_);
        EXPECT_EQ(propagation ? &main->getRequest() : nullptr, first->getMainRequest());
        first->Dispose();
        // The module's request ends here while the server's context top lives on. A child arriving
        // later still finds that parent context, so the link has to be cleared by now or it would
        // lead to a destroyed object.
        main->Dispose();
        auto late = contextFor("http://h/late.txt", "GET", "", top.get());
        IIS7Request* second = make();
        second->OnBeginRequest(late.get(), &provider_);
        // Null in all three rounds: with propagation off there never was a link, and otherwise the
        // disposal removed it, even with the destructor made a no-op.
        EXPECT_EQ(nullptr, second->getMainRequest());
        second->Dispose();
    }
}

TEST_F(IIS7RequestTest, AllocatorsTakeTheOutermostRequestsMemoryOrKeepBlocksInAList) {
    auto top = contextFor("http://h/top.html");
    auto child = contextFor("http://h/child.html", "GET", "", top.get());
    auto grandchild = contextFor("http://h/grandchild.html", "GET", "", child.get());
    child->allocationFails = true;  // only the outermost context's memory is asked for
    // Built from the grandchild, so it has to climb two levels. Had it stopped at child, the first
    // allocation would return null.
    technology::iis::TopLevelContextAllocator outermost(grandchild.get());
    EXPECT_NE(nullptr, outermost.allocate(64));
    // Now the outermost context refuses memory, and the allocator passes the null on instead of
    // turning to another source.
    top->allocationFails = true;
    EXPECT_EQ(nullptr, outermost.allocate(64));

    IIS7Request* request = make();
    // top still refuses memory, yet a stored context is expected below, so creating one must not
    // depend on the server's request memory.
    request->OnBeginRequest(top.get(), &provider_);
    ASSERT_NE(nullptr, request->getStoredContext());
    technology::iis::VectorAllocator onRequest(request->getBuffers());
    technology::iis::VectorAllocator onStored(request->getStoredContext()->getBuffers());
    // One block of each size goes to each allocator. The counts of 2 below show that the request
    // and its stored context keep separate lists.
    for (uint32_t size : {1u, 4096u}) {
        EXPECT_NE(nullptr, onRequest.allocate(size));
        EXPECT_NE(nullptr, onStored.allocate(size));
    }
    EXPECT_EQ(2u, request->getBuffers().size());
    EXPECT_EQ(2u, request->getStoredContext()->getBuffers().size());
    request->Dispose();  // its blocks go with it; the stored context's with the top context
}

TEST_F(IIS7RequestTest, ExperimentalFlagsStopTheWorkWhereTheyName) {
    struct Case {
        const char* name;
        uint64_t flag;
        bool begunAtBegin;  // after begin-request
        bool postCaptured;  // after begin-request
        size_t exits;       // exit records once the object is gone
    };
    // Each flag cuts the work at one place. The exit record is written when the object goes, so a
    // no-op destructor gives 0. A no-op begin-request still gives 1, because the send starts the
    // request; stopping before the start blocks both attempts and gives 0.
    const Case cases[] = {
        {"none", 0, true, true, 1},
        {"begin-request a no-op", 0x1000000, false, false, 1},  // the send does the begin work
        {"send-response a no-op", 0x2000000, true, true, 1},
        {"destructor a no-op", 0x4000000, true, true, 0},
        {"before the start", 0x8000000, false, false, 0},       // and again at the send: never started
        {"before special requests", 0x10000000, true, false, 1},
        {"after special requests", 0x20000000, true, false, 1},
    };
    for (const Case& c : cases) {
        // The core is shared by the cases, so the records are cleared to let the exit count below
        // belong to this case alone.
        core_->pool.sink.records.clear();
        WebserverDebugFlags::set(c.flag, true);
        auto context = contextFor("http://h/form.aspx", "POST", "c=3");
        context->request().headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        IIS7Request* request = make();
        request->OnBeginRequest(context.get(), &provider_);
        EXPECT_EQ(c.begunAtBegin, request->isBeginDone()) << c.name;
        // The URL has no query, so captured parameters are exactly the body; if the work stopped
        // earlier the text differs from "c=3".
        EXPECT_EQ(c.postCaptured, request->getRequest().getQueryAndPostParameters().equals("c=3")) << c.name;
        testsupport::iis::FakeProvider last(0);
        request->OnSendResponse(context.get(), &last);
        request->Dispose();
        EXPECT_EQ(c.exits, recordsOf(*core_, "beginWebRequestExit").size()) << c.name;
        // Wherever the work was cut short, the handler still has to find the complete body.
        EXPECT_EQ("c=3", context->request().readWholeBody()) << c.name;
        // Cleared by hand, since the fixture resets the flags only between tests and the next case
        // would otherwise run with two of them.
        WebserverDebugFlags::set(c.flag, false);
    }
}

TEST_F(IIS7RequestTest, ASecondBeginKeepsTheStoredContextOfTheFirst) {
    auto context = contextFor("http://h/page.html");
    IIS7Request* request = make();
    // This flag stops the run after the stored context has been attached but before the request is
    // started, which leaves exactly the half-done state the test needs.
    WebserverDebugFlags::set(0x8000000, true);  // the first run stops before the start
    request->OnBeginRequest(context.get(), &provider_);
    IIS7Request::StoredContext* first = request->getStoredContext();
    ASSERT_NE(nullptr, first);
    EXPECT_FALSE(request->isBeginDone());
    WebserverDebugFlags::set(0x8000000, false);
    testsupport::iis::FakeProvider last(0);
    // The begin work is still outstanding, so the send runs it a second time and meets the context
    // that the first run attached.
    request->OnSendResponse(context.get(), &last);
    EXPECT_TRUE(request->isBeginDone());
    EXPECT_EQ(first, request->getStoredContext());
    // The server must hold the same object under the module's id: a second one would leave
    // children with a different context from the request's own.
    EXPECT_EQ(first, context->GetModuleContext(&moduleId_));
    request->Dispose();
}

TEST(IIS7RequestWebSocket, OnIis7AndIis75NoRequestIsAWebSocketRequest) {
    // There is no fixture here, so the test clears the shared flags itself. It sets none, so
    // nothing is left to undo afterwards.
    WebserverDebugFlags::reset();
    const struct {
        uint32_t version;
        bool webSocket;
    } cases[] = {{0x7, false}, {0x50007, false}, {0x80000, true}, {0xA0000, true}};
    for (const auto& c : cases) {
        auto owned = capturingCore(nullptr);
        MemoryCore* core = owned.get();
        // Each version gets a module context of its own. It is declared before the server's
        // context, so it is destroyed after it and outlives what is stored there.
        technology::iis::IIS7ModuleContext moduleContext(std::move(owned), nullptr, c.version);
        int moduleId = 0;
        FakeContext context(std::make_unique<FakeRequest>("http://h/socket"));
        context.serverVariables["REQUEST_METHOD"] = "GET";
        // Upgrade is one entry of a list in Connection, so a comparison with the whole value would
        // miss it.
        context.request().headers = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}};
        auto* request = new IIS7Request(&moduleId, &moduleContext, nullptr);
        testsupport::iis::FakeProvider provider;
        request->OnBeginRequest(&context, &provider);
        EXPECT_EQ(c.webSocket, request->isWebSocketRequest()) << std::hex << c.version;
        // A web-socket request is finished at begin-request and its sends are left alone.
        EXPECT_EQ(c.webSocket ? 1u : 0u, recordsOf(*core, "beginWebRequestExit").size()) << std::hex << c.version;
        request->OnSendResponse(&context, &provider);
        EXPECT_EQ(c.webSocket ? 0u : 9u, context.response.kernelCacheDisabled) << std::hex << c.version;
        // Disposing must not finish the request again: the web-socket request already has its exit
        // record from begin-request, the ordinary one gets it here, and both end with exactly one.
        request->Dispose();
        EXPECT_EQ(1u, recordsOf(*core, "beginWebRequestExit").size()) << std::hex << c.version;
    }
}

TEST(IIS7RequestPipeline, AChildsBytesAndStatusReachItsTopLevelRequest) {
    WebserverDebugFlags::reset();
    testsupport::LogCapture capture;
    // Filled when the first request makes the factory create the core. The pointer is borrowed and
    // can be read while the worker lives.
    MemoryCore* core = nullptr;
    testsupport::iis::Worker worker(0x80005, u"DefaultAppPool");
    ASSERT_EQ(host::S_OK, worker.registerModule([&](uint32_t version, host::ModuleRegistrationInfo* info,
                                                     host::GlobalServer* server) {
        // The function runs later, inside worker.run, and captures core and capture by reference.
        // Both are locals of the test declared before the worker, so they are still there when it
        // is called.
        return technology::iis::registerModule(version, info, server, [&](technology::ws::SubAgentParameters&) {
            auto made = capturingCore(capture.get());
            // Taken before the move below, which leaves made empty.
            core = made.get();
            return std::unique_ptr<technology::ws::SubAgentCore>(std::move(made));
        });
    }));
    {
        // The block ends the server's context before the records are read, so that its clean-up
        // has already run.
        FakeContext context(std::make_unique<FakeRequest>("http://h/parent.html"));
        context.serverVariables["REQUEST_METHOD"] = "GET";
        worker.run(context, testsupport::iis::echoApplication);
        EXPECT_TRUE(contains(context.response.entity(), "child part\n")) << context.response.entity();
        // The client sees the parent's own 200. The child's 203 appears in the exit records below
        // and does not change the response.
        EXPECT_EQ(200, context.response.status);
    }
    ASSERT_NE(nullptr, core);
    const std::vector<std::string> entries = recordsOf(*core, "beginWebRequestEntry");
    // One record for the parent and one for the child, in the order they began.
    ASSERT_EQ(2u, entries.size());
    EXPECT_TRUE(contains(entries[0], "string 1 [/parent.html]")) << entries[0];
    EXPECT_TRUE(contains(entries[1], "string 1 [/include.txt]")) << entries[1];
    const std::vector<std::string> exits = recordsOf(*core, "beginWebRequestExit");
    ASSERT_EQ(2u, exits.size());
    for (const std::string& exit : exits) {
        // "child part\n" is 11 bytes; the top-level request reports the child's, not its own.
        EXPECT_TRUE(contains(exit, "int 30 203\n")) << exit;
        EXPECT_TRUE(contains(exit, "int 32 11\n")) << exit;
    }
    WebserverDebugFlags::reset();
}

TEST(IIS7RequestPipeline, WithTheModuleFlagEveryNotificationIsLoggedInTheServersOrder) {
    WebserverDebugFlags::reset();
    // Has to precede registerModule, because the wider set of notifications is chosen there; set
    // later, most of the lines below could not appear.
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_MODULE, true);
    testsupport::LogCapture capture;
    testsupport::iis::Worker worker(0x80005, u"DefaultAppPool");
    ASSERT_EQ(host::S_OK, worker.registerModule([&](uint32_t version, host::ModuleRegistrationInfo* info,
                                                     host::GlobalServer* server) {
        return technology::iis::registerModule(version, info, server, [&](technology::ws::SubAgentParameters&) {
            return std::unique_ptr<technology::ws::SubAgentCore>(capturingCore(capture.get()));
        });
    }));
    {
        // The last expected line comes from cleaning up the stored context, which happens when
        // this object goes out of scope. The log is therefore read after the block.
        FakeContext context(std::make_unique<FakeRequest>("http://h/index.html"));
        context.serverVariables["REQUEST_METHOD"] = "GET";
        worker.run(context, testsupport::iis::echoApplication);
    }
    // Taken once, so that the positions found in the loop refer to the same text.
    const std::string log = capture.text();
    size_t at = 0;
    for (const char* line :
         {"IIS7Request ctor", "OnBeginRequest\n", "OnPostBeginRequest Request[", "OnAuthenticateRequest Request[",
          "OnPostAuthenticateRequest Request[", "OnAuthorizeRequest Request[", "OnPostAuthorizeRequest Request[",
          "OnResolveRequestCache Request[", "OnMapRequestHandler Request[", "OnMapPath Request[",
          "OnAcquireRequestState Request[", "OnPreExecuteRequestHandler Request[", "OnExecuteRequestHandler Request[",
          ": OnSendResponse", "OnLogRequest Request[", "OnEndRequest Request[", "IIS7Request dtor",
          "~IIS7Request(): Request[", "IIS7Request::StoredContext::CleanupStoredContext()"}) {
        // Each search starts at the previous hit, so a line that was logged too early is not found
        // and the test fails. Other lines may stand in between.
        const size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << log;
        at = found;
    }
    WebserverDebugFlags::reset();
}

}  // namespace
