/*
 * Wraps a datagram socket to the local master so that one call sends one record and reports
 * success as a bool. The constructor opens and tunes the socket; send then uses it under the mutex
 * and turns error codes, short sends and exceptions alike into a logged false. Nothing is queued
 * or sent again.
 */
#include "technology/webserver/UdpReportSink.h"

#include <apr.h>
#include <apr_errno.h>
#include <apr_network_io.h>

#include <exception>

#include "technology/webserver/WebserverDebugFlags.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

const char* errorText(apr_status_t status, char* buffer, apr_size_t size) {
    return apr_strerror(status, buffer, size);
}

}  // namespace

// memory_ is declared before mutex_, so the pool exists when the mutex is made from it and is
// destroyed after it.
UdpReportSink::UdpReportSink(apr_pool_t* parent, util::Log* log, uint16_t port)
    : log_(log), memory_(parent, "UdpReportSink"), mutex_(memory_.getPool(), "UdpReportSink") {
    connection_ = std::make_unique<util::SocketConnection>(log, "127.0.0.1", port, 0, 0, 65536);
    connection_->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr, SOCK_DGRAM);
    connection_->setSocketOption(APR_SO_NONBLOCK, 1);
    // A refused buffer size is only logged; the sink goes on with the size the system gave it.
    const apr_status_t status = connection_->setSocketOption(APR_SO_SNDBUF, SEND_BUFFER_SIZE);
    if (status != APR_SUCCESS && util::Log::isLoggable(log_, util::Log::WARNING)) {
        char text[256];
        log_->log(util::Log::WARNING, "Could not raise UdpReportSink send buffer to 64 kB: %s",
                  errorText(status, text, sizeof(text)));
    }
}

UdpReportSink::~UdpReportSink() = default;

bool UdpReportSink::send(const uint8_t* bytes, uint64_t size) {
    util::AutoLock<util::Mutex> lock(mutex_);
    try {
        // Goes in as the number of bytes to send and comes back as the number sent, which is
        // compared with size below.
        apr_size_t sent = static_cast<apr_size_t>(size);
        const apr_status_t status = connection_->sendTo(reinterpret_cast<const char*>(bytes), &sent);
        if (status != APR_SUCCESS) {
            if (util::Log::isLoggable(log_, util::Log::WARNING)) {
                char text[256];
                log_->log(util::Log::WARNING, "Could not send UDP report data (%" APR_UINT64_T_FMT " B): %s",
                          static_cast<apr_uint64_t>(size), errorText(status, text, sizeof(text)));
            }
            return false;
        }
        if (sent == size) {
            if (isDebugFlagSet(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL)) {
                util::Log::logAt(log_, util::Log::DEBUG, "Sent UDP report. report size=%" APR_UINT64_T_FMT,
                                 static_cast<apr_uint64_t>(size));
            }
            return true;
        }
        util::Log::logAt(log_, util::Log::WARNING, "Couldn't send entire UDP report. report size=%" APR_UINT64_T_FMT ", sent size=%" APR_UINT64_T_FMT,
                         static_cast<apr_uint64_t>(size), static_cast<apr_uint64_t>(sent));
        // The rest is not sent separately, since a second datagram would reach the master as a
        // record of its own.
        return false;
    } catch (const std::exception& e) {
        // Exceptions end here, so a server thread that reports sees no more than false.
        util::Log::logAt(log_, util::Log::WARNING, "Error while sending UDP report: %s", e.what());
        return false;
    } catch (...) {
        util::Log::logAt(log_, util::Log::SEVERE, "Unknown error while sending UDP report");
        return false;
    }
}

}  // namespace technology::ws
