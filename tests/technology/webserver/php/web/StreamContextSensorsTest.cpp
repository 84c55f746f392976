// The stream and SoapClient sensors against stream contexts the test engine keeps: where the tag
// line goes for each form of header option, what the attachments say, and what is left of a
// context after the call.
#include "WebCallHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace webtest;
using dbtest::Call;

// An option value: a text, a list of texts, or a number.
struct Option {
    // The two flags choose which field counts: `text` is used when both are false, `list` when
    // `isList` is set, and neither when `isNumber` is set.
    std::string key;
    std::string text;
    std::vector<std::string> list;
    bool isList = false;
    bool isNumber = false;
};
Option text(const std::string& key, const std::string& t) { return {key, t, {}, false, false}; }
Option list(const std::string& key, std::vector<std::string> l) { return {key, "", std::move(l), true, false}; }
// Carries no value of its own: `render` turns it into the number 1, which is enough to stand for a
// header that is neither text nor list.
Option number(const std::string& key) { return {key, "", {}, false, true}; }
using Wrapper = std::pair<std::string, std::vector<Option>>;

// Flattens an option to one string so that a test can compare any form with a plain literal. A
// list of "A: 1" and "B: 2" becomes "[A: 1|B: 2]", so a list cannot be mistaken for a text with
// the same lines.
std::string describe(const Option& option) {
    if (option.isNumber) return "(number)";
    if (!option.isList) return option.text;
    std::string t = "[";
    for (size_t i = 0; i < option.list.size(); ++i) t += (i > 0 ? "|" : "") + option.list[i];
    return t + "]";
}

// Fixture that backs the engine's stream context functions with the `contexts` map. The sensors
// read and write contexts through the handlers, and the tests read the same map to see what the
// sensors did to it.
class StreamTest : public ::testing::Test {
public:
    void SetUp() override {
        h.sensors.activate(h.sensors.stream, nullptr);
        h.sensors.activate(h.sensors.soapClient, nullptr);
        FakeWebEngine& engine = h.agentEngine;
        // The resource number of the first argument is the key into `contexts`. An unknown number
        // gets an empty entry through operator[], so it renders as a context without options.
        engine.handlers["stream_context_get_options"] = [this](const std::vector<CallArgument>& a, zend::zval& r) {
            r = *render(contexts[a.at(0).numberValue]);
            return true;
        };
        // The arguments are context, wrapper, option name and value. The option name at index 2 is
        // not looked at: `set` stores the value as "header" whatever was named.
        engine.handlers["stream_context_set_option"] = [this](const std::vector<CallArgument>& a, zend::zval& r) {
            set(contexts[a.at(0).numberValue], a.at(1).textValue, a.at(3));
            r = *h.values.number(1);
            return true;
        };
        // The default context is number 90 and a created one 91, apart from the 40 that tests pass
        // themselves, so the number alone tells where a context came from.
        engine.handlers["stream_context_get_default"] = [this](const std::vector<CallArgument>&, zend::zval& r) {
            r = *h.values.resource(90);
            return true;
        };
        engine.handlers["stream_context_create"] = [this](const std::vector<CallArgument>&, zend::zval& r) {
            r = *h.values.resource(91);
            return true;
        };
        // Stands for the variable PHP fills after an HTTP request; the 404 the stream tests expect
        // as status comes from its first line.
        engine.variables["http_response_header"] = h.list({"HTTP/1.1 404 Not Found", "Server: x"});
    }

