// ctest-labels: threads
// The simulated mainframe-side agent against the real socket listener: data and control
// handshakes, then a disconnect after 100 ms, over and over. Every connection's client thread
// ends and is deleted, and a second, longer round leaves the process with the descriptors and
// client threads it had after the first.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/base/Eventually.h"
#include "support/zagent/ListenerDoubles.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/listener/ServerSocketListener.h"
#include "technology/zagent/simulator/PellinSimulator.h"
#include "util/Apr.h"
#include "util/SocketConnection.h"

namespace {

using zagent::listener::DataClientSocketListenerThread;
using testsupport::eventually;

struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

int openDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    for (dirent* entry = directory == nullptr ? nullptr : readdir(directory); entry != nullptr; entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    if (directory != nullptr) closedir(directory);
    return count;
}

TEST(SimulatorListenerTest, RepeatedHandshakesAndDisconnectsLeaveNothingBehind) {
    Runtime runtime;
    testsupport::LogCapture configLog;
    zagent::base::ZConfiguration configuration(configLog.get(), "qvzagent", "/opt/zagent");
    testsupport::zagent::ListenerTestAgent agent(configuration);
    const uint16_t port = util::SocketConnection::findPort(28000, 30999);
    ASSERT_NE(0, port);
    zagent::listener::InstrumentationSocketListener socket(agent, port);
    socket.initialize();
    socket.setPollTimeout(20000);
    socket.start();

    testsupport::LogCapture simulatorLog;
    auto cycles = [&](int connections) {
        const int before = agent.port.log.countLines("control channel connected, remote");
        zagent::simulator::PellinSimulator simulator(simulatorLog.get(), port, false);
        simulator.startRunThread();
        const bool reached = eventually([&] {
            return agent.port.log.countLines("control channel connected, remote") >= before + connections;
        });
        simulator.terminate();
        simulator.join();
        // The listener's accept waits run the housekeeping that deletes the ended clients.
        const bool quiet = eventually([&] {
            return DataClientSocketListenerThread::liveCount() == 0 && agent.getNumberOfClients() == 0 &&
                   agent.getClientManager().getDisconnectedCount() == 0;
        });
        return reached && quiet;
    };
    ASSERT_TRUE(cycles(5));
    const int descriptors = openDescriptors();
    ASSERT_TRUE(cycles(30));
    EXPECT_EQ(descriptors, openDescriptors());
    EXPECT_EQ(0, DataClientSocketListenerThread::liveCount());
    EXPECT_GE(agent.port.log.countLines("Data block size is too large."), 35);

    socket.close();
    socket.shutdown();
}

}  // namespace
