// Sends each finished report record as one datagram to the master on 127.0.0.1 and its port.
// The socket is non-blocking, so a server thread never waits for the network; a record that
// cannot go out at once is lost and logged.
//
// Threads: send may be called from any thread; the sink's mutex serialises the sends.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/wsreport/ReportSink.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/SocketConnection.h"

namespace util {
class Log;
}

namespace technology::ws {

class UdpReportSink : public ReportSink {
public:
    static constexpr uint16_t DEFAULT_PORT = 8001;
    static constexpr int32_t SEND_BUFFER_SIZE = 65536;

    // Raises util::ConnectionError when the socket cannot be made.
    UdpReportSink(apr_pool_t* parent, util::Log* log, uint16_t port);
    ~UdpReportSink() override;

    bool send(const uint8_t* bytes, uint64_t size) override;
    void afterForkChild() override { mutex_.create(); }

private:
    util::Log* log_;
    util::AprPool memory_;
    util::Mutex mutex_;
    std::unique_ptr<util::SocketConnection> connection_;
};

}  // namespace technology::ws