    // Builds the nested array wrapper => option => value, for example "http" => ("method" =>
    // "POST", "header" => "Accept: x"). Options are handed over in vector order, which matters
    // because one case depends on "method" standing behind "header".
    zend::zval* render(const std::vector<Wrapper>& wrappers) {
        std::vector<std::pair<std::string, zend::zval*>> outer;
        for (const Wrapper& wrapper : wrappers) {
            std::vector<std::pair<std::string, zend::zval*>> inner;
            for (const Option& option : wrapper.second) {
                zend::zval* value = option.isNumber ? h.values.number(1)
                                    : option.isList ? h.list(option.list)
                                                    : h.values.text(option.text);
                inner.emplace_back(option.key, value);
            }
            outer.emplace_back(wrapper.first, h.agentEngine.array(inner));
        }
        return h.agentEngine.array(outer);
    }
    // Replaces the header in place, so its position among the options stays the same. Without a
    // header it is appended to the wrapper, and without the wrapper a new one is added holding
    // just the header. A value of any kind but TEXT_LIST is stored through its text.
    static void set(std::vector<Wrapper>& wrappers, const std::string& name, const CallArgument& value) {
        Option header = value.kind == CallArgument::Kind::TEXT_LIST ? list("header", value.listValue)
                                                                    : text("header", value.textValue);
        for (Wrapper& wrapper : wrappers) {
            if (wrapper.first != name) continue;
            for (Option& option : wrapper.second) {
                if (option.key == "header") {
                    option = header;
                    return;
                }
            }
            wrapper.second.push_back(header);
            return;
        }
        wrappers.push_back({name, {header}});
    }
    // Returns "(none)" when the wrapper or its header is missing, and "" when a header exists but
    // is empty. The difference counts: after a call on a context without options the tests expect
    // "", so the header stays behind as an empty text.
    std::string headerOf(long context, const std::string& wrapper = "http") {
        for (const Wrapper& w : contexts[context]) {
            if (w.first != wrapper) continue;
            for (const Option& option : w.second) {
                if (option.key == "header") return describe(option);
            }
        }
        return "(none)";
    }

    WebHarness h;
    // Contexts by resource number. Vectors instead of maps keep the order of wrappers and options.
    std::map<long, std::vector<Wrapper>> contexts;
};

TEST_F(StreamTest, TagGoesIntoTheGivenContextAndLeavesItAfterTheCall) {
    const std::string tag = "X-quorVanel: T2";
    struct Case {
        const char* name;
        std::vector<Wrapper> options;
        std::string wrapper;  // whose header is changed
        // `during` is the header while the original function runs, `after` the one left once the
        // call has returned; both are in the form `describe` gives.
        std::string during;
        std::string after;
        std::string method;
    };
    // A line end the sensor adds stays in the context: "Accept: x" becomes "Accept: x\r\n" plus
    // the tag line during the call, and "Accept: x\r\n" remains. An old tag line is replaced where
    // it stood and does not come back afterwards. In a list the tag is an entry of its own,
    // without a line end.
    const std::vector<Case> cases = {
        {"no options", {}, "http", tag + "\r\n", "", "GET"},
        {"only another wrapper", {{"ssl", {text("verify_peer", "0")}}}, "http", tag + "\r\n", "", "GET"},
        {"header text without line end",
         {{"http", {text("method", "POST"), text("header", "Accept: x")}}}, "http",
         "Accept: x\r\n" + tag + "\r\n", "Accept: x\r\n", "POST"},
        {"header text ending with LF", {{"http", {text("header", "A: 1\n")}}}, "http", "A: 1\n" + tag + "\r\n",
         "A: 1\n", "GET"},
        {"an old tag line replaced",
         {{"http", {text("header", "A: 1\r\nX-quorVanel: old\r\nB: 2\r\n")}}}, "http",
         "A: 1\r\n" + tag + "\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n", "GET"},
        {"an old tag line at the end", {{"http", {text("header", "A: 1\r\nX-quorVanel: old")}}}, "http",
         "A: 1\r\n" + tag + "\r\n", "A: 1\r\n", "GET"},
        {"header list", {{"http", {list("header", {"A: 1"})}}}, "http", "[A: 1|" + tag + "]", "[A: 1]", "GET"},
        {"header list with an old tag", {{"http", {list("header", {"X-quorVanel: old", "A: 1"})}}}, "http",
         "[" + tag + "|A: 1]", "[A: 1]", "GET"},
        {"header of another type", {{"http", {number("header")}}}, "http", tag + "\r\n", "", "GET"},
        {"method behind the header is not seen",
         {{"http", {text("header", "A: 1\r\n"), text("method", "PUT")}}}, "http", "A: 1\r\n" + tag + "\r\n",
         "A: 1\r\n", "GET"},
        {"an https wrapper", {{"https", {text("method", "DELETE")}}}, "https", tag + "\r\n", "", "DELETE"},
    };
    // The header as the request sees it: read while the original handler runs.
    static StreamTest* self;
    static std::string seen;
    static std::string wrapper;
    // The handler below captures nothing, so it reaches the fixture and the current case through
    // static locals. `self` is assigned on each run and not just initialised, because gtest builds
    // a new fixture object for every test run.
    self = this;
    h.originalsByName["::file_get_contents"] = [](int, zend::zval*, zend::zval**, zend::zval*,
                                                  int QV_ZEND_TS_PARAM_UNUSED) {
        seen = self->headerOf(40, wrapper);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous call changed this context, so each case puts its own options back first.
        contexts[40] = c.options;
        wrapper = c.wrapper;
        // Without this a handler that did not run would leave the previous case's header here, and
        // the comparison could pass by accident.
        seen.clear();
        h.record.events.clear();
        zend::zval* path = h.values.text("http://next/p?y=1");
        const Call call = h.call("file_get_contents", {path, h.values.number(0), h.values.resource(40)});
        EXPECT_TRUE(call.node);
        EXPECT_EQ(seen, c.during);
        const std::string after = headerOf(40, c.wrapper);
        EXPECT_EQ(after, c.after);
        const std::vector<Event>& events = h.record.events;
        // An assertion that stops the test, since the lines below index into the events. A tagged
        // call gives three: the link is the second, and the request attachment sits on the last.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].kind, "link");
        ASSERT_EQ(events[2].requests.size(), 1u);
        EXPECT_EQ(events[2].requests[0].url, "http://next/p?y=1");
        EXPECT_EQ(events[2].requests[0].query, "y=1");
        // The method comes from the context options, with GET when none was found. In the case
        // with "header" before "method" the expected value is GET although the context says PUT.
        EXPECT_EQ(events[2].requests[0].method, c.method);
        EXPECT_EQ(events[2].requests[0].status, 404);
    }
}

