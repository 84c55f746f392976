// The remote-agent road of the bootstrap against the remote-agent peer (tools/collector/
// remoteagent.py): the bootstrap channel's handshake (type 4), the library of the remote agent's
// version requested with the 81-byte bootstrap request (golden bytes, versions in EBCDIC) and
// stored verified against the digest that comes with it, a second start that finds it locally, a
// peer that answers another channel type or a wrong digest, and the service entry
// getZAgentService, which chooses this road when "tolvaragent" is set. The entry is linked in
// here as in the launcher program, whose host calls it directly.
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <qvbootstrap.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/bootstrap/QvzAgentBootstrap.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/HandOverState.h"

namespace {


using launcher::bootstrap::Platform;
using launcher::bootstrap::QvzAgentBootstrap;

// The remote-agent peer as a child process on a free loopback port.
class RemoteAgentPeer {
public:
    explicit RemoteAgentPeer(const std::string& extra) : directory_("qvremoteagent") {
        apr_pool_create(&pool_, nullptr);
        // The exec replaces the shell with the Python process, so the process handle refers to the
        // peer itself and stopping it leaves no orphan behind the shell. Port 0 lets the system
        // choose a free port, which the peer reports through the port file.
        const std::string command =
            "exec python3 '" + std::string(QV_SOURCE_DIR) + "/tools/collector/remoteagent.py' --port 0 --port-file '" +
            directory_.file("port") + "' --record '" + directory_.file("record.jsonl") + "' --library '" +
            QV_STUB_AGENT_CORE + "' " + extra + " </dev/null >'" + directory_.file("out.txt") + "' 2>&1";
        started_ = testsupport::startShell(&process_, command, pool_);
        // The file is missing or empty until the peer has its port, and atoi then gives 0. The
        // loop asks up to 150 times with 100 ms between, about 15 seconds; after that the port
        // stays 0, which the tests check before they go on.
        for (int i = 0; started_ && port_ == 0 && i < 150; ++i) {
            port_ = std::atoi(testsupport::readWholeFile(directory_.file("port")).c_str());
            if (port_ == 0) usleep(100000);
        }
    }
    // The peer is stopped before the pool that its process record was created with is destroyed.
    // The scratch directory goes last, as a member, so the peer's files exist as long as it runs.
    ~RemoteAgentPeer() {
        if (started_) testsupport::stopChild(&process_);
        apr_pool_destroy(pool_);
    }
    int port() const { return port_; }
    std::string record() const { return testsupport::readWholeFile(directory_.file("record.jsonl")); }

private:
    testsupport::ScratchDirectory directory_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool started_ = false;
    int port_ = 0;
};

// The bytes of the request for linux-x86-64 and technology 4.
const char* const GOLDEN_REQUEST =
    "0000004c00"  // block length 76, not compressed
    "0000004c"
    "0001"
    "0000"
    "0000000000000000"  // package header
    "0034"
    "0002"              // registration message: 52 bytes, event 2
    "f0f64bf0f24bf0f0"  // "06.02.00" in EBCDIC
    "04"
    "016f"                                // subsystem type 4, CCSID 367
    "424f4f54"                            // "BOOT"
    "424f4f5453545250"                    // "BOOTSTRP"
    "424f4f54535452415020544f4c56415240"  // "BOOTSTRAP TOLVAR" and the pad byte
    "424f4f54"                            // "BOOT"
    "f7f2"
    "0000"  // release "72" in EBCDIC
    "0008"
    "004b"       // bootstrap request: 8 bytes, event 75
    "02014004";  // linux, x86, 64 bits, technology 4

// The expected bytes name linux, x86 and 64 bits, so the test holds only where Platform::current()
// is that platform. The length follows from the header: 5 bytes (the block length and the
// compression byte) plus the 76 bytes of the block make 81.
TEST(RemoteAgentRequestTest, GoldenBytes) {
    const std::string request = QvzAgentBootstrap::buildRequest(Platform::current(), 4);
    EXPECT_EQ(static_cast<size_t>(QvzAgentBootstrap::REQUEST_LENGTH), request.size());
    EXPECT_EQ(GOLDEN_REQUEST, testsupport::toHex(request));
}

class RemoteAgentBootstrapTest : public ::testing::Test {
protected:
    // The stub library writes what it is called with into the file named by QV_STUB_RECORD, so the
    // variable is set before a load. QV_SERVER is removed so that the environment cannot add a
    // server to the one given in the options.
    RemoteAgentBootstrapTest() {
        setenv("QV_STUB_RECORD", record().c_str(), 1);
        unsetenv("QV_SERVER");
        util::storeAgentCorePath((scratch_.path() + "/install/agent/lib64/libqvagent.so").c_str());
    }
    ~RemoteAgentBootstrapTest() override { unsetenv("QV_STUB_RECORD"); }

