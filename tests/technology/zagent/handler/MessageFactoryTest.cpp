// ctest-labels: threads
// The message factories of both families against packages of the mainframe-side peer
// (tools/mainframe): every message of every version comes out as the class of its version and
// shows the peer's line; the refusals; the agent's list and version lookup; the family choice;
// and two reader threads never holding the same reused object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/PeerFixtures.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using zagent::handler::MessageFactory;
using zagent::handler::MessageFactoryList;

constexpr int VERSIONS[] = {43, 51, 56, 60, 61, 62, 63, 71, 72};

class MessageFactoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures_ = new testsupport::zagent::PeerFixtures("zfactories"); }
    static void TearDownTestSuite() { delete fixtures_; }

    static std::vector<std::string> lines(int version) { return fixtures_->lines(version); }
    static std::string package(int version) { return fixtures_->package(version); }

    struct Read {
        const oc::MessageHeader* object;  // as handed out (compared, never used after release)
        uint16_t eventId;
        std::string text;
        std::string className;
    };

    // Reads every message of a package through factory as the package reader does: each message
    // skipped to its wire size, released (reused) or deleted (queued, unless kept) after it was
    // looked at.
    static std::vector<Read> readPackage(MessageFactory& factory, std::string bytes,
                                         std::vector<std::unique_ptr<oc::MessageHeader>>* kept = nullptr) {
        std::vector<Read> out;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        zagent::handler::PackageRecord record;
        const uint32_t size = static_cast<uint32_t>(buffer.getInt());
        record.asid = static_cast<uint16_t>(buffer.getShort());
        const uint16_t sequence = static_cast<uint16_t>(buffer.getShort());
        buffer.get(record.pathId, sizeof record.pathId);
        buffer.setLimit(size);
        while (buffer.remaining() >= 4) {
            const uint32_t start = buffer.position();
            buffer.getShort();
            const uint16_t eventId = static_cast<uint16_t>(buffer.getShort());
            buffer.setPosition(start);
            oc::MessageHeader* message = factory.createMessage(record, buffer, false);
            if (message != nullptr) {
                message->setSequenceNumber(sequence);
                if (message->isLengthChecked()) {
                    EXPECT_EQ(buffer.position(), start + record.wireSize) << eventId;
                }
                out.push_back({message, eventId, message->toString(), typeid(*message).name()});
                factory.releaseMessage(message);
                if (factory.isQueued() && kept != nullptr) {
                    kept->emplace_back(message);
                } else if (factory.isQueued()) {
                    delete message;
                }
            } else {
                out.push_back({nullptr, eventId, "", ""});
            }
            buffer.setPosition(start + record.wireSize);
        }
        return out;
    }

    static testsupport::zagent::PeerFixtures* fixtures_;
};

testsupport::zagent::PeerFixtures* MessageFactoryTest::fixtures_ = nullptr;

TEST_F(MessageFactoryTest, EachVersionsFactoryReadsEveryMessageOfItsVersion) {
    ASSERT_EQ(fixtures_->made().exitStatus, 0) << fixtures_->made().output;
    for (const bool queued : {false, true}) {
        MessageFactoryList factories(queued, nullptr);
        for (const int version : VERSIONS) {
            SCOPED_TRACE(std::string(queued ? "queued " : "reused ") + std::to_string(version));
            MessageFactory* factory = factories.getFactory(static_cast<uint16_t>(version));
            ASSERT_NE(factory, nullptr);
            EXPECT_EQ(factory->getVersion(), version);
            EXPECT_EQ(factory->isQueued(), queued);
            const std::vector<std::string> expected = lines(version);
            std::vector<std::unique_ptr<oc::MessageHeader>> kept;
            const std::vector<Read> read = readPackage(*factory, package(version), &kept);
            ASSERT_EQ(read.size(), expected.size());
            std::set<const oc::MessageHeader*> objects;
            for (size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(read[i].text, expected[i]);
                objects.insert(read[i].object);
            }
            // Reused: one object per class (the four enter messages share one); queued: one each.
            EXPECT_EQ(objects.size() < read.size(), !queued);

            // The version's own classes: init, start linked path, IMS execution (event 40, id 42).
            const auto classOf = [&read](uint16_t eventId, size_t nth = 0) {
                for (const Read& r : read) {
                    if (r.eventId == eventId && nth-- == 0) return r.className;
                }
                return std::string("none");
            };
            const char* init = version >= 63   ? typeid(oc::Init63Message).name()
                               : version >= 56 ? typeid(oc::Init56Message).name()
                                               : typeid(oc::InitMessage).name();
            EXPECT_EQ(classOf(2), init);
            EXPECT_EQ(classOf(52), version == 43 ? typeid(oc::StartLinkedPathMessage).name()
                                                 : typeid(oc::StartLinkedPath51Message).name());
        }
    }
}

std::string message(uint16_t eventId, const std::string& body) {
    std::string out;
    const uint16_t size = static_cast<uint16_t>(body.size() + 4);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(eventId >> 8);
    out += static_cast<char>(eventId & 0xFF);
    return out + body;
}

