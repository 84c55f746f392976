// Simulated mainframe-side agents for load and connection tests of a remote agent on this host:
// each simulator connects over and over, one connect thread at a time: a data channel with the
// channel handshake (type 1), a control channel (type 2), one 52-byte bootstrap init message on
// the data channel, 100 ms, disconnect. The manager runs them all, writes its own log file
// ("./qvzsimulator.log" unless told otherwise) and returns when every run thread has ended.
//
// Threads: the manager's run blocks the service thread; one run thread per simulator and one
// connect thread at a time per simulator; markTerminated comes from the service's stop on
// another thread and clears the running flags (atomic), after which each run thread ends with
// its current attempt. The counters of active threads are process-wide and atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/String.h"

namespace util {
class Log;
class SocketConnection;
}

namespace zagent::simulator {

class PellinChannelSimulator {
public:
    static constexpr int64_t SOCKET_TIMEOUT = 5000000;
    static constexpr int64_t CONNECT_TIMEOUT = 10000000;
    static constexpr uint32_t BUFFER_SIZE = 2048;
    static constexpr int32_t SOCKET_BUFFER = 0x100000;
    static constexpr size_t BOOTSTRAP_MESSAGE_SIZE = 52;

    PellinChannelSimulator(int32_t id, util::Log* log, uint16_t port);
    virtual ~PellinChannelSimulator();

    PellinChannelSimulator(const PellinChannelSimulator&) = delete;
    PellinChannelSimulator& operator=(const PellinChannelSimulator&) = delete;

    // A connected channel to "localhost" on the port, or null (a failure is logged as "Failed to
    // connect to TLV: %s").
    std::unique_ptr<util::SocketConnection> connectChannel();
    // Opens the data channel; false when it could not be connected.
    bool openDataChannel();
    // The handshakes of the data and control channels, then the bootstrap message.
    void runChannel();
    void sendBootstrapMessage();
    void disconnect();
    bool isConnected() const { return connected_; }

    // The bootstrap init message: 52 bytes, version "06.02.00" in EBCDIC.
    static std::string bootstrapMessage();

private:
    int32_t id_;
    util::Log* log_;
    uint16_t port_;
    bool connected_ = false;
    std::unique_ptr<util::SocketConnection> data_;
    std::unique_ptr<util::SocketConnection> control_;
};

class PellinSimulator {
public:
    // log is not owned.
    PellinSimulator(util::Log* log, uint16_t port, bool runOnce);
    virtual ~PellinSimulator();

    PellinSimulator(const PellinSimulator&) = delete;
    PellinSimulator& operator=(const PellinSimulator&) = delete;

    // Throws util::AprException when the thread cannot be made.
    void startRunThread();
    void join();
    void terminate() { running_.store(false); }
    bool isRunning() const { return running_.load(); }
    apr_thread_t* getThread() const { return thread_ != nullptr ? thread_->getThread() : nullptr; }

    static int32_t activeRunThreads() { return runThreads_.load(); }
    static int32_t activeConnectThreads() { return connectThreads_.load(); }
    static void runThreadJoined() { runThreads_.fetch_sub(1); }

private:
    void run();
    void connectOnce();
    void runConnectThread();

    util::AprPool pool_;
    uint16_t port_;
    std::atomic<bool> running_{false};
    bool runOnce_;
    util::Log* log_;
    // Last, so that the run thread is joined before anything it uses goes.
    util::FunctionRunnable runBody_{[this](apr_thread_t*) { run(); }};
    std::unique_ptr<util::AprThread> thread_;

    static std::atomic<int32_t> runThreads_;
    static std::atomic<int32_t> connectThreads_;
};

class PellinSimulatorManager {
public:
    static constexpr uint16_t DEFAULT_PORT = 8898;
    static constexpr uint64_t LOG_FILE_SIZE = 0xA00000;

    PellinSimulatorManager();
    virtual ~PellinSimulatorManager();

    PellinSimulatorManager(const PellinSimulatorManager&) = delete;
    PellinSimulatorManager& operator=(const PellinSimulatorManager&) = delete;

    void setCount(int32_t count) { count_ = count; }
    void setPort(uint16_t port) { port_ = port; }
    void setLogFile(const util::String& path) { logFile_ = path; }
    void setRunOnce(bool runOnce) { runOnce_ = runOnce; }
    // Creates the log and the simulators, starts them and joins them.
    void run();
    // Clears every simulator's running flag; safe before, during and after run.
    void markTerminated();
    // Null until run made the log; any thread.
    util::Log* getLog() const { return published_.load(std::memory_order_acquire); }

private:
    util::AprPool pool_;
    std::unique_ptr<util::Log> log_;
    std::atomic<util::Log*> published_{nullptr};
    int32_t count_ = 0;
    uint16_t port_ = DEFAULT_PORT;
    std::vector<std::unique_ptr<PellinSimulator>> simulators_;
    bool runOnce_ = false;
    util::String logFile_{"./qvzsimulator.log"};
    std::mutex simulatorsMutex_;
    std::atomic<bool> terminated_{false};
};

}  // namespace zagent::simulator
