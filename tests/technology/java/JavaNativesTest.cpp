// ctest-labels: threads
// The natives of the Java-side agent classes, called from Java code (qvtest/NativeWriter) in the
// embedded JVM, with the build's agent classes installed (EmbeddedJvm::installAgentClasses). Events go through a
// test Java agent's event sender to the collector stand-in, whose decoding the tests read byte
// for byte; exhaustion runs against a sender without connection and a pool of four chunks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/Client.h"
#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/agent/EventBytes.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JavaNatives.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/BuildInfo.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::EventSender;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;
using testsupport::EventBytes;
using testsupport::TestJavaAgent;

// The class name in the slash-separated form that FindClass expects.
constexpr const char* WRITER = "qvtest/NativeWriter";

std::string toHexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The test's instrumentation channel is taken to answer the collector ping.
class TestEventSender : public EventSender {
public:
    using EventSender::EventSender;

protected:
    int32_t pingInstrumentationChannel() override { return 0; }
};

// A test Java agent (the current Java agent while it lives) configured as the JVMTI agent
// configures it, with an event sender: connected to a stand-in together with its instrumentation
// client, or without connection (its committed events then stay queued).
struct NativesAgent {
    explicit NativesAgent(bool online, int chunks = 2000) {
        if (online) standIn.reset(new CollectorStandIn());
        const int port = online ? standIn->port() : 1;
        const std::string options = "server=127.0.0.1:" + std::to_string(port) +
                                    ",sotimeout=10,ctimeout=5,agentname=natives,buffers=" + std::to_string(chunks);
        EXPECT_EQ(0, agent.initConfiguration(2, EmbeddedJvm::vm(), options.c_str()));
        agent.setJavaInstrumentorClient(agent.createJavaInstrumentorClient());
        sender.reset(new TestEventSender(&agent, agent.getJavaConfiguration()));
        // The agent gets a plain pointer while the unique_ptr keeps ownership, so the destructor
        // has to take the pointer back before the sender goes.
        agent.setEventSender(sender.get());
    }
    ~NativesAgent() {
        agent.setEventSender(nullptr);
        if (standIn) sender->shutdown();
        sender.reset();
    }
    void connect() {
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        agent::Client* channel = agent.getJavaInstrumentorClient();
        ASSERT_EQ(0, channel->connect(agent::Client::REASON_FIRST_CONNECT)) << channel->getLastError().getMessage();
        ASSERT_EQ(0, sender->connect(agent::Client::REASON_FIRST_CONNECT)) << sender->getLastError().getMessage();
    }
    // The stand-in's event frames of type.
    std::vector<std::string> events(int type) const {
        std::vector<std::string> result;
        std::istringstream lines(standIn->record());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"frame\": \"event\"") == std::string::npos) continue;
            if (CollectorStandIn::field(line, "type") == std::to_string(type)) result.push_back(line);
        }
        return result;
    }
    // Waits (bounded) until count events of type arrived.
    std::vector<std::string> waitForEvents(int type, size_t count) const {
        // The outcome of the wait is dropped and the events are read again, so after a timeout the
        // result can be shorter than count, and it can also be longer. Callers therefore assert
        // the exact size.
        standIn->waitFor(20, [&](const CollectorStandIn&) { return events(type).size() >= count; });
        return events(type);
    }

    TestJavaAgent agent;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<EventSender> sender;
};

