/*
 * Keeps a remote agent on this host busy with connections. PellinSimulatorManager::run makes the
 * log and the simulators, starts a run thread in each and joins them. A run thread starts a
 * connect thread for each attempt and waits for it, and that thread takes a channel object through
 * both handshakes and the bootstrap message to the disconnect. Stopping is cooperative:
 * markTerminated just sets flags, and the threads end after the attempt in hand. The simulators
 * hold a plain pointer to the manager's log, so they must be gone before it is.
 */
#include "technology/zagent/simulator/PellinSimulator.h"

#include <apr_network_io.h>

#include <chrono>
#include <exception>
#include <thread>

#include "platform/Thread.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/AprException.h"
#include "util/BuildInfo.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace zagent::simulator {

std::atomic<int32_t> PellinSimulator::runThreads_{0};
std::atomic<int32_t> PellinSimulator::connectThreads_{0};

namespace {

unsigned int tag(const void* pointer) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer)); }

// High byte first, whatever the host's byte order: 367 becomes 01 6F.
void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void putEbcdic(std::string& out, const std::string& text) {
    for (char c : text) out.push_back(static_cast<char>(protocol::osr::StringConv::toEbcdicByte(static_cast<uint8_t>(c))));
}

void configure(util::SocketConnection& connection) {
    connection.setSocketOption(APR_SO_NONBLOCK, 0);
    connection.setSocketOption(APR_SO_SNDBUF, PellinChannelSimulator::SOCKET_BUFFER);
    connection.setSocketOption(APR_SO_RCVBUF, PellinChannelSimulator::SOCKET_BUFFER);
    connection.setSocketOption(APR_TCP_NODELAY, 0);
}

}  // namespace

// ---- PellinChannelSimulator

PellinChannelSimulator::PellinChannelSimulator(int32_t id, util::Log* log, uint16_t port)
    : id_(id), log_(log), port_(port) {}

PellinChannelSimulator::~PellinChannelSimulator() { disconnect(); }

// The fields add up to BOOTSTRAP_MESSAGE_SIZE: 2 + 2 + 8 + 1 + 2 + 4 + 8 + 17 + 4 + 2 + 2 = 52.
// The first field announces that number, so a text must keep its width or the constant must change
// with it. Version and release are converted to EBCDIC; the other texts keep the program's own
// character codes.
std::string PellinChannelSimulator::bootstrapMessage() {
    std::string message;
    put16(message, static_cast<uint16_t>(BOOTSTRAP_MESSAGE_SIZE));
    put16(message, 2);
    putEbcdic(message, "06.02.00");
    message.push_back(4);
    put16(message, 367);
    message.append("BOOT");
    message.append("BOOTSTRP");
    message.append("BOOTSTRAP TOLVAR ");
    message.append("BOOT");
    // The two-byte field has room for the last digit of each number: 12 and 3 give "23". The
    // closing 0 ends the string for putEbcdic and is not sent.
    char release[3] = {static_cast<char>('0' + util::BuildInfo::getMajorVersion() % 10),
                       static_cast<char>('0' + util::BuildInfo::getMinorVersion() % 10), 0};
    putEbcdic(message, release);
    put16(message, 0);
    return message;
}

std::unique_ptr<util::SocketConnection> PellinChannelSimulator::connectChannel() {
    std::unique_ptr<util::SocketConnection> connection(
        new util::SocketConnection(log_, "localhost", port_, SOCKET_TIMEOUT, CONNECT_TIMEOUT, BUFFER_SIZE));
    try {
        connection->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(log_, util::Log::WARNING, "Failed to connect to TLV: %s", error.what());
        return nullptr;
    }
    configure(*connection);
    connection->setSoTimeout(SOCKET_TIMEOUT);
    return connection;
}

bool PellinChannelSimulator::openDataChannel() {
    data_ = connectChannel();
    return data_ != nullptr;
}

