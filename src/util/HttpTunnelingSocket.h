// Every send wrapped in an HTTP/1.1 POST and every read answered through an HTTP/1.1 GET, on
// a plain TCP connection to the collector, which holds the other end of the tunnel.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/LayeredSocket.h"

namespace util {

class Log;

// A response is accepted only with a complete status line "HTTP/1.x 200 ..."; header names
// match without regard to case; a response without Content-Length has an empty body.
//
// Threads: like AprSocket, close() may come from any thread and ends a blocked exchange; send
// and receive themselves are for one thread at a time (they share the exchange state).
class HttpTunnelingSocket : public LayeredSocket {
public:
    static constexpr int32_t HEADER_BUFFER_SIZE = 1024;
    // Longest status or header line, CR LF included.
    static constexpr int32_t MAX_LINE = 1024;
    static constexpr int32_t MAX_HEADER_LINES = 100;
    // Statuses of a bad response.
    static constexpr apr_status_t STATUS_MALFORMED = 22;        // garbled line or length
    static constexpr apr_status_t STATUS_LINE_TOO_LONG = 20022;
    static constexpr apr_status_t STATUS_REFUSED = 20014;       // status other than 200

    // Throws AprException when the inner socket cannot be made. pool must outlive this object.
    // log may be null; when set, a refused or garbled response is logged at level warning.
    HttpTunnelingSocket(int family, apr_pool_t* pool, Log* log = nullptr);
    ~HttpTunnelingSocket() override;

    HttpTunnelingSocket(const HttpTunnelingSocket&) = delete;
    HttpTunnelingSocket& operator=(const HttpTunnelingSocket&) = delete;

    // Reads body bytes of the open exchange; with none open, sends a GET first. At most the
    // rest of the current body is read. An empty body gives *n = 0 and status 0.
    apr_status_t receive(char* buffer, apr_size_t* n) override;
    // One POST carrying all *n bytes, then the response head; a body in the response is left
    // for the next receive.
    apr_status_t send(const char* buffer, apr_size_t* n) override;

    bool isExchangeOpen() const { return exchangeOpen_; }
    uint64_t getRemainingBody() const { return remainingBody_; }

private:
    apr_status_t sendAll(const char* bytes, apr_size_t* n);
    // One line without its CR LF into line (MAX_LINE bytes); *length is its length.
    apr_status_t readLine(char* line, int32_t* length);
    apr_status_t readStatusLine();
    // The body length from the head's Content-Length (0 without one).
    apr_status_t readResponseHead(uint64_t* bodyLength);
    apr_status_t fail(apr_status_t status, const char* what, const char* line);

    Log* log_ = nullptr;
    char headerBuffer_[HEADER_BUFFER_SIZE] = {};
    uint64_t remainingBody_ = 0;
    bool exchangeOpen_ = false;
};

}  // namespace util