TEST_F(StreamTest, LocalPathsMakeNoNodeAndMissingContextsAreSupplied) {
    EXPECT_FALSE(h.call("file_get_contents", {h.values.text("/etc/hostname")}).node);
    EXPECT_FALSE(h.call("fopen", {h.values.text("HTTP://upper/case"), h.values.text("r")}).node);
    EXPECT_TRUE(h.agentEngine.calls.empty());

    // Without a context argument the default context carries the tag for the call alone: a later
    // call that is not sensed sends no stale tag.
    h.agentEngine.variables.clear();
    static StreamTest* self;
    static std::string seen;
    self = this;
    h.originalsByName["::readfile"] = [](int, zend::zval*, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
        seen = self->headerOf(90);
    };
    contexts[90] = {{"http", {text("header", "A: 1\r\n")}}};
    const Call viaDefault = h.call("readfile", {h.values.text("https://next/x")});
    EXPECT_TRUE(viaDefault.node);
    EXPECT_EQ(seen, "A: 1\r\nX-quorVanel: T2\r\n");
    EXPECT_EQ(headerOf(90), "A: 1\r\n");
    ASSERT_EQ(h.record.events.back().requests.size(), 1u);
    EXPECT_EQ(h.record.events.back().requests[0].status, -2);

    // A null context argument of the call alone is replaced by a new tagged context.
    zend::zval* context = h.values.null();
    // A reference count of 1 means no script variable shares this null, so it may be overwritten
    // in place.
    context->refcount = 1;
    EXPECT_TRUE(h.call("fopen", {h.values.text("https://next/y"), h.values.text("r"), h.values.number(0), context})
                    .node);
    // The same zval has turned into resource 91, the number the `stream_context_create` handler
    // gives, and its reference count is still 1.
    EXPECT_EQ(context->type, zend::IS_RESOURCE);
    EXPECT_EQ(context->value.lval, 91);
    EXPECT_EQ(context->refcount, 1u);
    // The call log keeps arguments as text, a resource as "#" and its number. The search proves
    // that the tag was set on the new context 91 and not on the default one.
    const auto tagged = std::find_if(h.agentEngine.calls.begin(), h.agentEngine.calls.end(), [](const AgentCall& a) {
        return a.name == "stream_context_set_option" &&
               a.arguments == std::vector<std::string>{"#91", "http", "header", "X-quorVanel: T2\r\n"};
    });
    EXPECT_NE(tagged, h.agentEngine.calls.end());

    // A null that a variable of the script shares stays as it is.
    zend::zval* shared = h.values.null();
    // With a count of 2 an in-place change would show up in the script's variable too, so the type
    // must still be null after the call.
    shared->refcount = 2;
    h.call("file", {h.values.text("https://next/z"), h.values.number(0), shared});
    EXPECT_EQ(shared->type, zend::IS_NULL);
}