// Gives each test the JNI environment and the Java writer class. The call helpers fail the test
// when a Java exception is left pending, so a test that expects an exception lets the Java side
// catch it and return its message as text.
class JavaNativesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        // An empty string means that the installation succeeded; otherwise the text appears in the
        // failure message. The agent classes are installed before the writer class is looked up.
        ASSERT_EQ("", EmbeddedJvm::installAgentClasses());
        writer = env->FindClass(WRITER);
        ASSERT_NE(nullptr, writer);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the two null checks. The pending
    // exception is first reported and then cleared, so that it cannot disturb the JNI calls of the
    // next test.
    void TearDown() override {
        if (env == nullptr) return;
        if (writer != nullptr) env->DeleteLocalRef(writer);
        EXPECT_FALSE(env->ExceptionCheck()) << "a Java exception was left pending";
        env->ExceptionClear();
    }

    // A wrong name or signature yields null and is reported here with the name, which tells it
    // apart from a failure inside the Java method.
    jmethodID method(const char* name, const char* signature) {
        jmethodID id = env->GetStaticMethodID(writer, name, signature);
        EXPECT_NE(nullptr, id) << name;
        return id;
    }
    // The variable arguments go to JNI unconverted and are read by the signature, so their C++
    // types must match it. That is why callers cast numbers for a J parameter to jlong: a plain
    // int would be read with the wrong width.
    bool callBoolean(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        const jboolean result = env->CallStaticBooleanMethodV(writer, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env->ExceptionCheck()) << name;
        return result == JNI_TRUE;
    }
    std::string callString(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        jstring result = static_cast<jstring>(env->CallStaticObjectMethodV(writer, method(name, signature), args));
        va_end(args);
        EXPECT_FALSE(env->ExceptionCheck()) << name;
        // A Java null becomes the text "<null>", which keeps it distinct from an empty string in
        // the comparisons.
        if (result == nullptr) return "<null>";
        const char* chars = env->GetStringUTFChars(result, nullptr);
        // The characters are copied before they are released, because the pointer is not valid
        // afterwards.
        std::string text = chars;
        env->ReleaseStringUTFChars(result, chars);
        env->DeleteLocalRef(result);
        return text;
    }
    int callInt(const char* name, const char* signature) {
        const jint result = env->CallStaticIntMethod(writer, method(name, signature));
        EXPECT_FALSE(env->ExceptionCheck()) << name;
        return result;
    }
    void callVoid(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        env->CallStaticVoidMethodV(writer, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env->ExceptionCheck()) << name;
    }
    // Builds a Java string array in which a null pointer stands for a null element. NewObjectArray
    // has already filled the array with null, so such entries are just skipped. The reference to
    // each string is dropped once the array holds it.
    jobjectArray strings(const std::vector<const char*>& values) {
        jclass stringClass = env->FindClass("java/lang/String");
        jobjectArray array = env->NewObjectArray(static_cast<jsize>(values.size()), stringClass, nullptr);
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == nullptr) continue;
            jstring s = env->NewStringUTF(values[i]);
            env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
            env->DeleteLocalRef(s);
        }
        env->DeleteLocalRef(stringClass);
        return array;
    }
    jstring text(const char* value) { return value != nullptr ? env->NewStringUTF(value) : nullptr; }

    JNIEnv* env = nullptr;
    jclass writer = nullptr;
};

TEST_F(JavaNativesTest, FixedSizeWritesReachTheCollectorBigEndian) {
    NativesAgent natives(true);
    natives.connect();
    ASSERT_TRUE(callBoolean("primitives", "(I)Z", 100));
    const std::vector<std::string> events = natives.waitForEvents(100, 1);
    ASSERT_EQ(1u, events.size()) << natives.standIn->record();
    // The expected bytes are in the order in which the Java method writes them: 34 in the first
    // group, 24 in the second, then a float and a double, 70 in all.
    EventBytes expected;
    expected.hex("81 0102 030405 fffe 20ac 01020304 ffffffff00000007 00000008000000090000000a")
        .hex("0102030405060708 fffffffffffffffe 8000000000000000")
        .f32(1.5f)
        .hex("c002000000000000");
    EXPECT_EQ("\"" + toHexText(expected.bytes) + "\"", CollectorStandIn::field(events[0], "payload"));
    // The length counts four bytes more than the payload, so 70 payload bytes give 74.
    EXPECT_EQ(std::to_string(expected.bytes.size() + 4), CollectorStandIn::field(events[0], "length"));
}

