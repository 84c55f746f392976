/*
 * Finds out whether an instance metadata service answers at the configured host and port. run is
 * the thread body: it calls probe once and publishes the result in two atomics. probe sends one
 * HTTP request, takes the bytes of a single receive as the whole answer and lets parseResponse
 * judge them. Failures end as a status other than APR_SUCCESS, which run stores as not detected.
 */
#include "util/EC2Detector.h"

#include <apr_general.h>

#include <exception>
#include <string>

#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace util {

EC2Detector::EC2Detector(const String& host, uint16_t port, int64_t socketTimeout, int64_t connectTimeout)
    : host_(host), port_(port), socketTimeout_(socketTimeout), connectTimeout_(connectTimeout) {}

EC2Detector::~EC2Detector() {}

void* EC2Detector::run(apr_thread_t*, void*) {
    // Stored before done_: with release order, a reader that loads done_ as true with acquire
    // order also sees the final detected_.
    detected_.store(probe() == APR_SUCCESS, std::memory_order_release);
    done_.store(true, std::memory_order_release);
    return nullptr;
}

apr_status_t EC2Detector::probe() {
    try {
        SocketConnection connection(nullptr, host_.c_str(), port_, socketTimeout_, connectTimeout_, 65536);
        apr_status_t status = connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
        if (status != APR_SUCCESS) return status;
        String request;
        request.format("GET /latest/meta-data/instance-id HTTP/1.1\r\nHost: %s\r\n\r\n", host_.c_str());
        apr_size_t n = static_cast<apr_size_t>(request.length());
        status = connection.sendExactOnce(request.c_str(), &n);
        if (status != APR_SUCCESS) {
            connection.close();
            return status;
        }
        char buffer[RECEIVE_SIZE];
        n = sizeof(buffer);
        status = connection.receiveFrom(buffer, &n);
        connection.close();
        // Bytes that arrived together with an error status are still parsed; only an error without
        // data ends the probe here.
        if (status != APR_SUCCESS && n == 0) return status;
        return parseResponse(buffer, n, nullptr);
    } catch (const ConnectionError& error) {
        // A code of 0 equals APR_SUCCESS and would make run report a detection, so it is replaced.
        return error.getCode() != 0 ? error.getCode() : APR_EGENERAL;
    } catch (const std::exception&) {
        return APR_EGENERAL;
    }
}

apr_status_t EC2Detector::parseResponse(const char* bytes, std::size_t length, String* instanceId) {
    if (bytes == nullptr) return APR_EGENERAL;
    std::string answer(bytes, length);
    std::size_t lineEnd = answer.find('\n');
    // A line feed at position 0 is refused because lineEnd - 1 below would wrap around.
    if (lineEnd == std::string::npos || lineEnd == 0) return APR_EGENERAL;
    std::string statusLine = answer.substr(0, lineEnd - 1);
    if (statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine.size() <= 10) return APR_EGENERAL;
    // In "HTTP/1.1 200 OK" the code starts at index 9. The loop's limit of 1000 ends it after a
    // fourth digit at the latest when the first is not 0, so code cannot overflow.
    std::size_t digits = 9;
    int code = 0;
    while (digits < statusLine.size() && statusLine[digits] >= '0' && statusLine[digits] <= '9' && code < 1000) {
        code = code * 10 + (statusLine[digits++] - '0');
    }
    if (digits == 9 || code != 200) return APR_EGENERAL;

    static const std::string kContentLength = "Content-Length: ";
    std::size_t header = answer.find(kContentLength, lineEnd + 1);
    if (header == std::string::npos) return APR_EGENERAL;
    std::size_t position = header + kContentLength.size();
    int64_t contentLength = 0;
    std::size_t start = position;
    while (position < answer.size() && answer[position] >= '0' && answer[position] <= '9') {
        contentLength = contentLength * 10 + (answer[position++] - '0');
        // Checked after each digit, so a long run of digits is refused early instead of growing
        // on.
        if (contentLength > MAX_CONTENT_LENGTH) return APR_EGENERAL;
    }
    if (position == start) return APR_EGENERAL;
    std::size_t blank = answer.find("\r\n\r\n", position);
    if (blank == std::string::npos) return APR_EGENERAL;
    std::size_t body = blank + 4;
    // blank was found, so body is at most answer.size() and the unsigned subtraction cannot wrap.
    // A body that has not arrived in full is refused, while bytes after it are ignored.
    if (static_cast<uint64_t>(contentLength) > answer.size() - body) return APR_EGENERAL;
    if (instanceId != nullptr) {
        *instanceId = String(answer.data() + body, static_cast<int32_t>(contentLength));
    }
    return APR_SUCCESS;
}

}  // namespace util
