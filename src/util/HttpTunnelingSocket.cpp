/*
 * Carries a byte stream over HTTP by turning sends into POST requests and reads into the bodies of
 * responses. send and receive share two fields: exchangeOpen_ says that a request has gone out
 * whose response is not used up, and remainingBody_ counts the body bytes still to be read. send
 * leaves a response body for receive, and receive issues a GET only when no exchange is open. Both
 * read heads from the same stream as bodies, so a body must be read to its end before the next
 * send.
 */
#include "util/HttpTunnelingSocket.h"

#include <apr_strings.h>

#include <cstring>

#include "util/Log.h"

namespace util {

namespace {

const char GET_REQUEST[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
// APR's format macro lacks the percent sign, so it is written here; the argument must be an
// apr_uint64_t to match.
const char POST_FORMAT[] =
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\nContent-Length: "
    "%" APR_UINT64_T_FMT "\r\n\r\n";

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters compared without regard to case.
bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (toLower(*a) != toLower(*b)) return false;
    }
    // True only if both texts ended together; "Content" against "Content-Length" compares a
    // terminator with '-' and fails.
    return *a == *b;
}

// A decimal length of 1 to 19 digits, nothing else.
bool parseLength(const char* text, uint64_t* value) {
    if (*text == '\0') return false;
    uint64_t result = 0;
    int digits = 0;
    for (; *text != '\0'; ++text) {
        // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so
        // the sum below cannot overflow. Leading zeros count as digits.
        if (*text < '0' || *text > '9' || ++digits > 19) return false;
        result = result * 10 + static_cast<uint64_t>(*text - '0');
    }
    *value = result;
    return true;
}

}  // namespace

HttpTunnelingSocket::HttpTunnelingSocket(int family, apr_pool_t* pool, Log* log)
    : LayeredSocket(family, pool), log_(log) {}

HttpTunnelingSocket::~HttpTunnelingSocket() = default;

// Hands the status back so that a caller can log and return in one statement.
apr_status_t HttpTunnelingSocket::fail(apr_status_t status, const char* what, const char* line) {
    if (Log::isLoggable(log_, Log::WARNING)) {
        log_->log(Log::WARNING, "HTTP tunnel: %s: '%s'", what, line);
    }
    return status;
}

// The inner socket may take fewer bytes than offered, so the rest is offered again. On failure *n
// tells how many bytes went out; on success it already holds the full count.
apr_status_t HttpTunnelingSocket::sendAll(const char* bytes, apr_size_t* n) {
    apr_size_t sent = 0;
    while (sent < *n) {
        apr_size_t count = *n - sent;
        apr_status_t status = inner_->send(bytes + sent, &count);
        sent += count;
        if (status != APR_SUCCESS) {
            *n = sent;
            return status;
        }
    }
    return APR_SUCCESS;
}

apr_status_t HttpTunnelingSocket::readLine(char* line, int32_t* length) {
    int32_t used = 0;
    for (;;) {
        // Reads one byte at a time so that nothing after the LF is consumed: the first body bytes
        // stay in the inner socket for receive.
        char c = 0;
        apr_size_t count = 1;
        apr_status_t status = inner_->receive(&c, &count);
        if (status != APR_SUCCESS) {
            line[used] = '\0';
            *length = used;
            return status;
        }
        // Success without a byte is treated as the end of the stream; otherwise the loop could
        // spin.
        if (count == 0) return APR_EOF;
        if (c == '\n') {
            if (used == 0 || line[used - 1] != '\r') {
                line[used] = '\0';
                return fail(STATUS_MALFORMED, "line without CR LF", line);
            }
            line[--used] = '\0';
            *length = used;
            return APR_SUCCESS;
        }
        // Checked before the byte is stored, which keeps line[used] a valid place for the
        // terminator.
        if (used >= MAX_LINE - 2) {
            line[used] = '\0';
            return fail(STATUS_LINE_TOO_LONG, "line too long", line);
        }
        line[used++] = c;
    }
}

apr_status_t HttpTunnelingSocket::readStatusLine() {
    char line[MAX_LINE];
    int32_t length = 0;
    apr_status_t status = readLine(line, &length);
    if (status != APR_SUCCESS) return status;
    // "HTTP/1.x SSS" and, after a blank, an optional reason.
    if (length < 12 || std::strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ' || (length > 12 && line[12] != ' ')) {
        return fail(STATUS_MALFORMED, "malformed status line", line);
    }
    // In "HTTP/1.1 200 OK" the code sits at 9 to 11. Checking digits first separates a garbled
    // code (STATUS_MALFORMED) from a proper one other than 200, such as 404 (STATUS_REFUSED).
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return fail(STATUS_MALFORMED, "malformed status line", line);
        }
    }
    if (std::strncmp(line + 9, "200", 3) != 0) {
        return fail(STATUS_REFUSED, "request refused", line);
    }
    return APR_SUCCESS;
}

