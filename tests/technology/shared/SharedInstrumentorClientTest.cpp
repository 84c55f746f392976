// The shared technology agents' instrumentation channel against the collector stand-in: the
// handshake carries the environment's properties, and after a reconnect on which the collector
// asks for recovery the class table sent is the agent's loaded-classes registry as it is then.
#include "technology/shared/SharedInstrumentorClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/base/CollectorStandIn.h"
#include "support/agent/SharedChannelAgent.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/LoadedClasses.h"
#include "util/Bin.h"
#include "util/Properties.h"

namespace {

using technology::shared::ClassInfo;
using technology::shared::LoadedClasses;
using technology::shared::SharedInstrumentorClient;
using testsupport::CollectorStandIn;
using testsupport::SharedChannelAgent;

// An environment that detected one property.
class FixedEnvironment : public technology::shared::Environment {
public:
    explicit FixedEnvironment(util::Log* log) : Environment(log), properties_(nullptr, true) {
        properties_.put("agent.environment.fixture", "detected");
    }
    // Hands out a pointer to a member, so the properties live as long as this object, and the test
    // detaches the environment from the agent before it goes away.
    util::Properties* getProperties() override { return &properties_; }

private:
    util::Properties properties_;
};

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the terminating zero. The format pads, so the byte 10 becomes "0a" and the
    // text has exactly two characters per byte.
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

ClassInfo* makeClass(const std::string& name, int32_t loader, int32_t modifiers) {
    util::ArrayList<util::String> interfaces;
    interfaces.add("java/io/Serializable");
    uint8_t digest[ClassInfo::DIGEST_SIZE];
    // Derived from the name's length and cut to 8 bits: "app/Removed" has 11 characters, so its
    // digest starts 0xb0, 0xb1. Names of equal length, such as "app/Kept" and "app/Late", share a
    // digest, so the name is what tells their records apart.
    for (int i = 0; i < ClassInfo::DIGEST_SIZE; ++i) digest[i] = static_cast<uint8_t>(name.size() * 16 + i);
    ClassInfo* info = new ClassInfo(name.c_str(), digest, 1000 + static_cast<int32_t>(name.size()),
                                    (name + ".java").c_str(), interfaces, modifiers);
    info->setValue(loader);
    // The name's own bytes serve as bytecode, which gives each class different content: "app/Kept"
    // is sent as the 8 bytes 6170702f4b657074.
    info->setBytecode(new util::Bin(name.data(), static_cast<uint32_t>(name.size())));
    return info;
}

// The stand-in's record of one class, as the channel must have written it.
std::string expectedRecord(const ClassInfo& info) {
    const util::Bin* code = info.getBytecode();
    return "{\"length\": " + std::to_string(info.getLength()) + ", \"name\": \"" + info.getName().c_str() +
           "\", \"digest\": \"" + hex(info.getBytes(), ClassInfo::DIGEST_SIZE) +
           "\", \"interfaces\": [\"java/io/Serializable\"], \"source\": \"" + info.getSourceName().c_str() +
           "\", \"modifiers\": " + std::to_string(info.getModifiers()) + ", \"bytecode\": " +
           std::to_string(code->getLength()) + ", \"bytecodeHex\": \"" +
           hex(static_cast<const uint8_t*>(code->getData()), code->getLength()) + "\"}";
}

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    // Moves on by one character after a match, so overlapping matches would count too. The
    // fragment searched for below cannot overlap itself.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

TEST(SharedInstrumentorClientTest, ReconnectResendsTheRegistryAsItIsThen) {
    // The first connection registers; the collector that answers the reconnect asks for
    // recovery, as one does after a restart.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": [{"final": 200}, {"final": 402}]}})");
    ASSERT_TRUE(standIn.ready());
    SharedChannelAgent agent({{"server", "127.0.0.1:" + std::to_string(standIn.port())}, {"wait", "5"}});
    FixedEnvironment environment(agent.getLog());
    agent.setEnvironment(&environment);
    LoadedClasses* registry = new LoadedClasses(&agent);
    agent.setLoadedClasses(registry);
    {
        // The registry is changed under its lock, and the block releases it before the channel
        // starts and before copyClasses is called further down.
        LoadedClasses::AutoLock hold(registry);
        // The expected result equals the loader value given to makeClass, here 1.
        ASSERT_EQ(1, registry->registerClass(makeClass("app/Kept", 1, 0x21)));
        ASSERT_EQ(1, registry->registerClass(makeClass("app/Removed", 1, 0x21)));
        ASSERT_EQ(2, registry->registerClass(makeClass("lib/Unloaded", 2, 0x1)));
    }
    SharedInstrumentorClient client(&agent, &agent.configuration());
    client.setPeerListQuery([] {});
    agent.setInstrumentationChannel(&client);
    ASSERT_TRUE(client.registerWithCollector({}));

    ASSERT_TRUE(standIn.waitForFrames("properties", 1, 10));
    EXPECT_NE(std::string::npos,
              standIn.frames("properties")[0].find("[\"agent.environment.fixture\", \"detected\"]"));
    // The first answer was 200, which does not ask for recovery, so a class table at this point
    // would be one sent unasked.
    EXPECT_TRUE(standIn.frames("recoveryInfo").empty());

    // Meanwhile classes come and go.
    {
        LoadedClasses::AutoLock hold(registry);
        registry->removeClass("app/Removed", 1);
        // Takes out "lib/Unloaded", the one class with loader 2. Together with the removal above
        // and the two additions below, "app/Kept", "web/Servlet" and "app/Late" remain.
        registry->removeClassLoader(2);
        ASSERT_EQ(3, registry->registerClass(makeClass("web/Servlet", 3, 0x401)));
        ASSERT_EQ(1, registry->registerClass(makeClass("app/Late", 1, 0x11)));
    }
    client.logOff(agent::InstrumentorClient::LOGOFF_RECONNECT, false, false, false);
    ASSERT_EQ(0, client.reconnect()) << client.getLastError().getMessage() << standIn.record();

    ASSERT_TRUE(standIn.waitForFrames("recoveryInfo", 1, 10)) << standIn.record();
    const std::string frame = standIn.frames("recoveryInfo")[0];
    // Five classes have been registered in all, and the two removals do not lower this number. It
    // therefore differs from the three records that are sent.
    EXPECT_EQ("5", CollectorStandIn::field(frame, "classTableEntries"));
    const std::string sent = CollectorStandIn::field(frame, "classInfos");
    LoadedClasses::Copy now;
    // Nothing has changed the registry since the reconnect, so a copy taken now is comparable with
    // the table already sent.
    registry->copyClasses(now);
    ASSERT_EQ(3u, now.classes.size());
    // Together with the loop below this rules out extra records: each remaining class is found,
    // and there are no more names than classes.
    EXPECT_EQ(now.classes.size(), occurrences(sent, "\"name\": "));
    for (const auto& info : now.classes) {
        EXPECT_NE(std::string::npos, sent.find(expectedRecord(*info))) << expectedRecord(*info) << "\n" << sent;
    }
    EXPECT_EQ(std::string::npos, sent.find("app/Removed"));
    EXPECT_EQ(std::string::npos, sent.find("lib/Unloaded"));
    EXPECT_EQ(1, agent.countLogLines("Instrumentation channel: Sending 3 ClassInfos"));

    client.logOff(agent::InstrumentorClient::LOGOFF_SHUTDOWN, false, true, false);
    agent.setInstrumentationChannel(nullptr);
    // The client and the environment are declared after the agent and destroyed before it, so both
    // are detached first.
    agent.setEnvironment(nullptr);
}

// Without registry the table is empty: both counts 0 and no record.
TEST(SharedInstrumentorClientTest, WithoutRegistryTheTableIsEmpty) {
    // The first connection is already answered with 402, so the class table is requested without a
    // reconnect.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"final": 402}}})");
    ASSERT_TRUE(standIn.ready());
    SharedChannelAgent agent({{"server", "127.0.0.1:" + std::to_string(standIn.port())}, {"wait", "5"}});
    SharedInstrumentorClient client(&agent, &agent.configuration());
    client.setPeerListQuery([] {});
    agent.setInstrumentationChannel(&client);
    ASSERT_TRUE(client.registerWithCollector({}));
    ASSERT_TRUE(standIn.waitForFrames("recoveryInfo", 1, 10)) << standIn.record();
    const std::string frame = standIn.frames("recoveryInfo")[0];
    EXPECT_EQ("0", CollectorStandIn::field(frame, "classTableEntries"));
    // The field must be present as an empty list, so that the count and the list agree.
    EXPECT_EQ("[]", CollectorStandIn::field(frame, "classInfos"));
    client.logOff(agent::InstrumentorClient::LOGOFF_SHUTDOWN, false, true, false);
    agent.setInstrumentationChannel(nullptr);
}

}  // namespace