TEST_F(MessageFactoryTest, RefusalsNamesTheirCause) {
    struct Case {
        int version;
        bool unregisteredCheck;
        std::string bytes;
        const char* refusal;  // null: accepted
        bool protocolError;   // InstrumentationProtocolError, else util::ConnectionError
        bool object;          // an object answered
    };
    const std::string stats = std::string("\x00\x01", 2) + std::string(34, '\0');
    const std::vector<Case> cases = {
        {72, false, message(7, ""), "%s: Invalid protocol eventId received from Osr, ASID[65534], eventId=7", true, false},
        {72, false, message(92, ""), "%s: Invalid protocol eventId received from Osr, ASID[65534], eventId=92", true, false},
        {72, false, message(40, std::string("\x00\x00\x00\x2C", 4)),
         "Invalid attachment id received from Osr. attachmentId=44", false, false},
        {43, false, message(40, std::string("\x00\x00\x00\x29", 4)), nullptr, false, false},
        {56, false, message(40, std::string("\x00\x00\x00\x2B", 4)), nullptr, false, false},
        {72, true, message(20, ""), "Trying to process a message for an unregistered address space. -2", true, false},
        {72, true, message(6, std::string(1, '\x05')), nullptr, false, true},
        {72, true, message(76, std::string(6, '\0')), nullptr, false, true},
        {72, true, message(4, stats), nullptr, false, true},
        // A statistics count beyond the body: the reader's text, then the message's size and id.
        {72, false, message(4, std::string("\x00\x05", 2) + std::string(34, '\0')),
         "Statistics: 5 entries of 34 bytes exceed the 34 bytes remaining msgSize=40, curEventType=4", false, false},
    };
    for (const bool queued : {false, true}) {
        MessageFactoryList factories(queued, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(queued ? "queued " : "reused ") + std::to_string(c.version) + " event " +
                         std::to_string(static_cast<uint8_t>(c.bytes[3])));
            std::string bytes = c.bytes;
            agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
            zagent::handler::PackageRecord record;
            record.asid = 0xFFFE;
            MessageFactory* factory = factories.getFactory(static_cast<uint16_t>(c.version));
            std::string refusal;
            bool protocolError = false;
            oc::MessageHeader* made = nullptr;
            try {
                made = factory->createMessage(record, buffer, c.unregisteredCheck);
            } catch (const zagent::base::InstrumentationProtocolError& error) {
                refusal = error.what();
                protocolError = true;
                EXPECT_EQ(error.getStatus(), oc::PROTOCOL_ERROR);
            } catch (const util::ConnectionError& error) {
                refusal = error.what();
                EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
            }
            if (c.refusal == nullptr) {
                EXPECT_EQ(refusal, "");
                EXPECT_EQ(made != nullptr, c.object);
                if (made != nullptr) {
                    EXPECT_EQ(made->getAsid(), 0xFFFE);
                    EXPECT_EQ(made->getReceivedWireSize(), static_cast<int32_t>(bytes.size()));
                }
            } else {
                std::string expected = c.refusal;
                const size_t family = expected.find("%s");
                if (family != std::string::npos) {
                    expected.replace(family, 2, queued ? "QueuedMessageFactory" : "ReusedMessageFactory");
                }
                EXPECT_NE(refusal.find(expected), std::string::npos) << refusal;
                EXPECT_EQ(protocolError, c.protocolError);
            }
            factory->releaseMessage(made);
            if (queued) delete made;
        }
    }
}

// A factory whose createMessages is counted, to see what joining the list does.
class CountingFactory : public zagent::handler::ReusedVersionMessageFactory<63> {
public:
    CountingFactory() : zagent::handler::ReusedVersionMessageFactory<63>(nullptr) {}
    void createMessages() override {
        ++prepared;
        zagent::handler::ReusedVersionMessageFactory<63>::createMessages();
    }
    int prepared = 0;
};

class RecordingHandler : public zagent::handler::Message43Handler {
public:
    RecordingHandler(uint16_t version, std::vector<uint16_t>& made, std::atomic<int>& alive)
        : zagent::handler::Message43Handler(nullptr), version_(version), alive_(alive) {
        made.push_back(version);
        ++alive_;
    }
    ~RecordingHandler() override { --alive_; }
    uint16_t version_;
    std::atomic<int>& alive_;
};

