// Doubles for the event channel: a util::Connection that records what is sent, per connection
// session, and can break or stall on command; and an EventChannel over it that reconnects (opens
// a new session) when asked to ensure the connection. For tests only; all operations may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventChannel.h"
#include "agent/communication/SendStrategy.h"
#include "util/Connection.h"

namespace testsupport {

class RecordingConnection : public util::Connection {
public:
    RecordingConnection() : util::Connection(nullptr, 1024) { sessions_.emplace_back(); }

    apr_status_t sendTo(const char* bytes, apr_size_t* n) override { return sendExactOnce(bytes, n); }
    apr_status_t receiveFrom(char*, apr_size_t* n) override {
        *n = 0;
        return APR_EOF;
    }
    bool isConnected() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return open_;
    }
    // Appends the bytes to the current session. While stalled, blocks until unstalled or closed.
    // After the configured number of sends the connection closes itself (the peer went away
    // after reading).
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stalled_) {
            ++blockedSends_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !stalled_ || !open_; });
        }
        if (!open_) {
            lock.unlock();
            throwError(SOCKET_NOT_AVAILABLE, "RecordingConnection::sendExactOnce", false);
            return SOCKET_NOT_AVAILABLE;
        }
        if (maxBytesPerSend_ > 0 && *n > maxBytesPerSend_) *n = maxBytesPerSend_;
        sessions_.back().append(bytes, *n);
        ++sends_;
        if (breakEvery_ > 0 && sends_ % breakEvery_ == 0) open_ = false;
        changed_.notify_all();
        return APR_SUCCESS;
    }
    void receiveExact(char*, apr_size_t, bool) override {
        throwError(SOCKET_NOT_AVAILABLE, "RecordingConnection::receiveExact", false);
    }
    void close() override {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
        changed_.notify_all();
    }

    // A new session: later bytes are recorded apart from the earlier ones.
    void reopen() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (open_) return;
        sessions_.emplace_back();
        open_ = true;
        changed_.notify_all();
    }
    void setBreakEvery(uint32_t sends) {
        std::lock_guard<std::mutex> guard(mutex_);
        breakEvery_ = sends;
    }
    // Each send moves at most bytes (0: all it is given), as a socket whose buffer is nearly full.
    void setMaxBytesPerSend(size_t bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        maxBytesPerSend_ = bytes;
    }
    void setStalled(bool stalled) {
        std::lock_guard<std::mutex> guard(mutex_);
        stalled_ = stalled;
        changed_.notify_all();
    }
    // Waits until a send is blocked by the stall; false after timeout.
    bool waitForBlockedSend(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return blockedSends_ > 0; });
    }
    // Waits until at least bytes have been received in total; false after timeout.
    bool waitForBytes(size_t bytes, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this, bytes] { return totalLocked() >= bytes; });
    }
    std::vector<std::string> sessions() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return sessions_;
    }
    // Waits until at least count sessions have begun; false after timeout.
    bool waitForSessions(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this, count] { return sessions_.size() >= count; });
    }
    size_t totalBytes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return totalLocked();
    }

private:
    size_t totalLocked() const {
        size_t total = 0;
        for (const std::string& s : sessions_) total += s.size();
        return total;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sessions_;
    bool open_ = true;
    bool stalled_ = false;
    uint32_t breakEvery_ = 0;
    size_t maxBytesPerSend_ = 0;
    uint64_t sends_ = 0;
    uint64_t blockedSends_ = 0;
};

// Ready while its connection is open and it has not logged off. ensureConnected reopens the
// connection (a new session) and attaches the strategy, unless reconnecting is switched off.
class RecordingEventChannel : public agent::communication::EventChannel {
public:
    explicit RecordingEventChannel(RecordingConnection* connection) : connection_(connection) {}

    void setStrategy(agent::communication::SendStrategy* strategy) { strategy_ = strategy; }
    void setReconnect(bool reconnect) {
        std::lock_guard<std::mutex> guard(mutex_);
        reconnect_ = reconnect;
    }
    // As the event sender's connect: ready, then attach.
    void connect() {
        connection_->reopen();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            loggedOff_ = false;
        }
        if (strategy_ != nullptr) strategy_->attach();
    }

    bool isReady() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (loggedOff_) return false;
        }
        return connection_->isConnected();
    }
    void ensureConnected() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bool reconnect;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            reconnect = reconnect_;
        }
        if (reconnect) connect();
    }
    void logOff(bool keepConnection, bool) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            loggedOff_ = true;
            ++logOffs_;
        }
        if (!keepConnection) connection_->close();
    }
    void lock() override {}
    void unlock() override {}
    util::Connection* getConnection() override { return connection_; }

    int logOffs() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return logOffs_;
    }

private:
    RecordingConnection* connection_;
    agent::communication::SendStrategy* strategy_ = nullptr;
    mutable std::mutex mutex_;
    bool reconnect_ = true;
    bool loggedOff_ = false;
    int logOffs_ = 0;
};

}  // namespace testsupport