TEST_F(StreamTest, FailingContextCallsSkipTheTagAndTheCallGoesOn) {
    struct Case {
        const char* failing;
        // A function pointer that builds the arguments from the harness it is given, so the table
        // can hold different argument lists without capturing the fixture. The last case passes no
        // context, which is what makes the sensor ask for the default one.
        std::vector<zend::zval*> (*arguments)(WebHarness&);
        const char* logged;
    };
    // The messages are compared letter by letter, including the double space in the first one. The
    // first two name SoapClient although the call here is `file_get_contents`.
    const std::vector<Case> cases = {
        {"stream_context_get_options",
         [](WebHarness& w) { return std::vector<zend::zval*>{w.values.text("http://a/"), w.values.number(0),
                                                               w.values.resource(40)}; },
         "Function 'stream_context_get_options' call in PHP agent failed  (SoapClient)"},
        {"stream_context_set_option",
         [](WebHarness& w) { return std::vector<zend::zval*>{w.values.text("http://a/"), w.values.number(0),
                                                               w.values.resource(40)}; },
         "Function 'stream_context_set_option' call in PHP agent failed (SoapClient)"},
        {"stream_context_get_default", [](WebHarness& w) { return std::vector<zend::zval*>{w.values.text("http://a/")}; },
         "Function 'stream_context_get_default' call in PHP agent failed (StreamSensor)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        h.agentEngine.failing = {c.failing};
        h.record.events.clear();
        // The counter lives outside the fixture and may already be above zero, so the test
        // compares the difference: the original must run exactly once despite the failure.
        const int before = dbtest::originalCalls;
        const Call call = h.call("file_get_contents", c.arguments(h));
        EXPECT_EQ(dbtest::originalCalls, before + 1);
        EXPECT_TRUE(call.node);
        // Two events instead of the three of a tagged call: node entry and exit remain, but there
        // is no link and no request attachment.
        ASSERT_EQ(h.record.events.size(), 2u);
        EXPECT_TRUE(h.record.events.back().requests.empty());
        EXPECT_TRUE(h.log.contains(c.logged)) << h.log.text();
    }
}

// Adds a SoapClient object whose properties are held by the fake engine. It inherits the context
// handlers, so the client's context 40 can be checked with `headerOf` as well.
class SoapTest : public StreamTest {
public:
    void SetUp() override {
        // Must come first: it activates the sensors and installs the handlers that the client's
        // context relies on.
        StreamTest::SetUp();
        FakeWebEngine& e = h.agentEngine;
        e.properties["_stream_context"] = h.values.resource(40);
        e.properties["location"] = h.values.text("http://svc/soap");
        // The lengths of these four texts are what the size checks add up: 19 and 4 for the
        // request, 38 and 8 for the response.
        e.properties["__last_request_headers"] = h.values.text("POST / HTTP/1.1\r\n\r\n");
        e.properties["__last_request"] = h.values.text("<x/>");
        e.properties["__last_response_headers"] = h.values.text("HTTP/1.1 500 Internal Server Error\r\n\r\n");
        e.properties["__last_response"] = h.values.text("<fault/>");
        contexts[40] = {{"http", {text("header", "A: 1")}}};
        static SoapTest* self;
        self = this;
        h.originalsByName["SoapClient::__soapCall"] = [](int, zend::zval*, zend::zval**, zend::zval*,
                                                         int QV_ZEND_TS_PARAM_UNUSED) {
            self->headerDuring = self->headerOf(40);
            // Reads `trace` while the original runs. A missing property gives -1, which differs
            // from both off (0) and on (1).
            const zend::zval* trace = self->h.agentEngine.properties["trace"];
            self->traceDuring = trace != nullptr ? trace->value.lval : -1;
        };
    }
    Call soapCall(zend::zval* function) { return h.call("SoapClient::__soapCall", {function}, nullptr, &object); }

    // Holds just the object type; its properties are looked up in the engine's `properties` map by
    // name, so tests change the client there.
    zend::zval object = [] {
        zend::zval o{};
        o.type = zend::IS_OBJECT;
        return o;
    }();
    std::string headerDuring;
    long traceDuring = -1;
};

TEST_F(SoapTest, TraceIsTurnedOnForTheCallAndBackOffAndTheCallsOwnStatusIsTaken) {
    struct Case {
        const char* name;
        zend::zval* trace;
        std::vector<std::string> writes;
    };
    // Only the number 1 counts as on. The text "1" is treated as off, so it is overwritten with 1
    // and left as the number 0, not as the text it was. When trace is already on, nothing may be
    // written.
    const std::vector<Case> cases = {
        {"trace missing", nullptr, {"trace=1", "trace=0"}},
        {"trace off", h.values.number(0), {"trace=1", "trace=0"}},
        {"trace as text", h.values.text("1"), {"trace=1", "trace=0"}},
        {"trace on", h.values.number(1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.agentEngine.properties.erase("trace");
        if (c.trace != nullptr) h.agentEngine.properties["trace"] = c.trace;
        h.agentEngine.propertyWrites.clear();
        h.record.events.clear();
        const Call call = soapCall(h.values.text("getQuote"));
        EXPECT_TRUE(call.node);
        EXPECT_EQ(traceDuring, 1);
        EXPECT_EQ(h.agentEngine.propertyWrites, c.writes);
        EXPECT_EQ(headerDuring, "A: 1\r\nX-quorVanel: T2\r\n");
        EXPECT_EQ(headerOf(40), "A: 1\r\n");
        // The call left "A: 1\r\n" behind; restoring the header without a line end makes each case
        // test the added line end again.
        contexts[40] = {{"http", {text("header", "A: 1")}}};
        const std::vector<Event>& events = h.record.events;
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].kind, "link");
        ASSERT_EQ(events[2].services.size(), 1u);
        const Service& service = events[2].services[0];
        EXPECT_EQ(service.location, "http://svc/soap");
        EXPECT_EQ(service.function, "getQuote");
        EXPECT_EQ(service.tag, "T2");
        // Headers plus body: "POST / HTTP/1.1" and two line ends are 19 characters, "<x/>" is 4.
        EXPECT_EQ(service.requestSize, 19 + 4);
        EXPECT_EQ(service.responseSize, 38 + 8);
        ASSERT_EQ(events[2].requests.size(), 1u);
        EXPECT_EQ(events[2].requests[0].url, "http://svc/soap");
        EXPECT_EQ(events[2].requests[0].method, "GET");
        // The 500 comes from `__last_response_headers`. The `http_response_header` variable still
        // says 404 here, so this shows that the client's own headers are used.
        EXPECT_EQ(events[2].requests[0].status, 500);
    }
}

TEST_F(SoapTest, StatusAndLocationOfOtherCalls) {
    // The description is keyed by the lower-case function name, yet the call with "GetQuote" must
    // find it and still report the name as it was written.
    h.agentEngine.serviceLocations["getquote"] = "http://bound/quote";
    struct Case {
        const char* name;
        zend::zval* responseHeaders;
        zend::zval* sdl;
        zend::zval* function;
        int32_t status;
        std::string location;
        std::string function_;
    };
    // Resource 80 stands for a valid description and 81 for one that is not. A status that cannot
    // be found is -2, both for missing headers and for headers such as "garbage".
    const std::vector<Case> cases = {
        {"status 200, location from the description", h.values.text("HTTP/1.0 200 OK\r\n"), h.values.resource(80),
         h.values.text("GetQuote"), 200, "http://bound/quote", "GetQuote"},
        {"no response headers, function not described", nullptr, h.values.resource(80), h.values.text("other"), -2,
         "unknown_location", "other"},
        {"headers without a status, not a description", h.values.text("garbage"), h.values.resource(81),
         h.values.text("getQuote"), -2, "unknown_location", "getQuote"},
        {"function name not a text", h.values.text("HTTP/1.1 204 No Content"), nullptr, h.values.number(3), 204, "",
         "unknown_function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& p = h.agentEngine.properties;
        // SetUp has put a 500 response here, so it must go before a case can stand for missing
        // headers; likewise `sdl` must not carry over from the case before.
        p.erase("__last_response_headers");
        p.erase("sdl");
        if (c.responseHeaders != nullptr) p["__last_response_headers"] = c.responseHeaders;
        if (c.sdl != nullptr) p["sdl"] = c.sdl;
        h.record.events.clear();
        soapCall(c.function);
        const Event& exit = h.record.events.back();
        ASSERT_EQ(exit.services.size(), 1u);
        EXPECT_EQ(exit.services[0].location, c.location);
        EXPECT_EQ(exit.services[0].function, c.function_);
        ASSERT_EQ(exit.requests.size(), 1u);
        EXPECT_EQ(exit.requests[0].status, c.status);
        EXPECT_EQ(exit.requests[0].url, c.location);
    }
    EXPECT_TRUE(h.log.contains("qV SoapClient: supplied argument is not a valid 'sdl' resource"));
}

TEST_F(SoapTest, ClientWithoutStreamContextIsANodeWithoutTag) {
    h.agentEngine.properties.erase("_stream_context");
    // A last request that is not a text adds nothing to the size, which leaves the 19 characters
    // of the headers.
    h.agentEngine.properties["__last_request"] = h.values.number(0);
    const Call call = soapCall(h.values.text("getQuote"));
    EXPECT_TRUE(call.node);
    const Event& exit = h.record.events.back();
    ASSERT_EQ(exit.services.size(), 1u);
    EXPECT_EQ(exit.services[0].tag, "unknown_tag");
    EXPECT_EQ(exit.services[0].requestSize, 19);
    EXPECT_TRUE(exit.requests.empty());
    EXPECT_TRUE(h.log.contains("SoapClient (EnterFunctor): No '_stream_context' resource present (ExitFunctor)"));

    // Here the property does hold a resource, but the engine is told that 41 is no stream context,
    // which leads to a different message than the missing property.
    h.agentEngine.properties["_stream_context"] = h.values.resource(41);
    h.agentEngine.notContexts.insert(41);
    soapCall(h.values.text("getQuote"));
    EXPECT_TRUE(h.log.contains("SoapClient (ExitFunctor): No 'php_stream_context' object present (ExitFunctor)"));
}

TEST_F(SoapTest, ConstructorGivesTheClientAStreamContext) {
    h.agentEngine.properties.erase("_stream_context");
    // Options of the wrong type keep the constructor from adding a context. The 6 in the message
    // is the engine's type number for a string, the kind passed here.
    h.call("SoapClient::SoapClient", {h.values.text("http://svc/?wsdl"), h.values.text("not options")}, nullptr,
           &object);
    EXPECT_EQ(h.agentEngine.properties.count("_stream_context"), 0u);
    EXPECT_TRUE(h.log.contains("SoapClient: Invalid type (6) of 'options'"));

    const Call call = h.call("SoapClient::SoapClient", {h.values.text("http://svc/?wsdl")}, nullptr, &object);
    EXPECT_TRUE(call.node);
    ASSERT_EQ(h.agentEngine.properties.count("_stream_context"), 1u);
    EXPECT_EQ(h.agentEngine.properties["_stream_context"]->value.lval, 70);
}

}  // namespace
