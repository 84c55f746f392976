// ctest-labels: threads
// Log-file answers over one-shot log channels (type 3): the length word and the package in
// chunks of 16 KiB, each flushed; an interruption stops after the current chunk; a list carries
// the relay's prefix before every name; only a listed file is served. The relay's logical thread
// ids and their mapping message.
#include "technology/zagent/proxy/PellinLogChannelSender.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/proxy/PellinThreadMapper.h"
#include "technology/zagent/proxy/ProxyDoubles.h"
#include "technology/zagent/proxy/RelayPeer.h"
#include "util/String.h"

namespace {

using zagent::proxy::PellinLogChannelSender;
using zagent::proxy::PellinThreadMapper;
using testsupport::eventually;

// Records what reaches the transport; may interrupt the sender at its first send.
class RecordingConnection : public util::Connection {
public:
    // Without a sender to interrupt, this is a plain recorder.
    explicit RecordingConnection(PellinLogChannelSender* interrupted = nullptr)
        : util::Connection(nullptr, 0x4000), interrupted_(interrupted) {}
    // Reports success but records nothing, so the bytes checked in sent can only have come through
    // sendExactOnce().
    apr_status_t sendTo(const char*, apr_size_t*) override { return APR_SUCCESS; }
    apr_status_t receiveFrom(char*, apr_size_t*) override { return APR_EOF; }
    bool isConnected() override { return true; }
    // The bytes are recorded before the interruption, so the chunk being sent when it arrives
    // counts as sent.
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override {
        sent.append(bytes, *n);
        if (interrupted_ != nullptr) interrupted_->interrupt();
        return APR_SUCCESS;
    }
    void receiveExact(char*, apr_size_t, bool) override {}
    std::string sent;

private:
    PellinLogChannelSender* interrupted_;
};

// A send-log-file message of exactly size package bytes.
std::unique_ptr<zagent::protocol::osr::communication::SendLogFileMessage> messageOfPackageSize(uint32_t size) {
    // The payload is what remains after the 16-byte package header and 12 bytes of message fields:
    // 40000 gives 39972. The size must be at least 28, or the unsigned subtraction wraps round to
    // a huge length.
    std::unique_ptr<zagent::protocol::osr::communication::SendLogFileMessage> message(new zagent::protocol::osr::communication::SendLogFileMessage());
    const std::string payload(size - 16 - 12, 'x');
    message->write(payload.data(), static_cast<uint32_t>(payload.size()));
    return message;
}

TEST(PellinLogChannelTest, ALargeMessageGoesInChunksEachFlushed) {
    testsupport::AprRuntime runtime;
    testsupport::LogCapture log;
    PellinLogChannelSender sender("127.0.0.1", 1, 10000000, 60000000, PellinLogChannelSender::CHUNK_SIZE);
    RecordingConnection connection;
    auto message = messageOfPackageSize(40000);
    EXPECT_TRUE(sender.writeMessage(*message, connection, log.get()));
    // The 4-byte length word comes on top of the 40000 package bytes and is not counted in its own
    // value.
    ASSERT_EQ(40004u, connection.sent.size());
    // Hex 9c40 is 40000, highest byte first. The explicit length keeps the leading zero bytes in
    // the expected string.
    EXPECT_EQ(std::string("\x00\x00\x9c\x40", 4), connection.sent.substr(0, 4));
    EXPECT_EQ(std::string(40000 - 28, 'x'), connection.sent.substr(4 + 28));
    // The logged bufferSizeToSend is what remains before the chunk, not the chunk's own size:
    // 40000, then 40000 - 16384 = 23616, then 23616 - 16384 = 7232, which fits the last chunk.
    for (const char* chunk : {"curPosition=0, messageSize=40000, bufferSizeToSend=40000",
                              "curPosition=16384, messageSize=40000, bufferSizeToSend=23616",
                              "curPosition=32768, messageSize=40000, bufferSizeToSend=7232"}) {
        EXPECT_TRUE(log.contains(chunk)) << chunk;
    }
    EXPECT_EQ(3, log.countLines("curPosition="));
}

TEST(PellinLogChannelTest, AnInterruptionStopsAfterTheCurrentChunk) {
    testsupport::AprRuntime runtime;
    testsupport::LogCapture log;
    PellinLogChannelSender sender("127.0.0.1", 1, 10000000, 60000000, PellinLogChannelSender::CHUNK_SIZE);
    // The connection keeps a plain pointer to the sender, so the sender is declared first and
    // outlives it.
    RecordingConnection connection(&sender);
    auto message = messageOfPackageSize(40000);
    EXPECT_FALSE(sender.writeMessage(*message, connection, log.get()));
    EXPECT_EQ(1, log.countLines("curPosition="));
    // The length word and one full chunk went out; the other 23616 bytes did not, although the
    // length word had announced 40000.
    EXPECT_EQ(4u + 16384u, connection.sent.size());
    EXPECT_TRUE(log.contains("Log channel sender request was interrupted by an agent termination."));
}

TEST(PellinLogChannelTest, ListsWithThePrefixAndServesOnlyListedFiles) {
    testsupport::AprRuntime runtime;
    testsupport::RelayPeer peer;
    // The relay's log directory: its log "relay.log" and a log file of this process.
    testsupport::ScratchDirectory dir("qvrelaylogs");
    // A real log with a file is needed here, because the listing works from the log's directory
    // and name.
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::NONE);
    log.setFileLevel(util::Log::FINEST);
    log.setFile(false, util::String(dir.file("relay.log").c_str()), 100000000, false, true);
    // The log's base name, an underscore and this process's id: the form in which the listing is
    // expected to find the file.
    const std::string own = dir.file("relay_" + std::to_string(platform::currentProcessId()) + ".log");
    ASSERT_TRUE(testsupport::writeWholeFile(own, "a line of the relay's own log"));
    PellinLogChannelSender sender("127.0.0.1", peer.port(), 10000000, 60000000, PellinLogChannelSender::CHUNK_SIZE);