// A step that fails returns with connected_ still false and leaves open connections to disconnect,
// which connectOnce calls afterwards. The control channel is opened only once the data handshake
// has been accepted.
void PellinChannelSimulator::runChannel() {
    if (data_ == nullptr) return;
    base::ZHandshake handshake(base::ZHandshake::CHANNEL_DATA);
    handshake.setHostName(util::String("localhost"));
    handshake.setProcessId(id_);
    if (!handshake.clientHandshake(data_.get(), log_, nullptr) || !handshake.isAccepted()) return;
    handshake.setChannelType(base::ZHandshake::CHANNEL_CONTROL);
    control_ = connectChannel();
    if (control_ == nullptr || !control_->isConnected()) return;
    control_->setSocketOption(APR_TCP_NODELAY, 0);
    control_->setSoTimeout(1000000);
    if (!handshake.clientHandshake(control_.get(), log_, nullptr) || !handshake.isAccepted()) return;
    connected_ = true;
    sendBootstrapMessage();
}

void PellinChannelSimulator::sendBootstrapMessage() {
    if (data_ == nullptr) return;
    const std::string message = bootstrapMessage();
    data_->write(message.data(), static_cast<uint32_t>(message.size()));
    data_->flush();
}

// Null pointers are skipped, so it can be called again. The destructor calls it too, hence the
// catch: an exception leaving a destructor would end the process.
void PellinChannelSimulator::disconnect() {
    try {
        if (data_ != nullptr) data_->close();
        data_.reset();
        if (control_ != nullptr) control_->close();
        control_.reset();
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::WARNING, "Failed to disconnect to TLV: %s", error.what());
    }
    connected_ = false;
}

// ---- PellinSimulator

PellinSimulator::PellinSimulator(util::Log* log, uint16_t port, bool runOnce)
    : pool_(static_cast<apr_pool_t*>(nullptr), "PellinSimulator"), port_(port), runOnce_(runOnce), log_(log) {}

PellinSimulator::~PellinSimulator() { join(); }

void PellinSimulator::startRunThread() {
    // Set before the thread exists, because run tests it at once and would otherwise leave without
    // an attempt.
    running_.store(true);
    runThreads_.fetch_add(1);
    try {
        thread_.reset(new util::AprThread(&runBody_, nullptr, pool_.getPool()));
        thread_->start(0);
    } catch (...) {
        running_.store(false);
        runThreads_.fetch_sub(1);
        // With thread_ empty again, a later join returns at its first test and does not lower the
        // counter a second time.
        thread_.reset();
        throw;
    }
}

void PellinSimulator::join() {
    if (thread_ == nullptr || !thread_->isRunning()) return;
    try {
        thread_->join();
    } catch (const util::AprException&) {
    }
    // Reached after a caught AprException as well, so the counter goes down even when the join
    // reports an error.
    runThreadJoined();
}

// With runOnce_ the single attempt is made without looking at running_. A connect thread that
// cannot be started throws out of runConnectThread and ends the loop, whereas a failed connection
// is handled inside connectOnce and the loop goes on.
void PellinSimulator::run() {
    util::Log::logAt(log_, util::Log::FINE, "aprRunThread started, thread=%x",
                     static_cast<unsigned int>(platform::currentThreadId()));
    util::Log::logAt(log_, util::Log::INFO, "Enter PellinSimulator::run(), this=%x", tag(this));
    try {
        if (runOnce_) {
            runConnectThread();
        } else {
            while (running_.load()) runConnectThread();
        }
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::WARNING, "Exception occurred in PellinSimulator::run(): %s", error.what());
    }
    util::Log::logAt(log_, util::Log::INFO, "Exit PellinSimulator::run(), this=%x", tag(this));
}

void PellinSimulator::runConnectThread() {
    // The attempt gets a child pool that goes with it; allocating from pool_ directly would pile
    // up memory over a long run.
    util::AprPool pool(pool_.getPool(), "PellinSimulator_connect");
    util::FunctionRunnable connect([this](apr_thread_t*) { connectOnce(); });
    util::AprThread thread(&connect, nullptr, pool.getPool());
    connectThreads_.fetch_add(1);
    try {
        thread.start(0);
    } catch (...) {
        connectThreads_.fetch_sub(1);
        throw;
    }
    apr_thread_t* const handle = thread.getThread();
    try {
        thread.join();
    } catch (const util::AprException&) {
    }
    connectThreads_.fetch_sub(1);
    util::Log::logAt(log_, util::Log::FINE, "aprConnectThread joined, thread=%x", tag(handle));
}