// Each row sits at the edges of one encoded size. Zigzag maps 64 to 128 and -65 to 129; seven bits
// go out at a time, lowest first, with the top bit set while more follow, which gives 8001 and
// 8101. Unsigned, -1 is taken as 32 set bits and needs five bytes, ffffffff0f.
TEST_F(JavaNativesTest, VarIntsTakeOneToFiveBytes) {
    struct Row {
        const char* name;
        std::vector<jint> values;
        bool isUnsigned;
        const char* payload;
    };
    const Row rows[] = {
        {"zigzag, one byte", {0, -1, 1, 63, -64}, false, "00 01 02 7e 7f"},
        {"zigzag, two bytes", {64, -65, 8191}, false, "8001 8101 fe7f"},
        {"zigzag, three bytes", {8192, 1048575}, false, "808001 feff7f"},
        {"zigzag, four bytes", {1048576, -134217728}, false, "80808001 ffffff7f"},
        {"zigzag, five bytes", {INT32_MAX, INT32_MIN, 134217728}, false, "feffffff0f ffffffff0f 8080808001"},
        {"unsigned, one to five bytes",
         {127, 128, 16384, 2097152, 268435456, -1},
         true,
         "7f 8001 808001 80808001 8080808001 ffffffff0f"},
    };
    NativesAgent natives(true);
    natives.connect();
    // Each row gets its own event type, 101 to 106, by which the second loop finds its payload
    // again. Both loops must therefore start at the same number and go through the rows in the
    // same order.
    int type = 101;
    for (const Row& row : rows) {
        jintArray values = env->NewIntArray(static_cast<jsize>(row.values.size()));
        env->SetIntArrayRegion(values, 0, static_cast<jsize>(row.values.size()), row.values.data());
        // All rows are written before the first wait, so the second loop checks events that were
        // sent one after another.
        EXPECT_TRUE(callBoolean("varInts", "(I[IZ)Z", type++, values, row.isUnsigned ? JNI_TRUE : JNI_FALSE))
            << row.name;
        env->DeleteLocalRef(values);
    }
    type = 101;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> events = natives.waitForEvents(type++, 1);
        ASSERT_EQ(1u, events.size());
        EventBytes expected;
        expected.hex(row.payload);
        EXPECT_EQ("\"" + toHexText(expected.bytes) + "\"", CollectorStandIn::field(events[0], "payload"));
    }
}

TEST_F(JavaNativesTest, AWriteThatSpansChunksKeepsTheReservedIntWhereFixupPutsIt) {
    NativesAgent natives(true);
    natives.connect();
    // Header, reserved int and gap take 11 bytes of the 96-byte chunk: ten longs fit, the
    // eleventh and later ones continue in the next chunks.
    const int count = 30;
    ASSERT_TRUE(callBoolean("spanning", "(II)Z", 110, count));
    const std::vector<std::string> events = natives.waitForEvents(110, 1);
    ASSERT_EQ(1u, events.size()) << natives.standIn->record();
    std::string payload = CollectorStandIn::field(events[0], "payload");
    // The two extra characters are the quotes around the payload. Inside are 4 bytes of count, 3
    // skipped bytes and 240 bytes of longs, two digits each, 496 characters in total.
    ASSERT_EQ(2u + 2 * (4 + 3 + 8 * count), payload.size()) << payload;
    payload = payload.substr(1, payload.size() - 2);
    EventBytes longs;
    for (int i = 0; i < count; ++i) longs.i64(i);
    // The reserved int lies in the first chunk but gets its value, 30 or 0x1e, through the fixup.
    // This shows that the fixup still finds its place after the write has moved on to later
    // chunks.
    EXPECT_EQ("0000001e", payload.substr(0, 8)) << "the fixed-up count";
    // Position 14 is past the seven bytes of count and gap at two digits each. The content of the
    // gap is not compared.
    EXPECT_EQ(toHexText(longs.bytes), payload.substr(14)) << "the longs after the 3 skipped bytes";
    EXPECT_EQ(std::to_string(4 + 4 + 3 + 8 * count), CollectorStandIn::field(events[0], "length"));
}

