// ctest-labels: threads
// The simulated mainframe-side agents: the 52-byte bootstrap init message, two simulators that
// connect to a listener of the tests over and over (data and control handshakes, the message on
// the data channel) until stopped, and a simulator that finds nobody listening and keeps trying.
#include "technology/zagent/simulator/PellinSimulator.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/HandshakePeer.h"
#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/Apr.h"
#include "util/BuildInfo.h"
#include "util/Log.h"

namespace {

using zagent::simulator::PellinChannelSimulator;

// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed.
// Bytes 0x01 0x6F give 256 + 111 = 367. There is no bounds check, so at + 1 must lie inside the
// string.
int be16(const std::string& bytes, size_t at) {
    return (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
}

// The fields follow each other without gaps: numbers at 0 and 2, eight EBCDIC characters at 4, one
// byte at 12, a number at 13, 33 plain ASCII characters from 15 to 47, two EBCDIC digits at 48 and
// a last number at 50.
TEST(PellinSimulatorTest, BootstrapMessageLayout) {
    const std::string m = PellinChannelSimulator::bootstrapMessage();
    // Fatal on purpose: the reads below use fixed offsets up to byte 51.
    ASSERT_EQ(52u, m.size());
    EXPECT_EQ(52, be16(m, 0));
    EXPECT_EQ(2, be16(m, 2));
    EXPECT_EQ("06.02.00", zagent::protocol::osr::StringConv::toAscii(m.data() + 4, 8));
    EXPECT_EQ(4, m[12]);
    EXPECT_EQ(367, be16(m, 13));
    EXPECT_EQ("BOOTBOOTSTRPBOOTSTRAP TOLVAR BOOT", m.substr(15, 33));
    // The remainder keeps each version part to one digit, so the two always fill exactly two
    // bytes: 12.3 would give "23".
    const std::string release = std::to_string(util::BuildInfo::getMajorVersion() % 10) +
                                std::to_string(util::BuildInfo::getMinorVersion() % 10);
    EXPECT_EQ(release, zagent::protocol::osr::StringConv::toAscii(m.data() + 48, 2));
    EXPECT_EQ(0, be16(m, 50));
}

class SimulatorServiceTest : public ::testing::Test {
protected:
    SimulatorServiceTest() { util::initializeApr(); }
    // Members are destroyed only after this body has run, so the service is reset by hand to be
    // gone before APR is terminated.
    ~SimulatorServiceTest() override {
        service_.reset();
        util::terminateApr();
    }
    // The service in simulator mode with count simulators against port.
    void make(int count, uint16_t port) {
        arguments_ = {scratch_.file("qvzagent"), "storage=" + scratch_.path(), "testsimulator=" + std::to_string(count),
                      "osrlistenerport=" + std::to_string(port)};
        // The pointers lead into the strings' own buffers, so arguments_ must be complete before
        // this loop and stay unchanged while the pointers are in use.
        for (std::string& argument : arguments_) pointers_.push_back(&argument[0]);
        // Ends the array as argv ends; the count passed below leaves this null out.
        pointers_.push_back(nullptr);
        service_ = std::make_unique<zagent::QvzAgent>(static_cast<int32_t>(arguments_.size()), pointers_.data());
        service_->getLog().setConsoleLevel(util::Log::NONE);
        service_->getSimulatorManager().setLogFile(util::String(scratch_.file("qvzsimulator.log").c_str()));
    }
    // Gives an empty text while there is no log yet, so count() yields 0 and can be polled before
    // a simulator has written anything. The flush brings buffered lines into the file before it is
    // read.
    std::string simulatorLog() {
        util::Log* log = service_->getSimulatorManager().getLog();
        if (log == nullptr) return std::string();
        log->flush();
        return testsupport::readWholeFile(log->getFileName().c_str());
    }
    int count(const std::string& fragment) {
        const std::string text = simulatorLog();
        int n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

    testsupport::ScratchDirectory scratch_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    std::unique_ptr<zagent::QvzAgent> service_;
};

TEST_F(SimulatorServiceTest, TwoSimulatorsCycleAgainstAListener) {
    testsupport::HandshakePeer peer;
    make(2, peer.port());
    // init() does not return while the simulators run, so it gets its own thread and this one
    // stays free to watch the peer and call stop().
    std::future<bool> started = std::async(std::launch::async, [&] { return service_->init(); });
    // Each simulator connects more than once.
    ASSERT_TRUE(testsupport::eventually([&] { return peer.messages().size() >= 4; }));
    EXPECT_TRUE(service_->stop());
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(started.get());
    EXPECT_EQ(0, service_->run());
    for (const std::string& message : peer.messages()) EXPECT_EQ(PellinChannelSimulator::bootstrapMessage(), message);
    for (const testsupport::HandshakePeer::Channel& channel : peer.channels()) {
        EXPECT_TRUE(channel.type == 1 || channel.type == 2) << channel.type;
        EXPECT_EQ("localhost", channel.host);
    }
    EXPECT_GE(peer.countType(2), 4);
    // Many connections but one entry per simulator: reconnecting happens inside a single run(),
    // not by starting it again.
    EXPECT_EQ(2, count("Enter PellinSimulator::run(), this="));
    EXPECT_EQ(2, count("Terminating PellinSimulator="));
    EXPECT_EQ(2, count("Exit PellinSimulator::run(), this="));
    EXPECT_EQ(1, count("Logfile: "));
}

TEST_F(SimulatorServiceTest, WithoutAListenerAttemptsFailUntilOneListens) {
    const uint16_t port = testsupport::findFreeLoopbackPort();
    make(1, port);
    std::future<bool> started = std::async(std::launch::async, [&] { return service_->init(); });
    ASSERT_TRUE(testsupport::eventually([&] { return count("Failed to connect to TLV: ") >= 1; }));
    // A zero wait only asks for the state: timeout means init() is still running after the failed
    // attempt.
    EXPECT_EQ(std::future_status::timeout, started.wait_for(std::chrono::milliseconds(0)));
    // The simulator goes on trying: a listener that comes up later is reached.
    testsupport::HandshakePeer peer(port);
    ASSERT_TRUE(testsupport::eventually([&] { return !peer.messages().empty(); }));
    EXPECT_TRUE(service_->stop());
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(started.get());
    EXPECT_EQ(1, count("Exit PellinSimulator::run(), this="));
}

}  // namespace
