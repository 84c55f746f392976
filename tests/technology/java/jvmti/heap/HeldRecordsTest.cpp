// The heap dump's held records against the collector stand-in: records held and written later
// reach it as the same records sent at once, also when a limit refuses some and the rest go
// directly, and the held chunks never pass the limit.
#include "technology/java/jvmti/heap/HeldRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent/TestChannels.h"
#include "support/base/CollectorStandIn.h"
#include "technology/java/JavaMemDumpClient.h"

namespace {

using technology::java::JavaMemDumpClient;
using technology::java::jvmti::heap::HeldRecords;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

struct Session {
    Session()
        : agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"debugflags", "debugHandshakeNative=false"}},
                agent::BaseAgent::TECHNOLOGY_JAVA),
          instrumentation(agent),
          dump(&agent, &agent.configuration()) {
        agent.setInstrumentationChannel(&instrumentation);
    }
    bool connect() {
        return standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
               dump.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }
    // The decoded records up to the flushing statistics record, without their time and connection.
    std::vector<std::string> records(size_t count) {
        EXPECT_EQ(0, dump.sendStatisticsUpdate(1));
        EXPECT_TRUE(standIn.waitForFrames("heapRecord", count + 1, 15)) << standIn.record();
        std::vector<std::string> lines;
        for (std::string line : standIn.frames("heapRecord")) {
            for (const char* key : {"t", "conn"}) {
                const std::string field = std::string("\"") + key + "\": " + CollectorStandIn::field(line, key);
                const size_t at = line.find(field);
                if (at != std::string::npos) line.erase(at, field.size());
            }
            lines.push_back(line);
        }
        return lines;
    }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    JavaMemDumpClient dump;
};

// One record as a walk's callback gives it.
struct Rec {
    HeldRecords::Kind kind;
    int32_t id;
    int32_t other;  // class id, referrer, thread; a string's length
    int32_t index;  // size, field or reference index
    uint8_t code;   // root, reference or primitive kind
    uint8_t type;
    int64_t value;
    const jchar* text;
};

int32_t sendDirectly(JavaMemDumpClient& client, const Rec& r) {
    switch (r.kind) {
        case HeldRecords::OBJECT:
            return client.sendObjectDumpType(r.other, r.id, r.index);
        case HeldRecords::STRING:
            return client.sendStringValue(r.id, r.other, reinterpret_cast<const uint16_t*>(r.text));
        case HeldRecords::PRIMITIVE_FIELD:
            return client.sendPrimitiveFieldValue(r.code, r.id, static_cast<uint16_t>(r.index), r.type, r.value);
        case HeldRecords::HEAP_ROOT:
            return client.sendHeapRoot(r.code, r.id);
        case HeldRecords::STACK_REFERENCE:
            return client.sendStackReference(r.code, r.id, r.other);
        case HeldRecords::OBJECT_REFERENCE:
            return client.sendObjectReference(r.code, r.id, r.other, r.index);
        case HeldRecords::NONE:
            break;
    }
    return -1;
}

bool hold(HeldRecords& held, const Rec& r) {
    switch (r.kind) {
        case HeldRecords::OBJECT:
            return held.object(r.other, r.id, r.index);
        case HeldRecords::STRING:
            return held.stringValue(r.id, r.other, r.text);
        case HeldRecords::PRIMITIVE_FIELD:
            return held.primitiveField(r.code, r.id, static_cast<uint16_t>(r.index), r.type, r.value);
        case HeldRecords::HEAP_ROOT:
            return held.heapRoot(r.code, r.id);
        case HeldRecords::STACK_REFERENCE:
            return held.stackReference(r.code, r.id, r.other);
        case HeldRecords::OBJECT_REFERENCE:
            return held.objectReference(r.code, r.id, r.other, r.index);
        case HeldRecords::NONE:
            break;
    }
    return false;
}

