// ctest-labels: threads
// The relay's control channel reader over a loopback socket: each length-prefixed message
// reaches the config-pipe processor as one raw event; a closed channel or a length the reader
// cannot hold disconnects the relay and suspends the reader until the next connection; a detach
// while the reader waits in a receive returns at once.
#include "technology/zagent/proxy/ControlClientSocketListenerThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/proxy/Client.h"
#include "technology/zagent/proxy/ProxyPorts.h"
#include "util/Apr.h"
#include "util/SocketConnection.h"

namespace {

using zagent::proxy::ControlClientSocketListenerThread;

struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

std::string message(const std::string& bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           bytes;
}

class RecordingSink : public zagent::proxy::ConfigPipeSink {
public:
    void processEvent(zagent::protocol::osr::outbound::BaseEvent* event) override {
        std::unique_ptr<zagent::protocol::osr::outbound::BaseEvent> owned(event);
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(event->toString());
    }
    void handleEvent(zagent::protocol::osr::outbound::BaseEvent* event) override { delete event; }
    void terminate() override {}
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The relay as the reader sees it: its disconnect detaches the reader, as the relay's does.
class RelayClient : public zagent::proxy::Client {
public:
    void disconnect() override {
        disconnects.fetch_add(1);
        if (reader != nullptr) reader->suspend();
    }
    ControlClientSocketListenerThread* reader = nullptr;
    std::atomic<int> disconnects{0};
};

// One loopback connection: the remote agent's end (a plain socket) and the relay's (a client).
class Channel {
public:
    explicit Channel(util::Log* log) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(server, 1);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
        client = std::make_unique<zagent::proxy::Client>(
            new util::SocketConnection(log, "127.0.0.1", ntohs(address.sin_port), 2000000, 5000000, 16384));
        client->getConnection()->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
        client->connect();
        peer = ::accept(server, nullptr, nullptr);
        ::close(server);
    }
    ~Channel() { closePeer(); }
    bool send(const std::string& bytes) {
        return ::write(peer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    std::unique_ptr<zagent::proxy::Client> client;
    int peer = -1;
};

class ControlClientThreadTest : public ::testing::Test {
protected:
    ControlClientThreadTest() { relay_.reader = &reader_; }
    ~ControlClientThreadTest() override {
        reader_.terminate();
        reader_.shutdown();
    }
    void attach(Channel& channel) { reader_.reconnect(channel.client->getConnection(), channel.client.get()); }

    Runtime runtime_;
    testsupport::LogCapture log_;
    RecordingSink sink_;
    RelayClient relay_;
    ControlClientSocketListenerThread reader_{log_.get(), nullptr, &relay_, &sink_, nullptr};
};

TEST_F(ControlClientThreadTest, MessagesReachTheConfigPipeUntilTheChannelCloses) {
    Channel first(log_.get());
    attach(first);
    reader_.start();
    ASSERT_TRUE(first.send(message("hello") + message("") + message(std::string(300, 'x'))));
    EXPECT_TRUE(testsupport::eventually([&] { return sink_.count() == 2; }));
    first.closePeer();
    EXPECT_TRUE(testsupport::eventually([&] { return relay_.disconnects.load() == 1 && reader_.isSuspended(); }));

    // The relay's next connection resumes the same reader.
    Channel second(log_.get());
    attach(second);
    ASSERT_TRUE(second.send(message("again")));
    EXPECT_TRUE(testsupport::eventually([&] { return sink_.count() == 3; }));
    EXPECT_FALSE(reader_.isSuspended());
    EXPECT_EQ(1, relay_.disconnects.load());
    reader_.terminate();
}

TEST_F(ControlClientThreadTest, ALengthBeyondTheBufferResetsTheChannel) {
    Channel channel(log_.get());
    attach(channel);
    reader_.start();
    ASSERT_TRUE(channel.send(message(std::string(ControlClientSocketListenerThread::BUFFER_SIZE + 1, 'y'))));
    EXPECT_TRUE(testsupport::eventually([&] { return relay_.disconnects.load() == 1 && reader_.isSuspended(); }));
    EXPECT_EQ(0u, sink_.count());
    EXPECT_TRUE(log_.contains("The control channel message length 16385 is beyond its 16384-byte buffer."));
    reader_.terminate();
}

TEST_F(ControlClientThreadTest, DetachWhileTheReaderWaitsReturnsAndReleasesTheConnection) {
    Channel channel(log_.get());
    attach(channel);
    reader_.start();
    ASSERT_TRUE(channel.send(message("one")));
    ASSERT_TRUE(testsupport::eventually([&] { return sink_.count() == 1; }));
    // The reader now waits in a receive on a silent channel; the relay detaches and may then
    // delete the connection.
    reader_.suspend();
    EXPECT_TRUE(reader_.isSuspended());
    channel.client.reset();
    ASSERT_TRUE(channel.send(message("after")));
    EXPECT_EQ(1u, sink_.count());
    EXPECT_EQ(0, relay_.disconnects.load());
}

}  // namespace