TEST_F(JavaNativesTest, WholeEventsCarryTheirArgumentsAndTickConventions) {
    NativesAgent natives(true);
    natives.connect();
    jbyteArray tag = env->NewByteArray(2);
    const jbyte tagBytes[] = {static_cast<jbyte>(0xca), static_cast<jbyte>(0xfe)};
    env->SetByteArrayRegion(tag, 0, 2, tagBytes);
    // Called through JNI directly because the helpers do not cover an array result. The exception
    // check that they would make follows by hand, before the array is used.
    jbooleanArray answers =
        static_cast<jbooleanArray>(env->CallStaticObjectMethod(writer, method("wholeEvents", "([B)[Z"), tag));
    ASSERT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(tag);
    // The fixed array of eight below relies on this length.
    ASSERT_EQ(8, env->GetArrayLength(answers));
    jboolean sent[8];
    env->GetBooleanArrayRegion(answers, 0, 8, sent);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(JNI_TRUE, sent[i]) << "call " << i;
    env->DeleteLocalRef(answers);
    // A custom link without tag bytes, among calls with null references.
    EXPECT_EQ(1, callInt("careless", "()I"));

    struct Row {
        int type;
        const char* tagId;
        std::vector<std::pair<const char*, const char*>> fields;
        bool tickIsNow;
    };
    // The two rows of type 37 show both tick conventions: one event gets the current tick, the
    // other keeps the -1 it was given. The method id 73588229205 needs more than 32 bits, so a cut
    // to an int would show.
    const Row rows[] = {
        {36, "11", {{"entryTagHopCount", "1"}, {"exitTagHopCount", "-1"}, {"taggingSensorId", "5"}}, true},
        {36, "12", {{"entryTagHopCount", "2"}, {"exitTagHopCount", "3"}, {"taggingSensorId", "6"}}, true},
        {37, "13", {{"entryTagHopCount", "4"}, {"exitTagHopCount", "-1"}, {"taggingSensorId", "7"}}, true},
        {37, "14", {{"exitTagHopCount", "6"}, {"taggingSensorId", "8"}, {"tickCount", "-1"}}, false},
        {72, "15", {{"linkType", "1"}, {"customTag", "\"cafe\""}, {"exitTagHopCount", "-1"}}, true},
        {72, "1", {{"linkType", "0"}, {"customTag", "\"\""}}, true},
        {1,
         "16",
         {{"methodId", "73588229205"},
          {"serialNo", "21"},
          {"tickCount", "1000"},
          {"cpuTime", "2000"},
          {"tagHopCount", "3"},
          {"argumentsBitSet", "0"}},
         false},
        {40, "16", {{"skippedEvents", "2"}, {"flags", "1"}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " tag " + row.tagId);
        std::string found;
        // Events arrive asynchronously, so the search repeats over all events of the type until
        // one has the tag id. The match is kept in found, which stays empty on a timeout and fails
        // the assertion below.
        natives.standIn->waitFor(20, [&](const CollectorStandIn&) {
            for (const std::string& e : natives.events(row.type)) {
                if (CollectorStandIn::field(e, "tagId") == row.tagId) found = e;
            }
            return !found.empty();
        });
        ASSERT_FALSE(found.empty()) << natives.standIn->record();
        for (const auto& field : row.fields) {
            EXPECT_EQ(field.second, CollectorStandIn::field(found, field.first)) << field.first;
        }
        if (row.tickIsNow) {
            EXPECT_GT(std::stoll(CollectorStandIn::field(found, "tickCount")), 0);
        }
    }
    // The exit is matched by serial number: 21 is also the number of the entry with tag 16 above.
    // Its tick and CPU time are the values passed in, not readings taken during the call.
    const std::vector<std::string> exits = natives.waitForEvents(2, 1);
    ASSERT_EQ(1u, exits.size());
    EXPECT_EQ("21", CollectorStandIn::field(exits[0], "serialNo"));
    EXPECT_EQ("3000", CollectorStandIn::field(exits[0], "tickCount"));
    EXPECT_EQ("4000", CollectorStandIn::field(exits[0], "cpuTime"));
}

TEST_F(JavaNativesTest, TheSensorHelperWritesAWholePath) {
    NativesAgent natives(true);
    natives.connect();
    callVoid("sensed", "(JJ)V", static_cast<jlong>(501), static_cast<jlong>(502));
    // The end event is the last of the path, so once it has arrived the earlier events are in the
    // record and can be read without another wait.
    const std::vector<std::string> ends = natives.waitForEvents(40, 1);
    ASSERT_EQ(1u, ends.size()) << natives.standIn->record();
    const std::vector<std::string> roots = natives.events(38);
    const std::vector<std::string> entries = natives.events(1);
    const std::vector<std::string> exits = natives.events(2);
    ASSERT_EQ(1u, roots.size());
    ASSERT_EQ(2u, entries.size());
    ASSERT_EQ(2u, exits.size());
    // The helper picks the tag id itself, so it is read from the start event and then used to
    // check the others.
    const std::string tagId = CollectorStandIn::field(roots[0], "tagId");
    EXPECT_EQ(tagId, CollectorStandIn::field(ends[0], "tagId"));
    EXPECT_EQ("501", CollectorStandIn::field(entries[0], "methodId"));
    EXPECT_EQ("502", CollectorStandIn::field(entries[1], "methodId"));
    EXPECT_EQ(tagId, CollectorStandIn::field(entries[1], "tagId"));
    // Exits close the methods innermost first.
    EXPECT_EQ(CollectorStandIn::field(entries[1], "serialNo"), CollectorStandIn::field(exits[0], "serialNo"));
    EXPECT_EQ(CollectorStandIn::field(entries[0], "serialNo"), CollectorStandIn::field(exits[1], "serialNo"));
    // An empty string value would come back as two quotes, so empty text here means that the
    // record has no error field.
    EXPECT_EQ("", CollectorStandIn::field(roots[0], "error"));
    EXPECT_EQ("", CollectorStandIn::field(exits[1], "error"));
}

// The sensor helper's one native per event (serial number and tick taken inside) sends what the
// separate calls sent: the same records but for the tag id, serial numbers and ticks, with the
// serial numbers still pairing each exit with its entry and the ticks in call order.
TEST_F(JavaNativesTest, OneNativePerEventSendsWhatTheSeparateCallsSent) {
    NativesAgent natives(true);
    natives.connect();
    callVoid("sensed", "(JJ)V", static_cast<jlong>(501), static_cast<jlong>(502));
    ASSERT_EQ(1u, natives.waitForEvents(40, 1).size()) << natives.standIn->record();
    const std::string sensedTag = CollectorStandIn::field(natives.events(40)[0], "tagId");
    // The second path needs a tag id of its own, since pathOf tells the paths apart by it. The
    // distance of 1000 keeps it clear of the tag the helper chose.
    const jint partsTag = std::stoi(sensedTag) + 1000;
    callVoid("sensedByParts", "(JJI)V", static_cast<jlong>(501), static_cast<jlong>(502), partsTag);
    // Waits for both ends, so that the second path is complete before the record is split into
    // paths.
    ASSERT_EQ(2u, natives.waitForEvents(40, 2).size()) << natives.standIn->record();

    // The records of one path in arrival order, and what is left of each without the fields that
    // differ by design (and the stand-in's arrival time and stream offset).
    const auto pathOf = [&](const std::string& tag) {
        std::vector<std::string> path;
        std::istringstream lines(natives.standIn->record());
        bool inPath = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"frame\": \"event\"") == std::string::npos) continue;
            const std::string type = CollectorStandIn::field(line, "type");
            // A start event switches collecting on or off by its tag, and the end event is still
            // added before collecting stops. The events in between are assigned by position rather
            // than by tag, which works because the two paths were sent one after the other.
            if (type == "38") inPath = CollectorStandIn::field(line, "tagId") == tag;
            if (inPath && (type == "38" || type == "1" || type == "2" || type == "40")) path.push_back(line);
            if (type == "40") inPath = false;
        }
        return path;
    };
    const std::vector<std::string> sensed = pathOf(sensedTag);
    const std::vector<std::string> parts = pathOf(std::to_string(partsTag));
    ASSERT_EQ(6u, sensed.size()) << natives.standIn->record();
    ASSERT_EQ(6u, parts.size()) << natives.standIn->record();
    const auto without = [](std::string line) {
        // Removes each key together with its value. The search text includes the opening quote, so
        // the key "t" cannot match the end of "offset". Separators stay behind, but equally in
        // both lines, so the remainders can still be compared.
        for (const char* key : {"t", "offset", "tagId", "serialNo", "tickCount"}) {
            const std::string value = CollectorStandIn::field(line, key);
            if (value.empty()) continue;
            const std::string text = "\"" + std::string(key) + "\": " + value;
            const size_t at = line.find(text);
            if (at != std::string::npos) line.erase(at, text.size());
        }
        return line;
    };
    long long lastTick = 0;
    for (size_t i = 0; i < sensed.size(); ++i) {
        SCOPED_TRACE(sensed[i]);
        EXPECT_EQ(without(parts[i]), without(sensed[i]));
        const std::string tick = CollectorStandIn::field(sensed[i], "tickCount");
        if (tick.empty()) continue;
        // Equal ticks are accepted, because the clock need not advance between two calls.
        EXPECT_LE(lastTick, std::stoll(tick)) << "ticks in call order";
        lastTick = std::stoll(tick);
    }
    // The order is start, outer entry, inner entry, inner exit, outer exit, end. So records 2 and
    // 3 belong to the inner method, records 1 and 4 to the outer one.
    EXPECT_EQ(CollectorStandIn::field(sensed[2], "serialNo"), CollectorStandIn::field(sensed[3], "serialNo"));
    EXPECT_EQ(CollectorStandIn::field(sensed[1], "serialNo"), CollectorStandIn::field(sensed[4], "serialNo"));
    EXPECT_NE(CollectorStandIn::field(sensed[1], "serialNo"), CollectorStandIn::field(sensed[2], "serialNo"));
}

