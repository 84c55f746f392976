// The stage for responses that carry their own head, over memory fragments as the server's
// sends: the head collected across sends, the body alone for the filters, Content-Length
// recomputed from every change, the head's lines and status line edited, and markers.
#include "technology/webserver/filter/HttpFilterWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::filter::HttpFilterWrapper;
using testsupport::MemoryFragment;

// Passing the length explicitly keeps zero bytes in the text and makes an empty string a valid,
// empty insertion.
util::ByteString bytes(const std::string& text) {
    return util::ByteString(text.data(), static_cast<int64_t>(text.size()));
}

// The wrapper lives as long as one test, so what it remembers about the head carries over from one
// send() to the next. The flags are cleared on both sides because they are shared by the process.
class HttpFilterWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { technology::ws::WebserverDebugFlags::reset(); }
    void TearDown() override { technology::ws::WebserverDebugFlags::reset(); }

    // One send through the wrapper: read, the edit, commit; what the server then sends.
    std::string send(const std::string& data, bool last, const std::function<void()>& edit = nullptr) {
        MemoryFragment fragment(data, last);
        wrapper_.setInnerFragment(&fragment);
        wrapper_.readCurrentFragment();
        // The edit has to run between the read and the commit: before the read the wrapper does
        // not have this send's data, and after the commit the data has already been written back.
        if (edit) edit();
        EXPECT_TRUE(wrapper_.commit());
        // The fragment is a local object, so the wrapper must let go of it before this method
        // returns.
        wrapper_.setInnerFragment(nullptr);
        return fragment.data();
    }

    std::string readBody() {
        std::string body;
        uint8_t buffer[64];
        for (;;) {
            // length goes in as the room in the buffer and comes back as the number of bytes read,
            // so it is set anew in each round. Otherwise one short read would limit the following
            // ones.
            int64_t length = sizeof(buffer);
            if (!wrapper_.read(buffer, length)) break;
            body.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
        }
        return body;
    }

    // Declared before wrapper_, whose initializer uses it. This order also keeps the log alive
    // until the wrapper is gone.
    testsupport::LogCapture capture_;
    HttpFilterWrapper wrapper_{capture_.get()};
};