    std::string storage() const { return scratch_.path() + "/storage"; }
    // The path contains both the version the remote agent announces and the platform, so the
    // fixture is tied to 7.2.0.1697 and linux-x86-64. Another version from the peer would have to
    // be changed here too.
    std::string stored() const {
        return storage() + "/agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvzagent.so";
    }
    std::string record() const { return scratch_.path() + "/record.txt"; }
    std::string log() const { return testsupport::BootstrapLayout::logsIn(storage() + "/log", "_bootstrap"); }
    bool logged(const std::string& fragment) const { return log().find(fragment) != std::string::npos; }

    // Each call is a new start with a bootstrap and a configuration of its own over the same
    // storage directory. The bootstrap comes first because the configuration is given its log. The
    // result is 0 for a loaded library; the failing cases here expect 2.
    apr_status_t load(int port) {
        bootstrap_.reset(new QvzAgentBootstrap());
        configuration_.reset(new zagent::base::ZConfiguration(&bootstrap_->getLog(), "qvzagent", "qvzagent"));
        const std::vector<std::string> options = {"storage=" + storage(),
                                                  "loglevelcon=off",
                                                  "wait=0",
                                                  "debugflags=debugBootstrapNative=true",
                                                  "server=zcollector:9998",
                                                  "tolvaragent=127.0.0.1:" + std::to_string(port)};
        // These pointers lead into the strings of the options vector, which therefore must stay
        // alive and unchanged until parseOptions has returned.
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_->parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        return bootstrap_->loadAgent(launcher::bootstrap::Bootstrap::TECHNOLOGY_NATIVE, *configuration_, "qvzagent",
                                     "zagent", nullptr, nullptr);
    }

    testsupport::ScratchDirectory scratch_{"qvzbootstrap"};
    // Declared before the configuration, which holds a pointer to this object's log; members are
    // destroyed in reverse order, so the log outlives its user.
    std::unique_ptr<QvzAgentBootstrap> bootstrap_;
    std::unique_ptr<zagent::base::ZConfiguration> configuration_;
};

TEST_F(RemoteAgentBootstrapTest, RequestsStoresAndLoadsThenFindsItLocally) {
    RemoteAgentPeer peer("");
    ASSERT_NE(0, peer.port());
    ASSERT_EQ(0, load(peer.port())) << log() << peer.record();
    const std::string stub = testsupport::readWholeFile(QV_STUB_AGENT_CORE);
    // The stored library must equal the stub byte for byte, and the file beside it must hold the
    // digest in hex and nothing more, not even a line end.
    EXPECT_EQ(stub, testsupport::readWholeFile(stored()));
    EXPECT_EQ(testsupport::toHex(testsupport::md5Of(stub)), testsupport::readWholeFile(stored() + ".md5"));
    // Written by the stub itself, so it proves that the library was loaded and called, not merely
    // stored.
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(record()).find("setBootstrapped 7.2.0.1697"));
    const std::string frames = peer.record();
    EXPECT_NE(std::string::npos, frames.find("\"channel\": 4")) << frames;
    // The host comes from the option server=zcollector:9998, not from the address of the remote
    // agent.
    EXPECT_NE(std::string::npos, frames.find("\"host\": \"zcollector\"")) << frames;
    EXPECT_NE(std::string::npos, frames.find(std::string("\"hex\": \"") + GOLDEN_REQUEST + "\"")) << frames;
    for (const char* line : {"The bootstrap channel connected successfully, requesting version: 7.2.0.1697 ",
                             "Requesting Agent library from TolvarAgent", "Successfully loaded agent binary "}) {
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
    }