TEST_F(MessageFactoryTest, TheAgentsListMakesEachVersionOnceAndFindsItByVersion) {
    std::vector<uint16_t> made;
    std::atomic<int> alive{0};
    {
        MessageFactoryList factories(true, [&](uint16_t version) { return new RecordingHandler(version, made, alive); });
        EXPECT_EQ(made, (std::vector<uint16_t>{72, 43, 51, 56, 60, 61, 62, 63, 71}));
        EXPECT_EQ(factories.size(), 9u);
        EXPECT_EQ(factories.getDefaultFactory(), factories.getFactory(72));
        EXPECT_EQ(factories.getFactory(44), nullptr);
        for (const int version : VERSIONS) {
            const auto* handler =
                dynamic_cast<RecordingHandler*>(factories.getFactory(static_cast<uint16_t>(version))->getHandler());
            ASSERT_NE(handler, nullptr);
            EXPECT_EQ(handler->version_, version);
        }

        // A second factory of a known version joins after the first, which keeps answering.
        auto* counting = new CountingFactory();
        EXPECT_TRUE(factories.addFactory(counting));
        EXPECT_FALSE(factories.addFactory(counting));
        EXPECT_FALSE(factories.addFactory(factories.getFactory(43)));
        EXPECT_EQ(counting->prepared, 1);
        EXPECT_EQ(factories.size(), 10u);
        EXPECT_NE(factories.getFactory(63), counting);

        // An address space reads through the factory of the version its row is served by, 04.03's
        // for a number of no row, and through none before its init.
        const std::pair<int32_t, uint16_t> served[] = {{72, 71}, {71, 71}, {63, 63}, {43, 43}, {44, 43}, {73, 43}};
        for (const auto& [version, factory] : served) {
            EXPECT_EQ(factories.factoryOfVersion(version), factories.getFactory(factory)) << version;
        }
        EXPECT_EQ(factories.factoryOfVersion(0), nullptr);
    }
    EXPECT_EQ(alive.load(), 0);

    struct Version {
        const char* text;
        uint16_t number;
    };
    for (const Version& v : std::vector<Version>{{"04.03.00", 43}, {"05.01.00", 51}, {"05.06.00", 56},
                                                 {"06.00.00", 60}, {"06.01.00", 61}, {"06.02.00", 62},
                                                 {"06.03.00", 63}, {"07.01.00", 71}, {"07.02.00", 71},
                                                 {"07.03.00", 43}, {"", 43}, {"6.3.0.00", 43}}) {
        EXPECT_EQ(zagent::protocol::osr::communication::servingProtocolVersion(
                      zagent::protocol::osr::communication::protocolVersionNumber(v.text, std::strlen(v.text))),
                  v.number)
            << v.text;
    }
}

TEST_F(MessageFactoryTest, FamilyChoiceFollowsSettingsAndProcessors) {
    struct Case {
        bool queuedSetting;
        bool pooledSetting;
        int64_t workerThreads;
        uint32_t defaultWorkers;
        bool queued;
        std::vector<std::string> lines;
    };
    const std::string queued = "Creating queued message factory.";
    const std::string reused = "Creating reused message factory.";
    const std::string fewCpus = "Not enough CPUs for worker threads. Defaulting to reused message factory.";
    const std::string pooled = "Pooled queued message factory not implemented yet.";
    const std::vector<Case> cases = {
        {true, false, 0, 3, true, {queued}},
        {true, false, 4, 0, false, {fewCpus, reused}},  // one processor, four threads asked for
        {true, false, 1, 0, false, {reused}},
        {true, true, 0, 0, true, {pooled, queued}},
        {false, true, 8, 7, true, {pooled, queued}},
        {false, false, 8, 7, false, {reused}},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(MessageFactoryList::chooseQueuedFamily(c.queuedSetting, c.pooledSetting, c.workerThreads,
                                                         c.defaultWorkers, log.get()),
                  c.queued);
        const std::string text = log.text();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " in " << text;
            at = found + line.size();
        }
        EXPECT_EQ(log.countLines("message factory"), static_cast<int>(c.lines.size()));
    }
}

// Two reader threads read the same packages at once through their own factories: in the reused
// family no object handed to one reader is ever handed to the other.
TEST_F(MessageFactoryTest, TwoReadersNeverShareAReusedMessage) {
    ASSERT_EQ(fixtures_->made().exitStatus, 0) << fixtures_->made().output;
    for (const bool queued : {false, true}) {
        MessageFactoryList agentFactories(queued, nullptr);
        std::vector<Read> seen[2];
        // Both readers' factories live until both are done, so no address is reused between them.
        std::unique_ptr<zagent::handler::ReaderFactories> own[2] = {std::make_unique<zagent::handler::ReaderFactories>(agentFactories),
                                                            std::make_unique<zagent::handler::ReaderFactories>(agentFactories)};
        std::vector<std::thread> readers;
        for (int reader = 0; reader < 2; ++reader) {
            readers.emplace_back([&, reader] {
                for (int round = 0; round < 20; ++round) {
                    for (const int version : VERSIONS) {
                        std::vector<Read> read =
                            readPackage(*own[reader]->get().getFactory(static_cast<uint16_t>(version)), package(version));
                        if (round == 0) seen[reader].insert(seen[reader].end(), read.begin(), read.end());
                    }
                }
            });
        }
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(&own[0]->get() == &agentFactories, queued);
        ASSERT_FALSE(seen[0].empty());
        ASSERT_EQ(seen[0].size(), seen[1].size());
        if (queued) continue;
        std::set<const oc::MessageHeader*> first;
        for (const Read& r : seen[0]) first.insert(r.object);
        for (size_t i = 0; i < seen[1].size(); ++i) {
            EXPECT_EQ(seen[1][i].text, seen[0][i].text);
            if (seen[1][i].object != nullptr) {
                EXPECT_EQ(first.count(seen[1][i].object), 0u) << seen[1][i].text;
            }
        }
    }
}

}  // namespace
