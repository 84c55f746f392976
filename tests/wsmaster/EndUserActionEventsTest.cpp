// The master's end-user action events (63, 74) byte for byte, as the collector stand-in decodes
// them, and the web-request attachments it adds to a request's entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/agent/EventBytes.h"
#include "support/agent/MetricsTestAgent.h"
#include "support/base/ScratchDirectory.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Exceptions.h"
#include "util/TimeProvider.h"
#include "wsmaster/EndUserActionEvents.h"
#include "wsmaster/WebserverAttachments.h"

namespace {

using agent::wsmaster::EndUserActionEventProvider;
using agent::wsmaster::EndUserMobileActionEventProvider;
using testsupport::Bytes;
using testsupport::EventBytes;

constexpr int32_t ASCII = 367;
constexpr int32_t UTF8 = 1209;
constexpr const char* CAFE = "caf\xc3\xa9";  // one two-byte character

class Events : public ::testing::Test {
protected:
    Bytes emit(agent::communication::event::EventProvider& provider,
               const agent::communication::event::EventArguments& arguments) {
        return testsupport::writtenRecord(manager, provider, arguments);
    }
    static int64_t ticksAt(const Bytes& record, size_t offset) {
        int64_t ticks = 0;
        for (size_t i = 0; i < 8; ++i) ticks = (ticks << 8) | record.at(offset + i);
        return ticks;
    }

