// Plain HTTP/1.0 requests to servers on the loopback address that tests start (httpd, Tomcat).
// For tests only: every wait is bounded.
#pragma once

#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released, so another process
// may take it first); -1 when none could be had.
int freeLoopbackPort();
// The same for a UDP port.
int freeLoopbackUdpPort();

// The whole response (status line, headers, body) to "GET path" on 127.0.0.1:port; empty when
// nothing answers. Each read and write waits at most timeoutSeconds. headers are further request
// header lines, each ending in "\r\n".
std::string httpGet(int port, const std::string& path, int timeoutSeconds = 5, const std::string& headers = "");

// The body of a response: what follows the first blank line, or "" without one.
std::string httpBody(const std::string& response);

}  // namespace testsupport