// A path whose start could not be written is blocked: none of its later events is sent, even
// with chunks free, and they are counted in the path's skipped count, which the next ping carries
// with the skipped path; the next path starts afresh.
TEST_F(JavaNativesTest, APathWhoseStartWasRefusedSendsNothingAndCountsItsEvents) {
    // 20 chunks: a path's start is refused while more than 16 are in use; other events are not.
    NativesAgent natives(false, 20);
    // The chunk and queue counts used below belong to the concrete manager, hence the cast; the
    // assertion catches a sender that uses another kind.
    auto* manager = dynamic_cast<technology::shared::FixedSizeBufferManager*>(natives.sender->getBufferManager());
    ASSERT_NE(nullptr, manager);
    // Seventeen committed events stay queued without a connection and hold one chunk each, just
    // over the limit of 16 for starting a path. Three of the 20 chunks remain, enough to show that
    // the later events are held back by the block and not by lack of room.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(callBoolean("primitives", "(I)Z", 100)) << i;
    const uint32_t free = manager->getFreeChunkCount();
    ASSERT_GT(free, 0u);

    callVoid("sensed", "(JJ)V", static_cast<jlong>(501), static_cast<jlong>(502));
    EXPECT_EQ(free, manager->getFreeChunkCount()) << "an event of the blocked path took a chunk";
    // This counts skipped paths, not their events, so the whole path counts as one. Taking the
    // count also resets it, as the zero after the next path shows.
    EXPECT_EQ(1, natives.sender->takeSkippedChainletEventCount());
    EXPECT_EQ(0, natives.sender->takeDiscardedEventCount()) << "the path's events count as the path's, not as drops";
    util::ArrayList<agent::communication::ChainletSkippedEvents> ends;
    natives.sender->takeSkippedEvents(ends);
    ASSERT_EQ(1u, ends.size());
    // Two entries, two exits and the end.
    EXPECT_EQ(5, ends[0].skippedEventCount);

    // With room again the next path is sent whole.
    ASSERT_EQ(17u, manager->dropQueued());
    callVoid("sensed", "(JJ)V", static_cast<jlong>(501), static_cast<jlong>(502));
    EXPECT_EQ(0, natives.sender->takeSkippedChainletEventCount());
    EXPECT_EQ(6u, manager->getQueuedCount()) << "start, two entries, two exits, end";
}