    testsupport::MetricsTestAgent agent;
    technology::shared::FixedSizeBufferManager manager{nullptr, nullptr, 4, 100, 1024, 256};
    EndUserActionEventProvider action{&agent};
    EndUserMobileActionEventProvider mobile{&agent};
};

EndUserActionEventProvider::Arguments fullAction() {
    EndUserActionEventProvider::Arguments a;
    a.subAgentId = 0x1A2B;
    a.query = "q=1";
    a.postBody = "a=b\x80";
    a.postBodyLength = 4;
    a.sessionCookie = "sid";
    a.userAgent = "Mozilla caf\xc3\xa9";
    a.remoteAddress = "10.0.0.1";
    a.referer = nullptr;
    a.applicationName = CAFE;
    a.tickCount = 1234;
    a.latency = 77;
    return a;
}

TEST_F(Events, EndUserActionGoldenBytes) {
    // Lenient ASCII writes '?' for each byte of the user agent's character; the application name
    // keeps it; the post body goes as it is.
    EventBytes payload;
    payload.text(ASCII, "q=1")
        .text(ASCII, "sid")
        .text(ASCII, "Mozilla caf??")
        .text(ASCII, "10.0.0.1")
        .text(UTF8, CAFE)
        .text(ASCII, nullptr)
        .i32(77)
        .i64(1234)
        .i32(4)
        .raw({'a', '=', 'b', 0x80});
    EXPECT_EQ(emit(action, fullAction()), testsupport::eventRecord(63, payload));

    // An empty post body: length 0 and no bytes; empty texts length 0.
    EndUserActionEventProvider::Arguments empty = fullAction();
    empty.postBody = "";
    empty.postBodyLength = 0;
    empty.query = "";
    EventBytes shorter;
    shorter.text(ASCII, "")
        .text(ASCII, "sid")
        .text(ASCII, "Mozilla caf??")
        .text(ASCII, "10.0.0.1")
        .text(UTF8, CAFE)
        .text(ASCII, nullptr)
        .i32(77)
        .i64(1234)
        .i32(0);
    EXPECT_EQ(emit(action, empty), testsupport::eventRecord(63, shorter));
}

TEST_F(Events, LongQueryIsCutTo32767Bytes) {
    const std::string query(40000, 'q');
    EndUserActionEventProvider::Arguments a = fullAction();
    a.query = query.c_str();
    const Bytes record = emit(action, a);
    ASSERT_GT(record.size(), 10u + 32767u);
    EXPECT_EQ(record[4], 0x01);  // tag 367
    EXPECT_EQ(record[5], 0x6F);
    EXPECT_EQ((record[6] << 24) | (record[7] << 16) | (record[8] << 8) | record[9], 32767);
    EXPECT_EQ(record[10 + 32767], 0x01) << "the session cookie's tag follows the cut query";
    EXPECT_EQ(record[10 + 32767 + 1], 0x6F);
}

TEST_F(Events, TickCountZeroOrBelowBecomesTheMastersCurrentTick) {
    for (const int64_t given : {int64_t{0}, int64_t{-5}}) {
        SCOPED_TRACE(given);
        EndUserActionEventProvider::Arguments a;  // null texts, no post body
        a.tickCount = given;
        const int64_t before = agent.getTimeProvider()->getTicks();
        const Bytes record = emit(action, a);
        const int64_t after = agent.getTimeProvider()->getTicks();
        // Header, five null lenient texts and one null UTF-8 text (6 bytes each), latency.
        const int64_t ticks = ticksAt(record, 4 + 6 * 6 + 4);
        EXPECT_GE(ticks, before);
        EXPECT_LE(ticks, after);
        EXPECT_NE(ticks, given);

        EndUserMobileActionEventProvider::Arguments m;
        m.tickCount = given;
        const Bytes mobileRecord = emit(mobile, m);
        EXPECT_GE(ticksAt(mobileRecord, 4 + 4 * 6), before);
    }
}

TEST_F(Events, MobileCrashReportOnlyForAStateAboveZero) {
    struct Case {
        const char* name;
        int32_t state;
        bool reportWritten;
    } cases[] = {{"sent", 2, true}, {"none", 0, false}, {"negative", -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndUserMobileActionEventProvider::Arguments m;
        m.subAgentId = 9;
        m.url = "app://shop/cart";
        m.query = "x=1";
        m.applicationName = CAFE;  // lenient here
        m.remoteAddress = "::1";
        m.crashReportState = c.state;
        m.crashReport = "CRASH";
        m.crashReportLength = 5;
        m.tickCount = 99;
        EventBytes payload;
        payload.text(ASCII, "app://shop/cart")
            .text(ASCII, "x=1")
            .text(ASCII, "caf??")
            .text(ASCII, "::1")
            .i64(99)
            .i32(c.state);
        if (c.reportWritten) payload.i32(5).raw({'C', 'R', 'A', 'S', 'H'});
        EXPECT_EQ(emit(mobile, m), testsupport::eventRecord(74, payload));
    }
}

TEST_F(Events, TheStandInDecodesBothEvents) {
    testsupport::ScratchDirectory directory("qveuevents");
    const std::string file = directory.file("records.bin");
    EndUserMobileActionEventProvider::Arguments m;
    m.url = "app://x";
    m.crashReportState = 1;
    m.crashReport = "\x01\x02";
    m.crashReportLength = 2;
    m.tickCount = 5;
    {
        std::ofstream out(file, std::ios::binary);
        for (const Bytes& bytes : {emit(action, fullAction()), emit(mobile, m)}) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    int status = 0;
    const std::vector<std::string> lines = testsupport::decodeRecordFile(file, status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(testsupport::withoutFraming(lines[0]),
              "{\"applicationName\":\"caf\\u00e9\",\"event\":\"EndUserAction\",\"latency\":77,"
              "\"postBody\":\"613d6280\",\"query\":\"q=1\",\"referer\":null,\"remoteAddress\":\"10.0.0.1\","
              "\"sessionCookie\":\"sid\",\"tickCount\":1234,\"type\":63,\"userAgent\":\"Mozilla caf??\"}");
    EXPECT_EQ(testsupport::withoutFraming(lines[1]),
              "{\"applicationName\":null,\"crashReport\":\"0102\",\"crashReportState\":1,"
              "\"event\":\"EndUserMobileAction\",\"query\":null,\"remoteAddress\":null,\"tickCount\":5,"
              "\"type\":74,\"url\":\"app://x\"}");
}

TEST_F(Events, DebugFlagLogsTheWrittenValues) {
    agent.flags().debugEventsNative.set(true);
    emit(action, fullAction());
    EndUserMobileActionEventProvider::Arguments m;
    m.subAgentId = 3;
    m.url = "app://x";
    m.crashReportState = -1;
    m.tickCount = 8;
    emit(mobile, m);
    agent.flags().debugEventsNative.set(false);
    // The post body is printed by its length (it has no terminator of its own); the log shows a
    // byte that is no UTF-8 escaped; the session cookie's value is hidden.
    EXPECT_TRUE(agent.capture().contains(
        "add EndUserAction event: subAgentId = 0x00001a2b, query = \"q=1\", postBody = \"a=b\\x80\", sessionCookie = "
        "\"***\", userAgent = \"Mozilla caf\xc3\xa9\", remoteIp = \"10.0.0.1\", applicationName = \"caf\xc3\xa9\", "
        "referer = \"\", latency = 77, tickCount = 1234"))
        << agent.capture().text();
    EXPECT_FALSE(agent.capture().contains("sid")) << agent.capture().text();
    EXPECT_TRUE(agent.capture().contains(
        "add EndUserMobileAction event: subAgentId = 0x00000003, url = \"app://x\", query = \"\", applicationName = "
        "\"\", remoteIp = \"\",  crashReportState = -1, tickCount = 8"))
        << agent.capture().text();
}

// Secret-named parameters of the query, the post body and the referer's and URL's queries and
// paths, and a user-info's password, show "***" in the debug lines; the event itself carries
// them as they came.
TEST_F(Events, DebugLinesMaskSecretParametersAndTheSessionCookie) {
    EndUserActionEventProvider::Arguments a = fullAction();
    a.query = "type=js&password=pw1&x=1";
    a.postBody = "a=b&api_key=k2&Token=t3";
    a.postBodyLength = 23;
    a.sessionCookie = "cookie4";
    a.referer = "http://u:s8@shop/p;jsessionid=s9?secret=s5&y=2";
    EndUserMobileActionEventProvider::Arguments m;
    m.subAgentId = 3;
    m.url = "app://x?pwd=p6";
    m.query = "passwd=p7&z=3";
    m.tickCount = 8;
    agent.flags().debugEventsNative.set(true);
    const Bytes record = emit(action, a);
    emit(mobile, m);
    agent.flags().debugEventsNative.set(false);
    const std::string text = agent.capture().text();
    for (const char* shown : {"query = \"type=js&password=***&x=1\"", "postBody = \"a=b&api_key=***&Token=***\"",
                              "sessionCookie = \"***\"", "referer = \"http://u:***@shop/p;jsessionid=***?secret=***&y=2\"",
                              "url = \"app://x?pwd=***\"", "query = \"passwd=***&z=3\""}) {
        EXPECT_NE(std::string::npos, text.find(shown)) << shown << "\n" << text;
    }
    for (const char* secret : {"pw1", "k2", "t3", "cookie4", "s5", "p6", "p7", "s8", "s9"}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret << "\n" << text;
    }
    const std::string bytes(record.begin(), record.end());
    EXPECT_NE(std::string::npos, bytes.find("password=pw1")) << "the event keeps the query";
    EXPECT_NE(std::string::npos, bytes.find("cookie4")) << "the event keeps the session cookie";
}

// --- attachments -----------------------------------------------------------------------------------

Bytes written(agent::Attachment& attachment) {
    agent::communication::ByteBuffer buffer(1 << 16);
    attachment.write(buffer);
    return Bytes(buffer.array(), buffer.array() + buffer.position());
}

TEST(WebserverAttachments, LayoutsAndReset) {
    agent::wsmaster::EuWebRequestAttachment request;
    request.text = "eum";
    request.pageContextHeader = "pc";
    request.referer = CAFE;
    request.value = 7;
    request.secondValue = -2;
    request.flag = 1;
    EXPECT_EQ(request.getType(), 21);
    EXPECT_EQ(written(request),
              EventBytes().text(UTF8, "eum").text(UTF8, "pc").text(UTF8, CAFE).i32(7).i32(-2).u8(1).bytes);
    request.reset();
    EXPECT_EQ(written(request), EventBytes().text(UTF8, "").text(UTF8, "").text(UTF8, "").i32(0).i32(0).u8(0).bytes);

    agent::wsmaster::ApplicationAttachment application;
    application.applicationName = "shop";
    EXPECT_EQ(application.getType(), 25);
    EXPECT_EQ(written(application), EventBytes().text(UTF8, "shop").bytes);

    agent::wsmaster::EuMobileWebRequestAttachment mobile;
    EXPECT_EQ(mobile.getType(), 26);
    struct Case {
        const char* header;
        bool mobileRequest;
    } cases[] = {{"MT;1;2", true}, {"mt;1;2", false}, {"", false}, {"XMT", false}};
    for (const Case& c : cases) {
        mobile.taggingHeader = c.header;
        EXPECT_EQ(mobile.isMobileRequest(), c.mobileRequest) << c.header;
    }
    mobile.taggingHeader = "MT;1";
    EXPECT_EQ(written(mobile), EventBytes().text(UTF8, "MT;1").bytes);
    mobile.reset();
    EXPECT_FALSE(mobile.isMobileRequest());

    const uint8_t received[] = {0x00, 0x01, 0xFF, 0x7F};
    agent::wsmaster::IdentityAttachment identity(30, received, sizeof(received));
    EXPECT_EQ(identity.getType(), 30);
    EXPECT_EQ(written(identity), Bytes(received, received + sizeof(received)));
    EXPECT_THROW(agent::wsmaster::IdentityAttachment(64, received, 1), util::OutOfRangeException);
}

}  // namespace