    // The first bootstrap is gone before the second start, while the storage directory stays, so
    // the library can be found there.
    bootstrap_.reset();
    ASSERT_EQ(0, load(peer.port())) << log();
    EXPECT_TRUE(logged("Agent already available locally"));
    const std::string again = peer.record();
    size_t requests = 0;
    // The same peer served both starts and its record covers both. A single request frame
    // therefore means that the second start connected, if at all, without asking for the library
    // again.
    for (size_t at = again.find("\"frame\": \"request\""); at != std::string::npos;
         at = again.find("\"frame\": \"request\"", at + 1)) {
        ++requests;
    }
    EXPECT_EQ(1u, requests) << again;
}

TEST_F(RemoteAgentBootstrapTest, AnotherChannelTypeAnsweredFails) {
    // The peer answers type 2 where the bootstrap asked for type 4. The load has to stop at the
    // handshake, so no request frame may appear in the record.
    RemoteAgentPeer peer("--answer-type 2");
    ASSERT_NE(0, peer.port());
    EXPECT_EQ(2, load(peer.port()));
    EXPECT_TRUE(logged("The bootstrap channel handshake connection to the TolvarAgent failed.")) << log();
    EXPECT_EQ(std::string::npos, peer.record().find("\"frame\": \"request\""));
}

TEST_F(RemoteAgentBootstrapTest, AWrongDigestStoresNothing) {
    // The digest has the right form, 32 hex digits, but does not belong to the library sent. The
    // file must not appear under its final name, and the load ends without a binary.
    RemoteAgentPeer peer("--digest 00112233445566778899aabbccddeeff");
    ASSERT_NE(0, peer.port());
    EXPECT_EQ(2, load(peer.port()));
    EXPECT_NE(0, access(stored().c_str(), F_OK));
    EXPECT_TRUE(logged("Error storing Agent library: ")) << log();
    EXPECT_TRUE(logged("No valid agent binary found!"));
}

TEST_F(RemoteAgentBootstrapTest, NoRemoteAgentListening) {
    // No peer is started, and port 1 is expected to have no listener. The message differs from the
    // one for a failed handshake, so the log tells the two apart.
    EXPECT_EQ(2, load(1));
    EXPECT_TRUE(logged("The bootstrap channel connection to the TolvarAgent failed.")) << log();
}

TEST(ZAgentServiceEntryTest, TakesTheRemoteAgentRoadWhenConfigured) {
    testsupport::BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    setenv("QV_STUB_RECORD", layout.file("record.txt").c_str(), 1);
    unsetenv("QV_SERVER");
    RemoteAgentPeer peer("");
    ASSERT_NE(0, peer.port());
    std::string program = "qvzagent";
    std::string remote = "tolvaragent=127.0.0.1:" + std::to_string(peer.port());
    std::string storage = "storage=" + layout.storage();
    std::string quiet = "loglevelcon=off";
    // The entry takes arguments as main does: writable strings and a closing null pointer that the
    // count of 4 leaves out. The strings are locals of the test, so they stay valid until the
    // service is released.
    std::vector<char*> argv = {&program[0], &remote[0], &storage[0], &quiet[0], nullptr};
    AgentService* service = getZAgentService(4, argv.data());
    ASSERT_NE(nullptr, service) << layout.logs("_bootstrap");
    // The remote agent library receives the unchanged arguments.
    EXPECT_NE(std::string::npos,
              testsupport::readWholeFile(layout.file("record.txt")).find("getZAgentService qvzagent"));
    // The request frame is what shows the road taken: the library came from the remote-agent peer,
    // which only the "tolvaragent" argument names.
    EXPECT_NE(std::string::npos, peer.record().find("\"frame\": \"request\""));
    // Releasing must first stop the service and then release it in the library; the record has to
    // show both lines directly after one another.
    releaseZAgentService(service);
    EXPECT_NE(std::string::npos,
              testsupport::readWholeFile(layout.file("record.txt")).find("stop\nreleaseZAgentService\n"));
    unsetenv("QV_STUB_RECORD");
}

}  // namespace