    sender.sendFileList("10.1.2.3.4711", &log);
    ASSERT_TRUE(eventually([&] { return peer.logPackages().size() == 1; }));
    EXPECT_EQ(1, peer.countType(zagent::base::ZHandshake::CHANNEL_LOG));
    const std::string list = peer.logPackages()[0];
    // The length word read by the peer must match the package that followed it.
    EXPECT_EQ(static_cast<size_t>(peer.logLengths()[0]), list.size());
    EXPECT_NE(std::string::npos, list.find("10.1.2.3.4711!" + own)) << own;

    // These requests follow the list answered above, which decides what may be served. A listed
    // file is accepted with or without the "prefix!" part.
    struct Case {
        const char* name;
        std::string file;
        bool served;
    } const cases[] = {
        {"the listed log file", own, true},
        {"the listed name with its prefix", "10.1.2.3.4711!" + own, true},
        {"a file the list did not give", "/etc/hostname", false},
    };
    // The file's content goes out in EBCDIC, as the remote agent reads a mainframe-side log.
    std::string line = "a line of the relay's own log";
    // The cast to unsigned char keeps a byte of 128 or more from being passed on as a negative
    // value.
    for (char& ch : line) ch = static_cast<char>(util::asciiToEbcdic(static_cast<unsigned char>(ch)));
    // Starts at 1 because the peer already holds the package with the list.
    size_t answers = 1;
    for (const Case& c : cases) {
        std::string ebcdic = c.file;
        // Converts the name in place, as sendFile() takes it in EBCDIC. The length is passed as a
        // 16-bit signed number, so a name must stay below 32768 bytes.
        zagent::protocol::osr::StringConv::asciiToEbcdicBuffer(&ebcdic[0], static_cast<int16_t>(ebcdic.size()));
        sender.sendFile(ebcdic, 37, &log);
        ++answers;
        // A refused file is answered too: the count grows in every case, and only the content
        // tells them apart.
        ASSERT_TRUE(eventually([&] { return peer.logPackages().size() == answers; })) << c.name;
        const std::string answer = peer.logPackages().back();
        EXPECT_EQ(c.served, answer.find(line) != std::string::npos) << c.name;
    }
    log.closeFile();
}