apr_status_t HttpTunnelingSocket::readResponseHead(uint64_t* bodyLength) {
    *bodyLength = 0;
    apr_status_t status = readStatusLine();
    if (status != APR_SUCCESS) return status;
    char line[MAX_LINE];
    // The empty line that ends the head counts towards the limit, so at most 99 header lines can
    // precede it.
    for (int32_t lines = 0; lines < MAX_HEADER_LINES; ++lines) {
        int32_t length = 0;
        status = readLine(line, &length);
        if (status != APR_SUCCESS) return status;
        if (length == 0) return APR_SUCCESS;  // end of the head
        // The line is split in place: "Content-Length: 42" becomes the name "Content-Length" and,
        // once blanks are trimmed at both ends, the value "42".
        char* colon = std::strchr(line, ':');
        if (colon == nullptr || colon == line) {
            return fail(STATUS_MALFORMED, "header line without a name", line);
        }
        *colon = '\0';
        char* value = colon + 1;
        while (isSpaceOrTab(*value)) ++value;
        char* end = value + std::strlen(value);
        while (end > value && isSpaceOrTab(end[-1])) *--end = '\0';
        if (equalsIgnoreCase(line, "Content-Length")) {
            if (!parseLength(value, bodyLength)) {
                return fail(STATUS_MALFORMED, "bad Content-Length", value);
            }
        }
    }
    return fail(STATUS_MALFORMED, "too many header lines", line);
}

apr_status_t HttpTunnelingSocket::send(const char* buffer, apr_size_t* n) {
    apr_size_t bodyLength = *n;
    *n = 0;
    // The fixed text and at most 20 digits fit easily into the buffer, so the result is the full
    // length of the head.
    int length = apr_snprintf(headerBuffer_, sizeof headerBuffer_, POST_FORMAT,
                              static_cast<apr_uint64_t>(bodyLength));
    apr_size_t headLength = static_cast<apr_size_t>(length);
    apr_status_t status = sendAll(headerBuffer_, &headLength);
    if (status != APR_SUCCESS) return status;
    // From here on a response is owed, so a receive after a failed body does not send a GET.
    exchangeOpen_ = true;
    apr_size_t sent = bodyLength;
    status = sendAll(buffer, &sent);
    if (status != APR_SUCCESS) {
        *n = sent;
        return status;
    }
    uint64_t responseBody = 0;
    status = readResponseHead(&responseBody);
    // *n is still 0 here: without an accepted response the bytes are not reported as sent,
    // although they left the socket.
    if (status != APR_SUCCESS) return status;
    *n = bodyLength;
    remainingBody_ = responseBody;
    if (remainingBody_ == 0) exchangeOpen_ = false;
    return APR_SUCCESS;
}

apr_status_t HttpTunnelingSocket::receive(char* buffer, apr_size_t* n) {
    apr_size_t wanted = *n;
    *n = 0;
    if (!exchangeOpen_) {
        apr_size_t length = sizeof GET_REQUEST - 1;
        apr_status_t status = sendAll(GET_REQUEST, &length);
        if (status != APR_SUCCESS) return status;
        exchangeOpen_ = true;
        remainingBody_ = 0;
    }
    if (remainingBody_ == 0) {
        apr_status_t status = readResponseHead(&remainingBody_);
        if (status != APR_SUCCESS) return status;
        if (remainingBody_ == 0) {
            exchangeOpen_ = false;  // an empty answer: the next receive asks again
            return APR_SUCCESS;
        }
    }
    if (wanted == 0) return APR_SUCCESS;
    // Stops at the end of this body, so the next response's head is never taken as data. A body of
    // 100 bytes read with a 64-byte buffer gives 64, then 36, and the second read closes the
    // exchange.
    if (wanted > remainingBody_) wanted = static_cast<apr_size_t>(remainingBody_);
    apr_status_t status = inner_->receive(buffer, &wanted);
    *n = wanted;
    // Subtracted whatever the status, so bytes delivered together with an error still count.
    remainingBody_ -= wanted;
    if (remainingBody_ == 0) exchangeOpen_ = false;
    return status;
}

}  // namespace util