TEST_F(JavaNativesTest, ExhaustionThrowsInJavaAndJavaGoesOn) {
    {
        // An event longer than the four chunks: the write that finds none left throws, and so
        // does the next one; Java catches both and reverts.
        NativesAgent natives(false, 4);
        // Four chunks of 96 bytes hold 384 bytes, which this event exceeds. The text joins the
        // messages of two failed writes, so the second failure is reported like the first.
        EXPECT_EQ("No next buffer available. / No next buffer available.",
                  callString("overflow", "(II)Ljava/lang/String;", 120, 100));
        // The reverted chunks go back through the send thread, which this sender does not run.
        EXPECT_FALSE(callBoolean("primitives", "(I)Z", 100));
        // With no chunk left even for the start of an event, Java gets no buffer at all. That is a
        // different answer from the exception thrown in the middle of a write.
        EXPECT_EQ("no buffer", callString("overflow", "(II)Ljava/lang/String;", 120, 1));
    }
    {
        NativesAgent natives(false, 4);
        // Each small event takes a whole chunk, so four commits use up the pool and the fifth
        // request is refused without an exception.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(callBoolean("primitives", "(I)Z", 100)) << i;
        EXPECT_FALSE(callBoolean("primitives", "(I)Z", 100)) << "every chunk holds a committed event";
    }
    // Both agents are gone by now, so this message comes from writing without a buffer and does
    // not depend on the state of a pool.
    EXPECT_EQ("No next buffer available.", callString("writeWithoutBuffer", "()Ljava/lang/String;"));
}