TEST(HeldRecords, WrittenLaterAsSentAtOnce) {
    static const jchar label[] = {'n', 'o', 'd', 'e', '-', '7'};
    static const std::vector<jchar> longText(70000, 'x');  // cut to the longest string value
    std::vector<Rec> recs = {
        {HeldRecords::OBJECT, 900, 12, 24, 0, 0, 0, nullptr},
        {HeldRecords::STRING, 901, 6, 0, 0, 0, 0, label},  // its text at an odd offset
        {HeldRecords::HEAP_ROOT, 902, 0, 0, 33, 0, 0, nullptr},
        {HeldRecords::STRING, 903, 6, 0, 0, 0, 0, label},
        {HeldRecords::STRING, 904, 0, 0, 0, 0, 0, label},
        {HeldRecords::STRING, 905, 3, 0, 0, 0, 0, nullptr},  // logged, nothing sent
        {HeldRecords::STRING, 906, -1, 0, 0, 0, 0, label},
        {HeldRecords::STACK_REFERENCE, 907, 41, 0, 35, 0, 0, nullptr},
        {HeldRecords::OBJECT_REFERENCE, 908, 900, 40000, 3, 0, 0, nullptr},
        {HeldRecords::OBJECT_REFERENCE, 909, 900, -40000, 8, 0, 0, nullptr},
    };
    for (uint8_t type = 1; type <= 8; ++type) {
        recs.push_back(
            {HeldRecords::PRIMITIVE_FIELD, 910 + type, 0, 65535, 2, type, -(int64_t{1} << 40) - type, nullptr});
    }
    // Past two chunks: a chunk holds eight of these.
    for (int32_t i = 0; i < 20; ++i) {
        recs.push_back(
            {HeldRecords::STRING, 1000 + i, static_cast<int32_t>(longText.size()), 0, 0, 0, 0, longText.data()});
        recs.push_back({HeldRecords::OBJECT, 2000 + i, 12, 16, 0, 0, 0, nullptr});
    }
    const size_t sent = recs.size() - 2;  // the strings without text or with a negative length send nothing

    Session direct;
    ASSERT_TRUE(direct.connect()) << direct.dump.getLastError().getMessage() << direct.standIn.output();
    for (const Rec& r : recs) ASSERT_EQ(0, sendDirectly(direct.dump, r));
    const std::vector<std::string> expected = direct.records(sent);
    ASSERT_EQ(sent + 1, expected.size());

    struct Case {
        const char* name;
        size_t limit;
        bool refuses;
    };
    for (const Case c :
         {Case{"all held", 64 * HeldRecords::CHUNK_BYTES, false}, Case{"a limit in the first chunk", 200, true},
          Case{"a limit after two chunks", 2 * HeldRecords::CHUNK_BYTES, true}}) {
        SCOPED_TRACE(c.name);
        Session later;
        ASSERT_TRUE(later.connect()) << later.dump.getLastError().getMessage() << later.standIn.output();
        HeldRecords held(c.limit);
        HeldRecords::Kind failed = HeldRecords::OBJECT;
        size_t refusedAt = recs.size();
        // As the dump does: once a record is refused, the held ones are written and the rest sent.
        for (size_t i = 0; i < recs.size(); ++i) {
            if (refusedAt == recs.size()) {
                if (hold(held, recs[i])) continue;
                refusedAt = i;
                EXPECT_LE(held.peak(), c.limit);
                ASSERT_EQ(0, held.writeTo(later.dump, failed));
            }
            ASSERT_EQ(0, sendDirectly(later.dump, recs[i]));
        }
        if (refusedAt == recs.size()) {
            ASSERT_EQ(0, held.writeTo(later.dump, failed));
        }
        EXPECT_EQ(HeldRecords::NONE, failed);
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(0u, held.allocated());
        EXPECT_EQ(c.refuses, refusedAt < recs.size()) << refusedAt;
        EXPECT_EQ(expected, later.records(sent));
    }
}

}  // namespace