void PellinSimulator::connectOnce() {
    util::Log::logAt(log_, util::Log::FINE, "aprConnectThread started, thread=%x",
                     static_cast<unsigned int>(platform::currentThreadId()));
    try {
        PellinChannelSimulator channel(platform::currentThreadId(), log_, port_);
        if (channel.openDataChannel()) channel.runChannel();
        // Open channels are held for these 100 ms; a refused connection also waits here, so that
        // the loop does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        channel.disconnect();
    } catch (const std::exception& error) {
        // A channel that fails in the middle (a refused or cut handshake) ends this attempt.
        util::Log::logAt(log_, util::Log::WARNING, "Failed to connect to TLV: %s", error.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- PellinSimulatorManager

PellinSimulatorManager::PellinSimulatorManager() : pool_(static_cast<apr_pool_t*>(nullptr), "PellinSimulatorManager") {}

// The flags of all simulators go down first, then clear joins the run threads one by one while the
// rest are already winding down. The log goes last because those threads write to it, and
// published_ is emptied before that so getLog stops handing it out.
PellinSimulatorManager::~PellinSimulatorManager() {
    markTerminated();
    util::Log* log = log_.get();
    const int count = static_cast<int>(simulators_.size());
    util::Log::logAt(log, util::Log::INFO, "%i simulators are about to be destroyed.", count);
    simulators_.clear();
    util::Log::logAt(log, util::Log::INFO, "%i simulators have been destroyed.", count);
    util::Log::logAt(log, util::Log::INFO, "%i run Threads are still active.", PellinSimulator::activeRunThreads());
    util::Log::logAt(log, util::Log::INFO, "%i connect Threads are still active.", PellinSimulator::activeConnectThreads());
    published_.store(nullptr);
    log_.reset();
}

// The mutex is held while the log and the simulators are made, but not during the joins: run sits
// there until the threads end, and markTerminated needs the same mutex to make them end.
void PellinSimulatorManager::run() {
    util::Log* log = nullptr;
    {
        std::lock_guard<std::mutex> lock(simulatorsMutex_);
        if (log_ == nullptr) {
            log_.reset(new util::Log(pool_.getPool()));
            log_->setOrigin(util::Log::ORIGIN_NATIVE);
            log_->setFileLevel(util::Log::INFO);
            log_->setFile(false, logFile_, LOG_FILE_SIZE, false, true);
            // The release store pairs with the acquire load in getLog, so a thread that sees the
            // pointer sees the log already set up.
            published_.store(log_.get(), std::memory_order_release);
        }
        log = log_.get();
    }
    util::Log::logAt(log, util::Log::INFO, "Logfile: %s", log_->getFileName().c_str());
    {
        std::lock_guard<std::mutex> lock(simulatorsMutex_);
        for (int32_t i = 0; i < count_ && !terminated_.load(); ++i) {
            simulators_.emplace_back(new PellinSimulator(log, port_, runOnce_));
            simulators_.back()->startRunThread();
        }
    }
    util::Log::logAt(log, util::Log::FINE, "%i simulators have been created and started.",
                     static_cast<int>(simulators_.size()));
    for (std::unique_ptr<PellinSimulator>& simulator : simulators_) {
        const unsigned int thread = tag(simulator->getThread());
        simulator->join();
        util::Log::logAt(log, util::Log::FINE, "aprRunThread joined, thread=%x", thread);
    }
    util::Log::logAt(log, util::Log::FINE, "%i simulators have been joined.", static_cast<int>(simulators_.size()));
}

void PellinSimulatorManager::markTerminated() {
    // Set before the mutex is taken: a start loop still running sees the flag and makes no more
    // simulators, and those it has made are stopped below once it lets the mutex go.
    terminated_.store(true);
    std::lock_guard<std::mutex> lock(simulatorsMutex_);
    util::Log* log = log_.get();
    const int count = static_cast<int>(simulators_.size());
    util::Log::logAt(log, util::Log::FINE, "Marking %i simulators terminated.", count);
    for (std::unique_ptr<PellinSimulator>& simulator : simulators_) {
        util::Log::logAt(log, util::Log::INFO, "Terminating PellinSimulator=%x", tag(simulator.get()));
        simulator->terminate();
    }
    util::Log::logAt(log, util::Log::FINE, "%i simulators are marked as terminated.", count);
}

}  // namespace zagent::simulator