TEST_F(HttpFilterWrapperTest, AHeadOverTwoSendsGoesOutWholeWithContentLengthRecomputed) {
    struct Case {
        const char* name;
        std::vector<std::string> sends;
        const char* inserted;  // into the body at 2 in the send that completes the head
        std::vector<std::string> expected;
    };
    // A send that leaves the head incomplete gives an empty output, and its bytes go out with the
    // send that completes it. The new length counts the whole body: announced 10 plus 3 inserted
    // makes 13, although "world" has yet to come. The recomputed line moves to the end of the
    // head, and a head without Content-Length gets none.
    const Case cases[] = {
        {"split inside a line",
         {"HTTP/1.1 200 OK\r\nContent-Ty", "pe: text/html\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
         "XY",
         {"", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A: 1\r\nContent-Length: 7\r\n\r\nheXYllo"}},
        {"the empty line split",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "\nhello"},
         "",
         {"", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
        {"a body in later sends",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world"},
         "<t>",
         {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nhe<t>llo", "world"}},
        {"no Content-Length, none added",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "\r\nhello"},
         "XY",
         {"", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nheXYllo"}},
    };
    for (const Case& c : cases) {
        // A new wrapper for each case, because one whose head has already gone out would treat the
        // next head as body.
        HttpFilterWrapper wrapper(capture_.get());
        std::vector<std::string> sent;
        bool inserted = false;
        for (size_t i = 0; i < c.sends.size(); ++i) {
            MemoryFragment fragment(c.sends[i], i + 1 == c.sends.size());
            wrapper.setInnerFragment(&fragment);
            wrapper.readCurrentFragment();
            // The head can be complete for several sends, so the flag limits the insertion to the
            // first of them. Without it "world" could get the text as well.
            if (wrapper.isHeadComplete() && !inserted) {
                // The offset counts from the beginning of the body, not of the send: 2 lies
                // between "he" and "llo" whatever the length of the head.
                wrapper.injectRelativeFragment(2, bytes(c.inserted));
                inserted = true;
            }
            EXPECT_TRUE(wrapper.commit()) << c.name;
            sent.push_back(fragment.data());
        }
        EXPECT_EQ(c.expected, sent) << c.name;
    }
}

TEST_F(HttpFilterWrapperTest, FiltersSeeOnlyTheBodyAndChangeIt) {
    const std::string out = send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", true, [&] {
        EXPECT_EQ("hello world", readBody());
        EXPECT_TRUE(wrapper_.containsEndOfStream());
        // The reader stands at the end of the old body. The replacement changes both lengths from
        // 11 to 3 at once, but it is not offered for reading, so the second readBody() gets
        // nothing.
        wrapper_.replace(bytes("bye"));
        EXPECT_EQ(3, wrapper_.getBodyLength());
        EXPECT_EQ(3, wrapper_.getContentLength());
        EXPECT_EQ("", readBody());
    });
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye", out);

    // Markers noted while reading go in where they were set, each in front of the bytes there.
    HttpFilterWrapper marked(capture_.get());
    MemoryFragment fragment("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", true);
    marked.setInnerFragment(&fragment);
    marked.readCurrentFragment();
    uint8_t buffer[3];
    // Two reads of 3 bytes give "abc" and "def". Marker offsets count from the beginning of the
    // latest read, so 0 lies before "d" and -2 two bytes earlier, before "b".
    int64_t length = 3;
    ASSERT_TRUE(marked.read(buffer, length));
    length = 3;
    ASSERT_TRUE(marked.read(buffer, length));
    marked.setMarker(0, util::String("<1>"));   // before "d"
    marked.setMarker(-2, util::String("<0>"));  // before "b"
    marked.setMarker(0, util::String("<2>"));   // also before "d", after the first
    EXPECT_TRUE(marked.hasPendingInsertions());
    marked.injectAtAllMarkers();
    EXPECT_FALSE(marked.hasPendingInsertions());
    // truncate() only logs here. The body keeps its 6 bytes plus three markers of 3 bytes each,
    // which gives the length of 15.
    marked.truncate(1);
    EXPECT_TRUE(marked.commit());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\na<0>bc<1><2>def", fragment.data());
    EXPECT_TRUE(
        capture_.contains("Unexpected call to HttpFilterWrapper::truncate => HTML injection may not work as "
                          "expected"));
}

TEST_F(HttpFilterWrapperTest, TheHeadsLinesAndStatusAreReadAndEdited) {
    // The lines are chosen for the lookup: one name contained in another, extra blanks around a
    // value, and a line without a colon.
    const std::string head =
        "HTTP/1.0 404 Not Found\r\nX-Original-Content-Type: text/plain\r\nContent-Type:  text/html \r\n"
        "Set-Cookie: a=1\r\nContent-Length: 4\r\nbadline\r\n\r\nbody";
    util::String value;
    EXPECT_FALSE(wrapper_.getResponseHeader("Content-Type", value));
    // No head has been read yet, so the change is logged and dropped; X-Early does not appear in
    // the output below.
    wrapper_.setResponseHeader("X-Early", util::String("1"));
    EXPECT_TRUE(capture_.contains(
        "HttpFilterWrapper::setResponseHeader(): Cannot update fragment since head was already commited."));
    const std::string out = send(head, true, [&] {
        // The name is matched without regard to case, and the blanks around the value are removed
        // from what is returned, while the line itself goes out with them.
        ASSERT_TRUE(wrapper_.getResponseHeader("content-type", value));
        EXPECT_STREQ("text/html", value.c_str());
        ASSERT_TRUE(wrapper_.getResponseHeader("Content-Length", value));
        EXPECT_STREQ("4", value.c_str());
        // A name has to match from the beginning of the line, so being the end of
        // X-Original-Content-Type is not enough.
        EXPECT_FALSE(wrapper_.getResponseHeader("Original-Content-Type", value));
        const int64_t size = wrapper_.getHeadSize();
        // An empty value removes the line. "Set-Cookie: a=1" with its line end is 17 bytes, which
        // is what the head shrinks by. Setting the header again adds a new line behind the
        // existing ones.
        wrapper_.setResponseHeader("Set-Cookie", util::String());
        EXPECT_EQ(size - 17, wrapper_.getHeadSize());
        wrapper_.setResponseHeader("Set-Cookie", util::String("b=2"));
        wrapper_.setResponseHeader("X-quorVanel-JS-Agent", util::String("true"));
        // The status line is written as a whole, so the HTTP/1.0 of the original head becomes
        // HTTP/1.1.
        EXPECT_TRUE(wrapper_.setStatus(200, util::String("OK")));
        HttpFilterWrapper::Headers headers;
        wrapper_.getHeaders(headers);
        std::vector<std::string> lines;
        for (const auto& header : headers)
            lines.push_back(std::string(header.first.c_str()) + "=" + header.second.c_str());
        // "badline" has no colon and is missing from this list, yet it stays in the head that goes
        // out. Content-Length comes last, behind the added lines.
        EXPECT_EQ((std::vector<std::string>{"X-Original-Content-Type=text/plain", "Content-Type=text/html",
                                            "Set-Cookie=b=2", "X-quorVanel-JS-Agent=true", "Content-Length=4"}),
                  lines);
    });
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\nX-Original-Content-Type: text/plain\r\nContent-Type:  text/html \r\nbadline\r\n"
        "Set-Cookie: b=2\r\nX-quorVanel-JS-Agent: true\r\nContent-Length: 4\r\n\r\nbody",
        out);
    // Once the head went out, it is not written again into the body.
    EXPECT_FALSE(wrapper_.setStatus(500, util::String("Error")));
    // The header set during this send must not reach the output: the fragment is pure body now and
    // comes back as it was.
    EXPECT_EQ("more", send("more", true, [&] { wrapper_.setResponseHeader("X-Late", util::String("1")); }));
}

}  // namespace