TEST(PellinLogChannelTest, ARefusedLogChannelIsReported) {
    testsupport::AprRuntime runtime;
    // The peer refuses channels of the log type, so the handshake fails although the connection
    // can be made.
    testsupport::RelayPeer peer(zagent::base::ZHandshake::CHANNEL_LOG);
    testsupport::LogCapture log;
    PellinLogChannelSender sender("127.0.0.1", peer.port(), 10000000, 60000000, PellinLogChannelSender::CHUNK_SIZE);
    sender.sendFileList("10.1.2.3.4711", log.get());
    // Checked without waiting, so sendFileList() must have logged the failure by the time it
    // returns.
    EXPECT_TRUE(log.contains("List Log Files. The log channel handshake connection to the TolvarAgent failed."));
    EXPECT_TRUE(peer.logPackages().empty());
}

TEST(PellinThreadMapperTest, RegistrationsReplaceAndPackThePairs) {
    PellinThreadMapper mapper;
    mapper.registerAgentThread();
    // A second construction on another thread: id 12 keeps only that thread.
    uint32_t otherId = 0;
    // Reading otherId needs no lock, because the join below comes before its first use on this
    // thread.
    std::thread other([&] {
        mapper.registerAgentThread();
        otherId = static_cast<uint32_t>(platform::currentThreadId());
    });
    other.join();
    // Many threads registering at once (the map has its own mutex).
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop changes it while the threads run. They add
    // ids 20 to 27 for threads 100 to 107.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&mapper, i] { mapper.setMapping(20 + i, 100 + i); });
    for (std::thread& t : threads) t.join();
    const std::vector<uint64_t> pairs = mapper.getMappings();
    // Eight ids from the loop and id 12, which counts once although it was registered twice.
    ASSERT_EQ(9u, pairs.size());
    // A pair holds the logical id in its low 32 bits and the thread id in its high 32 bits. Pairs
    // come in ascending order of logical id, so 12 is first and 20 second, whichever thread
    // registered first.
    EXPECT_EQ(12u, pairs[0] & 0xFFFFFFFFu);
    EXPECT_EQ(otherId, static_cast<uint32_t>(pairs[0] >> 32));
    EXPECT_EQ((static_cast<uint64_t>(100) << 32) | 20u, pairs[1]);
    // The copy has a map of its own: replacing id 12 there leaves the original alone, and the
    // count stays at 9 because the id already existed.
    PellinThreadMapper copy(mapper);
    copy.setMapping(12, 1);
    EXPECT_NE(copy.getMappings()[0], mapper.getMappings()[0]);
    EXPECT_EQ(9u, copy.getMappings().size());
}

TEST(PellinThreadMapperTest, TheRelaySendsItsMapping) {
    testsupport::RelayUnderTest relay({"tolvaragent=127.0.0.1:1", "loglevelcon=off", "loglevel=fine"});
    auto* sink = new testsupport::BufferingSink(relay.agent.get());
    relay.agent->setBlockSink(sink);
    // This adds one pair, while the size check below expects two, so another must be in the map
    // when the message is built.
    relay.agent->getThreadMapper().registerTimerThread();
    relay.agent->sendThreadMapping();
    const std::string bytes = sink->buffered();
    // Package header, wire size 6 + 8 per pair, event id 81, the count of pairs.
    ASSERT_EQ(16u + 6u + 16u, bytes.size());
    // Hex 16 is the wire size, 6 + 2 * 8 = 22; hex 51 is event id 81; the last two bytes count the
    // pairs. The check starts at 16 to pass over the package header.
    EXPECT_EQ(std::string("\x00\x16\x00\x51\x00\x02", 6), bytes.substr(16, 6));
    EXPECT_TRUE(relay.log.contains("ProxyZosAgent thread mapping[b,"));
}

}  // namespace