TEST_F(JavaNativesTest, WithoutEventSenderNothingIsWrittenAndNothingFails) {
    // This agent gets no event sender, so the natives have nowhere to write. They must answer
    // false or zero instead of throwing into Java.
    TestJavaAgent agent;
    EXPECT_FALSE(callBoolean("primitives", "(I)Z", 100));
    jbooleanArray answers =
        static_cast<jbooleanArray>(env->CallStaticObjectMethod(writer, method("wholeEvents", "([B)[Z"), nullptr));
    ASSERT_FALSE(env->ExceptionCheck());
    jboolean sent[8];
    env->GetBooleanArrayRegion(answers, 0, 8, sent);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(JNI_FALSE, sent[i]) << "call " << i;
    env->DeleteLocalRef(answers);
    // The same call answers 1 when a sender is connected.
    EXPECT_EQ(0, callInt("careless", "()I"));
    // There is no result to compare; callVoid itself fails the test if an exception is pending.
    callVoid("sensed", "(JJ)V", static_cast<jlong>(1), static_cast<jlong>(2));
}

TEST_F(JavaNativesTest, PropertiesAreSetAndReadAsCopies) {
    NativesAgent natives(true);
    natives.connect();
    // Keys and values are paired by position. The null value leaves qv.b unset, and the null key
    // is passed over without stopping the pair after it, so qv.d still gets 4.
    callVoid("setProperties", "([Ljava/lang/String;[Ljava/lang/String;)V", strings({"qv.a", "qv.b", nullptr, "qv.d"}),
             strings({"1", nullptr, "3", "4"}));
    // Two keys with one value: the whole call has no effect, so even qv.x, which has a partner,
    // reads back as null.
    callVoid("setProperties", "([Ljava/lang/String;[Ljava/lang/String;)V", strings({"qv.x", "qv.y"}), strings({"1"}));
    callVoid("publishGcNames", "(Ljava/lang/String;)V", text("Copy, MarkSweepCompact"));
    // An empty name list must not replace the one published before, as the row for
    // runtime.garbagecollectors checks.
    callVoid("publishGcNames", "(Ljava/lang/String;)V", text(""));
    struct Row {
        const char* key;
        std::string value;
    };
    const Row rows[] = {
        {"qv.a", "1"},
        {"qv.b", "<null>"},
        {"qv.d", "4"},
        {"qv.x", "<null>"},
        {"runtime.garbagecollectors", "Copy, MarkSweepCompact"},
        {"agent.version", util::BuildInfo::getVersionString()},
        {"build.os.name", "Linux"},
        {"qv.unknown", "<null>"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.value, callString("nativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", text(row.key)))
            << row.key;
    }
    // Publishing also sends the property to the collector. That happens asynchronously, so the
    // record is polled for the key.
    EXPECT_TRUE(natives.standIn->waitFor(20, [](const CollectorStandIn& s) {
        return s.record().find("runtime.garbagecollectors") != std::string::npos;
    })) << natives.standIn->record();
    EXPECT_EQ("2 true", callString("state", "()Ljava/lang/String;")) << "JVMTI, instrumentation channel connected";
}

