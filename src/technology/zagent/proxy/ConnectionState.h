// When the relay may try to reconnect its channels to the remote agent: every attempt is allowed
// until a connection has been made; after a connection is lost within 300 seconds of being made,
// the attempts are spaced 30, 60, 120 ... seconds apart; once 300 seconds have passed since the
// last connection the next attempt is immediate and the spacing starts again.
//
// Threads: used by the Timer Thread only (its connect and metrics tasks); no lock.
#pragma once

#include <cstdint>
#include <functional>

namespace util {
class Log;
}

namespace zagent::proxy {

class ConnectionState {
public:
    static constexpr int64_t WINDOW = 300000000;      // microseconds
    static constexpr int64_t BACKOFF_STEP = 10000000;  // microseconds per unit of the factor

    // log is not owned (may be null). clock: microseconds of the system clock (the runtime's
    // when empty).
    explicit ConnectionState(util::Log* log, std::function<int64_t()> clock = {});

    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    void markConnected();
    bool isReconnectAllowed();
    // Connected, a connection time recorded and more whole seconds than given since it.
    bool isConnectedLongerThan(int64_t seconds) const;

    bool isConnected() const { return connected_; }
    int64_t getLastConnection() const { return lastConnection_; }
    int64_t getReconnectTime() const { return reconnectTime_; }
    int32_t getFactor() const { return factor_; }

private:
    int64_t now() const;

    util::Log* log_;
    std::function<int64_t()> clock_;
    bool connected_ = false;
    int64_t lastConnection_ = 0;
    int64_t reconnectTime_ = 0;
    int32_t factor_ = 0;
};

}  // namespace zagent::proxy