TEST_F(JavaNativesTest, AfterShutDownNoBufferIsHandedOut) {
    NativesAgent natives(false);
    EXPECT_EQ("2 false", callString("state", "()Ljava/lang/String;"));
    // Succeeds without a connection, so the refusal after the shutdown can be put down to the
    // shutdown alone.
    EXPECT_TRUE(callBoolean("primitives", "(I)Z", 100));
    natives.agent.shutdown();
    EXPECT_FALSE(callBoolean("primitives", "(I)Z", 100));
}

TEST_F(JavaNativesTest, JavaLogLinesAndConstantAnswers) {
    TestJavaAgent agent;
    // This agent has not gone through initConfiguration here, so the test selects the timer from
    // its configuration before the ticks are read below.
    agent.getTimeProvider()->select(agent.getJavaConfiguration()->getTimerKind(),
                                    agent.getJavaConfiguration()->getTimerCounter());
    callVoid("log", "(ILjava/lang/String;)V", static_cast<jint>(util::Log::WARNING), text("written from Java"));
    // A null message must not fail; it is logged as the text "null", which is checked together
    // with its line end.
    callVoid("log", "(ILjava/lang/String;)V", static_cast<jint>(util::Log::WARNING), nullptr);
    EXPECT_TRUE(agent.logContains("written from Java"));
    EXPECT_TRUE(agent.logContains("null\n")) << agent.logText();
    // The last answer opens a weak-reference dump (its channel finds no collector).
    EXPECT_EQ("64 Linux x86 false -1 -1 true", callString("constants", "()Ljava/lang/String;"));
    // Depends on the call to constants just before, which opens the dump as a side effect.
    EXPECT_TRUE(agent.isWeakRefDumpOpen());
    jlongArray ticks = static_cast<jlongArray>(env->CallStaticObjectMethod(writer, method("ticks", "()[J")));
    jlong values[3];
    env->GetLongArrayRegion(ticks, 0, 3, values);
    env->DeleteLocalRef(ticks);
    // The first two ticks must not run backwards but may be equal. The third is checked just for
    // being positive and is not compared with the others.
    EXPECT_GT(values[0], 0);
    EXPECT_LE(values[0], values[1]);
    EXPECT_GT(values[2], 0);
}

// Reads static tables and needs no Java environment, so it does without the fixture.
TEST(JavaNativeTablesTest, FiveClassesInRegistrationOrderWithTheirTexts) {
    struct Row {
        const char* className;
        int count;
        const char* logBefore;
        const char* warning;
    };
    // The rows are compared by index, so their order is part of the check. Adding or removing a
    // native changes the count of its class here too.
    const Row rows[] = {
        {"com/quorvanel/diagnostics/agent/EventSenderNative", 14, "registerNatives for EventSender ...",
         "Could not register native methods of EventSender (%d)"},
        {"com/quorvanel/diagnostics/agent/EventBuffer", 19, "registerNatives for EventBuffer ...",
         "Could not register native methods of EventBuffer (%d)"},
        {"com/quorvanel/diagnostics/agent/BufferManager", 3, "registerNatives for BufferManager ...",
         "Could not register native methods of BufferManager (%d)"},
        {"com/quorvanel/diagnostics/agent/AgentNative", 39, "registerNatives for AgentNative ...",
         "Could not register native methods of AgentNative (%d)"},
        {"com/quorvanel/diagnostics/agent/introspection/CICSIntrospection", 2,
         "registerNatives for CICSIntrospection ...", "Could not register native methods of CICSIntrospection (%d)"},
    };
    int count = 0;
    const technology::java::NativeClassTable* tables = technology::java::getNativeClassTables(&count);
    // Must hold before the loop, which uses the returned count to index the five rows.
    ASSERT_EQ(5, count);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].className);
        EXPECT_STREQ(rows[i].className, tables[i].className);
        EXPECT_EQ(rows[i].count, tables[i].count);
        EXPECT_STREQ(rows[i].logBefore, tables[i].logBefore);
        EXPECT_STREQ(rows[i].warning, tables[i].warning);
    }
}

}  // namespace
